/*
 * Tests the request context carried through a turn. Its type and content are fields held outside a
 * key map, and the key map (ContextKeys) sits behind a shared_ptr that several contexts may share.
 * Known keys such as session_id, isgroup, members, agent_id, desire_rtype, msg and on_event are
 * typed fields of that map. Any other key goes to extras as a std::any. The text-key calls (set,
 * get, get<T>, get_any, at, contains, erase) route between fields and extras. The file also covers
 * enum name mapping, Reply, and the Python-like text form.
 */
#include "message/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "message/chat_message.h"
#include "message/reply.h"

namespace kiv {
namespace {

// Values have gaps, so every pair is listed. Name lookup is case sensitive, so "text" is refused.
// A value with no name prints as ContextType(N).
TEST(ContextType, ValuesAndNames) {
  struct Case {
    ContextType type;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {ContextType::TEXT, 1, "TEXT"},
      {ContextType::VOICE, 2, "VOICE"},
      {ContextType::IMAGE, 3, "IMAGE"},
      {ContextType::FILE, 4, "FILE"},
      {ContextType::VIDEO, 5, "VIDEO"},
      {ContextType::SHARING, 6, "SHARING"},
      {ContextType::IMAGE_CREATE, 10, "IMAGE_CREATE"},
      {ContextType::ACCEPT_FRIEND, 19, "ACCEPT_FRIEND"},
      {ContextType::JOIN_GROUP, 20, "JOIN_GROUP"},
      {ContextType::PATPAT, 21, "PATPAT"},
      {ContextType::FUNCTION, 22, "FUNCTION"},
      {ContextType::EXIT_GROUP, 23, "EXIT_GROUP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.value) << c.name;
    EXPECT_EQ(to_string(c.type), c.name);
    EXPECT_EQ(fmt::format("{}", c.type), c.name);
    EXPECT_EQ(context_type_from_name(c.name), c.type);
  }
  EXPECT_EQ(context_type_from_name("text"), std::nullopt);
  EXPECT_EQ(to_string(static_cast<ContextType>(7)), "ContextType(7)");
}

TEST(ReplyType, ValuesAndNames) {
  const std::pair<ReplyType, const char*> cases[] = {
      {ReplyType::TEXT, "TEXT"},           {ReplyType::VOICE, "VOICE"},
      {ReplyType::IMAGE, "IMAGE"},         {ReplyType::IMAGE_URL, "IMAGE_URL"},
      {ReplyType::VIDEO_URL, "VIDEO_URL"}, {ReplyType::FILE, "FILE"},
      {ReplyType::CARD, "CARD"},           {ReplyType::INVITE_ROOM, "INVITE_ROOM"},
      {ReplyType::INFO, "INFO"},           {ReplyType::ERROR, "ERROR"},
      {ReplyType::TEXT_, "TEXT_"},         {ReplyType::VIDEO, "VIDEO"},
      {ReplyType::MINIAPP, "MINIAPP"},
  };
  // ReplyType values run from 1 with no gaps in the listed order, so value++ checks each one.
  int value = 1;
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(static_cast<int>(type), value++) << name;
    EXPECT_EQ(to_string(type), name);
    EXPECT_EQ(reply_type_from_name(name), type);
  }
  EXPECT_EQ(fmt::format("{}", ReplyType::ERROR), "ERROR");
}

// A default Reply leaves every optional empty. to_string shows only type and content, never
// extra_replies.
TEST(Reply, FieldsAndText) {
  Reply empty;
  EXPECT_FALSE(empty.type);
  EXPECT_FALSE(empty.content);
  EXPECT_FALSE(empty.text_content);
  EXPECT_TRUE(empty.extra_replies.empty());
  EXPECT_EQ(empty.to_string(), "Reply(type=None, content=None)");

  Reply r(ReplyType::ERROR, "boom");
  r.extra_replies.push_back(Reply(ReplyType::TEXT, "more"));
  EXPECT_EQ(r.to_string(), "Reply(type=ERROR, content=boom)");
  EXPECT_EQ(r.extra_replies[0].content, "more");
}

// A context built without a key map gets its own, so keys set on a are not seen by b, and the two
// map pointers differ.
TEST(Context, FreshKeyMapPerContext) {
  Context a(ContextType::TEXT, "hi");
  Context b(ContextType::TEXT, "hi");
  a.set("session_id", "s1");
  EXPECT_TRUE(a.contains("session_id"));
  EXPECT_FALSE(b.contains("session_id"));
  EXPECT_NE(a.keys(), b.keys());
}

// Passing one shared_ptr makes both contexts read and write the same map. copy_keys gives an
// independent copy, so later sets do not reach the originals.
TEST(Context, GivenKeyMapIsSharedNotCopied) {
  auto keys = std::make_shared<ContextKeys>();
  Context a(ContextType::TEXT, "hi", keys);
  Context b(ContextType::VOICE, "/tmp/a.mp3", keys);
  a.set("agent_id", "writer");
  EXPECT_EQ(b.get("agent_id", ""), "writer");

  // The documented copy: a new request over a copy of the keys.
  Context copy(ContextType::TEXT, "transcribed", b.copy_keys());
  copy.set("agent_id", "other");
  EXPECT_EQ(a.get("agent_id", ""), "writer");
  EXPECT_EQ(copy.get("agent_id", ""), "other");
}

// type and content are reached by text key but are not map entries. When unset, get_any returns an
// empty any instead of the default, get on content returns "" instead of the default, and at
// succeeds with an empty any instead of an error.
TEST(Context, TypeAndContentAccessRules) {
  Context ctx;
  EXPECT_FALSE(ctx.contains("type"));
  EXPECT_FALSE(ctx.contains("content"));
  // The default is not used for the fields.
  EXPECT_FALSE(ctx.get_any("type", ContextType::VOICE).has_value());
  EXPECT_FALSE(ctx.get_any("content", std::string("d")).has_value());
  EXPECT_EQ(ctx.get("content", "dflt"), "");
  ASSERT_TRUE(ctx.at("type").has_value());
  EXPECT_FALSE(ctx.at("type")->has_value());

  ctx.set("session_id", "s");
  ctx.set("type", ContextType::TEXT);
  ctx.set("content", "hello");
  EXPECT_TRUE(ctx.contains("type"));
  EXPECT_EQ(ctx.type(), ContextType::TEXT);
  EXPECT_EQ(ctx.content(), "hello");
  ASSERT_NE(ctx.get<ContextType>("type"), nullptr);
  EXPECT_EQ(*ctx.get<ContextType>("type"), ContextType::TEXT);
  EXPECT_EQ(*ctx.get<std::string>("content"), "hello");
  EXPECT_EQ(std::any_cast<ContextType>(*ctx.at("type")), ContextType::TEXT);
  // The fields never land in the key map.
  EXPECT_EQ(ctx.keys()->size(), 1u);

  // A value of another kind for a field is refused.
  ctx.set("type", std::string("TEXT"));
  // The string was dropped, and the earlier TEXT remains.
  EXPECT_EQ(ctx.type(), ContextType::TEXT);

  // Clearing a field leaves the key map untouched.
  EXPECT_TRUE(ctx.erase("type").has_value());
  EXPECT_FALSE(ctx.contains("type"));
  EXPECT_TRUE(ctx.contains("session_id"));
  EXPECT_TRUE(ctx.erase("type").has_value());  // clearing an unset field is fine
  EXPECT_TRUE(ctx.erase("content").has_value());
  EXPECT_FALSE(ctx.content());
}

// For map keys, a miss from at reports kNotFound. get returns the default when the key is missing
// or the stored value's kind differs from the default's kind. get<T> returns a pointer to the
// stored value, or null on a miss or a type mismatch.
TEST(Context, KeyMapAccessRules) {
  Context ctx(ContextType::TEXT, "q");
  auto missing = ctx.at("session_id");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(ctx.get("session_id", "dflt"), "dflt");
  EXPECT_EQ(std::any_cast<int>(ctx.get_any("n", 5)), 5);
  EXPECT_FALSE(ctx.get("isgroup", false));
  EXPECT_EQ(ctx.get<std::string>("session_id"), nullptr);

  ctx.set("session_id", "u1");
  ctx.set("isgroup", true);
  ctx.set("members", std::vector<std::string>{"a", "b"});
  ctx.set("desire_rtype", ReplyType::VOICE);
  EXPECT_EQ(ctx.get("session_id", "dflt"), "u1");
  EXPECT_TRUE(ctx.get("isgroup", false));
  EXPECT_EQ(ctx.get("isgroup", "x"), "x");          // not text: the default
  EXPECT_FALSE(ctx.get("session_id", false));       // not a flag: the default
  EXPECT_EQ(ctx.get<bool>("session_id"), nullptr);  // wrong type: null
  ASSERT_NE(ctx.get<ReplyType>("desire_rtype"), nullptr);
  EXPECT_EQ(*ctx.get<ReplyType>("desire_rtype"), ReplyType::VOICE);
  // get<T> points into the map, so pushing through it changes the stored vector.
  ctx.get<std::vector<std::string>>("members")->push_back("c");
  EXPECT_EQ(ctx.get<std::vector<std::string>>("members")->size(), 3u);

  ctx.set("session_id", std::string("u2"));  // replaces
  EXPECT_EQ(ctx.get("session_id", ""), "u2");
  // The four keys are session_id, isgroup, members and desire_rtype. The replacement did not add a
  // fifth.
  EXPECT_EQ(ctx.keys()->size(), 4u);

  EXPECT_TRUE(ctx.erase("session_id").has_value());
  // Erasing a missing map key fails, unlike erasing an unset field.
  auto again = ctx.erase("session_id");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::kNotFound);
}

// kwargs print like a Python dict. Strings are single-quoted with inner quotes escaped, bools
// print as True/False, enums as <Type.NAME: value>, vectors as lists, and ints bare.
TEST(Context, TextForm) {
  Context bare;
  EXPECT_EQ(bare.to_string(), "Context(type=None, content=None, kwargs={})");

  Context ctx(ContextType::IMAGE_CREATE, "a cat");
  ctx.set("session_id", "u'1");
  ctx.set("isgroup", false);
  ctx.set("origin_ctype", ContextType::VOICE);
  ctx.set("members", std::vector<std::string>{"a"});
  ctx.set("n", 3);
  EXPECT_EQ(ctx.to_string(),
            "Context(type=IMAGE_CREATE, content=a cat, kwargs={'session_id': 'u\\'1', "
            "'isgroup': False, 'origin_ctype': <ContextType.VOICE: 2>, 'members': ['a'], "
            "'n': 3})");
}

TEST(Context, TextFormMasksCredentials) {
  // Composition copies the sender's own API key into the context, and the turn logs the context.
  Context ctx(ContextType::TEXT, "q");
  ctx.set("session_id", "u1");
  // The API key value is masked only in the text form: the prefix and last three characters are
  // kept with asterisks between, and get still returns the full value.
  ctx.set("openai_api_key", "sk-abcdef123456789");
  ctx.set("gpt_model", "gpt-4o");
  const std::string text = ctx.to_string();
  EXPECT_EQ(text.find("abcdef123456"), std::string::npos) << text;
  EXPECT_EQ(text,
            "Context(type=TEXT, content=q, kwargs={'session_id': 'u1', 'openai_api_key': "
            "'sk-*****789', 'gpt_model': 'gpt-4o'})");
  EXPECT_EQ(*ctx.get<std::string>("openai_api_key"), "sk-abcdef123456789");
}

// Shared messages and callbacks are stored as given. A std::function<void(int)> under on_event is
// not the field's type, so it goes to extras. Setting an AgentEventCallback fills the typed field
// and replaces the extras value, so get of the old type then returns null.
TEST(Context, HoldsMessagesAndCallbacks) {
  auto msg = std::make_shared<ChatMessage>();
  msg->msg_id = "m1";
  Context ctx(ContextType::TEXT, "q");
  ctx.set("msg", msg);
  int calls = 0;
  ctx.set("on_event", std::function<void(int)>([&](int) { ++calls; }));
  auto* held = ctx.get<std::shared_ptr<ChatMessage>>("msg");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ((*held)->msg_id, "m1");
  (*ctx.get<std::function<void(int)>>("on_event"))(1);
  EXPECT_EQ(calls, 1);
  // The run's own callback type lands in the typed field.
  ctx.set("on_event",
          AgentEventCallback([&](const std::string&, const nlohmann::json&) { ++calls; }));
  ASSERT_TRUE(ctx.keys()->on_event);
  ctx.keys()->on_event("turn_start", nlohmann::json::object());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ctx.get<std::function<void(int)>>("on_event"), nullptr);
}

