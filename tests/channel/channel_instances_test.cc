/*
 * Tests channel instance ids, how channel instances are resolved from settings, how the roster
 * file is edited, and how legacy channel settings are folded into records. The id tests check the
 * "type-" prefix followed by ten lowercase hex digits. Resolution runs through parameterized
 * cases: each result is rendered as JSON and compared whole, and an expected log line can also be
 * checked. The roster fixture points agent_workspace at a temporary root, so upsert_instance,
 * remove_instance and get_instance all read and write agents/team.json there. The bootstrap tests
 * check that legacy settings become records only once, and that a saved personal weixin login is
 * copied into a per-instance file.
 */
#include "channel/channel_instances.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

using testing_support::captured_log;

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::write_text;

// This is also true for an empty string, because find_first_not_of then returns npos.
bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The alias wx yields the prefix "weixin-", an empty type yields "channel-", and surrounding
// spaces are trimmed. Each id joins the taken set before the next draw, so twenty draws check that
// an id is never reissued. For the empty type the check uses "channel", because c.type[0] is the
// terminating zero.
TEST(ChannelInstanceIds, NewIds) {
  struct Case {
    const char* type;
    const char* prefix;
  };
  for (const Case c : {Case{"wx", "weixin-"}, Case{"", "channel-"}, Case{" feishu ", "feishu-"}}) {
    std::set<std::string> taken;
    for (int i = 0; i < 20; ++i) {
      std::string id = new_instance_id(c.type, taken);
      ASSERT_EQ(id.rfind(c.prefix, 0), 0u) << id;
      std::string_view digits = std::string_view(id).substr(std::string_view(c.prefix).size());
      EXPECT_EQ(digits.size(), 10u) << id;
      EXPECT_TRUE(is_lower_hex(digits)) << id;
      EXPECT_TRUE(taken.insert(id).second) << id;  // never one already taken
      EXPECT_TRUE(is_local_instance_id(id, c.type[0] ? c.type : "channel")) << id;
    }
  }
}

