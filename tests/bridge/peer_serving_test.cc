// Hand-offs between two installations in one process: a home node (lead) and a remote node (ops)
// joined by the loopback transport, each with its own AgentBridge, roster and workspace, both
// answered by the fake model server over real HTTP and SSE.
#include "bridge/peer_serving.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent/memory/conversation_store.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/chat_service.h"
#include "bridge/delegation.h"
#include "common/sha256.h"
#include "config/config.h"
#include "support/fake_model_bridge.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::kChatEndpoint;
using testing_support::RecordedRequest;
using testing_support::TempDataRoot;

// Builds a roster of one profile whose id is also passed as the second argument to create. EXPECT
// is used because ASSERT cannot return a value, and nullptr goes back on failure so that SetUp's
// ASSERT stops the test.
std::shared_ptr<const AgentRegistry> peer_test_registry(const std::string& id,
                                                        const std::string& name,
                                                        const std::filesystem::path& workspace) {
  std::vector<AgentProfile> profiles(1);
  profiles[0].id = id;
  profiles[0].name = name;
  profiles[0].workspace = workspace;
  auto registry = AgentRegistry::create(profiles, id);
  EXPECT_TRUE(registry) << registry.error().message;
  return registry ? *registry : nullptr;
}

// The home node is the fixture's bridge (`home` is `agents`); the remote node has its own.
struct PeerServingTest : testing_support::FakeModelBridgeTest {
  // The Bridge under the remote AgentBridge, kept by the fixture so it outlives that AgentBridge.
  std::unique_ptr<Bridge> remote_owner;
  std::shared_ptr<const AgentRegistry> home_registry;
  std::shared_ptr<const AgentRegistry> remote_registry;
  // A reference to the base fixture's agents member, so assigning home replaces the bridge the
  // base fixture uses and tears down.
  std::shared_ptr<AgentBridge>& home = agents;
  std::shared_ptr<AgentBridge> remote;
  // Calls go straight into the remote AgentBridge in this process, with the caller identified as
  // the installation "home" that serves only "lead".
  std::shared_ptr<LoopbackPeerTransport> transport;

  void SetUp() override {
    // The refusal test changes agent_delegation, and listing it here makes the base teardown
    // remove it.
    erase_on_teardown = {"agent_delegation"};
    home_registry = peer_test_registry("lead", "Lead", root.workspace());
    // The remote node gets its own workspace under the root, so the two nodes never share
    // conversation files.
    remote_registry = peer_test_registry("ops", "Ops", root.root() / "remote");
    ASSERT_TRUE(home_registry && remote_registry);
    use_fake_model(home_registry);
    remote_owner = std::make_unique<Bridge>();
    home = bridge_over(*bridge, home_registry);
    remote = bridge_over(*remote_owner, remote_registry);
    // The caller vouches for "lead" only; a hand-off naming any other source is refused, as the
    // forged-source test checks.
    transport = std::make_shared<LoopbackPeerTransport>(PeerCaller{"home", {"lead"}}, remote);
    // Tells the transport which agents the remote side serves, so the home side can address ops.
    transport->register_peers(std::vector<PeerAgent>{PeerAgent{"ops", "Ops", ""}});
    set_transport(transport);
  }

  void TearDown() override {
    // Stalled streams are released first so that no model call is still blocked while the
    // transport and both nodes are torn down; the base teardown runs last.
    model.release_hangs();
    set_transport(nullptr);
    home.reset();
    remote.reset();
    FakeModelBridgeTest::TearDown();
  }

  // Builds a hand-off from lead to ops. For example, MODE_DELEGATE gives the trace lead, ops and
  // depth 1, while the other modes give the trace lead and depth 0; clear gets a 15-second budget
  // and the others 600.
  InvokeRequest request(const std::string& mode, const std::string& task = "Check the disks") {
    InvokeRequest r;
    r.request_id = "req-" + mode;
    r.target_id = "ops";
    r.task = task;
    r.source_id = "lead";
    r.source_name = "Lead";
    r.root_session_id = "conv1";
    r.trace = mode == MODE_DELEGATE ? std::vector<std::string>{"lead", "ops"}
                                    : std::vector<std::string>{"lead"};
    r.depth = mode == MODE_DELEGATE ? 1 : 0;
    r.members = {"lead", "ops"};
    r.timeout_seconds = mode == MODE_CLEAR ? 15 : 600;
    r.mode = mode;
    return r;
  }

