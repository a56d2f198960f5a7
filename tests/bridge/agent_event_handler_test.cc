/*
 * Tests how AgentEventHandler sends a model's interim texts to a chat channel and still passes
 * every event on to the caller's callback. A RecordingSender stands in for the channel: it is
 * stored in the context under "channel", and "channel_type" names the channel. Chat channels
 * receive the text of each tool-calling message, trimmed, with blank texts skipped. A context that
 * carries its own on_event callback receives no interim sends. The traits registered in SetUp make
 * weixin merge interim texts after WEIXIN_THINKING_INSTANT_MAX of them, and TearDown resets the
 * traits so other tests see the defaults.
 */
#include "bridge/agent_event_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "message/channel_traits.h"
#include "message/turn_events.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using nlohmann::json;

// Records what a channel would have delivered, in order.
class RecordingSender : public InterimSender {
 public:
  // The sender records every attempt, including failing ones, before it returns the error, so
  // tests can count the sends the handler tried.
  Result<void> send_interim(const Reply& reply, Context& context) override {
    EXPECT_EQ(reply.type, ReplyType::TEXT);
    sent.push_back(reply.content.value_or(""));
    last_context = &context;
    if (fail_sends) return fail(ErrorCode::kNetwork, "connection reset");
    return {};
  }
  std::vector<std::string> sent;
  Context* last_context = nullptr;
  bool fail_sends = false;
};

// One event as the caller's callback received it.
struct Event {
  std::string type;
  json data;
};

// One model message: its streamed deltas, then its end with or without tool calls.
void model_message(AgentEventHandler& handler, const std::vector<std::string>& deltas,
                   bool calls_tools) {
  for (const auto& delta : deltas) handler.handle_event("message_update", {{"delta", delta}});
  // A tool-calling end carries one read call. The message_end content is empty, so any relayed
  // text must come from the deltas gathered before it.
  json calls = calls_tools ? json::array({{{"id", "c1"}, {"name", "read"}}}) : json::array();
  handler.handle_event("message_end", {{"content", ""}, {"tool_calls", calls}});
}

struct EventHandlerTest : ::testing::Test {
  // Personal WeChat merges interim texts after the first few, as its channel declares.
  void SetUp() override {
    register_channel_traits("weixin",
                            ChannelTraits{.interim_texts_before_merging =
                                              AgentEventHandler::WEIXIN_THINKING_INSTANT_MAX});
  }
  void TearDown() override { register_channel_traits("weixin", ChannelTraits{}); }

  RecordingSender sender;
  Context context{ContextType::TEXT, "hi"};
  std::vector<Event> seen;

  // recorder appends each event to seen, so tests can check how many events reached the caller and
  // in what order.
  AgentEventCallback recorder() {
    return [this](const std::string& type, const json& data) { seen.push_back({type, data}); };
  }
  // The cast stores the pointer as the InterimSender* base type rather than as RecordingSender*.
  void with_channel(const char* channel_type) {
    context.set("channel", static_cast<InterimSender*>(&sender));
    context.set("channel_type", channel_type);
  }
};

// Two texts reach the channel. The first is trimmed of its leading spaces and trailing newline.
// The empty message, the blank message, the reasoning delta and the final answer without tool
// calls send nothing.
TEST_F(EventHandlerTest, ToolCallingMessagesWithTextBecomeMessagesInOrder) {
  with_channel("telegram");
  AgentEventHandler handler(&context, recorder());
  handler.handle_event("turn_start", {{"turn", 1}});
  model_message(handler, {"  Let me ", "look that up.\n"}, /*calls_tools=*/true);
  handler.handle_event("tool_execution_start", {{"tool", "read"}});
  handler.handle_event("tool_execution_end", {{"tool", "read"}});
  handler.handle_event("turn_start", {{"turn", 2}});
  model_message(handler, {}, /*calls_tools=*/true);         // no text: nothing
  model_message(handler, {" \n\t"}, /*calls_tools=*/true);  // blank: nothing
  handler.handle_event("reasoning_update", {{"delta", "thinking hard"}});
  model_message(handler, {"Found it; checking the rest."}, /*calls_tools=*/true);
  model_message(handler, {"The answer is 42."}, /*calls_tools=*/false);  // final answer
  handler.handle_event("agent_end", json::object());

  EXPECT_EQ(sender.sent,
            (std::vector<std::string>{"Let me look that up.", "Found it; checking the rest."}));
  EXPECT_EQ(sender.last_context, &context);
  // Every event reaches the caller unchanged, after the handler did its part.
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_EQ(seen.front().type, "turn_start");
  EXPECT_EQ(seen[1].data, json({{"delta", "  Let me "}}));
  EXPECT_EQ(seen.back().type, "agent_end");
}

// The final answer "first" is not relayed. The stray "stale" delta is dropped by the turn_start,
// so the later tool-calling message, which has no text of its own, sends nothing.
TEST_F(EventHandlerTest, TextLeftFromAnEarlierMessageIsNotRelayedAgain) {
  with_channel("telegram");
  AgentEventHandler handler(&context, nullptr);
  model_message(handler, {"first"}, /*calls_tools=*/false);
  model_message(handler, {}, /*calls_tools=*/true);
  handler.handle_event("message_update", {{"delta", "stale"}});
  handler.handle_event("turn_start", json::object());
  model_message(handler, {}, /*calls_tools=*/true);
  EXPECT_TRUE(sender.sent.empty());
}

