/*
 * Exercises the env_config tool end to end against a private credentials file. Each action (set,
 * get, list, delete) is called with JSON arguments, and the tests check the result record, the
 * file's text and mode, the process environment and the captured log. Set and delete rewrite the
 * file in canonical form under the tool header, update the process environment, then call an
 * optional skill refresher whose outcome shows in the note. Refusals, concurrent clones and the
 * default file location are covered too.
 */
#include "agent/tools/env_config/env_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/builtin/builtin_tools.h"
#include "agent/tools/credentials.h"
#include "agent/tools/tool_exports.h"
#include "common/environment.h"
#include "common/state_dir.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using testing_support::captured_log;
using testing_support::mode_of;
using testing_support::read_text;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;
using testing_support::write_text;

// Twenty characters, so it masks to its first six and last four: 'sk-abc***nopq'.
constexpr const char* kValue20 = "sk-abcdefghijklmnopq";  // 20 characters
constexpr const char* kRefreshed = "✅ Skills refreshed automatically - changes are now active";

// Each test gets a temp folder with the file at .kiv/.env inside it, a PATH-only environment, and
// a tool pinned to that file.
class EnvConfigTest : public ::testing::Test {
 protected:
  EnvConfigTest() : env_(Environment::Map{{"PATH", "/usr/bin:/bin"}}) {
    file_ = dir_.path() / ".kiv" / ".env";
    tool_.set_credentials_file(file_);
  }

  ToolResult call(const Json& args) { return tool_.execute_tool(args); }
  // The result record, keys in the order the tool wrote them.
  static OrderedJson record(const ToolResult& r) {
    EXPECT_TRUE(r.result_is_json) << r.result;
    return OrderedJson::parse(r.result);
  }
  static std::vector<std::string> keys(const OrderedJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

  TempDir dir_;
  ScopedEnvironment env_;
  std::filesystem::path file_;
  EnvConfig tool_;
};

// rfind(text, 0) == 0 is the prefix test. The key description opens with a fixed lead-in and later
// asks for exact, case-sensitive names.
TEST_F(EnvConfigTest, SchemaNamesTheFourActions) {
  EXPECT_EQ(tool_.name(), "env_config");
  Json params = Json::parse(tool_.params_json());
  EXPECT_EQ(params["required"], Json::array({"action"}));
  EXPECT_EQ(params["properties"]["action"]["enum"], Json({"set", "get", "list", "delete"}));
  std::string key_text = params["properties"]["key"]["description"];
  EXPECT_EQ(key_text.rfind("Environment variable key name. Common keys:\n- OPENAI_API_KEY: ", 0),
            0u);
  EXPECT_NE(key_text.find("\nUse exact key names (case-sensitive, all uppercase with underscores)"),
            std::string::npos);
}

// The record's keys come in a fixed order: message, key, value, note. With no refresher set, the
// note says skills were not refreshed. The file gets the header, a blank line and the one entry,
// under 0600.
TEST_F(EnvConfigTest, SetStoresTheLineMasksTheAnswerAndSetsTheEnvironment) {
  std::string log = captured_log([&] {
    ToolResult r = call({{"action", "set"}, {"key", "OPENAI_API_KEY"}, {"value", kValue20}});
    ASSERT_TRUE(r.ok()) << r.result;
    OrderedJson out = record(r);
    EXPECT_EQ(keys(out), (std::vector<std::string>{"message", "key", "value", "note"}));
    EXPECT_EQ(out["message"], "Successfully set OPENAI_API_KEY");
    EXPECT_EQ(out["value"], "sk-abc***nopq");
    EXPECT_EQ(out["note"], "⚠️ Skills not refreshed - restart agent to load new skills");
  });
  EXPECT_EQ(read_text(file_),
            std::string(kCredentialsToolHeader) + "\nOPENAI_API_KEY=" + kValue20 + "\n");
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(process_env().get("OPENAI_API_KEY"), kValue20);
  // The logger masks a NAME=value pair's value whole.
  EXPECT_NE(log.find("[EnvConfig] Set OPENAI_API_KEY=***"), std::string::npos) << log;
  EXPECT_EQ(log.find(kValue20), std::string::npos);
}

// A password is never shown in part: not in the answer, the listing or the log.
TEST_F(EnvConfigTest, PasswordsAreMaskedWhole) {
  // The log is searched for pieces of the password, so a partial mask showing the first six or
  // last four characters would also be caught.
  const std::string password = "hunter2221-long-enough";
  std::string log = captured_log([&] {
    EXPECT_EQ(
        record(call({{"action", "set"}, {"key", "DB_PASSWORD"}, {"value", password}}))["value"],
        "***");
    EXPECT_EQ(record(call({{"action", "get"}, {"key", "DB_PASSWORD"}}))["value"], "***");
    EXPECT_EQ(record(call({{"action", "list"}}))["variables"]["DB_PASSWORD"]["value"], "***");
  });
  for (const char* part : {"hunter", "long-enough", "enough"}) {
    EXPECT_EQ(log.find(part), std::string::npos) << part << "\n" << log;
  }
}

// Ten characters is the longest value masked whole; with eleven, the ends would show.
TEST_F(EnvConfigTest, TenCharacterValueIsFullyMasked) {
  OrderedJson out = record(call({{"action", "set"}, {"key", "K"}, {"value", "0123456789"}}));
  EXPECT_EQ(out["value"], "***");
}

// Key and value are both trimmed first, so neither the file nor the environment ever sees ' PADDED
// '.
TEST_F(EnvConfigTest, KeyAndValueAreStoredTrimmed) {
  ASSERT_TRUE(call({{"action", "set"}, {"key", " PADDED "}, {"value", "  v1  "}}).ok());
  EXPECT_EQ(process_env().get("PADDED"), "v1");
  EXPECT_FALSE(process_env().contains(" PADDED "));
  auto entries = read_credential_entries(file_);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (CredentialEntries{{"PADDED", "v1"}}));
}

