/*
 * Checks how settings become provider roles and how Bridge builds, caches and rebuilds the bots
 * and voice providers behind those roles. derive_role_table turns a Config into a RoleTable naming
 * one provider per role: chat, voice_to_text, text_to_voice and translate. BridgeFixture puts the
 * same counting factory in a BotFactoryTable under two types and gives Bridge the addresses of
 * that table and a VoiceFactoryTable. The tests then change conf() and call reset_bot or
 * refresh_voice, and check which bots are rebuilt. The last tests cover VoiceFactoryTable errors
 * and the global audio converter hook used by any_to_wav.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::TempDataRoot;

// Builds a Config straight from the case's JSON, so the table-driven tests never touch conf().
Config config_of(const nlohmann::json& settings) { return Config(settings); }

// Shows the rule order by example: bot_type beats the model, a later model rule beats
// use_azure_chatgpt, and zentik needs both the flag and a key. A missing or empty model gives
// "deepseek" but a non-text model gives "openai". "Gemini-pro" falls through to "openai" while
// "QianFan" still maps to "qianfan", so only some rules ignore case.
TEST(BridgeRolesTest, ChatProviderFollowsModelRules) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    const char* chat;
  };
  const Case cases[] = {
      {"no model", nlohmann::json::object(), "deepseek"},
      {"empty model", {{"model", ""}}, "deepseek"},
      {"qwen3-max", {{"model", "qwen3-max"}}, "dashscope"},
      {"qwen-plus", {{"model", "qwen-plus"}}, "dashscope"},
      {"qvq", {{"model", "qvq-72b"}}, "dashscope"},
      {"MiniMax-M2.7", {{"model", "MiniMax-M2.7"}}, "minimax"},
      {"abab6.5", {{"model", "abab6.5"}}, "minimax"},
      {"ERNIE", {{"model", "ERNIE-4.0-Turbo-8K"}}, "qianfan"},
      {"qianfan", {{"model", "QianFan"}}, "qianfan"},
      {"gpt-4o", {{"model", "gpt-4o"}}, "openai"},
      {"davinci", {{"model", "text-davinci-003"}}, "openAI"},
      {"azure", {{"model", "gpt-4o"}, {"use_azure_chatgpt", true}}, "chatGPTOnAzure"},
      {"later rule wins over azure",
       {{"model", "claude-sonnet-4-5"}, {"use_azure_chatgpt", true}},
       "claudeAPI"},
      {"wenxin", {{"model", "wenxin-4"}}, "baidu"},
      {"xunfei", {{"model", "xunfei"}}, "xunfei"},
      {"gemini", {{"model", "gemini-2.5-pro"}}, "gemini"},
      {"glm", {{"model", "glm-4.6"}}, "zhipu"},
      {"moonshot", {{"model", "moonshot-v1-8k"}}, "moonshot"},
      {"kimi", {{"model", "kimi-k2"}}, "moonshot"},
      {"doubao", {{"model", "doubao-seed"}}, "doubao"},
      {"mimo", {{"model", "mimo-v2"}}, "mimo"},
      {"modelscope", {{"model", "modelscope"}}, "modelscope"},
      {"case matters", {{"model", "Gemini-pro"}}, "openai"},
      {"bot_type wins", {{"model", "qwen3-max"}, {"bot_type", "zhipu"}}, "zhipu"},
      {"zentik", {{"model", "gpt-4o"}, {"use_zentik", true}, {"zentik_api_key", "k"}}, "zentik"},
      {"zentik without key", {{"model", "gpt-4o"}, {"use_zentik", true}}, "openai"},
      {"model not text", {{"model", 42}}, "openai"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    Config config = config_of(c.settings);
    EXPECT_EQ(derive_role_table(config).at("chat"), c.chat);
  }
}

// Default speech-to-text is "openai" and text-to-speech "google". "YOUR API KEY" does not count as
// a key, while " m " does, so mimo takes speech-to-text ahead of the placeholder openai key.
// Zentik replaces an empty or openai-style voice setting ("tts-1") but keeps explicit ones like
// ali and edge. With bot_type set, the zentik platform rule is skipped and text_to_voice stays
// "google".
TEST(BridgeRolesTest, VoiceRoles) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    const char* stt;
    const char* tts;
  };
  const Case cases[] = {
      {"defaults", nlohmann::json::object(), "openai", "google"},
      {"only dashscope key", {{"dashscope_api_key", "sk-1"}}, "dashscope", "google"},
      {"placeholder is not a key",
       {{"open_ai_api_key", "YOUR API KEY"}, {"mimo_api_key", " m "}},
       "mimo",
       "google"},
      {"only a placeholder", {{"open_ai_api_key", "YOUR API KEY"}}, "openai", "google"},
      {"explicit", {{"voice_to_text", "ali"}, {"text_to_voice", "edge"}}, "ali", "edge"},
      {"zentik moves empty and openai",
       {{"use_zentik", true}, {"zentik_api_key", "z"}, {"text_to_voice", "tts-1"}},
       "zentik",
       "zentik"},
      {"zentik keeps explicit providers",
       {{"use_zentik", true},
        {"zentik_api_key", "z"},
        {"voice_to_text", "ali"},
        {"text_to_voice", "edge"}},
       "ali",
       "edge"},
      {"bot_type skips the platform rule",
       {{"bot_type", "zhipu"}, {"use_zentik", true}, {"zentik_api_key", "z"}},
       "zentik",  // chosen by the configured key, not by the platform rule
       "google"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_of(c.settings);
    RoleTable roles = derive_role_table(config);
    EXPECT_EQ(roles.at("voice_to_text"), c.stt);
    EXPECT_EQ(roles.at("text_to_voice"), c.tts);
  }
  // Translate keeps an explicit value and otherwise falls back to "baidu".
  Config translate = config_of({{"translate", "youdao"}});
  EXPECT_EQ(derive_role_table(translate).at("translate"), "youdao");
  EXPECT_EQ(derive_role_table(config_of(nlohmann::json::object())).at("translate"), "baidu");
}

// Answers with "type:query", so a reply shows which registered type built the bot.
class CountingBot : public Bot {
 public:
  explicit CountingBot(std::string type) : type_(std::move(type)) {}
  Reply reply(const std::string& query, Context& /*context*/) override {
    return Reply(ReplyType::TEXT, type_ + ":" + query);
  }

 private:
  std::string type_;
};