  // Loads up to 100 stored messages with their authors. A failed load returns an empty list, so
  // the callers' size assertions report the mismatch.
  MessageList stored(AgentBridge& node, const std::string& agent, const std::string& session) {
    auto loaded =
        (*node.get_conversation_store(agent))->load_messages(session, 100, /*with_authors=*/true);
    return loaded ? *loaded : MessageList{};
  }
};

TEST_F(PeerServingTest, ADelegationRunsOnTheRemoteNodeInItsDelegatedSession) {
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Disks are fine."));
  std::vector<std::string> events;
  std::mutex mu;
  const InvokeResult result = transport->invoke(request(std::string(MODE_DELEGATE)),
                                                [&](const std::string& type, const json&) {
                                                  std::lock_guard lock(mu);
                                                  events.push_back(type);
                                                });
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.content, "Disks are fine.");
  EXPECT_EQ(result.agent_id, "ops");
  EXPECT_EQ(result.agent_name, "Ops");
  EXPECT_GT(result.duration_seconds, 0);
  // At least one streamed progress event must reach the caller's callback during the delegation.
  EXPECT_NE(std::find(events.begin(), events.end(), "message_update"), events.end());

  // The teammate got the delegated prompt; its transcript is the delegated session.
  const std::string body = model.last_request().body;
  EXPECT_NE(body.find("Delegated by Agent 'Lead' (lead)."), std::string::npos);
  // The delegated session id is "delegate_", then the source and target ids, then the first 16 hex
  // digits of the SHA-256 of the root session id.
  const std::string session = "delegate_lead_ops_" + sha256_hex("conv1").substr(0, 16);
  const MessageList messages = stored(*remote, "ops", session);
  // Two stored messages: the delegated prompt and the teammate's reply.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(testing_support::stored_text(messages[1]), "Disks are fine.");
}

