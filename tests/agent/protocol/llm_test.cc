/*
 * Covers the base LLMModel, whose call and call_stream fail with fixed messages, along with its
 * stored model name and settings. Also covers the LLMRequest defaults, the factories for
 * vector-backed and error chunk streams, and Usage addition and emptiness.
 */
#include "agent/protocol/llm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

TEST(LLMModelTest, BaseOperationsFailWithTheirTexts) {
  LLMModel model;
  LLMRequest request;
  auto answer = model.call(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "LLMModel.call not implemented in this context");
  auto stream = model.call_stream(request);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message, "LLMModel.call_stream not implemented in this context");
}

TEST(LLMModelTest, KeepsNameAndSettings) {
  LLMModel unnamed;
  EXPECT_FALSE(unnamed.model().has_value());
  EXPECT_TRUE(unnamed.config().is_object());
  EXPECT_TRUE(unnamed.config().empty());

  LLMModel named("gpt-x", nlohmann::json{{"api_key", "k"}});
  EXPECT_EQ(named.model(), "gpt-x");
  EXPECT_EQ(named.config().value("api_key", ""), "k");
  // A settings value that is not a JSON object is replaced by an object.
  LLMModel not_a_mapping(std::nullopt, nlohmann::json::array());
  EXPECT_TRUE(not_a_mapping.config().is_object());
}

TEST(LLMRequestTest, DefaultsAndNamedValues) {
  LLMRequest request;
  EXPECT_DOUBLE_EQ(request.temperature, 0.7);
  EXPECT_FALSE(request.stream);
  EXPECT_FALSE(request.model.has_value());
  EXPECT_FALSE(request.max_tokens.has_value());
  EXPECT_FALSE(request.tools.has_value());
  request.system = "You are helpful.";
  // extra values are stored as JSON text, so the string high keeps its quotes and parses back to
  // high.
  request.extra["reasoning_effort"] = "\"high\"";
  EXPECT_EQ(request.system, "You are helpful.");
  EXPECT_EQ(nlohmann::json::parse(request.extra.at("reasoning_effort")), "high");
}

TEST(ChunkStreamTest, VectorAndErrorStreams) {
  std::vector<StreamChunk> chunks(2);
  chunks[0].content = "he";
  chunks[1].content = "llo";
  chunks[1].finish_reason = "stop";
  ChunkStreamPtr stream = make_chunk_stream(std::move(chunks));
  StreamChunk chunk;
  std::string text;
  while (stream->next(chunk)) text += chunk.content;
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(chunk.finish_reason, "stop");

  // An error stream yields a single chunk that carries the message and status code, then ends.
  ChunkStreamPtr failed = make_error_chunk_stream("boom", 500);
  ASSERT_TRUE(failed->next(chunk));
  ASSERT_TRUE(chunk.error.has_value());
  EXPECT_EQ(chunk.error->message, "boom");
  EXPECT_EQ(chunk.error->status_code, 500);
  EXPECT_FALSE(failed->next(chunk));
}

TEST(UsageTest, SumsAndEmptiness) {
  Usage a{10, 5, 15, 4, 6, 1};
  Usage b{1, 1, 2, 0, 1, 1};
  // Usage adds field by field: 10+1, 5+1, 15+2, 4+0, 6+1 and 1+1.
  EXPECT_EQ(a + b, (Usage{11, 6, 17, 4, 7, 2}));
  EXPECT_TRUE(Usage{}.empty());
  // Non-zero fifth and sixth fields still leave a Usage empty.
  EXPECT_TRUE((Usage{0, 0, 0, 0, 9, 1}.empty()));
  EXPECT_FALSE(a.empty());
}

}  // namespace
}  // namespace kiv
