/*
 * Tests the chat-completion bot family against local fake servers. The areas covered are the
 * streamed tool-calling road reached through the bot factory, the plain reply road with its
 * sessions, retries and in-chat commands, image questions and image creation, the legacy
 * completion bot, and the Azure variant. ChatGPTBotTest installs a global config pointing at a
 * FakeOpenAIServer before each test and an empty one after it, so each bot sees only its own
 * test's settings. Answers are queued on the fake in the order requests will consume them, and the
 * recorded requests are inspected afterwards. Backoff sleeps are swapped for a hook that records
 * each wait, so retry schedules are compared as lists of durations without real delays.
 * AzureBotTest instead routes handlers on a TestHttpServer and records every request under a
 * mutex.
 */
#include "models/chatgpt/chat_gpt_bot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/protocol/message_codec.h"
#include "config/config.h"
#include "models/bot_factory.h"
#include "models/openai/open_ai_bot.h"
#include "support/chunk_assembly.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ClosedPort;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeOpenAIServer;
using testing_support::FakeResponsesTurn;
using testing_support::FakeToolCall;
using testing_support::FakeUsage;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::RecordedRequest;
using testing_support::TempDir;
using testing_support::TestHttpServer;

// Replaces the process-wide config, so every bot built afterwards reads these settings; tests call
// it again to switch settings partway through.
void use_config(const json& data) { install_config(std::make_unique<Config>(data)); }

// Every bot type of this family, registered once for the whole test program.
const bool kRegistered = [] {
  // Runs during static initialization, before any test, so create_bot can find every type by name;
  // the returned true only gives the initializer a value to store.
  register_openai_bot_types();
  return true;
}();

// The default session id u1 is the id later tests pass to build_session when they inspect stored
// history.
Context text_context(const std::string& text, const std::string& session_id = "u1") {
  Context context(ContextType::TEXT, text);
  context.set("session_id", session_id);
  return context;
}

class ChatGPTBotTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(); }
  // Installs an empty config so settings pointing at this test's fake server do not reach the next
  // test.
  void TearDown() override { use_config(json::object()); }

  // json::update replaces top-level keys, so extra can override the model or base URL and add new
  // keys. The fake's base_url makes every default bot talk to fake_.
  void configure(const json& extra = json::object()) {
    json data = {{"open_ai_api_key", "sk-openai"},
                 {"open_ai_api_base", fake_.base_url()},
                 {"model", "gpt-4o-mini"},
                 {"kiv_lang", "en"}};
    data.update(extra);
    use_config(data);
  }

  // Creates the bot directly rather than through the factory, and swaps its backoff sleep for a
  // recorder that appends each requested wait to waits_. EXPECT_TRUE is used because gtest's fatal
  // assertions need a void function.
  std::unique_ptr<ChatGPTBot> make(std::optional<std::string> bot_type = std::nullopt) {
    auto bot = ChatGPTBot::create(std::move(bot_type));
    EXPECT_TRUE(bot) << (bot ? "" : bot.error().message);
    (*bot)->set_backoff_wait_for_test([this](milliseconds wait) { waits_.push_back(wait); });
    return std::move(*bot);
  }

  // Owned by the fixture, so each test starts with a fresh fake, an empty answer queue and an
  // empty request log.
  FakeOpenAIServer fake_;
  std::vector<milliseconds> waits_;
};

// ---- the agent road through the factory --------------------------------------------------

using testing_support::assemble;
using Assembled = testing_support::AssembledStream;

// One user message and two tools whose schemas are empty objects, enough for the fake to answer
// with calls to both tools.
ToolCallRequest weather_request() {
  ToolCallRequest request;
  request.messages.push_back(make_user_text_message("Weather in Paris and the time?"));
  request.tools = std::vector<ToolSchema>{
      {"get_weather", "Current weather", R"({"type":"object","properties":{}})"},
      {"get_time", "Current time", R"({"type":"object","properties":{}})"}};
  return request;
}

