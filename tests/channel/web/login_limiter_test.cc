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

TEST_F(LoginLimiterTest, TheLockStartsAFreshWindow) {
  fail_times("s", "c", 5);
  clock.advance(seconds(600));
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
  fail_times("s", "c", 4);
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);
}

TEST_F(LoginLimiterTest, SuccessClearsTheClientButNotTheScope) {
  fail_times("s", "c", 4);
  limiter.succeeded("s", "c");
  fail_times("s", "c", 4);
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);

  fail_times("s", "c", 1);
  ASSERT_EQ(limiter.locked_for("s", "c"), 600);
  limiter.succeeded("s", "c");
  EXPECT_EQ(limiter.locked_for("s", "c"), 0);

  // The scope's own window kept counting all of the above (9 failures).
  for (int i = 0; i < 20; ++i) limiter.failed("s", "client" + std::to_string(i));
  EXPECT_EQ(limiter.locked_for("s", "new"), 0);
  limiter.failed("s", "client20");  // the 30th
  EXPECT_EQ(limiter.locked_for("s", "new"), 900);
  limiter.succeeded("s", "new");
  EXPECT_EQ(limiter.locked_for("s", "new"), 900);
}

TEST_F(LoginLimiterTest, ThirtyFailuresFromManyClientsLockTheWholeScope) {
  for (int i = 0; i < 29; ++i) limiter.failed("console", "10.0.0." + std::to_string(i));
  EXPECT_EQ(limiter.locked_for("console", "10.9.9.9"), 0);
  limiter.failed("console", "10.0.0.99");
  EXPECT_EQ(limiter.locked_for("console", "10.9.9.9"), 900);
  EXPECT_EQ(limiter.locked_for("console-local", "127.0.0.1"), 0);
  clock.advance(seconds(900));
  EXPECT_EQ(limiter.locked_for("console", "10.9.9.9"), 0);
}

TEST_F(LoginLimiterTest, ScopeWindowIsOneHour) {
  for (int i = 0; i < 29; ++i) limiter.failed("s", "c" + std::to_string(i));
  clock.advance(seconds(3601));
  limiter.failed("s", "late");
  EXPECT_EQ(limiter.locked_for("s", "x"), 0);
}

TEST_F(LoginLimiterTest, TheLaterOfClientAndScopeLockCounts) {
  for (int i = 0; i < 25; ++i) limiter.failed("s", "c" + std::to_string(i));
  fail_times("s", "me", 4);
  clock.advance(seconds(100));
  limiter.failed("s", "me");  // 5th for "me" and 30th for the scope
  EXPECT_EQ(limiter.locked_for("s", "me"), 900);
  EXPECT_EQ(limiter.locked_for("s", "other"), 900);
  clock.advance(seconds(700));
  EXPECT_EQ(limiter.locked_for("s", "me"), 200);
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
  for (int i = 0; i < 4094; ++i) limiter.failed("s", "c" + std::to_string(i));
  clock.advance(seconds(100));
  fail_times("p", "locked", 5);  // locked until t = 700
  clock.advance(seconds(501));   // t = 601: the first failures left their window
  limiter.failed("q", "fresh");  // the 4096th record starts a sweep
  EXPECT_EQ(limiter.client_records_for_test(), 2u);
  EXPECT_EQ(limiter.locked_for("p", "locked"), 99);
  fail_times("q", "fresh", 4);
  EXPECT_EQ(limiter.locked_for("q", "fresh"), 600);
}

}  // namespace
}  // namespace kiv::web
