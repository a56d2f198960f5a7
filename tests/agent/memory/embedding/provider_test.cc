// The embedding clients against the fake OpenAI-compatible server on 127.0.0.1: request shape,
// batching, order, post-processing and every failure text.
#include "agent/memory/embedding/provider.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv::embedding {
namespace {

using nlohmann::json;
using testing_support::captured_log;
using testing_support::fake_embedding;
using testing_support::fake_embeddings_body;
using testing_support::FakeAnswer;
using testing_support::FakeOpenAIServer;
using testing_support::kEmbeddingsEndpoint;
using testing_support::kMultimodalEmbeddingsEndpoint;
using testing_support::TempDataRoot;

// A loopback port that nothing listens on: bound by the system, then closed.
int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then reads back which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket is already closed, so nothing listens on this port and a connection to it is
  // refused rather than left waiting for a time-out.
  return ntohs(address.sin_port);
}

// Each test gets its own fake server and data root. openai_options points a client at the fake
// with a test key, 4 dimensions and pages of 64. openai() and doubao() report a failed create as a
// test failure and return null.
class EmbeddingClientTest : public ::testing::Test {
 protected:
  OpenAIEmbeddingOptions openai_options(int dimensions = 4) const {
    OpenAIEmbeddingOptions options;
    options.api_key = "sk-embed-test";
    options.api_base = fake.base_url();
    options.dimensions = dimensions;
    options.max_batch_size = 64;
    return options;
  }
  std::unique_ptr<OpenAIEmbeddingProvider> openai(OpenAIEmbeddingOptions options) const {
    auto built = OpenAIEmbeddingProvider::create(std::move(options));
    EXPECT_TRUE(built) << built.error().message;
    return built ? std::move(*built) : nullptr;
  }
  std::unique_ptr<DoubaoEmbeddingProvider> doubao(DoubaoEmbeddingOptions options = {}) const {
    // Only unset options are filled in, so a test can pass its own base or key and keep the
    // defaults for the rest.
    if (!options.api_key) options.api_key = "ark-test";
    if (!options.api_base) options.api_base = fake.base_url();
    auto built = DoubaoEmbeddingProvider::create(std::move(options));
    EXPECT_TRUE(built) << built.error().message;
    return built ? std::move(*built) : nullptr;
  }

  TempDataRoot root;
  FakeOpenAIServer fake;
};

// One text goes as one POST to /v1/embeddings with "input" as a plain string. Extra headers are
// applied after the built-in ones, so a lower-case "content-type" still replaces Content-Type. A
// loopback base is not tagged, so no X-Client-Source header is sent.
TEST_F(EmbeddingClientTest, OneTextIsOneRequestWithTheKeyAndTheDimension) {
  OpenAIEmbeddingOptions options = openai_options();
  options.extra_headers = {{"X-Team", "memory"}, {"content-type", "application/json; v=1"}};
  auto provider = openai(options);
  auto vector = provider->embed("hello");
  ASSERT_TRUE(vector) << vector.error().message;
  EXPECT_EQ(*vector, fake_embedding("hello", 4));

  ASSERT_EQ(fake.request_count(), 1u);
  const auto request = fake.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/embeddings");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-embed-test");
  EXPECT_EQ(request.header("X-Team"), "memory");
  EXPECT_EQ(request.header("Content-Type"), "application/json; v=1");  // the extra one wins
  EXPECT_FALSE(request.has_header("X-Client-Source"));
  EXPECT_EQ(request.json(), json::parse(R"({"input":"hello","model":"text-embedding-3-small",
                                             "dimensions":4})"));
  EXPECT_EQ(provider->kind(), "OpenAIEmbeddingProvider");
  EXPECT_EQ(provider->model(), "text-embedding-3-small");
  EXPECT_EQ(provider->dimensions(), 4);
}