struct BridgeFixture : ::testing::Test {
  TempDataRoot root;
  BotFactoryTable bots;
  VoiceFactoryTable voices;
  // Counts factory calls, so tests can tell a cached bot from a rebuilt one.
  std::atomic<int> built{0};

  // Registers one factory under both "zhipu" and "deepseek", so either role resolution builds a
  // CountingBot.
  void SetUp() override {
    auto factory = [this](const std::string& type,
                          const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
      ++built;
      return std::make_unique<CountingBot>(type);
    };
    bots.register_bot_type("zhipu", factory);
    bots.register_bot_type("deepseek", factory);
  }
  // Bridge holds pointers to the fixture's tables, so the fixture must outlive it. Types
  // registered after make are still found, as FailedConstructionIsNotCached relies on.
  Bridge make() { return Bridge(Bridge::Factories{&bots, &voices}); }
};

// Two replies through the default "deepseek" chat role build the bot only once. A role name Bridge
// does not know yields an empty string, not an error.
TEST_F(BridgeFixture, ChatBotIsBuiltOnceAndAnswers) {
  Bridge bridge = make();
  EXPECT_EQ(bridge.get_bot_type("chat"), "deepseek");
  Context context(ContextType::TEXT, "hi");
  auto first = bridge.fetch_reply_content("hi", context);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->content, "deepseek:hi");
  ASSERT_TRUE(bridge.fetch_reply_content("again", context));
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(bridge.get_bot_type("nonsense"), "");
}

// A plain chat bot whose provider echoed the key: the error reply the channel will show is masked.
class KeyEchoingBot : public Bot {
 public:
  Reply reply(const std::string& /*query*/, Context& /*context*/) override {
    return Reply(ReplyType::ERROR, "Incorrect API key provided: sk-proj-ABCdef0123456789xyz");
  }
};

