// ChatService against the fake model server over real HTTP and SSE, with a temporary data root.
#include "bridge/chat_service.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/memory/conversation_store.h"
#include "agent/protocol/cancel_registry.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "config/config.h"
#include "support/fake_model_bridge.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"
#include "team_registry.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeToolCall;
using testing_support::kChatEndpoint;

// Collects chunks from any thread.
struct ChatChunkLog {
  // Guards chunks, because the sink may be called from the service's worker threads while the test
  // reads the log.
  std::mutex mu;
  std::vector<json> chunks;
  // The returned sink captures this, so the log must outlive every run that was given the sink.
  ChatChunkSink sink() {
    return [this](const json& chunk) {
      std::lock_guard lock(mu);
      chunks.push_back(chunk);
    };
  }
  // Copies matching chunks under the lock. A chunk without chunk_type reads as "" and so matches
  // no real type.
  std::vector<json> of_type(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const json& c : chunks)
      if (c.value("chunk_type", "") == type) out.push_back(c);
    return out;
  }
};

// SetUp builds the registry over the temporary workspace, points it at the fake model and wraps it
// in agents. The tests address agents "main", "ops" and "off" by these names.
struct ChatServiceTest : testing_support::FakeModelBridgeTest {
  std::shared_ptr<const AgentRegistry> registry;

  void SetUp() override {
    registry = testing_support::main_ops_off_registry(root.workspace());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a registry.
    ASSERT_TRUE(registry);
    use_fake_model(registry);
    agents = bridge_over(*bridge, registry);
  }

  // Defaults to "main". The store is dereferenced as returned, so callers pass only agents the
  // registry holds.
  std::shared_ptr<ConversationStore> store(const std::string& agent = "main") {
    return *agents->get_conversation_store(agent);
  }

  // Loads up to 100 messages with authors, so extras.agent_id is filled. A failed load gives an
  // empty list, which the emptiness checks treat the same as a session with no messages.
  MessageList stored(const std::string& session, const std::string& agent = "main") {
    auto loaded = store(agent)->load_messages(session, 100, /*with_authors=*/true);
    return loaded ? *loaded : MessageList{};
  }
};

// The first answer streams two deltas and asks for one tool; the second answer is plain text. That
// makes two model calls, which the usage reports as calls == 2.
TEST_F(ChatServiceTest, ASoloTurnStreamsTwoSegmentsAroundItsToolBatchAndStoresTheSteps) {
  FakeChatTurn first;
  first.content = {"Let me ", "check. "};
  first.tool_calls = {FakeToolCall{"call_1", "time", {"{}"}}};
  // Answers queued on the chat endpoint are served in order, one per model request.
  model.enqueue(kChatEndpoint, FakeAnswer::chat(first, /*stream=*/true));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("It is noon."));

  ChatChunkLog log;
  ChatService service(*agents);
  ChatRunOptions options;
  options.channel_type = "openai_api";
  // The outer result fails only on error. The inner optional holds usage when the turn ran and is
  // empty when nothing ran, as the cancellation test shows.
  auto usage = service.run("What time is it?", "s1", log.sink(), options);
  ASSERT_TRUE(usage) << usage.error().message;
  ASSERT_TRUE(usage->has_value());
  EXPECT_EQ((*usage)->calls, 2);

  std::vector<std::string> order;
  for (const json& chunk : log.chunks) order.push_back(chunk.value("chunk_type", ""));
  // The two deltas of the first answer come first, then tool_start and tool_end around the tool
  // run, then one tool_calls summary of the batch, and last the second answer's text.
  EXPECT_EQ(order, (std::vector<std::string>{"content", "content", "tool_start", "tool_end",
                                             "tool_calls", "content"}));
  const auto content = log.of_type("content");
  EXPECT_EQ(content[0]["segment_id"], 0);
  EXPECT_EQ(content[0]["delta"], "Let me ");
  // content[2] is the first chunk of the second answer. Each model answer after a tool batch opens
  // a new segment, counted from 0.
  EXPECT_EQ(content[2]["segment_id"], 1);
  EXPECT_EQ(content[2]["delta"], "It is noon.");
  const json start = log.of_type("tool_start").at(0);
  EXPECT_EQ(start["tool"], "time");
  EXPECT_EQ(start["tool_id"], "call_1");
  const json end = log.of_type("tool_end").at(0);
  EXPECT_EQ(end["status"], "success");
  EXPECT_TRUE(end["elapsed"].get<std::string>().ends_with("s"));
  const json batch = log.of_type("tool_calls").at(0)["tool_calls"];
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["name"], "time");
  EXPECT_EQ(batch[0]["id"], "call_1");
  // The argument text "{}" is reported parsed, as a JSON object, not as a string.
  EXPECT_EQ(batch[0]["arguments"], json::object());
  EXPECT_EQ(batch[0]["result"], end["result"]);

  const MessageList messages = stored("s1");
  // The four stored messages are the question, the assistant tool call, the tool result and the
  // final answer.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(testing_support::stored_text(messages.front()), "What time is it?");
  EXPECT_EQ(testing_support::stored_text(messages.back()), "It is noon.");
}

