/*
 * Covers the adapter between chat-completion shaped data and the Responses wire format, both end
 * to end and function by function. The bot tests point an OpenAICompatibleBot subclass at a local
 * FakeOpenAIServer and queue canned answers. They then either read back the recorded request body
 * or gather the streamed chunks into content, reasoning, calls, finish reason, usage and error.
 * The pure tests feed hand-written JSON, including malformed entries, into each mapping function.
 * They compare whole results with golden JSON, so any extra, missing or renamed member fails.
 */
#include "models/openai/responses_adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/openai/openai_compatible_bot.h"
#include "support/chunk_assembly.h"
#include "support/fake_openai_server.h"

namespace kiv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::FakeAnswer;
using testing_support::FakeOpenAIServer;
using testing_support::FakeResponsesTurn;
using testing_support::FakeToolCall;
using testing_support::SseEvent;

// Parses golden text as unordered json, so equality ignores member order.
json responses_parsed(std::string_view text) { return json::parse(text); }
// ordered_json and json are distinct types. A dump and re-parse turns adapter output into json
// that can be compared with a golden value regardless of member order.
json responses_as_json(const ordered_json& value) { return json::parse(value.dump()); }

// Splits a JSON array text into separate events. Non-object elements such as 5 are kept, so the
// mapper has to skip them itself.
std::vector<json> events_of(const char* text) {
  std::vector<json> out;
  for (const json& event : json::parse(text)) out.push_back(event);
  return out;
}

// Exposes the config that the get_api_config override returns, so tests can set the key, base URL
// and api_type, and change them between calls.
class ResponsesTestBot : public OpenAICompatibleBot {
 public:
  ApiConfig config;

 protected:
  ApiConfig get_api_config() const override { return config; }
};

using testing_support::assemble;
using Assembled = testing_support::AssembledStream;

// A three-step history: a user question, an assistant reply with text plus tool call call_1, and a
// user tool result answering call_1. It also carries one tool schema. RequestBodyGolden shows each
// of these becoming its own input item.
ToolCallRequest tool_request(std::string model) {
  ToolCallRequest request;
  request.model = std::move(model);
  request.system = "Be brief.";
  request.messages.push_back(make_user_text_message("Weather?"));
  request.messages.push_back(
      make_message("assistant", {ContentBlock::make_text("Checking."),
                                 ContentBlock::make_tool_use("call_1", "get_weather", "{}")}));
  request.messages.push_back(
      make_message("user", {ContentBlock::make_tool_result("call_1", "sunny")}));
  request.tools = std::vector<ToolSchema>{
      {"get_weather", "Current weather", R"({"type":"object","properties":{}})"}};
  return request;
}

class ResponsesBotTest : public ::testing::Test {
 protected:
  // Points every call at the fake server. api_type is left unset unless a test sets it.
  void SetUp() override {
    bot_.config.api_key = "sk-test";
    bot_.config.api_base = fake_.base_url();
  }
  FakeOpenAIServer fake_;
  ResponsesTestBot bot_;
};

TEST_F(ResponsesBotTest, RequestBodyGolden) {
  ToolCallRequest request = tool_request("gpt-6-astra");
  // The model is responses-only and not a gpt5 reasoning model, so "minimal" reaches the body as
  // "low", as normalize_effort("minimal", "") also shows.
  request.reasoning_effort = "minimal";
  request.max_tokens = 2048;
  // Extras are JSON text. temperature is absent from the golden body, so it is dropped on this
  // path.
  request.extra["temperature"] = "0.3";
  // In the golden body the nested function object is flattened to type plus name, and the
  // json_schema format has its name and schema lifted into text.format.
  request.extra["tool_choice"] = R"({"type":"function","function":{"name":"get_weather"}})";
  request.extra["response_format"] =
      R"({"type":"json_schema","json_schema":{"name":"w","schema":{"type":"object"}}})";
  ASSERT_FALSE(bot_.call_with_tools(request).error);

  auto recorded = fake_.last_request();
  // api_type is unset, so the model name alone sent the call to the Responses endpoint.
  EXPECT_TRUE(recorded.path.ends_with("/responses"));
  // The system prompt becomes the first input item. User text becomes input_text parts, while
  // assistant text stays a plain string. max_tokens is renamed max_output_tokens, and store is
  // sent as false.
  EXPECT_EQ(recorded.json(), responses_parsed(R"({
      "model":"gpt-6-astra",
      "input":[
        {"role":"system","content":"Be brief."},
        {"role":"user","content":[{"type":"input_text","text":"Weather?"}]},
        {"role":"assistant","content":"Checking."},
        {"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{}"},
        {"type":"function_call_output","call_id":"call_1","output":"sunny"}],
      "tools":[{"type":"function","name":"get_weather","description":"Current weather",
                "parameters":{"type":"object","properties":{}}}],
      "tool_choice":{"type":"function","name":"get_weather"},
      "max_output_tokens":2048,
      "reasoning":{"effort":"low"},
      "text":{"format":{"type":"json_schema","name":"w","schema":{"type":"object"}}},
      "store":false,
      "stream":false})"));
}