// Fields written directly through keys() are visible by text key, and the reverse also holds. A
// key with no field, such as plugin_note, lands in extras.
TEST(Context, KnownKeysAreTypedFields) {
  Context ctx(ContextType::TEXT, "q");
  ctx.keys()->session_id = "s1";
  ctx.keys()->isgroup = true;
  ctx.keys()->members = std::vector<std::string>{"a"};
  EXPECT_TRUE(ctx.contains("session_id"));
  EXPECT_EQ(ctx.get("session_id", ""), "s1");
  EXPECT_TRUE(ctx.get("isgroup", false));
  EXPECT_EQ(ctx.get<std::vector<std::string>>("members")->size(), 1u);

  ctx.set("agent_id", "writer");
  ctx.set("desire_rtype", ReplyType::VOICE);
  ctx.set("plugin_note", "kept aside");
  EXPECT_EQ(ctx.keys()->agent_id, "writer");
  EXPECT_EQ(ctx.keys()->desire_rtype, ReplyType::VOICE);
  EXPECT_EQ(ctx.keys()->extras.size(), 1u);
  EXPECT_EQ(ctx.get("plugin_note", ""), "kept aside");

  // By text key the map stays open: a value a field cannot hold is kept as given, the field
  // absent; an empty value is a present key.
  ctx.set("session_id", 42);
  // The typed field is now empty, while 42 is stored under the same text key.
  EXPECT_FALSE(ctx.keys()->session_id);
  ASSERT_NE(ctx.get<int>("session_id"), nullptr);
  EXPECT_EQ(*ctx.get<int>("session_id"), 42);
  // An empty any still counts as present, and at returns it as an empty any.
  ctx.set("session_id", std::any());
  EXPECT_TRUE(ctx.contains("session_id"));
  ASSERT_TRUE(ctx.at("session_id").has_value());
  EXPECT_FALSE(ctx.at("session_id")->has_value());
  // A null shared_ptr counts as present by text key, yet the typed msg field tests false.
  ctx.set("msg", std::shared_ptr<ChatMessage>());
  EXPECT_TRUE(ctx.contains("msg"));
  EXPECT_FALSE(ctx.keys()->msg);
  EXPECT_TRUE(ctx.erase("msg").has_value());
  EXPECT_FALSE(ctx.contains("msg"));
  EXPECT_TRUE(ctx.erase("agent_id").has_value());
  EXPECT_FALSE(ctx.keys()->agent_id);
  ctx.set("session_id", "s2");
  EXPECT_EQ(ctx.keys()->session_id, "s2");
  // Five entries remain, desire_rtype, plugin_note, session_id, isgroup and members, since msg and
  // agent_id were erased.
  EXPECT_EQ(ctx.keys()->size(), 5u);

  // Never set: absent.
  EXPECT_FALSE(ctx.contains("channel"));
  EXPECT_FALSE(ctx.contains("on_event"));
  // Keys set by text key print in the order they were first set, then the other fields.
  EXPECT_EQ(ctx.to_string(),
            "Context(type=TEXT, content=q, kwargs={'desire_rtype': <ReplyType.VOICE: 2>, "
            "'plugin_note': 'kept aside', 'session_id': 's2', 'isgroup': True, "
            "'members': ['a']})");
}

// Print order follows the first set, even for typed fields, so isgroup comes before note and
// session_id.
TEST(Context, TextFormKeepsInsertionOrderAcrossKnownKeys) {
  Context ctx(ContextType::TEXT, "q");
  ctx.set("isgroup", false);
  ctx.set("note", 1);
  ctx.set("session_id", "u1");
  EXPECT_EQ(ctx.to_string(),
            "Context(type=TEXT, content=q, kwargs={'isgroup': False, 'note': 1, "
            "'session_id': 'u1'})");
}

}  // namespace
}  // namespace kiv