TEST_F(ChatServiceTest, TwoRunsOnOneSessionComeOutOneAfterTheOtherAndBothAreStored) {
  FakeChatTurn slow;
  slow.content = {"First ", "answer ", "cut"};
  FakeAnswer stalled = FakeAnswer::chat(slow, /*stream=*/true);
  // The stream stops after its third event and stays open, so the first run keeps streaming until
  // it is cancelled.
  stalled.hang = true;
  stalled.hang_after_events = 3;
  model.enqueue(kChatEndpoint, stalled);
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Second answer."));

  ChatService service(*agents);
  std::promise<void> first_streaming;
  std::once_flag once;
  // Fires the promise on the first content chunk only. call_once is needed because a second
  // set_value on a promise throws.
  ChatChunkSink first_sink = [&](const json& chunk) {
    if (chunk.value("chunk_type", "") == "content")
      std::call_once(once, [&] { first_streaming.set_value(); });
  };
  ChatRunOptions first_options;
  first_options.request_id = "req-a";
  auto first = std::async(std::launch::async, [&] {
    return service.run("first question", "shared", first_sink, first_options);
  });
  // Blocks until the first run is mid-stream, so the second run on the same session must queue
  // behind it.
  first_streaming.get_future().wait();

  ChatChunkLog second_log;
  ChatRunOptions second_options;
  second_options.request_id = "req-b";
  auto second = std::async(std::launch::async, [&] {
    return service.run("second question", "shared", second_log.sink(), second_options);
  });
  // The first turn is stopped; only then may the second one reach the model.
  ASSERT_TRUE(get_cancel_registry().cancel_request("req-a"));
  auto first_done = first.get();
  ASSERT_TRUE(first_done) << first_done.error().message;
  auto second_done = second.get();
  ASSERT_TRUE(second_done) << second_done.error().message;

  // The second model call saw the first turn whole: it ran after the first one ended.
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries the first question and the partial "First" text. This shows that
  // the cut-off first turn was stored before the second model call was built.
  EXPECT_NE(requests[1].body.find("first question"), std::string::npos);
  EXPECT_NE(requests[1].body.find("First"), std::string::npos);

  const MessageList messages = stored("shared");
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.push_back(testing_support::stored_text(message));
  // How many messages the cut-off first turn stores is not pinned, so only the first two and the
  // last two are checked.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "first question");
  EXPECT_NE(texts[1].find("First"), std::string::npos);
  EXPECT_EQ(texts[texts.size() - 2], "second question");
  EXPECT_EQ(texts.back(), "Second answer.");
}

