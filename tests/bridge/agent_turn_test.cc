// The agent turn and the runtime cache of AgentBridge against the fake model server over real HTTP
// and SSE, with a temporary data root.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/memory/conversation_store.h"
#include "agent/protocol/cancel_registry.h"
#include "agent/tools/mcp_client.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_llm_model.h"
#include "common/runtime_identity.h"
#include "config/config.h"
#include "message/turn_events.h"
#include "support/fake_model_bridge.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"
#include "support/tiny_fs.h"
#include "team_registry.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::captured_log;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeToolCall;
using testing_support::kChatEndpoint;
using testing_support::write_text;

struct AgentTurnTest : testing_support::FakeModelBridgeTest {
  std::shared_ptr<const AgentRegistry> registry;

  void SetUp() override {
    erase_on_teardown = {"conversation_persistence"};
    registry = testing_support::main_ops_off_registry(root.workspace());
    ASSERT_TRUE(registry);
    use_fake_model(registry);
    agents = bridge_over(*bridge, registry);
  }

  std::shared_ptr<ConversationStore> store() { return *agents->get_conversation_store("main"); }

  Context context_for(const std::string& session_id, const std::string& agent_id = "") {
    Context context(ContextType::TEXT, "");
    if (!session_id.empty()) context.set("session_id", session_id);
    if (!agent_id.empty()) context.set("agent_id", agent_id);
    context.set("channel_type", std::string("terminal"));
    return context;
  }

  std::vector<RunRecord> runs() {
    auto listed = store()->list_runs();
    return listed ? *listed : std::vector<RunRecord>{};
  }
};

TEST_F(AgentTurnTest, WithoutASessionTheDefaultRuntimeAnswersAndNothingIsStored) {
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Hello there."));
  Context context = context_for("");
  const Reply reply = agents->agent_reply("hi", context);
  ASSERT_EQ(reply.type, ReplyType::TEXT) << reply.content.value_or("");
  EXPECT_EQ(reply.content, "Hello there.");
  // The turn's identity and run id do not outlive it on this thread.
  EXPECT_TRUE(current_identity().empty());
  const auto instances = agents->iter_agent_instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_FALSE(instances[0].session_id.has_value());
  EXPECT_TRUE(store()->list_session_ids()->empty());
  const auto rows = runs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, "");
  EXPECT_EQ(rows[0].status, "done");
}

TEST_F(AgentTurnTest, ACancelByRequestOrBySessionKeyKeepsThePartialAnswer) {
  struct Case {
    std::string session;
    bool by_session;
    std::string key;
  };
  for (const Case& c : {Case{"s1", false, "ops::r1"}, Case{"s2", true, "ops::s2"}}) {
    SCOPED_TRACE(c.key);
    FakeChatTurn slow;
    slow.content = {"Partial ", "answer"};
    FakeAnswer stalled = FakeAnswer::chat(slow, /*stream=*/true);
    stalled.hang = true;
    stalled.hang_after_events = 3;
    model.enqueue(kChatEndpoint, stalled);

    Context context = context_for(c.session, "ops");
    context.set("request_id", std::string("r1"));
    std::promise<void> streaming;
    std::atomic<bool> signalled{false};
    AgentEventCallback on_event = [&](const std::string& type, const json&) {
      if (type == "message_update" && !signalled.exchange(true)) streaming.set_value();
    };
    auto turn = std::async(std::launch::async,
                           [&] { return agents->agent_reply("write", context, on_event); });
    streaming.get_future().wait();
    if (c.by_session)
      EXPECT_EQ(get_cancel_registry().cancel_session(c.key), 1);
    else
      EXPECT_TRUE(get_cancel_registry().cancel_request(c.key));
    const Reply reply = turn.get();
    EXPECT_EQ(reply.type, ReplyType::TEXT);
    EXPECT_NE(reply.content.value_or("").find("Partial"), std::string::npos)
        << reply.content.value_or("");
    auto listed = store()->list_runs(RunFilter{.session_id = c.session});
    ASSERT_TRUE(listed && listed->size() == 1u);
    EXPECT_EQ(listed->front().status, "cancelled");
    EXPECT_EQ(listed->front().agent_id, "ops");
    // Every registration of the turn is gone.
    EXPECT_FALSE(get_cancel_registry().get_event(c.key));
    // The server's stalled answer stays stalled until the end of the test: releasing it would make
    // the next case's stall return at once.
  }
}

