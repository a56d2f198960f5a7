/*
 * Tests Singleton<T>. get builds the cached instance from its first call's arguments and returns
 * that same shared_ptr afterwards; new_instance builds an extra, uncached instance; peek reads the
 * cache without building; reset_instance drops the cache while earlier holders keep their objects
 * alive. The helper types count constructions and call get from inside a constructor to exercise
 * the concurrent and reentrant paths.
 */
#include "common/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

struct Named {
  // built counts every construction, cached or not, across all tests.
  explicit Named(std::string n) : name(std::move(n)) { ++built; }
  std::string name;
  static inline std::atomic<int> built{0};
};

struct Counted {
  Counted() {
    ++built;
    // Yielding widens the window in which other threads reach get while a construction is still
    // under way.
    std::this_thread::yield();
  }
  static inline std::atomic<int> built{0};
};

struct Reentrant {
  explicit Reentrant(bool outer) : is_outer(outer) {
    // This calls get on the same Singleton while the outer get is still constructing.
    if (outer) inner = Singleton<Reentrant>::get(false);
  }
  bool is_outer;
  std::shared_ptr<Reentrant> inner;
};

TEST(Singleton, LaterCallsIgnoreTheirArgumentsAndNewInstanceIsUncached) {
  // The cache is process-wide, so each test resets it first.
  Singleton<Named>::reset_instance();
  EXPECT_EQ(Singleton<Named>::peek(), nullptr);
  auto first = Singleton<Named>::get("first");
  // While an instance is cached, the arguments to later get calls are ignored.
  auto again = Singleton<Named>::get("second");
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->name, "first");

  // new_instance builds from its own arguments and does not replace the cached instance.
  auto extra = Singleton<Named>::new_instance("second");
  EXPECT_NE(extra, first);
  EXPECT_EQ(extra->name, "second");
  EXPECT_EQ(Singleton<Named>::get("third"), first);

  static_assert(std::is_same_v<Singleton<Named>::type, Named>);
}

TEST(Singleton, ResetBuildsANewInstanceAndKeepsTheOldOneAlive) {
  Singleton<Named>::reset_instance();
  auto old = Singleton<Named>::get("old");
  Singleton<Named>::reset_instance();
  auto fresh = Singleton<Named>::get("fresh");
  EXPECT_NE(old, fresh);
  EXPECT_EQ(old->name, "old");
  EXPECT_EQ(fresh->name, "fresh");
}

TEST(Singleton, ConcurrentFirstCallsBuildOneInstance) {
  Singleton<Counted>::reset_instance();
  // Both the cache and the static counter are reset so the count below reflects only this test.
  Counted::built = 0;
  std::vector<std::shared_ptr<Counted>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = Singleton<Counted>::get(); });
  for (auto& t : threads) t.join();
  // Eight threads raced, yet exactly one construction happened and every thread got the same
  // pointer.
  EXPECT_EQ(Counted::built.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

TEST(Singleton, AConstructorReachingItsOwnSingletonDoesNotDeadlock) {
  Singleton<Reentrant>::reset_instance();
  auto outer = Singleton<Reentrant>::get(true);
  ASSERT_TRUE(outer->inner);
  EXPECT_FALSE(outer->inner->is_outer);
  // The inner get(false) produced its own instance, but the cache afterwards holds the outer one,
  // so the outer call's result is what gets kept.
  EXPECT_EQ(Singleton<Reentrant>::get(false), outer);  // the outer call's instance is kept
}

}  // namespace
}  // namespace kiv
