/*
 * Shared steps of the console's upload routes: reading a form either as multipart with spooled
 * files or as a URL-encoded body, picking its values and files, reading a spooled file under a
 * size cap, cleaning paths and ids sent by clients, and moving spooled files into place. A spooled
 * file is named by UploadedFile::stored_path; store_uploaded_file clears it once the file has
 * moved, and after that the read functions refuse that file. Client paths pass
 * sanitize_upload_relative_path and then a containment test before any file is written.
 */
#include "channel/web/core/upload_helpers.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include "common/file_util.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "agent/registry.h"
#include "channel/web/core/http_server.h"
#include "channel/web/core/route_table.h"
#include "common/random.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;

// Upper bound for sanitized ids, applied through utf8::prefix.
constexpr size_t kUploadIdMaxChars = 80;
// Buffer size for every read and copy in this file.
constexpr size_t kCopyChunk = 256 * 1024;

Error invalid_upload(std::string message) {
  return Error{ErrorCode::kInvalidArgument, std::move(message)};
}

// Reads up to `limit` bytes (all when unset) of an open file.
Result<std::string> read_up_to(int fd, std::optional<size_t> limit) {
  // With a limit, each read asks only for the bytes still allowed, so at most `limit` bytes are
  // read and the rest of the file is left alone.
  std::string out;
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    size_t want = chunk.size();
    if (limit) {
      if (out.size() >= *limit) break;
      want = std::min(want, *limit - out.size());
    }
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(invalid_upload("Unable to read uploaded file content"));
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<size_t>(n));
  }
  return out;
}

// The inner loop retries short writes until the whole chunk is out; EINTR retries either call, and
// end of input ends the copy.
Result<void> copy_fd(int from, int to, const fs::path& target) {
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return tl::unexpected(errno_error("Cannot read upload for " + target.string(), err));
    }
    if (n == 0) return {};
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(to, chunk.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return tl::unexpected(errno_error("Cannot write " + target.string(), err));
      }
      done += static_cast<size_t>(w);
    }
  }
}

// rename(2), or without `replace` a rename that refuses to replace (EEXIST).
int move_path(const fs::path& from, const fs::path& to, bool replace) {
  // Returns 0 or an errno value rather than a Result, so store_uploaded_file can test for EXDEV.
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // Only "not supported" falls through to the link fallback; EEXIST, EXDEV and other errors go to
  // the caller.
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without no-replace renames: a hard link fails on any existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The content of `from` copied into a new file beside `to`, then moved over it.
Result<void> copy_across(const fs::path& from, const fs::path& to, bool replace) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    const int err = errno;
    return tl::unexpected(errno_error("Cannot read " + from.string(), err));
  }
  // The temp file sits in the destination's folder so the final move stays within one file system,
  // and a failed copy never leaves a partial file at `to`.
  const fs::path temp = to.parent_path() / (".upload-" + random_hex(16) + ".part");
  // O_EXCL with O_NOFOLLOW refuses an existing name or link, and mode 0600 keeps the file private
  // until it is moved.
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    const int err = errno;
    return tl::unexpected(errno_error("Cannot create " + temp.string(), err));
  }
  Result<void> copied = copy_fd(in.get(), out.get(), to);
  if (copied) {
    // The close result is checked because a delayed write error can surface there.
    if (const int err = out.close(); err != 0) {
      copied = tl::unexpected(errno_error("Cannot write " + to.string(), err));
    }
  }
  if (copied) {
    if (const int err = move_path(temp, to, replace); err != 0) {
      copied = tl::unexpected(errno_error("Cannot store " + to.string(), err));
    }
  }
  // Any failure removes the temp file; the source stays for the caller.
  if (!copied) ::unlink(temp.c_str());
  return copied;
}

const pcre2_code* upload_id_junk_pattern() {
  // Compiled once; it matches runs of characters other than letters, digits, '_' and '-'. If
  // compilation fails, every call gets null.
  static pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"([^\p{L}\p{N}_-]+)"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }();
  return code;
}

}  // namespace

// The extension is compared exactly as given, so callers pass upload_extension's lower-case
// result.
std::string_view upload_file_kind(std::string_view extension) {
  if (std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), extension) !=
      IMAGE_EXTENSIONS.end()) {
    return "image";
  }
  if (std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), extension) !=
      VIDEO_EXTENSIONS.end()) {
    return "video";
  }
  return "file";
}

// The lower-cased last suffix of the final path part, dot included. Examples: "a/b.tar.GZ" gives
// ".gz"; ".bashrc" and "..." give "" because leading dots start no suffix; "notes." gives ".".
std::string upload_extension(std::string_view file_name) {
  const size_t slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t first_other = last.find_first_not_of('.');
  if (first_other == std::string_view::npos) return "";
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot < first_other) return "";
  return ascii_lower(last.substr(dot));
}

