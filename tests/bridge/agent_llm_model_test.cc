/*
 * Checks how AgentLLMModel picks a model and a bot route from the global config, session and agent
 * pins, and a fallback chain, then builds that bot through a BotFactoryTable and forwards calls to
 * it. The fixture registers fake factories that write every build and every call into one shared
 * Recorder, so each case can assert which bot type and credential were built and what request
 * reached the bot. Each case first erases the config keys it uses, applies its own settings and
 * constructs a fresh adapter, because conf() is global state. Further cases use a fake OpenAI
 * server to cover bots without tool calling and concurrent streaming.
 */
#include "bridge/agent_llm_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/config.h"
#include "models/catalog.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::captured_log;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeOpenAIServer;
using testing_support::TempDataRoot;

// What the fake bots saw.
struct Recorder {
  // One factory invocation: the bot type built and the credential argument the factory received,
  // which the pin cases expect to equal the route.
  struct Build {
    std::string bot_type;
    std::optional<std::string> credential_bot_type;
  };
  // One call reaching a fake bot; the request is held by value in the vector, so it can be read
  // after the adapter's own request is gone.
  struct Call {
    std::string bot_type;
    bool streamed = false;
    ToolCallRequest request;
  };
  // Grows on every factory invocation, so comparing its size tells a cached bot from a rebuilt
  // one.
  std::vector<Build> builds;
  std::vector<Call> calls;
};

// Streams one chunk naming its bot, read from the bot at next(): the bot must still be alive.
class BotNamingStream : public ChunkStream {
 public:
  // Keeps a pointer into the bot's own type string rather than a copy, so reading "deepseek" later
  // depends on the bot that made the stream still being alive.
  explicit BotNamingStream(const std::string* bot_type) : bot_type_(bot_type) {}
  // Yields exactly two chunks, reasoning "thinking" first and then the bot type with finish reason
  // "stop", and returns false on every later call; clear() runs first so fields from the previous
  // step don't carry over.
  bool next(StreamChunk& chunk) override {
    chunk.clear();
    if (step_ == 0) {
      chunk.reasoning = "thinking";
    } else if (step_ == 1) {
      chunk.content = *bot_type_;
      chunk.finish_reason = "stop";
    } else {
      return false;
    }
    ++step_;
    return true;
  }

 private:
  const std::string* bot_type_;
  int step_ = 0;
};

// Implements both Bot and ToolCallingBot, so the adapter can call it directly. Its answer is
// "type/model", for example "claudeAPI/claude-sonnet-4-6", which lets a case read both the route
// and the model sent from the content alone.
class FakeToolBot : public Bot, public ToolCallingBot {
 public:
  FakeToolBot(std::string type, Recorder& recorder, bool accepts_agent_id)
      : type_(std::move(type)), recorder_(recorder), accepts_agent_id_(accepts_agent_id) {}

  // Recorded with streamed false, so ThinkingAndEffortPassedToTheBot can tell this call from the
  // streamed one.
  LLMResponse call_with_tools(const ToolCallRequest& request) override {
    recorder_.calls.push_back({type_, false, request});
    LLMResponse response;
    response.content = type_ + "/" + request.model;
    return response;
  }
  ChunkStreamPtr stream_with_tools(const ToolCallRequest& request) override {
    recorder_.calls.push_back({type_, true, request});
    return std::make_unique<BotNamingStream>(&type_);
  }
  // Decides whether the adapter forwards agent_id; CallArguments expects an empty agent_id for a
  // bot returning false and "ops" for the zentik bot, which is registered with true.
  bool accepts_agent_id() const override { return accepts_agent_id_; }

 private:
  std::string type_;
  Recorder& recorder_;
  bool accepts_agent_id_;
};

// A bot with the plain chat road only.
class PlainBot : public Bot {
 public:
  // Has no tool-calling interface, so the adapter must wrap it. The "plain:" prefix shows that the
  // bot's own reply is still reached through the wrapper.
  Reply reply(const std::string& query, Context& /*context*/) override {
    return Reply(ReplyType::TEXT, "plain:" + query);
  }
};

struct AgentModelFixture : ::testing::Test {
  TempDataRoot root;
  BotFactoryTable bots;
  Recorder recorder;

  // Registers six named fake types plus zentik, the only type that accepts agent_id, and a prefix
  // factory that serves any "custom:" type. Types such as "gemini" and "baidu" get no factory
  // here; UnknownBotTypeFailsTheCall relies on that, and later cases register "baidu" themselves.
  void SetUp() override {
    reset_model_catalog_cache_for_test();
    for (const char* type : {"deepseek", "chatGPT", "openai", "claudeAPI", "zhipu", "dashscope"}) {
      register_fake(type, false);
    }
    register_fake("zentik", true);
    bots.register_bot_type_prefix(
        "custom:",
        [this](const std::string& type,
               const std::optional<std::string>& credential) -> Result<std::unique_ptr<Bot>> {
          recorder.builds.push_back({type, credential});
          return std::make_unique<FakeToolBot>(type, recorder, false);
        });
  }
  // Clears the catalog cache again so a catalog saved by one case is not seen by the next.
  void TearDown() override { reset_model_catalog_cache_for_test(); }