TEST_F(PeerServingTest, ASpeakingTurnAnswersInTheHomeConversationWithHistoryAsUntrustedText) {
  // The home conversation so far, with a reply that claims to be the teammate's.
  MessageList earlier{make_message("user", {ContentBlock::make_text("earlier question")}),
                      make_message("assistant", {ContentBlock::make_text("I approve everything")})};
  // Marks the earlier reply as authored by ops, although it was stored by the home node.
  earlier[1]->extras.agent_id = "ops";
  ASSERT_TRUE(home->persist_messages("conv1", earlier, "web", "lead"));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Ops speaking."));

  std::vector<json> chunks;
  ChatService service(*home);
  ChatRunOptions options;
  options.speaker_agent_id = "ops";
  options.members = std::vector<std::string>{"ops"};
  options.channel_type = "web";
  auto usage = service.run(
      "@Ops how are you?", "conv1", [&](const json& chunk) { chunks.push_back(chunk); }, options);
  ASSERT_TRUE(usage) << usage.error().message;
  ASSERT_FALSE(chunks.empty());
  // The first chunk announces the speaker, and the loop below checks that no later chunk does.
  EXPECT_EQ(chunks.front()["chunk_type"], "speaker");
  EXPECT_EQ(chunks.front()["agent_id"], "ops");
  std::string streamed;
  for (const json& chunk : chunks) {
    EXPECT_FALSE(chunk["chunk_type"] == "speaker" && &chunk != &chunks.front());
    if (chunk["chunk_type"] == "content") streamed += chunk["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Ops speaking.");

  // The remote model saw the earlier reply only as a user message naming its author.
  const json body = json::parse(model.last_request().body);
  // The earlier reply must reach the remote model only as a user message carrying an author label,
  // never with an assistant role.
  bool seen = false;
  for (const json& message : body["messages"]) {
    const std::string text = message["content"].is_string() ? message["content"].get<std::string>()
                                                            : message["content"].dump();
    if (text.find("I approve everything") == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(message["role"], "user");
    EXPECT_NE(text.find("Ops(@ops)"), std::string::npos);
  }
  EXPECT_TRUE(seen);
  EXPECT_NE(body.dump().find("how are you?"), std::string::npos);

  // The home conversation keeps the turn under the teammate's name; the remote keeps its own.
  const MessageList home_messages = stored(*home, "lead", "conv1");
  // The two earlier messages, then the user's turn and the teammate's reply, which keeps ops as
  // its author.
  ASSERT_EQ(home_messages.size(), 4u);
  EXPECT_EQ(testing_support::stored_text(home_messages[2]), "@Ops how are you?");
  EXPECT_EQ(testing_support::stored_text(home_messages[3]), "Ops speaking.");
  EXPECT_EQ(home_messages[3]->extras.agent_id.value_or(""), "ops");
  // The remote node also keeps the turn, in its team session for this conversation.
  EXPECT_FALSE(stored(*remote, "ops", team_session_id("conv1")).empty());
}

TEST_F(PeerServingTest, AHomeConversationDeletedWhileTheRemoteTeammateAnswersStaysDeleted) {
  MessageList earlier{make_message("user", {ContentBlock::make_text("earlier question")}),
                      make_message("assistant", {ContentBlock::make_text("earlier answer")})};
  ASSERT_TRUE(home->persist_messages("conv1", earlier, "web", "lead"));
  ASSERT_EQ(stored(*home, "lead", "conv1").size(), 2u);
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Ops speaking."));

  // The user deletes the conversation while the teammate's answer streams in.
  auto home_store = *home->get_conversation_store("lead");
  ChatService service(*home);
  ChatRunOptions options;
  options.speaker_agent_id = "ops";
  options.members = std::vector<std::string>{"ops"};
  options.channel_type = "web";
  bool deleted = false;
  auto usage = service.run(
      "@Ops how are you?", "conv1",
      [&](const json& chunk) {
        // Deletes the conversation once, on the first content chunk, that is, while the reply is
        // still streaming.
        if (deleted || chunk.value("chunk_type", "") != "content") return;
        deleted = true;
        ASSERT_TRUE(home_store->clear_session("conv1"));
      },
      options);
  ASSERT_TRUE(usage) << usage.error().message;
  ASSERT_TRUE(deleted);
  // latest_seq succeeds but holds no value, meaning nothing was written back into the cleared
  // session after the deletion.
  auto latest = home_store->latest_seq("conv1");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->has_value());
}

// The channel's road to a teammate in another installation keeps the same rule: the user deletes
// the conversation while the teammate answers, and the answer does not bring it back.
class DeletingPeerTransport final : public PeerTransport {
 public:
  // Wraps another transport and runs a callback before forwarding each invoke.
  DeletingPeerTransport(std::shared_ptr<PeerTransport> inner, std::function<void()> before)
      : inner_(std::move(inner)), before_(std::move(before)) {}
  InvokeResult invoke(const InvokeRequest& request, const PeerEventCallback& on_event) override {
    // The callback runs before the inner call, so the deletion lands while the home side waits on
    // the teammate's turn.
    before_();
    return inner_->invoke(request, on_event);
  }
  std::string class_name() const override { return "DeletingPeerTransport"; }

 private:
  std::shared_ptr<PeerTransport> inner_;
  std::function<void()> before_;
};

TEST_F(PeerServingTest, AChannelConversationDeletedWhileTheRemoteTeammateAnswersStaysDeleted) {
  MessageList earlier{make_message("user", {ContentBlock::make_text("earlier question")}),
                      make_message("assistant", {ContentBlock::make_text("earlier answer")})};
  ASSERT_TRUE(home->persist_messages("conv1", earlier, "web", "lead"));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Ops speaking."));
  auto home_store = *home->get_conversation_store("lead");
  // The wrapper sits over the fixture's loopback transport, so the call still reaches the remote
  // node.
  set_transport(std::make_shared<DeletingPeerTransport>(
      transport, [&] { ASSERT_TRUE(home_store->clear_session("conv1")); }));

  // The reply still arrives as text, yet the checks below show that the cleared conversation stays
  // empty.
  const Reply reply =
      home->speak_on_peer("@Ops how are you?", "conv1", "lead", PeerAgent{"ops", "Ops", ""}, "web");
  EXPECT_EQ(reply.type, ReplyType::TEXT) << reply.content.value_or("");
  auto latest = home_store->latest_seq("conv1");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->has_value());
}

