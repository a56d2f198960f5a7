// Which model and provider the service answers with, and what to set when they cannot work.
#include "bridge/model_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/agent_llm_model.h"
#include "common/i18n.h"
#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::captured_log;
using testing_support::TempDataRoot;

// A Bot subclass with no overrides: the factories below only need to return some Bot so that a
// type counts as built, and the status checks never run it.
class ModelStatusUnusedBot : public Bot {};

// Each test gets its own temporary data root, so the config path named in hints points into it,
// and its own factory table that holds only the three registered types.
struct ModelStatusTest : ::testing::Test {
  TempDataRoot root;
  BotFactoryTable bots;  // only the OpenAI-compatible types, as this program builds them

  void SetUp() override {
    // Only these three types are registered, so a model whose provider falls outside them is
    // reported as not available in this program.
    for (const char* type : {"openai", "chatGPT", "custom"}) {
      bots.register_bot_type(
          type,
          [](const std::string&,
             const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
            return std::unique_ptr<Bot>(std::make_unique<ModelStatusUnusedBot>());
          });
    }
    // The problem and hint texts are compared with English strings, so the language is pinned here
    // and reset in TearDown so later tests do not inherit it.
    i18n::resolve_language(std::string("en"));
  }
  void TearDown() override { i18n::reset_language_for_test(); }
  // Writes each key into the global config. Keys a case leaves out keep their earlier values,
  // which is why the cases set bot_type and the key explicitly.
  static void apply(const json& settings) {
    for (const auto& [key, value] : settings.items()) conf().set(key, value);
  }
  // The hints and the log must name this exact file under the test's data root.
  std::string config_path() const { return (get_data_root() / "config.json").string(); }
};

TEST_F(ModelStatusTest, NamesTheModelAndProviderAndSaysWhatToSetWhenTheyCannotWork) {
  struct Case {
    const char* name;
    json settings;
    std::string model;
    std::string provider;
    std::string problem;  // empty: usable
  };
  // For example, the first case leaves bot_type empty, so the provider is taken from the model,
  // giving deepseek; that type is not in the table, so the status is unusable with a hint.
  const std::vector<Case> cases = {
      {"the template",
       {{"model", "deepseek-flash"}, {"bot_type", ""}, {"open_ai_api_key", ""}},
       "deepseek-flash",
       "deepseek",
       "the provider 'deepseek' of the model 'deepseek-flash' is not available in this program"},
      {"openai without a key",
       {{"model", "gpt-4o-mini"},
        {"bot_type", "openai"},
        {"open_ai_api_key", ""},
        {"open_ai_api_base", "https://api.openai.com/v1"}},
       "gpt-4o-mini",
       "openai",
       "open_ai_api_key is empty"},
      {"a local server needs no key",
       {{"model", "llama3"},
        {"bot_type", "openai"},
        {"open_ai_api_key", ""},
        {"open_ai_api_base", "http://127.0.0.1:11434/v1"}},
       "llama3",
       "openai",
       ""},
      {"openai with a key",
       {{"model", "gpt-4o-mini"}, {"bot_type", ""}, {"open_ai_api_key", "sk-x"}},
       "gpt-4o-mini",
       "openai",
       ""},
      {"the plain road routes the same",
       {{"agent", false}, {"model", "claude-sonnet-4"}, {"bot_type", ""}},
       "claude-sonnet-4",
       "claudeAPI",
       "the provider 'claudeAPI' of the model 'claude-sonnet-4' is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts in agent mode, so the one case that sets agent to false cannot leak into a
    // later case.
    conf().set("agent", true);
    apply(c.settings);
    const ChatModelStatus status = chat_model_status(&bots);
    EXPECT_EQ(status.model, c.model);
    EXPECT_EQ(status.provider, c.provider);
    // A status is usable exactly when the case expects no problem text.
    EXPECT_EQ(status.usable, c.problem.empty());
    if (c.problem.empty()) {
      EXPECT_EQ(status.problem, "");
      EXPECT_EQ(status.hint, "");
      continue;
    }
    // An rfind at position 0 is a prefix check: the reported problem may go on past the expected
    // words.
    EXPECT_EQ(status.problem.rfind(c.problem, 0), 0u) << status.problem;
    // Every unusable status must suggest the OpenAI-compatible type, the base setting and the
    // config file to edit.
    EXPECT_NE(status.hint.find("\"bot_type\": \"openai\""), std::string::npos) << status.hint;
    EXPECT_NE(status.hint.find("open_ai_api_base"), std::string::npos) << status.hint;
    EXPECT_NE(status.hint.find(config_path()), std::string::npos) << status.hint;
  }
}

TEST_F(ModelStatusTest, TheLogLineNamesModelAndProviderOrTheProblemAndHint) {
  apply({{"model", "gpt-4o-mini"}, {"bot_type", "openai"}, {"open_ai_api_key", "sk-x"}});
  std::string log = captured_log([&] { log_chat_model_status(chat_model_status(&bots)); });
  EXPECT_NE(log.find("[App] Model: gpt-4o-mini, provider: openai"), std::string::npos) << log;

  // open_ai_api_key still holds the value from the first apply, yet the model's provider is not
  // built, so the status turns into a warning.
  apply({{"model", "deepseek-flash"}, {"bot_type", ""}});
  log = captured_log([&] { log_chat_model_status(chat_model_status(&bots)); });
  EXPECT_NE(log.find("[WARNING]"), std::string::npos) << log;
  EXPECT_NE(log.find("[App] No usable model: the provider 'deepseek' of the model "
                     "'deepseek-flash' is not available in this program. Set \"bot_type\": "
                     "\"openai\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(config_path()), std::string::npos) << log;
}

// The first message of a first run: the turn's error says what to set, not only the bot type.
TEST_F(ModelStatusTest, AnAgentTurnOnAProviderThatIsNotBuiltSaysWhatToSet) {
  apply({{"model", "deepseek-flash"}, {"bot_type", ""}});
  // The adapter resolves the bot through the same factory table, so the call fails before any
  // network request.
  AgentLLMModel adapter(&bots);
  LLMRequest request;
  request.messages.push_back(make_user_text_message("hello"));
  auto answer = adapter.call(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message.rfind("unknown bot type: 'deepseek'. Set \"bot_type\"", 0), 0u)
      << answer.error().message;
  EXPECT_NE(answer.error().message.find(config_path()), std::string::npos);
}

}  // namespace
}  // namespace kiv
