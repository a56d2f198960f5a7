// CancelEvent: a one-shot stop flag shared by everything that works for one run.
//
// The run's owner creates it, the cancel registry hands it to whoever wants to stop the run, and
// the loop and the tools poll it or wait on it. Once set it stays set. Shared through
// std::shared_ptr (CancelEventPtr); safe for concurrent use from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kiv {

class CancelEvent {
 public:
  CancelEvent() = default;
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  // Sets the flag, wakes every waiter and calls every listener (on the setting thread). Setting it
  // again changes nothing.
  void set();

  // Registers `listener`, called once when the flag is set (at once, on this thread, when it is
  // set already), and answers its id for remove_listener. Listeners must be quick and must not
  // touch this event. For waking a blocking read (a model stream) when the run is cancelled.
  uint64_t add_listener(std::function<void()> listener) const;
  // Unregisters the listener; once this returns it is not running and will never run.
  void remove_listener(uint64_t id) const;
  // Lock-free read of the flag.
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

  // Waits until the flag is set or `timeout` has passed; answers whether it is set. A zero or
  // negative time-out only reads the flag.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_for_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

 private:
  bool wait_for_ns(std::chrono::nanoseconds timeout) const;

  std::atomic<bool> flag_{false};
  mutable std::mutex mu_;  // pairs with cv_ only; never held across anything else
  mutable std::condition_variable cv_;
  // Held while listeners are registered, removed or called, so that a removed listener is never
  // running. Taken after mu_ is released, never together with it.
  mutable std::mutex listeners_mu_;
  mutable std::map<uint64_t, std::function<void()>> listeners_;
  mutable uint64_t next_listener_ = 1;
  mutable bool fired_ = false;  // guarded by listeners_mu_
};

// Calls remove_listener when it goes out of scope.
class CancelListener {
 public:
  CancelListener(const CancelEvent* event, std::function<void()> listener)
      : event_(event), id_(event ? event->add_listener(std::move(listener)) : 0) {}
  ~CancelListener() {
    if (event_) event_->remove_listener(id_);
  }
  CancelListener(const CancelListener&) = delete;
  CancelListener& operator=(const CancelListener&) = delete;

 private:
  const CancelEvent* event_;
  uint64_t id_;
};

using CancelEventPtr = std::shared_ptr<CancelEvent>;

}  // namespace kiv
