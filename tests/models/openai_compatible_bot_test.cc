/*
 * Tests OpenAICompatibleBot against a local fake OpenAI server, along with the codec functions it
 * relies on. Each fixture test points a TestBot at the fake's base URL and queues answers with
 * enqueue. It then runs stream_with_tools or call_with_tools and checks both the returned result
 * and the request the fake recorded. Streams are drained with assemble, which gathers the chunks
 * into one AssembledStream. The free tests at the end feed tables of JSON straight into
 * chunk_from_openai_json, response_from_openai_json, convert_messages_to_openai_format and the
 * prompt and tool helpers.
 */
#include "models/openai/openai_compatible_bot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/protocol/message_codec.h"
#include "models/openai/openai_chunk_codec.h"
#include "support/chunk_assembly.h"
#include "support/fake_openai_server.h"

namespace kiv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeOpenAIServer;
using testing_support::FakeToolCall;
using testing_support::FakeUsage;

using testing_support::ClosedPort;

// Tests set config directly, and get_api_config returns it unchanged. Setting fail_conversion
// makes both message conversion overrides throw, which lets the tests reach error handling that
// happens before any request.
class TestBot : public OpenAICompatibleBot {
 public:
  ApiConfig config;
  bool fail_conversion = false;

 protected:
  ApiConfig get_api_config() const override { return config; }
  ordered_json convert_messages_to_openai(const MessageList& messages) const override {
    // Both the JSON form and the text form throw, so whichever one a call path uses, the failure
    // comes from conversion.
    if (fail_conversion) throw std::runtime_error("conversion broke");
    return OpenAICompatibleBot::convert_messages_to_openai(messages);
  }
  std::string openai_messages_text(const MessageList& messages,
                                   std::string_view system) const override {
    if (fail_conversion) throw std::runtime_error("conversion broke");
    return OpenAICompatibleBot::openai_messages_text(messages, system);
  }
};

// What the stream loop makes of a chunk stream.
using testing_support::assemble;
using Assembled = testing_support::AssembledStream;

// One user question, one tool with empty properties and a system prompt; several tests expect
// exactly this shape in the sent body.
ToolCallRequest paris_weather_request() {
  ToolCallRequest request;
  request.messages.push_back(make_user_text_message("Weather in Paris?"));
  request.tools = std::vector<ToolSchema>{
      {"get_weather", "Current weather", R"({"type":"object","properties":{}})"}};
  request.system = "Be brief.";
  return request;
}

json parsed(std::string_view text) { return json::parse(text); }
// Turns ordered_json into json by dumping and reparsing it, so later comparisons ignore member
// order.
json as_json(const ordered_json& value) { return json::parse(value.dump()); }

class OpenAICompatibleBotTest : public ::testing::Test {
 protected:
  // Every request goes to the fake, and "gpt-4o-mini" is the model the tests expect unless a
  // request overrides it.
  void SetUp() override {
    bot_.config.api_key = "sk-test";
    bot_.config.api_base = fake_.base_url();
    bot_.config.model = "gpt-4o-mini";
  }

  FakeOpenAIServer fake_;
  TestBot bot_;
};

