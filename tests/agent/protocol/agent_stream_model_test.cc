/*
 * Exercises StreamModelCaller, the streaming model call with its retry, fallback, overflow and
 * reset handling. It runs against a ScriptedModel that replays queued replies and records each
 * request, and a FakeHost that stands in for the agent by holding the history, recording every
 * emitted event and counting compactions, memory flushes and image disabling. Each test queues
 * replies, runs call_llm_stream and checks the answer or error together with the recorded waits,
 * requests and events. The fixture swaps sleeping for a recorder and pins the language to English
 * so texts compare verbatim. The free functions for failure classification, wait computation,
 * catalog output caps, image markers and request message preparation are checked directly at the
 * end.
 */
#include "agent/protocol/agent_stream_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/protocol/agent_stream_memory.h"
#include "common/cancel_event.h"
#include "common/i18n.h"
#include "support/scripted_model.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::error_reply;
using testing_support::ScriptedModel;
using testing_support::ScriptedReply;
using testing_support::ScriptedRequest;
using testing_support::text_chunk;
using testing_support::text_reply;
using testing_support::tool_call_reply;

// Memory flusher double that records the shape of each flush request and always reports success,
// so overflow tests can check how often the history was handed to memory and with which reason.
class FakeMemory : public MemoryFlusher {
 public:
  bool flush_memory(const MessageList& messages, const std::optional<std::string>& user_id,
                    std::string_view reason, int max_messages,
                    ContextSummaryCallback on_summary) override {
    // Only counts and flags are kept, not the messages, so later changes the host makes to its
    // history don't alter what was recorded.
    calls.push_back({messages.size(), std::string(reason), max_messages, user_id.has_value(),
                     static_cast<bool>(on_summary)});
    return true;
  }
  struct Call {
    size_t message_count;
    std::string reason;
    int max_messages;
    bool had_user;
    bool had_callback;
  };
  std::vector<Call> calls;
};

// Host double: the caller reads and appends to its history, emits events through it and asks it to
// compact or drop images. Public fields let each test preset behaviour before the call and inspect
// the effects afterwards.
class FakeHost : public ModelCallHost {
 public:
  explicit FakeHost(LLMModel& model) : model_(model) {
    // Every host starts with one user message, so a history size of 1 after a call means nothing
    // was appended and 2 means one answer was.
    history.push_back(make_user_text_message("hello"));
  }

  MessageList& working_messages() override { return history; }
  LLMModel& model() override { return model_; }
  std::string system_prompt() override { return "You are a test agent."; }
  // Copies the history on each call, so every request reflects compactions made between attempts.
  PreparedMessages prepare_messages() override {
    PreparedMessages out;
    out.messages = history;
    out.carries_images = images_on;
    return out;
  }
  void disable_run_images() override {
    images_on = false;
    ++images_disabled;
  }
  std::optional<std::vector<ToolSchema>> tools_for_request() override { return tools; }
  void emit_event(const std::string& type, const json& data) override {
    events.push_back({type, data});
  }
  const CancelEvent* cancel_event() const override { return cancel.get(); }
  MemoryFlusher* memory_flusher() override { return memory_on ? &memory : nullptr; }
  // Compaction is simulated by dropping the oldest message. With compaction_succeeds false the
  // history is left as it is, and the caller must fall back to a reset.
  bool smart_compact_to_budget(std::string_view failure_text) override {
    compaction_texts.emplace_back(failure_text);
    if (!compaction_succeeds) return false;
    history.erase(history.begin());
    return true;
  }
  // A fixed estimate, so RequestShapeAndUsage can check that it reaches record_last_usage
  // unchanged.
  std::optional<int64_t> estimate_history_tokens() override { return 42; }
  void record_last_usage(const Usage& snapshot, std::optional<int64_t> estimate) override {
    last_usage = snapshot;
    last_estimate = estimate;
  }

  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& [type, data] : events) out.push_back(type);
    return out;
  }
  int count(const std::string& type) const {
    int n = 0;
    for (const auto& [t, data] : events) n += t == type;
    return n;
  }

  MessageList history;
  bool images_on = false;
  int images_disabled = 0;
  std::optional<std::vector<ToolSchema>> tools;
  std::vector<std::pair<std::string, json>> events;
  CancelEventPtr cancel;
  FakeMemory memory;
  bool memory_on = true;
  bool compaction_succeeds = true;
  std::vector<std::string> compaction_texts;
  std::optional<Usage> last_usage;
  std::optional<int64_t> last_estimate;

 private:
  LLMModel& model_;
};

