// The per-path lock table shared by everything that reads, changes and writes back a file the
// agent may also edit: the write and edit tools and the console's workspace file service. Each
// holds the file's lock around its whole read-change-write step and re-reads the file under it,
// so two changes of one file never interleave and the second sees the first one's result.
//
// A fixed table of 256 re-entrant locks, created once per process and never destroyed. The lock
// of a file is chosen by a hash of its key, the real path (links followed), so the same file
// reached through different links shares one lock; different files may share one too (a lock
// may therefore be taken twice on one thread, which the re-entrant locks allow).
//
// Waiting is bounded: lock_path gives up after its time-out. Safe for concurrent use. Hold a lock
// only around the file step itself, never across a model call or a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::file_tools {

inline constexpr size_t PATH_LOCK_COUNT = 256;
inline constexpr std::chrono::milliseconds PATH_LOCK_TIMEOUT{60000};

// The key of `path`: its absolute real form (links followed as far as the path exists, the rest
// kept as written, "." and ".." folded). A path that cannot be resolved (a link loop) keys by
// its lexical absolute form.
std::string path_lock_key(std::string_view path);

// The table index of a key; the same for the life of the process.
size_t path_lock_index(std::string_view key);

// One held lock; released by the destructor. Move-only.
class PathLock {
 public:
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

  // The key the lock was taken for.
  const std::string& key() const { return key_; }
  // Releases early (idempotent).
  void unlock();

 private:
  friend Result<PathLock> lock_path(std::string_view, std::chrono::milliseconds);
  PathLock(std::recursive_timed_mutex* mutex, std::string key);

  std::recursive_timed_mutex* mutex_ = nullptr;
  std::string key_;
};

// Takes the lock of `path` (keyed by path_lock_key). Fails with kTimeout "timed out waiting for
// another change of {path}" when it is not free within `timeout`.
[[nodiscard]] Result<PathLock> lock_path(std::string_view path,
                                         std::chrono::milliseconds timeout = PATH_LOCK_TIMEOUT);

}  // namespace kiv::file_tools