TEST_F(ChatGPTBotTest, FactoryBotStreamsTheChunkContract) {
  FakeChatTurn turn;
  turn.reasoning = {"Let me ", "look"};
  turn.content = {"Checking", "..."};
  // Each fragment goes out as a separate streamed delta. The checks below prove the assembler
  // joins them: the two argument pieces of call_1 become one complete JSON object, and "{" plus
  // "}" become "{}".
  turn.tool_calls = {FakeToolCall{"call_1", "get_weather", {"{\"ci", "ty\":\"Paris\"}"}},
                     FakeToolCall{"call_2", "get_time", {"{", "}"}}};
  turn.usage = FakeUsage{40, 9, 4};
  // The second argument is true here and false on the plain road, matching the stream field each
  // test checks in the sent body.
  fake_.enqueue(FakeAnswer::chat(turn, true));

  // Going through the registered factory shows that the openai type yields a bot exposing the
  // tool-calling interface.
  Result<std::unique_ptr<Bot>> bot = create_bot("openai");
  ASSERT_TRUE(bot) << bot.error().message;
  ToolCallingBot* tools = as_tool_calling(bot->get());
  ASSERT_NE(tools, nullptr);
  ChunkStreamPtr stream = tools->stream_with_tools(weather_request());
  Assembled got = assemble(*stream);

  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.reasoning, "Let me look");
  EXPECT_EQ(got.content, "Checking...");
  ASSERT_EQ(got.calls.size(), 2u);
  EXPECT_EQ(got.calls[0].id, "call_1");
  EXPECT_EQ(got.calls[0].arguments, "{\"city\":\"Paris\"}");
  EXPECT_EQ(got.calls[1].name, "get_time");
  EXPECT_EQ(got.calls[1].arguments, "{}");
  // The finish reason and usage come from the end of the stream; only the prompt and completion
  // token counts are checked.
  EXPECT_EQ(got.finish_reason, "tool_calls");
  ASSERT_TRUE(got.usage);
  EXPECT_EQ(got.usage->prompt_tokens, 40);
  EXPECT_EQ(got.usage->completion_tokens, 9);

  // The Bearer key comes from open_ai_api_key and the model from config, and streaming is on.
  RecordedRequest sent = fake_.last_request();
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-openai");
  EXPECT_EQ(sent.json()["model"], "gpt-4o-mini");
  EXPECT_EQ(sent.json()["stream"], true);
}

TEST_F(ChatGPTBotTest, StreamFailuresEndInOneErrorChunk) {
  // A single 429 must surface as exactly one error chunk that carries the HTTP status and the
  // vendor's message.
  fake_.enqueue(FakeAnswer::error(429, "Rate limit reached", "requests", "rate_limit_exceeded"));
  auto bot = create_bot("chatGPT");
  ASSERT_TRUE(bot);
  Assembled limited = assemble(*as_tool_calling(bot->get())->stream_with_tools(weather_request()));
  EXPECT_EQ(limited.errors, 1);
  ASSERT_TRUE(limited.error);
  EXPECT_EQ(limited.error->status_code, 429);
  EXPECT_NE(limited.error->message.find("Rate limit reached"), std::string::npos);

  // Nothing listens on this port, so the failure has no HTTP status and is reported as 0. The
  // message is checked as a prefix, because rfind at position 0 only matches at the start.
  ClosedPort closed;
  configure({{"open_ai_api_base", closed.base_url()}});
  auto unreachable = create_bot("openai");
  ASSERT_TRUE(unreachable);
  Assembled down =
      assemble(*as_tool_calling(unreachable->get())->stream_with_tools(weather_request()));
  EXPECT_EQ(down.errors, 1);
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->status_code, 0);
  EXPECT_EQ(down.error->message.rfind("Connection error: ", 0), 0u) << down.error->message;
}

// Two custom providers are configured, and the one with id nobase has no api_base.
TEST_F(ChatGPTBotTest, FactoryRowsBuildTheRightBots) {
  use_config({{"open_ai_api_key", "k"},
              {"custom_providers", json::array({{{"id", "p1"},
                                                 {"name", "P"},
                                                 {"api_key", "ck"},
                                                 {"api_base", fake_.base_url()},
                                                 {"model", "m-custom"}},
                                                {{"id", "nobase"}, {"api_key", "ck2"}}})}});
  struct Case {
    const char* type;
    bool ok;
    const char* kind;  // "chat", "azure", "legacy"
  } cases[] = {{"openai", true, "chat"},    {"chatGPT", true, "chat"},
               {"custom:p1", true, "chat"}, {"chatGPTOnAzure", true, "azure"},
               {"openAI", true, "legacy"},  {"custom:nobase", false, ""},
               {"Custom", false, ""},       {"OPENAI", false, ""}};
  // Type names match exactly. openAI builds the legacy OpenAIBot, while OPENAI and Custom are
  // rejected, and custom:nobase fails because its provider lacks api_base. Every bot that is built
  // exposes all three interfaces.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Result<std::unique_ptr<Bot>> bot = create_bot(c.type, std::string(c.type));
    ASSERT_EQ(bool(bot), c.ok) << (bot ? "" : bot.error().message);
    if (!c.ok) continue;
    Bot* b = bot->get();
    // An azure bot is not legacy and a legacy bot is not azure; chat kinds must be neither.
    EXPECT_EQ(dynamic_cast<AzureChatGPTBot*>(b) != nullptr, std::string(c.kind) == "azure");
    EXPECT_EQ(dynamic_cast<OpenAIBot*>(b) != nullptr, std::string(c.kind) == "legacy");
    EXPECT_NE(as_tool_calling(b), nullptr);
    EXPECT_NE(as_image_creating(b), nullptr);
    EXPECT_NE(as_text_completion(b), nullptr);
  }
  // The custom provider's own model and key go to its own base.
  auto custom = ChatGPTBot::create("custom:p1");
  ASSERT_TRUE(custom);
  // A custom:p1 bot reports custom mode and takes the provider's model rather than the global one.
  EXPECT_TRUE((*custom)->custom_mode());
  EXPECT_EQ((*custom)->args().model, "m-custom");
}

