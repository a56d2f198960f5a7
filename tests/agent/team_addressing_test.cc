/*
 * Tests how a chat text's leading @mention picks one agent from a roster and how that mention is
 * stripped from a query. It also covers how a roster is built from a conversation's member ids
 * through the agent registry and a peer transport, and how a speaker id is stamped into a message
 * context or resolved from stored session prefs. Most tests are tables of cases, each checked with
 * EXPECT_EQ and printing its input on failure. TeamAddressingTest builds a registry of five
 * profiles under one root, one of them disabled and one without a name. The stored-team test
 * redirects session prefs to a temporary file and resets them at the end.
 */
#include "agent/team_addressing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/peer_transport.h"
#include "agent/registry.h"
#include "agent/workspace/session_prefs.h"
#include "message/context.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

using Roster = std::vector<RosterEntry>;

// Each entry is an id followed by its display label; many cases below reuse this roster.
const Roster kLeadOps = {{"lead", "Lead"}, {"ops", "Ops"}};

// want is the expected agent id, or "" when nobody is addressed.
struct AddressCase {
  Roster roster;
  const char* text;
  const char* want;
};

TEST(AddressedAgentIdTest, LeadingMentionOnly) {
  // "Ops" is a prefix of "Ops Team". The longer label wins when the text spells it out fully, and
  // "Ops" wins otherwise: "@Ops Tea" gives ops.
  const Roster ops_team = {{"lead", "Lead"}, {"ops", "Ops"}, {"opsteam", "Ops Team"}};
  // "beta" is alpha's name and beta's id: both labels match, the first roster entry wins.
  const Roster tie = {{"lead", "Lead"}, {"alpha", "beta"}, {"beta", "Beta Bot"}};
  // Matching folds case beyond ASCII (é and É, ω and Ω) and among full-width letters. A CJK label
  // still needs a separator after it, so "@运维看一下" matches nothing.
  const Roster unicode = {
      {"lead", "Lead"}, {"emile", "Émile"}, {"omega", "ΩMEGA"}, {"wide", "ＡＢ"}, {"cn", "运维"}};
  // The mention must come first after optional whitespace and use an ASCII @ directly followed by
  // the label. The label must then end the text or be followed by whitespace (ideographic space
  // included) or by punctuation such as "!", ",", "：" or "、". A following letter, ".", "-", "_" or
  // another "@" means no match, and so does an empty roster.
  const AddressCase cases[] = {
      {kLeadOps, "@Ops please check", "ops"},
      {kLeadOps, "  @ops：看一下", "ops"},
      {kLeadOps, "@OPS!", "ops"},
      {kLeadOps, "@Ops", "ops"},
      {kLeadOps, "@ops, hi", "ops"},
      {kLeadOps, "@Ops、看看", "ops"},
      {kLeadOps, "@Ops\u3000hi", "ops"},  // ideographic space
      {kLeadOps, "\t@ops\nhi", "ops"},
      {kLeadOps, "@Lead hi", "lead"},
      {kLeadOps, "@Opsy hi", ""},
      {kLeadOps, "@Ops.hi", ""},
      {kLeadOps, "@Ops-hi", ""},
      {kLeadOps, "@Ops_hi", ""},
      {kLeadOps, "@Ops@lead", ""},
      {kLeadOps, "hello @Ops", ""},
      {kLeadOps, "＠Ops hi", ""},
      {kLeadOps, "@ Ops", ""},
      {kLeadOps, "@@Ops", ""},
      {kLeadOps, "@", ""},
      {kLeadOps, "", ""},
      {{}, "@Ops hi", ""},
      {ops_team, "@Ops Team hi", "opsteam"},
      {ops_team, "@ops team", "opsteam"},
      {ops_team, "@Ops hi", "ops"},
      {ops_team, "@Ops Tea", "ops"},
      {tie, "@beta hi", "alpha"},
      {tie, "@Beta Bot hi", "beta"},
      {unicode, "@émile hi", "emile"},
      {unicode, "@ωmega：hi", "omega"},
      {unicode, "@ａｂ hi", "wide"},
      {unicode, "@运维 看一下", "cn"},
      {unicode, "@运维看一下", ""},
  };
  for (const auto& c : cases) {
    // The input is quoted so leading and trailing whitespace shows in the failure message.
    EXPECT_EQ(addressed_agent_id(c.text, c.roster), c.want) << "'" << c.text << "'";
  }
}

