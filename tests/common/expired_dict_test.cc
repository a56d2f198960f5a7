/*
 * Checks an ExpiredDict driven by a FakeClock. Each entry lives for the number of seconds given to
 * the constructor, counted from its last set or read. at(), get() and contains() restart that
 * lifetime, while keys(), values() and items() do not. Expired entries stay stored until a read,
 * pop(), size() or a scheduled purge during set() removes them. stored_count_for_test() shows the
 * stored entries, so the tests can tell lazy removal apart from expiry.
 */
#include "common/expired_dict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_clock.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;
using Dict = ExpiredDict<std::string, int>;
using Keys = std::vector<std::string>;

TEST(ExpiredDict, AnEntryReadEverySecondStaysAlive) {
  FakeClock clock;
  // Lifetime of 2 s: reading every second keeps the gap since the last touch at 1 s, so the entry
  // never expires.
  Dict d(2, clock);
  d.set("a", 1);
  for (int i = 0; i < 10; ++i) {
    clock.advance(1s);
    auto v = d.at("a");
    ASSERT_TRUE(v) << "second " << i + 1;
    EXPECT_EQ(*v, 1);
  }
  // get() and contains() restart the lifetime too.
  clock.advance(1500ms);
  EXPECT_EQ(d.get("a"), 1);
  clock.advance(1500ms);
  EXPECT_TRUE(d.contains("a"));
  clock.advance(1500ms);
  EXPECT_EQ(d.get("a", 7), 1);
}

TEST(ExpiredDict, AnEntryLeftAloneExpiresAndIsRemovedByTheRead) {
  FakeClock clock;
  Dict d(2, clock);
  d.set("a", 1);
  clock.advance(3s);
  // Expiry is lazy: after 3 s the entry is still stored until something reads it.
  EXPECT_EQ(d.stored_count_for_test(), 1u);
  auto expired = d.at("a");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, ErrorCode::kNotFound);
  // The message "expired a" tells an expired key apart from one never present, which reports just
  // "a".
  EXPECT_EQ(expired.error().message, "expired a");
  EXPECT_EQ(d.stored_count_for_test(), 0u);

  auto missing = d.at("a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "a");

  d.set("b", 2);
  clock.advance(3s);
  EXPECT_FALSE(d.contains("b"));
  EXPECT_EQ(d.stored_count_for_test(), 0u);
  d.set("c", 3);
  clock.advance(3s);
  // Without a default, get() gives nullopt for an expired key; with one, it returns the default.
  EXPECT_EQ(d.get("c"), std::nullopt);
  EXPECT_EQ(d.get("c", 9), 9);
}

TEST(ExpiredDict, ListingsDoNotRestartLifetimes) {
  FakeClock clock;
  Dict d(2, clock);
  d.set("a", 1);
  // At t = 1 the listings return the entry without touching it. At t = 2.5 the last touch is still
  // t = 0, so at() finds it expired.
  clock.advance(1s);
  EXPECT_EQ(d.keys(), Keys{"a"});
  EXPECT_EQ(d.values(), std::vector<int>{1});
  EXPECT_EQ(d.items(), (std::vector<std::pair<std::string, int>>{{"a", 1}}));
  clock.advance(1500ms);
  EXPECT_TRUE(d.keys().empty());
  EXPECT_EQ(d.at("a").error().message, "expired a");
}

TEST(ExpiredDict, ListingsFollowInsertionOrderAndSkipExpiredEntries) {
  FakeClock clock;
  Dict d(10, clock);
  d.set("b", 1);  // t = 0
  clock.advance(5s);
  d.set("a", 2);  // expires at 15
  d.set("c", 3);
  clock.advance(3s);
  d.set("b", 4);  // t = 8: keeps b's position, expires at 18
  // Re-setting b at t = 8 moves its expiry to 18 but keeps its first place in the order.
  EXPECT_EQ(d.keys(), (Keys{"b", "a", "c"}));
  clock.advance(5s);
  d.set("d", 5);
  clock.advance(3s);  // t = 16: a and c expired, b and d live
  // d was set at t = 13 and expires at 23. At t = 16, a and c (expiring at 15) are skipped,
  // leaving b then d.
  EXPECT_EQ(d.keys(), (Keys{"b", "d"}));
  EXPECT_EQ(d.values(), (std::vector<int>{4, 5}));
}

