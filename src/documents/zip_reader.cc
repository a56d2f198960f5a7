/*
 * Pulls chosen entries out of a zip file with libarchive, streaming each one through a fixed 64
 * KiB buffer. It stops with kTooLarge as soon as one entry or the running total passes its cap.
 * Requested names become lookup keys once, and each archive header is normalised the same way and
 * matched against them, so only requested entries are inflated. The loop ends at the end of the
 * archive or as soon as every requested key has been filled.
 */
#include "documents/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/text_util.h"

namespace kiv {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Strips all leading slashes and lowers ASCII letters, so "/Word/Document.xml" and
// "word/document.xml" give the same key; requested names and archive names both pass through here.
std::string part_key(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return ascii_lower(name);
}

// libarchive may have no message for a failure, hence the fallback text.
std::string archive_message(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

}  // namespace

Result<std::map<std::string, std::string>> read_zip_entries(const std::filesystem::path& path,
                                                            const std::set<std::string>& names,
                                                            ZipReadLimits limits) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(ErrorCode::kNotFound, "not a readable file: " + path.string());
  }

  // Requested names that differ only in case or leading slash share one key; emplace keeps the
  // first in the set's sorted order, so only that spelling can appear in the answer.
  std::map<std::string, std::string> wanted;  // part key -> requested name
  for (const std::string& name : names) wanted.emplace(part_key(name), name);

  ArchivePtr reader(archive_read_new());
  if (!reader) return fail(ErrorCode::kInternal, "cannot allocate an archive reader");
  archive_read_support_format_zip(reader.get());
  // The 64 KiB is the block size libarchive reads from the file at a time.
  if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(ErrorCode::kInvalidArgument,
                "cannot open " + path.string() + ": " + archive_message(reader.get()));
  }

  std::map<std::string, std::string> found;
  uint64_t total = 0;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Codes at or above ARCHIVE_WARN go on to the entry; only failed and fatal codes end the call.
    if (rc < ARCHIVE_WARN) {
      return fail(ErrorCode::kInvalidArgument,
                  "corrupt zip " + path.string() + ": " + archive_message(reader.get()));
    }
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) continue;
    auto it = wanted.find(part_key(raw_name));
    // Skips entries nobody asked for and later duplicates of a name already filled, so the first
    // occurrence wins.
    if (it == wanted.end() || found.count(it->second) != 0) continue;
    // A declared size over the cap is refused before inflating anything.
    if (archive_entry_size_is_set(entry) &&
        static_cast<uint64_t>(archive_entry_size(entry)) > limits.max_entry_bytes) {
      return fail(ErrorCode::kTooLarge, "zip entry " + std::string(raw_name) + " exceeds " +
                                            std::to_string(limits.max_entry_bytes) + " bytes");
    }

    std::string data;
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        return fail(ErrorCode::kInvalidArgument, "cannot read zip entry " + std::string(raw_name) +
                                                     ": " + archive_message(reader.get()));
      }
      // Checked before appending, so data never grows past the cap even when the header size was
      // absent: with a 64 MiB cap and data 10 KiB short of it, a 64 KiB read fails.
      if (data.size() + static_cast<uint64_t>(n) > limits.max_entry_bytes) {
        return fail(ErrorCode::kTooLarge, "zip entry " + std::string(raw_name) + " exceeds " +
                                              std::to_string(limits.max_entry_bytes) + " bytes");
      }
      // The total counts only inflated bytes of requested entries, summed over all of them in this
      // call.
      total += static_cast<uint64_t>(n);
      if (total > limits.max_total_bytes) {
        return fail(ErrorCode::kTooLarge, "zip entries of " + path.string() + " exceed " +
                                              std::to_string(limits.max_total_bytes) + " bytes");
      }
      data.append(buffer.data(), static_cast<size_t>(n));
    }
    found.emplace(it->second, std::move(data));
    // found and wanted hold one item per key, so equal sizes mean every key is filled and the rest
    // of the archive is never read.
    if (found.size() == wanted.size()) break;
  }
  return found;
}

}  // namespace kiv