// Each row holds a model, the thinking flag, the requested effort and the effort expected in the
// body. gpt-6 turns "minimal" and "none" into "low" and sends nothing when no effort is given.
// gpt-5 without thinking is forced to "none" whatever was asked. gpt-4o sends no reasoning member
// unless thinking is on, and then passes "minimal" through unchanged.
TEST_F(ResponsesBotTest, ReasoningEffortRules) {
  struct Case {
    const char* model;
    bool thinking;
    std::optional<std::string> effort;
    const char* expected;  // "" = no reasoning member
  };
  const Case cases[] = {
      {"gpt-6", false, "minimal", "low"}, {"gpt-6", false, "none", "low"},
      {"gpt-6", false, std::nullopt, ""}, {"gpt-6", false, " HIGH ", "high"},
      {"gpt-5", false, "high", "none"},   {"gpt-5", true, "high", "high"},
      {"gpt-4o", false, "high", ""},      {"gpt-4o", true, "minimal", "minimal"},
  };
  // Forces the Responses endpoint for every row, including models that are not responses-only.
  bot_.config.api_type = "responses";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.effort.value_or("-"));
    ToolCallRequest request = tool_request(c.model);
    request.thinking_enabled = c.thinking;
    request.reasoning_effort = c.effort;
    ASSERT_FALSE(bot_.call_with_tools(request).error);
    json body = fake_.last_request().json();
    // expected is a C string, so an empty one is detected by its first character.
    if (*c.expected == '\0') {
      EXPECT_FALSE(body.contains("reasoning")) << body.dump();
    } else {
      EXPECT_EQ(body["reasoning"], json({{"effort", c.expected}}));
    }
    // tool_request sets no temperature, and this checks that none is added on any row.
    EXPECT_FALSE(body.contains("temperature"));
  }
}

TEST_F(ResponsesBotTest, StreamMapsEventsToChunks) {
  FakeResponsesTurn turn;
  turn.model = "gpt-6-astra";
  turn.reasoning = {"Let me ", "check."};
  turn.content = {"Hello"};
  turn.tool_calls = {FakeToolCall{"call_a", "get_weather", {"{\"c\":", "1}"}}};
  fake_.enqueue(FakeAnswer::responses(turn, true));

  ChunkStreamPtr stream = bot_.stream_with_tools(tool_request("gpt-6-astra"));
  // No request has reached the server yet, so the HTTP call is deferred until the stream is read.
  EXPECT_EQ(fake_.request_count(), 0u);
  Assembled got = assemble(*stream);
  EXPECT_FALSE(got.error);
  // Reasoning deltas are joined in order: "Let me " + "check.".
  EXPECT_EQ(got.reasoning, "Let me check.");
  EXPECT_EQ(got.content, "Hello");
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_EQ(got.calls[0].id, "call_a");
  EXPECT_EQ(got.calls[0].name, "get_weather");
  // Argument fragments of one call join into a single string: "{\"c\":" + "1}".
  EXPECT_EQ(got.calls[0].arguments, "{\"c\":1}");
  EXPECT_EQ(got.finish_reason, "tool_calls");
  ASSERT_TRUE(got.usage);
  // 12 + 7 = 19, the total the non-streaming test reads, so both paths report the same usage.
  EXPECT_EQ(got.usage->prompt_tokens, 12);
  EXPECT_EQ(got.usage->completion_tokens, 7);
  EXPECT_EQ(fake_.last_request().json()["stream"], true);
}