// ---- the plain road -------------------------------------------------------------------------

TEST_F(ChatGPTBotTest, PlainTextTurnKeepsTheSessionAndSendsTheArguments) {
  // request_timeout becomes the client's call timeout and is never copied into the body, while
  // temperature is copied.
  configure({{"request_timeout", 180}, {"temperature", 0.3}});
  auto bot = make();
  FakeChatTurn first;
  first.content = {"Hi there"};
  fake_.enqueue(FakeAnswer::chat(first, false));
  FakeChatTurn second;
  second.content = {"Still here"};
  fake_.enqueue(FakeAnswer::chat(second, false));

  Context c1 = text_context("hello");
  Reply r1 = bot->reply("hello", c1);
  EXPECT_EQ(r1.type, ReplyType::TEXT);
  EXPECT_EQ(r1.content, "Hi there");
  json body = fake_.last_request().json();
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("request_timeout"));
  EXPECT_FALSE(body.contains("timeout"));
  ASSERT_TRUE(bot->args().call_timeout());
  EXPECT_EQ(*bot->args().call_timeout(), seconds(180));

  // Per-turn overrides in the context: gpt_model replaces the model for this request and
  // openai_api_key replaces the Bearer key, while the first turn's exchange is still sent as
  // history.
  Context c2 = text_context("again");
  c2.set("gpt_model", "gpt-4.1");
  c2.set("openai_api_key", "sk-user");
  EXPECT_EQ(bot->reply("again", c2).content, "Still here");
  RecordedRequest sent = fake_.last_request();
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-user");
  json history = sent.json()["messages"];
  ASSERT_EQ(history.size(), 4u);  // system, hello, Hi there, again
  EXPECT_EQ(history[0]["role"], "system");
  EXPECT_EQ(history[2]["content"], "Hi there");
  EXPECT_EQ(sent.json()["model"], "gpt-4.1");
  // Both turns succeeded at once, so the backoff recorder saw no waits.
  EXPECT_TRUE(waits_.empty());
}

// The plain road follows the agent road's family rules: every GPT-5 and o-series model (and a
// per-turn model of those families) gets default sampling only; other models get the settings.
TEST_F(ChatGPTBotTest, ReasoningModelsSendNoSampling) {
  struct Case {
    const char* configured;
    const char* per_turn;  // "" = the configured model
    bool sampling;
  } cases[] = {
      {"gpt-5", "", false},        {"gpt-5.1", "", false},      {"gpt-5.2-chat", "", false},
      {"o3", "", false},           {"o4-mini", "", false},      {"O3-pro", "", false},
      {"o1-mini", "", false},      {"gpt-4o", "o3", false},     {"gpt-4o", "gpt-5.1", false},
      {"gpt-4o", "", true},        {"o3", "gpt-4.1", true},
  };
  // Worked cases: O3-pro shows the family match ignores case. gpt-4o with a per-turn o3 drops
  // sampling, while o3 with a per-turn gpt-4.1 keeps it, so a per-turn model decides whenever one
  // is given.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " / " + c.per_turn);
    configure({{"model", c.configured}});
    auto bot = make();
    FakeChatTurn turn;
    turn.content = {"ok"};
    fake_.enqueue(FakeAnswer::chat(turn, false));
    Context context = text_context("q");
    // An empty per_turn leaves gpt_model unset, so the configured model applies.
    if (*c.per_turn != '\0') context.set("gpt_model", c.per_turn);
    EXPECT_EQ(bot->reply("q", context).type, ReplyType::TEXT);
    json body = fake_.last_request().json();
    // The four sampling fields are either all present or all absent for a given case.
    for (const char* field : {"temperature", "top_p", "frequency_penalty", "presence_penalty"}) {
      EXPECT_EQ(body.contains(field), c.sampling) << field;
    }
  }
}

