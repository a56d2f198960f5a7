/*
 * Tests the team roster file, agents/team.json under the agent workspace. Reading falls back to
 * roster keys in the settings, and the file is laid over the settings and fingerprinted. Writing
 * is private and uses a fixed key order; standard workspace paths are compacted and concurrent
 * read-modify-write is serialized. The tests also cover setting a damaged file aside, moving the
 * roster out of config.json, adopting legacy channel settings and hashing a roster revision. The
 * Team fixture owns a temporary data root, and settings() points agent_workspace into it so every
 * team:: call finds file(). Log output is captured and searched for fragments showing which path
 * was taken.
 */
#include "agent/team.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/registry.h"
#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::captured_log;
using testing_support::mode_of;

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::dir_entries;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::write_text;

class Team : public ::testing::Test {
 protected:
  // Adds agent_workspace to any extra keys; this is how the team:: functions locate file().
  json settings(json extra = json::object()) const {
    extra["agent_workspace"] = root_.workspace().string();
    return extra;
  }
  fs::path file() const { return root_.workspace() / "agents" / "team.json"; }

  TempDataRoot root_;
};

// ---- reading -----------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  const char* file;      // nullptr: no file
  const char* settings;  // legacy keys in the configuration
  const char* want;      // read() as JSON
  const char* log;       // expected log fragment; "" for silence
};
// Makes gtest print only the case name instead of the raw struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class TeamRead : public Team, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TeamRead, FileElseLegacyView) {
  const auto& c = GetParam();
  // With file left null no team.json exists, so read() must fall back to the settings keys.
  if (c.file) write_text(file(), c.file);
  ordered_json got;
  std::string log = captured_log([&] { got = team::read(settings(json::parse(c.settings))); });
  EXPECT_EQ(json(got), json::parse(c.want));
  if (std::string_view(c.log).empty()) {
    // When no log fragment is expected, no "[Roster]" line may appear at all.
    EXPECT_EQ(log.find("[Roster]"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// Legacy keys alone are copied while "model" is dropped. A file present wins over the settings and
// drops unknown keys. The byte_order_mark case checks that a leading mark is skipped. A top-level
// array or broken JSON falls back to the settings with a logged reason.
INSTANTIATE_TEST_SUITE_P(
    Roster, TeamRead,
    ::testing::Values(
        ReadCase{"nothing", nullptr, "{}", "{}", ""},
        ReadCase{"legacy_keys_only", nullptr,
                 R"({"agents": [{"id": "a"}], "model": "m", "default_agent_id": "a"})",
                 R"({"agents": [{"id": "a"}], "default_agent_id": "a"})", ""},
        ReadCase{"file_wins_and_unknown_keys_dropped", R"({"agents": [{"id": "f"}], "extra": 1})",
                 R"({"agents": [{"id": "a"}]})", R"({"agents": [{"id": "f"}]})", ""},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"default_agent_id\": \"x\"}", "{}",
                 R"({"default_agent_id": "x"})", ""},
        ReadCase{"array_is_not_a_roster", "[]", R"({"agents": [{"id": "a"}]})",
                 R"({"agents": [{"id": "a"}]})", "must contain an object, using config.json"},
        ReadCase{"damaged_json", "{\"agents\": [", R"({"agents": [{"id": "a"}]})",
                 R"({"agents": [{"id": "a"}]})", "is not valid JSON, using config.json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Team, ResolveLaysTheFileOverTheSettings) {
  write_text(file(), R"({"channel_instances": [{"channel_type": "qq"}]})");
  json s = settings(json::parse(R"({"agents": [{"id": "a"}], "model": "m"})"));
  // File keys replace settings keys. Keys the file lacks keep their settings values, and
  // non-roster keys such as "model" pass through.
  json resolved = team::resolve(s);
  EXPECT_EQ(resolved["agents"], s["agents"]);  // a key the file lacks shows through
  EXPECT_EQ(resolved["channel_instances"], json::parse(R"([{"channel_type": "qq"}])"));
  EXPECT_EQ(resolved["model"], "m");
  fs::remove(file());
  EXPECT_EQ(team::resolve(settings()), settings());  // no file, no keys: unchanged
}

TEST_F(Team, StampFollowsTheFileAndTheLegacyKeys) {
  // Equal inputs give an equal stamp. The stamp changes when legacy keys appear, when the file
  // appears even as "{}", and when the file's content changes.
  const std::string none = team::stamp(settings());
  EXPECT_EQ(team::stamp(settings()), none);
  EXPECT_NE(team::stamp(settings(json{{"agents", json::array({{{"id", "a"}}})}})), none);
  write_text(file(), "{}");
  const std::string one = team::stamp(settings());
  EXPECT_NE(one, none);
  write_text(file(), R"({"agents": []})");
  EXPECT_NE(team::stamp(settings()), one);
}

// ---- writing -----------------------------------------------------------------------------------

TEST_F(Team, WriteIsOwnerOnlyIndentedAndKeepsOrder) {
  // Keys are given in a different order than they are written, and "extra" is not a roster key.
  ordered_json roster = ordered_json::parse(R"({
      "channel_instances": [{"instance_id": "feishu", "channel_type": "feishu", "agent_id": "main",
                             "name": "飞书", "credentials": {"feishu_app_id": "id"}}],
      "extra": true,
      "agents": [{"id": "main", "name": "主", "enabled": true}],
      "default_agent_id": "main"})");
  auto written = team::write(settings(), roster);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, file());
  // 0600 means read and write for the owner only.
  EXPECT_EQ(mode_of(file()), 0600u);
  const std::string text = read_text(file());
  // rfind with position 0 tests for a prefix: the file must open with "agents" and use a
  // four-space indent.
  EXPECT_EQ(text.rfind("{\n    \"agents\": [\n        {\n            \"id\": \"main\",", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"name\": \"主\""), std::string::npos);  // non-ASCII verbatim
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Checks that the file ends in a newline after the closing brace.
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  ordered_json back = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
  // Top-level keys are written as agents, default_agent_id, channel_instances whatever the input
  // order. Inside a channel record the given order is kept, so instance_id stays first.
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "default_agent_id", "channel_instances"}));
  EXPECT_EQ(back["channel_instances"][0].begin().key(), "instance_id");

  // A file others could read is made private before new content goes in.
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(team::write(settings(), roster));
  EXPECT_EQ(mode_of(file()), 0600u);
  // Only team.json remains, so no temporary or backup file is left beside it.
  EXPECT_EQ(dir_entries(file().parent_path()), std::vector<std::string>{"team.json"});
}