// With only a key set, the client uses the default root, takes its dimensions from the model name
// (small 1536, large 3072) and pages by 256. A max_batch_size of 0 is raised to 1. An empty key
// and both placeholder spellings are refused with one message, and so is an unset key.
TEST_F(EmbeddingClientTest, ConstructionDefaults) {
  OpenAIEmbeddingOptions options;
  options.api_key = "sk-x";
  auto provider = openai(options);
  EXPECT_EQ(provider->api_base(), "https://api.openai.com/v1");
  EXPECT_EQ(provider->dimensions(), 1536);  // "small" in the model name
  EXPECT_EQ(provider->max_batch_size(), 256);
  EXPECT_FALSE(provider->source_tagged());
  options.model = "text-embedding-3-large";
  options.max_batch_size = 0;
  provider = openai(options);
  EXPECT_EQ(provider->dimensions(), 3072);
  EXPECT_EQ(provider->max_batch_size(), 1);

  for (const char* key : {"", "YOUR API KEY", "YOUR_API_KEY"}) {
    options.api_key = key;
    auto refused = OpenAIEmbeddingProvider::create(options);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().message, "Embedding API key is not configured");
  }
  options.api_key.reset();
  EXPECT_FALSE(OpenAIEmbeddingProvider::create(options));
}

// Tagging depends on the host. The domain itself or any subdomain, in any letter case, is tagged.
// A host that only contains the name, or ends in it without a dot before it, is not. Setting
// source_tagged forces the header even on loopback.
TEST_F(EmbeddingClientTest, SourceTaggingFollowsTheZentikDomain) {
  struct {
    const char* base;
    bool tagged;
  } const cases[] = {
      {"https://api.zentik.ai/v1", true},    {"https://ZENTIK.AI/v1", true},
      {"https://eu.api.zentik.ai/v1", true}, {"https://zentik.ai.example.com/v1", false},
      {"https://notzentik.ai/v1", false},    {"http://127.0.0.1:9/v1", false},
  };
  for (const auto& c : cases) {
    OpenAIEmbeddingOptions options = openai_options();
    options.api_base = c.base;
    EXPECT_EQ(openai(options)->source_tagged(), c.tagged) << c.base;
  }
  OpenAIEmbeddingOptions tagged = openai_options();
  tagged.source_tagged = true;
  ASSERT_TRUE(openai(tagged)->embed("x"));
  EXPECT_FALSE(fake.last_request().header("X-Client-Source").empty());
}

// With pages of 3, seven texts go as 3, 3 and 1, and the results keep input order. An empty batch
// returns an empty list without sending a request.
TEST_F(EmbeddingClientTest, BatchesArePagedAndKeepInputOrder) {
  OpenAIEmbeddingOptions options = openai_options();
  options.max_batch_size = 3;
  auto provider = openai(options);
  std::vector<std::string> texts;
  for (int i = 0; i < 7; ++i) texts.push_back("text " + std::to_string(i));
  auto vectors = provider->embed_batch(texts);
  ASSERT_TRUE(vectors) << vectors.error().message;
  ASSERT_EQ(vectors->size(), 7u);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*vectors)[i], fake_embedding(texts[i], 4));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].json()["input"], json({"text 0", "text 1", "text 2"}));
  EXPECT_EQ(requests[2].json()["input"], json({"text 6"}));  // a batch stays a list

  EXPECT_TRUE(provider->embed_batch({})->empty());
  EXPECT_EQ(fake.request_count(), 3u);  // no request for nothing
}

