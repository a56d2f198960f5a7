// CancelEvent: a one-shot stop flag shared by everything that works for one run.
//
// The run's owner creates it, the cancel registry hands it to whoever wants to stop the run, and
// the loop and the tools poll it or wait on it. Once set it stays set. Shared through
// std::shared_ptr (CancelEventPtr); safe for concurrent use from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kiv {

class CancelEvent {
 public:
  CancelEvent() = default;
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  // Sets the flag and wakes every waiter. Setting it again changes nothing.
  void set();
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
};

using CancelEventPtr = std::shared_ptr<CancelEvent>;

}  // namespace kiv
