/*
 * Tests the table that maps bot type names to factory functions. Exact rows match
 * case-sensitively, and prefix rows catch names that start with a registered prefix. Each
 * create_bot runs the factory again to build a new bot and passes along an optional credential. A
 * factory error, a thrown exception or a null bot all come back as a failed Result. Optional
 * capabilities are found with the as_* lookups on the built bot.
 */
#include "models/bot_factory.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

// Records which factory built it and the credential it got, so tests can check routing. Its reply
// is kind:query.
class NamedBot : public Bot {
 public:
  NamedBot(std::string kind, std::optional<std::string> credential)
      : kind_(std::move(kind)), credential_(std::move(credential)) {}
  Reply reply(const std::string& query, Context&) override {
    return Reply(ReplyType::TEXT, kind_ + ":" + query);
  }
  const std::string& kind() const { return kind_; }
  const std::optional<std::string>& credential() const { return credential_; }

 private:
  std::string kind_;
  std::optional<std::string> credential_;
};

// Gains the vision capability by also inheriting VisionCapableBot, which as_vision_capable finds
// through that base.
class VisionNamedBot : public NamedBot, public VisionCapableBot {
 public:
  using NamedBot::NamedBot;
  bool supports_vision() const override { return true; }
  bool model_supports_vision(const std::string& model) const override { return model == "v"; }
};

// Captures kind by value, so each bot this factory builds reports that kind.
BotFactoryFn named(std::string kind) {
  return [kind](const std::string&,
                const std::optional<std::string>& credential) -> Result<std::unique_ptr<Bot>> {
    return std::make_unique<NamedBot>(kind, credential);
  };
}

// The base Bot answers with a non-empty error reply and has neither capability.
TEST(BotBase, ReplyIsAnErrorReply) {
  Bot bot;
  Context ctx(ContextType::TEXT, "hi");
  Reply r = bot.reply("hi", ctx);
  EXPECT_EQ(r.type, ReplyType::ERROR);
  ASSERT_TRUE(r.content);
  EXPECT_FALSE(r.content->empty());
  EXPECT_EQ(as_tool_calling(&bot), nullptr);
  EXPECT_EQ(as_vision_capable(&bot), nullptr);
}

// "openai" and "openAI" are separate rows because matching is case sensitive. The exact "custom"
// row and the "custom:" prefix row coexist, and "custom:" itself matches the prefix with an empty
// rest. Unknown names, including case variants and the empty name, fail with kInvalidArgument and
// a message that quotes the name.
TEST(BotFactory, ExactRowsAndPrefixRows) {
  BotFactoryTable table;
  table.register_bot_type("openai", named("chat"));
  table.register_bot_type("chatGPT", named("chat"));
  table.register_bot_type("custom", named("chat"));
  table.register_bot_type_prefix("custom:", named("chat"));
  table.register_bot_type("openAI", named("legacy"));
  table.register_bot_type("glm-4", named("zhipu"));

  struct Case {
    const char* type;
    const char* kind;  // nullptr: unknown
  };
  const Case cases[] = {
      {"openai", "chat"},  {"openAI", "legacy"},        {"custom", "chat"},
      {"custom:", "chat"}, {"custom:ab12cd34", "chat"}, {"glm-4", "zhipu"},
      {"Custom", nullptr}, {"CUSTOM:ab", nullptr},      {"", nullptr},
      {"OPENAI", nullptr},
  };
  for (const auto& c : cases) {
    auto bot = table.create_bot(c.type);
    if (!c.kind) {
      ASSERT_FALSE(bot.has_value()) << c.type;
      EXPECT_EQ(bot.error().code, ErrorCode::kInvalidArgument);
      EXPECT_EQ(bot.error().message, std::string("unknown bot type: '") + c.type + "'");
      EXPECT_FALSE(table.has_bot_type(c.type));
      continue;
    }
    ASSERT_TRUE(bot.has_value()) << c.type << ": " << bot.error().message;
    EXPECT_EQ(static_cast<NamedBot&>(**bot).kind(), c.kind) << c.type;
  }
}

// Two creates yield distinct objects. The credential reaches the factory as given, or as nullopt
// when left out.
TEST(BotFactory, PassesCredentialTypeAndBuildsFreshBots) {
  BotFactoryTable table;
  table.register_bot_type("openai", named("chat"));
  auto a = table.create_bot("openai", std::string("deepseek"));
  auto b = table.create_bot("openai");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(static_cast<NamedBot&>(**a).credential(), "deepseek");
  EXPECT_EQ(static_cast<NamedBot&>(**b).credential(), std::nullopt);
}

// A factory's own error passes through unchanged, a thrown exception becomes kInternal, and a null
// bot is also a failure.
TEST(BotFactory, FactoryFailurePassesThrough) {
  BotFactoryTable table;
  table.register_bot_type(
      "gemini",
      [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        return fail(ErrorCode::kNotFound, "vendor library missing");
      });
  table.register_bot_type(
      "broken",
      [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        throw std::runtime_error("boom");
      });
  table.register_bot_type(
      "null",
      [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        return nullptr;
      });
  auto g = table.create_bot("gemini");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(g.error().message, "vendor library missing");
  auto b = table.create_bot("broken");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, ErrorCode::kInternal);
  EXPECT_FALSE(table.create_bot("null"));
}

TEST(BotFactory, CapabilitiesFoundByLookup) {
  BotFactoryTable table;
  table.register_bot_type(
      "vision",
      [](const std::string&, const std::optional<std::string>& c) -> Result<std::unique_ptr<Bot>> {
        return std::make_unique<VisionNamedBot>("vision", c);
      });
  auto bot = table.create_bot("vision");
  ASSERT_TRUE(bot);
  VisionCapableBot* vision = as_vision_capable(bot->get());
  ASSERT_NE(vision, nullptr);
  EXPECT_TRUE(vision->model_supports_vision("v"));
  EXPECT_EQ(as_tool_calling(bot->get()), nullptr);
}

// The free functions register into and create from one table shared across the process, and an
// unregistered name still fails.
TEST(BotFactory, ProcessTableShorthands) {
  register_bot_type("factory-test-type", named("t"));
  auto bot = create_bot("factory-test-type");
  ASSERT_TRUE(bot);
  Context ctx(ContextType::TEXT, "q");
  EXPECT_EQ((*bot)->reply("q", ctx).content, "t:q");
  EXPECT_FALSE(create_bot("factory-test-missing"));
}

}  // namespace
}  // namespace kiv