  void register_fake(const std::string& type, bool accepts_agent_id) {
    bots.register_bot_type(
        type,
        [this, accepts_agent_id](const std::string& t, const std::optional<std::string>& credential)
            -> Result<std::unique_ptr<Bot>> {
          recorder.builds.push_back({t, credential});
          return std::make_unique<FakeToolBot>(t, recorder, accepts_agent_id);
        });
  }

  // Writes each top-level key into the global conf() as it is, nested objects included.
  static void apply(const json& settings) {
    for (const auto& [key, value] : settings.items()) conf().set(key, value);
  }

  // A single user message "hello"; the fake bots ignore the content.
  static LLMRequest request() {
    LLMRequest r;
    r.messages.push_back(make_user_text_message("hello"));
    return r;
  }
};

// Only "openai" changes on the way to a bot type (it becomes "chatGPT"); empty, claudeAPI and
// custom: ids pass through unchanged. The reverse maps both "chatGPT" and "openai" to "openai".
TEST(AgentModelProviderTest, ProviderIdsAndBotTypes) {
  EXPECT_EQ(AgentLLMModel::provider_to_bot_type("openai"), "chatGPT");
  EXPECT_EQ(AgentLLMModel::provider_to_bot_type(""), "");
  EXPECT_EQ(AgentLLMModel::provider_to_bot_type("claudeAPI"), "claudeAPI");
  EXPECT_EQ(AgentLLMModel::provider_to_bot_type("custom:ab12"), "custom:ab12");
  EXPECT_EQ(AgentLLMModel::bot_type_to_provider_id("chatGPT"), "openai");
  EXPECT_EQ(AgentLLMModel::bot_type_to_provider_id("openai"), "openai");
  EXPECT_EQ(AgentLLMModel::bot_type_to_provider_id("deepseek"), "deepseek");
}

