/*
 * Tests the permission policy. normalize_mode and stricter_mode map loose spellings onto
 * read-only, workspace-write and full-access, and global_mode reads the mode from the live
 * configuration. check_tool_call judges one tool call against a mode and a CheckContext, which
 * carries the working folder, the writable roots, the protected paths and the credentials file.
 * Every refusal is checked for three things: a prefix naming the mode, the text specific to the
 * case, and a closing hint telling the user how to switch mode, whose wording depends on the
 * environment. describe_mode supplies the prompt lines that explain a mode in a given language.
 */
#include "agent/permission/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/permission/paths.h"
#include "config/config.h"
#include "support/test_env.h"
#include "temp_workspace.h"

namespace kiv::permission {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// This hint closes refusals when KIV_DESKTOP is not set; SwitchHintNamesTheDesktopApp covers the
// other wording.
constexpr const char* kSwitchHintWeb =
    "To allow it, the user can change this session's permission in the Web console (or the global "
    "security setting). Do not retry the same call: use a route the current mode allows, or tell "
    "the user which mode is needed.";

TEST(PermissionModes, NormalizeMode) {
  struct Case {
    Json value;
    const char* fallback;
    const char* expected;
  };
  // Aliases are trimmed, matched without case and read "_" as "-". An unknown string, a
  // non-string, null or an empty value yields the fallback, which is normalized too; "admin" with
  // the fallback "nonsense" still ends up as full-access.
  const Case cases[] = {
      {"RO", "full-access", "read-only"},
      {" Workspace ", "full-access", "workspace-write"},
      {"danger-full-access", "read-only", "full-access"},
      {"read-only", "full-access", "read-only"},
      {"workspace_write", "full-access", "workspace-write"},
      {"ALL", "read-only", "full-access"},
      {"admin", "read-only", "read-only"},
      {"admin", "full-access", "full-access"},
      {"admin", "nonsense", "full-access"},
      {42, "workspace-write", "workspace-write"},
      {nullptr, "full-access", "full-access"},
      {"", "read-only", "read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(normalize_mode(c.value, c.fallback), c.expected);
  }
  // Without a fallback argument an unknown mode becomes full-access.
  EXPECT_EQ(normalize_mode("admin"), "full-access");
  EXPECT_EQ(normalize_mode(std::string("ro")), "read-only");
}

TEST(PermissionModes, StricterMode) {
  // The result is normalized; "full" and "workspace" give workspace-write, the stricter of the
  // two.
  EXPECT_EQ(stricter_mode("full", "workspace"), "workspace-write");
  EXPECT_EQ(stricter_mode("read-only", "workspace-write"), "read-only");
  // An unrecognized argument does not win as the strictest; the valid mode is kept.
  EXPECT_EQ(stricter_mode("full-access", "bogus"), "full-access");
}

TEST(PermissionModes, GlobalModeReadsTheLiveConfiguration) {
  // A fresh data root leaves the key unset, which reads as full-access. Each call reads the value
  // again, and an unrecognized string or a number falls back to full-access.
  testing_support::TempDataRoot data;
  EXPECT_EQ(global_mode(), "full-access");
  conf().set(std::string(CONFIG_KEY), "ro");
  EXPECT_EQ(global_mode(), "read-only");
  conf().set(std::string(CONFIG_KEY), "sometimes");
  EXPECT_EQ(global_mode(), "full-access");
  conf().set(std::string(CONFIG_KEY), 3);
  EXPECT_EQ(global_mode(), "full-access");
}

struct ToolCase {
  const char* tool;
  Json arguments;
  // A refusal is matched as a substring of the reason rather than as the whole text.
  const char* refusal;  // nullptr: allowed
};

// Wraps check_tool_call, reports a failed check as a test failure, and then returns a refusal so
// the caller's assertions still run.
Decision decide(std::string_view mode, const char* tool, const Json& args,
                const CheckContext& context = {}) {
  Result<Decision> d = check_tool_call(mode, tool, args, context);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message);
  return d ? *d : Decision{false, "error"};
}

// In full access even an unclosed quote and a path under /etc are allowed with an empty reason, so
// nothing is parsed; an unknown mode also falls back to full access.
TEST(PermissionCheck, FullAccessLooksAtNothing) {
  for (const char* tool : {"write", "bash", "evolution_undo", "github_create_issue"}) {
    Decision d = decide("full", tool, Json{{"command", "echo 'unclosed"}, {"path", "/etc/x"}});
    EXPECT_TRUE(d.allowed);
    EXPECT_TRUE(d.reason.empty());
  }
  EXPECT_TRUE(decide("unknown-mode", "bash", Json{{"command", "rm -rf /"}}).allowed);
}

TEST(PermissionCheck, ReadOnlyTools) {
  testing_support::ScopedEnvironment env(Environment::Map{{"HOME", "/home/tester"}});
  // write and edit are refused and name the target when a path is given. For action tools only
  // state-changing actions are refused, and the action is trimmed and lowercased; without an
  // action the call is allowed. Other tools are judged by words in their names, separated by "_",
  // ".", "-" or digits, so "createIssue" and "runner" pass. bash is judged against a command
  // allowlist.
  const ToolCase cases[] = {
      {"write", Json{{"path", "a.txt"}},
       "'read-only': this session cannot modify files, so write did not run (target: a.txt). "
       "Nothing was written."},
      {"edit", Json::object(),
       "'read-only': this session cannot modify files, so edit did not run. Nothing was written."},
      {"evolution_undo", Json::object(),
       "evolution_undo changes state, which this session cannot "
       "do."},
      {"browser", Json{{"action", "Click"}},
       "the browser action 'click' changes state; its read-only actions are still available."},
      {"browser", Json{{"action", "screenshot"}}, nullptr},
      {"browser", Json::object(), nullptr},
      {"scheduler", Json{{"action", "list"}}, nullptr},
      {"scheduler", Json{{"action", " DELETE "}}, "the scheduler action 'delete'"},
      {"env_config", Json{{"action", "set"}}, "the env_config action 'set'"},
      {"env_config", Json{{"action", "get"}}, nullptr},
      {"github_create_issue", Json::object(),
       "'github_create_issue' looks like it changes state (judged from its name) and this session "
       "is read-only."},
      {"notion.update-page", Json::object(), "looks like it changes state"},
      {"run2", Json::object(), "looks like it changes state"},
      {"createIssue", Json::object(), nullptr},
      {"runner", Json::object(), nullptr},
      {"send", Json{{"path", "x"}}, nullptr},
      {"read", Json{{"path", "/etc/passwd"}}, nullptr},
      {"  bash  ", Json{{"command", "ls -la"}}, nullptr},
      {"bash", Json{{"command", "rm x"}}, "'rm' is not on the read-only command allowlist"},
      {"bash", "not a mapping", nullptr},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    Decision d = decide("ro", c.tool, c.arguments);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(d.allowed) << d.reason;
      continue;
    }
    EXPECT_FALSE(d.allowed);
    // A Decision converts to bool as its allowed flag.
    EXPECT_FALSE(static_cast<bool>(d));
    EXPECT_THAT(d.reason, StartsWith("Blocked by permission mode 'read-only': "));
    EXPECT_THAT(d.reason, HasSubstr(c.refusal));
    // A blank line separates the body of the reason from the switch hint.
    EXPECT_THAT(d.reason, EndsWith(std::string("\n\n") + kSwitchHintWeb));
  }
}

