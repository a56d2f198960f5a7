// TokenBucket: a tokens-per-minute rate limiter with its own refill thread.
//
// The bucket holds at most `capacity` tokens (the whole number of the per-minute figure). The
// first token is available as soon as the constructor returns; after that the refill thread adds
// one every 1/rate seconds (rate = per-minute figure / 60) while the bucket is below capacity.
// get_token() takes one, waiting at most `timeout` seconds (no limit when absent). A bucket
// built with 0 (or fewer) tokens per minute has no refill thread and refuses every take.
//
// Safe for concurrent use: tokens are counted and taken under one lock, and the refill thread
// never sleeps while holding it. close() (also run by the destructor) refuses every later take,
// wakes every waiting taker (which answers false) and joins the refill thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kiv {

class TokenBucket {
 public:
  // Sleeps for the refill interval on the refill thread and must return promptly once `stop` is
  // requested. Tests inject one to decide when refills happen.
  using Pacer = std::function<void(std::stop_token stop, std::chrono::duration<double> interval)>;

  explicit TokenBucket(double tokens_per_minute, std::optional<double> timeout = std::nullopt,
                       Pacer pacer = {});
  ~TokenBucket();
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token: true, or false when the bucket is closed or the timeout ran out first.
  bool get_token();

  // Stops the refill thread; idempotent.
  void close();

  int capacity() const { return capacity_; }
  double rate() const { return rate_; }
  std::optional<double> timeout() const { return timeout_; }

 private:
  void refill_loop(std::stop_token stop);
  // Adds one token when below capacity. Caller holds mu_.
  void add_token_locked();

  const int capacity_;
  const double rate_;
  const std::optional<double> timeout_;
  Pacer pacer_;

  std::mutex mu_;
  std::condition_variable cv_;
  int tokens_ = 0;
  bool running_ = true;
  std::once_flag closed_;  // concurrent close() calls join the thread once

  std::jthread refill_;  // last: started once everything above is ready
};

}  // namespace kiv