class ModelCallTest : public ::testing::Test {
 protected:
  // The texts compared verbatim below are English ones; TearDown restores the default so
  // ChineseTexts cannot leak its language into later tests.
  void SetUp() override { i18n::resolve_language("en"); }
  void TearDown() override { i18n::reset_language_for_test(); }

  StreamModelCaller caller_for(FakeHost& host) {
    ModelCallSettings settings;
    // Waits are recorded in whole seconds, truncated by duration_cast, so 1500 ms would show as 1.
    // Tests that need millisecond precision build their own settings instead.
    settings.sleep = [this](std::chrono::milliseconds wait) {
      sleeps.push_back(
          static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    };
    return StreamModelCaller(host, settings);
  }
  static std::vector<std::string> model_names(const ScriptedModel& model) {
    std::vector<std::string> out;
    for (const ScriptedRequest& r : model.requests()) out.push_back(r.model_name);
    return out;
  }

  std::vector<int> sleeps;
};

TEST_F(ModelCallTest, RequestShapeAndUsage) {
  class CatalogModel : public ScriptedModel, public ModelCatalogSource {
   public:
    Result<CatalogModelMeta> catalog_model_meta() const override {
      // The request's max_tokens of 8192 below comes from the second field of this catalog entry.
      return CatalogModelMeta{200000, 8192};
    }
  } model;
  ScriptedReply reply = text_reply({"Hi", " there"});
  // A usage chunk after the two text chunks, so the first call has usage to record.
  reply.chunks.push_back(testing_support::usage_chunk(Usage{100, 20, 0, 30, 0, 0}));
  model.push(reply);
  model.push(tool_call_reply("c1", "read", R"({"path":"a"})"));
  FakeHost host(model);
  host.tools = std::vector<ToolSchema>{{"read", "Read a file", R"({"type":"object"})"}};
  StreamModelCaller caller = caller_for(host);

  auto answer = caller.call_llm_stream();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->text, "Hi there");
  EXPECT_EQ(answer->stop_reason, "stop");
  ASSERT_EQ(model.call_count(), 1u);
  ScriptedRequest request = model.requests()[0];
  EXPECT_EQ(request.temperature, 0);
  EXPECT_TRUE(request.stream);
  EXPECT_EQ(request.system, "You are a test agent.");
  EXPECT_EQ(request.max_tokens, 8192);
  ASSERT_TRUE(request.tools.has_value());
  EXPECT_EQ((*request.tools)[0].name, "read");
  // One message_update per text chunk, bracketed by start and end; the start event carries only
  // the role.
  EXPECT_EQ(host.event_types(), (std::vector<std::string>{"message_start", "message_update",
                                                          "message_update", "message_end"}));
  EXPECT_EQ(host.events[0].second, (json{{"role", "assistant"}}));
  ASSERT_EQ(host.history.size(), 2u);
  // The recorded snapshot fills in fields the chunk left at zero: the third becomes 120, which is
  // 100 + 20, and the fifth 70, which is 100 − 30. The estimate is the host's fixed 42.
  EXPECT_EQ(host.last_usage, (Usage{100, 20, 120, 30, 70, 1}));
  EXPECT_EQ(host.last_estimate, 42);

  auto second = caller.call_llm_stream();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->tool_calls.size(), 1u);
  EXPECT_EQ(second->stop_reason, "tool_calls");
  EXPECT_EQ(caller.run_usage(), (Usage{100, 20, 120, 30, 70, 1}));  // the second call had none
  // reset_run clears the accumulated usage, so the next run starts with none.
  caller.reset_run();
  EXPECT_FALSE(caller.run_usage().has_value());
}