// The body sent carries the kept messages text where a whole build put its messages: byte for
// byte the body of a build from scratch, call after call of a growing history.
TEST_F(OpenAICompatibleBotTest, BodyBytesEqualABuildFromScratch) {
  ToolCallRequest request = paris_weather_request();
  // The "\xff" byte is invalid UTF-8, and both the bot and from_scratch_body must replace it the
  // same way for the bytes to match.
  request.messages.front()->blocks = {ContentBlock::make_text("Weather in Paris? \xff"),
                                      ContentBlock::make_image_url("data:image/png;base64,AAAA")};
  request.messages.front()->plain_text = false;
  // Keeps the sent body's other members and their order and rebuilds only messages from scratch,
  // so any difference can come only from the messages text. Dumping with error_handler_t::replace
  // turns invalid UTF-8 into the replacement character instead of throwing.
  const auto from_scratch_body = [&](const std::string& sent) {
    ordered_json body = ordered_json::parse(sent);
    ordered_json messages = convert_messages_to_openai_format(request.messages);
    strip_private_members(messages);
    insert_system_prompt(messages, request.system);
    body["messages"] = std::move(messages);
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  // Each round appends an assistant tool call and its result, so the history grows by two messages
  // per call and the bot's kept text must follow it.
  for (int call = 0; call < 3; ++call) {
    fake_.enqueue(FakeAnswer::chat(FakeChatTurn{}, true));
    Assembled got = assemble(*bot_.stream_with_tools(request));
    ASSERT_FALSE(got.error);
    const std::string sent = fake_.last_request().body;
    EXPECT_EQ(sent, from_scratch_body(sent)) << "call " << call;
    const std::string id = "call_" + std::to_string(call);
    request.messages.push_back(make_message(
        "assistant", {ContentBlock::make_text("Checking."),
                      ContentBlock::make_tool_use(id, "get_weather", R"({"city":"Paris"})")}));
    request.messages.push_back(
        make_message("user", {ContentBlock::make_tool_result(id, "Sunny, 21 °C")}));
  }
}

TEST_F(OpenAICompatibleBotTest, StreamYieldsTextReasoningToolCallsUsageAndFinish) {
  FakeChatTurn turn;
  turn.reasoning = {"Think", "ing"};
  turn.content = {"Hel", "lo"};
  turn.tool_calls = {FakeToolCall{"call_1", "get_weather", {"{\"city\":", "\"Paris\"}"}},
                     FakeToolCall{"call_2", "get_time", {"{}"}}};
  turn.usage = FakeUsage{100, 20, 30};
  fake_.enqueue(FakeAnswer::chat(turn, true));

  ChunkStreamPtr stream = bot_.stream_with_tools(paris_weather_request());
  // Building the stream sends nothing; the request goes out only when assemble first pulls a
  // chunk.
  EXPECT_EQ(fake_.request_count(), 0u);  // nothing goes out before the first next()
  Assembled got = assemble(*stream);

  EXPECT_FALSE(got.error);
  // Streamed pieces are joined: "Think" plus "ing" and "Hel" plus "lo". call_1's two argument
  // pieces join into one JSON object.
  EXPECT_EQ(got.reasoning, "Thinking");
  EXPECT_EQ(got.content, "Hello");
  ASSERT_EQ(got.calls.size(), 2u);
  EXPECT_EQ(got.calls[0].id, "call_1");
  EXPECT_EQ(got.calls[0].name, "get_weather");
  EXPECT_EQ(got.calls[0].arguments, "{\"city\":\"Paris\"}");
  EXPECT_EQ(got.calls[1].name, "get_time");
  EXPECT_EQ(got.finish_reason, "tool_calls");
  ASSERT_TRUE(got.usage);
  EXPECT_EQ(got.usage->prompt_tokens, 100);
  EXPECT_EQ(got.usage->completion_tokens, 20);
  // The third FakeUsage field comes back as prompt_cache_hit_tokens.
  EXPECT_EQ(got.usage->prompt_cache_hit_tokens, 30);

  ASSERT_EQ(fake_.request_count(), 1u);
  auto request = fake_.last_request();
  EXPECT_TRUE(request.path.ends_with("/chat/completions"));
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  json body = request.json();
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  EXPECT_EQ(body["stream"], true);
  // A streaming request asks for usage in the stream, and sends 0.9 and 1.0 as the default
  // temperature and top_p when request.extra is empty.
  EXPECT_EQ(body["stream_options"], parsed(R"({"include_usage":true})"));
  EXPECT_EQ(body["temperature"], 0.9);
  EXPECT_EQ(body["top_p"], 1.0);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["messages"], parsed(R"([{"role":"system","content":"Be brief."},
      {"role":"user","content":[{"type":"text","text":"Weather in Paris?"}]}])"));
  EXPECT_EQ(body["tools"], parsed(R"([{"type":"function","function":{"name":"get_weather",
      "description":"Current weather","parameters":{"type":"object","properties":{}}}}])"));
  // The request leaves thinking at its default, so no reasoning_effort is sent for this model.
  EXPECT_FALSE(body.contains("reasoning_effort"));
}

