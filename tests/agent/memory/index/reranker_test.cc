/*
 * Exercises the reranker registry, the local model's failure path and the score sigmoid.
 * create_reranker looks up a provider by its trimmed, case-folded name and keeps one shared
 * instance per provider and model until clear_reranker_cache runs. Registering a provider again
 * swaps its factory and drops its cached instances. FixedReranker gives the registry a provider
 * whose model string shows which factory built it.
 */
#include "agent/memory/index/reranker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace kiv::memory {
namespace {

using testing_support::captured_log;

class FixedReranker final : public Reranker {
 public:
  explicit FixedReranker(std::string model) : model(std::move(model)) {}
  Result<std::vector<double>> rerank(std::string_view,
                                     const std::vector<std::string>& documents) override {
    return std::vector<double>(documents.size(), 0.5);
  }
  std::string model;
};

TEST(Reranker, RegistrySharesInstancesPerProviderAndModel) {
  // Clears instances cached by earlier tests, so the identity checks below start fresh.
  clear_reranker_cache();
  EXPECT_EQ(create_reranker("  "), nullptr);
  auto local = create_reranker("  LOCAL ");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(static_cast<SentenceTransformerReranker&>(*local).model_name(), kDefaultRerankModel);
  EXPECT_EQ(create_reranker("local"), local);
  EXPECT_NE(create_reranker("local", "other/model"), local);
  clear_reranker_cache();
  EXPECT_NE(create_reranker("local"), local);

  const std::string log = captured_log([] { EXPECT_EQ(create_reranker("nosuch"), nullptr); });
  EXPECT_NE(log.find("Unknown rerank_provider 'nosuch', rerank is disabled. Available: local"),
            std::string::npos)
      << log;

  // A re-registered provider replaces its factory and its cached instances.
  register_reranker_provider(" Remote ", [](const std::string& model) {
    return std::make_shared<FixedReranker>(model);
  });
  auto first = create_reranker("remote", "m1");
  ASSERT_NE(first, nullptr);
  // The provider was registered above as " Remote ", and its trimmed, case-folded name makes this
  // a replacement. The cached m1 instance is dropped, so the next lookup runs the new factory and
  // gives model "m1-v2".
  register_reranker_provider("remote", [](const std::string& model) {
    return std::make_shared<FixedReranker>(model + "-v2");
  });
  auto second = create_reranker("remote", "m1");
  EXPECT_NE(second, first);
  EXPECT_EQ(static_cast<FixedReranker&>(*second).model, "m1-v2");
}

TEST(Reranker, LocalWithoutRuntimeWarnsOnceThenFailsFast) {
  SentenceTransformerReranker local;
  EXPECT_TRUE(local.rerank("q", {})->empty());  // nothing to score: nothing loaded
  // The first real call tries to load the default model, logs the load and the missing runtime,
  // and fails. The second call fails at once with the stored reason and logs nothing.
  std::string log = captured_log([&] { EXPECT_FALSE(local.rerank("q", {"doc"})); });
  EXPECT_NE(log.find("[Reranker] Loading local rerank model 'BAAI/bge-reranker-base'"),
            std::string::npos);
  EXPECT_NE(log.find("not installed"), std::string::npos) << log;
  log = captured_log([&] {
    auto again = local.rerank("q", {"doc"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "rerank model 'BAAI/bge-reranker-base' is unavailable");
  });
  EXPECT_EQ(log.find("not installed"), std::string::npos) << log;
}

TEST(Reranker, SigmoidWithoutOverflow) {
  EXPECT_DOUBLE_EQ(rerank_sigmoid(0), 0.5);
  EXPECT_DOUBLE_EQ(rerank_sigmoid(1000), 1.0);
  EXPECT_DOUBLE_EQ(rerank_sigmoid(-1000), 0.0);
  EXPECT_NEAR(rerank_sigmoid(2) + rerank_sigmoid(-2), 1.0, 1e-12);
}

}  // namespace
}  // namespace kiv::memory