// Four failures: the first attempt plus three retries, waiting 2, 4 and 6 s. After the last retry
// fails, the original message is returned as it is.
TEST_F(ModelCallTest, RetryableFailureWaitsTwoFourSixThenPassesOn) {
  ScriptedModel model;
  for (int i = 0; i < 4; ++i) model.push(error_reply("stream stalled: connection lost", 0));
  FakeHost host(model);
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "stream stalled: connection lost");
  EXPECT_EQ(sleeps, (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(model.call_count(), 4u);
  // Every attempt announces a message_start, but a failed attempt never gets a message_end.
  EXPECT_EQ(host.count("message_start"), 4);
  EXPECT_EQ(host.count("message_end"), 0);
  EXPECT_EQ(host.history.size(), 1u);  // nothing of the failed attempts is kept
}

// A provider's Retry-After is honoured, never beyond the usual wait, and every retry is announced
// to the user with its wait.
TEST_F(ModelCallTest, RetryAfterShortensTheWaitAndEveryRetryIsAnnounced) {
  ScriptedModel model;
  ScriptedReply limited = error_reply("Too many requests (Status: 429)", 429);
  limited.chunks.back().error->retry_after_ms = 1000;
  model.push(limited);
  ScriptedReply asks_long = error_reply("Too many requests (Status: 429)", 429);
  // Asks for an hour; the wait is capped at the usual 45 s for the second rate-limited retry.
  asks_long.chunks.back().error->retry_after_ms = 3600 * 1000;
  model.push(asks_long);
  model.push(error_reply("upstream connection reset", 502));
  model.push(text_reply({"at last"}));
  FakeHost host(model);
  std::vector<int64_t> waits_ms;
  ModelCallSettings settings;
  settings.sleep = [&](std::chrono::milliseconds wait) { waits_ms.push_back(wait.count()); };
  StreamModelCaller caller(host, settings);
  auto answer = caller.call_llm_stream();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->text, "at last");
  // 1000 ms honours the first Retry-After because it is below the usual 30 s. 45000 is the cap for
  // the second, and 6000 is the ordinary wait of the third retry, which was not rate limited.
  EXPECT_EQ(waits_ms, (std::vector<int64_t>{1000, 45000, 6000}));
  std::vector<json> notices;
  for (const auto& [type, data] : host.events) {
    if (type == "model_retry") notices.push_back(data);
  }
  ASSERT_EQ(notices.size(), 3u);
  // Notices number retries from 1, while retry_wait_seconds counts them from 0.
  EXPECT_EQ(notices[0]["attempt"], 1);
  EXPECT_EQ(notices[0]["max_retries"], 3);
  EXPECT_EQ(notices[0]["wait_seconds"], 1.0);
  EXPECT_EQ(notices[0]["rate_limited"], true);
  EXPECT_EQ(notices[0]["status"], 429);
  EXPECT_EQ(notices[0]["message"],
            "The model provider is rate limiting requests; retrying in 1 s (retry 1 of 3).");
  EXPECT_EQ(notices[1]["wait_seconds"], 45.0);
  EXPECT_EQ(notices[2]["rate_limited"], false);
  // rfind from position 0 is a prefix check: the message must start with the failure text.
  EXPECT_EQ(notices[2]["message"].get<std::string>().rfind("The model request failed (upstream "
                                                           "connection reset",
                                                           0),
            0u)
      << notices[2];
  EXPECT_NE(notices[2]["message"].get<std::string>().find("retrying in 6 s (retry 3 of 3)."),
            std::string::npos)
      << notices[2];
}