TEST_F(AgentTurnTest, AModelFailureAfterTwoToolStepsKeepsTheStepsAndFailsTheRun) {
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_tool_calls({{"call_1", "time", {"{}"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_tool_calls({{"call_2", "time", {"{}"}}}));
  model.enqueue(
      kChatEndpoint,
      FakeAnswer::error(400, "bad request for https://h/v1?api_key=sk-secretsecret", "invalid"));
  Context context = context_for("s1");
  const Reply reply = agents->agent_reply("what time", context);
  ASSERT_EQ(reply.type, ReplyType::ERROR);
  EXPECT_EQ(reply.content.value_or("").rfind("Agent error: ", 0), 0u) << *reply.content;
  // What the user reads is scrubbed like a log line.
  EXPECT_EQ(reply.content->find("sk-secretsecret"), std::string::npos) << *reply.content;

  auto stored = store()->load_messages("s1", 100);
  ASSERT_TRUE(stored);
  // The question, then two tool calls with their results, then the failure note.
  ASSERT_EQ(stored->size(), 6u);
  EXPECT_EQ((*stored)[0]->role, "user");
  EXPECT_TRUE(has_tool_use(*(*stored)[3]));
  EXPECT_TRUE(has_tool_result(*(*stored)[4]));
  EXPECT_TRUE(text_of(*(*stored)[5]).starts_with("_(The reply failed: ")) << text_of(*(*stored)[5]);
  // The note is scrubbed like the reply.
  EXPECT_EQ(text_of(*(*stored)[5]).find("sk-secretsecret"), std::string::npos);
  const auto rows = runs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_FALSE(rows[0].error.empty());
}

// A turn whose conversation the store cannot write (the disk is full) is answered, and the user
// is told once that the conversation is not being saved; the next turn after the disk has room
// stores what was held, in order, and the model remembered it all along.
TEST_F(AgentTurnTest, AFullDiskIsToldToTheUserAndTheHeldStepsLandOnceThereIsRoom) {
  testing_support::TinyFileSystem disk(root.workspace() / "memory" / "long-term", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  clear_conversation_store_cache();

  std::vector<std::pair<std::string, json>> events;
  AgentEventCallback on_event = [&](const std::string& type, const json& data) {
    if (type == kConversationUnsavedEvent) events.emplace_back(type, data);
  };
  const auto turn = [&](const std::string& question, const std::string& answer) {
    model.enqueue(kChatEndpoint, FakeAnswer::streamed_text(answer));
    Context context = context_for("s1");
    return agents->agent_reply(question, context, on_event);
  };

  ASSERT_EQ(turn("first", "First answer.").content, "First answer.");
  EXPECT_TRUE(events.empty());
  ASSERT_GT(disk.fill(), 0u);

  Reply reply;
  const std::string logged = captured_log([&] { reply = turn("second", "Second answer."); });
  EXPECT_EQ(reply.type, ReplyType::TEXT);
  EXPECT_EQ(reply.content, "Second answer.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.value("message", ""),
            "This conversation is not being saved: disk full");
  EXPECT_EQ(events[0].second.value("reason", ""), "disk full");
  EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
  EXPECT_EQ(store()->load_messages("s1", 100)->size(), 2u);

  disk.free_space();
  events.clear();
  EXPECT_EQ(turn("third", "Third answer.").content, "Third answer.");
  EXPECT_TRUE(events.empty());
  auto stored = store()->load_messages("s1", 100);
  ASSERT_TRUE(stored);
  std::vector<std::string> texts;
  for (const MessagePtr& message : *stored)
    texts.push_back(message->role + ":" + text_of(*message));
  EXPECT_EQ(texts, (std::vector<std::string>{"user:first", "assistant:First answer.", "user:second",
                                             "assistant:Second answer.", "user:third",
                                             "assistant:Third answer."}));
  // The model's third request held the second turn.
  EXPECT_NE(model.last_request().body.find("Second answer."), std::string::npos);
}

// A turn's last step is stored with its closing write (context usage, the run's close). When the
// store refuses that write (the disk filled up once the last step closed), nothing of the turn is
// lost: the user is told, the step is held and lands after the question once there is room, and
// the run, which could not be closed, reads as interrupted rather than running.
TEST_F(AgentTurnTest, AClosingWriteTheStoreRefusesIsToldAndItsStepLandsLater) {
  testing_support::TinyFileSystem disk(root.workspace() / "memory" / "long-term", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  clear_conversation_store_cache();

  std::vector<json> notices;
  bool fill_after_last_step = false;
  AgentEventCallback on_event = [&](const std::string& type, const json& data) {
    if (type == kConversationUnsavedEvent) notices.push_back(data);
    if (type == "turn_end" && fill_after_last_step && !data.value("has_tool_calls", true)) {
      fill_after_last_step = false;
      ASSERT_GT(disk.fill(), 0u);
    }
  };
  const auto turn = [&](const std::string& question, const std::string& answer) {
    model.enqueue(kChatEndpoint, FakeAnswer::streamed_text(answer));
    Context context = context_for("s1");
    return agents->agent_reply(question, context, on_event);
  };

  ASSERT_EQ(turn("first", "First answer.").content, "First answer.");
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_tool_calls({{"call_1", "time", {"{}"}}}));
  fill_after_last_step = true;
  Reply reply;
  const std::string logged = captured_log([&] { reply = turn("second", "Second answer."); });
  EXPECT_EQ(reply.content, "Second answer.");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].value("reason", ""), "disk full");
  EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
  // The question and the tool step were stored when they closed; the last step is held.
  auto stored = store()->load_messages("s1", 100);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 5u);
  EXPECT_TRUE(has_tool_result(*(*stored)[4]));
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(store()->unfinished_runs("s1").size(), 1u);
  for (const auto& [run_id, state] : store()->unfinished_runs("s1")) EXPECT_EQ(state, "interrupted");

  disk.free_space();
  notices.clear();
  EXPECT_EQ(turn("third", "Third answer.").content, "Third answer.");
  EXPECT_TRUE(notices.empty());
  stored = store()->load_messages("s1", 100);
  ASSERT_TRUE(stored);
  std::vector<std::string> texts;
  for (const MessagePtr& message : *stored)
    if (!has_tool_use(*message) && !has_tool_result(*message))
      texts.push_back(message->role + ":" + text_of(*message));
  EXPECT_EQ(texts, (std::vector<std::string>{"user:first", "assistant:First answer.", "user:second",
                                             "assistant:Second answer.", "user:third",
                                             "assistant:Third answer."}));
  EXPECT_EQ(store()->get_context_usage("s1").is_null(), false);
}

// A turn the model fails (a refused key, a connection closed mid-answer) keeps its question: the
// store holds the question, the partial answer the user saw and the failure text, and the next
// model request, from the same runtime or one rebuilt from the store, still carries the question.
TEST_F(AgentTurnTest, AFailedTurnKeepsItsQuestionThePartialAnswerAndTheError) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    std::string partial;  // "" when nothing was streamed
    std::string error;    // a part of the failure text
  };
  FakeChatTurn half;
  half.content = {"Half of ", "the answer"};
  FakeAnswer cut = FakeAnswer::chat(half, /*stream=*/true);
  cut.cut_after = 2;  // the role chunk and "Half of "
  const FakeAnswer refused = FakeAnswer::error(401, "Incorrect API key provided",
                                               "invalid_request_error", "invalid_api_key");
  // A connection cut that is retried meets the refused key next.
  const Case cases[] = {
      {"refused key", {refused}, "", "Incorrect API key provided"},
      {"cut mid-stream", {cut, refused}, "Half of ", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "failed-" + std::to_string(++n);
    for (const FakeAnswer& answer : c.answers) model.enqueue(kChatEndpoint, answer);
    Context context = context_for(session);
    const Reply reply = agents->agent_reply("What is the answer?", context);
    ASSERT_EQ(reply.type, ReplyType::ERROR) << reply.content.value_or("");

    auto stored = store()->load_messages(session, 100);
    ASSERT_TRUE(stored);
    std::vector<std::string> texts;
    for (const MessagePtr& message : *stored)
      texts.push_back(message->role + ":" + text_of(*message));
    ASSERT_EQ(texts.size(), c.partial.empty() ? 2u : 3u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "user:What is the answer?");
    if (!c.partial.empty()) EXPECT_EQ(texts[1], "assistant:" + c.partial);
    EXPECT_TRUE(texts.back().starts_with("assistant:_(The reply failed: ")) << texts.back();
    EXPECT_NE(texts.back().find(c.error), std::string::npos) << texts.back();
    auto listed = store()->list_runs(RunFilter{.session_id = session});
    ASSERT_TRUE(listed && listed->size() == 1u);
    EXPECT_EQ(listed->front().status, "failed");

    // The same runtime: the next request carries the question, the partial answer and the note.
    model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Forty-two."));
    Context again = context_for(session);
    ASSERT_EQ(agents->agent_reply("Please try again.", again).content, "Forty-two.");
    std::string body = model.last_request().body;
    EXPECT_NE(body.find("What is the answer?"), std::string::npos) << body;
    EXPECT_NE(body.find("The reply failed: "), std::string::npos) << body;
    if (!c.partial.empty()) EXPECT_NE(body.find(c.partial), std::string::npos) << body;

    // A runtime rebuilt from the store (a reload) has the question too, and no interruption note.
    ASSERT_TRUE(agents->clear_session(session, ""));
    model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Still forty-two."));
    Context reloaded = context_for(session);
    ASSERT_EQ(agents->agent_reply("Once more.", reloaded).content, "Still forty-two.");
    body = model.last_request().body;
    EXPECT_NE(body.find("What is the answer?"), std::string::npos) << body;
    EXPECT_NE(body.find("The reply failed: "), std::string::npos) << body;
    EXPECT_EQ(body.find("Interrupted"), std::string::npos) << body;
  }
}

