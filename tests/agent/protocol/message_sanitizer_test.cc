/*
 * Tests history repair and compaction. sanitize_claude_messages edits a MessageList in place so
 * that every tool_use with an id is answered and every tool_result has an earlier call, and
 * returns the number of repairs. drop_orphaned_tool_results_openai does a similar pass on chat
 * JSON with tool messages and returns a copy. identify_complete_turns splits a history at user
 * queries, and compress_turn_to_text_only reduces a turn to its text.
 * build_compaction_summary_text and find_first_user_text_block prepare the summary that stands in
 * for older turns. Histories are written as JSON and decoded with the message codec.
 */
#include "agent/protocol/message_sanitizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/protocol/message_codec.h"

namespace kiv {
namespace {

using OJson = nlohmann::ordered_json;

// Histories are written in their JSON form; "SYN" stands for the synthetic tool result text.
std::string expand(std::string text) {
  const std::string marker = "\"SYN\"";
  const std::string synthetic = "\"" + std::string(kSyntheticToolResultText) + "\"";
  // Only the quoted marker is replaced. pos moves past the inserted text, so the search never
  // rescans what it has just inserted.
  for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos)) {
    text.replace(pos, marker.size(), synthetic);
    pos += synthetic.size();
  }
  return text;
}

MessageList history(const std::string& json_text) {
  // A parse failure is reported as a test failure and an empty list is returned, so the rest of
  // the case still runs.
  auto parsed = messages_from_json_text(expand(json_text));
  EXPECT_TRUE(parsed.has_value()) << json_text;
  return parsed.value_or(MessageList{});
}

// Compared without regard to member order (the codec test covers the order).
nlohmann::json as_json(const MessageList& messages) {
  return nlohmann::json::parse(messages_to_json_text(messages));
}

struct SanitizeCase {
  const char* name;
  const char* input;
  const char* expected;
  int count;
};

// count is one for each message that gets synthetic results or loses orphan blocks, and one for
// each leading tool-result message removed; two synthetic results in one message count once. A
// synthetic result goes before any existing result in that message, or into a new user message
// before whatever follows the call. A tool_use without an id gets an empty id and no synthetic
// result. In LeadingRemovalThenAdjacencyAgain, removing the leading orphan leaves an unanswered
// call, which is then answered: two repairs.
const SanitizeCase kSanitizeCases[] = {
    {"Empty", "[]", "[]", 0},
    {"CleanHistoryUntouched",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"read","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok"}]},
         {"role":"assistant","content":[{"type":"text","text":"done"}]}])",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"read","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok"}]},
         {"role":"assistant","content":[{"type":"text","text":"done"}]}])",
     0},
    {"MissingResultPrepended",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},
                                        {"type":"tool_use","id":"b","name":"y","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok"}]}])",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},
                                        {"type":"tool_use","id":"b","name":"y","input":{}}]},
         {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"b","content":"SYN","is_error":true},
            {"type":"tool_result","tool_use_id":"a","content":"ok"}]}])",
     1},
    {"TrailingToolUseGetsResults",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},
                                        {"type":"tool_use","id":"b","name":"x","input":{}}]}])",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},
                                        {"type":"tool_use","id":"b","name":"x","input":{}}]},
         {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a","content":"SYN","is_error":true},
            {"type":"tool_result","tool_use_id":"b","content":"SYN","is_error":true}]}])",
     1},
    {"ToolUseFollowedByAssistant",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
         {"role":"assistant","content":[{"type":"text","text":"later"}]}])",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
         {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a","content":"SYN","is_error":true}]},
         {"role":"assistant","content":[{"type":"text","text":"later"}]}])",
     1},
    {"PlainUserAfterToolUse",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
         {"role":"user","content":"next question"}])",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
         {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a","content":"SYN","is_error":true}]},
         {"role":"user","content":"next question"}])",
     1},
    {"OrphanResultOnlyBlockRemovesMessage",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"text","text":"hi"}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"?"}]}])",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"text","text":"hi"}]}])",
     1},
    {"OrphanResultAmongOthersDropsBlock",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok"},
                                   {"type":"tool_result","tool_use_id":"x","content":"?"}]}])",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok"}]}])",
     1},
    {"TwoLeadingToolResultMessagesRemoved",
     R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"2"}]},
         {"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"text","text":"hi"}]}])",
     R"([{"role":"user","content":"q"},
         {"role":"assistant","content":[{"type":"text","text":"hi"}]}])",
     2},
    {"LeadingRemovalThenAdjacencyAgain",
     R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]}])",
     R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
         {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a","content":"SYN","is_error":true}]}])",
     2},
    {"MalformedEntriesIgnored",
     R"([7, {"role":"user","content":["junk", {"type":"text","text":"q"}]},
         {"role":"assistant","content":[{"type":"tool_use","name":"no_id","input":{}}]}])",
     R"([{"role":"user","content":[{"type":"text","text":"q"}]},
         {"role":"assistant","content":[{"type":"tool_use","id":"","name":"no_id","input":{}}]}])",
     0},
};

class SanitizeTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTest, RepairsAsExpected) {
  const SanitizeCase& c = GetParam();
  MessageList messages = history(c.input);
  EXPECT_EQ(sanitize_claude_messages(messages), c.count);
  EXPECT_EQ(as_json(messages), nlohmann::json::parse(expand(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeTest, ::testing::ValuesIn(kSanitizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SanitizeTest, EditsSharedMessagesInPlace) {
  MessageList messages = history(
      R"([{"role":"user","content":"q"},
          {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},
                                         {"type":"tool_use","id":"b","name":"x","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok"}]}])");
  // The repair changes the shared message objects rather than replacing them, so alias and results
  // see the fixed message.
  MessageList alias = messages;  // another holder of the same messages
  MessagePtr results = messages[2];
  ASSERT_EQ(sanitize_claude_messages(messages), 1);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], alias[0]);
  EXPECT_EQ(messages[2], results);
  EXPECT_EQ(results->blocks.size(), 2u);  // the shared object itself was repaired
  EXPECT_EQ(results->blocks[0].tool_use_id, "b");
}

TEST(OpenAiOrphansTest, DropsToolMessagesWithoutEarlierCall) {
  OJson input = OJson::parse(R"([
    {"role":"system","content":"s"},
    {"role":"user","content":"q"},
    {"role":"tool","tool_call_id":"c1","content":"early"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function"},{"id":""},5]},
    {"role":"tool","tool_call_id":"c1","content":"ok"},
    {"role":"tool","tool_call_id":"","content":"empty id"},
    {"role":"tool","content":"no id"},
    {"role":"tool","tool_call_id":"zz","content":"unknown"},
    "not a mapping",
    {"role":"assistant","content":"bye"}
  ])");
  OJson expected = OJson::parse(R"([
    {"role":"system","content":"s"},
    {"role":"user","content":"q"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function"},{"id":""},5]},
    {"role":"tool","tool_call_id":"c1","content":"ok"},
    "not a mapping",
    {"role":"assistant","content":"bye"}
  ])");
  // A tool message is kept only when an earlier assistant tool_calls entry has its non-empty id.
  // The early c1 result comes before its call and is dropped, as are the empty, missing and
  // unknown ids. Non-object entries and other roles pass through unchanged.
  EXPECT_EQ(drop_orphaned_tool_results_openai(input), expected);
  EXPECT_EQ(input.size(), 10u);  // the input is left alone
}

TEST(TurnsTest, GroupsFromUserQueryToUserQuery) {
  MessageList messages = history(
      R"([{"role":"assistant","content":[{"type":"text","text":"greeting"}]},
          {"role":"user","content":"q1"},
          {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r"}]},
          {"role":"assistant","content":[{"type":"text","text":"a1"}]},
          {"role":"user","content":[{"type":"text","text":"q2"}]},
          {"role":"assistant","content":"a2"}])");
  // A turn starts at each user query, whether plain text or text blocks. Messages before the first
  // query form a leading turn of their own, and tool_result messages stay inside their turn,
  // giving turns of 1, 4 and 2 messages.
  std::vector<Turn> turns = identify_complete_turns(messages);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].messages.size(), 1u);  // leading turn without a user query
  EXPECT_EQ(turns[0].messages[0], messages[0]);
  EXPECT_EQ(turns[1].messages.size(), 4u);
  EXPECT_EQ(turns[1].messages[0], messages[1]);
  EXPECT_EQ(turns[2].messages.size(), 2u);
  EXPECT_EQ(turns[2].messages[1], messages[6]);
  EXPECT_TRUE(identify_complete_turns({}).empty());
}

struct CompressCase {
  const char* name;
  const char* turn;
  const char* expected;
};