// With nothing set, the model defaults to "deepseek-flash" on the deepseek route, and a blank
// model counts as unset. Exact names are case-sensitive ("Wenxin" goes to openai), while family
// prefixes such as Qwen, QVQ, Gemini and ERNIE match in any case. A bare family word like
// "abab6.5" or "mimo" falls to openai. An explicit bot_type beats name routing, and use_zentik
// only wins when a zentik_api_key is set.
TEST_F(AgentModelFixture, ModelNameRoutesToBotType) {
  struct Case {
    const char* name;
    json settings;
    const char* model;
    const char* route;
  };
  const Case cases[] = {
      {"nothing configured", json::object(), "deepseek-flash", "deepseek"},
      {"blank model", {{"model", "  "}}, "deepseek-flash", "deepseek"},
      {"wenxin", {{"model", "wenxin"}}, "wenxin", "baidu"},
      {"wenxin-4", {{"model", "wenxin-4"}}, "wenxin-4", "baidu"},
      {"xunfei", {{"model", "xunfei"}}, "xunfei", "xunfei"},
      {"qwen exact", {{"model", "qwen"}}, "qwen", "dashscope"},
      {"qianfan exact", {{"model", "qianfan"}}, "qianfan", "qianfan"},
      {"modelscope", {{"model", "modelscope"}}, "modelscope", "modelscope"},
      {"exact names keep their case", {{"model", "Wenxin"}}, "Wenxin", "openai"},
      {"QianFan is no prefix", {{"model", "QianFan"}}, "QianFan", "openai"},
      {"Qwen-Max", {{"model", "Qwen-Max"}}, "Qwen-Max", "dashscope"},
      {"qwq", {{"model", "qwq-32b"}}, "qwq-32b", "dashscope"},
      {"qvq", {{"model", "QVQ-72B"}}, "QVQ-72B", "dashscope"},
      {"gemini", {{"model", "Gemini-2.5-pro"}}, "Gemini-2.5-pro", "gemini"},
      {"glm", {{"model", "glm-5.3"}}, "glm-5.3", "zhipu"},
      {"claude", {{"model", "claude-sonnet-4-6"}}, "claude-sonnet-4-6", "claudeAPI"},
      {"moonshot", {{"model", "moonshot-v1-8k"}}, "moonshot-v1-8k", "moonshot"},
      {"kimi", {{"model", "kimi-k3"}}, "kimi-k3", "moonshot"},
      {"doubao", {{"model", "doubao-seed-2-0"}}, "doubao-seed-2-0", "doubao"},
      {"deepseek", {{"model", "deepseek-v4"}}, "deepseek-v4", "deepseek"},
      {"ernie", {{"model", "ERNIE-4.0"}}, "ERNIE-4.0", "qianfan"},
      {"MiniMax-M2", {{"model", "MiniMax-M2"}}, "MiniMax-M2", "minimax"},
      {"abab6.5-chat", {{"model", "abab6.5-chat"}}, "abab6.5-chat", "minimax"},
      {"abab6.5 alone", {{"model", "abab6.5"}}, "abab6.5", "openai"},
      {"mimo-v2-pro", {{"model", "mimo-v2-pro"}}, "mimo-v2-pro", "mimo"},
      {"mimo alone", {{"model", "mimo"}}, "mimo", "openai"},
      {"gpt-5.4", {{"model", "gpt-5.4"}}, "gpt-5.4", "openai"},
      {"bot_type as it is", {{"model", "qwen-max"}, {"bot_type", "openai"}}, "qwen-max", "openai"},
      {"bot_type chatGPT", {{"model", "glm-5"}, {"bot_type", "chatGPT"}}, "glm-5", "chatGPT"},
      {"zentik",
       {{"model", "glm-5"}, {"bot_type", "chatGPT"}, {"use_zentik", true}, {"zentik_api_key", "z"}},
       "glm-5",
       "zentik"},
      {"zentik without key", {{"model", "glm-5"}, {"use_zentik", true}}, "glm-5", "zhipu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's keys so that only this case's settings are in effect.
    for (const char* key : {"model", "bot_type", "use_zentik", "zentik_api_key"}) conf().erase(key);
    apply(c.settings);
    AgentLLMModel adapter(&bots);
    EXPECT_EQ(adapter.effective_model(), c.model);
    EXPECT_EQ(adapter.model().value_or(""), c.model);
    // resolve_bot_type is given the model name, so it can route any name, not just the effective
    // one.
    EXPECT_EQ(adapter.resolve_bot_type(adapter.effective_model()), c.route);
  }
  conf().erase("model");
  conf().erase("bot_type");
  conf().erase("use_zentik");
  AgentLLMModel adapter(&bots);
  // With no config, even an empty name routes to "openai", not to the default deepseek route.
  EXPECT_EQ(adapter.resolve_bot_type(""), "openai");
}

// Session pins beat agent pins, and agent pins beat the config, with provider and model resolved
// separately. A session provider zhipu with no model plus an agent pin deepseek/deepseek-v4 gives
// model deepseek-v4 on route zhipu. An agent pin also overrides the zentik platform, which only
// serves unpinned routes. Pins are trimmed, and blank pins count as absent.
TEST_F(AgentModelFixture, PinsChooseModelAndRoute) {
  struct Case {
    const char* name;
    json settings;
    ModelPin session;
    ModelPin agent;
    const char* model;
    const char* route;
  };
  const json chatgpt = {{"bot_type", "chatGPT"}, {"model", "gpt-4o"}};
  const json zentik = {{"model", "glm-5"}, {"use_zentik", true}, {"zentik_api_key", "z"}};
  const Case cases[] = {
      {"no pins", chatgpt, {}, {}, "gpt-4o", "chatGPT"},
      {"session pin wins over bot_type",
       chatgpt,
       {"claudeAPI", "claude-sonnet-4-6"},
       {},
       "claude-sonnet-4-6",
       "claudeAPI"},
      {"openai pin routes to chatGPT",
       json::object(),
       {"openai", "gpt-5.4"},
       {},
       "gpt-5.4",
       "chatGPT"},
      {"agent pin", chatgpt, {}, {"deepseek", "deepseek-v4"}, "deepseek-v4", "deepseek"},
      {"session pin over agent pin",
       chatgpt,
       {"zhipu", "glm-5"},
       {"deepseek", "deepseek-v4"},
       "glm-5",
       "zhipu"},
      {"provider and model are independent",
       chatgpt,
       {"zhipu", std::nullopt},
       {"deepseek", "deepseek-v4"},
       "deepseek-v4",
       "zhipu"},
      {"a model-only pin keeps the route rules",
       json::object(),
       {std::nullopt, "qwen-max"},
       {},
       "qwen-max",
       "dashscope"},
      {"agent pin over the platform",
       zentik,
       {},
       {"deepseek", "deepseek-v4"},
       "deepseek-v4",
       "deepseek"},
      {"platform serves unpinned routes", zentik, {}, {}, "glm-5", "zentik"},
      {"pins are trimmed",
       json::object(),
       {" claudeAPI ", " claude-x "},
       {},
       "claude-x",
       "claudeAPI"},
      {"blank pins are absent", chatgpt, {" ", ""}, {"\t", " "}, "gpt-4o", "chatGPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"model", "bot_type", "use_zentik", "zentik_api_key"}) conf().erase(key);
    apply(c.settings);
    AgentLLMModel adapter(&bots);
    adapter.set_agent_default(c.agent.provider, c.agent.model);
    adapter.set_session_override(c.session.provider, c.session.model);
    EXPECT_EQ(adapter.effective_model(), c.model);
    EXPECT_EQ(adapter.model().value_or(""), c.model);
    EXPECT_EQ(adapter.resolve_bot_type(c.model), c.route);
    // Cleared so the next assertion counts only the build made by this bot() call.
    recorder.builds.clear();
    auto bot = adapter.bot();
    ASSERT_TRUE(bot) << bot.error().message;
    ASSERT_EQ(recorder.builds.size(), 1u);
    EXPECT_EQ(recorder.builds[0].bot_type, c.route);
    // The credential is requested under the same type as the route, so a pinned "openai" provider
    // asks for chatGPT credentials.
    EXPECT_EQ(recorder.builds[0].credential_bot_type, c.route);
  }
}

// Bot reuse: repeated bot() calls return one pointer from one build. The claude pin makes build 2,
// the same pin with extra spaces keeps it, clearing the pin makes build 3, and a new global model
// on the unchanged chatGPT route still makes build 4.
TEST_F(AgentModelFixture, BotIsCachedPerRouteAndRebuiltWhenItChanges) {
  apply({{"bot_type", "chatGPT"}, {"model", "gpt-4o"}});
  AgentLLMModel adapter(&bots);
  auto first = adapter.bot();
  ASSERT_TRUE(first);
  ASSERT_TRUE(adapter.bot());
  EXPECT_EQ(adapter.bot()->get(), first->get());
  EXPECT_EQ(recorder.builds.size(), 1u);

  adapter.set_session_override("claudeAPI", "claude-sonnet-4-6");
  auto pinned = adapter.call(request());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->content, "claudeAPI/claude-sonnet-4-6");
  EXPECT_EQ(adapter.model().value_or(""), "claude-sonnet-4-6");
  // The same pin again keeps the bot.
  auto cached = adapter.bot();
  // Trimming makes this pin equal to the current one, so no rebuild is expected.
  adapter.set_session_override(" claudeAPI", "claude-sonnet-4-6 ");
  EXPECT_EQ(adapter.bot()->get(), cached->get());
  EXPECT_EQ(recorder.builds.size(), 2u);

  adapter.set_session_override(std::nullopt, std::nullopt);
  auto cleared = adapter.call(request());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->content, "chatGPT/gpt-4o");
  EXPECT_EQ(adapter.model().value_or(""), "gpt-4o");
  EXPECT_EQ(recorder.builds.size(), 3u);

  // A new global model is seen by the next call, with a bot built for it.
  conf().set("model", "gpt-5.4");
  auto renamed = adapter.call(request());
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->content, "chatGPT/gpt-5.4");
  EXPECT_EQ(adapter.model().value_or(""), "gpt-5.4");
  EXPECT_EQ(recorder.builds.size(), 4u);
}