TEST_F(Team, CompactDropsStandardWorkspacesOnly) {
  // The instance root spelled through a symbolic link and through "~".
  fs::create_directories(root_.workspace() / "agents" / "ops");
  // The workspace is reachable through two symbolic links: one named by absolute path, one through
  // the home directory.
  fs::create_directory_symlink(root_.workspace(), root_.root() / "link");
  fs::create_directory_symlink(root_.workspace(), root_.home() / "kiv-link");
  ordered_json agents = ordered_json::parse(R"([
      {"id": "main", "workspace": ")" + (root_.root() / "link").string() +
                                            R"("},
      {"id": "ops", "workspace": "~/kiv-link/agents/ops/"},
      {"id": "far", "workspace": "/opt/elsewhere"},
      {"id": "plain"},
      "not an entry"])");
  // A workspace is dropped when it resolves, through links, "~" and a trailing slash, to the
  // standard place. That place is the root for the default id and agents/<id> for the others.
  // Other paths, entries without a workspace and non-object entries pass through.
  ordered_json got = team::compact(agents, settings(), "main");
  EXPECT_EQ(json(got), json::parse(R"([{"id": "main"}, {"id": "ops"},
      {"id": "far", "workspace": "/opt/elsewhere"}, {"id": "plain"}, "not an entry"])"));
  // Without a default id the root is nobody's standard place.
  EXPECT_TRUE(team::compact(agents, settings(), "")[0].contains("workspace"));

  // The registry reads the compacted roster back to the same places.
  got.erase(got.size() - 1);
  ASSERT_TRUE(team::write(settings(), ordered_json{{"agents", got}, {"default_agent_id", "main"}}));
  // Reading the resolved settings back must give the same absolute paths the entries had before
  // compacting.
  auto reg = AgentRegistry::from_config(team::resolve(settings()));
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ((*reg)->get("main")->workspace, root_.workspace());
  EXPECT_EQ((*reg)->get("ops")->workspace, root_.workspace() / "agents" / "ops");
}