// The tools' text is kept between calls: a changed list (another description, one tool more or
// fewer) is sent as changed, and the same list again as the same bytes.
TEST_F(OpenAICompatibleBotTest, ToolsFollowTheToolListFromCallToCall) {
  const ToolSchema weather{"get_weather", "Current weather", R"({"type":"object"})"};
  const ToolSchema renamed{"get_weather", "Weather now", R"({"type":"object"})"};
  const ToolSchema time{"get_time", "Current time", R"({"type":"object"})"};
  // Calls 0 and 1 use the same list, call 2 changes the description, call 3 adds a tool, call 4
  // drops one and call 5 returns to the first list. Body 5 must equal body 0 byte for byte.
  const std::vector<std::vector<ToolSchema>> lists = {
      {weather}, {weather}, {renamed}, {renamed, time}, {time}, {weather}};
  for (size_t i = 0; i < lists.size(); ++i) {
    fake_.enqueue(FakeAnswer::streamed_text("ok"));
    ToolCallRequest request = paris_weather_request();
    request.tools = lists[i];
    EXPECT_FALSE(assemble(*bot_.stream_with_tools(request)).error);
    json body = fake_.last_request().json();
    EXPECT_EQ(body["tools"], as_json(convert_tools_to_openai_format(lists[i]))) << "call " << i;
    EXPECT_EQ(body["tool_choice"], "auto");
  }
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), lists.size());
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].body, requests[5].body);
}

TEST_F(OpenAICompatibleBotTest, RateLimitYieldsOneErrorChunk) {
  // An HTTP 429 ends the stream with exactly one chunk, carrying the status, message and code
  // taken from the error body.
  fake_.enqueue(FakeAnswer::error(429, "Rate limit reached", "requests", "rate_limit_exceeded"));
  ChunkStreamPtr stream = bot_.stream_with_tools(paris_weather_request());
  Assembled got = assemble(*stream);
  EXPECT_EQ(got.chunks, 1u);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->status_code, 429);
  EXPECT_EQ(got.error->message, "Rate limit reached");
  EXPECT_EQ(got.error->code, "rate_limit_exceeded");
}

TEST_F(OpenAICompatibleBotTest, UnreachableHost) {
  ClosedPort closed;
  // Nothing answers at this base URL, so the connection itself fails.
  bot_.config.api_base = closed.base_url();

  Assembled got = assemble(*bot_.stream_with_tools(paris_weather_request()));
  EXPECT_EQ(got.chunks, 1u);
  ASSERT_TRUE(got.error);
  // There is no HTTP status, so the streamed error carries 0.
  EXPECT_EQ(got.error->status_code, 0);
  EXPECT_TRUE(got.error->message.starts_with("Connection error: ")) << got.error->message;

  // The non-streaming form reports a failure below HTTP as 500.
  LLMResponse response = bot_.call_with_tools(paris_weather_request());
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->status_code, 500);
  EXPECT_TRUE(response.error->message.starts_with("Connection error: "));
}

TEST_F(OpenAICompatibleBotTest, FailedConversionYieldsOneErrorChunkWith500) {
  bot_.fail_conversion = true;
  Assembled got = assemble(*bot_.stream_with_tools(paris_weather_request()));
  EXPECT_EQ(got.chunks, 1u);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->status_code, 500);
  EXPECT_EQ(got.error->message, "conversion broke");
  LLMResponse response = bot_.call_with_tools(paris_weather_request());
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->status_code, 500);
  // Conversion throws before any request is sent, in both the streaming and the non-streaming
  // form.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(OpenAICompatibleBotTest, NonStreamingRecordMapping) {
  FakeChatTurn turn;
  turn.content = {"It is ", "sunny."};
  turn.tool_calls = {FakeToolCall{"call_9", "get_weather", {"{\"city\":\"Paris\"}"}}};
  fake_.enqueue(FakeAnswer::chat(turn, false));

  LLMResponse response = bot_.call_with_tools(paris_weather_request());
  ASSERT_FALSE(response.error) << response.error->message;
  // The id "chatcmpl-fake" and the 12 and 7 token counts come from the fake's non-streamed answer,
  // not from the turn.
  EXPECT_EQ(response.id, "chatcmpl-fake");
  EXPECT_EQ(response.content, "It is sunny.");
  ASSERT_EQ(response.tool_calls.size(), 1u);
  EXPECT_EQ(response.tool_calls[0].id, "call_9");
  EXPECT_EQ(response.tool_calls[0].arguments, "{\"city\":\"Paris\"}");
  EXPECT_EQ(response.finish_reason, "tool_calls");
  ASSERT_TRUE(response.usage);
  EXPECT_EQ(response.usage->prompt_tokens, 12);
  EXPECT_EQ(response.usage->completion_tokens, 7);
  json body = fake_.last_request().json();
  // A non-streaming body sets stream to false and leaves out stream_options.
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("stream_options"));

  fake_.enqueue(FakeAnswer::error(401, "Incorrect API key", "invalid_request_error"));
  response = bot_.call_with_tools(paris_weather_request());
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->status_code, 401);
  EXPECT_EQ(response.error->message, "Incorrect API key");
}

