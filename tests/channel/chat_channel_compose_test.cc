/*
 * Tests how the chat channel turns an incoming private or group message into a Context, or drops
 * it. The text-rule helpers are checked directly first. Then a table of ComposeCase rows runs
 * through ComposeFixture::compose, which writes each row's settings into the shared configuration,
 * builds the message, calls compose_context and erases the settings again so that rows cannot
 * affect each other. The remaining tests cover channel-local settings, receive-time plugins,
 * self-sent messages, a missing message key, voice preferences with per-user data, and the
 * instance identity stamped on each context.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel/text_rules.h"
#include "fake_channel.h"

namespace kiv {
namespace {

using namespace testing_support;

// check_prefix returns the matching prefix itself: "x" fails, and "he", listed before the also
// matching "hell", is the one returned. An absent or empty list gives nullopt, while an
// empty-string prefix matches any text and returns "".
TEST(TextRulesTest, PrefixContainAndMentions) {
  using L = std::optional<std::vector<std::string>>;
  EXPECT_EQ(check_prefix("hello", L{}), std::nullopt);
  EXPECT_EQ(check_prefix("hello", L{std::vector<std::string>{}}), std::nullopt);
  EXPECT_EQ(check_prefix("hello", L{{"x", "he", "hell"}}), "he");
  EXPECT_EQ(check_prefix("hello", L{{""}}), "");
  // check_contain reports a match as true and gives nullopt, not false, when no keyword occurs or
  // the list is absent.
  EXPECT_EQ(check_contain("hello", L{{"zz", "ll"}}), true);
  EXPECT_EQ(check_contain("hello", L{{"zz"}}), std::nullopt);
  EXPECT_EQ(check_contain("hello", L{}), std::nullopt);
  // remove_mentions removes every "@name" followed by a blank or the escaped separator, along with
  // the blank around it. A mention followed by a newline stays. The name is matched literally, so
  // the "." in "b.t" does not match "bat".
  EXPECT_EQ(remove_mentions("@bot\xE2\x80\x85hi", "bot"), "hi");
  EXPECT_EQ(remove_mentions("@bot hi @bot there", "bot"), "hi there");
  EXPECT_EQ(remove_mentions("@bot\nhi", "bot"), "@bot\nhi");
  EXPECT_EQ(remove_mentions("@b.t hi @bat x", "b.t"), "hi @bat x");
  // strip_space trims the leading escaped sequence as well as ASCII blanks and the trailing
  // newline.
  EXPECT_EQ(strip_space("\xE3\x80\x80 hi \n"), "hi");
  // Only the first occurrence is removed, even in the middle of a word.
  EXPECT_EQ(remove_first("a@bot b@bot", "@bot"), "a b@bot");
}

// One composition scenario. The defaults after `text` let a dropping row stop after four or five
// fields, which leaves content null.
struct ComposeCase {
  const char* name;
  nlohmann::json settings;
  bool group;
  const char* text;
  bool is_at = false;
  // Expectations: null `content` means the message is dropped.
  const char* content = nullptr;
  ContextType type = ContextType::TEXT;
  // Expected session id. It is only checked for rows that produce a context, so dropping rows
  // leave it empty.
  const char* session_id = "";
};

struct ComposeFixture : ChannelFixture {
  std::shared_ptr<Context> compose(const ComposeCase& c, std::shared_ptr<FakeChatChannel> channel) {
    // Row settings go into the process configuration, because compose_context reads its rules from
    // there.
    for (const auto& [key, value] : c.settings.items()) conf().set(key, value);
    auto msg = c.group ? group_message("g1", "Team Room", "alice", c.text, c.is_at)
                       : private_message("alice", c.text);
    // The raw, untrimmed text is passed in. Trimming and prefix removal are the channel's job.
    auto composed = channel->compose_context(ContextType::TEXT, std::string(c.text), keys_for(msg));
    // A failed Result counts as a test failure. A dropped message is a successful Result holding
    // null.
    EXPECT_TRUE(composed) << composed.error().message;
    // The settings are erased whatever the outcome, so the next row starts from the bare
    // configuration.
    for (const auto& [key, value] : c.settings.items()) conf().erase(key);
    return composed ? *composed : nullptr;
  }
};

TEST_F(ComposeFixture, CompositionRules) {
  // Groups are refused unless admitted by name. The "ALL_GROUP" entry admits every group, so the
  // trigger rows start from it.
  const nlohmann::json all_groups = {{"group_name_white_list", {"ALL_GROUP"}}};
  // Merges a row's extra settings over all_groups. Keys given in `extra` override the base.
  auto with = [&](nlohmann::json extra) {
    nlohmann::json s = all_groups;
    for (const auto& [k, v] : extra.items()) s[k] = v;
    return s;
  };
  // In private chats the session is the sender. In groups it is the group id, unless
  // group_shared_session is false and the group is not in group_chat_in_one_session, in which case
  // it is the member. A blacklisted nickname drops a group message only when that message reaches
  // the bot by mentioning it: the "!" prefix row still passes. group_name_keyword_white_list
  // admits "Team Room" because the name contains "Team".
  const ComposeCase cases[] = {
      {"private: default empty prefix answers everything",
       {},
       false,
       "  hello ",
       false,
       "hello",
       ContextType::TEXT,
       "alice"},
      {"private: prefix required and removed",
       {{"single_chat_prefix", {"bot"}}},
       false,
       "bot  ask me",
       false,
       "ask me",
       ContextType::TEXT,
       "alice"},
      {"private: prefix missing drops", {{"single_chat_prefix", {"bot"}}}, false, "ask me"},
      {"private: blacklisted nickname", {{"nick_name_black_list", {"alice-nick"}}}, false, "hi"},
      {"private: picture request",
       {{"image_create_prefix", {"画"}}},
       false,
       "画 一只猫",
       false,
       "一只猫",
       ContextType::IMAGE_CREATE,
       "alice"},
      {"private: reference quote dropped", {}, false, "「x」\n- - - - - - -\nreply"},
      {"group: not admitted", {}, true, "hello", true},
      {"group: keyword admits the name",
       {{"group_name_keyword_white_list", {"Team"}}},
       true,
       "@bot hello",
       true,
       "hello",
       ContextType::TEXT,
       "g1"},
      {"group: admitted by name",
       {{"group_name_white_list", {"Team Room"}}},
       true,
       "@bot hi",
       true,
       "hi",
       ContextType::TEXT,
       "g1"},
      {"group: nothing triggers", all_groups, true, "hello"},
      {"group: prefix triggers and is removed", with({{"group_chat_prefix", {"@bot"}}}), true,
       "@bot   do it", false, "do it", ContextType::TEXT, "g1"},
      {"group: empty prefix answers all", with({{"group_chat_prefix", {""}}}), true, "hello", false,
       "hello", ContextType::TEXT, "g1"},
      {"group: keyword triggers", with({{"group_chat_keyword", {"help"}}}), true, "need help",
       false, "need help", ContextType::TEXT, "g1"},
      {"group: mention triggers", all_groups, true, "@bot\xE2\x80\x85what", true, "what",
       ContextType::TEXT, "g1"},
      {"group: mention off", with({{"group_at_off", true}}), true, "@bot what", true},
      {"group: mention blacklisted", with({{"nick_name_black_list", {"alice-nick"}}}), true,
       "@bot what", true},
      {"group: blacklist needs a mention",
       with({{"nick_name_black_list", {"alice-nick"}}, {"group_chat_prefix", {"!"}}}), true, "!go",
       false, "go", ContextType::TEXT, "g1"},
      {"group: own session per member", with({{"group_shared_session", false}}), true, "@bot hi",
       true, "hi", ContextType::TEXT, "alice"},
      {"group: shared session kept by list",
       with({{"group_shared_session", false}, {"group_chat_in_one_session", {"Team Room"}}}), true,
       "@bot hi", true, "hi", ContextType::TEXT, "g1"},
  };
  // One channel serves every row. Its bot name "bot" is what mentions are matched against.
  auto channel = make_channel();
  channel->set_bot_name("bot");
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = compose(c, channel);
    if (c.content == nullptr) {
      EXPECT_EQ(context, nullptr);
      continue;
    }
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->get("content", ""), c.content);
    EXPECT_EQ(context->type(), c.type);
    EXPECT_EQ(context->get("session_id", ""), c.session_id);
    // The receiver is always the chat, meaning the group id or the sender, even when the session
    // belongs to a single member.
    EXPECT_EQ(context->get("receiver", ""), c.group ? "g1" : "alice");
    EXPECT_EQ(context->get("channel_type", ""), "fake");
  }
}

TEST_F(ComposeFixture, LocalSettingDoesNotTouchTheProcessConfiguration) {
  auto open = make_channel();
  // The local setting admits every group for this channel only. The second channel sees no white
  // list and drops the message, and the process configuration never gains the key.
  open->set_local_setting("group_name_white_list", {"ALL_GROUP"});
  auto closed = make_channel();
  auto msg = group_message("g1", "Room", "alice", "@bot hi", true);
  auto a = open->compose_context(ContextType::TEXT, "@bot hi", keys_for(msg));
  auto b = closed->compose_context(ContextType::TEXT, "@bot hi", keys_for(msg));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, nullptr);
  EXPECT_EQ(*b, nullptr);
  EXPECT_FALSE(conf().contains("group_name_white_list"));
}

TEST_F(ComposeFixture, PluginMayDropOrPass) {
  auto channel = make_channel();
  // A plugin that replaces the context with null makes submit report kDropped instead of queueing.
  plugins[Event::ON_RECEIVE_MESSAGE] = [](EventContext& e) {
    e["context"] = std::shared_ptr<Context>();
  };
  auto msg = private_message("alice", "hi");
  EXPECT_EQ(channel->submit(ContextType::TEXT, "hi", keys_for(msg)), ProduceResult::kDropped);

  // BREAK_PASS skips the rules below: a prefix rule that would drop the text does not apply.
  conf().set("single_chat_prefix", nlohmann::json::array({"bot"}));
  plugins[Event::ON_RECEIVE_MESSAGE] = [](EventContext& e) { e.action = EventAction::BREAK_PASS; };
  // With BREAK_PASS the text stays "hi" as it is, even though "bot" is now a required prefix.
  auto composed = channel->compose_context(ContextType::TEXT, "hi", keys_for(msg));
  ASSERT_TRUE(composed);
  ASSERT_NE(*composed, nullptr);
  EXPECT_EQ((*composed)->get("content", ""), "hi");
}

TEST_F(ComposeFixture, SelfMessagesAndMissingMessage) {
  auto channel = make_channel();
  // When the sender equals the bot's own user id and trigger_by_self is false, the result is a
  // successful null.
  channel->set_bot_user_id("alice");
  conf().set("trigger_by_self", false);
  auto msg = private_message("alice", "hi");
  auto self = channel->compose_context(ContextType::TEXT, "hi", keys_for(msg));
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, nullptr);
  // Without a "msg" key compose_context fails with an error rather than dropping the message.
  auto missing = channel->compose_context(ContextType::TEXT, "hi", ContextKeys());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "key not found: msg");
}

TEST_F(ComposeFixture, VoicePreferencesAndUserData) {
  // A channel made with this list accepts voice replies, unlike the default channel used below.
  auto speaking = make_channel({ReplyType::IMAGE});
  conf().set("voice_reply_voice", true);
  // Per-user data is copied onto each context composed for that user.
  conf().set_user_data("alice", {{"openai_api_key", "sk-own"}, {"gpt_model", "gpt-x"}});
  auto msg = private_message("alice", "/tmp/a.silk");
  auto voice = speaking->compose_context(ContextType::VOICE, "/tmp/a.silk", keys_for(msg));
  ASSERT_TRUE(voice && *voice);
  EXPECT_EQ(*(*voice)->get<ReplyType>("desire_rtype"), ReplyType::VOICE);
  EXPECT_EQ((*voice)->get("openai_api_key", ""), "sk-own");
  EXPECT_EQ((*voice)->get("gpt_model", ""), "gpt-x");
  // A channel that cannot send voice never asks for it.
  auto mute = make_channel();
  auto plain = mute->compose_context(ContextType::VOICE, "/tmp/a.silk", keys_for(msg));
  ASSERT_TRUE(plain && *plain);
  EXPECT_FALSE((*plain)->contains("desire_rtype"));
  // The user data is reset so that later tests do not inherit alice's values.
  conf().set_user_data("alice", nlohmann::json::object());
}

TEST_F(ComposeFixture, InstanceIdentityIsStamped) {
  auto channel = make_channel();
  // apply_instance stamps the instance and bound agent ids on every context the channel composes.
  // origin_ctype keeps the type the context was composed with.
  channel->apply_instance({.instance_id = "fake-1", .bound_agent_id = "ops"});
  auto msg = private_message("alice", "hi");
  auto composed = channel->compose_context(ContextType::TEXT, "hi", keys_for(msg));
  ASSERT_TRUE(composed && *composed);
  EXPECT_EQ((*composed)->get("instance_id", ""), "fake-1");
  EXPECT_EQ((*composed)->get("bound_agent_id", ""), "ops");
  EXPECT_EQ(*(*composed)->get<ContextType>("origin_ctype"), ContextType::TEXT);
}

}  // namespace
}  // namespace kiv