// The client places each vector by its "index", so answers listed as 2, 0, 1 come back as {1},
// {2}, {3}. Two vectors for three inputs fail the call.
TEST_F(EmbeddingClientTest, AnswersAreReorderedByIndexAndAFailingPageFailsTheCall) {
  auto provider = openai(openai_options());
  fake.enqueue(kEmbeddingsEndpoint,
               FakeAnswer::json(R"({"data":[{"index":2,"embedding":[3]},{"index":0,"embedding":[1]},
                                            {"index":1,"embedding":[2]}]})"));
  auto vectors = provider->embed_batch({"a", "b", "c"});
  ASSERT_TRUE(vectors) << vectors.error().message;
  EXPECT_EQ(*vectors, (std::vector<EmbeddingVector>{{1}, {2}, {3}}));

  fake.enqueue(kEmbeddingsEndpoint, FakeAnswer::json(fake_embeddings_body({{1}, {2}})));
  auto short_answer = provider->embed_batch({"a", "b", "c"});
  ASSERT_FALSE(short_answer);
  EXPECT_EQ(short_answer.error().message,
            "Embedding batch response count does not match input count");

  OpenAIEmbeddingOptions paged = openai_options();
  paged.max_batch_size = 1;
  // With pages of 1 the first page succeeds, but the second returns two items for its one input,
  // and that single page fails the whole call.
  provider = openai(paged);
  fake.enqueue(kEmbeddingsEndpoint, FakeAnswer::json(fake_embeddings_body({{1}})));
  fake.enqueue(
      kEmbeddingsEndpoint,
      FakeAnswer::json(R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[1]}]})"));
  auto second_page = provider->embed_batch({"a", "b", "c"});
  ASSERT_FALSE(second_page);
  EXPECT_EQ(second_page.error().message,
            "Embedding batch response count does not match input count");
}

// Empty and whitespace-only texts are sent as one space. The warning counts blanks against the
// request's inputs, 2/3 here, and appears once per request, not once per blank.
TEST_F(EmbeddingClientTest, BlankInputsGoAsOneSpaceWithOneWarningPerRequest) {
  auto provider = openai(openai_options());
  std::string log = captured_log([&] { ASSERT_TRUE(provider->embed_batch({"a", "", " \t\n"})); });
  EXPECT_EQ(fake.last_request().json()["input"], json({"a", " ", " "}));
  const std::string warning =
      "[Embedding] 2/3 blank input(s) replaced with a placeholder; the caller should not embed "
      "empty texts";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos);

  log = captured_log([&] { ASSERT_TRUE(provider->embed("")); });
  EXPECT_EQ(fake.last_request().json()["input"], " ");
  EXPECT_NE(log.find("[Embedding] 1/1 blank input(s)"), std::string::npos);

  log = captured_log([&] { ASSERT_TRUE(provider->embed("full")); });
  EXPECT_EQ(log.find("blank input"), std::string::npos);
}

// Truncation comes before normalisation: [3, 4, 12] is cut to [3, 4], whose length is 5, giving
// [0.6, 0.8]. The all-zero vector has no length to divide by and comes back unchanged. With
// supports_dim_param off, no "dimensions" field is sent. The query prefix is added only by
// embed_query.
TEST_F(EmbeddingClientTest, ClientSideTruncationNormalisationAndQueryPrefix) {
  OpenAIEmbeddingOptions options = openai_options(2);
  options.needs_client_truncate = true;
  options.needs_client_normalize = true;
  options.supports_dim_param = false;
  options.query_instruction = "query: ";
  auto provider = openai(options);
  fake.enqueue(kEmbeddingsEndpoint, FakeAnswer::json(fake_embeddings_body({{3, 4, 12}, {0, 0}})));
  auto vectors = provider->embed_batch({"a", "b"});
  ASSERT_TRUE(vectors) << vectors.error().message;
  ASSERT_EQ((*vectors)[0].size(), 2u);  // cut to the dimension, then normalised
  EXPECT_FLOAT_EQ((*vectors)[0][0], 0.6f);
  EXPECT_FLOAT_EQ((*vectors)[0][1], 0.8f);
  EXPECT_EQ((*vectors)[1], (EmbeddingVector{0, 0}));  // a zero vector stays as it is
  EXPECT_FALSE(fake.last_request().json().contains("dimensions"));

  ASSERT_TRUE(provider->embed_query("where"));
  EXPECT_EQ(fake.last_request().json()["input"], "query: where");
  ASSERT_TRUE(provider->embed("where"));
  EXPECT_EQ(fake.last_request().json()["input"], "where");  // documents get no prefix
}

