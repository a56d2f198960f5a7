// The defaults of the embedding provider interface: a provider that only embeds batches still
// answers single texts and queries.
#include "agent/tools/embedding_provider.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// Embeds each text as a one-number vector holding its length and counts every batch call. The
// input 'none' gives an empty batch and 'down' gives a network error.
class BatchOnlyEmbeddings : public EmbeddingProvider {
 public:
  Result<std::vector<EmbeddingVector>> embed_batch(const std::vector<std::string>& texts) override {
    ++calls;
    if (texts.size() == 1 && texts[0] == "none") return std::vector<EmbeddingVector>{};
    if (texts.size() == 1 && texts[0] == "down") return fail(ErrorCode::kNetwork, "offline");
    std::vector<EmbeddingVector> out;
    for (const auto& text : texts) out.push_back({static_cast<float>(text.size())});
    return out;
  }
  int calls = 0;
};

// Each embed or embed_query makes exactly one batch call. An empty batch comes back as an error,
// and dimensions, kind and model default to 0 and empty.
TEST(EmbeddingProviderInterface, SingleTextsAndQueriesGoThroughTheBatch) {
  BatchOnlyEmbeddings provider;
  EXPECT_EQ(provider.embed("abc"), (EmbeddingVector{3}));
  EXPECT_EQ(provider.embed_query("abcd"), (EmbeddingVector{4}));
  EXPECT_EQ(provider.calls, 2);
  auto down = provider.embed("down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "offline");
  EXPECT_FALSE(provider.embed("none"));
  EXPECT_EQ(provider.dimensions(), 0);
  EXPECT_EQ(provider.kind(), "");
  EXPECT_EQ(provider.model(), "");
}

}  // namespace
}  // namespace kiv
