/*
 * Tests how AgentBridge runs a team. It checks which local agent or remote peer answers an
 * addressed turn, how mentions and speaker prefixes are cut from text, and how a turn handed to a
 * peer is built, answered and stored. The fixture points session preferences at a file under a
 * temporary root and builds a Bridge and an AgentBridge over the registry from
 * main_ops_off_registry. A scripted transport stands in for the peer network: install registers
 * four peers, makes the transport the process-wide one, and records every hand-off so tests can
 * read the request. TearDown unsets the transport, the prefs file and the conversation store
 * cache, so no test sees another's state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/peer_transport.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "support/test_env.h"
#include "team_registry.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::captured_log;
using testing_support::TempDataRoot;

// Answers every hand-off with a scripted result and keeps the request it was given.
class ScriptedTransport : public PeerTransport {
 public:
  // The one answer given here is returned, as a copy, for every hand-off.
  explicit ScriptedTransport(InvokeResult answer) : answer_(std::move(answer)) {}
  // Never calls on_event; it only notes whether a callback was passed.
  InvokeResult invoke(const InvokeRequest& request, const PeerEventCallback& on_event) override {
    requests.push_back(request);
    had_event_callback = static_cast<bool>(on_event);
    return answer_;
  }
  std::string class_name() const override { return "ScriptedTransport"; }

  // One entry per invoke call, in call order.
  std::vector<InvokeRequest> requests;
  // Overwritten on each call, so it reflects only the latest hand-off.
  bool had_event_callback = false;

 private:
  InvokeResult answer_;
};

InvokeResult done(std::string content) {
  InvokeResult result;
  result.status = "done";
  result.content = std::move(content);
  return result;
}

MessagePtr text_message(const char* role, const char* text) {
  return make_message(role, {ContentBlock::make_text(text)});
}

struct AgentTeamTest : ::testing::Test {
  TempDataRoot root;
  BotFactoryTable bots;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<AgentBridge> agents;
  std::shared_ptr<ScriptedTransport> transport;

  // The prefs store is redirected before anything reads it, so set_prefs in the tests writes under
  // the temporary root.
  void SetUp() override {
    session_prefs::set_store_file_for_test(root.root() / "session_prefs.json");
    std::shared_ptr<const AgentRegistry> shared =
        testing_support::main_ops_off_registry(root.workspace());
    ASSERT_TRUE(shared);
    bridge = std::make_unique<Bridge>(Bridge::Factories{&bots, nullptr});
    // The AgentBridge and its router share one registry, so both see the same agents.
    agents = std::make_shared<AgentBridge>(*bridge, shared, std::make_shared<AgentRouter>(shared));
  }
  void TearDown() override {
    set_transport(nullptr);
    session_prefs::set_store_file_for_test({});
    clear_conversation_store_cache();
  }

  // Replaces any earlier transport. The peers "off" and "ops" reuse local agent ids, so tests can
  // check that local agents take precedence over peers.
  void install(InvokeResult answer) {
    transport = std::make_shared<ScriptedTransport>(std::move(answer));
    transport->register_peers(std::vector<PeerAgent>{{"remote-1", "Scout", ""},
                                                     {"remote-2", "Writer", "drafts"},
                                                     {"off", "Remote Off", ""},
                                                     {"ops", "Remote Ops", ""}});
    set_transport(transport);
  }
  // A failed load records a non-fatal failure and yields an empty list, so callers can still
  // assert on the size.
  MessageList stored(const std::string& session_id) {
    auto loaded = get_conversation_store(root.workspace())->load_messages(session_id, 30, true);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : MessageList{};
  }
};

TEST_F(AgentTeamTest, ResolveSpeakerHonoursOnlyUsableLocalAgents) {
  struct Case {
    const char* name;
    const char* named;  // null: no key
    const char* speaker;
    const char* log;  // expected log text, or "" for none of ours
  };
  // ops is an enabled teammate and is honoured with a log line. off is disabled and ghost is
  // unknown, so both fall back to the owner with the same warning.
  const Case cases[] = {
      {"no key", nullptr, "main", ""},
      {"empty", "", "main", ""},
      {"the owner", "main", "main", ""},
      {"teammate", "ops", "ops",
       "[AgentBridge] Turn addressed to ops; answering in main's conversation"},
      {"disabled", "off", "main",
       "[AgentBridge] Ignoring unknown addressee 'off', answering as main"},
      {"unknown", "ghost", "main",
       "[AgentBridge] Ignoring unknown addressee 'ghost', answering as main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context context(ContextType::TEXT, "hi");
    // A null entry leaves the key absent, which differs from setting it to an empty string.
    if (c.named) context.set("speaker_agent_id", c.named);
    std::string speaker;
    const std::string logged =
        captured_log([&] { speaker = agents->resolve_speaker("main", &context); });
    EXPECT_EQ(speaker, c.speaker);
    // An empty expected log means no AgentBridge line may appear at all.
    if (*c.log) {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged.find("[AgentBridge]"), std::string::npos) << logged;
    }
  }
  // With no context at all, the owner answers.
  EXPECT_EQ(agents->resolve_speaker("main", nullptr), "main");
}

TEST_F(AgentTeamTest, PeerSpeakerLosesToAnyLocalAgent) {
  // Without an installed transport, no peer is found even for a registered id.
  EXPECT_FALSE(agents->peer_speaker("remote-1", "main")) << "no transport installed";
  install(done("ok"));
  struct Case {
    const char* addressed;
    const char* peer;  // null: none
  };
  // Surrounding spaces are trimmed. off and ops are registered peers but also local agent ids, so
  // they yield no peer. default, main, an empty name and an unknown name yield none either.
  const Case cases[] = {
      {"remote-1", "remote-1"}, {"  remote-2 ", "remote-2"}, {"off", nullptr}, {"ops", nullptr},
      {"default", nullptr},     {"main", nullptr},           {"", nullptr},    {"ghost", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addressed);
    auto peer = agents->peer_speaker(c.addressed, "main");
    if (c.peer == nullptr) {
      EXPECT_FALSE(peer);
    } else {
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->id, c.peer);
    }
  }
}

TEST_F(AgentTeamTest, AddressIsStrippedOnlyWhenSomethingRemains) {
  struct Case {
    const char* query;
    const char* speaker;
    const char* expected;
  };
  // The mention is matched without regard to case, and a following comma or full-width colon goes
  // with it. A bare mention is kept because nothing would remain. A mention of an agent other than
  // the speaker, or of an unknown speaker, is left alone.
  const Case cases[] = {
      {"@Ops", "ops", "@Ops"},
      {"@ops, check the logs", "ops", "check the logs"},
      {"  @OPS：看日志", "ops", "看日志"},
      {"@Off please", "off", "please"},  // a disabled profile still names itself
      {"@Main hi", "ops", "@Main hi"},
      {"@ghost hi", "ghost", "@ghost hi"},
      {"", "ops", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(agents->strip_address(c.query, c.speaker), c.expected);
  }
  // A peer may be named by its display name or by its id, and a bare mention is again kept whole.
  const PeerAgent scout{"remote-1", "Scout", ""};
  EXPECT_EQ(AgentBridge::strip_peer_address("@Scout please summarise", scout), "please summarise");
  EXPECT_EQ(AgentBridge::strip_peer_address("@remote-1：go", scout), "go");
  EXPECT_EQ(AgentBridge::strip_peer_address("@Scout", scout), "@Scout");
}

TEST(AgentTeamLabelTest, SpeakerPrefixMustMatchALabelExactly) {
  // Both cases are listed because matching is case-sensitive: "OPS: Done" below stays untouched.
  const std::vector<std::string> labels{"Ops", "ops"};
  struct Case {
    const char* text;
    const char* expected;
  };
  // A prefix counts only at the very start and only with a separator: brackets, a colon (ASCII or
  // full-width, with or without spaces or newlines), or a name followed by "(@ops)". Only one
  // prefix is removed, so "Ops: Ops: twice" keeps the second.
  const Case cases[] = {
      {"[Ops] Done", "Done"},
      {"Ops(@ops)： Done", "Done"},
      {"  ops : Done", "Done"},
      {"[Ops]: Done", "Done"},
      {"Ops：\n\nDone", "Done"},
      {"Ops (@ops) :Done", "Done"},
      {"OPS: Done", "OPS: Done"},
      {"[OPS] Done", "[OPS] Done"},
      {"Done. Ops: thanks", "Done. Ops: thanks"},
      {"Ops said hi", "Ops said hi"},
      {"Opsy: hi", "Opsy: hi"},
      {"Ops: Ops: twice", "Ops: twice"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AgentBridge::strip_speaker_prefix(c.text, labels), c.expected);
  }
  // With no labels, or only an empty one, nothing is stripped.
  EXPECT_EQ(AgentBridge::strip_speaker_prefix("Ops: Done", {}), "Ops: Done");
  EXPECT_EQ(AgentBridge::strip_speaker_prefix("Ops: Done", {""}), "Ops: Done");
  // Labels are literal text, and the longest one wins.
  EXPECT_EQ(AgentBridge::strip_speaker_prefix("a.b: x", {"a.b"}), "x");
  EXPECT_EQ(AgentBridge::strip_speaker_prefix("axb: x", {"a.b"}), "axb: x");
  EXPECT_EQ(AgentBridge::strip_speaker_prefix("Ops Team: x", {"Ops", "Ops Team"}), "x");
}

TEST_F(AgentTeamTest, RosterLabelsAndCleanedMessages) {
  // Two labels per local agent, the disabled one included, in this order.
  EXPECT_EQ(agents->roster_speaker_labels(),
            (std::vector<std::string>{"Main", "main", "Off", "off", "Ops", "ops"}));

  MessagePtr user = text_message("user", "[Ops] hi");
  MessagePtr blocks = make_message(
      "assistant", {ContentBlock::make_text("Ops: Done"), ContentBlock::make_tool_use("c1", "ls")});
  MessagePtr plain = make_plain_message("assistant", "[Main] ok");
  MessagePtr thinking = make_message(
      "assistant", {ContentBlock::make_thinking("Ops: hmm"), ContentBlock::make_text("Ops: x")});
  MessagePtr clean = text_message("assistant", "nothing to do");
  // User messages, messages that need no change, and the message holding a thinking block come
  // back as the same pointers. Cleaned messages are new copies, and their other blocks are kept.
  const MessageList cleaned =
      agents->strip_speaker_prefix_from_messages({user, blocks, plain, thinking, clean});
  ASSERT_EQ(cleaned.size(), 5u);
  EXPECT_EQ(cleaned[0], user);
  EXPECT_EQ(cleaned[1]->blocks[0].text, "Done");
  EXPECT_EQ(cleaned[1]->blocks[1].name, "ls");
  EXPECT_EQ(blocks->blocks[0].text, "Ops: Done") << "the original is never edited";
  EXPECT_EQ(cleaned[2]->text, "ok");
  EXPECT_EQ(plain->text, "[Main] ok");
  EXPECT_EQ(cleaned[3], thinking);
  EXPECT_EQ(cleaned[4], clean);
}

// Each message is copied and tagged with the speaker, while other extras such as display are
// carried over.
TEST(AgentTeamAttributionTest, TagsCopiesOnly) {
  MessagePtr user = text_message("user", "hi");
  user->extras.display = "hi there";
  MessagePtr answer = text_message("assistant", "hello");
  answer->extras.agent_id = "main";
  const MessageList tagged = AgentBridge::attribute_to_speaker({user, answer}, "ops");
  ASSERT_EQ(tagged.size(), 2u);
  for (const MessagePtr& message : tagged) EXPECT_EQ(message->extras.agent_id, "ops");
  EXPECT_EQ(tagged[0]->extras.display, "hi there");
  EXPECT_NE(tagged[0], user);
  EXPECT_FALSE(user->extras.agent_id);
  EXPECT_EQ(answer->extras.agent_id, "main");
}

TEST_F(AgentTeamTest, DelegationTimeoutReadsSecondsOrFallsBack) {
  struct Case {
    const char* setting;  // JSON text; null: absent
    double seconds;
  };
  // Anything absent, non-numeric, empty, zero, null or negative gives 600 seconds. A number in a
  // string is trimmed and parsed, and fractions are kept.
  const Case cases[] = {
      {nullptr, 600},
      {R"({})", 600},
      {R"("fast")", 600},
      {R"({"timeout_seconds": "abc"})", 600},
      {R"({"timeout_seconds": ""})", 600},
      {R"({"timeout_seconds": 0})", 600},
      {R"({"timeout_seconds": "0"})", 600},
      {R"({"timeout_seconds": null})", 600},
      {R"({"timeout_seconds": -5})", 600},
      {R"({"timeout_seconds": 90.5})", 90.5},
      {R"({"timeout_seconds": " 45 "})", 45},
      {R"({"timeout_seconds": 120})", 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "absent");
    // conf() is shared, so each case overwrites the setting left by the previous one.
    if (c.setting)
      conf().set("agent_delegation", json::parse(c.setting));
    else
      conf().erase("agent_delegation");
    EXPECT_DOUBLE_EQ(AgentBridge::delegation_timeout(), c.seconds);
  }
}

// Members are read from the prefs stored for the session and its owner, so the same session under
// ops has none.
TEST_F(AgentTeamTest, SessionMembersComeFromTheConversation) {
  EXPECT_TRUE(agents->session_members("", "main").empty());
  EXPECT_TRUE(agents->session_members("s1", "main").empty());
  session_prefs::PrefsChange change;
  change.members = session_prefs::FieldChange<std::vector<std::string>>::set({"ops", "remote-2"});
  ASSERT_TRUE(session_prefs::set_prefs("s1", "main", change));
  EXPECT_EQ(agents->session_members("s1", "main"), (std::vector<std::string>{"ops", "remote-2"}));
  EXPECT_TRUE(agents->session_members("s1", "ops").empty());
}

TEST_F(AgentTeamTest, PeerTurnStoresThePairTaggedWithThePeer) {
  install(done("Here is the summary."));
  session_prefs::PrefsChange change;
  change.members = session_prefs::FieldChange<std::vector<std::string>>::set(
      {"remote-1", "ops", "remote-2", "ghost", "ops"});
  ASSERT_TRUE(session_prefs::set_prefs("s1", "main", change));
  MessagePtr ops_answer = text_message("assistant", "logs are clean");
  ops_answer->extras.agent_id = "ops";
  ASSERT_TRUE(agents->persist_messages(
      "s1",
      {text_message("user", "@ops check"), ops_answer, text_message("user", "thanks"),
       text_message("assistant", "welcome")},
      "web", "main"));
  // This value must reach request.timeout_seconds as 90.5.
  conf().set("agent_delegation", json{{"timeout_seconds", 90.5}});

  const PeerAgent scout{"remote-1", "Scout", ""};
  const Reply reply = agents->speak_on_peer("@Scout, summarise please", "s1", "main", scout, "web");
  EXPECT_EQ(reply.type, ReplyType::TEXT);
  EXPECT_EQ(reply.content, "Here is the summary.");

  ASSERT_EQ(transport->requests.size(), 1u);
  const InvokeRequest& request = transport->requests[0];
  // A fresh id of 32 characters is drawn for each hand-off.
  EXPECT_EQ(request.request_id.size(), 32u);
  EXPECT_EQ(request.target_id, "remote-1");
  // The task is the query with the peer mention and comma removed.
  EXPECT_EQ(request.task, "summarise please");
  EXPECT_EQ(request.source_id, "main");
  EXPECT_EQ(request.source_name, "Main");
  EXPECT_EQ(request.root_session_id, "s1");
  // The trace starts at the source agent, and a first hand-off has depth 0.
  EXPECT_EQ(request.trace, std::vector<std::string>{"main"});
  EXPECT_EQ(request.depth, 0);
  // The target is dropped, the owner main is put first, the duplicate ops is removed and ghost is
  // kept.
  EXPECT_EQ(request.members, (std::vector<std::string>{"main", "ops", "remote-2", "ghost"}));
  std::vector<std::string> peer_ids;
  for (const auto& peer : request.peers) peer_ids.push_back(peer.id);
  // Peers list only the members that resolve to a known agent or peer, so ghost is missing.
  EXPECT_EQ(peer_ids, (std::vector<std::string>{"main", "ops", "remote-2"}));
  EXPECT_DOUBLE_EQ(request.timeout_seconds, 90.5);
  EXPECT_EQ(request.mode, MODE_SPEAK);
  EXPECT_TRUE(request.permission_mode.empty());
  EXPECT_FALSE(transport->had_event_callback);
  // User entries carry no author. The untagged assistant reply is attributed to the owner main.
  const std::vector<PeerHistoryEntry> history{{"user", "@ops check", ""},
                                              {"assistant", "logs are clean", "ops"},
                                              {"user", "thanks", ""},
                                              {"assistant", "welcome", "main"}};
  EXPECT_EQ(request.history, history);

  const MessageList messages = stored("s1");
  // The four persisted messages plus the new question and answer.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[4]->role, "user");
  EXPECT_EQ(text_of(*messages[4]), "@Scout, summarise please") << "stored as typed";
  EXPECT_EQ(messages[5]->role, "assistant");
  EXPECT_EQ(text_of(*messages[5]), "Here is the summary.");
  // Both new messages carry the peer's id, not the owner's.
  EXPECT_EQ(messages[4]->extras.agent_id, "remote-1");
  EXPECT_EQ(messages[5]->extras.agent_id, "remote-1");
}

TEST_F(AgentTeamTest, FailedPeerTurnAnswersAnErrorAndStoresNothing) {
  install(InvokeResult::failed("timed out after 600s", "remote-1", "Scout"));
  const PeerAgent scout{"remote-1", "Scout", ""};
  const Reply reply = agents->speak_on_peer("@Scout hello", "s2", "main", scout, "web");
  EXPECT_EQ(reply.type, ReplyType::ERROR);
  // The error text takes the form "<peer name> could not answer: <transport error>".
  EXPECT_EQ(reply.content, "Scout could not answer: timed out after 600s");
  EXPECT_TRUE(stored("s2").empty());

  // With no transport at all, the turn is still answered with an error and nothing is stored.
  set_transport(nullptr);
  const Reply unreachable = agents->speak_on_peer("@Scout hello", "s2", "main", scout, "web");
  EXPECT_EQ(unreachable.type, ReplyType::ERROR);
  EXPECT_TRUE(stored("s2").empty());
}

TEST_F(AgentTeamTest, SharedHistoryFollowsPersistenceSetting) {
  ASSERT_TRUE(agents->persist_messages(
      "s3", {text_message("user", "q"), text_message("assistant", "a")}, "web", "main"));
  EXPECT_EQ(agents->shared_history("s3", "main").size(), 2u);
  EXPECT_TRUE(agents->shared_history("nope", "main").empty());
  // With persistence turned off, even an existing session yields no history.
  conf().set("conversation_persistence", false);
  EXPECT_TRUE(agents->shared_history("s3", "main").empty());
}

}  // namespace
}  // namespace kiv
