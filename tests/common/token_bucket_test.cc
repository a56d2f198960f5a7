#include "common/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Decides when the refill thread's sleeps end: each release() ends one sleep. Counts the sleeps
// begun, so a test can wait until a refill has been made (the next sleep has begun).
class ManualPacer {
 public:
  TokenBucket::Pacer pacer() {
    return [this](std::stop_token stop, std::chrono::duration<double>) {
      std::unique_lock<std::mutex> lock(mu_);
      ++sleeps_;
      cv_.notify_all();
      cv_.wait_for(lock, stop, 30s, [&] { return permits_ > 0; });
      if (permits_ > 0) --permits_;
    };
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++permits_;
    cv_.notify_all();
  }
  // True once `n` sleeps have begun.
  bool wait_for_sleeps(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return sleeps_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int sleeps_ = 0;
  int permits_ = 0;
};

TEST(TokenBucket, FirstTokenAtOnceThenOnlyAfterARefill) {
  ManualPacer pacer;
  TokenBucket bucket(60, 0.1, pacer.pacer());
  EXPECT_EQ(bucket.capacity(), 60);
  EXPECT_DOUBLE_EQ(bucket.rate(), 1.0);
  EXPECT_TRUE(bucket.get_token());
  EXPECT_FALSE(bucket.get_token());  // no refill yet: times out after 0.1 s
  ASSERT_TRUE(pacer.wait_for_sleeps(1));
  pacer.release();
  ASSERT_TRUE(pacer.wait_for_sleeps(2));  // the refill was made before the second sleep
  EXPECT_TRUE(bucket.get_token());
  EXPECT_FALSE(bucket.get_token());
  bucket.close();
}

TEST(TokenBucket, RefillsStopAtCapacity) {
  ManualPacer pacer;
  TokenBucket bucket(2, 0.0, pacer.pacer());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pacer.wait_for_sleeps(i));
    pacer.release();
  }
  ASSERT_TRUE(pacer.wait_for_sleeps(4));  // 1 + 3 refills offered, capacity 2
  EXPECT_TRUE(bucket.get_token());
  EXPECT_TRUE(bucket.get_token());
  EXPECT_FALSE(bucket.get_token());
}

TEST(TokenBucket, CloseWakesAWaiterWithoutTimeout) {
  ManualPacer pacer;
  TokenBucket bucket(60, std::nullopt, pacer.pacer());
  ASSERT_TRUE(bucket.get_token());
  bool answer = true;
  std::thread taker([&] { answer = bucket.get_token(); });
  bucket.close();  // whether the taker already waits or not, it must answer false
  taker.join();
  EXPECT_FALSE(answer);
  EXPECT_FALSE(bucket.get_token());
  bucket.close();  // idempotent
}

TEST(TokenBucket, LessThanOnePerMinuteRefusesEveryTake) {
  for (double per_minute : {0.0, 0.5}) {
    SCOPED_TRACE(per_minute);
    TokenBucket bucket(per_minute);  // no time-out: a bucket that could never fill must not block
    EXPECT_EQ(bucket.capacity(), 0);
    EXPECT_FALSE(bucket.get_token());
    EXPECT_FALSE(bucket.get_token());
  }
}

TEST(TokenBucket, RealRefillThreadHandsOutTokens) {
  TokenBucket bucket(600000);  // one token every 0.1 ms
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.get_token());
}

TEST(TokenBucket, ManyTakersShareTheTokens) {
  ManualPacer pacer;
  TokenBucket bucket(100, std::nullopt, pacer.pacer());
  std::atomic<int> granted{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i)
    takers.emplace_back([&] {
      if (bucket.get_token()) ++granted;
    });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pacer.wait_for_sleeps(i));
    pacer.release();
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(granted.load(), 4);
}

}  // namespace
}  // namespace kiv
