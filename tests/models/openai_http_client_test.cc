/*
 * Checks the OpenAI-style HTTP client end to end against an in-process fake server, and also
 * checks its error mapping, time-out settings and gateway header rules. The fixture builds a fresh
 * client aimed at the fake for each call. Each test enqueues canned answers first, then makes a
 * call and inspects both the result and the request the fake recorded. Non-streamed calls return a
 * value or an error. Streamed calls never fail outright: they yield parsed events through `next`
 * until it returns false, and any failure arrives as one final JSON error chunk. Answers that hang
 * must be let go with `release_hangs` so the fake's handlers can finish.
 */
#include "models/openai/openai_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime_identity.h"
#include "config/config.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeOpenAIServer;
using testing_support::FakeResponsesTurn;
using testing_support::FakeToolCall;
using testing_support::RecordedRequest;

using namespace std::chrono_literals;

using testing_support::ClosedPort;

// Minimal chat body shared by most tests; ordered_json keeps the key order as written, and callers
// change only their own copy.
ordered_json chat_payload() {
  return ordered_json{{"model", "gpt-4o-mini"},
                      {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

// Pulls events until `next` returns false. When a stream fails, its error chunk is the last
// element, so the expected sizes below count it.
std::vector<json> drain(OpenAIStream& stream) {
  std::vector<json> events;
  json event;
  while (stream.next(event)) events.push_back(event);
  return events;
}

// Turns expected chunk texts into json for comparison. json::parse throws on bad text, so only
// valid JSON may be passed.
std::vector<json> parsed(const std::vector<std::string>& texts) {
  std::vector<json> out;
  for (const std::string& text : texts) out.push_back(json::parse(text));
  return out;
}

// Every test gets a fresh data root and a fresh fake server. `root_` is declared first, so it is
// built before the fake and torn down after it.
class OpenAIHTTPClientTest : public ::testing::Test {
 protected:
  // The default key is "sk-test". Passing std::nullopt or "" exercises the no-key cases. The
  // trailing "/" on the base must not double the separator: the recorded path stays
  // "/v1/chat/completions".
  OpenAIHTTPClient client(std::optional<std::string> key = std::string("sk-test")) const {
    OpenAIClientSettings settings;
    settings.api_key = std::move(key);
    settings.api_base = fake_.base_url() + "/";
    return OpenAIHTTPClient(std::move(settings));
  }

  // The events of one streamed call that the fake answers with `answer`.
  std::vector<json> stream_events(const FakeAnswer& answer) {
    // The fake answers in queue order, so the answer is enqueued before the stream is opened.
    fake_.enqueue(answer);
    OpenAIStream stream = client().chat_completions_stream(chat_payload());
    return drain(stream);
  }

  testing_support::TempDataRoot root_;
  FakeOpenAIServer fake_;
};

// ---- non-streaming -----------------------------------------------------------------------------

TEST_F(OpenAIHTTPClientTest, ChatCompletionAnswersTheVendorRecord) {
  FakeChatTurn turn;
  turn.content = {"Hello", " there"};
  // `false` makes the fake send one plain JSON completion instead of an event stream.
  fake_.enqueue(FakeAnswer::chat(turn, false));

  ordered_json payload = chat_payload();
  // A null field is dropped from the sent body rather than sent as null.
  payload["temperature"] = nullptr;
  payload["stream"] = true;  // the call decides
  auto answer = client().chat_completions(payload);

  // On failure, the error text is printed with the assertion.
  ASSERT_TRUE(answer) << answer.error().to_string();
  // The vendor record comes back unchanged, with no reshaping by the client.
  EXPECT_EQ(*answer, json::parse(turn.completion()));
  RecordedRequest request = fake_.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  json body = request.json();
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["model"], "gpt-4o-mini");
}

// The call key overrides the client key. An empty key, given per call or on the client, sends no
// Authorization header at all. Nothing is enqueued here, so the assertion relies on the fake
// answering successfully with an empty queue.
TEST_F(OpenAIHTTPClientTest, KeySelection) {
  struct Case {
    const char* name;
    std::optional<std::string> client_key;
    std::optional<std::string> call_key;
    std::string expected;  // "" = no Authorization header
  } cases[] = {
      {"client key", "sk-client", std::nullopt, "Bearer sk-client"},
      {"call key wins", "sk-client", "sk-call", "Bearer sk-call"},
      {"empty call key sends none", "sk-client", "", ""},
      {"no key at all", std::nullopt, std::nullopt, ""},
      {"empty client key", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAICallOptions options;
    options.api_key = c.call_key;
    ASSERT_TRUE(client(c.client_key).chat_completions(chat_payload(), options));
    RecordedRequest request = fake_.last_request();
    // Both presence and value are checked, because `header` returns "" for an absent header and
    // the value alone could not tell absence from an empty header.
    EXPECT_EQ(request.has_header("Authorization"), !c.expected.empty());
    EXPECT_EQ(request.header("Authorization"), c.expected);
  }
}

// The client's own key goes only to its own base: a call sent to another base carries the key it
// brings, or none.
TEST_F(OpenAIHTTPClientTest, OwnKeyStaysOnOwnBase) {
  // A second server stands for a base that is not the client's own.
  FakeOpenAIServer other;
  enum class Base { kClients, kClientsWrittenOut, kOther };
  struct Case {
    const char* name;
    Base base;
    std::optional<std::string> call_key;
    std::string expected;  // "" = no Authorization header
  } cases[] = {
      {"own base, own key", Base::kClients, std::nullopt, "Bearer sk-client"},
      {"own base given per call", Base::kClientsWrittenOut, std::nullopt, "Bearer sk-client"},
      {"other base, no key of its own", Base::kOther, std::nullopt, ""},
      {"other base with its key", Base::kOther, "sk-other", "Bearer sk-other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAICallOptions options;
    options.api_key = c.call_key;
    // The client's base carries a trailing slash and this one does not, so the own-base check must
    // ignore that difference to still send the client key.
    if (c.base == Base::kClientsWrittenOut) options.api_base = fake_.base_url();
    if (c.base == Base::kOther) options.api_base = other.base_url();
    ASSERT_TRUE(client("sk-client").chat_completions(chat_payload(), options));
    // Reads the request from whichever server the call went to.
    RecordedRequest request = (c.base == Base::kOther ? other : fake_).last_request();
    EXPECT_EQ(request.header("Authorization"), c.expected);
  }
}

TEST_F(OpenAIHTTPClientTest, PerCallBasePathHeadersAndQuery) {
  OpenAIClientSettings settings;
  settings.api_key = "sk-client";
  // Port 1 is never listened on, so a call that used this base instead of the per-call one would
  // fail the assertion.
  settings.api_base = "http://127.0.0.1:1/unused";
  settings.extra_headers = {{"X-Provider", "client"}, {"X-Client-Only", "1"}};
  OpenAIHTTPClient shared(settings);

  OpenAICallOptions options;
  options.api_base = fake_.http().url("/openai/deployments/d1//");
  // Header names match without regard to case. The call's "x-provider" replaces the client's
  // "X-Provider", headers found only on the client survive, and the call's Content-Type replaces
  // the default one.
  options.extra_headers = {{"x-provider", "call"}, {"Content-Type", "application/json; x=1"}};
  // The value with a space and an ampersand must come back whole as one parameter, so it is
  // encoded rather than pasted into the query.
  options.extra_query = {{"api-version", "2024-02-15-preview"}, {"q", "a b&c"}};
  options.path = "custom/chat";
  fake_.enqueue(FakeAnswer::chat(FakeChatTurn{}, false));
  ASSERT_TRUE(shared.chat_completions(chat_payload(), options));

  RecordedRequest request = fake_.last_request();
  // The base ends in "d1//" and the path is "custom/chat"; the result joins them with exactly one
  // slash.
  EXPECT_EQ(request.path, "/openai/deployments/d1/custom/chat");
  EXPECT_EQ(request.query_param("api-version"), "2024-02-15-preview");
  EXPECT_EQ(request.query_param("q"), "a b&c");
  EXPECT_EQ(request.header("X-Provider"), "call");
  EXPECT_EQ(request.header("X-Client-Only"), "1");
  EXPECT_EQ(request.header("Content-Type"), "application/json; x=1");
}

TEST_F(OpenAIHTTPClientTest, LegacyCompletionsAndImages) {
  // This enqueue names the endpoint it answers, so the answer waits for a request to the
  // completions path.
  fake_.enqueue(testing_support::kCompletionsEndpoint,
                FakeAnswer::json(testing_support::fake_text_completion("Once upon")));
  auto completion = client().completions(
      ordered_json{{"model", "gpt-3.5-turbo-instruct"}, {"prompt", "Tell"}, {"stream", true}});
  ASSERT_TRUE(completion);
  EXPECT_EQ((*completion)["choices"][0]["text"], "Once upon");
  RecordedRequest request = fake_.last_request();
  EXPECT_EQ(request.path, "/v1/completions");
  // The legacy endpoints remove `stream` entirely, whereas chat calls set it to false.
  EXPECT_FALSE(request.json().contains("stream"));

  auto image = client().images_generate(ordered_json{{"prompt", "a cat"}, {"n", 1}});
  ASSERT_TRUE(image);
  EXPECT_TRUE((*image)["data"][0]["url"].is_string());
  request = fake_.last_request();
  EXPECT_EQ(request.path, "/v1/images/generations");
  EXPECT_FALSE(request.json().contains("stream"));
}

// For each error answer, the test checks the status kept, the message taken from the body, and the
// class `wrap_http_error` assigns. A string `error` field becomes the message itself. A body that
// is not JSON is wrapped as {"raw": text} and serialized, so a 502 "Bad Gateway" reads {"raw":"Bad
// Gateway"}. The 403 case gets its class from the status alone.
TEST_F(OpenAIHTTPClientTest, ErrorStatusesRaiseWithTheVendorMessage) {
  struct Case {
    FakeAnswer answer;
    int status;
    std::string message;
    OpenAIErrorKind kind;
  } cases[] = {
      {FakeAnswer::error(400, "Invalid 'messages'", "invalid_request_error"), 400,
       "Invalid 'messages'", OpenAIErrorKind::kInvalidRequestError},
      {FakeAnswer::error(401, "Incorrect API key provided", "invalid_request_error",
                         "invalid_api_key"),
       401, "Incorrect API key provided", OpenAIErrorKind::kAuthenticationError},
      {FakeAnswer::error(429, "Rate limit reached", "requests", "rate_limit_exceeded"), 429,
       "Rate limit reached", OpenAIErrorKind::kRateLimitError},
      {FakeAnswer::error(500, "The server had an error", "server_error"), 500,
       "The server had an error", OpenAIErrorKind::kAPIError},
      {FakeAnswer::json(R"({"error":"quota exhausted"})", 403), 403, "quota exhausted",
       OpenAIErrorKind::kPermissionDeniedError},
      {FakeAnswer::text(502, "Bad Gateway"), 502, R"({"raw":"Bad Gateway"})",
       OpenAIErrorKind::kAPIError},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.enqueue(c.answer);
    auto answer = client().chat_completions(chat_payload());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status_code, c.status);
    EXPECT_EQ(answer.error().message, c.message);
    // `to_string` is always "HTTP <status>: <message>", for example "HTTP 429: Rate limit
    // reached".
    EXPECT_EQ(answer.error().to_string(), "HTTP " + std::to_string(c.status) + ": " + c.message);
    EXPECT_EQ(wrap_http_error(answer.error()).kind, c.kind);
  }
}

// Nothing listens on the closed port. Status 0 marks "no HTTP answer at all", the body stays
// empty, and the "Connection error: " prefix leads to the connection class.
TEST_F(OpenAIHTTPClientTest, UnreachableHostIsAConnectionError) {
  ClosedPort closed;
  OpenAICallOptions options;
  options.api_base = closed.base_url();
  auto answer = client().chat_completions(chat_payload(), options);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status_code, 0);
  EXPECT_EQ(answer.error().message.rfind("Connection error: ", 0), 0u) << answer.error().message;
  EXPECT_TRUE(answer.error().body().empty());
  EXPECT_EQ(wrap_http_error(answer.error()).kind, OpenAIErrorKind::kAPIConnectionError);
}

// The fake accepts the request and never replies. The 300 ms per-call limit turns this into status
// 408 with a "Request timed out: " prefix, which maps to the time-out class.
TEST_F(OpenAIHTTPClientTest, SilentServerTimesOut) {
  FakeAnswer hang;
  hang.hang = true;
  fake_.enqueue(hang);
  OpenAICallOptions options;
  options.timeout = 300ms;
  auto answer = client().chat_completions(chat_payload(), options);
  // Hangs are released before any assertion, so a failing ASSERT cannot leave the fake's handler
  // blocked.
  fake_.release_hangs();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status_code, 408);
  EXPECT_EQ(answer.error().message.rfind("Request timed out: ", 0), 0u) << answer.error().message;
  EXPECT_EQ(wrap_http_error(answer.error()).kind, OpenAIErrorKind::kTimeout);
}

// ---- streaming -----------------------------------------------------------------------------

TEST_F(OpenAIHTTPClientTest, StreamYieldsEveryChunkInOrder) {
  // Reasoning, text and two tool calls with argument fragments; `chunks()` lists the exact event
  // payloads the stream must yield.
  FakeChatTurn turn;
  turn.reasoning = {"Let me ", "think"};
  turn.content = {"Hel", "lo"};
  turn.tool_calls = {FakeToolCall{"call_1", "get_weather", {"{\"city\":", "\"Paris\"}"}},
                     FakeToolCall{"call_2", "get_time", {"{}"}}};
  FakeAnswer answer = FakeAnswer::chat(turn, true);
  // Seven-byte writes make events straddle reads, so the parser has to buffer partial lines across
  // them.
  answer.piece_bytes = 7;  // events split across reads
  fake_.enqueue(answer);

  OpenAIStream stream = client().chat_completions_stream(chat_payload());
  // Opening a stream is lazy: the request leaves only when `next` is first called.
  EXPECT_EQ(fake_.request_count(), 0u);  // nothing is sent before the first read
  EXPECT_EQ(drain(stream), parsed(turn.chunks()));
  json body = fake_.last_request().json();
  // A streamed call forces `stream` to true whatever the payload held.
  EXPECT_EQ(body["stream"], true);
}

TEST_F(OpenAIHTTPClientTest, ResponsesStreamYieldsTypedEvents) {
  FakeResponsesTurn turn;
  turn.reasoning = {"Plan"};
  turn.content = {"Done", "!"};
  turn.tool_calls = {FakeToolCall{"call_9", "lookup", {"{\"q\":", "1}"}}};
  // `true` makes the fake send the typed Responses events as a stream.
  fake_.enqueue(FakeAnswer::responses(turn, true));

  OpenAIStream stream =
      client().responses_stream(ordered_json{{"model", "gpt-5.4"}, {"input", "hi"}});
  std::vector<json> events = drain(stream);
  ASSERT_EQ(events.size(), turn.events().size());
  EXPECT_EQ(events.front()["type"], "response.created");
  EXPECT_EQ(events.back()["type"], "response.completed");
  // Responses streams go to their own path under the same base.
  EXPECT_EQ(fake_.last_request().path, "/v1/responses");
}

TEST_F(OpenAIHTTPClientTest, StreamEndsAtDoneAndSkipsMalformedEvents) {
  // CRLF line endings are accepted and the ": keep-alive" comment yields nothing. The malformed
  // event is skipped without an error chunk. "[DONE]" ends the stream, so {"n":3} after it is
  // never yielded.
  fake_.enqueue(FakeAnswer::raw_sse(
      ": keep-alive\r\n\r\ndata: {\"n\":1}\r\n\r\ndata: {broken\r\n\r\ndata: {\"n\":2}\r\n\r\n"
      "data: [DONE]\r\n\r\ndata: {\"n\":3}\r\n\r\n"));
  OpenAIStream stream = client().chat_completions_stream(chat_payload());
  EXPECT_EQ(drain(stream), (std::vector<json>{{{"n", 1}}, {{"n", 2}}}));
}

// Expected shape of a stream's error chunk. `code` and `type` are json so that "" can stand where
// the vendor gave none.
struct StreamErrorCase {
  const char* name;
  FakeAnswer answer;
  int status;
  std::string message;
  json code;
  json type;
};

// On a stream an HTTP error is not a failure of the call. It yields exactly one chunk holding
// `error` {message, code, type}, a top-level `message` and `status_code`. Exact equality shows
// that these cases carry no other keys, such as `transport` or `retry_after_ms`.
TEST_F(OpenAIHTTPClientTest, HttpErrorsBecomeOneErrorChunk) {
  StreamErrorCase cases[] = {
      {"429",
       FakeAnswer::error(429, "Rate limit reached for gpt-4o", "requests", "rate_limit_exceeded"),
       429, "Rate limit reached for gpt-4o", "rate_limit_exceeded", "requests"},
      {"401 without code", FakeAnswer::error(401, "Incorrect API key", "invalid_request_error"),
       401, "Incorrect API key", "", "invalid_request_error"},
      {"error as text", FakeAnswer::json(R"({"error":"overloaded"})", 503), 503, "overloaded", "",
       ""},
      {"not JSON", FakeAnswer::text(500, "Internal Server Error"), 500,
       R"({"raw":"Internal Server Error"})", "", ""},
  };
  for (StreamErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> events = stream_events(c.answer);
    ASSERT_EQ(events.size(), 1u);
    json expected = {{"error", {{"message", c.message}, {"code", c.code}, {"type", c.type}}},
                     {"message", c.message},
                     {"status_code", c.status}};
    EXPECT_EQ(events[0], expected);
  }
}

// A successful answer that is no API answer: the stream ends with one error chunk, and the
// non-streamed road fails, both with the same text.
TEST_F(OpenAIHTTPClientTest, ASuccessThatIsNotAnApiAnswerIsReportedOnBothRoads) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string shown;  // part of the body the message quotes; empty for none
  };
  // The message starts with a fixed phrase and "(HTTP 200", then names the content type in
  // parentheses and quotes the start of the body. An empty body or a lone end marker has nothing
  // to quote, and the bare number shows up as "42".
  Case cases[] = {
      {"an HTML page",
       FakeAnswer::text(200, "<html><body>Sign in to continue</body></html>", "text/html"),
       "text/html): <html><body>Sign in"},
      {"a record without choices", FakeAnswer::json(R"({"object":"list","data":[]})"),
       R"(application/json): {"object":"list")"},
      {"an empty body", FakeAnswer::text(200, ""), ""},
      {"only the end marker", FakeAnswer::raw_sse("data: [DONE]\n\n"), ""},
      {"plain words", FakeAnswer::text(200, "plain words"), "text/plain): plain words"},
      {"a bare number", FakeAnswer::json("42"), "42"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> events = stream_events(c.answer);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["status_code"], 200);
    const std::string message = events[0]["message"];
    EXPECT_EQ(message.rfind("The provider sent something that is not an API answer (HTTP 200", 0),
              0u)
        << message;
    if (!c.shown.empty()) EXPECT_NE(message.find(c.shown), std::string::npos) << message;
    EXPECT_EQ(events[0]["error"]["message"], message);

    // The same answer is enqueued again for the non-streamed call, whose error message must equal
    // the stream's text exactly.
    fake_.enqueue(c.answer);
    auto answer = client().chat_completions(chat_payload());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status_code, 200);
    EXPECT_EQ(answer.error().message, message);
  }
  // What the API does send passes the non-streamed road: an error record, a block message, a
  // Responses record.
  fake_.enqueue(FakeAnswer::json(R"({"error":{"message":"quota"}})"));
  // Passing means the result holds a value, so a 200 error record is handed back to the caller
  // rather than raised.
  EXPECT_TRUE(client().chat_completions(chat_payload()));
  fake_.enqueue(FakeAnswer::json(R"({"role":"assistant","content":[]})"));
  EXPECT_TRUE(client().chat_completions(chat_payload()));
  fake_.enqueue(FakeAnswer::json(R"({"id":"resp_1","output":[]})"));
  EXPECT_TRUE(client().responses(chat_payload()));
}

