// The query-vector cache and the removal of the legacy state file.
#include "agent/memory/embedding/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/memory/embedding/state.h"
#include "support/test_env.h"

namespace kiv::embedding {
namespace {

using testing_support::TempDir;

TEST(EmbeddingCache, KeysAreTheMd5OfProviderModelAndText) {
  EXPECT_EQ(EmbeddingCache::key("hello", "OpenAIEmbeddingProvider", "text-embedding-3-small"),
            "9844cc904014a0129458b2c5ae8824d7");
}

// The cache keys on query text, provider and model together, and a put under an existing key
// replaces its vector instead of adding a second entry.
TEST(EmbeddingCache, GetPutClear) {
  EmbeddingCache cache;
  EXPECT_FALSE(cache.get("q", "P", "m"));
  cache.put("q", "P", "m", {1, 2});
  EXPECT_EQ(cache.get("q", "P", "m"), (EmbeddingVector{1, 2}));
  // A lookup that changes only the model or only the provider misses, so both are part of the key.
  EXPECT_FALSE(cache.get("q", "P", "other-model"));
  EXPECT_FALSE(cache.get("q", "Other", "m"));
  cache.put("q", "P", "m", {3});  // replaced
  EXPECT_EQ(cache.get("q", "P", "m"), (EmbeddingVector{3}));
  EXPECT_EQ(cache.size(), 1u);
  cache.clear();
  EXPECT_FALSE(cache.get("q", "P", "m"));
  EXPECT_EQ(cache.size(), 0u);
}

// Four threads make 200 lookups each over only 50 distinct queries, so keys collide across
// threads, while thread 0 clears the cache midway.
TEST(EmbeddingCache, ConcurrentSearchesShareIt) {
  EmbeddingCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string query = "query " + std::to_string(i % 50);
        if (!cache.get(query, "P", "m")) cache.put(query, "P", "m", {static_cast<float>(i % 50)});
        if (t == 0 && i == 100) cache.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The cache can never hold more than the 50 distinct keys, and each put for query i stores {i},
  // so any entry that survives must hold that value.
  EXPECT_LE(cache.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    auto vector = cache.get("query " + std::to_string(i), "P", "m");
    // The clear on another thread may leave a key absent, so only the entries that are present are
    // compared.
    if (vector) EXPECT_EQ(*vector, (EmbeddingVector{static_cast<float>(i)}));
  }
}

// Given the index path, the cleanup deletes embedding_state.json in the same directory and leaves
// the index file in place.
TEST(EmbeddingState, LegacyStateFileIsRemovedAndErrorsIgnored) {
  TempDir dir;
  const auto state = dir.write("memory/long-term/embedding_state.json", "{}");
  const auto index = dir.write("memory/long-term/index.db", "db");
  cleanup_legacy_state_file(index);
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_TRUE(std::filesystem::exists(index));
  // A second call, a path whose directory does not exist, and an empty path must each return
  // without throwing.
  cleanup_legacy_state_file(index);  // already gone
  cleanup_legacy_state_file(dir.path() / "missing" / "index.db");
  cleanup_legacy_state_file("");
}

}  // namespace
}  // namespace kiv::embedding