// The chat-completions body for each model family and option set.
TEST_F(OpenAICompatibleBotTest, ChatRequestRules) {
  struct Case {
    const char* name;
    const char* model;
    bool tools;
    std::map<std::string, std::string> extra;
    std::optional<int64_t> max_tokens;
    const char* expected;  // members checked (others absent when listed as null)
  };
  // Every case enables thinking with effort "high". gpt-5 and o3 models drop sampling options and
  // send "none" as reasoning_effort when tools are present. Without tools, gpt-5 sends neither
  // effort nor tools, and a max_tokens of 0 is left out. gpt-4o keeps the options, with defaults
  // for those not given, and sends no reasoning_effort.
  const Case cases[] = {
      {"gpt5_with_tools",
       "gpt-5.4",
       true,
       {{"temperature", "0.2"}},
       std::nullopt,
       R"({"temperature":null,"top_p":null,"frequency_penalty":null,"presence_penalty":null,
           "reasoning_effort":"none","tool_choice":"auto","max_tokens":null})"},
      {"gpt5_without_tools",
       "gpt-5.4",
       false,
       {},
       0,
       R"({"temperature":null,"reasoning_effort":null,"tools":null,"tool_choice":null,
           "max_tokens":null})"},
      {"o3_with_tools",
       "o3-mini",
       true,
       {},
       std::nullopt,
       R"({"top_p":null,"reasoning_effort":"none"})"},
      {"plain_model_options",
       "gpt-4o",
       true,
       {{"temperature", "0.2"}, {"presence_penalty", "0.5"}, {"tool_choice", "\"required\""}},
       512,
       R"({"temperature":0.2,"top_p":1.0,"frequency_penalty":0.0,"presence_penalty":0.5,
           "tool_choice":"required","max_tokens":512,"reasoning_effort":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCallRequest request = paris_weather_request();
    request.model = c.model;
    request.thinking_enabled = true;
    request.reasoning_effort = "high";
    if (!c.tools) request.tools.reset();
    // Extra values are JSON text: "0.2" becomes the number 0.2 and "\"required\"" becomes the
    // string "required".
    request.extra = c.extra;
    request.max_tokens = c.max_tokens;
    fake_.enqueue(FakeAnswer::chat(FakeChatTurn{}, false));
    ASSERT_FALSE(bot_.call_with_tools(request).error);
    json body = fake_.last_request().json();
    EXPECT_EQ(body["model"], c.model);
    const json expected = parsed(c.expected);
    for (auto& [key, value] : expected.items()) {
      // A null in the expected object means the member must be absent from the sent body.
      if (value.is_null()) {
        EXPECT_FALSE(body.contains(key)) << key;
      } else {
        EXPECT_EQ(body[key], value) << key;
      }
    }
  }
}

TEST_F(OpenAICompatibleBotTest, EndpointChoice) {
  struct Case {
    const char* model;
    const char* api_type;
    bool responses;
  };
  // "auto" or an empty api_type picks the responses endpoint for gpt-6 names, even padded and
  // upper-case. "chat" forces chat completions, "responses" forces responses for gpt-4o, an
  // unknown value gives chat and gpt-5.4 stays on chat.
  const Case cases[] = {
      {"gpt-6-astra", "auto", true}, {"gpt-6-astra", "chat", false}, {" GPT-6 ", "", true},
      {"gpt-4o", "responses", true}, {"gpt-4o", "bogus", false},     {"gpt-5.4", "auto", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + "/" + c.api_type);
    bot_.config.api_type = c.api_type;
    ToolCallRequest request = paris_weather_request();
    request.model = c.model;
    ASSERT_FALSE(bot_.call_with_tools(request).error);
    std::string path = fake_.last_request().path;
    EXPECT_TRUE(path.ends_with(c.responses ? "/responses" : "/chat/completions")) << path;
  }
}

TEST_F(OpenAICompatibleBotTest, ModelFallsBackToConfigThenDefault) {
  ToolCallRequest request = paris_weather_request();
  ASSERT_FALSE(bot_.call_with_tools(request).error);
  EXPECT_EQ(fake_.last_request().json()["model"], "gpt-4o-mini");
  // With no model in the request or the config, the bot sends its own default "gpt-5.4".
  bot_.config.model.reset();
  ASSERT_FALSE(bot_.call_with_tools(request).error);
  EXPECT_EQ(fake_.last_request().json()["model"], "gpt-5.4");
}

