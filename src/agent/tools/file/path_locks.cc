/*
 * A process-wide table of re-entrant timed mutexes guards file changes. lock_path keys a path by
 * its real absolute form, hashes the key to one table slot and waits for that mutex up to a
 * time-out. The returned PathLock holds the mutex until it is unlocked, reassigned or destroyed.
 */
#include "agent/tools/file/path_locks.h"

#include <array>
#include <functional>

#include "agent/tools/file/file_access.h"

namespace kiv::file_tools {
namespace {

// A function-local static is built once on first use, even with concurrent callers. Its fixed size
// means no mutex ever moves, so the pointers held by PathLock stay valid.
std::array<std::recursive_timed_mutex, PATH_LOCK_COUNT>& lock_table() {
  static std::array<std::recursive_timed_mutex, PATH_LOCK_COUNT> table;
  return table;
}

}  // namespace

std::string path_lock_key(std::string_view path) {
  std::string absolute = resolve_path(path, {});
  auto real = real_path(absolute);
  return real ? *real : absolute;
}

size_t path_lock_index(std::string_view key) {
  return std::hash<std::string_view>{}(key) % PATH_LOCK_COUNT;
}

PathLock::PathLock(std::recursive_timed_mutex* mutex, std::string key)
    : mutex_(mutex), key_(std::move(key)) {}

PathLock::PathLock(PathLock&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), key_(std::move(other.key_)) {}

// Releases this lock before taking over the other's, so no mutex is left held without an owner.
PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

PathLock::~PathLock() { unlock(); }

void PathLock::unlock() {
  // exchange clears mutex_ before unlocking, so a second unlock, the destructor or a moved-from
  // object does nothing.
  if (mutex_) std::exchange(mutex_, nullptr)->unlock();
}

Result<PathLock> lock_path(std::string_view path, std::chrono::milliseconds timeout) {
  std::string key = path_lock_key(path);
  std::recursive_timed_mutex& mutex = lock_table()[path_lock_index(key)];
  // The mutex is re-entrant, so a thread that already holds this slot gets it at once instead of
  // waiting out the time-out.
  if (!mutex.try_lock_for(timeout))
    return fail(ErrorCode::kTimeout,
                "timed out waiting for another change of " + std::string(path));
  return PathLock(&mutex, std::move(key));
}

}  // namespace kiv::file_tools