// The call's time budget: no retry starts whose wait would end beyond it, and the failure says so.
TEST_F(ModelCallTest, NoRetryOutlastsTheCallsTimeBudget) {
  ScriptedModel model;
  for (int i = 0; i < 4; ++i) model.push(error_reply("connection reset by peer", 0));
  FakeHost host(model);
  // The clock moves only inside sleep, so scripted requests take no time and elapsed time is the
  // sum of the waits.
  auto clock = std::chrono::steady_clock::time_point{};
  std::vector<int64_t> waits_ms;
  ModelCallSettings settings;
  settings.now = [&] { return clock; };
  settings.sleep = [&](std::chrono::milliseconds wait) {
    waits_ms.push_back(wait.count());
    clock += wait;
  };
  settings.max_call_time = std::chrono::seconds(10);
  StreamModelCaller caller(host, settings);
  auto answer = caller.call_llm_stream();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(waits_ms, (std::vector<int64_t>{2000, 4000}));  // 6 s spent; 6 more would reach 12
  EXPECT_EQ(model.call_count(), 3u);
  EXPECT_EQ(answer.error().message,
            "connection reset by peer (no further retry: the call has run 6 s, and "
            "model_call_timeout allows 10 s)");
  EXPECT_EQ(host.count("model_retry"), 2);
  // Each request may take only what is left of the budget.
  std::vector<int64_t> limits_ms;
  for (const ScriptedRequest& r : model.requests()) {
    limits_ms.push_back(r.time_limit ? r.time_limit->count() : -1);
  }
  // Each limit is the budget minus the time spent: 10000 at 0 s, 8000 after the 2 s wait, 4000
  // after 6 s.
  EXPECT_EQ(limits_ms, (std::vector<int64_t>{10000, 8000, 4000}));
}

// Whether a broken stream is retried depends on its class (a transport failure), not on words:
// curl's text for a cut transfer holds no retry marker.
TEST_F(ModelCallTest, TransportFailureOfTheStreamIsRetriedByItsClass) {
  const std::string cut =
      "Stream interrupted: request to 127.0.0.1 failed: transfer closed with outstanding read "
      "data remaining";
  // The text is the same in both rounds; only the error's transport flag differs, so the outcome
  // must follow that flag.
  for (bool transport : {true, false}) {
    sleeps.clear();
    ScriptedModel model;
    ScriptedReply broken = error_reply(cut, 0);
    broken.chunks.back().error->transport = transport;
    model.push(broken);
    model.push(text_reply({"whole"}));
    FakeHost host(model);
    StreamModelCaller caller = caller_for(host);
    auto answer = caller.call_llm_stream();
    if (transport) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->text, "whole");
      EXPECT_EQ(sleeps, (std::vector<int>{2}));
      EXPECT_EQ(model.call_count(), 2u);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_TRUE(sleeps.empty());
      EXPECT_EQ(model.call_count(), 1u);
    }
  }
}

TEST_F(ModelCallTest, RetriesThenTheFirstFallbackModelAnswers) {
  // A main model with two fallbacks, tried in that order.
  ScriptedModel model("main", {"backup-1", "backup-2"});
  for (int i = 0; i < 4; ++i) model.push(error_reply("connection reset by peer", 502));
  model.push(text_reply({"from backup"}));
  FakeHost host(model);
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->text, "from backup");
  // main uses all three retries before any switch; an ordinary failure does not move to a fallback
  // on its first occurrence.
  EXPECT_EQ(sleeps, (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(model_names(model),
            (std::vector<std::string>{"main", "main", "main", "main", "backup-1"}));
  ASSERT_EQ(host.count("model_fallback"), 1);
  auto it = std::find_if(host.events.begin(), host.events.end(),
                         [](const auto& e) { return e.first == "model_fallback"; });
  EXPECT_EQ(it->second["model"], "backup-1");
  // The reason gets the status appended in the " (Status: N)" form used throughout these messages.
  EXPECT_EQ(it->second["reason"], "connection reset by peer (Status: 502)");
  // The fallback is announced before the next attempt's message_start.
  EXPECT_EQ((it + 1)->first, "message_start");
}

TEST_F(ModelCallTest, RateLimitWithFallbackSwitchesWithoutWaiting) {
  // A 429 with a fallback available moves straight to backup-1 instead of waiting 30 s.
  ScriptedModel model("main", {"backup-1"});
  model.push(error_reply("Too Many Requests", 429));
  model.push(text_reply({"ok"}));
  FakeHost host(model);
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(model_names(model), (std::vector<std::string>{"main", "backup-1"}));
  EXPECT_EQ(host.count("model_fallback"), 1);
}

TEST_F(ModelCallTest, RateLimitWithoutUsableFallbackWaitsItOut) {
  struct Case {
    std::vector<std::string> chain;
    bool query_fails;
  } cases[] = {{{}, false}, {{"backup-1"}, true}};
  for (const auto& c : cases) {
    sleeps.clear();
    ScriptedModel model("main", c.chain);
    model.set_fallback_query_fails(c.query_fails);
    for (int i = 0; i < 3; ++i) model.push(error_reply("rate limit reached", 429));
    model.push(text_reply({"finally"}));
    FakeHost host(model);
    StreamModelCaller caller = caller_for(host);
    auto answer = caller.call_llm_stream();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, "finally");
    // Rate-limited waits of 30, 45 and 60 s, then the fourth attempt succeeds on main.
    EXPECT_EQ(sleeps, (std::vector<int>{30, 45, 60}));
  }
}

