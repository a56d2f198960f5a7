// Every secret file of the service, reached through a second name (a hard link made in the
// workspace, as `ln ~/.kiv/.env ./x.env` in bash would), is refused by every tool that shows,
// changes or sends file contents; a file with two names that is no secret is not.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/edit_tool.h"
#include "agent/tools/file/read_tool.h"
#include "agent/tools/file/search_files_tool.h"
#include "agent/tools/file/send_tool.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::write_text;

class SecretLinksTest : public ::testing::Test {
 protected:
  SecretLinksTest() { fs::create_directories(workspace() / "notes"); }

  fs::path workspace() const { return root_.workspace(); }
  fs::path link() const { return workspace() / "notes" / "leak.txt"; }

  TempDataRoot root_;
};

struct SecretLinkCase {
  const char* name;
  // The secret file, relative to the temporary data root (which is also KIV_DATA_DIR and holds
  // HOME in "home" and the workspace in "workspace").
  const char* file;
  bool secret;
};

constexpr SecretLinkCase kSecretLinkCases[] = {
    {"credentials file", "home/.kiv/.env", true},
    {"console secret", "home/.kiv/console_secret.key", true},
    {"MCP sign-in tokens", "home/.kiv/mcp_oauth.json", true},
    {"browser profile", "home/.kiv/browser_profile/Default/Cookies", true},
    {"config.json of the data root", "config.json", true},
    {"per-user data", "user_datas", true},
    {"workspace credentials file", "workspace/.env", true},
    {"personal-WeChat login", "weixin_credentials.json", true},
    {"personal-WeChat login of an instance", "weixin_credentials.bot-1.json", true},
    {"an ordinary file with two names", "workspace/docs/plain.txt", false},
};

struct ToolCall {
  const char* name;
  // Runs the tool on the second name `link` in the workspace `ws`. The edit runs last: an edit
  // that went through would replace the second name by a file of its own.
  std::function<ToolResult(const fs::path& ws, const fs::path& link)> run;
  bool reads_the_file;  // a refusal is expected (a search answers, but without the secret)
};

ToolResult run_search(const fs::path& ws, SearchFiles::Engine engine) {
  SearchFiles tool;
  tool.set_cwd(ws.string());
  tool.set_engine_for_test(engine);
  return tool.execute_tool(Json{{"pattern", "sk-l[e]ak"}, {"path", ws.string()}});
}

const std::vector<ToolCall>& tool_calls() {
  static const std::vector<ToolCall> calls = {
      {"read",
       [](const fs::path& ws, const fs::path& link) {
         Read tool;
         tool.set_cwd(ws.string());
         return tool.execute_tool(Json{{"path", link.string()}});
       },
       true},
      {"send",
       [](const fs::path& ws, const fs::path& link) {
         Send tool;
         tool.set_cwd(ws.string());
         return tool.execute_tool(Json{{"path", link.string()}});
       },
       true},
      {"search_files (built-in)",
       [](const fs::path& ws, const fs::path&) {
         return run_search(ws, SearchFiles::Engine::kBuiltin);
       },
       false},
      {"search_files (ripgrep)",
       [](const fs::path& ws, const fs::path&) {
         return run_search(ws, SearchFiles::Engine::kRipgrep);
       },
       false},
      {"search_files (grep)",
       [](const fs::path& ws, const fs::path&) {
         return run_search(ws, SearchFiles::Engine::kGrep);
       },
       false},
      {"edit (its diff)",
       [](const fs::path& ws, const fs::path& link) {
         Edit tool;
         tool.set_cwd(ws.string());
         return tool.execute_tool(
             Json{{"path", link.string()}, {"oldText", "sk-leak"}, {"newText", "sk-LEAK"}});
       },
       true},
  };
  return calls;
}

TEST_F(SecretLinksTest, EveryToolRefusesASecondNameOfEverySecret) {
  for (const SecretLinkCase& c : kSecretLinkCases) {
    const fs::path secret = root_.root() / c.file;
    const std::string content = std::string("TOKEN=sk-leak-") + c.name + "\n";
    write_text(secret, content);
    fs::create_hard_link(secret, link());
    if (!c.secret) {
      Read reader;
      EXPECT_NE(reader.execute_tool(Json{{"path", link().string()}}).result.find("sk-leak"),
                std::string::npos);
    }
    for (const ToolCall& call : tool_calls()) {
      SCOPED_TRACE(std::string(c.name) + " / " + call.name);
      const ToolResult result = call.run(workspace(), link());
      if (c.secret) {
        EXPECT_EQ(result.result.find("sk-leak"), std::string::npos) << result.result;
        if (call.reads_the_file) {
          EXPECT_FALSE(result.ok());
          EXPECT_EQ(result.result, file_tools::DENIED_MESSAGE);
        }
        EXPECT_EQ(read_text(secret), content);
      } else {
        EXPECT_TRUE(result.ok()) << result.result;
      }
    }
    fs::remove(link());
    fs::remove(secret);
  }
}

}  // namespace
}  // namespace kiv
