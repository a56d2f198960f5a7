/*
 * Tests the message codec, which reads a stored or exchanged JSON history into Message objects and
 * writes it back in one canonical compact form. Golden cases parse their input and write it, then
 * parse and write again to check that the output is a fixed point. Other tests check typed fields
 * after decoding, the rejection of anything that is not a history, the replacement of invalid
 * UTF-8 on writing, and the message predicates and whitespace stripping.
 */
#include "agent/protocol/message_codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kiv {
namespace {

struct GoldenCase {
  const char* name;
  const char* input;   // stored or exchanged form
  const char* output;  // what the codec writes back (compact)
};

// Output member order is fixed: role, content, extras, then the raw-parts member last. In the
// malformed case, non-object entries and blocks are dropped, and a tool_use without input gets an
// empty object. Array content of a tool_result is joined with newlines, skipping non-text parts. A
// non-boolean is_error is dropped, a missing role or content becomes an empty string, a non-string
// text becomes empty, and null extras are omitted.
const GoldenCase kGoldenCases[] = {
    {"AllBlockTypesInOrder",
     R"([{"content":[{"text":"hi","type":"text"}],"role":"user"},
         {"role":"assistant","_gemini_raw_parts":[{"thoughtSignature":"x"}],
          "content":[{"type":"thinking","thinking":"why"},{"type":"text","text":"ok"},
                     {"type":"tool_use","id":"t1","name":"read","input":{"path":"a.txt","n":2}}],
          "extras":{"usage":{"prompt_tokens":3},"agent_id":"bob"}},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"data"},
                                   {"type":"tool_result","tool_use_id":"t2","content":"bad",
                                    "is_error":true}]},
         {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}])",
     R"([{"role":"user","content":[{"type":"text","text":"hi"}]},)"
     R"({"role":"assistant","content":[{"type":"thinking","thinking":"why"},{"type":"text","text":"ok"},)"
     R"({"type":"tool_use","id":"t1","name":"read","input":{"path":"a.txt","n":2}}],)"
     R"("extras":{"usage":{"prompt_tokens":3},"agent_id":"bob"},"_gemini_raw_parts":[{"thoughtSignature":"x"}]},)"
     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"data"},)"
     R"({"type":"tool_result","tool_use_id":"t2","content":"bad","is_error":true}]},)"
     R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}])"},
    // The seconds a tool ran stay with its result; a value that is not a duration is dropped.
    {"ToolResultKeepsItsDuration",
     R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok",
                                    "execution_time":1.25},
                                   {"type":"tool_result","tool_use_id":"t2","content":"ok",
                                    "execution_time":"slow"},
                                   {"type":"tool_result","tool_use_id":"t3","content":"ok",
                                    "execution_time":-1}]}])",
     R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok",)"
     R"("execution_time":1.25},{"type":"tool_result","tool_use_id":"t2","content":"ok"},)"
     R"({"type":"tool_result","tool_use_id":"t3","content":"ok"}]}])"},
    {"PlainTextAndExtrasKept",
     R"([{"role":"user","content":"héllo","extras":{"display":"shown","x_custom":[1],"agent_id":7}}])",
     R"([{"role":"user","content":"héllo","extras":{"display":"shown","x_custom":[1],"agent_id":7}}])"},
    {"MalformedTolerated",
     R"([1, "x", null,
         {"role":"assistant","content":[3,"junk",{"type":"tool_use","id":"a","name":"n"},
                                        {"type":"redacted_thinking","data":"zz"},{"text":"untyped"}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"a",
              "content":[{"type":"text","text":"line1"},{"type":"image"},{"type":"text","text":"line2"}],
              "is_error":"yes"}]},
         {"content":null},
         {"role":"user","content":[{"type":"text","text":5}],"extras":null}])",
     R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"n","input":{}},)"
     R"({"type":"redacted_thinking","data":"zz"},{"text":"untyped"}]},)"
     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"line1\nline2"}]},)"
     R"({"role":"","content":""},)"
     R"({"role":"user","content":[{"type":"text","text":""}]}])"},
};

class CodecGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CodecGoldenTest, WritesBackInCanonicalForm) {
  const GoldenCase& c = GetParam();
  auto messages = messages_from_json_text(c.input);
  // On failure the parse error message is printed with the assertion.
  ASSERT_TRUE(messages.has_value()) << messages.error().message;
  std::string written = messages_to_json_text(*messages);
  EXPECT_EQ(written, c.output);
  // Writing is a fixed point: what was written reads back to the same text.
  auto again = messages_from_json_text(written);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(messages_to_json_text(*again), written);
}