// The first overflow flushes memory and compacts, and the second request overflows again. A second
// overflow is not compacted; it flushes memory once more and resets the history.
TEST_F(ModelCallTest, OverflowCompactsOnceThenResets) {
  const std::string limit_text =
      "This model's maximum context length is 128000 tokens. However, you requested 130000 "
      "tokens (125904 in the messages, 4096 in the completion).";
  ScriptedModel model("main", {"backup-1"});
  model.push(error_reply(limit_text, 400));
  model.push(error_reply(limit_text, 400));
  FakeHost host(model);
  // The history becomes "older" then "hello", so one compaction leaves exactly one message.
  host.history.insert(host.history.begin(), make_user_text_message("older"));
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, context_overflow_reset_text());
  EXPECT_EQ(answer.error().message,
            "Sorry, the conversation history got too long and overflowed the context. I've reset "
            "the current context (your history is kept) — please describe your request again.");
  ASSERT_EQ(host.compaction_texts.size(), 1u);
  // Compaction receives the failure text tagged with [CONTEXT_OVERFLOW] and the status suffix.
  EXPECT_EQ(host.compaction_texts[0], "[CONTEXT_OVERFLOW] " + limit_text + " (Status: 400)");
  // The history is cleared on the second overflow, which is the reset the error text reports.
  EXPECT_TRUE(host.history.empty());
  EXPECT_EQ(model.call_count(), 2u);  // never a fallback model, never a back-off
  EXPECT_EQ(host.count("model_fallback"), 0);
  EXPECT_TRUE(sleeps.empty());
  // The whole history went to memory on each overflow.
  ASSERT_EQ(host.memory.calls.size(), 2u);
  // Two messages before compaction and one before the reset; the flush always asks for
  // max_messages 0 with no user id.
  EXPECT_EQ(host.memory.calls[0].message_count, 2u);
  EXPECT_EQ(host.memory.calls[0].reason, "overflow");
  EXPECT_EQ(host.memory.calls[0].max_messages, 0);
  EXPECT_FALSE(host.memory.calls[0].had_user);
  EXPECT_EQ(host.memory.calls[1].message_count, 1u);
}

// With compaction failing and memory_flusher returning null, the first overflow resets at once
// without a second request.
TEST_F(ModelCallTest, OverflowThatCannotBeCompactedResetsAtOnce) {
  ScriptedModel model;
  model.push(error_reply("prompt is too long: 250000 tokens > 200000 maximum", 400));
  FakeHost host(model);
  host.compaction_succeeds = false;
  host.memory_on = false;
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, context_overflow_reset_text());
  EXPECT_EQ(host.compaction_texts.size(), 1u);
  EXPECT_TRUE(host.history.empty());
}

TEST_F(ModelCallTest, OverflowCompactedThenAnswered) {
  ScriptedModel model;
  model.push(error_reply("context length exceeded", 400));
  model.push(text_reply({"short now"}));
  FakeHost host(model);
  host.history.insert(host.history.begin(), make_user_text_message("older"));
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, "short now");
  // Compaction left one message, and the answer to the retried request is appended to it.
  EXPECT_EQ(host.history.size(), 2u);  // compacted to one message, then the answer
}

