// Single-instance holder: gives a class one process-wide instance, built lazily.
//
//   auto channel = Singleton<WebChannel>::get(args...);   // built on the first call only
//   auto extra = Singleton<WebChannel>::new_instance(args...);   // never cached
//   Singleton<WebChannel>::reset_instance();   // the next get() builds a new one
//
// Instances are handed out as std::shared_ptr, so reset_instance() never destroys an instance a
// caller still uses; the holder merely forgets it. Safe for concurrent use: creation runs under
// one re-entrant lock per held class with a second check inside it, so concurrent first calls
// build exactly one instance. A constructor that calls get() of its own class again on the same
// thread does not deadlock; that inner call builds a separate instance, which the outer call then
// replaces in the holder.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv {

template <typename T>
class Singleton {
 public:
  using type = T;  // the held class itself

  // The one instance, built with these arguments on the first call; later calls ignore theirs.
  // Whatever T's constructor throws propagates and leaves the holder empty.
  template <typename... Args>
  static std::shared_ptr<T> get(Args&&... args) {
    State& s = state();
    if (auto existing = s.instance.load(std::memory_order_acquire)) return existing;
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    if (auto existing = s.instance.load(std::memory_order_acquire)) return existing;
    auto built = std::make_shared<T>(std::forward<Args>(args)...);
    s.instance.store(built, std::memory_order_release);
    return built;
  }

  // A new instance that the holder does not cache (additional instances of one channel type).
  template <typename... Args>
  static std::shared_ptr<T> new_instance(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }

  // The cached instance, or null when none was built (or it was reset) since.
  static std::shared_ptr<T> peek() { return state().instance.load(std::memory_order_acquire); }

  // Forgets the cached instance; holders of it keep it alive.
  static void reset_instance() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.instance.store(nullptr, std::memory_order_release);
  }

 private:
  struct State {
    std::recursive_mutex mu;
    std::atomic<std::shared_ptr<T>> instance;
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace kiv
