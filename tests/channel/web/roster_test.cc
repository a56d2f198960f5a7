/*
 * Tests how the web channel works out which agent a request is about and which teammates a
 * conversation shows. request_agent_id reads agent_id, then agent, from form fields or a JSON
 * body, and scoped_agent_id falls back to the URL query when the body names nobody. A fixture
 * builds a registry of five local agents, two of them disabled, plus a test peer transport with
 * three remote peers. It then checks roster_from_members, addressed_agent_id and session_roster
 * against them. The transport is installed in SetUp and cleared in TearDown, and one test points
 * the session prefs store at a temporary file for as long as it runs.
 */
#include "channel/web/core/roster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/peer_transport.h"
#include "agent/registry.h"
#include "agent/workspace/session_prefs.h"
#include "channel/channel_manager.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

using Id = std::optional<std::string>;
using Roster = std::vector<AgentBadge>;

// Builds a bare POST /upload request whose query_string is rebuilt from the pairs joined by '&',
// so the parsed and raw forms agree. For example, {{agent_id, ops}} gives agent_id=ops.
HttpRequest request_with_query(std::vector<std::pair<std::string, std::string>> query) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/upload";
  request.query = std::move(query);
  for (const auto& [name, value] : request.query) {
    if (!request.query_string.empty()) request.query_string += "&";
    request.query_string += name + "=" + value;
  }
  return request;
}