TEST_F(OpenAICompatibleBotTest, VisionDirectRequest) {
  FakeChatTurn turn;
  turn.content = {"A cat."};
  fake_.enqueue(FakeAnswer::chat(turn, false));
  // With no model argument the config model is used. The body holds only the model and one user
  // message, with the text first and then the image URL.
  VisionResult result = bot_.call_vision("data:image/png;base64,AAAA", "What is it?", std::nullopt);
  ASSERT_FALSE(result.error) << result.message;
  EXPECT_EQ(result.model, "gpt-4o-mini");
  EXPECT_EQ(result.content, "A cat.");
  // 19 is the fake's 12 prompt tokens plus 7 completion tokens.
  EXPECT_EQ(result.usage.total_tokens, 19);
  json body = fake_.last_request().json();
  EXPECT_EQ(body, parsed(R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":[
      {"type":"text","text":"What is it?"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})"));

  // A plain-text error body becomes the message "HTTP 503: overloaded".
  fake_.enqueue(FakeAnswer::text(503, "overloaded"));
  // The third argument names the model and overrides the config one.
  result = bot_.call_vision("https://example.invalid/a.png", "?", "gpt-4o");
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.message, "HTTP 503: overloaded");
}

// ---- codec: chunk records -> StreamChunk ----

TEST(OpenAIChunkCodec, ChunkMapping) {
  struct Case {
    const char* name;
    const char* record;
    const char* content;
    const char* reasoning;
    const char* finish;
    const char* raw_parts;
  };
  // Text blocks join with no separator, so "a" and "b" give "ab". A block with no type counts as
  // text, while a thinking block goes to reasoning. An image block is ignored even if it has text.
  // Raw parts on the delta win over those on the choice, and a record that is not an object yields
  // an empty chunk.
  const Case cases[] = {
      {"text", R"({"choices":[{"delta":{"content":"hi"},"finish_reason":null}]})", "hi", "", "",
       ""},
      {"blocks", R"({"choices":[{"delta":{"content":[{"type":"thinking","thinking":"t"},
          {"type":"text","text":"a"},{"text":"b"},{"type":"image","text":"x"}]}}]})",
       "ab", "t", "", ""},
      {"reasoning_alias", R"({"choices":[{"delta":{"reasoning":"r"}}]})", "", "r", "", ""},
      {"thinking_alias", R"({"choices":[{"delta":{"thinking":"th"}}]})", "", "th", "", ""},
      {"finish", R"({"choices":[{"delta":{},"finish_reason":"max_tokens"}]})", "", "", "max_tokens",
       ""},
      {"raw_parts_on_delta",
       R"({"choices":[{"delta":{"_gemini_raw_parts":[{"a":1}]},"_gemini_raw_parts":[2]}]})", "", "",
       "", R"([{"a":1}])"},
      {"raw_parts_on_choice", R"({"choices":[{"delta":{},"_gemini_raw_parts":[2]}]})", "", "", "",
       "[2]"},
      {"empty_choices", R"({"choices":[]})", "", "", "", ""},
      {"not_a_record", R"([1,2])", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamChunk chunk = chunk_from_openai_json(parsed(c.record));
    EXPECT_EQ(chunk.content, c.content);
    EXPECT_EQ(chunk.reasoning, c.reasoning);
    EXPECT_EQ(chunk.finish_reason, c.finish);
    EXPECT_EQ(chunk.gemini_raw_parts_json, c.raw_parts);
    EXPECT_FALSE(chunk.error);
  }
}