// Each row gives the status, the expected backoff waits, the fixed reply text and whether the
// session is wiped. 429, 500 and 408 retry twice with their own waits; 401 and 400 fail at once
// and clear the session.
TEST_F(ChatGPTBotTest, FailuresRetryWithTheTableWaitsAndTexts) {
  struct Case {
    int status;
    std::vector<milliseconds> waits;
    const char* text;
    bool session_cleared;
  } cases[] = {
      {429,
       {seconds(20), seconds(20)},
       "You're asking too fast. Please take a short break and try again.",
       false},
      {500, {seconds(10), seconds(10)}, "Please ask me again", false},
      {408, {seconds(5), seconds(5)}, "I didn't receive your message", false},
      {401, {}, "I'm a bit tired right now. Please try again later.", true},
      {400, {}, "I'm a bit tired right now. Please try again later.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    waits_.clear();
    // A new bot per row, so sessions left by earlier rows do not affect the size check.
    auto bot = make();
    // A stored exchange first, to see whether the failure clears it.
    FakeChatTurn ok;
    ok.content = {"first answer"};
    fake_.enqueue(FakeAnswer::chat(ok, false));
    Context warmup = text_context("first");
    ASSERT_EQ(bot->reply("first", warmup).type, ReplyType::TEXT);
    // Counted after the warmup, so only the failing turn's attempts are compared.
    const size_t before = fake_.request_count();
    // Enqueues one failure per expected attempt, that is the retries plus the first try. For 429
    // that means three failures for the two 20 s waits.
    for (size_t i = 0; i <= c.waits.size(); ++i) {
      fake_.enqueue(FakeAnswer::error(c.status, "vendor says no", "server_error"));
    }
    Context context = text_context("second");
    Reply reply = bot->reply("second", context);
    EXPECT_EQ(reply.type, ReplyType::ERROR);
    EXPECT_EQ(reply.content, c.text);  // never the vendor's own text
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(fake_.request_count() - before, c.waits.size() + 1);
    // A cleared session holds only the system message; a kept one still has the warmup exchange,
    // so its size differs from 1.
    auto session = bot->sessions().build_session("u1");
    EXPECT_EQ(session->messages().size() == 1, c.session_cleared) << session->messages().size();
  }
}

TEST_F(ChatGPTBotTest, UnreachableVendorRetriesAsConnectionError) {
  ClosedPort closed;
  configure({{"open_ai_api_base", closed.base_url()}});
  auto bot = make();
  Context context = text_context("hello");
  Reply reply = bot->reply("hello", context);
  EXPECT_EQ(reply.type, ReplyType::ERROR);
  EXPECT_EQ(reply.content, "I can't reach your network");
  // Connection failures use the 5 s wait twice, so three attempts in all, followed by a fixed
  // reply text.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{seconds(5), seconds(5)}));
}

// Zero completion tokens make the reply an error that uses the returned content as its text. The
// question stays in the session but the answer is not stored.
TEST_F(ChatGPTBotTest, ZeroCompletionTokensIsAnErrorAndNotStored) {
  auto bot = make();
  FakeChatTurn turn;
  turn.content = {"content filtered"};
  turn.usage = FakeUsage{5, 0, 0};
  fake_.enqueue(FakeAnswer::chat(turn, false));
  Context context = text_context("q");
  Reply reply = bot->reply("q", context);
  EXPECT_EQ(reply.type, ReplyType::ERROR);
  EXPECT_EQ(reply.content, "content filtered");
  auto session = bot->sessions().build_session("u1");
  ASSERT_EQ(session->messages().size(), 2u);  // system + the question, no answer
  EXPECT_EQ(session->messages().back().role, "user");
}

TEST_F(ChatGPTBotTest, InChatCommandsAndUnsupportedTypes) {
  configure({{"clear_memory_commands", json::array({"#forget"})}});
  auto bot = make();
  // Creates sessions for u1 and u2 directly, so the commands below have something to clear.
  bot->sessions().session_query("hi", std::string("u1"));
  bot->sessions().session_query("hi", std::string("u2"));

  // #forget is the configured clear command; it clears only the sender u1's session, which leaves
  // u2's.
  Context forget = text_context("#forget");
  EXPECT_EQ(bot->reply("#forget", forget).content, "Memory cleared");
  EXPECT_EQ(bot->sessions().size(), 1u);
  // The built-in clear-all command works for any sender, even u3 with no session. It removes every
  // session and replies with INFO rather than TEXT.
  Context all = text_context("#清除所有", "u3");
  Reply cleared = bot->reply("#清除所有", all);
  EXPECT_EQ(cleared.type, ReplyType::INFO);
  EXPECT_EQ(cleared.content, "All memories cleared");
  EXPECT_EQ(bot->sessions().size(), 0u);

  Context video(ContextType::VIDEO, "/tmp/x.mp4");
  Reply unsupported = bot->reply("", video);
  EXPECT_EQ(unsupported.type, ReplyType::ERROR);
  EXPECT_EQ(unsupported.content, "Bot does not support message type VIDEO");
  // No request reached the fake: both commands and the unsupported VIDEO type are handled locally.
  EXPECT_EQ(fake_.request_count(), 0u);
}

// With open_ai_api_type set to responses, the openai bot sends plain calls to the Responses
// endpoint and joins its content pieces. A custom provider's bot ignores the setting and stays on
// chat completions with the provider's key.
TEST_F(ChatGPTBotTest, ResponsesSettingRoutesPlainCallsExceptInCustomMode) {
  configure({{"open_ai_api_type", "responses"},
             {"custom_providers",
              json::array({{{"id", "p1"}, {"api_key", "ck"}, {"api_base", fake_.base_url()}}})}});
  auto bot = make("openai");
  FakeResponsesTurn turn;
  turn.content = {"From ", "responses"};
  fake_.enqueue(FakeAnswer::responses(turn, false));
  Context context = text_context("hello");
  Reply reply = bot->reply("hello", context);
  EXPECT_EQ(reply.type, ReplyType::TEXT);
  EXPECT_EQ(reply.content, "From responses");
  EXPECT_EQ(fake_.last_request().path, "/v1/responses");

  auto custom = make("custom:p1");
  FakeChatTurn chat;
  chat.content = {"chat"};
  fake_.enqueue(FakeAnswer::chat(chat, false));
  Context again = text_context("hello");
  EXPECT_EQ(custom->reply("hello", again).content, "chat");
  EXPECT_EQ(fake_.last_request().path, "/v1/chat/completions");
  EXPECT_EQ(fake_.last_request().header("Authorization"), "Bearer ck");
}

// A sender's own OpenAI key (their per-user data) goes to OpenAI's endpoint only: a custom
// provider's host gets the provider's own key, on the text road and on the image road.
TEST_F(ChatGPTBotTest, SendersOwnKeyGoesOnlyToOpenAI) {
  // custom:p1 uses a listed provider, while plain custom uses the custom_api_key and
  // custom_api_base settings; both point at the fake.
  configure({{"custom_providers",
              json::array({{{"id", "p1"}, {"api_key", "ck"}, {"api_base", fake_.base_url()}}})},
             {"custom_api_key", "legacy-key"},
             {"custom_api_base", fake_.base_url()}});
  struct Case {
    const char* bot_type;
    bool image;
    const char* authorization;
  } cases[] = {
      {"custom:p1", false, "Bearer ck"},      {"custom:p1", true, "Bearer ck"},
      {"custom", false, "Bearer legacy-key"}, {"custom", true, "Bearer legacy-key"},
      {"openai", false, "Bearer sk-user"},    {"openai", true, "Bearer sk-user"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bot_type) + (c.image ? " image" : " text"));
    auto bot = make(c.bot_type);
    FakeChatTurn turn;
    turn.content = {"seen"};
    fake_.enqueue(FakeAnswer::chat(turn, false));
    const std::filesystem::path image = dir.path() / "q.png";
    // The file is written again for each image case, because the image road deletes the file after
    // answering, as the next test shows.
    if (c.image) testing_support::write_text(image, "png");
    Context context = c.image ? Context(ContextType::IMAGE, image.string()) : text_context("hi");
    // Set in every case, yet only the openai bot sends it as the Bearer key.
    context.set("openai_api_key", "sk-user");
    EXPECT_EQ(bot->reply("hi", context).content, "seen");
    EXPECT_EQ(fake_.last_request().header("Authorization"), c.authorization);
  }
}