TEST(PermissionCheck, SwitchHintNamesTheDesktopApp) {
  // Setting KIV_DESKTOP makes the hint name the desktop app in place of the Web console.
  testing_support::ScopedEnvironment env(Environment::Map{{"KIV_DESKTOP", "1"}});
  Decision d = decide("read-only", "write", Json{{"path", "x"}});
  EXPECT_THAT(d.reason, HasSubstr("change this session's permission in the desktop app (or"));
  EXPECT_THAT(d.reason, Not(HasSubstr("Web console")));
}

class WorkspaceWriteTools : public ::testing::Test {
 protected:
  // The workspace is both the working folder and the only writable root. The credentials file is
  // placed at ws/.env, so env_config set targets a protected file.
  WorkspaceWriteTools() {
    context_.cwd = w_.ws();
    context_.write_roots = {w_.ws()};
    context_.protected_paths = w_.protected_paths();
    context_.credentials_file = w_.ws() + "/.env";
  }

  TempWorkspace w_;
  CheckContext context_;
};

TEST_F(WorkspaceWriteTools, FileTools) {
  // {ws}, {tmp} and {data} are placeholders filled from the temporary workspace. Relative paths
  // resolve against the working folder, a missing path is allowed, a link into out counts as
  // outside, mcp.json and data/config.json are protected, the temporary folder is writable, and
  // tools that read-only refuses by name or action pass here.
  const ToolCase cases[] = {
      {"write", Json{{"path", "notes/a.md"}}, nullptr},
      {"edit", Json{{"path", "./sub/../b.txt"}}, nullptr},
      {"write", Json::object(), nullptr},
      {"write", Json{{"path", "/etc/hosts"}},
       "'workspace-write': '/etc/hosts' is outside the writable area ({ws}, {tmp}), so write did "
       "not run and nothing was written. Reading it is still allowed."},
      {"write", Json{{"path", "~/x"}}, "'~/x' is outside the writable area"},
      {"write", Json{{"path", "link/x"}}, "'link/x' is outside the writable area"},
      {"write", Json{{"path", "../out/x"}}, "is outside the writable area"},
      {"edit", Json{{"path", "mcp.json"}},
       "'workspace-write': 'mcp.json' controls what this Agent may run or reach (MCP servers, "
       "permissions, config or credentials), so it can only be changed in full-access mode. "
       "Nothing was written."},
      {"write", Json{{"path", "{data}/config.json"}}, "config.json' controls what this Agent"},
      {"write", Json{{"path", "{tmp}/scratch.txt"}}, nullptr},
      {"evolution_undo", Json::object(), nullptr},
      {"browser", Json{{"action", "click"}}, nullptr},
      {"scheduler", Json{{"action", "delete"}}, nullptr},
      {"github_create_issue", Json{{"path", "/etc/x"}}, nullptr},
      {"env_config", Json{{"action", "get"}}, nullptr},
      {"env_config", Json{{"action", "set"}}, "'{ws}/.env' controls what this Agent"},
  };
  for (const ToolCase& c : cases) {
    Json args = c.arguments;
    if (args.contains("path")) args["path"] = w_.fill(args["path"].get<std::string>());
    SCOPED_TRACE(std::string(c.tool) + " " + args.dump());
    Decision d = decide("workspace", c.tool, args, context_);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(d.allowed) << d.reason;
      continue;
    }
    EXPECT_FALSE(d.allowed);
    EXPECT_THAT(d.reason, StartsWith("Blocked by permission mode 'workspace-write': "));
    EXPECT_THAT(d.reason, HasSubstr(w_.fill(c.refusal)));
    EXPECT_THAT(d.reason, EndsWith(kSwitchHintWeb));
  }
}