TEST(RequestAgentIdTest, Fields) {
  struct Case {
    const char* label;
    RequestFields fields;
    Id want;
  };
  // Only the first value of a field counts, and an empty first value names nobody instead of
  // moving on to the next value.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"agent_id", {{"agent_id", {"ops"}}}, "ops"},
      {"agent only", {{"agent", {"ops"}}}, "ops"},
      // A declared agent_id with its empty default hides `agent`.
      {"declared empty", {{"agent_id", {""}}, {"agent", {"ops"}}}, std::nullopt},
      {"two values", {{"agent_id", {"ops", "lead"}}}, "ops"},
      {"no values", {{"agent_id", {}}}, std::nullopt},
      {"empty first value", {{"agent_id", {"", "ops"}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_agent_id(c.fields), c.want) << c.label;
}

TEST(RequestAgentIdTest, JsonObject) {
  struct Case {
    const char* body;
    Id want;
  };
  // In a JSON body, an agent_id that is empty, null or an empty array falls through to agent, and
  // an array yields its first element. Numbers, nested objects and bodies that are not objects
  // give no id.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"agent_id": "ops"})", "ops"},
      // In a body an empty agent_id does not hide `agent`.
      {R"({"agent_id": "", "agent": "ops"})", "ops"},
      {R"({"agent_id": null, "agent": "ops"})", "ops"},
      {R"({"agent_id": [], "agent": "ops"})", "ops"},
      {R"({"agent_id": ["ops", "lead"]})", "ops"},
      {R"({"agent_id": []})", std::nullopt},
      {R"({"agent_id": [""]})", std::nullopt},
      {R"({"agent": ""})", std::nullopt},
      {R"({"agent_id": 7})", std::nullopt},
      {R"({"agent_id": {"id": "ops"}})", std::nullopt},
      {R"("ops")", std::nullopt},
      {R"(["ops"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_agent_id(json::parse(c.body)), c.want) << c.body;
  }
}

TEST(RequestAgentIdTest, ScopedFallsBackToTheUrlQuery) {
  // A multipart upload whose body lacks agent_id, with the agent in the URL.
  const HttpRequest upload = request_with_query({{"agent_id", "ops"}});
  // A body with no agent field defers to the query, while an id in the body, from either agent_id
  // or agent, wins over the query.
  EXPECT_EQ(scoped_agent_id(upload, RequestFields{{"file", {"a.txt"}}}), "ops");
  EXPECT_EQ(scoped_agent_id(upload, json::object()), "ops");
  EXPECT_EQ(scoped_agent_id(upload, RequestFields{{"agent_id", {"lead"}}}), "lead");
  EXPECT_EQ(scoped_agent_id(upload, json{{"agent", "lead"}}), "lead");

  // Blank query values are left out, so `agent` counts there.
  const HttpRequest blank = request_with_query({{"agent_id", ""}, {"agent", "ops"}});
  EXPECT_EQ(scoped_agent_id(blank, RequestFields{}), "ops");
  // As declared parameters the blank agent_id is present and names nobody.
  EXPECT_EQ(request_agent_id(query_fields(blank)), std::nullopt);

  // With a repeated query key the first value is taken, which matches how fields are read.
  const HttpRequest repeated = request_with_query({{"agent_id", "ops"}, {"agent_id", "lead"}});
  EXPECT_EQ(scoped_agent_id(repeated, json::object()), "ops");
  EXPECT_EQ(scoped_agent_id(request_with_query({}), json::object()), std::nullopt);
}

// A badge copies id, name and avatar, using an empty avatar when the profile has none; to_json
// still writes the avatar key.
TEST(AgentBadgeTest, FromProfile) {
  const AgentProfile with_avatar{.id = "ops", .name = "Ops", .avatar = "image"};
  const AgentProfile without{.id = "lead", .name = "Lead"};
  EXPECT_EQ(agent_badge(with_avatar), (AgentBadge{"ops", "Ops", "image"}));
  EXPECT_EQ(agent_badge(without), (AgentBadge{"lead", "Lead", ""}));
  EXPECT_EQ(agent_badge(without).to_json(),
            json::parse(R"({"id":"lead","name":"Lead","avatar":""})"));
}

// Refuses every invocation. The roster tests only need the names from its registered peer list and
// never make a call.
class TestTransport : public PeerTransport {
 public:
  InvokeResult invoke(const InvokeRequest&, const PeerEventCallback&) override {
    return InvokeResult::failed("not reachable");
  }
  std::string class_name() const override { return "TestTransport"; }
};

class RosterTest : public ::testing::Test {
 protected:
  // main is the default agent at the root, and the others sit beneath it. 'moved' is disabled
  // locally but is also registered below as a remote peer under a different name.
  void SetUp() override {
    const fs::path root = "/srv/kiv";
    auto made = AgentRegistry::create(
        {
            AgentProfile{.id = "main", .name = "Main", .workspace = root},
            AgentProfile{.id = "lead", .name = "Lead", .workspace = root / "agents/lead"},
            AgentProfile{
                .id = "ops", .name = "Ops", .workspace = root / "agents/ops", .avatar = "image"},
            AgentProfile{
                .id = "old", .name = "Old", .workspace = root / "agents/old", .enabled = false},
            AgentProfile{.id = "moved",
                         .name = "Moved",
                         .workspace = root / "agents/moved",
                         .enabled = false},
        },
        "main", root);
    ASSERT_TRUE(made) << made.error().message;
    registry_ = *made;

    auto transport = std::make_shared<TestTransport>();
    transport->register_peers(std::vector<PeerAgent>{
        {"far", "Far", ""}, {"moved", "Moved Elsewhere", ""}, {"anon", "", ""}});
    // The transport is installed for the whole process, so TearDown clears it to keep later tests
    // from seeing these peers.
    set_transport(transport);
  }
  void TearDown() override { set_transport(nullptr); }

  // Passes the fixture's registry, so each case only has to give a host and a member list.
  Roster roster(std::string_view host, const std::vector<std::string>& members) const {
    return web::roster_from_members(host, members, registry_.get());
  }

  std::shared_ptr<AgentRegistry> registry_;
};

const AgentBadge kMain{"main", "Main", ""};
const AgentBadge kLead{"lead", "Lead", ""};
const AgentBadge kOps{"ops", "Ops", "image"};

TEST_F(RosterTest, RosterFromMembers) {
  struct Case {
    const char* host;
    std::vector<std::string> members;
    Roster want;
  };
  // An empty member list gives an empty roster, not just the host. Otherwise a host that resolves
  // comes first, followed by members in order. Repeats, including the padded ' ops ' and the host
  // itself, appear once, and unknown ids are dropped. An empty or 'default' host resolves to main,
  // an unresolvable host is omitted, and a peer with an empty name takes its id as its name.
  const Case cases[] = {
      {"lead", {}, {}},
      {"lead", {"ops"}, {kLead, kOps}},
      // An alias and the id it resolves to are one teammate.
      {"lead", {"default", "main"}, {kLead, kMain}},
      {"default", {"main", "ops"}, {kMain, kOps}},
      {"", {"ops"}, {kMain, kOps}},
      {"lead", {"ops", " ops ", "lead"}, {kLead, kOps}},
      // Disabled here and unknown elsewhere: left out; disabled here but served elsewhere: the
      // peer stands in, without an avatar.
      {"lead", {"old"}, {kLead}},
      {"lead", {"moved"}, {kLead, {"moved", "Moved Elsewhere", ""}}},
      {"lead", {"far", "anon"}, {kLead, {"far", "Far", ""}, {"anon", "anon", ""}}},
      {"lead", {"ghost", "ops"}, {kLead, kOps}},
      {"ghost", {"ops"}, {kOps}},
  };
  for (const auto& c : cases) {
    const Roster got = roster(c.host, c.members);
    // Sizes are asserted first so the element loop never indexes past the shorter vector.
    ASSERT_EQ(got.size(), c.want.size()) << c.host << " + " << c.members.size();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << c.host << " entry " << i << ": " << got[i].id;
    }
  }
}

TEST_F(RosterTest, AddressedAgentId) {
  const Roster team = roster("lead", {"ops", "default", "far"});
  struct Case {
    const char* text;
    const char* want;
  };
  // An address must open the text with @ and match a roster member regardless of case, ending at a
  // space or a full-width colon. A later mention, an unknown name or a longer word such as @Opsy
  // names nobody.
  const Case cases[] = {
      {"@Ops please check", "ops"}, {"@main hi", "main"}, {"@Far：hi", "far"},
      {"hello @Ops", ""},           {"@ghost hi", ""},    {"@Opsy hi", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(addressed_agent_id(c.text, team), c.want) << c.text;
  // A conversation without members names nobody.
  const Roster solo = roster("lead", {});
  EXPECT_TRUE(solo.empty());
  // Even the host cannot be addressed here, because an empty roster has no host entry.
  EXPECT_EQ(addressed_agent_id("@Lead hi", solo), "");
}

TEST_F(RosterTest, SessionRosterFromStoredMembers) {
  TempDir dir;
  // Points the prefs store at a temporary file. The reset at the end of the test sends later tests
  // back to the default store.
  session_prefs::set_store_file_for_test(dir.path() / "session_prefs.json");
  session_prefs::PrefsChange team;
  // s1 stores a member list under host lead, while s2 stores only a model pin, so it has prefs but
  // no members.
  team.members = session_prefs::FieldChange<std::vector<std::string>>::set({"ops", "default"});
  ASSERT_TRUE(session_prefs::set_prefs("s1", "lead", team));
  session_prefs::PrefsChange pins_only;
  pins_only.model = session_prefs::FieldChange<std::string>::set("m1");
  ASSERT_TRUE(session_prefs::set_prefs("s2", "lead", pins_only));

  // Stored members keep their order after the host: ops, then default, which resolves to main.
  EXPECT_EQ(session_roster("s1", "lead", registry_.get()), (Roster{kLead, kOps, kMain}));
  // The members belong to the host they were stored for.
  EXPECT_TRUE(session_roster("s1", "ops", registry_.get()).empty());
  EXPECT_TRUE(session_roster("s2", "lead", registry_.get()).empty());
  // An unknown session and an empty session id both give an empty roster.
  EXPECT_TRUE(session_roster("s3", "lead", registry_.get()).empty());
  EXPECT_TRUE(session_roster("", "lead", registry_.get()).empty());
  EXPECT_EQ(addressed_agent_id("@Ops hi", session_roster("s2", "lead", registry_.get())), "");

  session_prefs::set_store_file_for_test({});
}

// live_channel_manager reflects whatever set_channel_manager last installed. The previous manager
// is saved and put back so other tests are unaffected.
TEST(LiveChannelManagerTest, NoneUntilRegistered) {
  const auto saved = get_channel_manager();
  set_channel_manager(nullptr);
  EXPECT_EQ(live_channel_manager(), nullptr);
  auto manager = std::make_shared<ChannelManager>();
  set_channel_manager(manager);
  EXPECT_EQ(live_channel_manager(), manager);
  set_channel_manager(saved);
}

}  // namespace
}  // namespace kiv::web