TEST(OpenAIChunkCodec, ToolCallPiecesUsageAndErrors) {
  // A tool-call piece without an index gets index 0 and an explicit index is kept as given. Pieces
  // are returned separately, not merged.
  StreamChunk chunk = chunk_from_openai_json(parsed(R"({"choices":[{"delta":{"tool_calls":[
      {"id":"c1","function":{"name":"f","arguments":"{\"a\""}},
      {"index":2,"function":{"arguments":":1}"}}]}}]})"));
  ASSERT_EQ(chunk.tool_calls.size(), 2u);
  EXPECT_EQ(chunk.tool_calls[0].index, 0);
  EXPECT_EQ(chunk.tool_calls[0].id, "c1");
  EXPECT_EQ(chunk.tool_calls[0].name, "f");
  EXPECT_EQ(chunk.tool_calls[1].index, 2);
  EXPECT_EQ(chunk.tool_calls[1].arguments, ":1}");

  // Three spellings of the cached-token count all give 40, and a prompt_tokens given as the string
  // "100" still reads as 100.
  const char* usages[] = {
      R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_cache_hit_tokens":40}})",
      R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":40}}})",
      R"({"choices":[],"usage":{"prompt_tokens":"100","completion_tokens":20,"total_tokens":120,"cache_read_input_tokens":40}})",
  };
  for (const char* record : usages) {
    chunk = chunk_from_openai_json(parsed(record));
    ASSERT_TRUE(chunk.usage) << record;
    EXPECT_EQ(chunk.usage->prompt_tokens, 100) << record;
    EXPECT_EQ(chunk.usage->total_tokens, 120) << record;
    EXPECT_EQ(chunk.usage->prompt_cache_hit_tokens, 40) << record;
  }

  // Message and code come from the nested error object, and status_code from the top level.
  chunk = chunk_from_openai_json(parsed(
      R"({"error":{"message":"boom","code":"c","type":"t"},"message":"boom","status_code":429})"));
  ASSERT_TRUE(chunk.error);
  EXPECT_EQ(chunk.error->message, "boom");
  EXPECT_EQ(chunk.error->code, "c");
  EXPECT_EQ(chunk.error->status_code, 429);
  // error set to true takes the top-level message, has no status and keeps the stalled flag.
  chunk = chunk_from_openai_json(parsed(R"({"error":true,"message":"m","stalled":true})"));
  ASSERT_TRUE(chunk.error);
  EXPECT_EQ(chunk.error->message, "m");
  EXPECT_FALSE(chunk.error->status_code);
  EXPECT_TRUE(chunk.error->stalled);
  // A null error member means no error, and the choices are read as usual.
  chunk = chunk_from_openai_json(parsed(R"({"error":null,"choices":[{"delta":{"content":"x"}}]})"));
  EXPECT_FALSE(chunk.error);
  EXPECT_EQ(chunk.content, "x");
}

TEST(OpenAIChunkCodec, NonStreamingShapes) {
  // A bare message with block content: thinking goes to reasoning, text to content, and tool_use
  // input is dumped as compact JSON arguments.
  LLMResponse r = response_from_openai_json(parsed(R"({"role":"assistant","content":[
      {"type":"thinking","thinking":"hm"},{"type":"text","text":"ok"},
      {"type":"tool_use","id":"t1","name":"f","input":{"a":1}}]})"));
  EXPECT_EQ(r.content, "ok");
  EXPECT_EQ(r.reasoning, "hm");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].arguments, R"({"a":1})");
  // An array holding one message is also read, and its string content becomes the response
  // content.
  r = response_from_openai_json(parsed(R"([{"role":"assistant","content":"plain"}])"));
  EXPECT_EQ(r.content, "plain");
  r = response_from_openai_json(parsed(R"({"error":true,"message":"bad","status_code":500})"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "bad");
  // A null content gives an empty string, reasoning_content gives the reasoning, and finish_reason
  // is read from the choice.
  r = response_from_openai_json(parsed(R"({"id":"x","choices":[{"message":{"role":"assistant",
      "content":null,"reasoning_content":"why"},"finish_reason":"stop"}]})"));
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.reasoning, "why");
  EXPECT_EQ(r.finish_reason, "stop");
}

// ---- codec: block-form conversation -> OpenAI chat messages ----