// The tool_call_id marker with status 400 is a message format error. The history is cleared at
// once, with no memory flush or compaction, unlike an overflow.
TEST_F(ModelCallTest, BrokenToolPairingResetsWithoutRetryOrFallback) {
  ScriptedModel model("main", {"backup-1"});
  model.push(error_reply("messages: tool_call_id 'call_9' not found in preceding message", 400));
  FakeHost host(model);
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "Sorry, something went wrong with the earlier conversation. I've reset the current "
            "context (your history is kept) — please send your message again.");
  EXPECT_TRUE(host.history.empty());
  EXPECT_EQ(model.call_count(), 1u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(host.memory.calls.empty());
  EXPECT_TRUE(host.compaction_texts.empty());
}

// The same marker with status 500 is not a format error but a retryable failure, so the caller
// waits 2 s and keeps the history.
TEST_F(ModelCallTest, ToolPairingMarkerWithStatus500IsRetried) {
  ScriptedModel model;
  model.push(error_reply("tool_call_id lookup crashed", 500));
  model.push(text_reply({"recovered"}));
  FakeHost host(model);
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(sleeps, (std::vector<int>{2}));
  EXPECT_EQ(host.history.size(), 2u);
}

TEST_F(ModelCallTest, EveryModelFailingGivesTheCollectedFailures) {
  // Primary and two fallback models, the chain spent after one pass.
  ScriptedModel model("main", {"backup-1", "backup-2"}, 2);
  // 401, 404 and 403 are not retryable, so each model gets a single attempt with no wait before
  // the caller moves on.
  model.push(error_reply("invalid api key", 401));
  model.push(error_reply("model not found", 404));
  model.push(error_reply("quota exhausted", 403));
  FakeHost host(model);
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_FALSE(answer.has_value());
  // The error joins the localized headline, a newline, and each model's failure prefixed by its
  // name, separated by " | ".
  EXPECT_EQ(answer.error().message,
            "Sorry, the main model and every fallback model failed. Please check your model "
            "configuration or provider status.\n"
            "main: invalid api key (Status: 401) | "
            "backup-1: model not found (Status: 404) | "
            "backup-2: quota exhausted (Status: 403)");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(host.count("model_fallback"), 2);
  // No reset happens here, so the starting history is kept.
  EXPECT_EQ(host.history.size(), 1u);
}

// The localized forms of the three user-facing texts once the language is switched; TearDown
// switches back.
TEST_F(ModelCallTest, ChineseTexts) {
  i18n::resolve_language("zh");
  EXPECT_EQ(all_models_failed_text(),
            "抱歉，主模型与全部兜底模型均调用失败，请检查模型配置或供应商状态。");
  EXPECT_EQ(
      context_overflow_reset_text(),
      "抱歉，对话历史过长导致上下文溢出。我已重置当前上下文（历史记录仍然保留），请重新描述你的"
      "需求。");
  EXPECT_EQ(
      broken_history_reset_text(),
      "抱歉，之前的对话出现了问题。我已重置当前上下文（历史记录仍然保留），请重新发送你的消息。");
}

TEST_F(ModelCallTest, NonRetryableFailureOnPrimaryIsPassedOnUnchanged) {
  ScriptedModel model;
  // A reply with no chunks, only an error text.
  model.push(ScriptedReply{{}, "Bot x does not support call_with_tools. Please add the method."});
  FakeHost host(model);
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "Bot x does not support call_with_tools. Please add the method.");
  // Not retryable, so no wait is made.
  EXPECT_TRUE(sleeps.empty());
}

// The first empty answer triggers one more attempt; a second empty answer is accepted as it is,
// not retried.
TEST_F(ModelCallTest, EmptyAnswerIsRetriedOnce) {
  ScriptedModel model;
  model.push(text_reply({}));
  model.push(text_reply({}));
  FakeHost host(model);
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, "");
  EXPECT_EQ(model.call_count(), 2u);
  EXPECT_EQ(host.event_types(), (std::vector<std::string>{"message_start", "message_end",
                                                          "message_start", "message_end"}));
  // The first message_end is marked empty_retry, telling listeners that another attempt follows;
  // the last one has no such key.
  EXPECT_EQ(host.events[1].second["empty_retry"], true);
  EXPECT_FALSE(host.events[3].second.contains("empty_retry"));
}