// A message stored when it was accepted reaches the model once, whether the turn builds the
// runtime from the store or finds it cached; an earlier accepted message that was never answered
// (the process killed) still reads as interrupted.
TEST_F(AgentTurnTest, AnAcceptedQuestionReachesTheModelOnce) {
  auto accepted = [&](const std::string& text) {
    Context context(ContextType::TEXT, text);
    context.set("session_id", std::string("s1"));
    context.set("channel_type", std::string("web"));
    context.set("agent_id", std::string("main"));
    EXPECT_TRUE(agents->accept_user_message(context));
    return context;
  };
  // How many of the messages sent to the model carry `text`.
  auto count_sent = [&](std::string_view text) {
    int count = 0;
    const json sent = model.last_request().json()["messages"];
    for (const json& message : sent)
      if (message.dump().find(text) != std::string::npos) ++count;
    return count;
  };
  Context killed = accepted("old question");
  agents->close_accepted_run(killed, "interrupted");

  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("First answer."));
  Context first = accepted("new question");
  ASSERT_EQ(agents->agent_reply("new question", first).content, "First answer.");
  EXPECT_EQ(current_agent_run_id(), "");  // the adopted run does not outlive the turn
  EXPECT_EQ(count_sent("old question"), 1) << model.last_request().body;
  EXPECT_EQ(count_sent("Interrupted"), 1) << model.last_request().body;
  EXPECT_EQ(count_sent("new question"), 1) << model.last_request().body;

  ASSERT_TRUE(*agents->has_runtime("main", "s1"));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Second answer."));
  Context second = accepted("third question");
  ASSERT_EQ(agents->agent_reply("third question", second).content, "Second answer.");
  EXPECT_EQ(count_sent("third question"), 1) << model.last_request().body;
  EXPECT_EQ(count_sent("new question"), 1) << model.last_request().body;
  EXPECT_EQ(count_sent("Interrupted"), 1) << model.last_request().body;
}