// Each instance is named after its case, so a failure reads as
// Cases/CodecGoldenTest.WritesBackInCanonicalForm/MalformedTolerated.
INSTANTIATE_TEST_SUITE_P(Cases, CodecGoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodecTest, DecodesIntoTypedFields) {
  // Tool input and usage are kept as compact JSON text, and an unknown block type becomes kOther.
  // Extras members other than usage, display and agent_id are gathered into other_json.
  auto message = message_from_json_text(
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"bash",
          "input":{"command":"ls"}},{"type":"other_kind","v":1}],
          "extras":{"usage":{"calls":1},"display":"d","extra":true}})");
  ASSERT_TRUE(message.has_value());
  // The result holds a pointer to the message, hence the double dereference.
  const Message& m = **message;
  EXPECT_EQ(m.role, "assistant");
  EXPECT_FALSE(m.plain_text);
  ASSERT_EQ(m.blocks.size(), 2u);
  EXPECT_EQ(m.blocks[0].type, BlockType::kToolUse);
  EXPECT_EQ(m.blocks[0].input_json, R"({"command":"ls"})");
  EXPECT_EQ(m.blocks[1].type, BlockType::kOther);
  EXPECT_EQ(m.extras.usage_json, R"({"calls":1})");
  EXPECT_EQ(m.extras.display, "d");
  EXPECT_FALSE(m.extras.agent_id.has_value());
  EXPECT_EQ(m.extras.other_json, R"({"extra":true})");
  EXPECT_TRUE(has_tool_use(m));
  EXPECT_EQ(tool_use_ids(m), std::vector<std::string>{"t"});
}

// Only a JSON array is a history and only an object is a message. Malformed text fails, while an
// empty array succeeds with no messages.
TEST(CodecTest, RejectsWhatIsNotAHistory) {
  EXPECT_FALSE(messages_from_json_text("{not json").has_value());
  EXPECT_FALSE(messages_from_json_text(R"({"role":"user"})").has_value());
  EXPECT_FALSE(message_from_json_text("[1]").has_value());
  EXPECT_TRUE(messages_from_json_text("[]")->empty());
}

TEST(CodecTest, InvalidUtf8IsReplacedNotThrown) {
  // Writing does not throw on the stray byte; the test expects the three-byte replacement sequence
  // in its place.
  MessageList messages{make_plain_message("user", std::string("bad \xff byte"))};
  EXPECT_EQ(messages_to_json_text(messages),
            "[{\"role\":\"user\",\"content\":\"bad \xEF\xBF\xBD byte\"}]");
}

TEST(MessageHelpersTest, Predicates) {
  auto plain = make_plain_message("user", "q");
  auto query = make_user_text_message("q");
  auto results = make_message("user", {ContentBlock::make_tool_result("a", "r")});
  auto mixed = make_message(
      "user", {ContentBlock::make_text("q"), ContentBlock::make_tool_result("a", "r")});
  auto answer = make_message("assistant", {ContentBlock::make_text("x")});
  // is_user_query holds only for a user message whose content is plain text or text blocks; a
  // tool_result disqualifies it, even next to text.
  EXPECT_TRUE(is_user_query(*plain));
  EXPECT_TRUE(is_user_query(*query));
  EXPECT_FALSE(is_user_query(*results));
  EXPECT_FALSE(is_user_query(*mixed));
  EXPECT_FALSE(is_user_query(*answer));
  EXPECT_TRUE(has_tool_result(*mixed));
  EXPECT_FALSE(has_tool_result(*plain));
  // text_of joins the non-empty text blocks with newlines and skips empty text and thinking
  // blocks, giving a, a newline, then b.
  EXPECT_EQ(text_of(*make_message(
                "user", {ContentBlock::make_text("a"), ContentBlock::make_text(""),
                         ContentBlock::make_thinking("t"), ContentBlock::make_text("b")})),
            "a\nb");
}

TEST(MessageHelpersTest, StripWhitespace) {
  // strip_whitespace trims ASCII and some multi-byte spaces from both ends. Interior spaces stay,
  // and an all-space string becomes empty.
  EXPECT_EQ(strip_whitespace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(strip_whitespace("\xE3\x80\x80\xC2\xA0你好\xE2\x80\x83"), "你好");
  EXPECT_EQ(strip_whitespace("   "), "");
  EXPECT_EQ(strip_whitespace("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is no space
}

}  // namespace
}  // namespace kiv
