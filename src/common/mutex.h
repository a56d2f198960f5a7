// Annotated locks: kiv::Mutex and kiv::SharedMutex wrap the standard ones and carry Clang's
// thread-safety annotations (common/thread_annotations.h), so state marked GUARDED_BY(mu_) is
// checked at compile time. MutexLock, ReaderLock and WriterLock are the scoped guards.
//
//   mutable Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   ...
//   MutexLock lock(mu_);
//   ++count_;
//   cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });   // cv_ is a CondVar
//
// None of them is re-entrant: a thread that already holds a Mutex must not lock it again
// (public methods lock, private `*_locked` helpers marked REQUIRES assume the lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "common/thread_annotations.h"

namespace kiv {

// An exclusive, non-recursive mutex. Meets the standard Lockable requirements, so
// std::condition_variable_any and std::scoped_lock work with it too.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds this mutex (for code it cannot follow, such as a lambda
  // run under the lock by a caller).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// A reader/writer mutex: many shared holders or one exclusive holder.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. unlock()/lock() let a scope step out of the lock for a while (a
// call that must not run under it); the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for Mutex. Every wait takes the MutexLock that holds the mutex; it is
// released while waiting and held again on return. Predicates run with the mutex held: annotate
// a predicate lambda REQUIRES(mu) when it reads guarded state.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.mu_); }
  template <typename Predicate>
  void wait(MutexLock& lock, Predicate stop_waiting) {
    cv_.wait(lock.mu_, std::move(stop_waiting));
  }
  // False when the time ran out with the predicate still false.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate stop_waiting) {
    return cv_.wait_for(lock.mu_, timeout, std::move(stop_waiting));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate stop_waiting) {
    return cv_.wait_until(lock.mu_, deadline, std::move(stop_waiting));
  }
  // Waits for the predicate, the time-out or a stop request of `stop`, whichever comes first;
  // answers the predicate's last value.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, std::stop_token stop,
                const std::chrono::duration<Rep, Period>& timeout, Predicate stop_waiting) {
    return cv_.wait_for(lock.mu_, std::move(stop), timeout, std::move(stop_waiting));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace kiv