// The error reply still arrives as a successful result, but its key is masked to the "sk-" prefix
// plus its last three characters: "sk-proj-ABCdef0123456789xyz" becomes "sk-*****xyz".
TEST_F(BridgeFixture, AnErrorReplyThatEchoesAKeyIsMasked) {
  bots.register_bot_type("deepseek", [](const std::string&, const std::optional<std::string>&)
                                         -> Result<std::unique_ptr<Bot>> {
    return std::make_unique<KeyEchoingBot>();
  });
  Bridge bridge = make();
  Context context(ContextType::TEXT, "hi");
  auto reply = bridge.fetch_reply_content("hi", context);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->content, "Incorrect API key provided: sk-*****xyz");
}

// A failed build is not remembered. Once the type is registered on the same table, the next
// chat_bot call succeeds without rebuilding the Bridge.
TEST_F(BridgeFixture, FailedConstructionIsNotCached) {
  conf().set("bot_type", "unknown-type");
  Bridge bridge = make();
  auto bot = bridge.chat_bot();
  ASSERT_FALSE(bot);
  EXPECT_EQ(bot.error().message, "unknown bot type: 'unknown-type'");
  bots.register_bot_type(
      "unknown-type",
      [](const std::string& t, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        return std::make_unique<CountingBot>(t);
      });
  EXPECT_TRUE(bridge.chat_bot());
}

TEST_F(BridgeFixture, ResetBotRebuildsChatBotAndAgentBridge) {
  Bridge bridge = make();
  auto before = bridge.chat_bot();
  auto agent_before = bridge.get_agent_bridge();
  ASSERT_TRUE(before);
  ASSERT_TRUE(agent_before) << agent_before.error().message;
  // Repeated get_agent_bridge calls return the same agent bridge until reset_bot.
  EXPECT_EQ(*bridge.get_agent_bridge(), *agent_before);

  conf().set("model", "glm-4.6");
  conf().set("bot_type", "zhipu");
  // reset_bot derives the roles again from the changed conf() and drops the cached chat bot and
  // agent bridge, so both later calls yield new values.
  bridge.reset_bot();
  EXPECT_EQ(bridge.get_bot_type("chat"), "zhipu");
  auto after = bridge.chat_bot();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  auto agent_after = bridge.get_agent_bridge();
  ASSERT_TRUE(agent_after);
  EXPECT_NE(*agent_after, *agent_before);
}

// find_chat_bot caches per type: two lookups of "zhipu" return the same bot, and an unregistered
// type fails.
TEST_F(BridgeFixture, FindChatBotCachesByType) {
  Bridge bridge = make();
  auto a = bridge.find_chat_bot("zhipu");
  auto b = bridge.find_chat_bot("zhipu");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(bridge.find_chat_bot("nope"));
}

// At construction bot_type is set, so the zentik move is skipped and voice_to_text stays "openai".
// refresh_voice still applies the move to both voice roles and leaves chat on "zhipu".
TEST_F(BridgeFixture, RefreshVoiceMovesOnlyTheVoiceRoles) {
  conf().set("bot_type", "zhipu");
  conf().set("use_zentik", true);
  conf().set("zentik_api_key", "z");
  conf().set("voice_to_text", "openai");
  Bridge bridge = make();
  EXPECT_EQ(bridge.get_bot_type("chat"), "zhipu");
  EXPECT_EQ(bridge.get_bot_type("voice_to_text"), "openai");
  bridge.refresh_voice();
  EXPECT_EQ(bridge.get_bot_type("chat"), "zhipu");
  EXPECT_EQ(bridge.get_bot_type("voice_to_text"), "zentik");
  EXPECT_EQ(bridge.get_bot_type("text_to_voice"), "zentik");
}