TEST_F(Team, WriteFoldsLegacyChannelsOnce) {
  // The legacy keys name two channel types and credentials, one of them null.
  json s = settings(json::parse(R"({"channel_type": "feishu, web", "feishu_app_id": "cli_1",
                                    "feishu_app_secret": "s3", "feishu_token": null})"));
  ordered_json roster = {{"agents", ordered_json::array({{{"id", "main"}}})},
                         {"default_agent_id", "main"}};
  // One channel_instances record is built from the non-null credential keys and bound to the
  // default agent main. The second listed type yields no record.
  std::string log = captured_log([&] { ASSERT_TRUE(team::write(s, roster)); });
  EXPECT_NE(log.find("[ChannelInstances] bootstrapped legacy 'feishu' credentials into a "
                     "channel_instances record bound to 'main'"),
            std::string::npos)
      << log;
  const json want = json::parse(R"([{"instance_id": "feishu", "channel_type": "feishu",
      "agent_id": "main", "name": "飞书",
      "credentials": {"feishu_app_id": "cli_1", "feishu_app_secret": "s3"}}])");
  EXPECT_EQ(json::parse(read_text(file()))["channel_instances"], want);

  // Writing again with the roster read back does not add a second record.
  ASSERT_TRUE(team::write(s, team::read(s)));
  EXPECT_EQ(json::parse(read_text(file()))["channel_instances"], want);
}

TEST_F(Team, UpdateNeverLosesAnotherWritersChange) {
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  // vector<int> rather than vector<bool>, because vector<bool> packs bits, and threads writing
  // different elements would then share storage.
  std::vector<int> ok(kThreads, 1);  // one slot per thread
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = team::update(settings(), [&](ordered_json& roster) -> Result<bool> {
          if (!roster.contains("agents")) roster["agents"] = ordered_json::array();
          roster["agents"].push_back({{"id", "a" + std::to_string(t) + "-" + std::to_string(i)}});
          return true;
        });
        if (!r || !*r) ok[t] = 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  // 8 threads times 4 updates each add a unique id. Exactly 32 entries shows no update's
  // read-modify-write overwrote another's.
  EXPECT_EQ(json::parse(read_text(file()))["agents"].size(), size_t{kThreads * kEach});
}