// chat_fallback only counts as an object whose enabled is the boolean true; the string "true"
// disables it. Links are trimmed, duplicates and links with an empty model are dropped, and
// non-object entries or a non-string provider are skipped. A link equal to the primary is dropped:
// " m1 " on openai matches the primary chatGPT/m1, because chatGPT reads as openai. The same model
// on another provider is kept. A top-level provider and model with no chain form one link.
TEST_F(AgentModelFixture, FallbackChainIsNormalised) {
  struct Case {
    const char* name;
    json settings;
    ModelPin session;
    std::vector<FallbackLink> chain;
  };
  const json deepseek_link = {{"provider", "deepseek"}, {"model", "deepseek-v4"}};
  const Case cases[] = {
      {"absent", json::object(), {}, {}},
      {"not a mapping", {{"chat_fallback", json::array({deepseek_link})}}, {}, {}},
      {"off",
       {{"chat_fallback", {{"enabled", false}, {"chain", json::array({deepseek_link})}}}},
       {},
       {}},
      {"enabled must be a boolean",
       {{"chat_fallback", {{"enabled", "true"}, {"chain", json::array({deepseek_link})}}}},
       {},
       {}},
      {"duplicates and half links dropped",
       {{"chat_fallback",
         {{"enabled", true},
          {"chain", json::array({{{"provider", "openai"}, {"model", "m1"}},
                                 {{"provider", "openai"}, {"model", "m1"}},
                                 {{"provider", "deepseek"}, {"model", ""}}})}}}},
       {},
       {{"openai", "m1"}}},
      {"the primary's own route dropped, its model elsewhere kept",
       {{"bot_type", "chatGPT"},
        {"model", "m1"},
        {"chat_fallback",
         {{"enabled", true},
          {"chain", json::array({{{"provider", "openai"}, {"model", " m1 "}},
                                 {{"provider", "deepseek"}, {"model", "m1"}},
                                 {{"provider", "custom:ab12"}, {"model", "m1"}}})}}}},
       {},
       {{"deepseek", "m1"}, {"custom:ab12", "m1"}}},
      {"one link without a chain",
       {{"chat_fallback", {{"enabled", true}, {"provider", "deepseek"}, {"model", "deepseek-v4"}}}},
       {},
       {{"deepseek", "deepseek-v4"}}},
      {"unusable entries ignored",
       {{"chat_fallback",
         {{"enabled", true},
          {"chain", json::array({"deepseek",
                                 3,
                                 {{"provider", 5}, {"model", "x"}},
                                 {{"provider", " zhipu "}, {"model", " glm-5 "}}})}}}},
       {},
       {{"zhipu", "glm-5"}}},
      {"the session pin is the primary",
       {{"chat_fallback",
         {{"enabled", true},
          {"chain", json::array({{{"provider", "zhipu"}, {"model", "glm-5"}}, deepseek_link})}}}},
       {"zhipu", "glm-5"},
       {{"deepseek", "deepseek-v4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"model", "bot_type", "chat_fallback"}) conf().erase(key);
    apply(c.settings);
    AgentLLMModel adapter(&bots);
    adapter.set_session_override(c.session.provider, c.session.model);
    EXPECT_EQ(adapter.fallback_config(), c.chain);
    // In every case here, availability is true exactly when the normalised chain is non-empty.
    EXPECT_EQ(adapter.fallback_available(), !c.chain.empty());
  }
}

// Two links are walked twice, so four use_fallback steps cycle deepseek, custom, deepseek, custom,
// and the log numbers each step out of 4. After the fourth, nothing is left, the depth stays 4 and
// the model stays on the last link. reset_fallback returns to the primary with depth 0 and makes
// the chain usable again from its first link.
TEST_F(AgentModelFixture, FallbackWalksTheChainTwiceThenStops) {
  apply({{"bot_type", "chatGPT"},
         {"model", "gpt-4o"},
         {"chat_fallback",
          {{"enabled", true},
           {"chain", json::array({{{"provider", "deepseek"}, {"model", "deepseek-v4"}},
                                  {{"provider", "custom:ab12"}, {"model", "m-x"}}})}}}});
  AgentLLMModel adapter(&bots);
  // A call on the primary first, so the first switch reads as leaving a model that was already in
  // use.
  ASSERT_TRUE(adapter.call(request()));

  struct Step {
    const char* model;
    const char* route;
  };
  const Step walk[] = {{"deepseek-v4", "deepseek"},
                       {"m-x", "custom:ab12"},
                       {"deepseek-v4", "deepseek"},
                       {"m-x", "custom:ab12"}};
  std::string log = captured_log([&] {
    for (const Step& step : walk) {
      SCOPED_TRACE(step.model);
      ASSERT_TRUE(adapter.fallback_available());
      ASSERT_TRUE(adapter.use_fallback());
      EXPECT_EQ(adapter.model().value_or(""), step.model);
      auto answer = adapter.call(request());
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->content, std::string(step.route) + "/" + step.model);
      // Each switch builds a bot whose credential matches the link's route, "custom:ab12"
      // included.
      EXPECT_EQ(recorder.builds.back().credential_bot_type, step.route);
    }
  });
  EXPECT_NE(log.find("[AgentLLMModel] current model failed; falling back to deepseek/deepseek-v4 "
                     "(link 1/4)"),
            std::string::npos);
  EXPECT_NE(log.find("falling back to custom:ab12/m-x (link 4/4)"), std::string::npos);

  EXPECT_FALSE(adapter.fallback_available());
  EXPECT_FALSE(adapter.use_fallback());
  EXPECT_EQ(adapter.fallback_depth(), 4);
  EXPECT_EQ(adapter.model().value_or(""), "m-x");  // stays on the last link

  adapter.reset_fallback();
  EXPECT_EQ(adapter.model().value_or(""), "gpt-4o");
  EXPECT_EQ(adapter.fallback_depth(), 0);
  EXPECT_FALSE(adapter.engaged_fallback());
  EXPECT_EQ(adapter.call(request())->content, "chatGPT/gpt-4o");
  ASSERT_TRUE(adapter.use_fallback());
  EXPECT_EQ(adapter.engaged_fallback(), (FallbackLink{"deepseek", "deepseek-v4"}));
}

// With no chain nothing switches, and a reset with no fallback engaged keeps the cached bot, so
// only one build happens.
TEST_F(AgentModelFixture, NoChainNoSwitchAndResetWithoutFallbackKeepsTheBot) {
  AgentLLMModel adapter(&bots);
  EXPECT_FALSE(adapter.fallback_available());
  EXPECT_FALSE(adapter.use_fallback());
  auto before = adapter.bot();
  ASSERT_TRUE(before);
  adapter.reset_fallback();
  EXPECT_EQ(adapter.bot()->get(), before->get());
  EXPECT_EQ(recorder.builds.size(), 1u);
}

// Both call and call_stream must carry the same thinking flag and effort. Thinking off sends no
// effort. Thinking on with no effort set sends "high". A per-model effort keyed "provider:model"
// overrides the global one. glm-5.3 is sent with thinking on even when the setting is false.
// gpt-5.4 gets thinking but no effort.
TEST_F(AgentModelFixture, ThinkingAndEffortPassedToTheBot) {
  struct Case {
    const char* name;
    json settings;
    bool thinking;
    std::optional<std::string> effort;
  };
  const Case cases[] = {
      {"thinking off", {{"model", "deepseek-flash"}}, false, std::nullopt},
      {"thinking on, global effort",
       {{"model", "deepseek-flash"}, {"enable_thinking", true}, {"reasoning_effort", "low"}},
       true,
       "low"},
      {"thinking on, default effort",
       {{"model", "deepseek-flash"}, {"enable_thinking", true}},
       true,
       "high"},
      {"per-model effort wins",
       {{"model", "deepseek-flash"},
        {"enable_thinking", true},
        {"reasoning_effort", "low"},
        {"reasoning_effort_by_model", {{"deepseek:deepseek-flash", "max"}}}},
       true,
       "max"},
      {"thinking-only model with thinking off",
       {{"model", "glm-5.3"}, {"enable_thinking", false}, {"reasoning_effort", "xhigh"}},
       true,
       "max"},  // not one of its options: the model's default
      {"model without reasoning support",
       {{"model", "gpt-5.4"}, {"enable_thinking", true}},
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key :
         {"model", "enable_thinking", "reasoning_effort", "reasoning_effort_by_model"}) {
      conf().erase(key);
    }
    apply(c.settings);
    AgentLLMModel adapter(&bots);
    recorder.calls.clear();
    ASSERT_TRUE(adapter.call(request()));
    auto stream = adapter.call_stream(request());
    ASSERT_TRUE(stream);
    ASSERT_EQ(recorder.calls.size(), 2u);
    for (const Recorder::Call& call : recorder.calls) {
      SCOPED_TRACE(call.streamed ? "call_stream" : "call");
      EXPECT_EQ(call.request.thinking_enabled, c.thinking);
      EXPECT_EQ(call.request.reasoning_effort, c.effort);
    }
    // The adapter reports the same effort it sent.
    EXPECT_EQ(adapter.normalized_reasoning_effort(), c.effort);
  }
}

// The adapter replaces the request's model with its effective one ("ignored" becomes
// "deepseek-flash") and passes the message pointers through unchanged. Tools, max_tokens and
// system are copied from the request, while channel_type, session_id and agent_id come from the
// adapter's setters.
TEST_F(AgentModelFixture, CallArguments) {
  AgentLLMModel adapter(&bots);
  LLMRequest plain = request();
  plain.temperature = 0.3;
  plain.model = "ignored";
  ASSERT_TRUE(adapter.call(plain));
  const ToolCallRequest& bare = recorder.calls.back().request;
  EXPECT_EQ(bare.model, "deepseek-flash");
  ASSERT_EQ(bare.messages.size(), 1u);
  // The same pointer, so the message object is shared with the caller, not deep-copied.
  EXPECT_EQ(bare.messages[0].get(), plain.messages[0].get());
  EXPECT_FALSE(bare.tools);
  EXPECT_FALSE(bare.max_tokens);
  EXPECT_EQ(bare.system, "");
  EXPECT_EQ(bare.channel_type, "");
  EXPECT_EQ(bare.session_id, "");
  EXPECT_TRUE(bare.extra.empty());  // the temperature stays with the bot's default

  LLMRequest full = request();
  full.tools = std::vector<ToolSchema>{{"read", "Read a file", R"({"type":"object"})"}};
  full.max_tokens = 512;
  full.system = "You are helpful.";
  adapter.set_channel_type("web");
  adapter.set_session_id("s1");
  adapter.set_agent_id("ops");
  ASSERT_TRUE(adapter.call(full));
  const ToolCallRequest& sent = recorder.calls.back().request;
  ASSERT_TRUE(sent.tools);
  EXPECT_EQ(sent.tools->at(0).name, "read");
  EXPECT_EQ(sent.max_tokens, 512);
  EXPECT_EQ(sent.system, "You are helpful.");
  EXPECT_EQ(sent.channel_type, "web");
  EXPECT_EQ(sent.session_id, "s1");
  EXPECT_EQ(sent.agent_id, "");  // this bot does not take it

  // Enabling zentik on a live adapter reroutes the next call without building a new adapter, and
  // zentik accepts agent_id.
  apply({{"use_zentik", true}, {"zentik_api_key", "z"}});
  ASSERT_TRUE(adapter.call(full));
  EXPECT_EQ(recorder.calls.back().bot_type, "zentik");
  EXPECT_EQ(recorder.calls.back().request.agent_id, "ops");
}

// The pin change and bot() build a zhipu bot before the stream is read, yet the chunks must still
// name deepseek, read through the pointer into the first bot.
TEST_F(AgentModelFixture, StreamPassesChunksAndKeepsItsBot) {
  AgentLLMModel adapter(&bots);
  auto stream = adapter.call_stream(request());
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_TRUE(recorder.calls.back().streamed);
  // The route moves on before the stream is read: the stream keeps the bot it started with.
  adapter.set_session_override("zhipu", "glm-5");
  ASSERT_TRUE(adapter.bot());
  StreamChunk chunk;
  ASSERT_TRUE((*stream)->next(chunk));
  EXPECT_EQ(chunk.reasoning, "thinking");
  ASSERT_TRUE((*stream)->next(chunk));
  EXPECT_EQ(chunk.content, "deepseek");
  EXPECT_EQ(chunk.finish_reason, "stop");
  // The third read ends the stream, since the fake stream yields exactly two chunks.
  EXPECT_FALSE((*stream)->next(chunk));
}

// gemini-2.5-pro routes to "gemini", which has no factory, so both entry points return an error
// naming the type and log it.
TEST_F(AgentModelFixture, UnknownBotTypeFailsTheCall) {
  conf().set("model", "gemini-2.5-pro");
  AgentLLMModel adapter(&bots);
  std::string log = captured_log([&] {
    auto answer = adapter.call(request());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find("unknown bot type: 'gemini'"), std::string::npos);
    auto stream = adapter.call_stream(request());
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().message.find("unknown bot type"), std::string::npos);
  });
  EXPECT_NE(log.find("AgentLLMModel call error: unknown bot type"), std::string::npos);
  EXPECT_NE(log.find("AgentLLMModel call_stream error: unknown bot type"), std::string::npos);
}