// Even with no write_roots, the temporary folder and the working folder stay writable while out is
// refused.
TEST_F(WorkspaceWriteTools, TemporaryDirectoryIsWritableWithoutRoots) {
  CheckContext bare;
  bare.cwd = w_.ws();
  EXPECT_TRUE(decide("workspace-write", "write", Json{{"path", w_.tmp() + "/x"}}, bare).allowed);
  EXPECT_TRUE(decide("workspace-write", "write", Json{{"path", "x"}}, bare).allowed);
  EXPECT_FALSE(decide("workspace-write", "write", Json{{"path", w_.out() + "/x"}}, bare).allowed);
}

// Expanded, "x/$DEEP/" and eight ".." would land back in the workspace; the tool writes the path
// literally, where the same ".." climb out of it (up to the root folder).
TEST_F(WorkspaceWriteTools, VariablesInPathsAreJudgedAsTheToolOpensThem) {
  // TMPDIR points at the workspace's own temporary folder, so the writable area holds only {ws}
  // and {tmp}.
  testing_support::ScopedEnvironment env(
      Environment::Map{{"DEEP", "a/b/c/d/e/f/g"}, {"TMPDIR", w_.tmp()}});
  std::string path = "x/$DEEP/";
  for (int i = 0; i < 8; ++i) path += "../";
  // Read literally, "$DEEP" is one component, so two ".." lead back to ws and the remaining six
  // climb above it.
  Decision d = decide("workspace-write", "write", Json{{"path", path + "y"}}, context_);
  EXPECT_FALSE(d.allowed);
  EXPECT_THAT(d.reason, HasSubstr("is outside the writable area"));
}

