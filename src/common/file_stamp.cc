/*
 * Turns stat(2) results into stamps and keeps two path-keyed caches: file texts, checked against
 * the full stamp, and weakly canonical resolutions, checked against device and inode. Neither
 * cache tracks age; each is emptied whole once it reaches its limit. The text cache drops its lock
 * while reading, so two threads may read the same file at once, and the later store replaces the
 * earlier one.
 */
#include "common/file_stamp.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <shared_mutex>

#include "common/no_destructor.h"

#include "common/utf8.h"

namespace kiv {

std::optional<FileStamp> stamp_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // A missing file or folder gives the "does not exist" stamp; other failures, such as EACCES,
    // give nothing because the state is unknown.
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  return FileStamp{.exists = true,
                   .regular = S_ISREG(st.st_mode),
                   .device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino),
                   .size = static_cast<int64_t>(st.st_size),
                   .mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec),
                   .mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

bool stamp_settled(const FileStamp& stamp) {
  if (!stamp.exists) return true;
  constexpr int64_t kSettleSeconds = 2;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  // The comparison is strict: with mtime 100 the stamp is unsettled at now 102 and settled at 103.
  // A modification time in the future stays unsettled, and a failed clock read counts as
  // unsettled, so nothing is kept.
  return stamp.mtime_sec + kSettleSeconds < static_cast<int64_t>(now.tv_sec);
}

Result<StampedTextCache::Text> StampedTextCache::read(const std::filesystem::path& file,
                                                      const FileStamp& stamp) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(file.native());
    if (it != entries_.end()) {
      // Returns a copy of the shared pointer; the text itself is not copied.
      if (it->second.stamp == stamp) return it->second.text;
      // A stale entry is dropped here, so a later failed or unsettled read leaves no outdated text
      // behind.
      entries_.erase(it);
    }
  }
  auto text = reader_(file);
  // Read errors pass straight through and are never stored.
  if (!text) return fail(text.error());
  Text out;
  out.utf8 = utf8::is_valid(*text);
  out.text = std::make_shared<const std::string>(std::move(*text));
  // The file may have changed between the caller's stamp and the read: only the same stamp taken
  // again after the read vouches for what was read.
  if (stamp.exists && stamp_settled(stamp) && stamp_file(file) == stamp) {
    std::lock_guard lock(mu_);
    // Clearing the whole map keeps it bounded without tracking which entry is oldest.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[file.native()] = Entry{stamp, out};
  }
  return out;
}

namespace {

struct KeptCanonicalPaths {
  static constexpr size_t kMaxEntries = 1024;  // past that, start over (workspaces are few)
  struct Entry {
    std::filesystem::path canonical;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::shared_mutex mu;
  std::unordered_map<std::string, Entry> paths;
};

KeptCanonicalPaths& kept_canonical_paths() {
  static NoDestructor<KeptCanonicalPaths> cache;
  return *cache;
}

}  // namespace

// Because stat follows links, repointing a link on the path changes the device and inode it
// reaches, and the kept entry no longer matches.
std::filesystem::path weakly_canonical_kept(const std::filesystem::path& absolute,
                                            std::error_code& ec) {
  ec.clear();
  KeptCanonicalPaths& cache = kept_canonical_paths();
  const std::string& key = absolute.native();
  struct stat reached {};
  const bool exists = ::stat(key.c_str(), &reached) == 0;
  if (exists) {
    std::shared_lock lock(cache.mu);
    auto it = cache.paths.find(key);
    if (it != cache.paths.end() && it->second.device == reached.st_dev &&
        it->second.inode == reached.st_ino) {
      return it->second.canonical;
    }
  }
  // On failure ec is set and an empty path is returned; nothing is stored.
  auto canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return {};
  // Paths that do not exist are never stored, so they resolve afresh each time.
  if (exists) {
    std::unique_lock lock(cache.mu);
    if (cache.paths.size() >= KeptCanonicalPaths::kMaxEntries) cache.paths.clear();
    cache.paths.insert_or_assign(key,
                                 KeptCanonicalPaths::Entry{canonical, reached.st_dev, reached.st_ino});
  }
  return canonical;
}

void forget_kept_canonical_paths() {
  KeptCanonicalPaths& cache = kept_canonical_paths();
  std::unique_lock lock(cache.mu);
  cache.paths.clear();
}

}  // namespace kiv