Result<MultipartForm> multipart_lists(HttpRequest& request, size_t max_parts,
                                      const SpoolDirPicker& spool_dir) {
  const std::string content_type = request.header("Content-Type");
  // A "multipart/" prefix (10 characters, any case) picks the streaming reader with its part cap
  // and spool folder. Any other body is read whole, up to kJsonBodyCap, as a URL-encoded query,
  // and repeated names collect their values in order.
  if (content_type.size() >= 10 && iequals_ascii(content_type.substr(0, 10), "multipart/")) {
    FormReadOptions options;
    options.max_parts = max_parts;
    options.spool_dir = spool_dir;
    return read_multipart_form(request, options);
  }
  Result<std::string> body = read_small_body(request, kJsonBodyCap);
  if (!body) return tl::unexpected(body.error());
  MultipartForm form;
  for (auto& [name, value] : parse_query(*body)) form.fields[name].push_back(std::move(value));
  return form;
}

std::string first_value(const RequestFields& fields, std::string_view name,
                        std::string_view default_value) {
  const auto it = fields.find(name);
  // A name that is present but has no values also gets the default.
  if (it == fields.end() || it->second.empty()) return std::string(default_value);
  return it->second.front();
}

UploadedFile* first_file(MultipartForm& form, std::string_view name) {
  for (UploadedFile& file : form.files) {
    // The first file with that field name, in form order.
    if (file.field == name) return &file;
  }
  return nullptr;
}

Result<std::string> read_uploaded_file_bytes(std::string_view value,
                                             std::optional<size_t> max_bytes) {
  // Keeps one byte over the cap so the _limited wrapper can spot an oversize value. Example: cap
  // 10 and 15 bytes give 11 bytes, which then fails with kTooLarge.
  if (max_bytes && *max_bytes < value.size()) value = value.substr(0, *max_bytes + 1);
  return std::string(value);
}

