// agent_delegate in a team read from team.json (a lead and an ops agent sharing a conversation),
// with the fake model server answering both agents over real HTTP and SSE.
#include "agent/tools/delegate/agent_delegate_tool.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/chat_service.h"
#include "bridge/delegation.h"
#include "common/cancel_event.h"
#include "common/runtime_identity.h"
#include "common/sha256.h"
#include "config/config.h"
#include "support/fake_model_bridge.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"
#include "support/tiny_fs.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeToolCall;
using testing_support::kChatEndpoint;

// Writes a two-agent team with lead as the default and registers the tool. Records in the session
// prefs that conversation 'conv' is lead's, with ops as a member. Then it builds the AgentBridge
// every test runs through. erase_on_teardown lists the two settings these tests change.
struct AgentDelegateTest : testing_support::FakeModelBridgeTest {
  void SetUp() override {
    erase_on_teardown = {"agent_delegation", "subagent"};
    testing_support::write_text(
        root.workspace() / "agents" / "team.json",
        R"({"agents": [{"id": "lead", "name": "Lead"}, {"id": "ops", "name": "Ops"}],
            "default_agent_id": "lead"})");
    use_fake_model(nullptr);  // the roster is read from team.json
    register_agent_delegate_tool();
    // The shared conversation: lead's, with ops on its roster.
    session_prefs::PrefsChange change;
    change.members = session_prefs::FieldChange<std::vector<std::string>>::set({"ops"});
    ASSERT_TRUE(session_prefs::set_prefs("conv", "lead", change));
    auto created = AgentBridge::create(*bridge);
    ASSERT_TRUE(created) << created.error().message;
    agents = *created;
  }

  // The tool bound to a turn with these keys.
  ToolResult run_tool(const json& args, const std::function<void(ContextKeys&)>& keys_for) {
    // Each call builds a fresh tool and context, lets the caller fill in the context keys, and
    // attaches the tool before execute. Without attach the tool refuses, as the unbound case in
    // RefusalsGiveTheirTexts shows.
    AgentDelegateTool tool;
    Context context(ContextType::TEXT, "task");
    keys_for(*context.keys());
    tool.attach(*agents, context);
    return tool.execute(args);
  }
};

// The session ops works in when lead delegates from 'conv': both agent ids plus the first 16 hex
// digits of the SHA-256 of the conversation id. The tests use it to find ops's stored messages and
// cached runtime.
std::string delegated_session_for_conv() {
  return "delegate_lead_ops_" + sha256_hex("conv").substr(0, 16);
}