// A failure while images are on turns them off once for the run, and the retry then goes out
// without a wait.
TEST_F(ModelCallTest, ImagesAreDroppedAfterALastingFailure) {
  ScriptedModel model;
  model.push(error_reply("image format unsupported", 400));
  model.push(text_reply({"described"}));
  FakeHost host(model);
  host.images_on = true;
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(host.images_disabled, 1);
  EXPECT_TRUE(sleeps.empty());
}

// The event is set before the call, so the stream stops with a cancelled error after one request.
// No fallback is tried although one is configured.
TEST_F(ModelCallTest, CancellationPassesThrough) {
  ScriptedModel model("main", {"backup-1"});
  ScriptedReply reply;
  for (int i = 0; i < 10; ++i) reply.chunks.push_back(text_chunk("x"));
  model.push(reply);
  FakeHost host(model);
  host.cancel = std::make_shared<CancelEvent>();
  host.cancel->set();
  StreamModelCaller caller = caller_for(host);
  auto answer = caller.call_llm_stream();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(is_cancelled_error(answer.error()));
  EXPECT_EQ(model.call_count(), 1u);
  EXPECT_EQ(host.count("model_fallback"), 0);
}

// A tool-pairing marker counts as a format error only with status 400, written "status: 400" or
// with the full-width colon. "4000" and the form without a colon do not match, and status 500
// makes it retryable instead.
TEST(FailureClassificationTest, Table) {
  struct Case {
    std::string text;
    bool overflow, format, retryable, rate_limit;
  } cases[] = {
      {"[context_overflow] whatever (status: 400)", true, false, false, false},
      {"this model's maximum context length is 8192 tokens", true, false, false, false},
      {"request_too_large", true, false, false, false},
      {"tool_use ids must be unique (status: 400, code: , type: )", false, true, false, false},
      {"invalid_request: tool_result block missing", false, true, false, false},
      {"tool_result missing (status: 4000)", false, false, false, false},
      {"tool_call_id (status: 500, code: , type: )", false, false, true, false},
      {"tool_calls error 状态400", false, false, false, false},
      {"tool_calls error 状态：400", false, true, false, false},
      {"upstream timed out", false, false, true, false},
      {"too many requests (status: 429)", false, false, true, true},
      {"rate limit exceeded", false, false, true, true},
      {"invalid api key (status: 401)", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_context_overflow(c.text), c.overflow) << c.text;
    EXPECT_EQ(is_message_format_error(c.text), c.format) << c.text;
    EXPECT_EQ(is_retryable_failure(c.text), c.retryable) << c.text;
    EXPECT_EQ(is_rate_limit_failure(c.text), c.rate_limit) << c.text;
  }
  // Ordinary waits go 2, 4, 6 s by zero-based retry index. Rate-limited ones go 30, 45, 60 and
  // stay at 60 beyond that, as index 5 shows.
  EXPECT_EQ(retry_wait_seconds(false, 0), 2);
  EXPECT_EQ(retry_wait_seconds(false, 2), 6);
  EXPECT_EQ(retry_wait_seconds(true, 0), 30);
  EXPECT_EQ(retry_wait_seconds(true, 1), 45);
  EXPECT_EQ(retry_wait_seconds(true, 2), 60);
  EXPECT_EQ(retry_wait_seconds(true, 5), 60);
  using std::chrono::milliseconds;
  // retry_wait takes the Retry-After in milliseconds, 0 meaning none, and uses the smaller of it
  // and the usual wait. For an ordinary second retry, 1500 ms is kept but 9000 ms falls to 4000.
  EXPECT_EQ(retry_wait(true, 0, 0), milliseconds(30000));      // nothing asked: the usual wait
  EXPECT_EQ(retry_wait(true, 0, 2000), milliseconds(2000));    // Retry-After: 2
  EXPECT_EQ(retry_wait(true, 2, 90000), milliseconds(60000));  // capped at the usual wait
  EXPECT_EQ(retry_wait(false, 1, 1500), milliseconds(1500));
  EXPECT_EQ(retry_wait(false, 1, 9000), milliseconds(4000));
}