// The factory calls refresh_voice mid-build. The chat bot built then is kept: a second chat_bot
// call reuses it, so built stays 1. find_chat_bot keeps its own cache, so its first lookup builds
// again, making 2.
TEST_F(BridgeFixture, RefreshVoiceDuringAChatBotBuildKeepsTheChatBot) {
  // The console may refresh the voice roles while a worker builds the chat bot: the chat bot
  // built then is still the one kept.
  Bridge* target = nullptr;
  bots.register_bot_type("zhipu",
                         [&](const std::string& type,
                             const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
                           ++built;
                           if (target) target->refresh_voice();
                           return std::make_unique<CountingBot>(type);
                         });
  conf().set("bot_type", "zhipu");
  Bridge bridge = make();
  // Set only after make, so refresh_voice runs only from builds started by chat_bot or
  // find_chat_bot.
  target = &bridge;
  auto first = bridge.chat_bot();
  auto second = bridge.chat_bot();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(built.load(), 1);
  auto a = bridge.find_chat_bot("zhipu");
  auto b = bridge.find_chat_bot("zhipu");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(built.load(), 2);
}

// With no voice or translator factories registered, the default providers "openai" and "baidu"
// fail with a named error.
TEST_F(BridgeFixture, MissingVoiceProviderGivesClearError) {
  Bridge bridge = make();
  auto heard = bridge.fetch_voice_to_text("/tmp/a.wav");
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().message, "voice provider 'openai' is not available in this build");
  auto translated = bridge.fetch_translate("hi");
  ASSERT_FALSE(translated);
  EXPECT_EQ(translated.error().message, "translator 'baidu' is not available in this build");
}

class EchoVoice : public VoiceProvider {
 public:
  // Returns "heard " plus the path, so the test can see which file reached the provider.
  std::optional<Reply> voice_to_text(const std::string& path) override {
    return Reply(ReplyType::TEXT, "heard " + path);
  }
  Reply text_to_voice(const std::string& text) override {
    return Reply(ReplyType::VOICE, "/tmp/" + text + ".mp3");
  }
};

// Registers the two default voice types, "openai" for speech-to-text and "google" for
// text-to-speech. fetch_voice_to_text gives a result that wraps an optional reply, hence two
// checks before reading content.
TEST_F(BridgeFixture, RegisteredVoiceProviderServesBothRoles) {
  voices.register_voice_type("openai",
                             [](const std::string&) -> Result<std::unique_ptr<VoiceProvider>> {
                               return std::make_unique<EchoVoice>();
                             });
  voices.register_voice_type("google",
                             [](const std::string&) -> Result<std::unique_ptr<VoiceProvider>> {
                               return std::make_unique<EchoVoice>();
                             });
  Bridge bridge = make();
  auto heard = bridge.fetch_voice_to_text("a.wav");
  ASSERT_TRUE(heard);
  ASSERT_TRUE(*heard);
  EXPECT_EQ((*heard)->content, "heard a.wav");
  auto spoken = bridge.fetch_text_to_voice("hi");
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->type, ReplyType::VOICE);
}

// An unknown voice type is unsupported. A "custom:" name is known but unavailable until a prefix
// factory is registered. An unsupported translator error lists baidu and youdao.
TEST(VoiceFactoryTest, UnknownAndKnownTypes) {
  VoiceFactoryTable table;
  auto unknown = table.create_voice("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unsupported voice type: 'nope'");
  auto custom = table.create_voice("custom:abc");
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message, "voice provider 'custom:abc' is not available in this build");
  auto translator = table.create_translator("google");
  ASSERT_FALSE(translator);
  EXPECT_EQ(translator.error().message,
            "unsupported translator type: google, supported: baidu, youdao");
  auto throwing = [](const std::string&) -> Result<std::unique_ptr<VoiceProvider>> {
    throw std::runtime_error("library missing");
  };
  // After this, any "custom:" name goes to the throwing factory. Its exception comes back as an
  // error result carrying the message, not as a thrown exception.
  table.register_voice_type_prefix("custom:", throwing);
  auto failed = table.create_voice("custom:x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("library missing"), std::string::npos);
}

// any_to_wav fails until a converter is installed. The converter is global, so the test clears it
// with nullptr at the end to keep other tests from seeing it.
TEST(VoiceFactoryTest, AnyToWavNeedsAConverter) {
  auto missing = any_to_wav("a.silk", "a.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "audio conversion is not available");
  set_audio_converter([](const std::string&, const std::string&) -> Result<void> { return {}; });
  EXPECT_TRUE(any_to_wav("a.silk", "a.wav"));
  set_audio_converter(nullptr);
}

}  // namespace
}  // namespace kiv
