// Process-wide values: the user image cache and the inherited run id.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/runtime_identity.h"
#include "common/user_image_cache.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::ScopedEnvironment;

// with_user_image_cache runs the callback on the shared cache and returns what the callback
// returns. Entries last 180 seconds.
TEST(UserImageCache, FilesAndEmptiesAnEntryPerSession) {
  with_user_image_cache([](UserImageCache& cache) {
    EXPECT_DOUBLE_EQ(cache.expires_in_seconds(), 180);
    cache.set("session-1", CachedUserImage{"/tmp/img.png", nullptr});
  });
  auto image = with_user_image_cache(
      [](UserImageCache& cache) { return cache.get("session-1", std::nullopt); });
  ASSERT_TRUE(image);
  EXPECT_EQ(image->path, "/tmp/img.png");

  with_user_image_cache([](UserImageCache& cache) { cache.set("session-1", std::nullopt); });
  // A stored nullopt is still an entry: get() without a default returns a present outer value
  // wrapping an empty one.
  bool present_but_empty = with_user_image_cache([](UserImageCache& cache) {
    auto entry = cache.get("session-1");
    return entry.has_value() && !entry->has_value();
  });
  EXPECT_TRUE(present_but_empty);
  // The cache outlives the test, so the entry is erased.
  with_user_image_cache([](UserImageCache& cache) { cache.erase("session-1"); });
}

TEST(RunId, ChildProcessInheritsTheRunIdFromTheEnvironment) {
  {
    // The inherited id is trimmed of surrounding whitespace.
    ScopedEnvironment env(Environment::Map{{"KIV_AGENT_RUN_ID", "  run-parent \n"}});
    EXPECT_EQ(current_agent_run_id(), "run-parent");
    auto token = set_agent_run_id("run-own");
    EXPECT_EQ(current_agent_run_id(), "run-own");
    // Clearing with the token falls back to the environment value.
    clear_agent_run_id(token);
    EXPECT_EQ(current_agent_run_id(), "run-parent");
    std::string other_thread;
    // A fresh thread also gets the environment value.
    std::thread t([&] { other_thread = current_agent_run_id(); });
    t.join();
    EXPECT_EQ(other_thread, "run-parent");
  }
  {
    ScopedEnvironment env(Environment::Map{{"KIV_AGENT_RUN_ID", "   "}});
    // An id of only whitespace, or no variable at all, gives "".
    EXPECT_EQ(current_agent_run_id(), "");
  }
  ScopedEnvironment none(Environment::Map{});
  EXPECT_EQ(current_agent_run_id(), "");
}

}  // namespace
}  // namespace kiv