// The cancel event is registered and set before run starts, under the key the run uses for agent
// "ops" and request "early". The run finds it set and ends without calling the model.
TEST_F(ChatServiceTest, ARequestCancelledBeforeItStartsRunsNothingAndStoresNothing) {
  auto event = get_cancel_registry().register_request("ops::early", "ops::s9");
  event->set();
  ChatChunkLog log;
  ChatService service(*agents);
  ChatRunOptions options;
  options.agent_id = "ops";
  options.request_id = "early";
  auto usage = service.run("hello", "s9", log.sink(), options);
  // The registry is process-wide, so the event is removed to keep it from reaching later tests.
  get_cancel_registry().unregister("ops::early");
  ASSERT_TRUE(usage) << usage.error().message;
  // A request cancelled before it starts is a success with no usage, not an error.
  EXPECT_FALSE(usage->has_value());
  EXPECT_EQ(model.request_count(), 0u);
  EXPECT_TRUE(log.chunks.empty());
  EXPECT_TRUE(stored("s9", "ops").empty());
}

TEST_F(ChatServiceTest, AnUnknownOrDisabledOwnerFailsBeforeAnythingRuns) {
  ChatService service(*agents);
  for (const char* agent : {"nobody", "off"}) {
    SCOPED_TRACE(agent);
    ChatRunOptions options;
    options.agent_id = agent;
    // An empty sink and default options: the owner check must fail before the sink or the model is
    // needed.
    auto usage = service.run("hello", "s2", {}, options);
    EXPECT_FALSE(usage);
  }
  // Neither refused owner produced a model request.
  EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(ChatServiceTest, AConversationDeletedMidTurnIsNotBroughtBack) {
  // The conversation exists before the turn.
  ChatService service(*agents);
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Hello."));
  // This first turn gives the conversation its two stored messages (question and answer) before
  // the turn that deletes it.
  ASSERT_TRUE(service.run("hi", "gone", {}, {}));
  ASSERT_EQ(stored("gone").size(), 2u);

  FakeChatTurn first;
  first.tool_calls = {FakeToolCall{"call_1", "time", {"{}"}}};
  model.enqueue(kChatEndpoint, FakeAnswer::chat(first, /*stream=*/true));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Later."));
  ChatChunkSink delete_on_tool = [this](const json& chunk) {
    // Clears the session from inside the sink when the tool starts, so the deletion falls between
    // the turn's start and its end.
    if (chunk.value("chunk_type", "") == "tool_start") ASSERT_TRUE(store()->clear_session("gone"));
  };
  auto usage = service.run("what time?", "gone", delete_on_tool, {});
  ASSERT_TRUE(usage) << usage.error().message;
  // latest_seq succeeds but holds no value, meaning the session has no messages. The rest of the
  // deleted turn was not written back.
  auto latest = store()->latest_seq("gone");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->has_value());
}

// The run goes to teammate "ops" in a team session whose members list only "ops".
TEST_F(ChatServiceTest, ATurnAddressedToATeammateSendsItsSpeakerAndStoresUnderItsName) {
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Ops here."));
  ChatChunkLog log;
  ChatService service(*agents);
  ChatRunOptions options;
  options.speaker_agent_id = "ops";
  options.members = std::vector<std::string>{"ops"};
  auto usage = service.run("@Ops status?", "team1", log.sink(), options);
  ASSERT_TRUE(usage) << usage.error().message;
  ASSERT_FALSE(log.chunks.empty());
  // A speaker chunk comes first, naming the teammate by id and by display name.
  EXPECT_EQ(log.chunks.front()["chunk_type"], "speaker");
  EXPECT_EQ(log.chunks.front()["agent_id"], "ops");
  EXPECT_EQ(log.chunks.front()["name"], "Ops");
  // The model got the question without the address; the store keeps it verbatim.
  EXPECT_NE(model.last_request().body.find("status?"), std::string::npos);
  const MessageList messages = stored("team1");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(testing_support::stored_text(messages[0]), "@Ops status?");
  // The reply is stored under the speaker's agent id; the question is stored as typed.
  EXPECT_EQ(messages[1]->extras.agent_id.value_or(""), "ops");
}

}  // namespace
}  // namespace kiv
