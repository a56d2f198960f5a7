// Choosing the provider from the configuration: the automatic and explicit choices, the vendor
// rows' batch sizes and dimensions against the fake server, and the logged faults.
#include "agent/memory/embedding/factory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/memory/embedding/provider.h"
#include "agent/memory/embedding/vendors.h"
#include "config/config.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv::embedding {
namespace {

using nlohmann::json;
using testing_support::captured_log;
using testing_support::FakeOpenAIServer;
using testing_support::TempDataRoot;

// Each test gets its own TempDataRoot and fake server. set() writes into the live configuration,
// and create_default_embedding_provider reads it again on every call, so a test can change one key
// and call choose() again to see a different choice.
class EmbeddingFactoryTest : public ::testing::Test {
 protected:
  void set(const std::string& key, const json& value) { conf().set(key, value); }

  // The factory's answer and what it logged.
  std::pair<std::shared_ptr<EmbeddingProvider>, std::string> choose() {
    std::shared_ptr<EmbeddingProvider> provider;
    // Only the factory call runs inside the capture, so the returned text holds just what this one
    // choice logged: its failure lines, and the model line when that is written.
    std::string log = captured_log([&] { provider = create_default_embedding_provider(); });
    return {provider, log};
  }
  // dynamic_cast of a null pointer, or of a provider of another class such as the Doubao client,
  // gives null. One ASSERT_NE on this result therefore checks both that a provider exists and that
  // it is the OpenAI-compatible one.
  static OpenAIEmbeddingProvider* as_openai(const std::shared_ptr<EmbeddingProvider>& p) {
    return dynamic_cast<OpenAIEmbeddingProvider*>(p.get());
  }
  // The sizes of the inputs of every request the fake received.
  std::vector<size_t> page_sizes() const {
    std::vector<size_t> sizes;
    // Batches send "input" as an array, so size() is the page length. A single-text request sends
    // a string, for which nlohmann's size() is 1. The list covers every request this fixture's
    // fake has received so far.
    for (const auto& request : fake.requests()) sizes.push_back(request.json()["input"].size());
    return sizes;
  }
  static std::vector<std::string> texts(int count) {
    std::vector<std::string> out;
    // Distinct non-blank texts, "chunk 0" up to "chunk N-1", so no blank-input placeholder or
    // warning enters the counts.
    for (int i = 0; i < count; ++i) out.push_back("chunk " + std::to_string(i));
    return out;
  }

