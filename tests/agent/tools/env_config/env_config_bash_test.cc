// The credentials file seen from both ends: what env_config stores, a shell command receives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/tools/bash/bash_tool.h"
#include "agent/tools/env_config/env_config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

// Points both tools at one credentials file in the temp folder and runs bash in a work folder
// there, with a PATH-only environment for the test.
class EnvConfigBashTest : public ::testing::Test {
 protected:
  EnvConfigBashTest() : env_(Environment::Map{{"PATH", "/usr/bin:/bin"}}) {
    auto file = dir_.path() / "home" / ".env";
    env_config_.set_credentials_file(file);
    bash_.set_credentials_file(file);
    bash_.set_cwd((dir_.path() / "work").string());
  }

  // Every command is expected to succeed; its output is returned for substring checks.
  std::string run(const std::string& command) {
    ToolResult r = bash_.execute_tool({{"command", command}});
    EXPECT_TRUE(r.ok()) << r.result;
    return r.result;
  }

  testing_support::TempDir dir_;
  testing_support::ScopedEnvironment env_;
  EnvConfig env_config_;
  Bash bash_;
};

// The four-character 'ab12' comes back as it is. The 20-character key is redacted in the output
// even though the child holds all of it, as its reported length 20 shows.
TEST_F(EnvConfigBashTest, ASetVariableReachesTheNextCommand) {
  ASSERT_TRUE(
      env_config_.execute_tool({{"action", "set"}, {"key", "KIV_SHORT"}, {"value", "ab12"}}).ok());
  EXPECT_NE(run("echo \"short=$KIV_SHORT\"").find("short=ab12"), std::string::npos);

  const std::string secret = "sk-abcdefghijklmnopq";
  ASSERT_TRUE(
      env_config_.execute_tool({{"action", "set"}, {"key", "OPENAI_API_KEY"}, {"value", secret}})
          .ok());
  // The child holds the whole value; what comes back never shows it.
  EXPECT_NE(run("printf 'len=%s' \"${#OPENAI_API_KEY}\"").find("len=20"), std::string::npos);
  std::string echoed = run("echo \"$OPENAI_API_KEY\"");
  EXPECT_EQ(echoed.find(secret), std::string::npos);
  EXPECT_NE(echoed.find("[REDACTED]"), std::string::npos);

  ASSERT_TRUE(env_config_.execute_tool({{"action", "delete"}, {"key", "KIV_SHORT"}}).ok());
  // ${KIV_SHORT-unset} prints 'unset' only when the variable is absent; the check just requires
  // that the old value no longer appears.
  EXPECT_EQ(run("echo \"short=${KIV_SHORT-unset}\"").find("short=ab12"), std::string::npos);
}

}  // namespace
}  // namespace kiv