// The three queued answers are used in order: lead's first call asks for the delegation, ops
// answers the delegated task, and lead's second call gives the final reply with the tool result in
// hand.
TEST_F(AgentDelegateTest, TheLeadDelegatesToOpsAndGetsItsResult) {
  // The '@' before ops is accepted; the events still report agent_id 'ops'.
  model.enqueue(
      kChatEndpoint,
      FakeAnswer::streamed_tool_calls({FakeToolCall{
          "call_d1", "agent_delegate", {R"({"agent_id": "@ops", "task": "Check the disks"})"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Disks are fine."));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Ops says the disks are fine."));

  // events is guarded in case the callback runs on a thread other than the test's.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  Context context(ContextType::TEXT, "check the disks");
  context.set("session_id", std::string("conv"));
  context.set("agent_id", std::string("lead"));
  context.set("channel_type", std::string("web"));
  const Reply reply =
      agents->agent_reply("check the disks", context, [&](const std::string& type, const json& d) {
        std::lock_guard lock(mu);
        events.emplace_back(type, d);
      });
  ASSERT_EQ(reply.type, ReplyType::TEXT) << reply.content.value_or("");
  EXPECT_EQ(reply.content, "Ops says the disks are fine.");

  // The hand-off is bracketed in the lead's run events, with the teammate's text between.
  std::vector<std::string> types;
  for (const auto& [type, data] : events) types.push_back(type);
  // Only the first start and end are looked up. The checks need start before end and at least one
  // message_update between them, meaning ops's streamed text is forwarded inside the bracket.
  auto start = std::find(types.begin(), types.end(), "peer_message_start");
  auto end = std::find(types.begin(), types.end(), "peer_message_end");
  ASSERT_NE(start, types.end());
  ASSERT_NE(end, types.end());
  ASSERT_LT(start, end);
  EXPECT_NE(std::find(start, end, "message_update"), end);
  const json& start_data = events[start - types.begin()].second;
  // card_id ties the bracket to the tool call id from the first queued answer.
  EXPECT_EQ(start_data["card_id"], "call_d1");
  EXPECT_EQ(start_data["agent_id"], "ops");
  EXPECT_EQ(start_data["agent_name"], "Ops");
  EXPECT_EQ(start_data["source_id"], "lead");
  EXPECT_EQ(events[end - types.begin()].second["status"], "done");

  // Ops worked in its own delegated session, on the delegated prompt.
  const auto requests = model.requests();
  // Requests are in call order: [0] is lead, [1] is ops with the delegated prompt, and [2] is lead
  // again with the tool result.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("Delegated by Agent 'Lead' (lead)."), std::string::npos);
  // ops's exchange is read back under the derived session id.
  auto ops_store = *agents->get_conversation_store("ops");
  auto ops_messages = ops_store->load_messages(delegated_session_for_conv(), 10);
  ASSERT_TRUE(ops_messages);
  EXPECT_EQ(ops_messages->size(), 2u);

  // The result record reached the lead's model.
  const json lead_request = json::parse(requests[2].body);
  // Every tool message in lead's last request is checked; found makes sure at least one was seen.
  bool found = false;
  for (const json& message : lead_request["messages"]) {
    if (message.value("role", "") != "tool") continue;
    // With exceptions off, bad JSON parses to a discarded value, which the is_object assertion
    // reports together with the raw message.
    const json record = json::parse(message["content"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(record.is_object()) << message.dump();
    EXPECT_EQ(record["agent_id"], "ops");
    EXPECT_EQ(record["delegated_by"], "lead");
    EXPECT_EQ(record["depth"], 1);
    EXPECT_EQ(record["session_id"], delegated_session_for_conv());
    EXPECT_EQ(record["status"], "done");
    EXPECT_EQ(record["content"], "Disks are fine.");
    found = true;
  }
  EXPECT_TRUE(found);
}

// Through ChatService, the same hand-off reaches the client as chunks: a peer_start/peer_end pair
// naming ops and ending 'done', plus a tool_calls chunk naming agent_delegate.
TEST_F(AgentDelegateTest, TheChatServiceStreamsTheHandOffAsPeerChunks) {
  model.enqueue(kChatEndpoint,
                FakeAnswer::streamed_tool_calls({FakeToolCall{
                    "call_d2", "agent_delegate", {R"({"agent_id": "ops", "task": "Ping"})"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Pong."));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Done."));
  std::vector<json> chunks;
  ChatService service(*agents);
  ChatRunOptions options;
  options.agent_id = "lead";
  auto usage = service.run(
      "ping ops", "conv", [&](const json& chunk) { chunks.push_back(chunk); }, options);
  ASSERT_TRUE(usage) << usage.error().message;
  std::vector<std::string> kinds;
  for (const json& chunk : chunks) kinds.push_back(chunk["chunk_type"]);
  auto start = std::find(kinds.begin(), kinds.end(), "peer_start");
  auto end = std::find(kinds.begin(), kinds.end(), "peer_end");
  ASSERT_NE(start, kinds.end());
  ASSERT_NE(end, kinds.end());
  EXPECT_EQ(chunks[start - kinds.begin()]["agent_id"], "ops");
  EXPECT_EQ(chunks[end - kinds.begin()]["status"], "done");
  const json batch = chunks[std::find(kinds.begin(), kinds.end(), "tool_calls") - kinds.begin()];
  EXPECT_EQ(batch["tool_calls"][0]["name"], "agent_delegate");
}

// Each case sets or erases the agent_delegation setting and runs the tool once with its own
// context keys. Every case must fail with its exact text. The zero request count at the end shows
// that no case reached the model.
TEST_F(AgentDelegateTest, RefusalsGiveTheirTexts) {
  struct Case {
    const char* name;
    json args;
    json delegation;  // the agent_delegation setting; null: defaults
    std::function<void(ContextKeys&)> keys;
    std::string error;
  };
  auto lead_turn = [](ContextKeys& keys) {
    keys.session_id = "conv";
    keys.agent_id = "lead";
  };
  // Builds the keys of a turn where ops is itself running a delegated task: the trace of agents so
  // far, the current depth, lead as the only member, and 'conv' as the root conversation.
  auto ops_delegated = [](std::vector<std::string> trace, int depth) {
    return [trace, depth](ContextKeys& keys) {
      keys.session_id = "delegate_x";
      keys.agent_id = "ops";
      keys.is_delegated_task = true;
      keys.extras.set(kDelegationTraceKey, trace);
      keys.extras.set(kDelegationDepthKey, depth);
      keys.extras.set(kDelegationMembersKey, std::vector<std::string>{"lead"});
      keys.extras.set(kDelegationRootKey, std::string("conv"));
    };
  };
  const json to_ops = {{"agent_id", "ops"}, {"task", "Check"}};
  const json to_lead = {{"agent_id", "lead"}, {"task", "Check"}};
  // cycle: trace lead -> ops plus target lead repeats lead. depth: at depth 3 one more hand-off is
  // 4, over the default maximum 3. policy: allowed_targets lets only ops reach lead, so lead has
  // no targets. too long: 11 characters against a limit of 10. invalid: max_depth 9 is outside
  // 1..8. trace of another source: the trace ends in lead, but ops is calling.
  const std::vector<Case> cases = {
      {"cycle", to_lead, nullptr, ops_delegated({"lead", "ops"}, 1),
       "Delegation cycle rejected: lead -> ops -> lead"},
      {"depth", to_lead, nullptr, ops_delegated({"x", "y", "ops"}, 3),
       "Delegation depth 4 exceeds the maximum 3"},
      {"policy",
       to_ops,
       {{"allowed_targets", {{"ops", {"lead"}}}}},
       lead_turn,
       "'ops' is not a teammate you can delegate to in this conversation. There are no "
       "teammates you can delegate to in this conversation."},
      {"too long",
       {{"agent_id", "ops"}, {"task", "12345678901"}},
       {{"max_message_chars", 10}},
       lead_turn,
       "Delegated task exceeds 10 characters"},
      {"disabled", to_ops, false, lead_turn, "Agent delegation is disabled"},
      {"invalid",
       to_ops,
       {{"max_depth", 9}},
       lead_turn,
       "Invalid delegation policy: max_depth must be between 1 and 8"},
      {"not a teammate",
       {{"agent_id", "ghost"}, {"task", "x"}},
       nullptr,
       lead_turn,
       "'ghost' is not a teammate you can delegate to in this conversation. Teammates you can "
       "delegate to: Ops (ops)."},
      {"missing task",
       {{"agent_id", "ops"}},
       nullptr,
       lead_turn,
       "agent_id and task are required for delegation"},
      {"trace of another source", to_lead, nullptr, ops_delegated({"lead"}, 0),
       "Delegation trace does not match the source Agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_or_erase("agent_delegation", c.delegation);
    const ToolResult result = run_tool(c.args, c.keys);
    EXPECT_EQ(result.status, "error");
    EXPECT_EQ(result.result, c.error);
  }
  // A tool never attached to a turn refuses before it looks anything up.
  AgentDelegateTool unbound;
  EXPECT_EQ(unbound.execute(to_ops).result, "Agent delegation is not attached to this turn");
  EXPECT_EQ(model.request_count(), 0u);
}

// The tool runs bare rather than through agent_reply, so no runtime of lead exists for 'conv'. The
// teammate is then given the read-only permission mode.
TEST_F(AgentDelegateTest, AnUnreadableSourceModeMakesTheTeammateReadOnly) {
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Read only here."));
  // No runtime of the lead is cached for the conversation, so its mode cannot be read.
  const ToolResult result =
      run_tool({{"agent_id", "ops"}, {"task", "Look around"}}, [](ContextKeys& keys) {
        keys.session_id = "conv";
        keys.agent_id = "lead";
      });
  ASSERT_TRUE(result.ok()) << result.result;
  // The lookup result and the runtime inside it must both be present.
  auto runtime = agents->peek_agent(delegated_session_for_conv(), "ops");
  ASSERT_TRUE(runtime && *runtime);
  EXPECT_EQ((*runtime)->effective_permission_mode(), "read-only");
  // display is the readable text, with a heading that names source and target by display name.
  ASSERT_TRUE(result.display);
  EXPECT_NE(result.display->find("### Lead → Ops"), std::string::npos);
}

// A teammate's answer that starts and then stalls until the client goes away or is released.
FakeAnswer delegate_stalled_answer() {
  FakeChatTurn slow;
  slow.content = {"Working"};
  FakeAnswer stalled = FakeAnswer::chat(slow, /*stream=*/true);
  stalled.hang = true;
  stalled.hang_after_events = 1;
  return stalled;
}

// A budget of 0.01 seconds runs out long before the stalled answer would end. The tool stops
// waiting and reports the budget as configured.
TEST_F(AgentDelegateTest, ATeammateThatOverrunsItsBudgetIsStoppedAndReported) {
  conf().set("agent_delegation", json{{"timeout_seconds", 0.01}});
  model.enqueue(kChatEndpoint, delegate_stalled_answer());
  const ToolResult result =
      run_tool({{"agent_id", "ops"}, {"task", "Take forever"}}, [](ContextKeys& keys) {
        keys.session_id = "conv";
        keys.agent_id = "lead";
      });
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.result, "Delegation to 'ops' exceeded its 0.01s time budget");
}

// A sub-agent works on its own copy of the parent's tools: its copy of agent_delegate stays bound
// to the parent's turn, and the teammate's turn runs at the sub-agent's depth, so the teammate
// cannot spawn sub-agents past the limit.
TEST_F(AgentDelegateTest, ATeammateOfASubAgentStaysWithinTheSubAgentDepth) {
  // With subagent.max_depth 1 and the sub-agent already one level deep, ops's subagent call is
  // refused with the do-it-yourself text, and ops then answers directly. Both requests are ops's,
  // because the clone is executed directly rather than through lead.
  conf().set("subagent", json{{"max_depth", 1}});
  model.enqueue(kChatEndpoint,
                FakeAnswer::streamed_tool_calls({FakeToolCall{
                    "call_s1", "subagent", {R"({"tasks": [{"goal": "Dig deeper"}]})"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Dug it myself."));

  AgentDelegateTool tool;
  Context context(ContextType::TEXT, "task");
  context.keys()->session_id = "conv";
  context.keys()->agent_id = "lead";
  tool.attach(*agents, context);
  // clone gives the sub-agent's copy. It is executed without its own attach, so it must keep the
  // binding to lead's turn.
  std::unique_ptr<BaseTool> copy = tool.clone();
  ASSERT_TRUE(copy);

  // Raising subagent_depth in the current run context makes the clone's call run as if inside a
  // sub-agent one level deep.
  RunContext nested = current_run_context();
  nested.subagent_depth = 1;
  RunContextScope scope(nested);
  const ToolResult result = copy->execute({{"agent_id", "ops"}, {"task", "Dig"}});
  ASSERT_TRUE(result.ok()) << result.result;
  EXPECT_EQ(json::parse(result.result)["content"], "Dug it myself.");

  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // requests[1] is ops's second call, which carries the subagent tool's refusal.
  EXPECT_NE(requests[1].body.find("Already 1 level(s) deep, and subagent.max_depth is 1. Do this "
                                  "task yourself instead of delegating it."),
            std::string::npos)
      << requests[1].body;
}

// An hour's budget keeps the timeout out of the way, so only cancellation can end the call. The
// last check confirms the result is not the timeout text.
TEST_F(AgentDelegateTest, CancellingTheDelegatingRunStopsTheTeammate) {
  conf().set("agent_delegation", json{{"timeout_seconds", 3600}});
  model.enqueue(kChatEndpoint, delegate_stalled_answer());

  AgentDelegateTool tool;
  Context context(ContextType::TEXT, "task");
  context.keys()->session_id = "conv";
  context.keys()->agent_id = "lead";
  tool.attach(*agents, context);
  // The cancel event is shared by the test and the tool; setting it on the test thread must stop
  // the tool running on the other thread.
  auto cancel = std::make_shared<CancelEvent>();
  tool.set_cancel_event(cancel);
  ToolResult result;
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  // execute blocks, so it runs on its own thread. The promise lets the test wait with a limit
  // instead of a join that could hang.
  std::thread delegating([&] {
    result = tool.execute({{"agent_id", "ops"}, {"task", "Work"}});
    returned.set_value();
  });

  // The teammate is mid-answer (its model call hangs for a minute) when the user stops the
  // delegating run: the tool returns without waiting for the model.
  EXPECT_TRUE(model.wait_for_requests(1, std::chrono::seconds(30)));
  cancel->set();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  model.release_hangs();  // lets the test end even when the teammate was not stopped
  delegating.join();
  EXPECT_EQ(result.result.find("time budget"), std::string::npos) << result.result;
}

}  // namespace
}  // namespace kiv