  TempDataRoot root;
  FakeOpenAIServer fake;
};

// The table holds six rows with "openai" first. sorted_vendor_keys_text gives the quoted, sorted
// list that every unsupported-provider message repeats. Lookup by key is exact and case-sensitive.
// create_embedding_provider returns an unknown key as an error value, not as a null provider.
TEST_F(EmbeddingFactoryTest, TheVendorTable) {
  ASSERT_EQ(EMBEDDING_VENDORS.size(), 6u);
  EXPECT_EQ(EMBEDDING_VENDORS.front().key, "openai");
  EXPECT_EQ(sorted_vendor_keys_text(),
            "['custom', 'dashscope', 'doubao', 'openai', 'zentik', 'zhipu']");
  EXPECT_EQ(default_base_url(*find_embedding_vendor("openai")), "https://api.openai.com/v1");
  EXPECT_EQ(default_base_url(*find_embedding_vendor("zentik")), "https://api.zentik.ai/v1");
  EXPECT_EQ(default_base_url(*find_embedding_vendor("dashscope")),
            "https://dashscope.aliyuncs.com/compatible-mode/v1");
  EXPECT_EQ(default_base_url(*find_embedding_vendor("doubao")),
            "https://ark.cn-beijing.volces.com/api/v3");
  EXPECT_EQ(default_base_url(*find_embedding_vendor("zhipu")),
            "https://open.bigmodel.cn/api/paas/v4");
  // The "custom" row has no default root, which is why CustomEntries sees an entry without its own
  // api_base refused.
  EXPECT_EQ(default_base_url(*find_embedding_vendor("custom")), "");
  EXPECT_EQ(find_embedding_vendor("OpenAI"), nullptr);

  auto unknown = create_embedding_provider({.provider = "acme", .api_key = "k"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "Unsupported embedding provider: acme. Supported: ['custom', 'dashscope', 'doubao', "
            "'openai', 'zentik', 'zhipu']");
}

// With no key at all the factory returns null, which its callers treat as keyword-only memory
// rather than as an error.
TEST_F(EmbeddingFactoryTest, NothingConfiguredMeansKeywordOnly) {
  auto [provider, log] = choose();
  EXPECT_EQ(provider, nullptr);
  set("open_ai_api_key", "YOUR API KEY");  // a placeholder is no key
  EXPECT_EQ(choose().first, nullptr);
}

// Automatic mode walks the rows in table order and takes the first with a usable key, so "openai"
// wins over "zentik" here. The automatic OpenAI provider pages by 256, so 130 texts fit in one
// request. It still sends "dimensions": 1536 and the configured key as a Bearer token.
TEST_F(EmbeddingFactoryTest, AutomaticOpenAIUsesTheCompatibilityForm) {
  set("open_ai_api_key", "sk-auto");
  set("open_ai_api_base", fake.base_url());
  set("zentik_api_key", "zk-second");  // OpenAI comes first
  set("embedding_provider", 42);  // not a text: the automatic choice
  auto [provider, log] = choose();
  ASSERT_NE(as_openai(provider), nullptr) << log;
  EXPECT_EQ(provider->dimensions(), 1536);
  EXPECT_EQ(as_openai(provider)->max_batch_size(), 256);
  EXPECT_EQ(as_openai(provider)->api_base(), fake.base_url());

  ASSERT_TRUE(provider->embed_batch(texts(130)));
  EXPECT_EQ(page_sizes(), std::vector<size_t>{130});
  EXPECT_EQ(fake.last_request().json()["dimensions"], 1536);
  EXPECT_EQ(fake.last_request().header("Authorization"), "Bearer sk-auto");

  set("open_ai_api_base", "");  // empty: OpenAI's public root
  // An empty base is not used as written; it falls back to the row's default root.
  EXPECT_EQ(as_openai(choose().first)->api_base(), "https://api.openai.com/v1");
}

// Automatic "zentik" turns source tagging on, pages by 256, and appends /v1 to a configured base
// without inspecting it, so a base already ending in /v1 gains a second one. With no base,
// zentik_domain builds the root as "api." plus the domain plus "/v1".
TEST_F(EmbeddingFactoryTest, AutomaticZentikAlwaysAppendsTheVersion) {
  set("zentik_api_key", "zk-auto");
  auto [provider, log] = choose();
  ASSERT_NE(as_openai(provider), nullptr) << log;
  EXPECT_EQ(as_openai(provider)->api_base(), "https://api.zentik.ai/v1");
  EXPECT_TRUE(as_openai(provider)->source_tagged());
  EXPECT_EQ(as_openai(provider)->max_batch_size(), 256);

  set("zentik_api_base", "http://127.0.0.1:9/v1");
  EXPECT_EQ(as_openai(choose().first)->api_base(), "http://127.0.0.1:9/v1/v1");
  set("zentik_domain", "example.org");
  set("zentik_api_base", "");
  EXPECT_EQ(as_openai(choose().first)->api_base(), "https://api.example.org/v1");
}

// A plain TEST, so that TempDataRoot can be built with an environment map. ZENTIK_API_KEY there
// counts as the key when the configuration names none, and the result is the OpenAI-compatible
// client on the row's default root.
TEST(EmbeddingFactoryEnvironment, AutomaticZentikTakesTheKeyFromTheEnvironment) {
  TempDataRoot root(Environment::Map{{"ZENTIK_API_KEY", "zk-env"}});
  auto provider = create_default_embedding_provider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->kind(), "OpenAIEmbeddingProvider");
  EXPECT_EQ(dynamic_cast<OpenAIEmbeddingProvider*>(provider.get())->api_base(),
            "https://api.zentik.ai/v1");
}

// An explicit choice is trimmed and lowercased, so "  OpenAI " selects the openai row; the base is
// trimmed too. Explicit OpenAI pages by 64 rather than the automatic 256, so 130 texts go as 64,
// 64 and 130 - 128 = 2.
TEST_F(EmbeddingFactoryTest, ExplicitOpenAIIsTrimmedAndSendsPagesOf64) {
  set("embedding_provider", "  OpenAI ");
  set("open_ai_api_key", "sk-explicit");
  set("open_ai_api_base", " " + fake.base_url() + " ");
  auto [provider, log] = choose();
  ASSERT_NE(as_openai(provider), nullptr) << log;
  EXPECT_EQ(as_openai(provider)->max_batch_size(), 64);
  EXPECT_EQ(provider->model(), "text-embedding-3-small");
  auto vectors = provider->embed_batch(texts(130));
  ASSERT_TRUE(vectors) << vectors.error().message;
  EXPECT_EQ(vectors->size(), 130u);
  EXPECT_EQ(page_sizes(), (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(fake.last_request().json()["dimensions"], 1536);
}

// Explicit dashscope reads only its own key and base settings: the OpenAI key and the unreachable
// OpenAI base are ignored, and every request carries sk-dash. Pages hold 10 texts, so 130 texts
// make 13 requests of 10, each sending the row's 1024 dimensions.
TEST_F(EmbeddingFactoryTest, DashScopeSendsPagesOf10WithItsOwnKeyOnly) {
  set("embedding_provider", "dashscope");
  set("dashscope_api_key", "sk-dash");
  set("dashscope_embedding_api_base", fake.base_url());
  set("open_ai_api_key", "sk-openai");
  set("open_ai_api_base", "http://127.0.0.1:9/v1");
  auto [provider, log] = choose();
  ASSERT_NE(provider, nullptr) << log;
  EXPECT_EQ(provider->model(), "text-embedding-v4");
  EXPECT_EQ(provider->dimensions(), 1024);
  ASSERT_TRUE(provider->embed_batch(texts(130)));
  EXPECT_EQ(page_sizes(), std::vector<size_t>(13, 10));
  for (const auto& request : fake.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-dash");
    EXPECT_EQ(request.json()["dimensions"], 1024);
  }
}

// embedding_model is trimmed, and a positive integer embedding_dimensions overrides the row. Zero,
// negative, text and null dimensions all fall back to the row's 1024. A model that is not a string
// falls back to the row's model.
TEST_F(EmbeddingFactoryTest, ModelAndDimensionSettings) {
  set("embedding_provider", "zhipu");
  set("zhipu_ai_api_key", "zp");
  set("embedding_model", "  embedding-2 ");
  set("embedding_dimensions", 512);
  auto provider = choose().first;
  ASSERT_NE(as_openai(provider), nullptr);
  EXPECT_EQ(provider->model(), "embedding-2");
  EXPECT_EQ(provider->dimensions(), 512);
  EXPECT_EQ(as_openai(provider)->api_base(), "https://open.bigmodel.cn/api/paas/v4");
  for (const json& unusable : {json(0), json(-5), json("many"), json(nullptr)}) {
    set("embedding_dimensions", unusable);
    EXPECT_EQ(choose().first->dimensions(), 1024) << unusable.dump();
  }
  set("embedding_model", 7);  // not a text: the row's model
  EXPECT_EQ(choose().first->model(), "embedding-3");
}

// Explicit "zentik" keeps a base that already ends in /v1, with or without a trailing slash,
// exactly as written. Any other base loses its trailing slashes and gains /v1, so "/api//" becomes
// "/api/v1". An empty base gives the default root. Unlike automatic mode, it pages by 64.
TEST_F(EmbeddingFactoryTest, ExplicitZentikVersionRules) {
  set("embedding_provider", "zentik");
  set("zentik_api_key", "zk");
  struct {
    const char* configured;
    const char* used;
  } const cases[] = {
      {"https://gw.example.com/v1/", "https://gw.example.com/v1/"},
      {"https://gw.example.com/v1", "https://gw.example.com/v1"},
      {"https://gw.example.com/api", "https://gw.example.com/api/v1"},
      {"https://gw.example.com/api//", "https://gw.example.com/api/v1"},
      {"", "https://api.zentik.ai/v1"},
  };
  for (const auto& c : cases) {
    set("zentik_api_base", c.configured);
    auto provider = choose().first;
    ASSERT_NE(as_openai(provider), nullptr) << c.configured;
    EXPECT_EQ(as_openai(provider)->api_base(), c.used) << c.configured;
    EXPECT_TRUE(as_openai(provider)->source_tagged());  // forced on for zentik
    EXPECT_EQ(as_openai(provider)->max_batch_size(), 64);
  }
}

// Doubao checks dimensions when the provider is built, and 1536 is refused. The factory logs the
// failure under a 'provider/model' label and returns null instead of passing the error on. With
// 2048 and ark_base_url set to the fake, the multimodal client is built and posts to the
// multimodal path.
TEST_F(EmbeddingFactoryTest, DoubaoDimensions) {
  set("embedding_provider", "doubao");
  set("ark_api_key", "ark-key");
  set("embedding_dimensions", 1536);
  auto [refused, log] = choose();
  EXPECT_EQ(refused, nullptr);
  EXPECT_NE(log.find("[EmbeddingFactory] Failed to init embedding provider "
                     "'doubao/doubao-embedding-vision-251215': Doubao embedding dimensions must "
                     "be 1024 or 2048, got 1536"),
            std::string::npos)
      << log;
  set("embedding_dimensions", 2048);
  set("ark_base_url", fake.base_url());
  auto accepted = choose().first;
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->kind(), "DoubaoEmbeddingProvider");
  EXPECT_EQ(accepted->dimensions(), 2048);
  ASSERT_TRUE(accepted->embed("x"));
  EXPECT_EQ(fake.last_request().path, "/v1/embeddings/multimodal");
  EXPECT_EQ(fake.last_request().json()["dimensions"], 2048);
}

// "custom:c1" picks the custom_providers entry whose id is c1, so the other entry's key is never
// used. The checks run base first, then model. A complete entry gets 1024 dimensions, client-side
// normalisation and no "dimensions" field in its requests.
TEST_F(EmbeddingFactoryTest, CustomEntries) {
  set("embedding_provider", "custom:c1");
  set("custom_providers", json::array({json{{"id", "other"}, {"api_key", "sk-other"}},
                                       json{{"id", "c1"}, {"api_key", "sk-custom"}}}));
  auto [no_base, log] = choose();
  EXPECT_EQ(no_base, nullptr);
  EXPECT_NE(log.find("[EmbeddingFactory] Failed to init embedding provider 'custom:c1/': "
                     "Custom embedding provider requires an api_base URL"),
            std::string::npos)
      << log;

  set("custom_providers",
      json::array({json{{"id", "c1"}, {"api_key", "sk-custom"}, {"api_base", fake.base_url()}}}));
  std::tie(no_base, log) = choose();
  EXPECT_EQ(no_base, nullptr);
  EXPECT_NE(log.find("'custom:c1/': Custom embedding provider requires a model name"),
            std::string::npos)
      << log;

  set("custom_providers",
      json::array({json{{"id", "c1"},
                        {"api_key", "sk-custom"},
                        {"api_base", fake.base_url()},
                        {"model", "bge-m3"},
                        {"headers", {{"X-Org", "kiv"}, {"X-Flag", true}, {"X-Skip", nullptr}}}}}));
  auto provider = choose().first;
  ASSERT_NE(as_openai(provider), nullptr);
  EXPECT_EQ(provider->model(), "bge-m3");
  EXPECT_EQ(provider->dimensions(), 1024);
  EXPECT_TRUE(as_openai(provider)->needs_client_normalize());
  // The scripted answer [3, 4] has length 5, so normalisation gives 3/5 = 0.6 and 4/5 = 0.8.
  // Header values go out as text: true becomes "True", and a null value drops the header.
  fake.enqueue(testing_support::kEmbeddingsEndpoint,
               testing_support::FakeAnswer::json(testing_support::fake_embeddings_body({{3, 4}})));
  auto vector = provider->embed("x");
  ASSERT_TRUE(vector) << vector.error().message;
  EXPECT_FLOAT_EQ((*vector)[0], 0.6f);
  EXPECT_FLOAT_EQ((*vector)[1], 0.8f);
  const auto request = fake.last_request();
  EXPECT_FALSE(request.json().contains("dimensions"));
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-custom");
  EXPECT_EQ(request.header("X-Org"), "kiv");
  EXPECT_EQ(request.header("X-Flag"), "True");
  EXPECT_FALSE(request.has_header("X-Skip"));
}

// Each case must give null plus an ERROR-level line. The placeholder OpenAI key counts as missing.
// The legacy custom_api_key does not satisfy "custom". "custom:nobody" names no entry. An unknown
// name is reported in lower case.
TEST_F(EmbeddingFactoryTest, MissingKeysAndUnknownProviders) {
  struct {
    const char* provider;
    const char* error;
  } const cases[] = {
      {"custom",
       "[EmbeddingFactory] embedding_provider='custom' is set but its API key is missing. Memory "
       "will run in keyword-only mode."},
      {"custom:nobody", "embedding_provider='custom:nobody' is set but its API key is missing"},
      {"zhipu", "embedding_provider='zhipu' is set but its API key is missing"},
      {"openai", "embedding_provider='openai' is set but its API key is missing"},
      {"Acme",
       "[EmbeddingFactory] Unknown embedding_provider 'acme'. Supported: ['custom', 'dashscope', "
       "'doubao', 'openai', 'zentik', 'zhipu']. Memory will run in keyword-only mode."},
  };
  set("open_ai_api_key", "YOUR_API_KEY");
  set("custom_api_key", "sk-legacy-custom");
  for (const auto& c : cases) {
    set("embedding_provider", c.provider);
    auto [provider, log] = choose();
    EXPECT_EQ(provider, nullptr) << c.provider;
    EXPECT_NE(log.find(c.error), std::string::npos) << c.provider << ": " << log;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  }
}

// The key must stay out of the log, both on success and when a request fails. The model-in-use
// line is written once per process, so three successful creations add at most one copy.
TEST_F(EmbeddingFactoryTest, KeysNeverReachTheLogAndTheModelLineIsWrittenOnce) {
  set("embedding_provider", "openai");
  set("open_ai_api_key", "sk-secret-openai-key");
  set("open_ai_api_base", fake.base_url());
  std::string log = captured_log([] {
    for (int i = 0; i < 3; ++i) ASSERT_NE(create_default_embedding_provider(), nullptr);
  });
  EXPECT_EQ(log.find("sk-secret-openai-key"), std::string::npos) << log;
  const std::string line =
      "[EmbeddingFactory] Embedding model in use: openai/text-embedding-3-small (dim=1536)";
  const size_t first = log.find("Embedding model in use");
  if (first != std::string::npos) {  // an earlier test of this process may have written it
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("Embedding model in use", first + 1), std::string::npos) << log;
  }
  set("open_ai_api_base", "http://127.0.0.1:1/v1");
  // Port 1 on loopback makes the embed call fail at connect time; its failure text names the base
  // but must still leave the key out.
  log = captured_log([] { (void)create_default_embedding_provider()->embed("x"); });
  EXPECT_EQ(log.find("sk-secret-openai-key"), std::string::npos) << log;
}

// register_embedding_provider_factory installs this factory behind
// kiv::create_default_embedding_provider, whose result wraps the provider pointer. A usable
// configuration gives a provider; an unknown provider still succeeds but holds null.
TEST_F(EmbeddingFactoryTest, RegisteredFactoryServesTheSharedAccessor) {
  register_embedding_provider_factory();
  set("embedding_provider", "zhipu");
  set("zhipu_ai_api_key", "zp");
  auto provider = kiv::create_default_embedding_provider();
  ASSERT_TRUE(provider);
  ASSERT_NE(*provider, nullptr);
  EXPECT_EQ((*provider)->model(), "embedding-3");
  set("embedding_provider", "acme");
  provider = kiv::create_default_embedding_provider();
  ASSERT_TRUE(provider);
  EXPECT_EQ(*provider, nullptr);  // keyword-only, not an error
  // Clearing the registration keeps the installed hook from reaching later tests in the same
  // process.
  set_embedding_provider_factory(nullptr);
}

}  // namespace
}  // namespace kiv::embedding