TEST_F(Team, UpdateThatChangesNothingWritesNothing) {
  // A callback returning false gives Ok(false) and writes nothing.
  auto unchanged = team::update(settings(), [](ordered_json&) -> Result<bool> { return false; });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  // An error from the callback is returned as is, and the roster it changed is not written.
  auto refused = team::update(settings(), [](ordered_json& roster) -> Result<bool> {
    roster["agents"] = ordered_json::array();
    return fail(ErrorCode::kInvalidArgument, "no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no");
  // Neither call created the file.
  EXPECT_FALSE(fs::exists(file()));
}

// ---- a damaged file ----------------------------------------------------------------------------

TEST_F(Team, DamagedFileIsSetAsideBeforeItIsReplaced) {
  const std::string damaged = "{\"agents\": [{\"id\": \"lost?\"";
  write_text(file(), damaged);
  // Readers carry on with the configuration's roster.
  std::string log = captured_log([&] {
    // Readers fall back to the configuration's roster, whose default id here is "default".
    auto reg = get_agent_registry();
    ASSERT_TRUE(reg) << reg.error().message;
    EXPECT_EQ((*reg)->default_agent_id(), "default");
  });
  EXPECT_NE(log.find("is not valid JSON, using config.json"), std::string::npos) << log;

  // A writer keeps a copy of the damaged file, then writes.
  log = captured_log([&] {
    // A writer logs the damage and copies the file to team.json.corrupted-<suffix> with its
    // original bytes and mode 0600 before writing new content.
    auto r = team::update(settings(), [](ordered_json& roster) -> Result<bool> {
      roster["default_agent_id"] = "main";
      roster["agents"] = ordered_json::array({{{"id", "main"}}});
      return true;
    });
    ASSERT_TRUE(r) << r.error().message;
  });
  EXPECT_NE(log.find("is damaged"), std::string::npos) << log;
  auto entries = dir_entries(file().parent_path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "team.json");
  EXPECT_EQ(entries[1].rfind("team.json.corrupted-", 0), 0u) << entries[1];
  const fs::path aside = file().parent_path() / entries[1];
  EXPECT_EQ(read_text(aside), damaged);
  EXPECT_EQ(mode_of(aside), 0600u);
  EXPECT_EQ(json::parse(read_text(file()))["default_agent_id"], "main");
}

TEST_F(Team, WriteRefusesWhenTheDamagedFileCannotBeSetAside) {
  // A directory with content sits where the file should be.
  fs::create_directories(file());  // a folder where the file should be
  fs::create_directories(file() / "keep");
  auto r = team::write(settings(), ordered_json{{"default_agent_id", "x"}});
  ASSERT_FALSE(r);
  // The failed write leaves the directory and its content in place.
  EXPECT_TRUE(fs::is_directory(file() / "keep"));
}

// ---- migration and adoption --------------------------------------------------------------------

class TeamMigrate : public Team {
 protected:
  fs::path config_path() const { return root_.root() / "config.json"; }
  // Writes text to config.json and returns the parsed settings. agent_workspace is added only to
  // the returned object, not to the file.
  json write_config(const std::string& text) const {
    write_text(config_path(), text);
    json s = json::parse(text);
    s["agent_workspace"] = root_.workspace().string();
    return s;
  }
};

TEST_F(TeamMigrate, MovesTheRosterOutOfConfigJson) {
  json s = write_config(R"({"model": "m", "agents": [{"id": "main", "workspace": ")" +
                        root_.workspace().string() + R"("}, {"id": "ops"}],
      "default_agent_id": "main", "channel_instances": [], "web_port": 1})");
  std::optional<fs::path> written;
  // Roster keys move into team.json, main's workspace is compacted away because it equals the
  // root, and config.json is rewritten without them. migrate returns the new file's path.
  std::string log = captured_log([&] { written = team::migrate(s, config_path()); });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, file());
  EXPECT_NE(log.find("[Team] Roster moved out of config.json into " + file().string()),
            std::string::npos)
      << log;
  EXPECT_EQ(json::parse(read_text(file())),
            json::parse(R"({"agents": [{"id": "main"}, {"id": "ops"}],
                            "default_agent_id": "main", "channel_instances": []})"));
  EXPECT_EQ(read_text(config_path()), "{\n    \"model\": \"m\",\n    \"web_port\": 1\n}\n");

  // Once the file exists nothing moves again, even with roster keys back in config.json.
  s = write_config(R"({"agents": [{"id": "x"}]})");
  // With team.json present, migrate returns nullopt and leaves config.json unchanged.
  EXPECT_FALSE(team::migrate(s, config_path()));
  EXPECT_EQ(json::parse(read_text(config_path())), json::parse(R"({"agents": [{"id": "x"}]})"));
}