TEST_F(ChatGPTBotTest, ImageQuestionSendsTheFileAndAlwaysRemovesIt) {
  auto bot = make();
  TempDir dir;
  // The upper-case extension still yields image/png in the data URL, so the extension check
  // ignores case.
  const std::filesystem::path image = dir.path() / "photo.PNG";
  testing_support::write_text(image, "\x89PNG-bytes");
  FakeChatTurn turn;
  turn.content = {"A cat"};
  fake_.enqueue(FakeAnswer::chat(turn, false));
  Context context(ContextType::IMAGE, image.string());
  Reply reply = bot->reply("", context);
  EXPECT_EQ(reply.type, ReplyType::TEXT);
  EXPECT_EQ(reply.content, "A cat");
  // The question file is removed after a successful answer.
  EXPECT_FALSE(std::filesystem::exists(image));
  json body = fake_.last_request().json();
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  // The vision request carries a fixed max_tokens of 1000 and the configured model. Its first
  // content part is the built-in prompt text and its second is the file as a base64 data URL.
  EXPECT_EQ(body["max_tokens"], 1000);
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "请描述这张图片的内容");
  EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["url"],
            "data:image/png;base64,iVBORy1ieXRlcw==");

  Context gone(ContextType::IMAGE, (dir.path() / "missing.jpg").string());
  Reply missing = bot->reply("", gone);
  EXPECT_EQ(missing.type, ReplyType::ERROR);
  EXPECT_EQ(missing.content, "Image file not found");

  const std::filesystem::path second = dir.path() / "b.jpg";
  testing_support::write_text(second, "jpg");
  // A 500 yields a prefixed error text, and the file is removed even though the call failed.
  fake_.enqueue(FakeAnswer::error(500, "boom", "server_error"));
  Context failing(ContextType::IMAGE, second.string());
  Reply failed = bot->reply("", failing);
  EXPECT_EQ(failed.type, ReplyType::ERROR);
  EXPECT_EQ(failed.content.value_or("").rfind("Image recognition failed: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(second));
}

// text_to_image picks the model sent in the body, which holds exactly prompt, n and model. The
// reply is an IMAGE_URL carrying the returned URL.
TEST_F(ChatGPTBotTest, ImageCreationUsesTheImageModelAndRetriesRateLimitOnce) {
  configure({{"text_to_image", "dall-e-3"}});
  auto bot = make();
  fake_.enqueue(FakeAnswer::json(testing_support::fake_image_result("https://img/1.png")));
  Context context(ContextType::IMAGE_CREATE, "a cat");
  Reply reply = bot->reply("a cat", context);
  EXPECT_EQ(reply.type, ReplyType::IMAGE_URL);
  EXPECT_EQ(reply.content, "https://img/1.png");
  json body = fake_.last_request().json();
  EXPECT_EQ(body, (json{{"prompt", "a cat"}, {"n", 1}, {"model", "dall-e-3"}}));

  // Two 429s and a single recorded 5 s wait show that the image road tries twice, then gives up
  // with its own fixed text.
  fake_.enqueue(FakeAnswer::error(429, "slow down", "requests"));
  fake_.enqueue(FakeAnswer::error(429, "slow down", "requests"));
  auto [ok, text] = bot->create_img("a dog");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "画图出现问题，请休息一下再问我吧");
  EXPECT_EQ(waits_, (std::vector<milliseconds>{seconds(5)}));
}

