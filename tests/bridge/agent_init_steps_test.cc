/*
 * Tests the start-up steps that prepare an agent. These are: syncing API keys from the
 * configuration into a credentials .env file and the process environment; loading .env files; the
 * per-workspace environment overlay that shell commands see; memory boost settings; background
 * memory syncs keyed by workspace; runtime limits, delegation and channel settings; and the
 * nightly flush schedule. Each test keeps its state apart: TempDir or TempDataRoot for files,
 * ScopedEnvironment for variables, and the fixture destructor for the global workspace overlay.
 * Most tests are tables of cases run under SCOPED_TRACE, so a failure names its case.
 */
#include "bridge/agent_init_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/tools/bash/bash_tool.h"
#include "agent/tools/credentials.h"
#include "common/environment.h"
#include "common/state_dir.h"
#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using testing_support::captured_log;
using testing_support::mode_of;
using testing_support::read_text;
using testing_support::ScopedEnvironment;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::write_text;

// The expected content of a rewritten credentials file: the sync header on its own line, then the
// body.
std::string sync_file(const std::string& body) {
  return std::string(kCredentialsSyncHeader) + "\n" + body;
}

// ---- Key sync ----

TEST(KeySyncTest, ConfigurationIsTheSourceOfTruth) {
  // Each case gives the file before (nullopt for no file), the configuration and the environment
  // before. It then gives the expected file after, whether a rewrite happens, and the expected
  // variables, where nullopt means unset.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    Json config;
    Environment::Map env_before;
    std::optional<std::string> file_after;  // nullopt: no file
    bool rewritten;
    std::map<std::string, std::optional<std::string>> env_after;
  };
  // The cases show the rules. Configuration names map to upper-case variables, for example
  // open_ai_api_key to OPENAI_API_KEY. Values are trimmed, and a number is written as its digits.
  // A blank value removes the key from both the file and the environment. A rewrite sorts the keys
  // and drops comments. A value spanning lines is skipped, leaving the file and the environment as
  // they were.
  const Case cases[] = {
      {"added key keeps the other keys, sorted, under the header",
       "ZED=1\n# mine\nALPHA=two words\n",
       {{"open_ai_api_key", "  sk-new-value  "}},
       {},
       sync_file("ALPHA=two words\nOPENAI_API_KEY=sk-new-value\nZED=1\n"),
       true,
       {{"OPENAI_API_KEY", "sk-new-value"}}},
      {"emptied key leaves file and environment",
       "GEMINI_API_KEY=g-old\nOTHER=x\n",
       {{"gemini_api_key", ""}},
       {{"GEMINI_API_KEY", "g-old"}},
       sync_file("OTHER=x\n"),
       true,
       {{"GEMINI_API_KEY", std::nullopt}}},
      {"nothing changed leaves the file untouched",
       "# keep this comment\nOPENAI_API_KEY=sk-same\nCLAUDE_API_KEY=c1\n",
       {{"open_ai_api_key", "sk-same"}, {"claude_api_key", "c1"}},
       {},
       "# keep this comment\nOPENAI_API_KEY=sk-same\nCLAUDE_API_KEY=c1\n",
       false,
       {{"OPENAI_API_KEY", std::nullopt}}},
      {"absent on both sides creates no file",
       std::nullopt,
       {{"zentik_api_key", "  "}},
       {},
       std::nullopt,
       false,
       {}},
      {"changed value and a new file with the folder",
       std::nullopt,
       {{"open_ai_api_base", "http://127.0.0.1:9/v1"}, {"zentik_api_key", 12345}},
       {},
       sync_file("OPENAI_API_BASE=http://127.0.0.1:9/v1\nZENTIK_API_KEY=12345\n"),
       true,
       {{"OPENAI_API_BASE", "http://127.0.0.1:9/v1"}, {"ZENTIK_API_KEY", "12345"}}},
      {"a value spanning lines is ignored",
       "A=1\n",
       {{"open_ai_api_key", "sk-x\nINJECTED=1"}},
       {},
       "A=1\n",
       false,
       {{"OPENAI_API_KEY", std::nullopt}, {"INJECTED", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnvironment env(c.env_before);
    // The file sits under home/.kiv, which does not exist yet, so a rewrite must create the
    // folders as well.
    const auto file = dir.path() / "home" / ".kiv" / ".env";
    if (c.file) write_text(file, *c.file);
    Config config(c.config);

    bool rewritten = false;
    const std::string log = captured_log([&] { rewritten = migrate_config_to_env(config, file); });

    EXPECT_EQ(rewritten, c.rewritten);
    if (c.file_after) {
      EXPECT_EQ(read_text(file), *c.file_after);
      if (c.rewritten) {
        // A rewritten file holds keys and is expected to be readable and writable by its owner
        // only.
        EXPECT_EQ(mode_of(file), 0600u);
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    // In the "nothing changed" case, OPENAI_API_KEY stays unset, so a sync that rewrites nothing
    // does not export the key either.
    for (const auto& [name, value] : c.env_after) EXPECT_EQ(process_env().get(name), value) << name;
    EXPECT_EQ(log.find("Synced API keys from config.json to .env") != std::string::npos,
              c.rewritten);
    // The key's value must never appear in the log, whatever the case.
    EXPECT_EQ(log.find("sk-new-value"), std::string::npos);
  }
}

// With a directory where the .env file should be, the read fails. The function returns false, logs
// the failure without the key, leaves the directory in place, and still exports the key to the
// process environment.
TEST(KeySyncTest, UnreadableFileIsKeptAndTheEnvironmentStillFollows) {
  TempDir dir;
  ScopedEnvironment env(Environment::Map{});
  const auto file = dir.path() / ".env";
  std::filesystem::create_directories(file);  // a folder where the file should be
  Config config(Json{{"open_ai_api_key", "sk-abcdef"}});

  const std::string log = captured_log([&] { EXPECT_FALSE(migrate_config_to_env(config, file)); });

  EXPECT_NE(log.find("[AgentInitializer] Failed to read .env file: "), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-abcdef"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_EQ(process_env().get("OPENAI_API_KEY"), "sk-abcdef");
}

// Comment lines and lines without '=' are skipped. "export " and the quotes are stripped, existing
// variables are overwritten and unrelated ones are kept. A missing file is not an error.
TEST(LoadEnvFileTest, ReplacesVariablesWithTheEnvironmentReading) {
  TempDir dir;
  ScopedEnvironment env({{"B", "old"}, {"KEEP", "k"}});
  const auto file = dir.write(".env", "# c\nexport A=\"x y\"\nB=new\nBARE\n");

  load_env_file(file);
  load_env_file(dir.path() / "missing.env");

  EXPECT_EQ(process_env().get("A"), "x y");
  EXPECT_EQ(process_env().get("B"), "new");
  EXPECT_EQ(process_env().get("KEEP"), "k");
  EXPECT_FALSE(process_env().contains("BARE"));
}

// ---- Workspace overlay ----

class WorkspaceEnvTest : public ::testing::Test {
 protected:
  // The fixture starts from an environment that holds only PATH, so bash can still find printenv
  // and echo.
  WorkspaceEnvTest() : root_(Environment::Map{{"PATH", "/usr/bin:/bin"}}) {}
  ~WorkspaceEnvTest() override { clear_workspace_env_for_test(); }

  // Expects the command to succeed and returns its output for matching.
  std::string run(Bash& bash, const std::string& command) {
    ToolResult r = bash.execute_tool({{"command", command}});
    EXPECT_TRUE(r.ok()) << r.result;
    return r.result;
  }

  TempDataRoot root_;
};

// The overlay is read from the workspace's .env, kept out of the process environment, and handed
// to bash commands.
TEST_F(WorkspaceEnvTest, OverlayReachesShellCommandsButNotTheProcess) {
  auto ws = state_root();
  ASSERT_TRUE(ws) << ws.error().message;
  write_text(*ws / ".env", "KIV_WS_ONLY=from-ws\nKIV_BOTH=ws\nexport KIV_QUOTED='a b'\nKIV_BARE\n");
  const auto credentials = root_.home() / ".kiv" / ".env";
  write_text(credentials, "KIV_BOTH=cred\n");

  auto file = workspace_env_file(*ws);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, *ws / ".env");
  // The workspace is given as "sub/.." here and looked up with a trailing slash below. Both must
  // reach the same overlay, so the paths are normalised before they are compared.
  ASSERT_TRUE(load_workspace_env(*ws / "sub" / "..", *file));

  const Environment::Map expected{
      {"KIV_BOTH", "ws"}, {"KIV_QUOTED", "a b"}, {"KIV_WS_ONLY", "from-ws"}};
  EXPECT_EQ(workspace_env(ws->string() + "/"), expected);
  EXPECT_FALSE(process_env().contains("KIV_WS_ONLY"));
  EXPECT_FALSE(process_env().contains("KIV_BOTH"));

  Bash bash;
  bash.set_credentials_file(credentials);
  // The commands run from a directory outside the workspace and still see this workspace's
  // overlay. The next test shows that a cwd inside another workspace does not bring in that
  // workspace's overlay.
  bash.set_cwd((root_.root() / "elsewhere").string());
  EXPECT_NE(run(bash, "printenv KIV_WS_ONLY").find("from-ws"), std::string::npos);
  EXPECT_NE(run(bash, "printenv KIV_QUOTED").find("a b"), std::string::npos);
  // The credentials file wins over the workspace's file.
  EXPECT_NE(run(bash, "printenv KIV_BOTH").find("cred"), std::string::npos);

  // A reload replaces the overlay; a missing file empties it.
  write_text(*ws / ".env", "KIV_OTHER=2\n");
  ASSERT_TRUE(load_workspace_env(*ws, *ws / ".env"));
  EXPECT_EQ(workspace_env(*ws), (Environment::Map{{"KIV_OTHER", "2"}}));
  // After the reload, the old variable is gone from the shell as well as from the overlay.
  EXPECT_EQ(run(bash, "echo \"v=${KIV_WS_ONLY-unset}\"").find("from-ws"), std::string::npos);
  // Loading a file that does not exist succeeds and empties the overlay.
  ASSERT_TRUE(load_workspace_env(*ws, *ws / "gone.env"));
  EXPECT_TRUE(workspace_env(*ws).empty());
}

TEST_F(WorkspaceEnvTest, AnotherWorkspacesOverlayStaysOut) {
  const auto other = root_.root() / "other-ws";
  write_text(other / ".env", "KIV_FOREIGN=1\n");
  ASSERT_TRUE(load_workspace_env(other, other / ".env"));
  EXPECT_EQ(workspace_env(other).size(), 1u);

  Bash bash;
  bash.set_credentials_file(root_.home() / ".kiv" / ".env");
  bash.set_cwd(other.string());
  EXPECT_NE(run(bash, "echo \"v=${KIV_FOREIGN-unset}\"").find("v=unset"), std::string::npos);
}

// The agent's own .env is chosen first, then the shared root's .env, then nothing (nullopt).
TEST_F(WorkspaceEnvTest, EnvFileFallsBackToTheSharedRoot) {
  auto shared = shared_root();
  ASSERT_TRUE(shared);
  const auto agent_ws = root_.root() / "agents" / "ops";
  std::filesystem::create_directories(agent_ws);
  EXPECT_EQ(workspace_env_file(agent_ws), std::nullopt);
  write_text(*shared / ".env", "A=1\n");
  EXPECT_EQ(workspace_env_file(agent_ws), *shared / ".env");
  write_text(agent_ws / ".env", "A=2\n");
  EXPECT_EQ(workspace_env_file(agent_ws), agent_ws / ".env");
}

// ---- Memory settings ----

TEST(MemorySettingsTest, Table) {
  // The defaults are a weight of 0 and a cap of 1.25. hit_boost alone gives a weight of 0.05. An
  // explicit weight applies even without the flag, and numeric strings are parsed. A memory value
  // that is not an object is ignored quietly. An unparsable, null or infinite value disables the
  // boost, restores the defaults and is logged.
  struct Case {
    Json config;
    double weight;
    double cap;
    bool invalid;
  };
  const Case cases[] = {
      {Json::object(), 0.0, 1.25, false},
      {{{"memory", {{"hit_boost", true}}}}, 0.05, 1.25, false},
      {{{"memory", {{"hit_boost", true}, {"hit_boost_weight", 0.2}}}}, 0.2, 1.25, false},
      {{{"memory", {{"hit_boost_weight", "0.3"}, {"hit_boost_max", 2}}}}, 0.3, 2.0, false},
      {{{"memory", "not an object"}}, 0.0, 1.25, false},
      {{{"memory", {{"hit_boost", true}, {"hit_boost_weight", "abc"}}}}, 0.0, 1.25, true},
      {{{"memory", {{"hit_boost_weight", 0.1}, {"hit_boost_max", nullptr}}}}, 0.0, 1.25, true},
      {{{"memory", {{"hit_boost_max", "inf"}}}}, 0.0, 1.25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    Config config(c.config);
    MemorySettingsRead read;
    const std::string log = captured_log([&] { read = read_memory_settings(config); });
    EXPECT_DOUBLE_EQ(read.settings.hit_boost_weight, c.weight);
    EXPECT_DOUBLE_EQ(read.settings.hit_boost_max, c.cap);
    EXPECT_EQ(read.invalid, c.invalid);
    EXPECT_EQ(log.find("[AgentInitializer] Invalid memory.hit_boost_* values, boost disabled") !=
                  std::string::npos,
              c.invalid);
  }
}

// ---- Memory sync ----

TEST(MemorySyncTest, OneSyncPerWorkspaceAtATime) {
  // The /ws/a sync blocks until release is set. Waiting on entered makes sure it is running before
  // the second /ws/a call, so that call's refusal cannot be a race. A sync for another workspace
  // starts at once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto blocking = [&] {
    entered.set_value();
    released.wait_for(std::chrono::seconds(30));
  };

  ASSERT_TRUE(start_memory_sync("/ws/a", blocking));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(start_memory_sync("/ws/a", [] {}));
  EXPECT_TRUE(start_memory_sync("/ws/b", [] {}));
  release.set_value();
  ASSERT_TRUE(wait_memory_syncs_for_test());

  // Once the first sync has finished, its key is free and a new sync for /ws/a starts.
  EXPECT_TRUE(start_memory_sync("/ws/a", [] {}));
  ASSERT_TRUE(wait_memory_syncs_for_test());
}

TEST(MemorySyncTest, WithoutAKeyEveryCallStartsOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The lambda captures the shared future by value, because both runs wait on it at the same time.
  auto blocking = [released] { released.wait_for(std::chrono::seconds(30)); };
  EXPECT_TRUE(start_memory_sync("", blocking));
  EXPECT_TRUE(start_memory_sync("", blocking));
  release.set_value();
  ASSERT_TRUE(wait_memory_syncs_for_test());
}

// An exception thrown by the sync body is caught and logged with its message, and the key is
// released, so the next sync for the same workspace starts.
TEST(MemorySyncTest, AFailureIsLoggedAndReleasesTheKey) {
  const std::string log = captured_log([] {
    EXPECT_TRUE(start_memory_sync("/ws/fail", [] { throw std::runtime_error("index broke"); }));
    EXPECT_TRUE(wait_memory_syncs_for_test());
  });
  EXPECT_NE(log.find("[AgentInitializer] Memory sync failed: index broke"), std::string::npos)
      << log;
  EXPECT_TRUE(start_memory_sync("/ws/fail", [] {}));
  EXPECT_TRUE(wait_memory_syncs_for_test());
}

// ---- Settings ----

TEST(RuntimeSettingsTest, RuntimeLimits) {
  struct Case {
    Json config;
    int steps;
    std::optional<int64_t> tokens;
  };
  // max_steps is 100 when it is missing or below 1. max_context_tokens accepts numbers and numeric
  // strings, and is nullopt when missing, unparsable, zero or negative.
  const Case cases[] = {
      {Json::object(), 100, std::nullopt},
      {{{"agent_max_steps", 20}, {"agent_max_context_tokens", 64000}}, 20, 64000},
      {{{"agent_max_context_tokens", "64000"}}, 100, 64000},
      {{{"agent_max_context_tokens", "abc"}}, 100, std::nullopt},
      {{{"agent_max_context_tokens", 0}}, 100, std::nullopt},
      {{{"agent_max_context_tokens", -5}}, 100, std::nullopt},
      // A step limit below one would end every turn at once: the default is used.
      {{{"agent_max_steps", 0}}, 100, std::nullopt},
      {{{"agent_max_steps", -5}}, 100, std::nullopt},
      {{{"agent_max_steps", 1}}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    Config config(c.config);
    RuntimeLimits limits = configured_runtime_limits(config);
    EXPECT_EQ(limits.max_steps, c.steps);
    EXPECT_EQ(limits.max_context_tokens, c.tokens);
  }
}

TEST(RuntimeSettingsTest, Delegation) {
  // Delegation is on by default. A bool sets it directly, an object sets it through "enabled", and
  // an empty object leaves it on.
  const std::pair<Json, bool> cases[] = {
      {Json::object(), true},
      {{{"agent_delegation", false}}, false},
      {{{"agent_delegation", true}}, true},
      {{{"agent_delegation", {{"enabled", false}}}}, false},
      {{{"agent_delegation", {{"enabled", true}}}}, true},
      {{{"agent_delegation", Json::object()}}, true},
  };
  for (const auto& [json, enabled] : cases) {
    Config config(json);
    EXPECT_EQ(delegation_enabled(config), enabled) << json.dump();
  }
}

TEST(RuntimeSettingsTest, ChannelType) {
  struct Case {
    Json config;
    const char* first;
    const char* info;
  };
  // first_channel_type takes the first trimmed entry of a comma list or array, and "unknown" when
  // there is none. runtime_info_channel returns a string as given and joins an array with ", ". It
  // gives "" for an empty array and "unknown" for a missing or null value.
  const Case cases[] = {
      {Json::object(), "unknown", "unknown"},
      {{{"channel_type", "web"}}, "web", "web"},
      {{{"channel_type", " feishu , web"}}, "feishu", " feishu , web"},
      {{{"channel_type", Json::array({"wecom", "web"})}}, "wecom", "wecom, web"},
      {{{"channel_type", Json::array()}}, "unknown", ""},
      {{{"channel_type", nullptr}}, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    Config config(c.config);
    EXPECT_EQ(first_channel_type(config), c.first);
    EXPECT_EQ(runtime_info_channel(config), c.info);
  }
}

// ---- Nightly flush schedule ----

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second) {
  // Builds a time point from local fields. tm_isdst of -1 lets mktime decide whether daylight
  // saving applies.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Breaks a time point into local fields with localtime_r, which writes into the caller's struct.
std::tm local_fields(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::chrono::year_month_day date_of(const std::tm& tm) {
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// next_daily_flush picks a random local time from 23:50:00 to 23:55:59. The day is today unless a
// run already happened today or the window has passed, as at 23:57. The target must always be
// later than now, and 23:59 on 31 December rolls over into the next year.
TEST(DailyFlushTest, NextTarget) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  using std::chrono::year_month_day;
  const year_month_day today{year{2024}, month{3}, day{15}};
  const year_month_day tomorrow{year{2024}, month{3}, day{16}};
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    std::optional<year_month_day> last_run;
    year_month_day expected;
  };
  const Case cases[] = {
      {"morning: tonight", local_time(2024, 3, 15, 10, 0, 0), std::nullopt, today},
      {"build at 23:57: next night", local_time(2024, 3, 15, 23, 57, 0), std::nullopt, tomorrow},
      {"ran at 23:52 today: not again today", local_time(2024, 3, 15, 23, 52, 30), today, tomorrow},
      {"ran yesterday: tonight", local_time(2024, 3, 15, 10, 0, 0),
       year_month_day{year{2024}, month{3}, day{14}}, today},
      {"end of year", local_time(2024, 12, 31, 23, 59, 0), std::nullopt,
       year_month_day{year{2025}, month{1}, day{1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed seed makes the draws repeatable. Over 300 draws, both minute 50 and minute 55 must
    // appear, which shows the whole window is used.
    std::mt19937 rng(7);
    bool saw_50 = false, saw_55 = false;
    for (int i = 0; i < 300; ++i) {
      DailyFlushTarget target = next_daily_flush(c.now, c.last_run, rng);
      ASSERT_EQ(target.local_date, c.expected);
      ASSERT_GT(target.at, c.now);
      const std::tm tm = local_fields(target.at);
      ASSERT_EQ(date_of(tm), c.expected);
      ASSERT_EQ(tm.tm_hour, 23);
      ASSERT_GE(tm.tm_min, 50);
      ASSERT_LE(tm.tm_min, 55);
      ASSERT_GE(tm.tm_sec, 0);
      ASSERT_LE(tm.tm_sec, 59);
      saw_50 |= tm.tm_min == 50;
      saw_55 |= tm.tm_min == 55;
    }
    EXPECT_TRUE(saw_50 && saw_55);
  }
}

TEST(DailyFlushTest, LogLine) {
  const auto target = local_time(2024, 3, 15, 23, 52, 7);
  // 50040 s is 13.9 h. The line shows the target in local time and the hours until it, to one
  // decimal.
  const auto now = target - std::chrono::seconds(50040);  // 13.9 h
  EXPECT_EQ(format_flush_log(target, now),
            "[DailyFlush] Next flush at 2024-03-15 23:52:07 (13.9 h)");
}

}  // namespace
}  // namespace kiv