TEST_F(TeamMigrate, SingleAgentInstallationGetsNoFile) {
  // An empty agents list gives no file. Settings without roster keys do nothing either.
  json s = write_config(R"({"agents": [], "default_agent_id": "x"})");
  EXPECT_FALSE(team::migrate(s, config_path()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(team::migrate(settings(), config_path()));
}

TEST_F(TeamMigrate, FailedWriteLeavesConfigJsonAlone) {
  const std::string text = R"({"agents": [{"id": "a"}]})";
  json s = write_config(text);
  // A file at agents blocks creating the folder, so writing team.json fails.
  write_text(root_.workspace() / "agents", "a file where the folder should be");
  std::optional<fs::path> written;
  std::string log = captured_log([&] { written = team::migrate(s, config_path()); });
  EXPECT_FALSE(written);
  EXPECT_NE(log.find("[Team] Could not move the roster to"), std::string::npos) << log;
  // config.json is left byte for byte.
  EXPECT_EQ(read_text(config_path()), text);
}

TEST_F(TeamMigrate, RetireLegacyIsBestEffort) {
  write_config("\xEF\xBB\xBF{\"b\": 1, \"default_agent_id\": \"x\", \"a\": \"é\"}");
  // Roster keys are removed and the leading mark is dropped. The remaining keys keep their order,
  // and non-ASCII text is written verbatim.
  team::retire_legacy(config_path());
  EXPECT_EQ(read_text(config_path()), "{\n    \"b\": 1,\n    \"a\": \"é\"\n}\n");
  write_text(config_path(), "[1]");
  // A non-object config is left alone without a log line.
  team::retire_legacy(config_path());
  EXPECT_EQ(read_text(config_path()), "[1]");
  write_text(config_path(), "{bad");
  // Unparseable text is logged and kept.
  std::string log = captured_log([&] { team::retire_legacy(config_path()); });
  EXPECT_NE(log.find("[Roster] Left the old roster in"), std::string::npos) << log;
  EXPECT_EQ(read_text(config_path()), "{bad");
  team::retire_legacy("");  // no path: nothing
}

TEST_F(Team, AdoptAddsLegacyChannelsToAnExistingFile) {
  json s = settings(json::parse(R"({"channel_type": ["telegram", "web"],
                                    "telegram_token": "t0k"})"));
  // Adoption needs an existing file; without one it returns nullopt and creates nothing.
  EXPECT_FALSE(team::adopt_legacy_channels(s));  // no file: nothing
  EXPECT_FALSE(fs::exists(file()));

  write_text(file(), R"({"agents": [{"id": "lead"}], "default_agent_id": "lead"})");
  std::optional<fs::path> written;
  std::string log = captured_log([&] { written = team::adopt_legacy_channels(s); });
  ASSERT_TRUE(written);
  EXPECT_NE(log.find("[Team] Added legacy channels to"), std::string::npos) << log;
  json stored = json::parse(read_text(file()));
  // Only one record is added, bound to the file's default_agent_id lead. Its credentials hold just
  // that channel's key.
  ASSERT_EQ(stored["channel_instances"].size(), 1u);
  EXPECT_EQ(stored["channel_instances"][0]["agent_id"], "lead");
  EXPECT_EQ(stored["channel_instances"][0]["credentials"], json({{"telegram_token", "t0k"}}));
  // Once the record exists a second call adds nothing and returns nullopt.
  EXPECT_FALSE(team::adopt_legacy_channels(s));  // only ever adds
}

TEST_F(Team, AdoptNeverTouchesAFileItCannotParse) {
  json s = settings(json::parse(R"({"channel_type": "telegram", "telegram_token": "t"})"));
  const std::string damaged = "{\"agents\": [1,";
  write_text(file(), damaged);
  // Unlike update, adoption neither rewrites an unparseable file nor sets a copy of it aside.
  EXPECT_FALSE(team::adopt_legacy_channels(s));
  EXPECT_EQ(read_text(file()), damaged);
  EXPECT_EQ(dir_entries(file().parent_path()), std::vector<std::string>{"team.json"});
}

// ---- revision ----------------------------------------------------------------------------------

TEST(TeamRevision, HashesTheRosterKeysOnly) {
  json s = json::parse(R"({"agents": [{"id": "main", "name": "主", "enabled": true}],
                           "default_agent_id": "main", "model": "m1"})");
  // The same text every installation derives: sorted keys, ", " and ": ", non-ASCII verbatim.
  const std::string want = "2519c24bd147f3cc9b0db9d172ad06322a4f9ed76642fe01bee689d204c03d59";
  // The expected value is fixed, so any change to how the text is built breaks this test.
  EXPECT_EQ(team::roster_revision(s), want);
  // Changing "model" leaves the revision unchanged, while adding channel_instances changes it.
  s["model"] = "m2";  // an unrelated setting
  EXPECT_EQ(team::roster_revision(s), want);
  s["channel_instances"] = json::array();
  EXPECT_NE(team::roster_revision(s), want);
  // Even an empty object yields a 64-character revision.
  EXPECT_EQ(team::roster_revision(json::object()).size(), 64u);
}

}  // namespace
}  // namespace kiv