TEST_F(WorkspaceWriteTools, HomeAsARootAllowsTilde) {
  // Adding "~" as a root turns the "~/x" refusal from FileTools into an allowed write.
  context_.write_roots.push_back("~");
  EXPECT_TRUE(decide("workspace-write", "write", Json{{"path", "~/x"}}, context_).allowed);
}

// Shell calls use the same area: a relative touch is allowed, rm in out is refused with the same
// area text, and an unclosed quote gives a refusal rather than a failed check.
TEST_F(WorkspaceWriteTools, ShellCallsUseTheSameArea) {
  EXPECT_TRUE(
      decide("workspace-write", "bash", Json{{"command", "touch a && ls"}}, context_).allowed);
  Decision d =
      decide("workspace-write", "bash", Json{{"command", "rm " + w_.out() + "/x"}}, context_);
  EXPECT_FALSE(d.allowed);
  EXPECT_THAT(d.reason, HasSubstr(w_.fill("outside the writable area ({ws}, {tmp})")));
  EXPECT_FALSE(
      decide("workspace-write", "bash", Json{{"command", "echo 'unclosed"}}, context_).allowed);
}

// A path that cannot be resolved produces an error naming the tool and the NUL, not a Decision.
TEST_F(WorkspaceWriteTools, UnresolvablePathsFailTheCheck) {
  Result<Decision> d =
      check_tool_call("workspace-write", "write", Json{{"path", std::string("a\0b", 3)}}, context_);
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message, HasSubstr("Permission check failed for write"));
  EXPECT_THAT(d.error().message, HasSubstr("NUL"));
  // In full access nothing is resolved, so nothing can fail.
  EXPECT_TRUE(
      check_tool_call("full-access", "write", Json{{"path", std::string("a\0b", 3)}}).has_value());
}

// full-access and unknown modes produce no lines. read-only gives seven lines and workspace-write
// eight, each starting with a heading and a blank line and ending with a blank line. A third
// argument puts a backticked folder in place of "the working directory", and any "zh" tag,
// including zh-Hant, selects the Chinese text.
TEST(DescribeMode, Lines) {
  EXPECT_TRUE(describe_mode("full-access", "en").empty());
  EXPECT_TRUE(describe_mode("bogus", "zh").empty());

  std::vector<std::string> ro = describe_mode("ro", "en");
  ASSERT_EQ(ro.size(), 7u);
  EXPECT_EQ(ro[0], "## 🔐 Permissions");
  EXPECT_EQ(ro[1], "");
  EXPECT_EQ(ro[2],
            "This session is **read-only**: you cannot modify files, and shell commands are "
            "limited to read-only utilities.");
  EXPECT_EQ(ro[6], "");

  std::vector<std::string> ws = describe_mode("workspace-write", "en");
  ASSERT_EQ(ws.size(), 8u);
  EXPECT_EQ(ws[2],
            "This session is **workspace-write**: you may freely create and change files inside "
            "the working directory.");
  EXPECT_EQ(describe_mode("workspace-write", "en", "/w/x")[2],
            "This session is **workspace-write**: you may freely create and change files inside "
            "`/w/x`.");

  std::vector<std::string> zh = describe_mode("workspace-write", "zh-Hant");
  EXPECT_EQ(zh[0], "## 🔐 权限");
  EXPECT_EQ(zh[2], "当前会话为**工作区可写模式**：可以在 当前工作目录 内自由创建和修改文件。");
  EXPECT_EQ(describe_mode("read-only", "zh")[2],
            "当前会话为**只读模式**：不能修改任何文件，命令行也仅限只读类命令。");
}

}  // namespace
}  // namespace kiv::permission