// A bare type name counts as local, and for wx both "weixin" and "wx" do. Padding is trimmed.
// Uppercase hex, nine or eleven digits, another type's prefix, a foreign shape, or an empty id or
// type all give false.
TEST(ChannelInstanceIds, LocalIds) {
  struct Case {
    const char* id;
    const char* type;
    bool local;
  };
  const Case cases[] = {
      {"feishu", "feishu", true},
      {"weixin", "wx", true},
      {"wx", "wx", true},
      {" feishu-a3f9c2e1b7 ", "feishu", true},
      {"feishu-A3F9C2E1B7", "feishu", false},
      {"feishu-a3f9c2e1b", "feishu", false},
      {"feishu-a3f9c2e1b77", "feishu", false},
      {"qq-a3f9c2e1b7", "feishu", false},
      {"cloud-bot-17", "feishu", false},
      {"", "feishu", false},
      {"feishu", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_local_instance_id(c.id, c.type), c.local) << c.id << " / " << c.type;
}

// ---- resolving ---------------------------------------------------------------------------------

struct ResolveCase {
  // The log field is a substring that must appear in the captured log. An empty string means the
  // log is not checked.
  const char* name;
  const char* settings;
  const char* want;  // [{instance_id, channel_type, agent_id, name, credentials, members, peers,
                     //   legacy}]
  const char* log = "";
};
// gtest calls this to label each parameter by its case name instead of dumping its bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

// Renders every field, with peers as objects, so a whole resolution result can be compared against
// literal JSON in one assertion.
json as_json(const std::vector<ChannelInstance>& list) {
  json out = json::array();
  for (const auto& i : list) {
    json peers = json::array();
    for (const auto& p : i.peers)
      peers.push_back({{"id", p.id}, {"name", p.name}, {"description", p.description}});
    out.push_back({{"instance_id", i.instance_id},
                   {"channel_type", i.channel_type},
                   {"agent_id", i.agent_id},
                   {"name", i.name},
                   {"credentials", i.credentials},
                   {"members", i.members},
                   {"peers", peers},
                   {"legacy", i.legacy}});
  }
  return out;
}

class ResolveInstances : public ::testing::TestWithParam<ResolveCase> {};

// In legacy_types, "web, wx,,feishu" is split on commas and trimmed, the empty entry is dropped
// and wx becomes weixin. Each instance takes its type as its id and is marked legacy. In
// nothing_usable_falls_back, neither record has a channel_type, so the legacy list ["qq"] is used
// instead and the fallback is logged.
TEST_P(ResolveInstances, FromEitherStyle) {
  const auto& c = GetParam();
  std::vector<ChannelInstance> got;
  std::string log = captured_log([&] { got = resolve_channel_instances(json::parse(c.settings)); });
  // In malformed_entries_skipped, the number 3 and the record without a type are skipped with a
  // log line that gives the entry index, and the web record takes "web" as its id. In
  // single_instance_type_kept, wechatmp keeps its record, with a warning that it runs as a single
  // instance.
  EXPECT_EQ(as_json(got), json::parse(c.want));
  // An empty expected log string has a zero first character, so the check is skipped.
  if (*c.log) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// In records_cleaned, the channel_type "web" is ignored because usable records exist. In the tg-1
// record every string is trimmed, only telegram_token survives from the credentials, and members
// lose the duplicate "ops", the empty entry and the bound agent "lead". Peers keep "far", read
// from its agent_id key with its name falling back to the id. They drop the second "far", the
// bound "lead", the peer with no id and the string "x". The second tg-1 is skipped as a duplicate.
// The qq record turns its flat keys into credentials, stringifies 102345, drops "junk" and takes
// its type as its id.
INSTANTIATE_TEST_SUITE_P(
    Channel, ResolveInstances,
    ::testing::Values(
        ResolveCase{"legacy_types", R"({"channel_type": "web, wx,,feishu"})",
                    R"([
          {"instance_id": "web", "channel_type": "web", "agent_id": "", "name": "",
           "credentials": {}, "members": [], "peers": [], "legacy": true},
          {"instance_id": "weixin", "channel_type": "weixin", "agent_id": "", "name": "",
           "credentials": {}, "members": [], "peers": [], "legacy": true},
          {"instance_id": "feishu", "channel_type": "feishu", "agent_id": "", "name": "",
           "credentials": {}, "members": [], "peers": [], "legacy": true}])"},
        ResolveCase{"records_cleaned",
                    R"({"channel_type": "web", "channel_instances": [
          {"instance_id": " tg-1 ", "channel_type": "telegram", "agent_id": " lead ",
           "name": " Bot ", "credentials": {"telegram_token": "t", "feishu_app_id": "x",
                                            "telegram_proxy": "p"},
           "members": ["ops", "lead", " ops ", "", "qa"],
           "peers": [{"agent_id": "far", "name": ""}, {"id": "far", "name": "again"},
                     {"id": "lead"}, {"name": "no id"}, "x",
                     {"id": "near", "name": " Near ", "description": " d "}]},
          {"instance_id": "tg-1", "channel_type": "telegram", "agent_id": "other"},
          {"channel_type": "qq", "qq_app_id": 102345, "qq_app_secret": "s", "junk": 1}]})",
                    R"([
          {"instance_id": "tg-1", "channel_type": "telegram", "agent_id": "lead", "name": "Bot",
           "credentials": {"telegram_token": "t"}, "members": ["ops", "qa"],
           "peers": [{"id": "far", "name": "far", "description": ""},
                     {"id": "near", "name": "Near", "description": "d"}], "legacy": false},
          {"instance_id": "qq", "channel_type": "qq", "agent_id": "", "name": "",
           "credentials": {"qq_app_id": "102345", "qq_app_secret": "s"}, "members": [],
           "peers": [], "legacy": false}])",
                    "[ChannelInstances] duplicate instance_id 'tg-1', skipping"},
        ResolveCase{"malformed_entries_skipped",
                    R"({"channel_instances": [3, {"instance_id": "x"}, {"channel_type": "web"}]})",
                    R"([{"instance_id": "web", "channel_type": "web", "agent_id": "", "name": "",
           "credentials": {}, "members": [], "peers": [], "legacy": false}])",
                    "[ChannelInstances] entry #1 has no channel_type, skipping"},
        ResolveCase{"single_instance_type_kept",
                    R"({"channel_instances": [{"instance_id": "w2", "channel_type": "wechatmp"}]})",
                    R"([{"instance_id": "w2", "channel_type": "wechatmp", "agent_id": "",
           "name": "", "credentials": {}, "members": [], "peers": [], "legacy": false}])",
                    "[ChannelInstances] 'wechatmp' does not support multiple instances yet; 'w2' "
                    "will run as a single instance"},
        ResolveCase{"nothing_usable_falls_back",
                    R"({"channel_type": ["qq"], "channel_instances": [1, {"name": "x"}]})",
                    R"([{"instance_id": "qq", "channel_type": "qq", "agent_id": "", "name": "",
           "credentials": {}, "members": [], "peers": [], "legacy": true}])",
                    "[ChannelInstances] channel_instances present but yielded nothing; falling "
                    "back to legacy channel_type"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- changing the roster -----------------------------------------------------------------------