// Without a response.completed event the stream still ends with a finish chunk. The call id comes
// from call_id, not the item id fc_1, and the finish reason is inferred as tool_calls because a
// call was seen.
TEST_F(ResponsesBotTest, StreamWithoutCompletionEventStillFinishes) {
  std::vector<SseEvent> events = {
      {"", R"({"type":"response.output_item.added","output_index":0,)"
           R"("item":{"type":"function_call","id":"fc_1","call_id":"call_x","name":"f"}})"},
      {"",
       R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"a\""})"},
      {"", R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":":1}"})"},
  };
  fake_.enqueue(FakeAnswer::sse_events(events, false));
  Assembled got = assemble(*bot_.stream_with_tools(tool_request("gpt-6")));
  EXPECT_FALSE(got.error);
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_EQ(got.calls[0].id, "call_x");
  EXPECT_EQ(got.calls[0].name, "f");
  EXPECT_EQ(got.calls[0].arguments, "{\"a\":1}");
  EXPECT_EQ(got.finish_reason, "tool_calls");
}

// A response whose status is "failed" becomes an error with status 500, the response's message and
// code server_error. The streaming and non-streaming paths agree.
TEST_F(ResponsesBotTest, FailedAnswers) {
  FakeResponsesTurn turn;
  turn.status = "failed";
  turn.error_message = "Model crashed";
  fake_.enqueue(FakeAnswer::responses(turn, true));
  Assembled got = assemble(*bot_.stream_with_tools(tool_request("gpt-6")));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->status_code, 500);
  EXPECT_EQ(got.error->message, "Model crashed");
  EXPECT_EQ(got.error->code, "server_error");

  fake_.enqueue(FakeAnswer::responses(turn, false));
  LLMResponse response = bot_.call_with_tools(tool_request("gpt-6"));
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->status_code, 500);
  EXPECT_EQ(response.error->message, "Model crashed");

  // A real HTTP error keeps its own status code rather than the 500 used for failed responses.
  fake_.enqueue(FakeAnswer::error(429, "Slow down", "requests"));
  got = assemble(*bot_.stream_with_tools(tool_request("gpt-6")));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->status_code, 429);
}

TEST_F(ResponsesBotTest, NonStreamingAndVision) {
  FakeResponsesTurn turn;
  turn.content = {"Sunny."};
  fake_.enqueue(FakeAnswer::responses(turn, false));
  LLMResponse response = bot_.call_with_tools(tool_request("gpt-6"));
  ASSERT_FALSE(response.error);
  EXPECT_EQ(response.id, "resp_fake");
  EXPECT_EQ(response.content, "Sunny.");
  // With no tool call the finish reason is "stop".
  EXPECT_EQ(response.finish_reason, "stop");
  ASSERT_TRUE(response.usage);
  EXPECT_EQ(response.usage->total_tokens, 19);

  // api_type "responses" sends the gpt-4o vision call to the Responses endpoint. The input is one
  // user message with the question as input_text, followed by the image as input_image.
  bot_.config.api_type = "responses";
  turn.content = {"A cat."};
  fake_.enqueue(FakeAnswer::responses(turn, false));
  VisionResult vision = bot_.call_vision("data:image/png;base64,AA", "What?", "gpt-4o");
  ASSERT_FALSE(vision.error) << vision.message;
  EXPECT_EQ(vision.content, "A cat.");
  EXPECT_EQ(vision.usage.prompt_tokens, 12);
  EXPECT_EQ(fake_.last_request().json()["input"], responses_parsed(R"([{"role":"user","content":[
      {"type":"input_text","text":"What?"},
      {"type":"input_image","image_url":"data:image/png;base64,AA"}]}])"));

  fake_.enqueue(FakeAnswer::error(400, "bad image", "invalid_request_error"));
  vision = bot_.call_vision("data:image/png;base64,AA", "What?", "gpt-4o");
  EXPECT_TRUE(vision.error);
  // An HTTP failure's message is prefixed with its status: "HTTP 400: " + "bad image".
  EXPECT_EQ(vision.message, "HTTP 400: bad image");
}

// ---- pure mappings ----

TEST(ResponsesAdapter, ModelRules) {
  // Model checks trim and ignore case, so the padded upper-case name still matches.
  EXPECT_TRUE(is_responses_only_model("  GPT-6-astra "));
  EXPECT_FALSE(is_responses_only_model("gpt-5.4"));
  // The name check covers the o-series as well as gpt-5, and an empty name never matches.
  EXPECT_TRUE(is_gpt5_reasoning_model("o4-mini"));
  EXPECT_TRUE(is_gpt5_reasoning_model("GPT-5"));
  EXPECT_FALSE(is_gpt5_reasoning_model(""));
  EXPECT_FALSE(is_gpt5_reasoning_model("gpt-4o"));
  // The api_type text is trimmed and lowercased, and any unknown value falls back to "auto".
  EXPECT_EQ(resolve_api_type(" Chat "), "chat");
  EXPECT_EQ(resolve_api_type("other"), "auto");
  // With no model, "minimal" becomes "low", while a gpt-5 model keeps it. Whitespace-only input
  // gives no value.
  EXPECT_EQ(normalize_effort("minimal", ""), "low");
  EXPECT_EQ(normalize_effort("minimal", "gpt-5"), "minimal");
  EXPECT_FALSE(normalize_effort("  ", "gpt-6"));
}