Result<std::string> read_uploaded_file_bytes(const UploadedFile& file,
                                             std::optional<size_t> max_bytes) {
  // An empty stored_path means the file was never spooled or has already been moved.
  if (file.stored_path.empty()) {
    return tl::unexpected(invalid_upload("Unable to read uploaded file content"));
  }
  UniqueFd fd(::open(file.stored_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return tl::unexpected(invalid_upload("Unable to read uploaded file content"));
  std::optional<size_t> limit;
  // Reads one byte past the cap for the same oversize test; SIZE_MAX stays as it is because adding
  // one would wrap to 0 and read nothing.
  if (max_bytes) limit = *max_bytes == SIZE_MAX ? SIZE_MAX : *max_bytes + 1;
  return read_up_to(fd.get(), limit);
}

Result<std::string> read_uploaded_file_bytes_limited(std::string_view value, size_t max_bytes) {
  Result<std::string> data = read_uploaded_file_bytes(value, max_bytes);
  if (data && data->size() > max_bytes) {
    return tl::unexpected(Error{ErrorCode::kTooLarge, "file too large"});
  }
  return data;
}

Result<std::string> read_uploaded_file_bytes_limited(const UploadedFile& file, size_t max_bytes) {
  Result<std::string> data = read_uploaded_file_bytes(file, max_bytes);
  if (data && data->size() > max_bytes) {
    return tl::unexpected(Error{ErrorCode::kTooLarge, "file too large"});
  }
  return data;
}

// Example: `\a\.\b//c/` becomes "a/b/c". Backslashes count as separators, empty and "." segments
// are dropped, any ".." fails, and a path made only of slashes or dots fails.
Result<std::string> sanitize_upload_relative_path(std::string_view relative_path) {
  std::string text(relative_path);
  std::replace(text.begin(), text.end(), '\\', '/');
  const size_t begin = text.find_first_not_of('/');
  if (begin == std::string::npos) return tl::unexpected(invalid_upload("Empty relative path"));
  const size_t end = text.find_last_not_of('/');
  const std::string_view trimmed = std::string_view(text).substr(begin, end + 1 - begin);
  if (trimmed.find('\0') != std::string_view::npos) {
    return tl::unexpected(invalid_upload("Invalid relative path"));
  }
  std::string out;
  size_t pos = 0;
  // The <= makes the loop handle the segment after the last slash.
  while (pos <= trimmed.size()) {
    size_t next = trimmed.find('/', pos);
    if (next == std::string_view::npos) next = trimmed.size();
    const std::string_view segment = trimmed.substr(pos, next - pos);
    pos = next + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return tl::unexpected(invalid_upload("Invalid relative path"));
    if (!out.empty()) out += '/';
    out += segment;
  }
  if (out.empty() || fs::path(out).is_absolute()) {
    return tl::unexpected(invalid_upload("Invalid relative path"));
  }
  return out;
}

Result<std::string> sanitize_upload_id(std::string_view upload_id) {
  // The input is made valid UTF-8 first, which lets the substitution skip PCRE2's own UTF check.
  const std::string text = utf8::to_valid(upload_id);
  const pcre2_code* code = upload_id_junk_pattern();
  if (code == nullptr) return tl::unexpected(Error{ErrorCode::kInternal, "Invalid upload id"});
  // Deleting only shrinks the text, so its size plus one for the terminator always fits.
  std::string out(text.size() + 1, '\0');
  PCRE2_SIZE out_size = out.size();
  const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_NO_UTF_CHECK, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(""), 0,
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_size);
  if (rc < 0) return tl::unexpected(invalid_upload("Invalid upload id"));
  out.resize(out_size);
  if (out.empty()) return tl::unexpected(invalid_upload("Invalid upload id"));
  // Example: "my id!.v2" becomes "myidv2"; an id with no letter, digit, '_' or '-' fails as empty.
  return std::string(utf8::prefix(out, kUploadIdMaxChars));
}

bool is_within_directory(const fs::path& root, const fs::path& target) {
  // Relative paths are refused outright. The comparison is lexical, by whole components after
  // normalising, so the root counts as within itself, "/srv/webx" is not within "/srv/web", and
  // symbolic links are not followed here.
  if (!root.is_absolute() || !target.is_absolute()) return false;
  auto parts = [](const fs::path& path) {
    std::vector<fs::path> out;
    for (const fs::path& part : path.lexically_normal()) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  const std::vector<fs::path> root_parts = parts(root);
  const std::vector<fs::path> target_parts = parts(target);
  if (target_parts.size() < root_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), target_parts.begin());
}

Result<std::pair<std::string, fs::path>> resolve_upload_path(const fs::path& folder,
                                                             std::string_view relative_path) {
  Result<std::string> relative = sanitize_upload_relative_path(relative_path);
  if (!relative) return tl::unexpected(relative.error());
  std::error_code ec;
  // weakly_canonical resolves links along the existing part of each path, so a link inside the
  // folder that points elsewhere is caught by the containment test below.
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return tl::unexpected(Error{ErrorCode::kIo, folder.string() + ": " + ec.message()});
  const fs::path save = fs::weakly_canonical(root / *relative, ec);
  if (ec) return tl::unexpected(invalid_upload("Invalid directory upload path"));
  if (!is_within_directory(root, save)) {
    return tl::unexpected(invalid_upload("Invalid directory upload path"));
  }
  // Returns the cleaned relative text together with the resolved target.
  return std::pair<std::string, fs::path>(std::move(*relative), save);
}

Result<fs::path> get_upload_dir(std::string_view agent_id, const AgentRegistry* registry) {
  // Keeps the process registry alive for this call when no registry was passed.
  std::shared_ptr<const AgentRegistry> process_registry;
  if (registry == nullptr) {
    Result<std::shared_ptr<const AgentRegistry>> got = get_agent_registry();
    if (!got) return tl::unexpected(got.error());
    process_registry = std::move(*got);
    registry = process_registry.get();
  }
  Result<AgentProfile> profile = registry->get(agent_id);
  if (!profile) return tl::unexpected(profile.error());
  fs::path dir = profile->workspace / "tmp";
  std::error_code ec;
  // An existing folder is not an error, and missing parents are created.
  fs::create_directories(dir, ec);
  if (ec) {
    Error error = errno_error("Cannot create " + dir.string(), ec.value());
    return tl::unexpected(std::move(error));
  }
  return dir;
}

Result<void> store_uploaded_file(UploadedFile& file, const fs::path& destination, bool replace) {
  if (file.stored_path.empty()) {
    return tl::unexpected(invalid_upload("Unable to read uploaded file content"));
  }
  // A plain rename is tried first; with replace false, an existing destination is refused.
  const int err = move_path(file.stored_path, destination, replace);
  if (err == 0) {
    file.stored_path.clear();
    return {};
  }
  // Only a move across file systems falls back to copying, and the copy keeps the same replace
  // rule.
  if (err != EXDEV) return tl::unexpected(errno_error("Cannot store " + destination.string(), err));
  if (auto copied = copy_across(file.stored_path, destination, replace); !copied) return copied;
  ::unlink(file.stored_path.c_str());
  file.stored_path.clear();
  return {};
}

}  // namespace kiv::web
