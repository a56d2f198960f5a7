/*
 * Implements the per-session attachment cache: each operation takes the mutex and reads or
 * rewrites the session's list in the expiring dictionary, and any log line is written after the
 * lock is released, through the given sink or the service log.
 */
#include "channel/file_cache.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/no_destructor.h"

namespace kiv {

FileCache::FileCache(double lifetime_seconds, const Clock& clock, LogSink log)
    : entries_(lifetime_seconds, clock), log_(std::move(log)) {}

void FileCache::log(std::string_view line) const {
  if (log_) {
    log_(line);
    return;
  }
  LOG_INFO("{}", line);
}

void FileCache::add(const std::string& session_id, const std::string& path,
                    const std::string& type) {
  bool appended = false;
  {
    MutexLock lock(mu_);
    // The list is read, extended only if no record has the same path and type, and written back,
    // so a duplicate still rewrites the entry.
    std::vector<CachedFile> files = entries_.get(session_id, {});
    CachedFile record{path, type};
    if (std::find(files.begin(), files.end(), record) == files.end()) {
      files.push_back(std::move(record));
      appended = true;
    }
    entries_.set(session_id, std::move(files));
  }
  if (appended)
    log(fmt::format("[FileCache] Added {} to cache for session {}: {}", type, session_id, path));
}

std::vector<CachedFile> FileCache::get(const std::string& session_id) {
  MutexLock lock(mu_);
  return entries_.get(session_id, {});
}

void FileCache::clear(const std::string& session_id) {
  // Logs only if an entry existed.
  bool removed;
  {
    MutexLock lock(mu_);
    removed = entries_.contains(session_id);
    entries_.erase(session_id);
  }
  if (removed) log(fmt::format("[FileCache] Cleared cache for session {}", session_id));
}

FileCache& get_file_cache() {
  static NoDestructor<FileCache> cache;
  return *cache;
}

std::string media_reference_lines(const std::vector<CachedFile>& files) {
  std::string out;
  for (const CachedFile& f : files) {
    // Example: a "video" record at "/p" gives "\n[视频: /p]"; any type other than image or video
    // gets the file marker.
    const char* marker = f.type == "image" ? "图片" : f.type == "video" ? "视频" : "文件";
    out += fmt::format("\n[{}: {}]", marker, f.path);
  }
  return out;
}

}  // namespace kiv
