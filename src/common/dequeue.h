// Dequeue: a blocking FIFO queue that also accepts items at its front.
//
// Capacity `maxsize` (0 = unbounded). put() appends at the back, putleft() inserts at the front
// (the item is the next one taken), get() takes from the front. Each blocking operation takes a
// `block` flag and an optional timeout in seconds, measured on the monotonic clock. Failures are
// values:
//   - "full" (ErrorCode::kTooLarge): no room without blocking, or none before the timeout ran out;
//   - "empty" (ErrorCode::kNotFound): nothing to take without blocking, or before the timeout;
//   - "'timeout' must be a non-negative number" (ErrorCode::kInvalidArgument).
// A put on an unbounded queue never blocks and never checks its timeout. Each put counts one
// unfinished task; task_done() marks one finished and join() waits until none is left.
//
// Safe for concurrent use (one mutex, "not empty", "not full" and "all tasks done" conditions).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.h"

namespace kiv {

template <typename T>
class Dequeue {
 public:
  explicit Dequeue(size_t maxsize = 0) : maxsize_(maxsize) {}
  Dequeue(const Dequeue&) = delete;
  Dequeue& operator=(const Dequeue&) = delete;

  [[nodiscard]] Result<void> put(T item, bool block = true,
                                 std::optional<double> timeout = std::nullopt) {
    return insert(std::move(item), block, timeout, /*front=*/false);
  }
  [[nodiscard]] Result<void> put_nowait(T item) { return put(std::move(item), false); }
  [[nodiscard]] Result<void> putleft(T item, bool block = true,
                                     std::optional<double> timeout = std::nullopt) {
    return insert(std::move(item), block, timeout, /*front=*/true);
  }
  [[nodiscard]] Result<void> putleft_nowait(T item) { return putleft(std::move(item), false); }

  [[nodiscard]] Result<T> get(bool block = true, std::optional<double> timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!block) {
      if (items_.empty()) return fail(ErrorCode::kNotFound, "empty");
    } else if (!timeout) {
      wait_forever(lock, not_empty_, [&] { return !items_.empty(); });
    } else {
      if (!(*timeout >= 0)) return negative_timeout();
      if (!not_empty_.wait_until(lock, deadline_after(*timeout), [&] { return !items_.empty(); }))
        return fail(ErrorCode::kNotFound, "empty");
    }
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  [[nodiscard]] Result<T> get_nowait() { return get(false); }

  size_t qsize() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  bool empty() const { return qsize() == 0; }
  bool full() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxsize_ > 0 && items_.size() >= maxsize_;
  }
  size_t maxsize() const { return maxsize_; }

  // Marks one taken item as processed; fails with "task_done() called too many times".
  [[nodiscard]] Result<void> task_done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (unfinished_ == 0)
      return fail(ErrorCode::kInvalidArgument, "task_done() called too many times");
    if (--unfinished_ == 0) all_done_.notify_all();
    return {};
  }

  // Waits until every item put has been marked done; false when the timeout ran out first.
  bool join(std::optional<double> timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    auto done = [&] { return unfinished_ == 0; };
    if (!timeout) {
      wait_forever(lock, all_done_, done);
      return true;
    }
    return all_done_.wait_until(lock, deadline_after(std::max(0.0, *timeout)), done);
  }

 private:
  using SteadyClock = std::chrono::steady_clock;

  static tl::unexpected<Error> negative_timeout() {
    return fail(ErrorCode::kInvalidArgument, "'timeout' must be a non-negative number");
  }

  // Deadlines beyond a century are treated as a century away (no overflow).
  static SteadyClock::time_point deadline_after(double seconds) {
    constexpr double kMax = 100.0 * 365 * 24 * 3600;
    auto d = std::chrono::duration<double>(std::min(seconds, kMax));
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
  }

  // An untimed wait, re-checked every second so that no single wait is unbounded.
  template <typename Pred>
  static void wait_forever(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           Pred pred) {
    while (!cv.wait_for(lock, std::chrono::seconds(1), pred)) {
    }
  }

  Result<void> insert(T item, bool block, std::optional<double> timeout, bool front) {
    std::unique_lock<std::mutex> lock(mu_);
    if (maxsize_ > 0) {
      auto has_room = [&] { return items_.size() < maxsize_; };
      if (!block) {
        if (!has_room()) return fail(ErrorCode::kTooLarge, "full");
      } else if (!timeout) {
        wait_forever(lock, not_full_, has_room);
      } else {
        if (!(*timeout >= 0)) return negative_timeout();
        if (!not_full_.wait_until(lock, deadline_after(*timeout), has_room))
          return fail(ErrorCode::kTooLarge, "full");
      }
    }
    if (front)
      items_.push_front(std::move(item));
    else
      items_.push_back(std::move(item));
    ++unfinished_;
    not_empty_.notify_one();
    return {};
  }

  const size_t maxsize_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable all_done_;
  std::deque<T> items_;
  size_t unfinished_ = 0;
};

}  // namespace kiv
