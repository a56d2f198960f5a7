#include "common/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

bool random_test_is_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Ids are served from a per-thread batch of random bytes: every length (odd, even, past the
// batch's size) is served whole, and no two ids repeat across batch refills or threads.
TEST(RandomHexTest, EveryLengthIsHexAndIdsDoNotRepeat) {
  std::set<std::string> seen;
  for (size_t digits = 0; digits <= 1200; ++digits) {
    const std::string id = random_hex(digits);
    ASSERT_EQ(id.size(), digits);
    ASSERT_TRUE(random_test_is_hex(id)) << id;
    if (digits >= 24) EXPECT_TRUE(seen.insert(id).second) << id;
  }
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(random_hex(32));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : per_thread) {
    for (const auto& id : out) EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace kiv