TEST_F(AgentTurnTest, AnAddressedTeammateAnswersInTheOwnersConversation) {
  session_prefs::PrefsChange change;
  change.members = session_prefs::FieldChange<std::vector<std::string>>::set({"ops"});
  ASSERT_TRUE(session_prefs::set_prefs("s1", "main", change));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Ops(@ops)： Logs are clean."));

  Context context = context_for("s1");
  context.set("speaker_agent_id", std::string("ops"));
  const Reply reply = agents->agent_reply("@Ops, check the logs", context);
  EXPECT_EQ(reply.content, "Logs are clean.");

  // The model read the query without the mention; the store keeps it as typed.
  const json sent = model.last_request().json()["messages"];
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_EQ(sent.back().dump().find("@Ops"), std::string::npos) << sent.back().dump();
  EXPECT_NE(sent.back().dump().find("check the logs"), std::string::npos);
  auto stored = store()->load_messages("s1", 10, /*with_authors=*/true);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(text_of(*(*stored)[0]), "@Ops, check the logs");
  EXPECT_EQ((*stored)[1]->extras.agent_id, "ops");
  EXPECT_EQ(text_of(*(*stored)[1]), "Logs are clean.");
  EXPECT_TRUE(*agents->has_runtime("ops", "s1"));
  EXPECT_FALSE(*agents->has_runtime("main", "s1"));
}