// The user side joins the non-empty texts of the turn's query with newlines and strips the whole
// result, so the first case gives hello, a space, a newline, then world. The assistant side keeps
// the last non-blank assistant text. Only when that text exists is a note added naming the tools
// called in the turn, each once in first-call order. Plain-string content comes back as a text
// block.
const CompressCase kCompressCases[] = {
    {"TextAndToolNote",
     R"([{"role":"user","content":[{"type":"text","text":"  hello "},{"type":"text","text":""},
                                   {"type":"text","text":"world  "}]},
         {"role":"assistant","content":[{"type":"thinking","thinking":"hmm"},
                                        {"type":"tool_use","id":"1","name":"read","input":{}},
                                        {"type":"tool_use","id":"2","name":"bash","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"r"},
                                   {"type":"tool_result","tool_use_id":"2","content":"r"}]},
         {"role":"assistant","content":[{"type":"text","text":" first "},
                                        {"type":"tool_use","id":"3","name":"read","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"3","content":"r"}]},
         {"role":"assistant","content":[{"type":"text","text":"final answer\n"}]}])",
     R"([{"role":"user","content":[{"type":"text","text":"hello \nworld"}]},
         {"role":"assistant","content":[{"type":"text","text":"final answer"},
            {"type":"text","text":"[Context compressed: tools already called this turn: read, bash]"}]}])"},
    {"OnlyToolCallsKeepsUserAlone",
     R"([{"role":"user","content":"question"},
         {"role":"assistant","content":[{"type":"tool_use","id":"1","name":"read","input":{}}]}])",
     R"([{"role":"user","content":[{"type":"text","text":"question"}]}])"},
    {"LastAssistantWithTextWins",
     R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"z","content":"r"}]},
         {"role":"user","content":"  "},
         {"role":"user","content":"real"},
         {"role":"assistant","content":"plain answer"},
         {"role":"assistant","content":[{"type":"text","text":"  "}]}])",
     R"([{"role":"user","content":[{"type":"text","text":"real"}]},
         {"role":"assistant","content":[{"type":"text","text":"plain answer"}]}])"},
    {"NothingLeft", R"([{"role":"assistant","content":[{"type":"thinking","thinking":"x"}]}])",
     "[]"},
};

class CompressTest : public ::testing::TestWithParam<CompressCase> {};

TEST_P(CompressTest, KeepsTextOnly) {
  const CompressCase& c = GetParam();
  Turn turn{history(c.turn)};
  Turn compressed = compress_turn_to_text_only(turn);
  EXPECT_EQ(as_json(compressed.messages), nlohmann::json::parse(c.expected));
  // The compressed messages are new objects, never the turn's originals.
  for (const auto& message : compressed.messages) {
    for (const auto& original : turn.messages) EXPECT_NE(message, original);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CompressTest, ::testing::ValuesIn(kCompressCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompactionSummaryTest, BuildsHeader) {
  // The summary text is stripped and framed with the turn count. The original text, when given,
  // follows the separator. The count is written as it is, so 1 gives 1 turns.
  EXPECT_EQ(build_compaction_summary_text("\n  the summary \n", 3, "original"),
            "[System: Previous conversation summary — 3 turns were compacted]\n\n"
            "the summary\n\nThe recent conversation continues below.\n\n---\n\noriginal");
  EXPECT_EQ(build_compaction_summary_text("s", 1),
            "[System: Previous conversation summary — 1 turns were compacted]\n\n"
            "s\n\nThe recent conversation continues below.\n\n---\n\n");
}

TEST(FirstUserTextBlockTest, FindsBlockForInPlaceEdit) {
  MessageList messages = history(
      R"([{"role":"user","content":"plain"},
          {"role":"assistant","content":[{"type":"text","text":"a"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]},
          {"role":"user","content":[{"type":"thinking","thinking":"t"},
                                    {"type":"text","text":"target"}]}])");
  std::vector<Turn> turns = identify_complete_turns(messages);
  // Plain-string user messages, tool results and thinking blocks are skipped. The pointer points
  // into the shared message, so writing through it changes messages[3].
  ContentBlock* block = find_first_user_text_block(turns);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->text, "target");
  block->text = "summary\n\ntarget";
  EXPECT_EQ(messages[3]->blocks[1].text, "summary\n\ntarget");

  // No user message here has a text block, so there is nothing to find.
  EXPECT_EQ(find_first_user_text_block(identify_complete_turns(history(
                R"([{"role":"user","content":"plain"},
                    {"role":"assistant","content":[{"type":"text","text":"a"}]}])"))),
            nullptr);
  EXPECT_EQ(find_first_user_text_block({}), nullptr);
}

}  // namespace
}  // namespace kiv