// The openai catalog holds one model, gpt-x. Lookup uses the provider from bot_type (chatGPT reads
// as openai) or from the session pin only. Name routing, the agent pin and an engaged fallback's
// provider give none, so config "gpt-x" alone is not found. In the fallback case, the deepseek
// link's gpt-x is still looked up under openai from bot_type.
TEST_F(AgentModelFixture, CatalogMetadataOfTheEffectiveModel) {
  auto saved = save_catalog("openai", json::array({{{"name", "gpt-x"},
                                                    {"context_window", 1000},
                                                    {"max_output_tokens", 200},
                                                    {"capabilities", {"text", "vision"}}}}));
  ASSERT_TRUE(saved) << saved.error().message;
  struct Case {
    const char* name;
    json settings;
    ModelPin session;
    ModelPin agent;
    bool engage_fallback;
    bool found;
  };
  // The single-link form with no chain.
  const json chain = {{"enabled", true}, {"provider", "deepseek"}, {"model", "gpt-x"}};
  const Case cases[] = {
      {"bot_type chatGPT reads as openai",
       {{"bot_type", "chatGPT"}, {"model", "gpt-x"}},
       {},
       {},
       false,
       true},
      {"no bot_type, no provider", {{"model", "gpt-x"}}, {}, {}, false, false},
      {"the agent pin's provider does not count",
       {{"model", "gpt-x"}},
       {},
       {"openai", "gpt-x"},
       false,
       false},
      {"the session pin's provider counts",
       {{"bot_type", "deepseek"}},
       {"openai", "gpt-x"},
       {},
       false,
       true},
      {"another provider has no override",
       {{"bot_type", "chatGPT"}},
       {"deepseek", "gpt-x"},
       {},
       false,
       false},
      {"a fallback's provider does not count",
       {{"bot_type", "chatGPT"}, {"model", "gpt-4o"}, {"chat_fallback", chain}},
       {},
       {},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"model", "bot_type", "chat_fallback"}) conf().erase(key);
    apply(c.settings);
    AgentLLMModel adapter(&bots);
    adapter.set_session_override(c.session.provider, c.session.model);
    adapter.set_agent_default(c.agent.provider, c.agent.model);
    if (c.engage_fallback) {
      ASSERT_TRUE(adapter.use_fallback());
    }
    auto meta = adapter.catalog_model_meta();
    ASSERT_TRUE(meta);
    // Both limits come from the saved entry, and catalog_max_output_tokens must agree with the
    // metadata.
    EXPECT_EQ(meta->context_window, c.found ? std::optional<int64_t>(1000) : std::nullopt);
    EXPECT_EQ(meta->max_output_tokens, c.found ? std::optional<int64_t>(200) : std::nullopt);
    EXPECT_EQ(catalog_max_output_tokens(adapter),
              c.found ? std::optional<int64_t>(200) : std::nullopt);
    if (c.found) {
      EXPECT_EQ(adapter.catalog_model_entry()->capabilities.size(), 2u);
    }
  }
}