// ---- the legacy completion bot ----------------------------------------------------------------

TEST_F(ChatGPTBotTest, LegacyBotBuildsThePromptAndCleansTheAnswer) {
  // character_desc becomes the head of the prompt, followed by the end-of-text marker and a Q/A
  // frame around the question.
  configure({{"model", "gpt-3.5-turbo-instruct"}, {"character_desc", "Be kind."}});
  // Built directly, so the fixture's make does not apply and the wait recorder is set by hand.
  OpenAIBot bot;
  bot.set_backoff_wait_for_test([this](milliseconds wait) { waits_.push_back(wait); });
  fake_.enqueue(
      FakeAnswer::json(testing_support::fake_text_completion("  Hello<|endoftext|> friend \n")));
  Context context = text_context("hi");
  Reply reply = bot.reply("hi", context);
  EXPECT_EQ(reply.type, ReplyType::TEXT);
  // The marker is removed and the outer whitespace trimmed, so "  Hello<|endoftext|> friend \n"
  // becomes "Hello friend".
  EXPECT_EQ(reply.content, "Hello friend");
  RecordedRequest sent = fake_.last_request();
  EXPECT_EQ(sent.path, "/v1/completions");
  json body = sent.json();
  EXPECT_EQ(body["prompt"], "Be kind.<|endoftext|>\n\n\nQ: hi\nA: ");
  // A fixed max_tokens, and a stop sequence equal to the three-newline separator used inside the
  // prompt.
  EXPECT_EQ(body["max_tokens"], 1200);
  EXPECT_EQ(body["stop"], json::array({"\n\n\n"}));

  // A connection failure is not retried on this bot; a 429 is, twice.
  fake_.enqueue(FakeAnswer::error(429, "x", "requests"));
  // Three 429s cover three attempts: two 20 s waits, then the legacy bot's own rate-limit text.
  fake_.enqueue(FakeAnswer::error(429, "x", "requests"));
  fake_.enqueue(FakeAnswer::error(429, "x", "requests"));
  Context limited = text_context("again");
  Reply r = bot.reply("again", limited);
  EXPECT_EQ(r.type, ReplyType::ERROR);
  EXPECT_EQ(r.content, "提问太快啦，请休息一下再问我吧");
  EXPECT_EQ(waits_, (std::vector<milliseconds>{seconds(20), seconds(20)}));

  Context video(ContextType::VIDEO, "x");
  EXPECT_FALSE(bot.reply("", video).type);
}

// ---- Azure ---------------------------------------------------------------------------------

class AzureBotTest : public ::testing::Test {
 protected:
  // Azure defaults: the key, a base on the local server, the deployment id and the API version.
  // The tests expect these on the URL path, the api-key header and the api-version query.
  void configure(const json& extra = json::object()) {
    json data = {{"open_ai_api_key", "az-key"},
                 {"open_ai_api_base", server_.url("/")},
                 {"azure_deployment_id", "dep1"},
                 {"azure_api_version", "2024-10-21"},
                 {"model", "gpt-4o"},
                 {"kiv_lang", "en"}};
    data.update(extra);
    use_config(data);
  }
  // An empty config keeps this test's server URL out of later tests.
  void TearDown() override { use_config(json::object()); }

  // No backoff hook is set here; tests that expect waits install one themselves.
  std::unique_ptr<AzureChatGPTBot> make() {
    auto bot = AzureChatGPTBot::create();
    EXPECT_TRUE(bot);
    return std::move(*bot);
  }

  // The mutex guards seen_ because route handlers fill it while the test body reads it through
  // seen(), which returns a copy taken under the lock.
  void record(const HttpRequest& request) {
    std::lock_guard lock(mu_);
    seen_.push_back(request);
  }
  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Chat completions of the deployment "dep1" answer kChatAnswer; requests are recorded.
  void answer_chat_at_the_deployment();