struct RefusalCase {
  const char* name;
  Json args;
  const char* text;
};

// Each case starts from the same hand-written file, must leave it byte for byte as it was, and
// must not set A. Key checks come before value checks: 'A=B' with a value holding a line feed gets
// the key error. A non-string action shows up as its JSON text ('5'), and a missing one as empty.
TEST_F(EnvConfigTest, RefusedArgumentsLeaveTheFileUnchanged) {
  const std::string before = "# hand\nKEEP=1\n";
  const RefusalCase cases[] = {
      {"NoValue",
       {{"action", "set"}, {"key", "K"}},
       "Error: 'key' and 'value' are required for 'set' action."},
      {"BlankValue",
       {{"action", "set"}, {"key", "K"}, {"value", "   "}},
       "Error: 'key' and 'value' are required for 'set' action."},
      {"NoKey",
       {{"action", "set"}, {"value", "v"}},
       "Error: 'key' and 'value' are required for 'set' action."},
      {"KeyWithEquals",
       {{"action", "set"}, {"key", "A=B"}, {"value", "v\nx"}},
       "Error: 'key' cannot contain a line break or an '=' character; .env holds one entry per "
       "line."},
      {"KeyWithLineFeed",
       {{"action", "set"}, {"key", "A\nB"}, {"value", "v"}},
       "Error: 'key' cannot contain a line break or an '=' character; .env holds one entry per "
       "line."},
      {"ValueWithLineFeed",
       {{"action", "set"}, {"key", "A"}, {"value", "v\nINJECTED=1"}},
       "Error: 'value' cannot contain a line break; .env holds one entry per line."},
      {"ValueWithCarriageReturn",
       {{"action", "set"}, {"key", "A"}, {"value", "v\rw"}},
       "Error: 'value' cannot contain a line break; .env holds one entry per line."},
      {"CommentKey",
       {{"action", "set"}, {"key", "#A"}, {"value", "v"}},
       "Error: 'key' cannot begin with '#'; .env would read the line as a comment."},
      {"NulValue",
       {{"action", "set"}, {"key", "A"}, {"value", std::string("v\0w", 3)}},
       "Error: 'key' and 'value' cannot contain a NUL character; no environment variable can "
       "hold one."},
      {"GetWithoutKey", {{"action", "get"}}, "Error: 'key' is required for 'get' action."},
      {"DeleteWithoutKey", {{"action", "delete"}}, "Error: 'key' is required for 'delete' action."},
      {"UnknownAction",
       {{"action", "rename"}, {"key", "KEEP"}},
       "Error: Unknown action 'rename'. Use 'set', 'get', 'list', or 'delete'."},
      {"NonTextAction",
       {{"action", 5}},
       "Error: Unknown action '5'. Use 'set', 'get', 'list', "
       "or 'delete'."},
      {"NoAction", Json::object(),
       "Error: Unknown action ''. Use 'set', 'get', 'list', or 'delete'."},
  };
  for (const RefusalCase& c : cases) {
    write_text(file_, before);
    ToolResult r = call(c.args);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.result, c.text) << c.name;
    EXPECT_EQ(read_text(file_), before) << c.name;
    EXPECT_FALSE(process_env().contains("A")) << c.name;
  }
}