// A value comes only from a ModelCatalogSource whose lookup succeeds with a nonzero output cap;
// each of the three cases here yields nullopt.
TEST(CatalogOutputCapTest, OnlyFromTheCatalog) {
  ScriptedModel plain;
  EXPECT_EQ(catalog_max_output_tokens(plain), std::nullopt);
  class Failing : public ScriptedModel, public ModelCatalogSource {
   public:
    Result<CatalogModelMeta> catalog_model_meta() const override {
      return fail(ErrorCode::kNotFound, "no entry");
    }
  } failing;
  EXPECT_EQ(catalog_max_output_tokens(failing), std::nullopt);
  class Zero : public ScriptedModel, public ModelCatalogSource {
   public:
    Result<CatalogModelMeta> catalog_model_meta() const override {
      return CatalogModelMeta{128000, 0};
    }
  } zero;
  EXPECT_EQ(catalog_max_output_tokens(zero), std::nullopt);
}

TEST(ImageReferenceTest, Markers) {
  // Both marker words are recognised, and single or double quotes around the path are stripped. A
  // marker with an empty path is skipped.
  EXPECT_EQ(find_image_references("see [图片: /tmp/a.png] and [Image:'b c.jpg'] [Image: ]"),
            (std::vector<std::string>{"/tmp/a.png", "b c.jpg"}));
  EXPECT_EQ(find_image_references("[Image: \"x.png\"]"), (std::vector<std::string>{"x.png"}));
  // Matching is case sensitive, and a marker without its closing bracket yields nothing.
  EXPECT_TRUE(find_image_references("[image: lower.png] [Image: unclosed").empty());
}

// prepare_request_messages builds the copy sent to the model: images go only onto the current
// message, and every other marker is annotated.
TEST(PrepareRequestMessagesTest, ImagesOnlyInTheRequestCopy) {
  MessageList history;
  MessagePtr older = make_plain_message("user", "old [Image: /tmp/old.png]");
  MessagePtr reply = make_message("assistant", {ContentBlock::make_text("seen")});
  MessagePtr current = make_user_text_message("what is in [图片: /tmp/new.png]?");
  history = {older, reply, current};
  std::vector<ContentBlock> images = {ContentBlock::make_image_url("data:image/png;base64,AA")};

  PreparedMessages with_images = prepare_request_messages(history, current, images, true);
  EXPECT_TRUE(with_images.carries_images);
  ASSERT_EQ(with_images.messages.size(), 3u);
  // An older message naming an image gets a fresh copy with the not-attached note after a newline,
  // since its image is not sent.
  EXPECT_NE(with_images.messages[0], older);
  EXPECT_EQ(with_images.messages[0]->text,
            "old [Image: /tmp/old.png]\n" + std::string(kImageNotAttachedNote));
  // A message without markers is passed on by the same pointer.
  EXPECT_EQ(with_images.messages[1], reply);
  ASSERT_EQ(with_images.messages[2]->blocks.size(), 2u);
  // The current message gains the image as a second block.
  EXPECT_EQ(with_images.messages[2]->blocks[1].type, BlockType::kImageUrl);
  // The history itself is untouched.
  EXPECT_EQ(current->blocks.size(), 1u);
  EXPECT_EQ(older->text, "old [Image: /tmp/old.png]");

  PreparedMessages without = prepare_request_messages(history, current, {}, true);
  EXPECT_FALSE(without.carries_images);
  ASSERT_EQ(without.messages[2]->blocks.size(), 2u);
  // With no images to attach, the current message gets the note as a text block instead, and
  // carries_images stays false.
  EXPECT_EQ(without.messages[2]->blocks[1].text, kImageNotAttachedNote);

  PreparedMessages no_vision = prepare_request_messages(history, current, images, false);
  // With vision off, the history is sent unchanged, pointer for pointer.
  EXPECT_EQ(no_vision.messages, history);
}

}  // namespace
}  // namespace kiv