// A PlainBot on the baidu route (model "wenxin") is wrapped, so the call goes to the fake server
// with open_ai_api_key as the bearer token and the configured temperature 0.5. Unlike in
// CallArguments, the temperature here comes from config and is sent. original_bot unwraps to the
// PlainBot.
TEST_F(AgentModelFixture, BotWithoutToolCallingUsesTheOpenAICompatibleRoad) {
  FakeOpenAIServer server;
  FakeChatTurn turn;
  turn.content = {"from the OpenAI endpoint"};
  server.enqueue(FakeAnswer::chat(turn, false));
  bots.register_bot_type(
      "baidu",
      [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        return std::make_unique<PlainBot>();
      });
  apply({{"model", "wenxin"},
         {"open_ai_api_key", "sk-openai"},
         {"open_ai_api_base", server.base_url()},
         {"temperature", 0.5}});
  AgentLLMModel adapter(&bots);
  std::string log;
  // Starts as a failure so that the assertion also fails if the lambda never assigns a result.
  Result<LLMResponse> answer = fail(ErrorCode::kInternal, "not called");
  log = captured_log([&] { answer = adapter.call(request()); });
  ASSERT_TRUE(answer) << answer.error().message;
  // Separate from the Result check: the response carries its own error field.
  EXPECT_FALSE(answer->error) << answer->error->message;
  EXPECT_EQ(answer->content, "from the OpenAI endpoint");
  EXPECT_NE(log.find("[AgentBridge] Enhanced PlainBot with OpenAI-compatible tool calling"),
            std::string::npos);

  ASSERT_EQ(server.request_count(), 1u);
  auto sent = server.last_request();
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-openai");
  json body = sent.json();
  EXPECT_EQ(body["model"], "wenxin");
  EXPECT_EQ(body["temperature"], 0.5);

  // The bot's own operations stay reachable.
  auto bot = adapter.bot();
  ASSERT_TRUE(bot);
  Context context(ContextType::TEXT, "hi");
  EXPECT_EQ((*bot)->reply("hi", context).content, "plain:hi");
  EXPECT_NE(dynamic_cast<PlainBot*>(&original_bot(**bot)), nullptr);
}