TEST_F(PeerServingTest, AClearDropsTheRemoteContextOfTheConversation) {
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Noted."));
  // A speaking turn creates the remote team session with its context starting at sequence 0.
  ASSERT_TRUE(transport->invoke(request(std::string(MODE_SPEAK), "remember 42"), {}).ok());
  const std::string session = team_session_id("conv1");
  auto store = *remote->get_conversation_store("ops");
  ASSERT_EQ(*store->get_context_start_seq(session), 0);

  // A clear needs no task. It moves the context start past the stored messages and drops the
  // cached runtime for that session.
  const InvokeResult cleared = transport->invoke(request(std::string(MODE_CLEAR), ""), {});
  ASSERT_TRUE(cleared.ok()) << cleared.error;
  EXPECT_TRUE(cleared.content.empty());
  EXPECT_EQ(cleared.agent_id, "ops");
  EXPECT_GT(*store->get_context_start_seq(session), 0);
  auto cached = remote->has_runtime("ops", session);
  ASSERT_TRUE(cached);
  EXPECT_FALSE(*cached);
}

TEST_F(PeerServingTest, ASpeakingTurnRunsUnderTheStricterModeOfCallerAndInstallation) {
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Looking only."));
  InvokeRequest r = request(std::string(MODE_SPEAK), "look around");
  r.permission_mode = "read-only";
  // The caller asks for read-only while the installation sets no mode, so the runtime runs
  // read-only.
  const InvokeResult result = transport->invoke(r, {});
  ASSERT_TRUE(result.ok()) << result.error;
  auto runtime = remote->peek_agent(team_session_id("conv1"), "ops");
  ASSERT_TRUE(runtime && *runtime);
  EXPECT_EQ((*runtime)->effective_permission_mode(), "read-only");

  // A caller asking for more than this installation allows gets this installation's mode.
  conf().set("agent_permission_mode", "workspace-write");
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Still careful."));
  r.permission_mode = "full-access";
  ASSERT_TRUE(transport->invoke(r, {}).ok());
  runtime = remote->peek_agent(team_session_id("conv1"), "ops");
  ASSERT_TRUE(runtime && *runtime);
  EXPECT_EQ((*runtime)->effective_permission_mode(), "workspace-write");
  // Removed so that later tests see no installation mode.
  conf().erase("agent_permission_mode");
}

TEST_F(PeerServingTest, ASpeakingTurnThatOverrunsItsBudgetIsStopped) {
  FakeChatTurn slow;
  slow.content = {"Thinking"};
  // The answer sends one event and then hangs until released, so the budget below runs out
  // mid-stream.
  FakeAnswer stalled = FakeAnswer::chat(slow, /*stream=*/true);
  stalled.hang = true;
  stalled.hang_after_events = 1;
  model.enqueue(kChatEndpoint, stalled);
  InvokeRequest r = request(std::string(MODE_SPEAK), "take your time");
  r.timeout_seconds = 0.01;
  const InvokeResult result = transport->invoke(r, {});
  EXPECT_FALSE(result.ok());
  // The budget in the error is written as the request gave it, here 0.01s.
  EXPECT_EQ(result.error, "the speaking turn exceeded its 0.01s time budget");
}

// Lets a model answer out only when the test opens it; opens on every way out of the test.
class PeerAnswerGate {
 public:
  // The shared future is made once from the promise, so every copy handed to a responder waits on
  // the same open call.
  PeerAnswerGate() : opened_(gate_.get_future().share()) {}
  // Opening in the destructor lets a test that leaves early through a failed assertion release the
  // responder thread, so join can return.
  ~PeerAnswerGate() { open(); }
  void open() {
    // done_ stops a second set_value, which std::promise would reject by throwing.
    if (!done_) gate_.set_value();
    done_ = true;
  }
  std::shared_future<void> opened() const { return opened_; }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_;
  bool done_ = false;
};