// One status, the body the fake answers with, and the message each client must build from them.
struct StatusCase {
  int status;
  const char* body;
  const char* openai_text;
  const char* doubao_text;
};

// 401 and 429 map to fixed texts; any other status quotes its code and body. Both clients get each
// case, so the four cases make the eight requests counted below.
TEST_F(EmbeddingClientTest, ErrorStatusesHaveTheirTexts) {
  const StatusCase cases[] = {
      {401, "no", "Invalid embedding API key", "Invalid Doubao (ark) embedding API key"},
      {429, "slow down", "Embedding API rate limit exceeded",
       "Doubao embedding API rate limit exceeded"},
      {500, "boom", "Embedding API request failed: 500 - boom",
       "Doubao embedding API request failed: 500 - boom"},
      {400, R"({"error":"bad"})", R"(Embedding API request failed: 400 - {"error":"bad"})",
       R"(Doubao embedding API request failed: 400 - {"error":"bad"})"},
  };
  auto provider = openai(openai_options());
  auto multimodal = doubao();
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.status);
    fake.enqueue(kEmbeddingsEndpoint, FakeAnswer::text(c.status, c.body));
    auto failed = provider->embed("x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.openai_text);
    EXPECT_EQ(failed.error().http_status, c.status);
    fake.enqueue(kMultimodalEmbeddingsEndpoint, FakeAnswer::text(c.status, c.body));
    auto failed_doubao = multimodal->embed("x");
    ASSERT_FALSE(failed_doubao);
    EXPECT_EQ(failed_doubao.error().message, c.doubao_text);
  }
  EXPECT_EQ(fake.request_count(), 8u);  // never retried

  // A huge error page is quoted only in part: the text goes to the log of every failing call.
  fake.enqueue(kEmbeddingsEndpoint, FakeAnswer::text(502, std::string(4 * 1024 * 1024, 'x')));
  // The 4 MiB body is cut to its first 2000 characters, followed by "...".
  auto flooded = provider->embed("x");
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message,
            "Embedding API request failed: 502 - " + std::string(2000, 'x') + "...");
}

// A refused connection is a kNetwork error whose text starts with the full endpoint (the base plus
// /embeddings) and does not carry the key. The Doubao client names /embeddings/multimodal instead.
TEST_F(EmbeddingClientTest, ConnectionRefusedAndTimeOutTexts) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/v1";
  OpenAIEmbeddingOptions refused_options = openai_options();
  refused_options.api_base = base;
  auto refused = openai(refused_options)->embed("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kNetwork);
  const std::string prefix = "Failed to connect to embedding API at " + base +
                             "/embeddings. Please check network and api_base. Error: ";
  EXPECT_EQ(refused.error().message.rfind(prefix, 0), 0u) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("sk-embed-test"), std::string::npos);

  DoubaoEmbeddingOptions doubao_refused;
  doubao_refused.api_base = base;
  auto refused_doubao = doubao(doubao_refused)->embed("x");
  ASSERT_FALSE(refused_doubao);
  EXPECT_EQ(refused_doubao.error().message.rfind(
                "Failed to connect to Doubao embedding API at " + base +
                    "/embeddings/multimodal. Please check network and api_base. Error: ",
                0),
            0u)
      << refused_doubao.error().message;

  // A server that never answers meets the (here shortened) request time-out.
  FakeAnswer hang;
  hang.hang = true;
  // The queued hang answer keeps the request open until the 300 ms time-out turns it into a
  // kTimeout error.
  fake.enqueue(kEmbeddingsEndpoint, hang);
  OpenAIEmbeddingOptions slow = openai_options();
  slow.timeout = std::chrono::milliseconds(300);
  auto timed_out = openai(slow)->embed("x");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, ErrorCode::kTimeout);
  EXPECT_EQ(timed_out.error().message.rfind("Embedding API request timed out. Error: ", 0), 0u)
      << timed_out.error().message;

  fake.enqueue(kMultimodalEmbeddingsEndpoint, hang);
  DoubaoEmbeddingOptions slow_doubao;
  slow_doubao.timeout = std::chrono::milliseconds(300);
  auto timed_out_doubao = doubao(slow_doubao)->embed("x");
  ASSERT_FALSE(timed_out_doubao);
  EXPECT_EQ(
      timed_out_doubao.error().message.rfind("Doubao embedding API request timed out. Error: ", 0),
      0u)
      << timed_out_doubao.error().message;
  // Releases the two held answers before the fixture's fake is destroyed.
  fake.release_hangs();
}

