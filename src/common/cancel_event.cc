#include "common/cancel_event.h"

namespace kiv {

void CancelEvent::set() {
  {
    // The store happens under the lock so that a waiter between its predicate check and its
    // sleep cannot miss the notification.
    std::lock_guard<std::mutex> lock(mu_);
    flag_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> lock(listeners_mu_);
  if (fired_) return;
  fired_ = true;
  for (auto& [id, listener] : listeners_) listener();
}

uint64_t CancelEvent::add_listener(std::function<void()> listener) const {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  const uint64_t id = next_listener_++;
  if (fired_) {
    listener();
    return id;
  }
  listeners_.emplace(id, std::move(listener));
  return id;
}

void CancelEvent::remove_listener(uint64_t id) const {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  listeners_.erase(id);
}

bool CancelEvent::wait_for_ns(std::chrono::nanoseconds timeout) const {
  if (is_set() || timeout <= std::chrono::nanoseconds::zero()) return is_set();
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return flag_.load(std::memory_order_acquire); });
}

}  // namespace kiv