// The nine entries trace these rules. Tool text parts, typed text or untyped with text, are joined
// with a space ("a b") and the image part is skipped. A tool entry with no id or null content
// gives empty strings, and object content is sent as JSON text. An assistant entry with empty
// content and tool calls yields only a function_call, with missing arguments filled as "{}". The
// unknown role "function" becomes user. An empty user message and the string "skip" vanish. Empty
// text parts and urlless images are dropped, and assistant images and reasoning_content are
// dropped too.
TEST(ResponsesAdapter, MessagesToInputGolden) {
  ordered_json messages = ordered_json::parse(R"([
      {"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"a"},
         {"type":"image","text":"x"},{"text":"b"}]},
      {"role":"tool","content":null},
      {"role":"tool","tool_call_id":"c2","content":{"k":"é"}},
      {"role":"assistant","content":"","tool_calls":[{"id":"c3","function":{"name":"f"}}]},
      {"role":"function","content":"odd role"},
      {"role":"user","content":[]},
      {"role":"user","content":[{"type":"text","text":""},
         {"type":"image_url","image_url":{"url":"u1"}},{"type":"input_image","image_url":"u2"},
         {"type":"image_url","image_url":{}}]},
      {"role":"assistant","content":[{"type":"text","text":"t"},
         {"type":"image_url","image_url":{"url":"u3"}}],"reasoning_content":"r"},
      "skip"])");
  EXPECT_EQ(responses_as_json(messages_to_input(messages)), responses_parsed(R"([
      {"type":"function_call_output","call_id":"c1","output":"a b"},
      {"type":"function_call_output","call_id":"","output":""},
      {"type":"function_call_output","call_id":"c2","output":"{\"k\":\"é\"}"},
      {"type":"function_call","call_id":"c3","name":"f","arguments":"{}"},
      {"role":"user","content":"odd role"},
      {"role":"user","content":[{"type":"input_image","image_url":"u1"},
         {"type":"input_image","image_url":"u2"}]},
      {"role":"assistant","content":[{"type":"output_text","text":"t"}]}])"));
}

// A chat-style tool is flattened, a null description is omitted and missing parameters become {},
// while strict is carried. A bare entry's input_schema becomes its parameters, and non-object
// entries are skipped.
TEST(ResponsesAdapter, ToolsAndPayloadOptions) {
  ordered_json tools = ordered_json::parse(R"([
      {"type":"function","function":{"name":"a","description":null,"strict":true}},
      {"name":"b","input_schema":{"type":"object"}}, 3])");
  EXPECT_EQ(responses_as_json(tools_to_responses(tools)), responses_parsed(R"([
      {"type":"function","name":"a","parameters":{},"strict":true},
      {"type":"function","name":"b","parameters":{"type":"object"}}])"));
  // When no entry is usable the result is null instead of an empty array.
  EXPECT_TRUE(tools_to_responses(ordered_json::array({1})).is_null());

  ordered_json format = ordered_json::parse(R"({"type":"json_object"})");
  ResponsesPayloadOptions options;
  // A zero max_output_tokens is left out. With null tools the body has no tools member either, and
  // the json_object format moves under text.format.
  options.max_output_tokens = 0;
  options.response_format = &format;
  ordered_json body =
      build_responses_payload("gpt-4o", ordered_json::array(), ordered_json(), options);
  EXPECT_EQ(responses_as_json(body), responses_parsed(R"({"model":"gpt-4o","input":[],
      "text":{"format":{"type":"json_object"}},"store":false})"));
}