TEST(ExpiredDict, PopAnswersLiveValuesAndDefaultsForExpiredOnes) {
  FakeClock clock;
  Dict d(2, clock);
  d.set("live", 1);
  d.set("old", 2);
  d.set("old2", 3);
  clock.advance(1s);
  // Reading live at t = 1 means it is only 1.5 s old at t = 2.5, while old and old2 are 2.5 s old.
  ASSERT_TRUE(d.contains("live"));
  clock.advance(1500ms);

  auto live = d.pop("live");
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, 1);
  EXPECT_FALSE(d.contains("live"));

  EXPECT_EQ(d.pop("old", 42), 42);
  auto no_default = d.pop("old2");
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().code, ErrorCode::kNotFound);
  // pop() removes an expired entry even when it answers with the default or an error.
  EXPECT_EQ(d.stored_count_for_test(), 0u);  // both expired entries were removed
  EXPECT_EQ(d.pop("never", 5), 5);
  EXPECT_FALSE(d.pop("never"));
}

TEST(ExpiredDict, StoresPurgeAtMostOncePerInterval) {
  FakeClock clock;
  // The purge interval is 60 s here and 5 s below. Each purge sets the next one at its own time
  // plus the interval, so 590 + 60 = 650.
  Dict d(600, clock);  // purge interval 60 s
  d.set("a", 1);       // t = 0, expires at 600
  clock.advance(590s);
  d.set("b", 2);  // purge due (t >= 60): nothing expired; next purge at 650
  clock.advance(11s);
  d.set("c", 3);  // t = 601: a expired, but no purge before 650
  EXPECT_EQ(d.stored_count_for_test(), 3u);
  clock.advance(49s);
  d.set("d", 4);  // t = 650: purge
  // The purge at 650 drops a (expired at 600) while d is added, so the count stays 3.
  EXPECT_EQ(d.stored_count_for_test(), 3u);
  EXPECT_EQ(d.keys(), (Keys{"b", "c", "d"}));

  FakeClock short_clock;
  Dict s(5, short_clock);  // purge interval 5 s
  s.set("a", 1);
  short_clock.advance(4s);
  s.set("b", 2);  // t = 4: not yet
  short_clock.advance(2s);
  EXPECT_EQ(s.stored_count_for_test(), 2u);
  s.set("c", 3);  // t = 6: purge removes a
  EXPECT_EQ(s.stored_count_for_test(), 2u);
  short_clock.advance(4s);
  // b was set at t = 4, so it expired at 9. The purge at 6 set the next one for 6 + 5 = 11.
  s.set("d", 4);  // t = 10: b expired at 9, but the next purge is at 11
  EXPECT_EQ(s.stored_count_for_test(), 3u);
  short_clock.advance(1s);
  s.set("e", 5);  // t = 11: purge removes b
  EXPECT_EQ(s.stored_count_for_test(), 3u);
}

TEST(ExpiredDict, SizePurgesEveryTime) {
  FakeClock clock;
  Dict d(600, clock);
  d.set("a", 1);
  clock.advance(590s);
  d.set("b", 2);  // purge; the next one is due at 650
  clock.advance(20s);
  EXPECT_EQ(d.stored_count_for_test(), 2u);
  // size() purges regardless of the set() schedule. At t = 610, a (expired at 600) is removed, so
  // the stored count falls too.
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.stored_count_for_test(), 1u);
  EXPECT_FALSE(d.empty());
}

TEST(ExpiredDict, FractionalLifetimeEraseAndClear) {
  FakeClock clock;
  // The lifetime may be a fraction of a second.
  Dict d(0.5, clock);
  EXPECT_DOUBLE_EQ(d.expires_in_seconds(), 0.5);
  d.set("a", 1);
  clock.advance(400ms);
  EXPECT_TRUE(d.contains("a"));
  // The read at 400 ms restarted the clock, and 600 ms later exceeds the 0.5 s lifetime.
  clock.advance(600ms);
  EXPECT_FALSE(d.contains("a"));

  d.set("x", 1);
  d.set("y", 2);
  EXPECT_TRUE(d.erase("x"));
  // erase() reports whether a key was actually removed.
  EXPECT_FALSE(d.erase("x"));
  d.clear();
  EXPECT_EQ(d.size(), 0u);
}

}  // namespace
}  // namespace kiv