TEST_F(AgentTurnTest, FetchingAppliesTheHostsPreferencesAndPins) {
  session_prefs::PrefsChange pins;
  pins.provider = session_prefs::FieldChange<std::string>::set("openai");
  pins.model = session_prefs::FieldChange<std::string>::set("gpt-pinned");
  pins.permission = session_prefs::FieldChange<std::string>::set("read-only");
  ASSERT_TRUE(session_prefs::set_prefs("s1", "main", pins));
  const auto model_of = [](const AgentRuntime& runtime) {
    return dynamic_cast<AgentLLMModel*>(runtime->model().get());
  };

  auto owner = agents->get_agent(std::string("s1"), "main");
  ASSERT_TRUE(owner) << owner.error().message;
  EXPECT_EQ(model_of(*owner)->session_pin().model, "gpt-pinned");
  EXPECT_EQ((*owner)->permission_mode(), "read-only");

  // A teammate in the owner's conversation: the conversation's permission, its own model.
  auto mate = agents->get_agent(std::string("s1"), "ops", "main");
  ASSERT_TRUE(mate);
  EXPECT_EQ((*mate)->permission_mode(), "read-only");
  EXPECT_TRUE(model_of(*mate)->session_pin().empty());

  // In a team conversation nobody follows the pin, the owner included.
  session_prefs::PrefsChange team;
  team.members = session_prefs::FieldChange<std::vector<std::string>>::set({"ops"});
  ASSERT_TRUE(session_prefs::set_prefs("s1", "main", team));
  owner = agents->get_agent(std::string("s1"), "main");
  EXPECT_TRUE(model_of(*owner)->session_pin().empty());
  EXPECT_EQ(agents->sync_session_messages_from_store("nobody"), -1);
  EXPECT_EQ(agents->clear_all_model_fallbacks(), 0);
}

TEST_F(AgentTurnTest, TheInstanceRosterIsAuthoritativeAndDelegationSeedsOnce) {
  const auto stored = [] { return session_prefs::get_prefs("s1", "main").members; };
  ASSERT_TRUE(agents->get_agent(std::string("s1"), "main"));

  Context team = context_for("s1");
  team.set("members", std::vector<std::string>{"ops", " ", "main", "ops", "ghost"});
  agents->seed_team_members("s1", "main", &team);
  EXPECT_EQ(stored(), std::vector<std::string>{"ops"});
  EXPECT_FALSE(*agents->has_runtime("main", "s1"));  // retired: its tool list changes

  // The same roster again: nothing written, nothing retired.
  ASSERT_TRUE(agents->get_agent(std::string("s1"), "main"));
  agents->seed_team_members("s1", "main", &team);
  EXPECT_TRUE(*agents->has_runtime("main", "s1"));
  // Neither an instance roster nor a delegation: the stored roster and the runtime stay.
  Context plain = context_for("s1");
  agents->seed_team_members("s1", "main", &plain);
  EXPECT_EQ(stored(), std::vector<std::string>{"ops"});
  EXPECT_TRUE(*agents->has_runtime("main", "s1"));

  // A delegation roster never overwrites a stored one.
  Context delegated = context_for("s1");
  delegated.set("delegation_members", std::vector<std::string>{"default"});
  agents->seed_team_members("s1", "main", &delegated);
  EXPECT_EQ(stored(), std::vector<std::string>{"ops"});

  // An instance without members clears it.
  Context solo = context_for("s1");
  solo.set("members", std::vector<std::string>{});
  agents->seed_team_members("s1", "main", &solo);
  EXPECT_FALSE(stored());

  // Now the delegation roster seeds, "default" stored as the default agent's real id.
  agents->seed_team_members("s2", "ops", &delegated);
  EXPECT_EQ(session_prefs::get_prefs("s2", "ops").members, std::vector<std::string>{"main"});
}

