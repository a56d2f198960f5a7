#include "channel/web/core/idle_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace kiv::web {
namespace {

using std::chrono::minutes;
using testing_support::FakeClock;

// A map of records indexed by last use, as the console's chat keeps its requests.
struct IdleIndexedRecords {
  std::map<std::string, IdleIndex<std::string>::Handle> records;
  IdleIndex<std::string> index;
  std::vector<std::string> dropped;

  void add(const std::string& key, const FakeClock& clock) {
    records[key] = index.add(key, clock.now());
  }
  void use(const std::string& key, const FakeClock& clock) {
    index.touch(records.at(key), clock.now());
  }
  void remove(const std::string& key) {
    index.remove(records.at(key));
    records.erase(key);
  }
  void expire(const FakeClock& clock, minutes ttl) {
    index.expire(clock.now(), ttl, [&](const std::string& key) {
      dropped.push_back(key);
      records.erase(key);
    });
  }
};

TEST(IdleIndexTest, ExpiresByLastUseOldestFirstAndKeepsTheRestUsable) {
  FakeClock clock;
  const minutes ttl{60};
  IdleIndexedRecords chat;
  chat.add("a", clock);
  clock.advance(minutes(1));
  chat.add("b", clock);
  clock.advance(minutes(1));
  chat.add("c", clock);
  chat.add("d", clock);
  clock.advance(minutes(1));
  chat.use("a", clock);  // a: 3, b: 1, c: 2, d: 2
  chat.remove("d");

  clock.advance(minutes(57));  // now 60: nothing is a full hour idle
  chat.expire(clock, ttl);
  EXPECT_TRUE(chat.dropped.empty());

  clock.advance(minutes(1));  // 61: b (used at 1) goes
  chat.expire(clock, ttl);
  EXPECT_EQ(chat.dropped, (std::vector<std::string>{"b"}));
  EXPECT_EQ(chat.records.count("a"), 1u);
  EXPECT_EQ(chat.records.count("c"), 1u);

  clock.advance(minutes(2));  // 63: c (2) and a (3) go, in that order; d was removed before
  chat.expire(clock, ttl);
  EXPECT_EQ(chat.dropped, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(chat.index.empty());
  EXPECT_TRUE(chat.records.empty());
}

TEST(IdleIndexTest, AUsedKeyOutlivesOlderOnesAndCanBeUsedAgain) {
  FakeClock clock;
  const minutes ttl{10};
  IdleIndexedRecords chat;
  for (const char* key : {"r1", "r2", "r3"}) chat.add(key, clock);
  clock.advance(minutes(5));
  chat.use("r2", clock);
  clock.advance(minutes(5));
  chat.expire(clock, ttl);
  EXPECT_EQ(chat.dropped, (std::vector<std::string>{"r1", "r3"}));
  ASSERT_EQ(chat.records.count("r2"), 1u);
  EXPECT_EQ(chat.index.size(), 1u);

  chat.use("r2", clock);  // the handle kept beside the record still works
  chat.add("r4", clock);
  clock.advance(minutes(9));
  chat.expire(clock, ttl);
  EXPECT_EQ(chat.dropped.size(), 2u);
  clock.advance(minutes(1));
  chat.expire(clock, ttl);
  EXPECT_EQ(chat.dropped, (std::vector<std::string>{"r1", "r3", "r2", "r4"}));
}

}  // namespace
}  // namespace kiv::web