TEST(OpenAIMessageConversion, GoldenTable) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Without tool use, assistant text blocks join with a space and no reasoning_content is added.
  // Once the history has a tool call, each assistant message gets reasoning_content, with thinking
  // blocks joined by a newline. tool_use becomes tool_calls with null content, and a missing input
  // gives "{}". Each tool_result becomes a "tool" message ahead of the user's remaining text, and
  // non-string results are dumped as JSON. Results with no matching call and non-object entries
  // are dropped.
  const Case cases[] = {
      {"plain_history_gets_no_reasoning",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},
           {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},
           {"role":"assistant","content":"a b"}])"},
      {"tool_history",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},
           {"role":"assistant","content":"earlier"},
           {"role":"assistant","content":[{"type":"thinking","thinking":"t1"},
              {"type":"thinking","thinking":"t2"},
              {"type":"tool_use","id":"c1","name":"f","input":{"city":"Zürich"}}],
            "_gemini_raw_parts":[1]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r1"},
              {"type":"text","text":"and"},{"type":"text","text":"more"}]},
           {"role":"assistant","content":[{"type":"text","text":"done"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},
           {"role":"assistant","content":"earlier","reasoning_content":""},
           {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
              "function":{"name":"f","arguments":"{\"city\":\"Z\\u00fcrich\"}"}}],
            "reasoning_content":"t1\nt2","_gemini_raw_parts":[1]},
           {"role":"tool","tool_call_id":"c1","content":"r1"},
           {"role":"user","content":"and more"},
           {"role":"assistant","content":"done","reasoning_content":""}])"},
      {"two_results_and_text",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f"},
              {"type":"tool_use","id":"b","name":"g","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},
              {"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"é"}]},
              {"type":"text","text":"next"}]}])",
       R"([{"role":"assistant","content":null,"tool_calls":[
              {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},
              {"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}],
            "reasoning_content":""},
           {"role":"tool","tool_call_id":"a","content":"1"},
           {"role":"tool","tool_call_id":"b","content":"[{\"type\":\"text\",\"text\":\"é\"}]"},
           {"role":"user","content":"next"}])"},
      {"orphan_result_dropped",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"zz","content":"x"}]},
           {"role":"user","content":"hi"}])",
       R"([{"role":"user","content":"hi"}])"},
      {"images_pass_through",
       R"([{"role":"user","content":[{"type":"text","text":"see"},
              {"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}, 7])",
       R"([{"role":"user","content":[{"type":"text","text":"see"},
              {"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}])"},
      {"empty", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json out = convert_messages_to_openai_format(ordered_json::parse(c.input));
    EXPECT_EQ(as_json(out), parsed(c.expected)) << out.dump();
  }
}

// The assistant's agent_id never appears in the output, and strip_private_members removes the raw
// parts carried over from gemini_raw_parts_json.
TEST(OpenAIMessageConversion, TypedHistoryDropsStorageExtras) {
  MessageList history;
  history.push_back(make_user_text_message("hi"));
  auto answer = make_message("assistant", {ContentBlock::make_tool_use("c1", "f", R"({"a":1})")});
  answer->extras.agent_id = "helper";
  answer->gemini_raw_parts_json = "[1]";
  history.push_back(answer);
  history.push_back(make_message("user", {ContentBlock::make_tool_result("c1", "ok")}));
  ordered_json out = convert_messages_to_openai_format(history);
  strip_private_members(out);
  EXPECT_EQ(as_json(out), parsed(R"([{"role":"user","content":[{"type":"text","text":"hi"}]},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
         "function":{"name":"f","arguments":"{\"a\":1}"}}],"reasoning_content":""},
      {"role":"tool","tool_call_id":"c1","content":"ok"}])"));
}

TEST(OpenAIMessageConversion, SystemPromptAndTools) {
  ordered_json messages = ordered_json::parse(R"([{"role":"system","content":"old"},
      {"role":"user","content":"q"}])");
  // An empty prompt leaves the existing system message alone, a non-empty one replaces its
  // content, and with no system message one is inserted at the front.
  insert_system_prompt(messages, "");
  EXPECT_EQ(messages[0]["content"], "old");
  insert_system_prompt(messages, "new");
  EXPECT_EQ(as_json(messages), parsed(R"([{"role":"system","content":"new"},
      {"role":"user","content":"q"}])"));
  messages = ordered_json::parse(R"([{"role":"user","content":"q"}])");
  insert_system_prompt(messages, "sys");
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");

  // A tool already in function form passes through unchanged. A flat tool is wrapped, with
  // parameters defaulting to an empty object, and an empty list converts to null.
  ordered_json tools = ordered_json::parse(R"([
      {"type":"function","function":{"name":"keep"}},
      {"name":"flat","description":"d"}])");
  EXPECT_EQ(as_json(convert_tools_to_openai_format(tools)), parsed(R"([
      {"type":"function","function":{"name":"keep"}},
      {"type":"function","function":{"name":"flat","description":"d","parameters":{}}}])"));
  EXPECT_TRUE(convert_tools_to_openai_format(ordered_json::array()).is_null());
}

}  // namespace
}  // namespace kiv