// labels are the strings an address may use; want is the query after stripping.
struct StripCase {
  const char* query;
  std::vector<std::string> labels;
  const char* want;
};

TEST(StripAddressTest, RemovesOneLeadingAddress) {
  const std::vector<std::string> ops = {"Ops", "ops"};
  // An address is stripped only when text remains after it: alone or followed only by spaces, the
  // query is returned as typed. The address and any separators after it go, but only once. Unlike
  // addressed_agent_id, a label that prefixes a longer word still strips, so "@Opsy" leaves "y".
  // The longer of two matching labels is removed. An empty label list, or an empty label, strips
  // nothing.
  const StripCase cases[] = {
      {"@ops", ops, "@ops"},  // an address alone stays as typed
      {"@Ops， 帮我看下", ops, "帮我看下"},
      {"  @ops: hi", ops, "hi"},
      {"hi @ops", ops, "hi @ops"},
      {"@OPS!! now", ops, "now"},
      {"@ops   ", ops, "@ops   "},
      {"@ops @ops hi", ops, "@ops hi"},
      {"@Ops Team hi", {"Ops", "Ops Team"}, "hi"},
      {"@Opsy hi", {"Ops"}, "y hi"},  // no separator is required here
      {"＠ops hi", ops, "＠ops hi"},
      {"@lead hi", ops, "@lead hi"},
      {"@ops hi", {}, "@ops hi"},
      {"@ops hi", {""}, "@ops hi"},
      {"", ops, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_address(c.query, c.labels), c.want) << "'" << c.query << "'";
  }
}

// invoke always fails, so only the peer list registered on this transport matters to these tests.
class AddressingTransport : public PeerTransport {
 public:
  InvokeResult invoke(const InvokeRequest&, const PeerEventCallback&) override {
    return InvokeResult::failed("not reachable");
  }
  std::string class_name() const override { return "AddressingTransport"; }
};

class TeamAddressingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = "/srv/kiv";
    // "main" is the default agent, and cases below show the member alias "default" resolving to
    // it. "old" is disabled, and "bare" has no name.
    auto made = AgentRegistry::create(
        {
            AgentProfile{.id = "main", .name = "Main", .workspace = root},
            AgentProfile{.id = "lead", .name = "Lead", .workspace = root / "agents/lead"},
            AgentProfile{.id = "ops", .name = "Ops", .workspace = root / "agents/ops"},
            AgentProfile{
                .id = "old", .name = "Old", .workspace = root / "agents/old", .enabled = false},
            AgentProfile{.id = "bare", .workspace = root / "agents/bare"},
        },
        "main", root);
    // Failing here in SetUp ends the test before any case runs against a null registry.
    ASSERT_TRUE(made) << made.error().message;
    registry_ = *made;
  }
  // The transport is process-wide; clearing it keeps peers registered here out of other tests'
  // rosters.
  void TearDown() override { set_transport(nullptr); }

  Roster roster(std::string_view host, const std::vector<std::string>& members) const {
    return roster_from_members(host, members, registry_.get());
  }

  std::shared_ptr<AgentRegistry> registry_;
};