// The policy reads the action trimmed and case-folded; so does the tool, so the calls the policy
// refuses as changing state are exactly the ones that would change it.
TEST_F(EnvConfigTest, ActionIsReadLikeThePermissionPolicyReadsIt) {
  // ' SET ' and 'Delete' both work, because the action is trimmed and compared without regard to
  // case.
  ASSERT_TRUE(call({{"action", " SET "}, {"key", "A"}, {"value", "1"}}).ok());
  EXPECT_EQ(process_env().get("A"), "1");
  OrderedJson out = record(call({{"action", "Delete"}, {"key", "A"}}));
  EXPECT_EQ(out["message"], "Successfully deleted A");
  EXPECT_FALSE(process_env().contains("A"));
}

// get falls back to the process environment and masks the same way: 'environment-value', 17
// characters, becomes 'enviro***alue'. list shows only what the file holds, so here it reports
// none.
TEST_F(EnvConfigTest, GetFallsBackToTheProcessEnvironmentAndListDoesNot) {
  process_env().set("ONLY_IN_ENV", "environment-value");
  OrderedJson got = record(call({{"action", "get"}, {"key", "ONLY_IN_ENV"}}));
  EXPECT_EQ(keys(got), (std::vector<std::string>{"key", "value", "description", "exists", "note"}));
  EXPECT_EQ(got["exists"], true);
  EXPECT_EQ(got["value"], "enviro***alue");
  EXPECT_EQ(got["description"], "未知用途的环境变量");
  EXPECT_EQ(got["note"],
            "Value is masked for security. In bash, use $ONLY_IN_ENV directly — it is "
            "auto-injected.");

  OrderedJson listed = record(call({{"action", "list"}}));
  EXPECT_EQ(listed["message"], "No environment variables configured");
  EXPECT_EQ(listed["variables"], OrderedJson::object());
  EXPECT_EQ(listed["note"],
            "常用的 API 密钥可以通过 env_config(action='set', key='KEY_NAME', value='your-key') "
            "来配置");
}

// With the key in both places, the file wins: 'from-the-file-123' (17 characters) becomes
// 'from-t***-123'. The expected description ends in a space, and the comparison is exact. A
// missing key gives a four-field record with exists false.
TEST_F(EnvConfigTest, GetPrefersTheFileAndReportsAMissingKey) {
  write_text(file_, "BOCHA_API_KEY=from-the-file-123\n");
  process_env().set("BOCHA_API_KEY", "from-the-environment");
  OrderedJson got = record(call({{"action", "get"}, {"key", "BOCHA_API_KEY"}}));
  EXPECT_EQ(got["value"], "from-t***-123");
  EXPECT_EQ(got["description"], "博查 AI 搜索 API 密钥 ");

  OrderedJson missing = record(call({{"action", "get"}, {"key", "NOPE"}}));
  EXPECT_EQ(keys(missing), (std::vector<std::string>{"key", "description", "exists", "message"}));
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["message"], "Environment variable 'NOPE' is not set");
}

