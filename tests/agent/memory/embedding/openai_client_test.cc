// The fake server's "/embeddings" answers, parsed by the official `openai` npm client
// (tests/web/embeddings_client.mjs), must give back exactly the fake's own vectors, in the float
// and in the client's default Base64 encoding. A missing node or client library fails the test
// with what to install.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/fake_openai_server.h"
#include "support/node_script.h"

namespace kiv::embedding {
namespace {

using nlohmann::json;
using testing_support::fake_embedding;
using testing_support::FakeOpenAIServer;

const std::filesystem::path kEmbeddingSourceDir = KIV_SOURCE_DIR;

TEST(EmbeddingsOfficialClient, ParsesTheFakeServersAnswers) {
  const std::filesystem::path node = testing_support::find_on_path("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH: install nodejs (scripts/install-deps.sh)";
  ASSERT_TRUE(std::filesystem::exists(kEmbeddingSourceDir / "tests/web/node_modules/openai"))
      << "tests/web/node_modules lacks openai: run npm ci --prefix tests/web (scripts/test.sh "
         "does)";
  FakeOpenAIServer fake;
  const auto result = testing_support::run_node(node, "tests/web/embeddings_client.mjs",
                                                {"--base-url", fake.base_url()},
                                                kEmbeddingSourceDir, std::chrono::seconds(60));
  ASSERT_EQ(result.exit_code, 0) << result.output;

  const size_t line = result.output.rfind("{\"single\"");
  ASSERT_NE(line, std::string::npos) << result.output;
  const json decoded = json::parse(result.output.substr(line), nullptr, false);
  ASSERT_FALSE(decoded.is_discarded()) << result.output;
  EXPECT_EQ(decoded["single"].get<std::vector<float>>(), fake_embedding("hello world", 8));
  ASSERT_EQ(decoded["batch"].size(), 3u);
  const char* batch_texts[] = {"alpha", "beta", "gamma"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded["batch"][i].get<std::vector<float>>(), fake_embedding(batch_texts[i], 4));
  }

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/embeddings");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-embed-check");
  EXPECT_EQ(requests[0].json()["encoding_format"], "float");
  EXPECT_EQ(requests[1].json()["input"], json({"alpha", "beta", "gamma"}));
  EXPECT_EQ(requests[1].json()["encoding_format"], "base64");  // the client's default
}

}  // namespace
}  // namespace kiv::embedding