class ChannelRoster : public ::testing::Test {
 protected:
  // Any extra keys are kept; only agent_workspace is set, to the temporary workspace, so the
  // roster file lives inside the test root.
  json settings(json extra = json::object()) const {
    extra["agent_workspace"] = root_.workspace().string();
    return extra;
  }
  fs::path file() const { return root_.workspace() / "agents" / "team.json"; }
  // Returns only the channel_instances array of the stored file, parsed fresh from disk on every
  // call.
  json stored() const { return json::parse(read_text(file()))["channel_instances"]; }

  // Owns the temporary data root for the fixture's lifetime, so each test starts without a roster
  // file.
  TempDataRoot root_;
};

// An upsert with no instance_id creates a fresh local id for the canonical type and trims the
// agent id. The second record of a type gets the default name with " 2" appended. Credentials that
// belong to another type, here telegram_token, are dropped, and duplicate members collapse to one.
// An unregistered type such as matrix is still accepted, and its name falls back to the type.
TEST_F(ChannelRoster, UpsertCreatesNamedRecords) {
  auto first = upsert_instance(settings(), "wx", {.agent_id = " lead "});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(is_local_instance_id(first->instance_id, "weixin"));
  EXPECT_EQ(first->name, "微信");
  EXPECT_EQ(first->agent_id, "lead");
  EXPECT_FALSE(first->legacy);
  auto second = upsert_instance(settings(), "weixin",
                                {.credentials = {{"weixin_token", "t"}, {"telegram_token", "x"}},
                                 .members = std::vector<std::string>{"ops", "ops"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "微信 2");
  EXPECT_EQ(second->credentials.size(), 1u);
  ASSERT_NE(second->credential("weixin_token"), nullptr);
  EXPECT_EQ(*second->credential("weixin_token"), "t");
  auto odd = upsert_instance(settings(), "matrix", {.instance_id = "m1"});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, "matrix");

  // The file must be readable and writable by its owner only, because the records carry secrets.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the records carry secrets
  json records = stored();
  ASSERT_EQ(records.size(), 3u);
  // A stored record omits peers when none were given and has no legacy key.
  EXPECT_EQ(records[1], json({{"instance_id", second->instance_id},
                              {"channel_type", "weixin"},
                              {"agent_id", ""},
                              {"name", "微信 2"},
                              {"credentials", {{"weixin_token", "t"}}},
                              {"members", {"ops"}}}));
  EXPECT_EQ(get_instance(settings(), odd->instance_id)->channel_type, "matrix");
}

// Later upserts change only the fields they name. Credentials merge by key, so feishu_app_id stays
// "a" while feishu_app_secret is replaced with "c".
TEST_F(ChannelRoster, UpsertChangesOnlyWhatIsGiven) {
  auto made = upsert_instance(
      settings(), "feishu",
      {.instance_id = "fs",
       .agent_id = "lead",
       .name = "Sales",
       .credentials = {{"feishu_app_id", "a"}, {"feishu_app_secret", "b"}},
       .members = std::vector<std::string>{"ops"},
       .peers = std::vector<ChannelPeer>{{.id = "far", .name = "Far", .description = ""}}});
  ASSERT_TRUE(made) << made.error().message;

  auto creds = upsert_instance(settings(), "feishu",
                               {.instance_id = "fs", .credentials = {{"feishu_app_secret", "c"}}});
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->agent_id, "lead");
  EXPECT_EQ(creds->name, "Sales");
  EXPECT_EQ(creds->members, std::vector<std::string>{"ops"});
  EXPECT_EQ(creds->peers, (std::vector<ChannelPeer>{{"far", "Far", ""}}));
  EXPECT_EQ(*creds->credential("feishu_app_id"), "a");
  EXPECT_EQ(*creds->credential("feishu_app_secret"), "c");

  // An explicit empty agent_id clears the binding but keeps the key. A blank name and an empty
  // members vector remove their keys. Peers were not given, so they stay.
  auto cleared = upsert_instance(
      settings(), "feishu",
      {.instance_id = "fs", .agent_id = "", .name = "   ", .members = std::vector<std::string>{}});
  ASSERT_TRUE(cleared);
  json record = stored()[0];
  EXPECT_FALSE(record.contains("members"));
  EXPECT_FALSE(record.contains("name"));
  EXPECT_EQ(record["agent_id"], "");
  EXPECT_TRUE(record.contains("peers"));

  // Rebinding to a member drops it from the members when they are given again.
  auto rebound = upsert_instance(
      settings(), "feishu",
      {.instance_id = "fs", .agent_id = "ops", .members = std::vector<std::string>{"ops", "qa"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->members, std::vector<std::string>{"qa"});
}

// Credentials written flat on a record, rather than under a credentials object, are still read as
// credentials. They are kept when new keys are merged in, and the untouched tg record still serves
// its token.
TEST_F(ChannelRoster, UpsertKeepsFlatCredentialsOfARecord) {
  write_text(file(), R"({"channel_instances": [
      {"instance_id": "tg", "channel_type": "telegram", "telegram_token": "old"},
      {"instance_id": "sl", "channel_type": "slack", "slack_bot_token": "b"}]})");
  auto changed = upsert_instance(settings(), "slack",
                                 {.instance_id = "sl", .credentials = {{"slack_app_token", "a"}}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed->credential("slack_bot_token"), "b");
  EXPECT_EQ(*changed->credential("slack_app_token"), "a");
  EXPECT_EQ(*get_instance(settings(), "tg")->credential("telegram_token"), "old");
}

// An unknown id and a blank id both return false and leave the file byte for byte unchanged. The
// id is trimmed, so " q1 " removes q1.
TEST_F(ChannelRoster, RemoveInstance) {
  ASSERT_TRUE(upsert_instance(settings(), "qq", {.instance_id = "q1"}));
  ASSERT_TRUE(upsert_instance(settings(), "qq", {.instance_id = "q2"}));
  const std::string before = read_text(file());
  EXPECT_EQ(remove_instance(settings(), "ghost"), false);
  EXPECT_EQ(remove_instance(settings(), "  "), false);
  EXPECT_EQ(read_text(file()), before);  // nothing written
  EXPECT_EQ(remove_instance(settings(), " q1 "), true);
  json records = stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["instance_id"], "q2");
  EXPECT_FALSE(get_instance(settings(), "q1"));
}