// list reads the hand-written file trimmed and in file order, and 'short' (five characters) is
// masked whole. The next set rewrites everything: comments go, values are trimmed, and keys are
// sorted by byte order, so the uppercase keys come before 'openai'.
TEST_F(EnvConfigTest, HandWrittenFileIsReadTrimmedAndRewrittenCanonically) {
  write_text(file_,
             "# my keys\n\n  ZENTIK_API_KEY  =  zk-0123456789abc  \nopenai = short\n# end\n");
  OrderedJson listed = record(call({{"action", "list"}}));
  EXPECT_EQ(listed["message"], "Found 2 environment variable(s)");
  const OrderedJson& vars = listed["variables"];
  EXPECT_EQ(keys(vars), (std::vector<std::string>{"ZENTIK_API_KEY", "openai"}));
  EXPECT_EQ(vars["ZENTIK_API_KEY"]["value"], "zk-012***9abc");
  EXPECT_EQ(vars["ZENTIK_API_KEY"]["description"], "Zentik智能体平台 API 密钥，支持多种模型切换");
  EXPECT_EQ(vars["openai"]["value"], "***");

  ASSERT_TRUE(call({{"action", "set"}, {"key", "CLAUDE_API_KEY"}, {"value", "c"}}).ok());
  EXPECT_EQ(read_text(file_), std::string(kCredentialsToolHeader) +
                                  "\nCLAUDE_API_KEY=c\nZENTIK_API_KEY=zk-0123456789abc\n"
                                  "openai=short\n");
}

// Delete touches only what the file holds. A variable found only in the environment stays, and the
// record carries just message and key.
TEST_F(EnvConfigTest, DeleteOfAnAbsentKeyLeavesTheEnvironmentAlone) {
  process_env().set("GHOST", "still-here");
  OrderedJson out = record(call({{"action", "delete"}, {"key", "GHOST"}}));
  EXPECT_EQ(keys(out), (std::vector<std::string>{"message", "key"}));
  EXPECT_EQ(out["message"], "Environment variable 'GHOST' was not set");
  EXPECT_EQ(process_env().get("GHOST"), "still-here");
}

// Delete removes both the line and the variable, and the file keeps the other entry under the
// header.
TEST_F(EnvConfigTest, DeleteRemovesTheEntryAndTheVariable) {
  ASSERT_TRUE(call({{"action", "set"}, {"key", "A"}, {"value", "1"}}).ok());
  ASSERT_TRUE(call({{"action", "set"}, {"key", "B"}, {"value", "2"}}).ok());
  OrderedJson out = record(call({{"action", "delete"}, {"key", "A"}}));
  EXPECT_EQ(keys(out), (std::vector<std::string>{"message", "key", "note"}));
  EXPECT_EQ(out["note"], "⚠️ Skills not refreshed - restart agent to apply changes");
  EXPECT_FALSE(process_env().contains("A"));
  EXPECT_EQ(read_text(file_), std::string(kCredentialsToolHeader) + "\nB=2\n");
}

// The refresher runs only after the file is loaded into the environment. Its check of QUOTED,
// written by hand in double quotes, shows the load unquotes values. The count it returns appears
// in the log.
TEST_F(EnvConfigTest, RefreshLoadsTheFileAndAsksTheAgents) {
  write_text(file_, "QUOTED=\"spaced value\"\n");
  int calls = 0;
  tool_.set_skill_refresher([&]() -> Result<int> {
    ++calls;
    // The file has been loaded into the environment before the agents refresh.
    EXPECT_EQ(process_env().get("QUOTED"), "spaced value");
    return 3;
  });
  std::string log = captured_log([&] {
    OrderedJson out = record(call({{"action", "set"}, {"key", "A"}, {"value", "1"}}));
    EXPECT_EQ(out["note"], kRefreshed);
    out = record(call({{"action", "delete"}, {"key", "A"}}));
    EXPECT_EQ(out["note"], kRefreshed);
  });
  EXPECT_EQ(calls, 2);
  EXPECT_NE(log.find("[EnvConfig] Refreshed skills in 3 agent instance(s)"), std::string::npos);
}

