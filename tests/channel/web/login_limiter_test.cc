#include "channel/web/core/login_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_clock.h"

namespace kiv::web {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::FakeClock;

struct LoginLimiterTest : ::testing::Test {
  FakeClock clock;
  LoginLimiter limiter{clock};

  void fail_times(const std::string& scope, const std::string& client, int n) {
    for (int i = 0; i < n; ++i) limiter.failed(scope, client);
  }
};

TEST_F(LoginLimiterTest, FifthFailureLocksTheClientWithTheWaitRoundedUp) {
  fail_times("s", "c", 4);
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
  limiter.failed("s", "c");
  EXPECT_EQ(limiter.locked_for("s", "c"), 600);
  EXPECT_EQ(limiter.locked_for("s", "other"), 0);
  EXPECT_EQ(limiter.locked_for("t", "c"), 0);

  clock.advance(milliseconds(500));
  EXPECT_EQ(limiter.locked_for("s", "c"), 600);  // 599.5 s left
  clock.advance(seconds(599) + milliseconds(498));
  EXPECT_EQ(limiter.locked_for("s", "c"), 1);  // 2 ms left
  clock.advance(microseconds(1500));
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);  // 0.5 ms left: within the grace millisecond
}

TEST_F(LoginLimiterTest, FailuresOutsideTheWindowDoNotCount) {
  fail_times("s", "c", 4);
  clock.advance(seconds(601));
  fail_times("s", "c", 4);
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
  limiter.failed("s", "c");
  EXPECT_EQ(limiter.locked_for("s", "c"), 600);
}

// After a lock a client gets no fresh budget: each failure locks it again, twice as long as the
// lock before, up to a day; a day of quiet after the last lock ends starts it afresh.
TEST_F(LoginLimiterTest, EachFailureAfterALockDoublesTheNextLock) {
  fail_times("s", "c", 5);
  const int64_t expected_locks[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400, 86400};
  for (const int64_t expected : expected_locks) {
    EXPECT_EQ(limiter.locked_for("s", "c"), expected);
    clock.advance(seconds(expected));
    EXPECT_EQ(limiter.locked_for("s", "c"), 0);
    limiter.failed("s", "c");
  }
  EXPECT_EQ(limiter.locked_for("s", "c"), 86400);

  // A day of quiet after the lock has ended: five attempts again.
  clock.advance(seconds(86400 + 86400));
  fail_times("s", "c", 4);
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
  limiter.failed("s", "c");
  EXPECT_EQ(limiter.locked_for("s", "c"), 600);
  // Less than a day of quiet: still backing off.
  clock.advance(seconds(600 + 86399));
  limiter.failed("s", "c");
  EXPECT_EQ(limiter.locked_for("s", "c"), 1200);
}

TEST_F(LoginLimiterTest, SuccessClearsTheClientsFailuresAndBackOff) {
  fail_times("s", "c", 4);
  limiter.succeeded("s", "c");
  fail_times("s", "c", 4);
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);

  fail_times("s", "c", 1);
  ASSERT_EQ(limiter.locked_for("s", "c"), 600);
  limiter.succeeded("s", "c");
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
  fail_times("s", "c", 4);
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
}

// Failures from many addresses lock those addresses only: nobody can lock out another client.
TEST_F(LoginLimiterTest, ManyLockedClientsNeverLockAnother) {
  for (int i = 0; i < 200; ++i) fail_times("console", "10.0.0." + std::to_string(i), 5);
  EXPECT_EQ(limiter.locked_for("console", "10.0.0.7"), 600);
  EXPECT_EQ(limiter.locked_for("console", "10.9.9.9"), 0);
  EXPECT_EQ(limiter.locked_for("console-local", "127.0.0.1"), 0);
  fail_times("console", "10.9.9.9", 4);
  EXPECT_EQ(limiter.locked_for("console", "10.9.9.9"), 0);
}

TEST_F(LoginLimiterTest, ResetForgetsTheScopeAndItsClients) {
  for (int i = 0; i < 30; ++i) limiter.failed("s", "c");
  limiter.failed("t", "c");
  fail_times("t", "c", 4);
  ASSERT_GT(limiter.locked_for("s", "c"), 0);
  limiter.reset("s");
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
  EXPECT_EQ(limiter.locked_for("t", "c"), 600);  // other scopes untouched
  fail_times("s", "c", 4);
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
}

TEST_F(LoginLimiterTest, StaleClientRecordsAreSwept) {
  for (int i = 0; i < 4093; ++i) limiter.failed("s", "c" + std::to_string(i));
  fail_times("o", "old lock", 5);  // locked until t = 600, remembered until t = 87000
  clock.advance(seconds(100));
  fail_times("p", "locked", 5);  // locked until t = 700
  clock.advance(seconds(501));   // t = 601: the first failures left their window
  limiter.failed("q", "fresh");  // the 4096th record starts a sweep
  EXPECT_EQ(limiter.client_records_for_test(), 3u);
  EXPECT_EQ(limiter.locked_for("p", "locked"), 99);
  fail_times("q", "fresh", 4);
  EXPECT_EQ(limiter.locked_for("q", "fresh"), 600);
  limiter.failed("o", "old lock");  // still backing off
  EXPECT_EQ(limiter.locked_for("o", "old lock"), 1200);

  // A lock a day past its end holds nothing any more.
  for (int i = 0; i < 8192; ++i) limiter.failed("s", "d" + std::to_string(i));
  clock.advance(seconds(86400 + 1200));
  for (int i = 0; i < 8192; ++i) limiter.failed("s", "e" + std::to_string(i));
  EXPECT_LT(limiter.client_records_for_test(), 8192u + 3u);
  EXPECT_EQ(limiter.locked_for("o", "old lock"), 0);
}

}  // namespace
}  // namespace kiv::web