TEST_F(TeamAddressingTest, RosterFromMembers) {
  auto transport = std::make_shared<AddressingTransport>();
  transport->register_peers(std::vector<PeerAgent>{{"far", "Far", ""}, {"ops", "Remote", ""}});
  set_transport(transport);

  struct Case {
    const char* host;
    std::vector<std::string> members;
    Roster want;
  };
  // The host comes first, then members in the order given. "default" becomes main. Unknown ids are
  // dropped. Duplicates, padded ids, a repeated host and empty strings collapse. A disabled agent
  // is still listed, and a nameless one is labelled by its id. A local profile keeps its own label
  // over a peer with the same id, while a peer-only id takes the peer's label. An empty host is
  // omitted, and no members gives an empty roster.
  const Case cases[] = {
      {"lead", {}, {}},  // a solo conversation names nobody
      {"lead", {"ops"}, {{"lead", "Lead"}, {"ops", "Ops"}}},
      {"lead", {"default", "ops"}, {{"lead", "Lead"}, {"main", "Main"}, {"ops", "Ops"}}},
      {"lead", {"ops", "ghost"}, {{"lead", "Lead"}, {"ops", "Ops"}}},
      {"lead", {"ops", " ops ", "lead", ""}, {{"lead", "Lead"}, {"ops", "Ops"}}},
      {"default", {"main", "ops"}, {{"main", "Main"}, {"ops", "Ops"}}},
      {"lead", {"old", "bare"}, {{"lead", "Lead"}, {"old", "Old"}, {"bare", "bare"}}},
      {"lead", {"far"}, {{"lead", "Lead"}, {"far", "Far"}}},
      {"", {"ops"}, {{"ops", "Ops"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roster(c.host, c.members), c.want) << c.host << " + " << c.members.size();
  }
  // An unknown member cannot be addressed.
  EXPECT_EQ(addressed_agent_id("@ghost hi", roster("lead", {"ops", "ghost"})), "");
}

TEST_F(TeamAddressingTest, StampSpeakerFromChannel) {
  struct Case {
    std::vector<std::string> members;
    const char* bound;
    const char* text;
    const char* want;  // "" = no key written
  };
  // A speaker is written only when the leading mention names a member other than the bound agent.
  // Naming the owner writes nothing, including main when it is bound under the alias "default". No
  // members never stamps, and an empty bound lets any member be stamped.
  const Case cases[] = {
      {{"ops"}, "lead", "@Ops please check", "ops"},
      {{"ops"}, "lead", "  @ops：看一下", "ops"},
      {{"default", "ops"}, "lead", "@Main hi", "main"},
      {{"ops"}, "lead", "@Lead hi", ""},     // the owner answers anyway
      {{"ops"}, "default", "@Main hi", ""},  // the owner bound under its alias
      {{}, "lead", "@Ops hi", ""},           // a solo bot never stamps
      {{"ops"}, "lead", "hello @Ops", ""},
      {{"ghost"}, "lead", "@ghost hi", ""},
      {{"ops"}, "", "@Ops hi", "ops"},
  };
  for (const auto& c : cases) {
    Context context(ContextType::TEXT, c.text);
    stamp_speaker_from_channel(c.members, c.bound, context, c.text, registry_.get());
    EXPECT_EQ(context.get("speaker_agent_id", ""), c.want) << c.text;
    // Checks that the key is absent, not merely empty, whenever want is "".
    EXPECT_EQ(context.contains("speaker_agent_id"), *c.want != '\0') << c.text;
  }
}

TEST_F(TeamAddressingTest, ResolveAddressedFromStoredTeam) {
  TempDir dir;
  // Sends prefs writes to a file inside dir, so the test never touches a real store.
  session_prefs::set_store_file_for_test(dir.path() / "session_prefs.json");
  session_prefs::PrefsChange team;
  team.members = session_prefs::FieldChange<std::vector<std::string>>::set({"ops", "default"});
  // Stores members ops and default for session s1 under the second argument "lead".
  ASSERT_TRUE(session_prefs::set_prefs("s1", "lead", team));

  Context with_team(ContextType::TEXT, "x");
  with_team.set("session_id", "s1");
  Context solo(ContextType::TEXT, "x");
  solo.set("session_id", "s2");
  Context no_session(ContextType::TEXT, "x");

  // The stored "default" member lets main be addressed too. A non-leading mention, the host main,
  // a session with no stored team, or no session id at all each give "".
  EXPECT_EQ(resolve_addressed_from_context(with_team, "lead", "@Ops hi", registry_.get()), "ops");
  EXPECT_EQ(resolve_addressed_from_context(with_team, "lead", "@main hi", registry_.get()), "main");
  EXPECT_EQ(resolve_addressed_from_context(with_team, "lead", "hi @Ops", registry_.get()), "");
  EXPECT_EQ(resolve_addressed_from_context(with_team, "main", "@Ops hi", registry_.get()), "");
  EXPECT_EQ(resolve_addressed_from_context(solo, "lead", "@Ops hi", registry_.get()), "");
  EXPECT_EQ(resolve_addressed_from_context(no_session, "lead", "@Ops hi", registry_.get()), "");

  // Resetting the path keeps later tests from using this test's temporary file.
  session_prefs::set_store_file_for_test({});
}

}  // namespace
}  // namespace kiv