TEST_F(AgentTurnTest, RefreshingSkillsLoadsAWorkspaceEnvironmentFileOnce) {
  write_text(root.workspace() / ".env", "TEAM_TOKEN=abc123\n");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(agents->get_agent("s" + std::to_string(i), "main"));
  Result<int> refreshed;
  const std::string log = captured_log([&] { refreshed = agents->refresh_all_skills(); });
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, 10);
  size_t loads = 0;
  for (size_t at = log.find("Reloaded environment variables"); at != std::string::npos;
       at = log.find("Reloaded environment variables", at + 1))
    ++loads;
  EXPECT_EQ(loads, 1u) << log;
  EXPECT_FALSE(process_env().contains("TEAM_TOKEN"));
}

// Every file the run queued reaches the person: the first with the answer, the rest as extra
// replies in the order queued.
TEST_F(AgentTurnTest, SeveralQueuedFilesBecomeExtraReplies) {
  model.enqueue(kChatEndpoint,
                FakeAnswer::streamed_tool_calls(
                    {{"call_1", "send", {R"({"path": "https://cdn.example/a.pdf"})"}},
                     {"call_2", "send", {R"({"path": "https://cdn.example/b.png"})"}},
                     {"call_3", "send", {R"({"path": "https://cdn.example/c.txt"})"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Here are your files."));
  Context context = context_for("s1");
  const Reply reply = agents->agent_reply("send me the files", context);
  ASSERT_EQ(reply.type, ReplyType::FILE) << reply.content.value_or("");
  EXPECT_EQ(reply.content, "https://cdn.example/a.pdf");
  EXPECT_EQ(reply.text_content, "Here are your files.");
  ASSERT_EQ(reply.extra_replies.size(), 2u);
  EXPECT_EQ(reply.extra_replies[0].type, ReplyType::IMAGE_URL);
  EXPECT_EQ(reply.extra_replies[0].content, "https://cdn.example/b.png");
  EXPECT_EQ(reply.extra_replies[1].type, ReplyType::FILE);
  EXPECT_EQ(reply.extra_replies[1].content, "https://cdn.example/c.txt");
  for (const Reply& extra : reply.extra_replies) EXPECT_EQ(extra.text_content.value_or(""), "");
}

// Looking a runtime up never builds one: only get_agent does.
TEST_F(AgentTurnTest, PeekAndGetCachedNeverBuildARuntime) {
  for (const char* session : {"s1", ""}) {
    SCOPED_TRACE(session);
    auto peeked = agents->peek_agent(session, "main");
    ASSERT_TRUE(peeked) << peeked.error().message;
    EXPECT_FALSE(*peeked);
    auto cached = agents->get_cached_agent(session, "ops");
    ASSERT_TRUE(cached) << cached.error().message;
    EXPECT_FALSE(*cached);
  }
  EXPECT_TRUE(agents->iter_agent_instances().empty());
  EXPECT_TRUE(ToolManager::instances().empty());

  auto built = agents->get_agent(std::string("s1"), "main");
  ASSERT_TRUE(built);
  auto peeked = agents->peek_agent("s1", "main");
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->get(), built->get());
  auto cached = agents->get_cached_agent("s1", "main");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->get(), built->get());
  // Another agent's conversation of the same id is still not built.
  auto other = agents->peek_agent("s1", "ops");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(agents->iter_agent_instances().size(), 1u);
}

// Changed limits reach every cached runtime; a step limit below one gives the default.
TEST_F(AgentTurnTest, ApplyingRuntimeLimitsReachesEveryRuntime) {
  ASSERT_TRUE(agents->get_agent(std::string("s1"), "main"));
  ASSERT_TRUE(agents->get_agent(std::string("s2"), "ops"));
  ASSERT_TRUE(agents->get_agent(std::nullopt, "main"));
  const auto limits_of_all = [&] {
    std::vector<std::pair<int, std::optional<int64_t>>> limits;
    for (const auto& instance : agents->iter_agent_instances()) {
      limits.emplace_back(instance.runtime->max_steps(), instance.runtime->max_context_tokens());
    }
    return limits;
  };
  using Limits = std::vector<std::pair<int, std::optional<int64_t>>>;
  conf().set("agent_max_steps", 7);
  conf().set("agent_max_context_tokens", 5000);
  std::string log = captured_log([&] { EXPECT_EQ(agents->apply_runtime_limits(), 3); });
  EXPECT_NE(log.find("Applied runtime limits to 3 agent(s): max_steps=7, max_context_tokens=5000"),
            std::string::npos)
      << log;
  EXPECT_EQ(limits_of_all(), Limits(3, {7, 5000}));

  conf().set("agent_max_steps", -5);
  conf().erase("agent_max_context_tokens");
  EXPECT_EQ(agents->apply_runtime_limits(), 3);
  EXPECT_EQ(limits_of_all(), Limits(3, {100, std::nullopt}));
  conf().erase("agent_max_steps");
}

// After each turn the agent's mcp.json is looked at again: a server added since the runtime was
// built starts booting then, not before.
TEST_F(AgentTurnTest, AnMcpServerAddedBetweenTurnsBootsAfterTheNextTurn) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> asked;
  set_mcp_client_factory([&](const json& entry) -> Result<McpClientPtr> {
    {
      std::lock_guard lock(mu);
      asked.push_back(entry.value("name", "?"));
    }
    changed.notify_all();
    return fail(ErrorCode::kNotFound, "not started in this test");
  });
  const auto wait_asked = [&](size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return asked.size() >= count; });
  };
  const std::filesystem::path mcp_json = root.workspace() / "mcp.json";
  write_text(mcp_json, R"({"mcpServers": {"first": {"command": "true"}}})");

  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("One."));
  Context context = context_for("s1");
  ASSERT_EQ(agents->agent_reply("one", context).content, "One.");
  ASSERT_TRUE(wait_asked(1));
  for (const auto& manager : ToolManager::instances()) {
    ASSERT_TRUE(manager->wait_for_mcp_idle_for_test(std::chrono::seconds(10)));
  }

  write_text(mcp_json,
             R"({"mcpServers": {"first": {"command": "true"}, "second": {"command": "true"}}})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, std::vector<std::string>{"first"});
  }
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Two."));
  ASSERT_EQ(agents->agent_reply("two", context).content, "Two.");
  ASSERT_TRUE(wait_asked(2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"first", "second"}));
  }
  agents.reset();  // joins the reload thread
  for (const auto& manager : ToolManager::instances()) {
    EXPECT_TRUE(manager->wait_for_mcp_idle_for_test(std::chrono::seconds(10)));
  }
  set_mcp_client_factory(nullptr);
}

TEST(AgentFileReply, AddressAndKindFollowTheRecord) {
  struct Case {
    json record;
    ReplyType type;
    std::string content;
    std::string name;
  };
  const Case cases[] = {
      {{{"file_type", "document"}, {"path", "/w/a.pdf"}, {"url", "HTTPS://cdn.example/a.pdf"}},
       ReplyType::FILE,
       "HTTPS://cdn.example/a.pdf",
       "a.pdf"},
      {{{"path", "/w/out/report.txt"}}, ReplyType::FILE, "file:///w/out/report.txt", "report.txt"},
      {{{"file_type", "image"}, {"path", "/w/p.png"}}, ReplyType::IMAGE_URL, "file:///w/p.png", ""},
      {{{"file_type", "video"}, {"path", "http://h/v.mp4"}, {"file_name", "clip"}},
       ReplyType::FILE,
       "http://h/v.mp4",
       "clip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    const Reply reply = AgentBridge::create_file_reply(c.record, "here it is");
    EXPECT_EQ(reply.type, c.type);
    EXPECT_EQ(reply.content, c.content);
    EXPECT_EQ(reply.text_content, "here it is");
    if (!c.name.empty()) EXPECT_EQ(reply.file_name, c.name);
  }
}

}  // namespace
}  // namespace kiv