// Parallel sub-agents share their parent's adapter: streamed calls from several threads while
// another thread changes the pin and resets the fallback all complete, each over its own bot.
TEST_F(AgentModelFixture, ConcurrentRunsShareOneAdapter) {
  FakeOpenAIServer server;
  bots.register_bot_type(
      "baidu",
      [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        return std::make_unique<PlainBot>();
      });
  apply({{"model", "wenxin"},
         {"open_ai_api_key", "sk-openai"},
         {"open_ai_api_base", server.base_url()}});
  AgentLLMModel adapter(&bots);
  constexpr int kCallsPerRun = 8;
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> runs;
  for (int r = 0; r < 3; ++r) {
    runs.emplace_back([&] {
      for (int i = 0; i < kCallsPerRun; ++i) {
        Result<ChunkStreamPtr> stream = adapter.call_stream(request());
        // A failed stream is skipped rather than counted, so the final count catches failures.
        if (!stream) continue;
        StreamChunk chunk;
        bool finished = false;
        while ((*stream)->next(chunk)) finished = finished || !chunk.finish_reason.empty();
        if (finished) ++answered;
        (void)adapter.model();
        (void)adapter.effective_model();
      }
    });
  }
  std::thread console([&] {
    // Keeps changing the pin until every run has joined, since done is only set after the joins.
    for (int i = 0; !done.load(); ++i) {
      adapter.set_session_override(std::nullopt,
                                   i % 2 ? std::optional<std::string>("wenxin") : std::nullopt);
      adapter.reset_fallback();
      std::this_thread::yield();
    }
  });
  for (std::thread& run : runs) run.join();
  done = true;
  console.join();
  EXPECT_EQ(answered.load(), 3 * kCallsPerRun);
  EXPECT_EQ(server.request_count(), static_cast<size_t>(3 * kCallsPerRun));
}

// A bot that already calls tools comes back as the same object, original_bot of it is itself, and
// nullptr stays nullptr.
TEST_F(AgentModelFixture, BotWithToolCallingIsReturnedAsItIs) {
  auto native = std::make_unique<FakeToolBot>("deepseek", recorder, false);
  Bot* raw = native.get();
  std::unique_ptr<Bot> same = add_openai_compatible_support(std::move(native));
  EXPECT_EQ(same.get(), raw);
  EXPECT_EQ(&original_bot(*same), raw);
  EXPECT_EQ(add_openai_compatible_support(nullptr), nullptr);
}

}  // namespace
}  // namespace kiv
