#include "common/file_stamp.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "common/utf8.h"

namespace kiv {

std::optional<FileStamp> stamp_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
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
  return stamp.mtime_sec + kSettleSeconds < static_cast<int64_t>(now.tv_sec);
}

Result<StampedTextCache::Text> StampedTextCache::read(const std::filesystem::path& file,
                                                      const FileStamp& stamp) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(file.native());
    if (it != entries_.end()) {
      if (it->second.stamp == stamp) return it->second.text;
      entries_.erase(it);
    }
  }
  auto text = reader_(file);
  if (!text) return fail(text.error());
  Text out;
  out.utf8 = utf8::is_valid(*text);
  out.text = std::make_shared<const std::string>(std::move(*text));
  // The file may have changed between the caller's stamp and the read: only the same stamp taken
  // again after the read vouches for what was read.
  if (stamp.exists && stamp_settled(stamp) && stamp_file(file) == stamp) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[file.native()] = Entry{stamp, out};
  }
  return out;
}

}  // namespace kiv