// An error result and a thrown exception are handled alike: the note falls back to the
// not-refreshed text, and the log carries the message.
TEST_F(EnvConfigTest, AFailedRefreshIsReportedInTheNote) {
  const std::pair<const char*, EnvConfig::SkillRefresher> refreshers[] = {
      {"error", []() -> Result<int> { return fail(ErrorCode::kInternal, "bridge down"); }},
      {"throw", []() -> Result<int> { throw std::runtime_error("bridge down"); }},
  };
  for (const auto& [name, refresher] : refreshers) {
    tool_.set_skill_refresher(refresher);
    std::string log = captured_log([&] {
      OrderedJson out = record(call({{"action", "set"}, {"key", "A"}, {"value", "1"}}));
      EXPECT_EQ(out["note"], "⚠️ Skills not refreshed - restart agent to load new skills")
          << name;
    });
    EXPECT_NE(log.find("[EnvConfig] Failed to refresh skills: bridge down"), std::string::npos)
        << name;
  }
}

// Even calls that change nothing, an unknown action included, bring the mode back to 0600.
TEST_F(EnvConfigTest, EveryCallLeavesThePrivateMode) {
  write_text(file_, "A=1\n");
  for (const char* action : {"get", "list", "bogus"}) {
    ::chmod(file_.c_str(), 0644);
    call({{"action", action}, {"key", "A"}});
    EXPECT_EQ(mode_of(file_), 0600u) << action;
  }
}

// A folder at the file's path makes the call fail with an 'Error: ' text.
TEST_F(EnvConfigTest, AnUnusableFileIsAFailedResult) {
  std::filesystem::create_directories(file_);  // a folder where the file belongs
  ToolResult r = call({{"action", "list"}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.result.rfind("Error: ", 0), 0u) << r.result;
}

// Each thread uses its own clone of the tool, all on the same file; every one of the 30 distinct
// keys must be stored and the mode must end at 0600.
TEST_F(EnvConfigTest, ConcurrentSetsFromSeveralAgentsLoseNone) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    auto clone = tool_.clone();
    threads.emplace_back([&failures, t, tool = std::shared_ptr<BaseTool>(std::move(clone))] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = "AGENT" + std::to_string(t) + "_KEY" + std::to_string(i);
        ToolResult r = tool->execute_tool({{"action", "set"}, {"key", key}, {"value", "v"}});
        if (!r.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto entries = read_credential_entries(file_);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(mode_of(file_), 0600u);
}

// Without a pinned file the tool edits the service's credentials file ~/.kiv/.env, the one the
// permission policy guards; it does not follow the data root.
TEST(EnvConfigDefaultFileTest, EditsTheServicesCredentialsFile) {
  testing_support::TempDataRoot root;  // HOME points into the temporary folder
  std::optional<std::filesystem::path> expected = root.home() / ".kiv" / ".env";
  EnvConfig tool;
  ASSERT_TRUE(tool.execute_tool({{"action", "set"}, {"key", "A"}, {"value", "1"}}).ok());
  EXPECT_EQ(read_text(*expected), std::string(kCredentialsToolHeader) + "\nA=1\n");
  EXPECT_EQ(mode_of(*expected), 0600u);
}

// Registers the built-in tools on top of the current exports, then checks that the EnvConfig and
// TimeTool classes create tools named env_config and time, in export order. Afterwards the saved
// export list is put back, so other tests see it unchanged.
TEST(BuiltinToolsTest, ExportsEnvConfigAndTime) {
  std::vector<ToolClass> saved = tool_exports();
  register_builtin_tools();
  std::vector<std::string> names;
  for (const ToolClass& cls : tool_exports()) {
    if (cls.class_name != "EnvConfig" && cls.class_name != "TimeTool") continue;
    auto tool = cls.create();
    ASSERT_TRUE(tool.has_value());
    names.push_back((*tool)->name());
  }
  set_tool_exports(std::move(saved));
  EXPECT_EQ(names, (std::vector<std::string>{"env_config", "time"}));
}

}  // namespace
}  // namespace kiv