// The multimodal client sends one request per text, so three texts make three requests. A blank
// text still goes as one space, but without the warning the OpenAI client writes. The body wraps
// the text as a typed item and asks for float encoding.
TEST_F(EmbeddingClientTest, MultimodalClientSendsOneTextPerRequest) {
  DoubaoEmbeddingOptions options;
  options.dimensions = 2048;
  options.extra_headers = {{"X-Ark", "1"}};
  auto provider = doubao(options);
  EXPECT_EQ(provider->kind(), "DoubaoEmbeddingProvider");
  EXPECT_EQ(provider->dimensions(), 2048);
  std::string log;
  Result<std::vector<EmbeddingVector>> vectors;
  log = captured_log([&] { vectors = provider->embed_batch({"one", "", "three"}); });
  ASSERT_TRUE(vectors) << vectors.error().message;
  EXPECT_EQ((*vectors)[0], fake_embedding("one", 2048));
  EXPECT_EQ((*vectors)[1], fake_embedding(" ", 2048));
  EXPECT_EQ(log.find("blank input"), std::string::npos);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/embeddings/multimodal");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ark-test");
  EXPECT_EQ(requests[0].header("X-Ark"), "1");
  EXPECT_FALSE(requests[0].has_header("X-Client-Source"));
  EXPECT_EQ(requests[1].json(), json::parse(R"({"model":"doubao-embedding-vision-251215",
                            "input":[{"type":"text","text":" "}],"dimensions":2048,
                            "encoding_format":"float"})"));
  // embed_query sends the query text as it is, with no prefix.
  ASSERT_TRUE(provider->embed_query("q"));
  EXPECT_EQ(fake.last_request().json()["input"][0]["text"], "q");

  // An answer without a usable vector is an error that quotes the whole body.
  fake.enqueue(kMultimodalEmbeddingsEndpoint, FakeAnswer::json(R"({"data":[]})"));
  auto odd = provider->embed("x");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, R"(Unexpected Doubao embedding response shape: {"data":[]})");
}

// Building checks the key first: empty and the placeholder are refused with a message naming
// ark_api_key. Only 1024 and 2048 are accepted as dimensions; unset means 1024, on the row's
// default root.
TEST_F(EmbeddingClientTest, MultimodalConstructionChecks) {
  for (const char* key : {"", "YOUR_API_KEY"}) {
    DoubaoEmbeddingOptions options;
    options.api_key = key;
    auto refused = DoubaoEmbeddingProvider::create(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Doubao embedding API key (ark_api_key) is not configured");
  }
  DoubaoEmbeddingOptions options;
  options.api_key = "ark";
  options.dimensions = 1536;
  auto refused = DoubaoEmbeddingProvider::create(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Doubao embedding dimensions must be 1024 or 2048, got 1536");
  options.dimensions.reset();
  auto built = DoubaoEmbeddingProvider::create(options);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->dimensions(), 1024);
  EXPECT_EQ((*built)->api_base(), "https://ark.cn-beijing.volces.com/api/v3");
}

}  // namespace
}  // namespace kiv::embedding