// Six threads each upsert a different id at once. The test passes only if none of the file
// rewrites loses another thread's record, so all six must be stored.
TEST_F(ChannelRoster, ConcurrentUpsertsAllSurvive) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ok[t] = upsert_instance(settings(), "telegram", {.instance_id = "t" + std::to_string(t)})
                  .has_value();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  EXPECT_EQ(stored().size(), size_t{kThreads});
}

// With only legacy channel_type, get_instance still finds a listed type: it is marked legacy and
// has no agent. An unlisted type gives nothing. There is no roster file, so the raw records are
// empty and the default name carries no counter suffix.
TEST_F(ChannelRoster, GetInstanceOfALegacyInstallation) {
  json s = settings(json::parse(R"({"channel_type": "web,telegram"})"));
  auto tg = get_instance(s, "telegram");
  ASSERT_TRUE(tg);
  EXPECT_TRUE(tg->legacy);
  EXPECT_EQ(tg->agent_id, "");
  EXPECT_FALSE(get_instance(s, "feishu"));
  EXPECT_EQ(default_instance_name("feishu", read_raw_instances(s)), "飞书");
  EXPECT_TRUE(read_raw_instances(s).empty());
}

// ---- folding legacy channels -------------------------------------------------------------------

TEST_F(ChannelRoster, BootstrapAddsOneRecordPerCredentialedLegacyChannel) {
  // Only feishu has a non-null credential, so web and discord get no record. The "junk" entry is
  // dropped, and the agent comes from default_agent_id. Feeding the result back as the roster
  // returns it unchanged, and passing "other" as the third argument does too.
  json s = settings(json::parse(R"({"channel_type": "feishu,web,discord",
      "feishu_app_id": "a", "feishu_bot_name": null, "discord_token": null})"));
  ordered_json roster = {{"default_agent_id", "main"},
                         {"channel_instances", ordered_json::array({"junk"})}};
  ordered_json once = team::bootstrap_legacy_instances(s, roster);
  EXPECT_EQ(json(once), json::parse(R"([{"instance_id": "feishu", "channel_type": "feishu",
      "agent_id": "main", "name": "飞书", "credentials": {"feishu_app_id": "a"}}])"));
  roster["channel_instances"] = once;
  EXPECT_EQ(team::bootstrap_legacy_instances(s, roster), once);  // idempotent
  EXPECT_EQ(team::bootstrap_legacy_instances(s, roster, "other"), once);
}