// The fake closes the connection after two events without sending "[DONE]". That abrupt end is
// reported as a third chunk with status 0, the "Stream interrupted: " prefix and an empty code,
// unlike a clean end, which yields nothing more.
TEST_F(OpenAIHTTPClientTest, StreamCutMidwayEndsWithInterruptedChunk) {
  FakeChatTurn turn;
  turn.content = {"a", "b", "c"};
  FakeAnswer answer = FakeAnswer::chat(turn, true);
  answer.cut_after = 2;
  fake_.enqueue(answer);

  OpenAIStream stream = client().chat_completions_stream(chat_payload());
  std::vector<json> events = drain(stream);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json::parse(turn.chunks()[0]));
  EXPECT_EQ(events[1], json::parse(turn.chunks()[1]));
  const json& error = events[2];
  EXPECT_EQ(error["status_code"], 0);
  EXPECT_EQ(error["message"].get<std::string>().rfind("Stream interrupted: ", 0), 0u) << error;
  EXPECT_EQ(error["error"]["message"], error["message"]);
  EXPECT_EQ(error["error"]["code"], "");
}

// A refused connection on a stream gives one chunk with status 0 and the same "Connection error: "
// prefix as the non-streamed road.
TEST_F(OpenAIHTTPClientTest, StreamTransportFailuresBecomeOneErrorChunk) {
  ClosedPort closed;
  OpenAICallOptions refused;
  refused.api_base = closed.base_url();
  OpenAIStream stream = client().chat_completions_stream(chat_payload(), refused);
  std::vector<json> events = drain(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status_code"], 0);
  EXPECT_EQ(events[0]["message"].get<std::string>().rfind("Connection error: ", 0), 0u);

  // Silence after the first event: a failure while reading, not a time-out of the request.
  FakeAnswer silent = FakeAnswer::sse({R"({"n":1})"});
  silent.hang = true;
  silent.hang_after_events = 1;
  fake_.enqueue(silent);
  OpenAICallOptions quick;
  quick.timeout = 300ms;
  OpenAIStream slow = client().chat_completions_stream(chat_payload(), quick);
  events = drain(slow);
  fake_.release_hangs();
  // Because an event had already arrived, the 300 ms limit reports status 0 with "Stream error: "
  // rather than the 408 "Request timed out: " of a request that never got an answer.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json({{"n", 1}}));
  EXPECT_EQ(events[1]["status_code"], 0);
  EXPECT_EQ(events[1]["message"].get<std::string>().rfind("Stream error: ", 0), 0u) << events[1];
}

// A provider that stays silent ends the stream with a time-out, however it keeps silent: it
// accepts and sends nothing, stalls after some text, or sends only comment lines (which are not
// progress). Each failure is a transport failure, which the agent loop retries.
TEST_F(OpenAIHTTPClientTest, SilentProvidersMeetTheConfiguredTimeOuts) {
  OpenAIClientSettings settings;
  settings.api_key = "sk-test";
  settings.api_base = fake_.base_url();
  settings.first_byte_timeout = 300ms;
  settings.idle_timeout = 400ms;
  // Streaming calls work on a const client. The limits in the messages below come straight from
  // these settings: 300 ms before the first byte and 400 ms between data.
  const OpenAIHTTPClient quick(settings);

  FakeAnswer hung;
  hung.hang = true;
  FakeChatTurn turn;
  turn.content = {"Some ", "text"};
  FakeAnswer stalled = FakeAnswer::chat(turn, true);
  stalled.hang = true;
  stalled.hang_after_events = 1;
  struct Case {
    const char* name;
    FakeAnswer answer;
    // The number of data events yielded before the time-out chunk.
    size_t events_before;
    std::string message;
  } cases[] = {
      {"accepts and sends nothing", hung, 0, "no answer within 300 ms"},
      {"stalls after some text", stalled, 1, "no data for 400 ms"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.enqueue(c.answer);
    OpenAIStream stream = quick.chat_completions_stream(chat_payload());
    std::vector<json> events = drain(stream);
    ASSERT_EQ(events.size(), c.events_before + 1);
    const json& error = events.back();
    // `transport` marks the error as a transport failure, unlike the HTTP error chunks, which lack
    // that key.
    EXPECT_EQ(error["transport"], true) << error;
    EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos) << error;
  }
  fake_.release_hangs();

  // Only comment lines, for ever (until the client goes away).
  testing_support::TestHttpServer chatter;
  // A bare server that sends only comment lines every 20 ms. `write` or `wait` returning false
  // means the client has gone, which ends the handler.
  chatter.route("POST", "/v1/chat/completions",
                [](const testing_support::HttpRequest&, testing_support::HttpResponse& out) {
                  out.headers.emplace_back("Content-Type", "text/event-stream");
                  out.stream = [](testing_support::BodyWriter& writer) {
                    for (int i = 0; i < 3000; ++i) {  // 60 s at most: a guard, never reached
                      if (!writer.write(": keep-alive\n\n")) return;
                      if (!writer.wait(20ms)) return;
                    }
                  };
                });
  OpenAICallOptions elsewhere;
  // The route is "/v1/chat/completions", so the base must end in "/v1" for the client's path to
  // reach it.
  elsewhere.api_base = chatter.url("/v1");
  OpenAIStream stream = quick.chat_completions_stream(chat_payload(), elsewhere);
  std::vector<json> events = drain(stream);
  // The comments keep arriving yet reset no idle timer, so the stream still ends after 400 ms with
  // the idle message.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["transport"], true) << events[0];
  EXPECT_NE(events[0]["message"].get<std::string>().find("no data for 400 ms"), std::string::npos)
      << events[0];
}

// A call's own bound on its whole time ends a stream that keeps sending events.
TEST_F(OpenAIHTTPClientTest, ACallsTimeLimitEndsAnEndlessStream) {
  // `{n}` in the pattern is replaced by a running counter starting at 0 (the drop test below reads
  // {"n":0} first). With no trailing events, the stream never idles.
  FakeAnswer endless = FakeAnswer::sse({});
  endless.endless_pattern = R"({"n":{n}})";
  fake_.enqueue(endless);
  OpenAICallOptions bounded;
  // Only the bound on the call's whole time can end this stream.
  bounded.total_timeout = 500ms;
  OpenAIStream stream = client().chat_completions_stream(chat_payload(), bounded);
  std::vector<json> events = drain(stream);
  // Checked first, because `back()` on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  const json& error = events.back();
  EXPECT_EQ(error["transport"], true) << error;
  EXPECT_NE(error["message"].get<std::string>().find("timed out"), std::string::npos) << error;
}

// The settings give the time-outs (seconds, fractions allowed); what they leave out keeps its
// default.
TEST(ModelTimeoutSettingsTest, ReadFromTheConfiguration) {
  // Gives `conf()` a fresh place to keep these settings.
  testing_support::TempDataRoot root;
  conf().set("model_connect_timeout", 2.5);
  conf().set("model_idle_timeout", 0.3);
  // Zero leaves the default in place, as does the first-byte limit, which is not set at all.
  conf().set("model_call_timeout", 0);
  OpenAIClientSettings settings;
  apply_model_timeouts(settings);
  // Seconds become milliseconds: 2.5 gives 2500 ms, and 0.3 gives 300 ms.
  EXPECT_EQ(settings.connect_timeout, 2500ms);
  EXPECT_EQ(settings.first_byte_timeout, std::chrono::seconds(DEFAULT_FIRST_BYTE_TIMEOUT));
  EXPECT_EQ(settings.idle_timeout, 300ms);
  EXPECT_EQ(settings.total_timeout, std::chrono::seconds(DEFAULT_CALL_TIMEOUT));
  EXPECT_LT(DEFAULT_CONNECT_TIMEOUT, 100);  // tens of seconds, not minutes
  EXPECT_LT(DEFAULT_FIRST_BYTE_TIMEOUT, 100);
  EXPECT_LT(DEFAULT_IDLE_TIMEOUT, 100);
}

// A rate-limit answer carries the wait the provider asked for.
TEST_F(OpenAIHTTPClientTest, RetryAfterReachesTheErrorChunk) {
  // Header names match in any case. "Retry-After" is read as seconds (1 gives 1000 ms, 0.5 gives
  // 500 ms) and "retry-after-ms" as milliseconds. A date value adds no `retry_after_ms` key, so
  // `value` falls back to null.
  struct Case {
    const char* name;
    std::string header;
    std::string value;
    json expected;
  } cases[] = {
      {"seconds", "Retry-After", "1", 1000},
      {"fractional seconds", "retry-after", "0.5", 500},
      {"milliseconds", "retry-after-ms", "250", 250},
      {"a date is not read", "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnswer limited = FakeAnswer::error(429, "Rate limit reached", "requests");
    limited.headers.emplace_back(c.header, c.value);
    std::vector<json> events = stream_events(limited);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["status_code"], 429);
    EXPECT_EQ(events[0].value("retry_after_ms", json()), c.expected) << events[0];
  }
}

// The block ends the stream after one event. The fake must then see within 30 s that the client
// stopped reading, so dropping a stream closes its connection instead of leaving it open.
TEST_F(OpenAIHTTPClientTest, DroppingAStreamClosesTheConnection) {
  FakeAnswer endless = FakeAnswer::sse({});
  endless.endless_pattern = R"({"n":{n}})";
  fake_.enqueue(endless);
  {
    OpenAIStream stream = client().chat_completions_stream(chat_payload());
    json event;
    ASSERT_TRUE(stream.next(event));
    EXPECT_EQ(event, json({{"n", 0}}));
  }
  EXPECT_TRUE(fake_.wait_for_abandoned_streams(1, 30s));
}

// The second `next` blocks on a server that has gone silent. Whether `cancel` lands before or
// during that read, `next` returns false with no error chunk, and it keeps returning false
// afterwards.
TEST_F(OpenAIHTTPClientTest, CancelFromAnotherThreadEndsTheStream) {
  FakeAnswer silent = FakeAnswer::sse({R"({"n":1})"});
  silent.hang = true;
  silent.hang_after_events = 1;
  fake_.enqueue(silent);

  OpenAIStream stream = client().chat_completions_stream(chat_payload());
  json event;
  ASSERT_TRUE(stream.next(event));
  std::jthread canceller([&stream] { stream.cancel(); });
  EXPECT_FALSE(stream.next(event));
  canceller.join();
  EXPECT_FALSE(stream.next(event));
  fake_.release_hangs();
}

TEST_F(OpenAIHTTPClientTest, StreamedCallsInARowShareOneConnection) {
  // One client serves both calls, so they can share its pooled connection.
  const OpenAIHTTPClient c = client();
  for (int call = 0; call < 2; ++call) {
    fake_.enqueue(FakeAnswer::streamed_text("Hi"));
    OpenAIStream stream = c.chat_completions_stream(chat_payload());
    EXPECT_FALSE(drain(stream).empty());
    // The answer ends at [DONE]; the worker still reads the end of the body.
    ASSERT_TRUE(wait_for_stream_workers_idle_for_test(30s));
  }
  const std::vector<RecordedRequest> requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A nonzero port keeps the equality below from passing trivially as 0 == 0.
  EXPECT_NE(requests[0].client_port, 0);
  EXPECT_EQ(requests[0].client_port, requests[1].client_port);
}

// After "[DONE]" the peer either keeps sending or never closes the body. The caller still sees
// only the event before the marker. The worker then gives that connection up, so the next call has
// to open a new one.
TEST_F(OpenAIHTTPClientTest, APeerThatGoesOnAfterDoneLosesTheConnection) {
  struct Case {
    const char* name;
    bool hang;            // the body never ends
    std::string pattern;  // events keep coming
  };
  const Case cases[] = {{"keeps sending", false, std::string(4096, 'x')},
                        {"never ends the body", true, ""}};
  // `wait_for_abandoned_streams` takes a running total, so this count grows across the cases that
  // send an endless pattern.
  size_t abandoned = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnswer answer = FakeAnswer::sse({R"({"n":1})"});
    answer.after_done = true;
    answer.hang = c.hang;
    answer.endless_pattern = c.pattern;
    fake_.enqueue(answer);
    {
      OpenAIStream stream = client().chat_completions_stream(chat_payload());
      EXPECT_EQ(drain(stream), (std::vector<json>{{{"n", 1}}}));
    }
    // The fake would go on for a minute or more: the worker gives the connection up long before.
    ASSERT_TRUE(wait_for_stream_workers_idle_for_test(30s));
    if (!c.pattern.empty()) EXPECT_TRUE(fake_.wait_for_abandoned_streams(++abandoned, 30s));

    fake_.enqueue(FakeAnswer::streamed_text("Hi"));
    OpenAIStream next = client().chat_completions_stream(chat_payload());
    EXPECT_FALSE(drain(next).empty());
    const std::vector<RecordedRequest> requests = fake_.requests();
    ASSERT_GE(requests.size(), 2u);
    // Different client ports for the last two requests show that the spoiled connection was not
    // reused.
    EXPECT_NE(requests[requests.size() - 2].client_port, requests.back().client_port);
  }
  fake_.release_hangs();
}

