#include "common/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/log.h"

namespace kiv {
namespace {

using Seconds = std::chrono::duration<double>;

// Beyond an hour between refills the bucket is below one token per minute, where the capacity is
// 0 and refills add nothing anyway; the cap keeps time arithmetic far from overflow.
constexpr double kMaxIntervalSeconds = 3600;
constexpr double kMaxTimeoutSeconds = 100.0 * 365 * 24 * 3600;

void sleep_until_stopped(std::stop_token stop, Seconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, stop, interval, [] { return false; });
}

int whole_capacity(double tokens_per_minute) {
  if (!(tokens_per_minute > 0)) return 0;
  return static_cast<int>(std::min(tokens_per_minute, 2147483647.0));
}

}  // namespace

TokenBucket::TokenBucket(double tokens_per_minute, std::optional<double> timeout, Pacer pacer)
    : capacity_(whole_capacity(tokens_per_minute)),
      rate_(std::isfinite(tokens_per_minute) ? tokens_per_minute / 60.0 : 0.0),
      timeout_(timeout),
      pacer_(pacer ? std::move(pacer) : Pacer(sleep_until_stopped)) {
  // Below one token a minute the bucket can never hold a whole token: it refuses every take
  // instead of keeping takers waiting for a token that never comes.
  if (!(rate_ > 0) || capacity_ <= 0) {
    running_ = false;
    return;
  }
  // The refill loop adds a token, then sleeps; doing the first addition here makes the first
  // token available the moment the bucket exists, whatever the thread's start-up latency.
  add_token_locked();
  refill_ = std::jthread([this](std::stop_token stop) { refill_loop(std::move(stop)); });
}

TokenBucket::~TokenBucket() { close(); }

void TokenBucket::add_token_locked() {
  if (tokens_ < capacity_) ++tokens_;
}

void TokenBucket::refill_loop(std::stop_token stop) {
  try {
    Seconds interval(std::min(1.0 / rate_, kMaxIntervalSeconds));
    while (!stop.stop_requested()) {
      pacer_(stop, interval);
      if (stop.stop_requested()) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_) break;
        add_token_locked();
      }
      cv_.notify_one();  // even when nothing was added: a waiter re-checks its deadline
    }
  } catch (const std::exception& e) {
    LOG_ERROR("[TokenBucket] refill thread failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("[TokenBucket] refill thread failed");
  }
  // Whatever ended the loop, takers must not wait for refills that will never come.
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

bool TokenBucket::get_token() {
  using Steady = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Steady::time_point> deadline;
  if (timeout_) {
    double limit = std::clamp(std::isnan(*timeout_) ? 0.0 : *timeout_, -1.0, kMaxTimeoutSeconds);
    deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(Seconds(limit));
  }
  while (tokens_ <= 0) {
    if (!running_) return false;
    if (deadline) {
      if (Steady::now() >= *deadline) return false;
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) return false;
    } else {
      // Untimed: re-check every second; close() and refills notify.
      cv_.wait_for(lock, std::chrono::seconds(1));
    }
  }
  if (!running_) return false;
  --tokens_;
  return true;
}

void TokenBucket::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  std::call_once(closed_, [this] {
    if (refill_.joinable()) {
      refill_.request_stop();
      refill_.join();
    }
  });
}

}  // namespace kiv