// Reasoning items add nothing. output_text and refusal texts are concatenated ("Hi " + "no" = "Hi
// no"). The function_call's id becomes the tool call id, empty arguments become "{}", and
// Responses usage names are renamed to chat ones.
TEST(ResponsesAdapter, ResultMapping) {
  json result = responses_parsed(R"({"id":"r1","model":"gpt-6","status":"completed","output":[
      {"type":"reasoning","summary":[]},
      {"type":"message","content":[{"type":"output_text","text":"Hi "},
                                   {"type":"refusal","refusal":"no"}]},
      {"type":"function_call","id":"fc","name":"f","arguments":""}],
      "usage":{"input_tokens":5,"output_tokens":3,"total_tokens":8}})");
  EXPECT_EQ(responses_to_chat_completion(result), responses_parsed(R"({"id":"r1",
      "object":"chat.completion","model":"gpt-6","choices":[{"index":0,"message":{
      "role":"assistant","content":"Hi no","tool_calls":[{"id":"fc","type":"function",
      "function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],
      "usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})"));

  // A max_output_tokens cut maps to "length". With no output the content is null, and missing
  // usage is filled with zeros.
  json incomplete = responses_parsed(R"({"id":"r2","status":"incomplete",
      "incomplete_details":{"reason":"max_output_tokens"},"output":[]})");
  json mapped = responses_to_chat_completion(incomplete);
  EXPECT_EQ(mapped["choices"][0]["finish_reason"], "length");
  EXPECT_TRUE(mapped["choices"][0]["message"]["content"].is_null());
  EXPECT_EQ(mapped["usage"],
            responses_parsed(R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"));

  // A failed status with no detail maps to an error object with a fixed message and status 500.
  EXPECT_EQ(responses_to_chat_completion(responses_parsed(R"({"status":"failed"})")),
            responses_parsed(R"({"error":true,"message":"Responses request failed","status_code":500})"));
}

TEST(ResponsesAdapter, EventMappingGolden) {
  // Builds one expected chunk. A nullptr finish becomes a JSON null finish_reason.
  auto chunk = [](const char* delta, const char* finish) {
    return json{
        {"object", "chat.completion.chunk"},
        {"model", "m"},
        {"choices",
         json::array({json{{"index", 0},
                           {"delta", responses_parsed(delta)},
                           {"finish_reason", finish == nullptr ? json() : json(finish)}}})}};
  };
  // Two calls at output indexes 1 and 3; no completion event.
  std::vector<json> got = responses_stream_to_chat_chunks(events_of(R"([
      {"type":"response.output_text.delta","delta":"Hi"},
      {"type":"response.output_text.delta","delta":""},
      {"type":"response.reasoning_text.delta","delta":"r"},
      {"type":"response.output_item.added","output_index":1,"item":{"type":"message"}},
      {"type":"response.output_item.added","output_index":1,
       "item":{"type":"function_call","id":"fc1","name":"f"}},
      {"type":"response.function_call_arguments.delta","output_index":3,"delta":"{}"},
      {"type":"response.function_call_arguments.delta","output_index":1,"delta":"{"},
      {"type":"response.some_future_event"}, 5])"),
                                                          "m");
  std::vector<json> expected = {
      chunk(R"({"content":"Hi"})", nullptr),
      chunk(R"({"reasoning_content":"r"})", nullptr),
      chunk(R"({"tool_calls":[{"index":0,"id":"fc1","type":"function",
                "function":{"name":"f","arguments":""}}]})",
            nullptr),
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]})", nullptr),
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{"}}]})", nullptr),
      chunk("{}", "tool_calls"),
  };
  EXPECT_EQ(got, expected);

  // A completion event: the response's model when none was given, usage, no extra finish chunk.
  got = responses_stream_to_chat_chunks(events_of(R"([
      {"type":"response.completed","response":{"model":"gpt-6","status":"completed",
       "usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}},
      {"type":"response.output_text.delta","delta":"late"}])"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["model"], "gpt-6");
  EXPECT_EQ(got[0]["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(got[0]["usage"]["total_tokens"], 3);

  // Failures end the stream.
  got = responses_stream_to_chat_chunks(events_of(R"([
      {"type":"error","error":{"message":"bad","code":"c1","type":"t"}},
      {"type":"response.output_text.delta","delta":"never"}])"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], responses_parsed(R"({"error":{"message":"bad","code":"c1","type":"t"},
      "message":"bad","status_code":500})"));
  // A failed response with no message gets the generic text.
  got = responses_stream_to_chat_chunks(events_of(R"([{"type":"response.failed","response":{}}])"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"], "Responses stream error");
  // An element already shaped as an error chunk passes through as is, keeping status_code 0.
  got = responses_stream_to_chat_chunks(
      events_of(R"([{"error":{"message":"x"},"message":"x","status_code":0}])"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status_code"], 0);
}

}  // namespace
}  // namespace kiv