  TestHttpServer server_;
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
};

// A non-streamed completion whose completion_tokens is nonzero, so the bot treats it as a normal
// answer.
const char kChatAnswer[] =
    R"({"id":"c","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"azure says hi"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

// Only this exact path answers, so a request built with another deployment or endpoint would not
// be recorded.
void AzureBotTest::answer_chat_at_the_deployment() {
  server_.route("POST", "/openai/deployments/dep1/chat/completions",
                [this](const HttpRequest& request, HttpResponse& response) {
                  record(request);
                  response = HttpResponse::text(200, kChatAnswer, "application/json");
                });
}

TEST_F(AzureBotTest, ChatGoesToTheDeploymentWithApiKeyAndVersion) {
  configure();
  answer_chat_at_the_deployment();
  auto bot = make();
  Context context = text_context("hi");
  Reply reply = bot->reply("hi", context);
  EXPECT_EQ(reply.content, "azure says hi");

  // The agent road and the vision question reach the same deployment the same way.
  ToolCallRequest request;
  request.messages.push_back(make_user_text_message("hi"));
  // call_with_tools and call_vision add the second and third recorded requests.
  LLMResponse answer = bot->call_with_tools(request);
  EXPECT_FALSE(answer.error);
  VisionResult vision = bot->call_vision("data:image/png;base64,AA==", "what?", std::nullopt);
  EXPECT_FALSE(vision.error) << vision.message;
  EXPECT_EQ(vision.content, "azure says hi");

  auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  // Every request authenticates with the api-key header alone, with no Bearer or HTTP-Referer
  // header, and carries the configured api-version.
  for (const HttpRequest& r : requests) {
    EXPECT_EQ(r.header("api-key"), "az-key");
    EXPECT_EQ(r.header("Authorization"), "");
    EXPECT_EQ(r.header("HTTP-Referer"), "");
    EXPECT_EQ(r.query_param("api-version"), "2024-10-21");
  }
}

// The deployment is not OpenAI: a sender's own OpenAI key never reaches it, on either road.
TEST_F(AzureBotTest, SendersOwnKeyNeverReachesTheDeployment) {
  configure();
  answer_chat_at_the_deployment();
  auto bot = make();
  TempDir dir;
  const std::filesystem::path image = dir.path() / "q.png";
  testing_support::write_text(image, "png");
  Context text = text_context("hi");
  Context picture(ContextType::IMAGE, image.string());
  // Both the text and the image context carry the sender's key, and each produces one request.
  for (Context* context : {&text, &picture}) {
    context->set("openai_api_key", "sk-user");
    EXPECT_EQ(bot->reply("hi", *context).content, "azure says hi");
  }
  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  for (const HttpRequest& r : requests) {
    EXPECT_EQ(r.header("api-key"), "az-key");
    EXPECT_EQ(r.header("Authorization"), "");
  }
}

TEST_F(AzureBotTest, ResponsesCallsGetNoApiVersion) {
  configure();
  // Constructed directly, with the deployment path already in its base, so endpoint names are
  // appended after it.
  AzureChatHTTPClient client("az-key", server_.url("/openai/deployments/dep1"), "2024-10-21", "");
  // A prefix route answers every POST with a body that suits both endpoints.
  server_.route_prefix("POST", "/", [this](const HttpRequest& request, HttpResponse& response) {
    record(request);
    response = HttpResponse::text(200, R"({"choices":[],"output":[]})", "application/json");
  });
  // The Responses call must carry no api-version at all.
  ASSERT_TRUE(client.responses({{"model", "gpt-4o"}, {"input", "x"}}));
  OpenAICallOptions own;
  own.extra_query = {{"api-version", "2025-01-01"}};
  // This call's own extra_query replaces the configured version instead of adding a second one,
  // which leaves exactly one query parameter.
  ASSERT_TRUE(client.chat_completions({{"model", "gpt-4o"}}, own));
  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/openai/deployments/dep1/responses");
  EXPECT_EQ(requests[0].query_param("api-version"), "");
  EXPECT_EQ(requests[1].query_param("api-version"), "2025-01-01");
  EXPECT_EQ(requests[1].query.size(), 1u);
}