// A saved login file is enough for weixin to get a record even without credentials in settings.
// The record's agent is left empty and the log says it is bound to 'default'. The login is copied
// to a per-instance file with the same modification time.
TEST_F(ChannelRoster, BootstrapCarriesAPersonalWechatLogin) {
  const fs::path login = root_.root() / "weixin_credentials.json";  // in the data root
  ASSERT_EQ(get_weixin_credentials_path(), login.string());
  write_text(login, R"({"token": "logged-in"})");
  json s = settings(json::parse(R"({"channel_type": "wx"})"));
  ordered_json got;
  std::string log =
      captured_log([&] { got = team::bootstrap_legacy_instances(s, ordered_json::object()); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["instance_id"], "weixin");
  EXPECT_EQ(got[0]["agent_id"], "");
  EXPECT_NE(log.find("bound to 'default'"), std::string::npos) << log;
  const fs::path carried = root_.root() / "weixin_credentials.weixin.json";
  EXPECT_EQ(read_text(carried), R"({"token": "logged-in"})");
  EXPECT_EQ(fs::last_write_time(carried), fs::last_write_time(login));

  // An existing per-instance login is never overwritten.
  write_text(carried, "mine");
  got = team::bootstrap_legacy_instances(s, ordered_json::object());
  EXPECT_EQ(read_text(carried), "mine");

  // Without a login and without credentials there is nothing to fold.
  fs::remove(login);
  EXPECT_TRUE(team::bootstrap_legacy_instances(s, ordered_json::object()).empty());
}

}  // namespace
}  // namespace kiv
