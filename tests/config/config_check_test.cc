// Settings that make no sense are reported at load, each warning naming its key.
#include "config/config_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config_loader.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::captured_log;
using testing_support::TempDataRoot;
using testing_support::write_text;

TEST(ConfigWarnings, NameEachKeyThatMakesNoSense) {
  struct Case {
    const char* name;
    json settings;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"known keys and comments", {{"model", "m"}, {"web_password", "x"}, {"_note", "hi"}}, {}},
      {"settings read outside the key table",
       {{"terminal_log_level", "INFO"},
        {"tools", json::object()},
        {"channel_instances", json::array()}},
       {}},
      {"a misspelt key",
       {{"web_pasword", "secret"}},
       {"[Config] Unknown setting 'web_pasword' in config.json is ignored (did you mean "
        "'web_password'?)"}},
      {"a key like no other",
       {{"completely_made_up_setting", 1}},
       {"[Config] Unknown setting 'completely_made_up_setting' in config.json is ignored"}},
      {"no steps",
       {{"agent_max_steps", 0}},
       {"[Config] agent_max_steps must be a whole number of at least 1, not 0; the default is "
        "used"}},
      {"negative steps",
       {{"agent_max_steps", -5}},
       {"[Config] agent_max_steps must be a whole number of at least 1, not -5; the default is "
        "used"}},
      {"steps as text",
       {{"agent_max_steps", "abc"}},
       {"[Config] agent_max_steps must be a whole number of at least 1, not \"abc\"; the default "
        "is used"}},
      {"a number written as text is read",
       {{"agent_max_steps", "20"}, {"agent_max_context_tokens", 64000}},
       {}},
      {"a long value is cut short",
       {{"agent_max_steps", "sk-a-pasted-key-0123456789abcdefghijklmnop"}},
       {"[Config] agent_max_steps must be a whole number of at least 1, not "
        "\"sk-a-pasted-key-0123456…; the default is used"}},
      {"no context",
       {{"agent_max_context_tokens", -1}},
       {"[Config] agent_max_context_tokens must be a whole number of at least 1, not -1; the "
        "default is used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_warnings(c.settings), c.warnings);
  }
}

TEST(ConfigWarnings, AreLoggedAtLoad) {
  TempDataRoot root;
  write_text(root.root() / "config.json",
             R"({"model": "m", "web_pasword": "pw", "agent_max_steps": -5})");
  const std::string log = captured_log([] { ASSERT_TRUE(load_config()); });
  EXPECT_NE(log.find("[WARNING]"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown setting 'web_pasword' in config.json is ignored (did you mean "
                     "'web_password'?)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("agent_max_steps must be a whole number of at least 1, not -5"),
            std::string::npos)
      << log;
}

// The start-up line that lists the configuration hides the values of keys no part of the service
// reads (likely misspelt credentials) as it hides known credentials.
TEST(ConfigWarnings, TheStartUpLineHidesUnknownKeysValues) {
  TempDataRoot root;
  write_text(root.root() / "config.json",
             R"({"model": "model-shown", "web_pasword": "clear-pass-one",
                 "open_ai_api_kee": "clear-key-two", "open_ai_secert": "clear-secret-three"})");
  const std::string log = captured_log([] { ASSERT_TRUE(load_config()); });
  const size_t line = log.find("[INIT] load config:");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find("model-shown", line), std::string::npos) << log;
  for (const char* value : {"clear-pass-one", "clear-key-two", "clear-secret-three"})
    EXPECT_EQ(log.find(value), std::string::npos) << value << "\n" << log;
}

TEST(ConfigWarnings, AConfigFileThatIsADirectoryIsRefused) {
  TempDataRoot root;
  fs::create_directories(root.root() / "config.json");
  auto loaded = load_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(loaded.error().message,
            (root.root() / "config.json").string() +
                " is a directory, not a settings file: move it away and write the settings into "
                "a file of that name");
  EXPECT_TRUE(fs::is_directory(root.root() / "config.json"));
}

}  // namespace
}  // namespace kiv
