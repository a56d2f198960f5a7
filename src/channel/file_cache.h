// FileCache: attachments that arrive as messages of their own (pictures, videos, files), parked
// per session until the same session's next text.
//
// Channels add() each attachment under the session id; when the session's next text arrives they
// get() the list, append one line per record to the text (media_reference_lines) and clear() the
// entry. Entries live 300 seconds after their last write or read; expired entries disappear on the
// next write (at most once a minute) or when looked up.
//
// The cache logs its additions and clearings through the service's log at info level, or through
// the sink it is given.
//
// Thread-safety: every operation is atomic under the cache's mutex; a get() followed by clear() is
// two operations. The clock is borrowed and must outlive the cache.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/expired_dict.h"
#include "common/mutex.h"

namespace kiv {

struct CachedFile {
  std::string path;
  std::string type = "image";  // "image", "video" or "file"
  bool operator==(const CachedFile&) const = default;
};

class FileCache {
 public:
  static constexpr double kDefaultLifetimeSeconds = 300;
  using LogSink = std::function<void(std::string_view line)>;

  // `log` null: the service's log.
  explicit FileCache(double lifetime_seconds = kDefaultLifetimeSeconds,
                     const Clock& clock = system_clock(), LogSink log = nullptr);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // Appends the record unless an equal one is there; restarts the entry's lifetime either way.
  void add(const std::string& session_id, const std::string& path,
           const std::string& type = "image");
  // The session's records (restarting their lifetime), or an empty list.
  std::vector<CachedFile> get(const std::string& session_id);
  void clear(const std::string& session_id);

 private:
  void log(std::string_view line) const;

  Mutex mu_;
  ExpiredDict<std::string, std::vector<CachedFile>> entries_ GUARDED_BY(mu_);
  LogSink log_;
};

// The process-wide cache with the default lifetime.
FileCache& get_file_cache();

// The lines a channel appends to the next text: "[图片: <path>]" for a picture, "[视频: <path>]"
// for a video, "[文件: <path>]" for anything else, each after a line break.
std::string media_reference_lines(const std::vector<CachedFile>& files);

}  // namespace kiv
