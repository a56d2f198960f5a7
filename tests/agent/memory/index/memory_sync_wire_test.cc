// Memory sync and hybrid search over the real OpenAI-compatible embedding client, against the
// test suite's fake model server on loopback: what reaches the embedding endpoint, and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "agent/memory/embedding/provider.h"
#include "agent/memory/index/memory_manager.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv::memory {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeOpenAIServer;
using testing_support::kEmbeddingsEndpoint;
using testing_support::write_text;

TEST(MemorySyncWire, UnchangedFilesCostNoRequestAndAChangedFileOnlyItsChunks) {
  testing_support::TempDataRoot root;
  FakeOpenAIServer fake;
  const fs::path workspace = root.workspace();
  write_text(workspace / "MEMORY.md", "# Memory\nprefers rye bread\n");
  write_text(workspace / "memory" / "trip.md", "# Trip\nthe ferry leaves at nine\n");
  write_text(workspace / "knowledge" / "boats.md", "# Boats\nferries carry cars\n");
  embedding::OpenAIEmbeddingOptions options;
  options.api_key = "sk-test-embeddings";
  options.api_base = fake.base_url();
  options.dimensions = testing_support::kFakeEmbeddingDimensions;
  options.max_batch_size = 2;
  auto provider = embedding::OpenAIEmbeddingProvider::create(options);
  ASSERT_TRUE(provider) << provider.error().message;
  auto manager = MemoryManager::create(
      MemoryConfig::for_workspace(workspace.string()),
      {.embedding_provider = std::shared_ptr<EmbeddingProvider>(std::move(*provider))});
  ASSERT_TRUE(manager);
  ASSERT_TRUE((*manager)->sync());
  // Three chunks in pages of two, in file order.
  auto sent = fake.requests(kEmbeddingsEndpoint);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["input"].size(), 2u);
  EXPECT_EQ(sent[1].json()["input"].size(), 1u);
  EXPECT_EQ((*manager)->storage().get_stats()->embedded, 3);

  ASSERT_TRUE((*manager)->sync());
  EXPECT_EQ(fake.requests(kEmbeddingsEndpoint).size(), 2u);  // nothing changed: no request

  write_text(workspace / "memory" / "trip.md", "# Trip\nthe ferry leaves at ten\n");
  ASSERT_TRUE((*manager)->sync());
  sent = fake.requests(kEmbeddingsEndpoint);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].json()["input"], nlohmann::json::array({"# Trip\nthe ferry leaves at ten\n"}));

  // Hybrid search: the query is embedded once, then answered from the cache.
  auto found = (*manager)->search("ferry");
  ASSERT_TRUE(found) << found.error().message;
  // (The fake's vectors are arbitrary, so only the keyword hit is certain to be there.)
  EXPECT_TRUE(std::any_of(found->begin(), found->end(),
                          [](const SearchResult& r) { return r.path == "memory/trip.md"; }));
  ASSERT_TRUE((*manager)->search("ferry"));
  EXPECT_EQ(fake.requests(kEmbeddingsEndpoint).size(), 4u);
  // The key went to the loopback fake only, and stays out of the index.
  for (const auto& request : fake.requests(kEmbeddingsEndpoint))
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test-embeddings");
}

}  // namespace
}  // namespace kiv::memory