// A stream built from ready chunks needs no network; it yields each chunk once and then ends.
TEST(OpenAIStreamTest, OfChunksYieldsThemAndEnds) {
  OpenAIStream stream = OpenAIStream::of_chunks({json{{"error", true}}});
  json event;
  ASSERT_TRUE(stream.next(event));
  EXPECT_EQ(event, json({{"error", true}}));
  EXPECT_FALSE(stream.next(event));
}

// ---- errors and gateway headers ----------------------------------------------------------------

TEST(OpenAIHTTPErrorTest, MessageComesFromTheBody) {
  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {{{"error", {{"message", "bad key"}, {"type", "auth"}}}}, "bad key"},
      {{{"error", "plain text"}}, "plain text"},
      {{{"detail", "x"}}, R"({"detail":"x"})"},
      {json::object(), "{}"},
      {{{"raw", std::string(600, 'a')}}, R"({"raw":")" + std::string(492, 'a')},
  };
  for (const Case& c : cases) {
    OpenAIHTTPError error(418, c.body);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.body(), c.body);
  }
  // An explicit third argument replaces the message derived from the body.
  OpenAIHTTPError explicit_message(500, json::object(), "given");
  EXPECT_EQ(explicit_message.to_string(), "HTTP 500: given");
}

// The message text matters only at status 0: "timed out" or "timeout" in any case gives the
// time-out class, and anything else gives the connection class. 408 is also a time-out, 400 and
// 422 are invalid requests, and 503 with "timeout" stays an API error, like 500 and the unmapped
// 302. Status, message and body pass through unchanged.
TEST(OpenAIHTTPErrorTest, MapsStatusesToClasses) {
  struct Case {
    int status;
    std::string message;
    OpenAIErrorKind kind;
  } cases[] = {
      {0, "Connection error: refused", OpenAIErrorKind::kAPIConnectionError},
      {0, "Request TIMED OUT", OpenAIErrorKind::kTimeout},
      {0, "read timeout", OpenAIErrorKind::kTimeout},
      {408, "", OpenAIErrorKind::kTimeout},
      {401, "", OpenAIErrorKind::kAuthenticationError},
      {403, "", OpenAIErrorKind::kPermissionDeniedError},
      {404, "", OpenAIErrorKind::kNotFoundError},
      {429, "", OpenAIErrorKind::kRateLimitError},
      {400, "", OpenAIErrorKind::kInvalidRequestError},
      {422, "", OpenAIErrorKind::kInvalidRequestError},
      {500, "", OpenAIErrorKind::kAPIError},
      {503, "timeout", OpenAIErrorKind::kAPIError},
      {302, "", OpenAIErrorKind::kAPIError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    OpenAICompatError error = map_http_error(c.status, c.message, json{{"k", 1}});
    EXPECT_EQ(error.kind, c.kind) << error_kind_name(error.kind);
    EXPECT_EQ(error.status_code, c.status);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(*error.body, json({{"k", 1}}));
  }
  // `wrap_http_error` uses `to_string` as its message, so an empty message still leaves "HTTP 429:
  // ".
  EXPECT_EQ(wrap_http_error(OpenAIHTTPError(429, json::object(), "")).message, "HTTP 429: ");
}

// Takes the list by value and returns it sorted, so the header comparisons below ignore order.
http::Headers sorted(http::Headers headers) {
  std::sort(headers.begin(), headers.end());
  return headers;
}

// Host matching ignores case and accepts the exact host or its subdomains. A host that only ends
// in the same letters, or that puts the name in front of another domain, gets nothing. Some
// entries match only under a prefixed host, not the bare domain. A path or non-URL text gets no
// headers. The empty environment keeps the desktop flag unset, so the client source reads
// "open-source".
TEST(GatewayHeadersTest, MatchesHostsAndTheirSubdomainsOnly) {
  testing_support::ScopedEnvironment env(Environment::Map{});
  const std::string token = gateway_session_token();
  // The user agent carries "/<version>" only when a version is known.
  const std::string agent = program_version().empty() ? "Vondrel" : "Vondrel/" + program_version();
  const http::Headers attribution = {{"HTTP-Referer", "https://vondrel.dev"},
                                     {"X-Title", "Vondrel"}};
  struct Case {
    std::string url;
    http::Headers expected;
  } cases[] = {
      {"https://openrouter.ai/api/v1", attribution},
      {"https://API.OpenRouter.ai/api/v1", attribution},
      {"https://notopenrouter.ai/api/v1", {}},
      {"https://openrouter.ai.evil.example/v1", {}},
      {"https://ai-gateway.vercel.sh/v1", attribution},
      {"https://eu.orcarouter.ai/v1", attribution},
      {"https://api.zentik.ai/v1",
       {{"X-Title", "Vondrel"}, {"X-Client-Source", "open-source"}, {"X-Client-OS", "linux"}}},
      {"https://zentik.ai/v1", {}},
      {"https://opencode.ai/zen/v1", {{"x-opencode-session", token}, {"User-Agent", agent}}},
      {"https://api.openai.com/v1", {}},
      {"/v1/chat/completions", {}},
      {"not a url at all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(sorted(resolve_host_headers(c.url)), sorted(c.expected));
  }
}

TEST(GatewayHeadersTest, DesktopClientSource) {
  // The desktop flag in the environment switches the client source header to "desktop".
  testing_support::ScopedEnvironment env(Environment::Map{{"KIV_DESKTOP", "1"}});
  EXPECT_EQ(http::find_header(resolve_host_headers("https://api.zentik.ai/v1"), "X-Client-Source"),
            "desktop");
}

// Without a session in scope, the token is 32 lowercase hex characters, stable for the whole
// process. A scoped identity that has a session derives the token from that identity instead. Each
// `use_identity` restores the previous identity when it leaves scope, and an identity without a
// session falls back to the process token.
TEST(GatewayHeadersTest, SessionTokenFollowsTheConversation) {
  const std::string process_id = gateway_session_token();
  EXPECT_EQ(process_id.size(), 32u);
  EXPECT_EQ(process_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(gateway_session_token(), process_id);
  {
    // sha256("agent-1:sess-9"), from sha256sum
    use_identity scope(RuntimeIdentity{"agent-1", "", "sess-9", ""});
    EXPECT_EQ(gateway_session_token(), "f7521f03d810d8bb0bf8c298c7e35b47");
  }
  {
    // Changing only the other identity fields, with the same session, gives a different token.
    use_identity scope(RuntimeIdentity{"", "u", "sess-9", ""});
    EXPECT_EQ(gateway_session_token(), "d4bfe45bb081427815e65b167b4851ea");
  }
  use_identity no_session(RuntimeIdentity{"agent-1", "", "", ""});
  EXPECT_EQ(gateway_session_token(), process_id);
}

TEST(ProgramVersionTest, DefaultsWhenTheFileIsMissing) {
  // Tests run beside no VERSION file.
  EXPECT_EQ(program_version(), "0.0.0");
}

}  // namespace
}  // namespace kiv
