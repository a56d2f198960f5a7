/*
 * Checks that a MessageImage built from a Message matches that message and equal copies, and
 * nothing else. full_message_for_image fills every member. Each entry of kMessageImageEdits then
 * changes exactly one member, including edits that keep the joined text or the length the same.
 * The test thereby shows that every member, and the boundaries between members, take part in the
 * comparison. A default-constructed image matches nothing, not even an empty message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "agent/protocol/message.h"

namespace kiv {
namespace {

// A message with every member set, so that each edit below changes a member that is not empty.
Message full_message_for_image() {
  Message message;
  message.role = "assistant";
  message.text = "plain";
  ContentBlock text = ContentBlock::make_text("hello");
  ContentBlock call = ContentBlock::make_tool_use("call_1", "Bash", R"({"command":"ls"})");
  ContentBlock result = ContentBlock::make_tool_result("call_1", "a\nb", true);
  result.execution_time = 0.25;
  ContentBlock other;
  other.type = BlockType::kOther;
  other.raw_json = R"({"type":"x"})";
  // The four blocks give each block member a non-default value: plain text, tool-use fields, an
  // error result with a duration, and raw JSON on an other block.
  message.blocks = {text, call, result, other};
  message.extras.usage_json = R"({"input_tokens":3})";
  message.extras.agent_id = "helper";
  message.extras.display = "shown";
  message.extras.other_json = R"({"k":1})";
  message.gemini_raw_parts_json = "[]";
  return message;
}

struct MessageImageEdit {
  // Labels the edit in the failure output.
  const char* what;
  std::function<void(Message&)> edit;
};

// Several edits keep most of the content and change little: moving hello from the block into text,
// swapping one letter, setting an absent duration to zero, or giving agent_id an empty value. The
// final edit checks a large text.
const MessageImageEdit kMessageImageEdits[] = {
    {"role", [](Message& m) { m.role = "user"; }},
    {"plain_text", [](Message& m) { m.plain_text = true; }},
    {"text", [](Message& m) { m.text = "plain!"; }},
    {"text moved between members",
     [](Message& m) {
       m.text = "plainhello";
       m.blocks[0].text = "";
     }},
    {"a block dropped", [](Message& m) { m.blocks.pop_back(); }},
    {"a block added", [](Message& m) { m.blocks.push_back(ContentBlock::make_text("")); }},
    {"block type", [](Message& m) { m.blocks[0].type = BlockType::kThinking; }},
    {"block text", [](Message& m) { m.blocks[0].text = "hellp"; }},
    {"block id", [](Message& m) { m.blocks[1].id = "call_2"; }},
    {"block name", [](Message& m) { m.blocks[1].name = "Read"; }},
    {"block input_json", [](Message& m) { m.blocks[1].input_json = "{}"; }},
    {"block tool_use_id", [](Message& m) { m.blocks[2].tool_use_id = "call_9"; }},
    {"block is_error", [](Message& m) { m.blocks[2].is_error = false; }},
    {"block execution_time", [](Message& m) { m.blocks[2].execution_time = 0.5; }},
    {"block execution_time gone", [](Message& m) { m.blocks[2].execution_time.reset(); }},
    {"block execution_time set", [](Message& m) { m.blocks[0].execution_time = 0.0; }},
    {"block raw_json", [](Message& m) { m.blocks[3].raw_json = R"({"type":"y"})"; }},
    {"usage_json", [](Message& m) { m.extras.usage_json.clear(); }},
    {"agent_id", [](Message& m) { m.extras.agent_id = "other"; }},
    {"agent_id gone", [](Message& m) { m.extras.agent_id.reset(); }},
    {"agent_id empty", [](Message& m) { m.extras.agent_id = ""; }},
    {"display", [](Message& m) { m.extras.display.reset(); }},
    {"other_json", [](Message& m) { m.extras.other_json = "{}"; }},
    {"gemini_raw_parts_json", [](Message& m) { m.gemini_raw_parts_json.clear(); }},
    {"a long text", [](Message& m) { m.blocks[0].text = std::string(100000, 'x'); }},
};

TEST(MessageImageTest, MatchesAnEqualMessageOnly) {
  const Message original = full_message_for_image();
  const MessageImage image(original);
  Message copy = original;
  EXPECT_TRUE(image.matches(copy));
  for (const MessageImageEdit& edit : kMessageImageEdits) {
    Message edited = original;
    edit.edit(edited);
    // Each edit must make the message unequal to the original; otherwise its row would test
    // nothing.
    ASSERT_FALSE(edited == original) << edit.what;
    EXPECT_FALSE(image.matches(edited)) << edit.what;
    // The edited message's image matches it and not the original, so the mismatch holds in both
    // directions.
    EXPECT_TRUE(MessageImage(edited).matches(edited)) << edit.what;
    EXPECT_FALSE(MessageImage(edited).matches(original)) << edit.what;
  }
}

TEST(MessageImageTest, EmptyMessagesAndEmptyImages) {
  const Message empty;
  EXPECT_TRUE(MessageImage(empty).matches(empty));
  EXPECT_FALSE(MessageImage(empty).matches(full_message_for_image()));
  // A default image does not match even an empty message.
  EXPECT_FALSE(MessageImage().matches(empty));
}

// Role ab with text c and role a with text bc run to the same characters, so the image must keep
// the boundary between members.
TEST(MessageImageTest, TextsSplitDifferentlyDiffer) {
  Message a;
  a.role = "ab";
  a.text = "c";
  Message b;
  b.role = "a";
  b.text = "bc";
  EXPECT_FALSE(MessageImage(a).matches(b));
  EXPECT_FALSE(MessageImage(b).matches(a));
}

}  // namespace
}  // namespace kiv