// Each poll waits first: the `Retry-After` of the answer before it (at most 10 s), else 3 s.
TEST_F(AzureBotTest, DallE2SubmitsThenPollsAtMostFourTimes) {
  // Atomics and retry_mu are used because the handlers read these values while the test thread
  // changes them between runs.
  std::atomic<int> polls{0};
  std::atomic<int> succeed_on{3};
  std::mutex retry_mu;
  std::string retry_after = "1";
  // The submit answers 202 with an operation-location on the same server and a Retry-After taken
  // from retry_after.
  server_.route("POST", "/openai/images/generations:submit",
                [&, this](const HttpRequest& request, HttpResponse& response) {
                  record(request);
                  response = HttpResponse::text(202, R"({"id":"op1"})", "application/json");
                  response.headers.emplace_back("operation-location",
                                                server_.url("/operations/op1"));
                  std::lock_guard lock(retry_mu);
                  response.headers.emplace_back("retry-after", retry_after);
                });
  server_.route(
      "GET", "/operations/op1", [&, this](const HttpRequest& request, HttpResponse& response) {
        record(request);
        // Counts polls; the poll whose number equals succeed_on returns the image, and every other
        // poll reports running.
        const int n = ++polls;
        response = HttpResponse::text(
            200,
            n == succeed_on
                ? R"({"status":"succeeded","result":{"data":[{"url":"https://img/a.png"}]}})"
                : R"({"status":"running"})",
            "application/json");
      });
  // dall-e-2 uses the separate dalle base and key settings and the submit-then-poll flow.
  configure({{"text_to_image", "dall-e-2"},
             {"azure_openai_dalle_api_base", server_.url("/")},
             {"azure_openai_dalle_api_key", "dalle-key"}});
  auto bot = make();
  std::vector<milliseconds> waits;
  bot->set_backoff_wait_for_test([&waits](milliseconds wait) { waits.push_back(wait); });
  auto [ok, url] = bot->create_img("a boat");
  EXPECT_TRUE(ok);
  EXPECT_EQ(url, "https://img/a.png");
  auto requests = seen();
  ASSERT_EQ(requests.size(), 4u);  // submit + 3 polls
  // The submit carries its own fixed preview api-version rather than azure_api_version, the dalle
  // key, and a 256x256 single-image body.
  EXPECT_EQ(requests[0].query_param("api-version"), "2023-06-01-preview");
  EXPECT_EQ(requests[0].header("api-key"), "dalle-key");
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"prompt", "a boat"}, {"size", "256x256"}, {"n", 1}}));

  // Traced: the first poll waits the submit's Retry-After of 1 s. The poll answers carry no
  // Retry-After, so the next two waits fall back to 3 s, and the third poll succeeds.
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1), seconds(3), seconds(3)}));

  // Reset for a run that never succeeds.
  polls = 0;
  succeed_on = 99;
  waits.clear();
  {
    std::lock_guard lock(retry_mu);
    // 999 s is above the cap, so the first wait becomes 10 s.
    retry_after = "999";
  }
  auto [ok2, text] = bot->create_img("never");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(text, "Image generation failed");
  EXPECT_EQ(polls.load(), 4);
  // The bot stops after four polls with a fixed failure text; the waits are the capped 10 s, then
  // three 3 s waits.
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(10), seconds(3), seconds(3), seconds(3)}));
}

TEST_F(AzureBotTest, DallE2RefusesAnOperationOnAnotherHost) {
  server_.route("POST", "/openai/images/generations:submit",
                [](const HttpRequest&, HttpResponse& response) {
                  response = HttpResponse::text(202, "{}", "application/json");
                  // The operation-location names a different host than the configured base, and
                  // the bot reports failure instead of following it.
                  response.headers.emplace_back("operation-location", "http://127.0.0.2:1/steal");
                });
  configure({{"text_to_image", "dall-e-2"}});
  auto [ok, text] = make()->create_img("x");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "Image generation failed");
}

TEST_F(AzureBotTest, DallE3AnswersTheUrlOrTheVendorMessage) {
  std::atomic<int> status{200};
  server_.route("POST", "/openai/deployments/painter/images/generations",
                [&, this](const HttpRequest& request, HttpResponse& response) {
                  record(request);
                  response =
                      status == 200
                          ? HttpResponse::text(200, R"({"data":[{"url":"https://img/3.png"}]})",
                                               "application/json")
                          : HttpResponse::text(400, R"({"error":{"message":"content policy"}})",
                                               "application/json");
                });
  // dall-e-3 posts directly to the configured dalle deployment with the regular api-version and a
  // 1024x1024 standard-quality body.
  configure({{"text_to_image", "dall-e-3"}, {"azure_openai_dalle_deployment_id", "painter"}});
  auto bot = make();
  auto [ok, url] = bot->create_img("sun");
  EXPECT_TRUE(ok);
  EXPECT_EQ(url, "https://img/3.png");
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query_param("api-version"), "2024-10-21");
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"prompt", "sun"}, {"size", "1024x1024"}, {"quality", "standard"}}));

  // On a 400, the vendor's error message becomes the failure text.
  status = 400;
  auto [ok2, detail] = bot->create_img("sun");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(detail, "content policy");

  // An image model other than the two dall-e ones fails with a not-configured text.
  configure({{"text_to_image", "midjourney"}});
  auto [ok3, text] = make()->create_img("sun");
  EXPECT_FALSE(ok3);
  EXPECT_EQ(text, "Image generation failed: text_to_image is not configured");
}

}  // namespace
}  // namespace kiv