TEST_F(EventHandlerTest, ConsoleTurnSendsNothingButSeesEveryEvent) {
  with_channel("web");
  context.set("on_event", recorder());
  AgentEventHandler handler(&context, recorder());
  model_message(handler, {"Looking."}, /*calls_tools=*/true);
  handler.handle_event("agent_end", json::object());
  EXPECT_TRUE(sender.sent.empty());
  // 3 events: the one delta, its message_end and agent_end.
  EXPECT_EQ(seen.size(), 3u);
}

// The notice that the conversation is not being saved reaches a chat that cannot show the run as
// a message of its own; a console shows the event itself.
TEST_F(EventHandlerTest, TheUnsavedNoticeIsAMessageWhereTheRunIsNotShown) {
  const json notice = {{"message", "This conversation is not being saved: disk full"},
                       {"reason", "disk full"}};
  with_channel("telegram");
  AgentEventHandler chat(&context, recorder());
  chat.handle_event(std::string(kConversationUnsavedEvent), notice);
  EXPECT_EQ(sender.sent,
            std::vector<std::string>{"This conversation is not being saved: disk full"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data, notice);

  // Once the context carries on_event, the same notice is not sent again, but it still reaches the
  // caller.
  context.set("on_event", recorder());
  AgentEventHandler console(&context, recorder());
  console.handle_event(std::string(kConversationUnsavedEvent), notice);
  EXPECT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(seen.size(), 2u);
}

// Without a channel pointer nothing is sent, even for weixin. A null context is accepted too.
// Events still reach the callback: 9 messages of 2 events plus agent_end make 19, and one more
// message makes 21.
TEST_F(EventHandlerTest, WithoutChannelNothingIsSentAndCallerStillHearsEvents) {
  context.set("channel_type", "weixin");
  AgentEventHandler handler(&context, recorder());
  for (int i = 0; i < 9; ++i) model_message(handler, {"step"}, /*calls_tools=*/true);
  handler.handle_event("agent_end", json::object());
  EXPECT_EQ(handler.sent_count(), 0u);
  EXPECT_EQ(seen.size(), 19u);

  AgentEventHandler no_context(nullptr, recorder());
  model_message(no_context, {"step"}, /*calls_tools=*/true);
  EXPECT_EQ(seen.size(), 21u);
}

// Ten tool-calling steps: the first seven go out one by one and steps 8 to 10 are held. Either a
// final answer or agent_end flushes them as one text joined by blank lines, and the final answer
// itself is not sent.
TEST_F(EventHandlerTest, PersonalWeChatGetsSevenAtOnceAndTheRestMerged) {
  struct Case {
    const char* name;
    const char* end_event;  // what flushes the held texts
  };
  const Case cases[] = {{"final answer", "message_end"}, {"run end", "agent_end"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender.sent.clear();
    with_channel("weixin");
    // Each case gets a new handler, so the count of instant sends starts again; sender.sent is
    // cleared separately above.
    AgentEventHandler handler(&context, nullptr);
    for (int i = 1; i <= 10; ++i) {
      handler.handle_event("turn_start", json::object());
      model_message(handler, {"step " + std::to_string(i)}, /*calls_tools=*/true);
    }
    EXPECT_EQ(sender.sent.size(), AgentEventHandler::WEIXIN_THINKING_INSTANT_MAX);
    if (std::string(c.end_event) == "message_end")
      model_message(handler, {"done"}, /*calls_tools=*/false);
    handler.handle_event("agent_end", json::object());  // nothing left to flush the second time
    ASSERT_EQ(sender.sent.size(), 8u);
    EXPECT_EQ(sender.sent[0], "step 1");
    EXPECT_EQ(sender.sent[6], "step 7");
    EXPECT_EQ(sender.sent[7], "step 8\n\nstep 9\n\nstep 10");
    EXPECT_EQ(handler.sent_count(), 8u);
  }
}

// A failed send is still recorded by the sender and logged, and the event still reaches the
// caller; the error stops there. The debug level makes the interim text's log line appear, and the
// old level is restored right after the capture.
TEST_F(EventHandlerTest, FailedSendsAreSwallowedAndLogged) {
  with_channel("telegram");
  sender.fail_sends = true;
  const log::Level before = log::level();
  log::set_level(log::Level::kDebug);
  AgentEventHandler handler(&context, recorder());
  const std::string logged = testing_support::captured_log(
      [&] { model_message(handler, {"Checking the weather."}, /*calls_tools=*/true); });
  log::set_level(before);
  EXPECT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(logged.find("💭 Checking the weather."), std::string::npos) << logged;
  EXPECT_NE(logged.find("[AgentEventHandler] Failed to send to channel: connection reset"),
            std::string::npos)
      << logged;
}

// The log line is cut to 200 characters plus "...", while the channel still receives all 250.
TEST_F(EventHandlerTest, LongTextIsCutInTheLogOnly) {
  with_channel("telegram");
  const std::string long_text(250, 'x');
  AgentEventHandler handler(&context, nullptr);
  const std::string logged = testing_support::captured_log(
      [&] { model_message(handler, {long_text}, /*calls_tools=*/true); });
  EXPECT_NE(logged.find("💭 " + std::string(200, 'x') + "..."), std::string::npos);
  EXPECT_EQ(logged.find(std::string(201, 'x')), std::string::npos);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0], long_text);
}

}  // namespace
}  // namespace kiv