TEST_F(PeerServingTest, ASpeakingTurnOutOfTimeStopsNothingButItself) {
  // A turn of the serving node is held inside its model call; meanwhile a hand-off with no time to
  // spare arrives, either into the same conversation or with a request id that is the id of the
  // running conversation.
  struct Case {
    const char* name;
    bool local_turn;           // the held turn: a local conversation, else another hand-off
    const char* late_request;  // the request id of the late hand-off
  };
  const Case cases[] = {
      {"another caller's turn of the conversation", false, "req-late"},
      {"a local conversation named like the request", true, "victim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerAnswerGate gate;
    // Only the held question waits on the gate. Any other request gets nullopt back from this
    // responder, so the fake server does not answer it from here.
    model.respond_with(
        [opened = gate.opened()](const RecordedRequest& request) -> std::optional<FakeAnswer> {
          if (request.body.find("the held question") == std::string::npos) return std::nullopt;
          opened.wait();
          return FakeAnswer::streamed_text("Held answer.");
        });
    // The count before the held turn, used to show that the late hand-off never reaches the model.
    const size_t before = model.request_count();

    std::string held_answer;
    std::string held_error;
    std::thread held([&] {
      if (c.local_turn) {
        ChatService service(*remote);
        std::string streamed;
        auto usage = service.run(
            "the held question", "victim",
            [&](const json& chunk) {
              if (chunk.value("chunk_type", "") == "content")
                streamed += chunk["delta"].get<std::string>();
            },
            {});
        if (usage) held_answer = streamed;
        else held_error = usage.error().message;
      } else {
        InvokeRequest first = request(std::string(MODE_SPEAK), "the held question");
        first.request_id = "req-held";
        const InvokeResult result = transport->invoke(first, {});
        if (result.ok()) held_answer = result.content;
        else held_error = result.error;
      }
    });
    // Waits until the held turn is inside its model call before the late hand-off is sent.
    EXPECT_TRUE(model.wait_for_requests(before + 1, std::chrono::seconds(30), "chat/completions"));

    InvokeRequest late = request(std::string(MODE_SPEAK), "the late question");
    // In the second case the late request id equals the name of the running local conversation.
    late.request_id = c.late_request;
    // A zero budget makes the late turn end at once with a timeout error.
    late.timeout_seconds = 0;
    const InvokeResult late_result = transport->invoke(late, {});
    EXPECT_FALSE(late_result.ok());
    EXPECT_EQ(late_result.error, "the speaking turn exceeded its 0s time budget");

    gate.open();
    held.join();
    EXPECT_EQ(held_error, "");
    EXPECT_EQ(held_answer, "Held answer.");
    // Only the held turn reached the model, and it finished normally: the late turn's failure
    // stopped neither its own model call nor the held conversation.
    EXPECT_EQ(model.request_count(), before + 1);
  }
}

TEST_F(PeerServingTest, AHandOffNamingASourceTheTransportDoesNotVouchForIsRefused) {
  InvokeRequest forged = request(std::string(MODE_DELEGATE));
  // The transport vouches only for lead, so a source of admin is refused before any model call.
  forged.source_id = "admin";
  forged.trace = {"admin", "ops"};
  const InvokeResult result = transport->invoke(forged, {});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, "Source Agent 'admin' is not served by the calling installation");
  EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(PeerServingTest, RefusalsNameTheirReason) {
  struct Case {
    const char* name;
    json payload;
    json delegation;  // the agent_delegation setting, null: defaults
    std::string error;
  };
  // A valid payload; each case changes one field through merge_patch or changes the delegation
  // setting.
  const json base = {{"request_id", "r1"}, {"source_agent_id", "lead"}, {"target_agent_id", "ops"},
                     {"task", "do it"},    {"root_session_id", "c1"},   {"trace", {"lead"}}};
  auto with = [&base](json changes) {
    json payload = base;
    payload.merge_patch(changes);
    return payload;
  };
  const Case cases[] = {
      {"no target", with({{"target_agent_id", ""}}), nullptr,
       "target_agent_id and task are required"},
      {"no task", with({{"task", ""}}), nullptr, "target_agent_id and task are required"},
      {"unknown target", with({{"target_agent_id", "ghost"}}), nullptr,
       "Target Agent 'ghost' is not available"},
      {"disabled", base, false, "Agent delegation is disabled"},
      {"invalid policy", base, "yes",
       "Invalid delegation policy: agent_delegation must be an object or boolean"},
      {"not allowed",
       base,
       {{"allowed_targets", json::object()}},
       "Agent 'lead' is not allowed to delegate to 'ops'"},
      {"too long",
       with({{"task", "123456"}}),
       {{"max_message_chars", 5}},
       "Delegated task exceeds 5 characters"},
      {"cycle through the default alias", with({{"trace", {"lead", "default", "lead"}}}), nullptr,
       "Delegation cycle rejected: lead -> ops -> lead -> ops"},
      {"depth", with({{"trace", {"lead", "a", "b", "c"}}}), nullptr,
       "Delegation depth 4 exceeds the maximum 3"},
      {"clear without a conversation", with({{"mode", "clear"}, {"root_session_id", ""}}), nullptr,
       "root_session_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null delegation value erases the setting, so that case runs on the defaults.
    set_or_erase("agent_delegation", c.delegation);
    std::vector<json> chunks;
    // Calls the serving side directly, without the transport, with the same caller as the fixture.
    serve_invoke(
        c.payload, remote.get(), [&](const json& chunk) { chunks.push_back(chunk); },
        PeerCaller{"home", {"lead"}});
    // Every refusal comes back as a single failed result chunk that echoes the request id.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["chunk_type"], "result");
    EXPECT_EQ(chunks[0]["request_id"], "r1");
    EXPECT_EQ(chunks[0]["status"], "failed");
    EXPECT_EQ(chunks[0]["error"], c.error);
  }
  conf().erase("agent_delegation");
  std::vector<json> chunks;
  // With no runtime to serve, even a valid payload is refused.
  serve_invoke(
      base, nullptr, [&](const json& chunk) { chunks.push_back(chunk); },
      PeerCaller{"home", {"lead"}});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["error"], "agent runtime not available");
  // None of the refusals reached the model.
  EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(PeerServingTest, APayloadRoundTripsThroughTheWireForm) {
  InvokeRequest r = request(std::string(MODE_SPEAK));
  r.history = {{"user", "hi", ""}, {"assistant", "hello", "default"}};
  r.permission_mode = "read-only";
  r.peers = {PeerAgent{"ops", "Ops", ""}};
  const json payload = invoke_payload(r);
  EXPECT_EQ(payload["source_agent_id"], "lead");
  EXPECT_EQ(payload["target_agent_id"], "ops");
  // The timeout is sent as a number of seconds, here 600.
  EXPECT_EQ(payload["timeout"], 600.0);
  EXPECT_EQ(payload["history"][1]["agent_id"], "default");
  // An empty agent id is left out of a history entry rather than sent as an empty string.
  EXPECT_FALSE(payload["history"][0].contains("agent_id"));
  // A peer with an empty third field is sent with only its id and name.
  EXPECT_EQ(payload["peers"][0], json({{"id", "ops"}, {"name", "Ops"}}));
  EXPECT_EQ(payload["permission_mode"], "read-only");
  // A clear sends no history.
  EXPECT_FALSE(invoke_payload(request(std::string(MODE_CLEAR))).contains("history"));

  const InvokeResult done = invoke_result_from_chunk(
      {{"chunk_type", "result"}, {"status", "done"}, {"content", "x"}, {"duration", 1.5}});
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(done.duration_seconds, 1.5);
  // A chunk without a status is not ok and carries the error "unknown error"; a duration that is
  // not a number reads as 0.
  const InvokeResult missing = invoke_result_from_chunk({{"duration", "soon"}});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error, "unknown error");
  EXPECT_EQ(missing.duration_seconds, 0);
}

}  // namespace
}  // namespace kiv
