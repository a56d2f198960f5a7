/*
 * Checks the steps that turn a model's streamed chunks into one answer. ThinkStreamFilter and
 * filter_think_tags hide or show <think> blocks, parse_tool_args checks tool arguments and the
 * reasoning and usage helpers shape what is stored. format_tool_calls_for_log masks tool-call
 * arguments for logs, and stream_error_text formats stream errors. read_answer_stream is tested
 * end to end over a ScriptedChunkStream: it emits message and reasoning events through the
 * options' emit callback and appends the finished assistant message to history. Between chunks it
 * checks for cancellation and pending steering, which can end the read early.
 */
#include "agent/protocol/agent_stream_assembly.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/protocol/steer_registry.h"
#include "common/cancel_event.h"
#include "support/scripted_model.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::finish_chunk;
using testing_support::reasoning_chunk;
using testing_support::ScriptedChunkStream;
using testing_support::text_chunk;
using testing_support::tool_call_chunk;
using testing_support::usage_chunk;

// ---- think filter ------------------------------------------------------------------------------

struct ThinkCase {
  // Given the same pieces, true shows a block's own text with the tags dropped, and false hides
  // the block.
  const char* name;
  bool inline_blocks;
  std::vector<std::string> pieces;
  // What filter returns for each piece, in order; its size must equal that of `pieces`.
  std::vector<std::string> shown;  // one per piece
  // What flush returns once all pieces are given: text held back from the end.
  std::string flushed;
};

class ThinkStreamFilterTest : public ::testing::TestWithParam<ThinkCase> {};

// Each piece is filtered in order and flush comes last; afterwards the filter must be outside any
// block and keep the mode that reset gave it.
TEST_P(ThinkStreamFilterTest, ShowsOnlyWhatIsSafe) {
  const ThinkCase& c = GetParam();
  ThinkStreamFilter filter;
  filter.reset(c.inline_blocks);
  ASSERT_EQ(c.pieces.size(), c.shown.size());
  for (size_t i = 0; i < c.pieces.size(); ++i) {
    EXPECT_EQ(filter.filter(c.pieces[i]), c.shown[i]) << "piece " << i;
  }
  EXPECT_EQ(filter.flush(), c.flushed);
  EXPECT_FALSE(filter.inside_block());
  EXPECT_EQ(filter.inline_blocks(), c.inline_blocks);
}

// A tail that could begin a tag ("<th", "</thin", "<") is held until the next piece or flush
// decides. A stray close tag turns into the full-width form on a chat channel and is dropped in
// inline mode. An unclosed block is held and, at flush, shown after a full-width opening tag in
// chat mode, while a partial close tag inside it is left as is. The case name becomes the test's
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThinkStreamFilterTest,
    ::testing::Values(
        // An opening tag split after its first three characters, on a chat channel.
        ThinkCase{"split_open_im",
                  false,
                  {"Hello <th", "ink>secret</think> world"},
                  {"Hello ", " world"},
                  ""},
        // The same pieces on the console with thinking on: the block's text is shown.
        ThinkCase{"split_open_inline",
                  true,
                  {"Hello <th", "ink>secret</think> world"},
                  {"Hello ", "secret world"},
                  ""},
        ThinkCase{"split_close", false, {"<think>ab</thi", "nk>c"}, {"", "c"}, ""},
        ThinkCase{"stray_close_im", false, {"a</think>b"}, {"a＜/think＞b"}, ""},
        ThinkCase{"stray_close_inline", true, {"a</think>b"}, {"ab"}, ""},
        ThinkCase{"unclosed_im", false, {"x<think>abc"}, {"x"}, "＜think＞abc"},
        ThinkCase{"unclosed_with_held_tail", false, {"<think>ab</th"}, {""}, "＜think＞ab</th"},
        ThinkCase{"unclosed_inline", true, {"<think>abc"}, {"abc"}, ""},
        ThinkCase{"held_tail_flushed", false, {"abc<", "d"}, {"abc", "<d"}, ""},
        ThinkCase{"held_tail_at_end", false, {"abc</thin"}, {"abc"}, "</thin"},
        ThinkCase{"tag_one_char_at_a_time",
                  false,
                  {"<", "t", "h", "i", "n", "k", ">", "x", "y"},
                  {"", "", "", "", "", "", "", "", ""},
                  "＜think＞xy"},
        ThinkCase{"two_blocks", false, {"a<think>1</think>b<think>2</think>c"}, {"abc"}, ""},
        ThinkCase{"no_tags_unicode", false, {"你好<", "世界"}, {"你好", "<世界"}, ""}),
    [](const ::testing::TestParamInfo<ThinkCase>& info) { return info.param.name; });

// Works on the whole text at once. Complete blocks are removed, or kept without their tags when
// inline. Unmatched tags take the full-width form, so "<think>x</think></think><think>" leaves
// both unmatched tags.
TEST(FilterThinkTagsTest, FinalFilter) {
  struct Case {
    std::string text;
    bool inline_blocks;
    std::string expected;
  } cases[] = {
      {"a<think>x\ny</think>b", false, "ab"},
      {"a<think>x</think>b<think>y</think>c", false, "abc"},
      {"a</think>b", false, "a＜/think＞b"},
      {"a<think>b", false, "a＜think＞b"},
      {"<think>x</think></think><think>", false, "＜/think＞＜think＞"},
      {"a<think>x</think>b", true, "axb"},
      {"plain", false, "plain"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_think_tags(c.text, c.inline_blocks), c.expected) << c.text;
  }
}

// ---- tool arguments ----------------------------------------------------------------------------

TEST(ParseToolArgsTest, Table) {
  // A cut-off message counts as a failure: the arguments come back as "{}" and the call must not
  // run.
  const std::string cut_limit =
      "Your tool call was cut off by the output token limit, so it did not run and nothing was "
      "written. Repeating the same call will be cut off again - send less in one call instead.";
  const std::string cut_mid =
      "Your tool call was cut off by arguments ending mid-JSON, so it did not run and nothing was "
      "written. Repeating the same call will be cut off again - send less in one call instead.";
  // Appended only for the write and edit tools in these cases; read gets no advice.
  const std::string advice = " " + std::string(kSplitWriteAdvice);
  struct Case {
    std::string args;
    std::string finish;
    std::string tool;
    std::string expected_json;            // when no error
    std::optional<std::string> expected;  // error text, or prefix when `prefix`
    bool prefix = false;
  } cases[] = {
      {"", "stop", "read", "{}", std::nullopt},
      {"", "length", "read", "{}", cut_limit},
      {"", "max_tokens", "write", "{}", cut_limit + advice},
      {R"({"path": "a.txt", "n": 2})", "tool_calls", "read", R"({"path":"a.txt","n":2})",
       std::nullopt},
      {R"({"path": "a.txt", "content": "abc)", "length", "write", "{}", cut_limit + advice},
      {R"({"path": "a.txt")", "stop", "read", "{}", cut_mid},
      {R"({"path": "a.txt")", "stop", "edit", "{}", cut_mid + advice},
      {"not json at all", "stop", "read", "{}", cut_mid},
      {"   ", "stop", "read", "{}", cut_mid},
      {R"({"a": 1,}  )", "stop", "read", "{}", "Invalid JSON in tool arguments: ", true},
      {R"({'a': 1})", "stop", "read", "{}", "Invalid JSON in tool arguments: ", true},
      {"[1, 2]", "stop", "read", "[1,2]", std::nullopt},
  };
  // Empty arguments are fine after "stop" but count as cut off after "length" or "max_tokens".
  // Unclosed JSON, plain words or spaces after "stop" count as ending mid-JSON. A trailing comma
  // or single quotes give the "Invalid JSON" prefix followed by a detail. Valid input, arrays
  // included, comes back compact.
  for (const auto& c : cases) {
    ParsedToolArgs parsed = parse_tool_args(c.args, c.finish, c.tool);
    EXPECT_EQ(parsed.arguments_json, c.expected_json) << c.args;
    if (!c.expected) {
      EXPECT_FALSE(parsed.error.has_value()) << c.args << ": " << parsed.error.value_or("");
    } else if (c.prefix) {
      ASSERT_TRUE(parsed.error.has_value()) << c.args;
      // Prefix cases check the start only, and that some detail follows it.
      EXPECT_EQ(parsed.error->rfind(*c.expected, 0), 0u) << *parsed.error;
      EXPECT_GT(parsed.error->size(), c.expected->size());
    } else {
      EXPECT_EQ(parsed.error, c.expected) << c.args;
    }
  }
}

// ---- reasoning and usage -----------------------------------------------------------------------

TEST(ReasoningStorageTest, LongReasoningKeepsBothEnds) {
  // 4096 characters stay whole. For 10000, the first 2048 and the last 2048 are kept and
  // 10000-4096 = 5904 are counted as omitted.
  std::string short_text(4096, 'r');
  EXPECT_EQ(truncate_reasoning_for_storage(short_text), short_text);

  std::string head(2048, 'a');
  std::string middle(10000 - 4096, 'm');
  std::string tail(2048, 'z');
  std::string stored = truncate_reasoning_for_storage(head + middle + tail);
  EXPECT_EQ(stored, head + "\n\n... [reasoning truncated, 5904 chars omitted] ...\n\n" + tail);

  // Characters are code points: a multi-byte text is cut between characters.
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "思";
  std::string stored_wide = truncate_reasoning_for_storage(wide);
  EXPECT_EQ(stored_wide.find("[reasoning truncated, 904 chars omitted]") != std::string::npos,
            true);
  EXPECT_EQ(stored_wide.substr(0, 3), "思");
}

// Positions follow the case comment: the first two are the prompt and completion counts, the third
// the total, and the fourth the cache hit. A missing total becomes 100+20 = 120. A cache hit of
// 150 is capped at the prompt count of 100. The fifth is the prompt count less the cache hit
// (100-40 = 60), and the sixth becomes 1. A report with zero prompt and completion counts gives
// nullopt, and a negative count becomes 0.
TEST(UsageTest, Normalisation) {
  struct Case {
    Usage reported;
    std::optional<Usage> expected;
  } cases[] = {
      // A cache hit above the prompt count is capped; total is the sum when absent.
      {{100, 20, 0, 150, 0, 0}, Usage{100, 20, 120, 100, 0, 1}},
      {{100, 20, 130, 40, 0, 0}, Usage{100, 20, 130, 40, 60, 1}},
      {{0, 0, 0, 0, 7, 3}, std::nullopt},
      {{-5, 10, 0, 0, 0, 0}, Usage{0, 10, 10, 0, 0, 1}},
      {{0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_stream_usage(c.reported), c.expected);
  }

  // Merging adds field by field, the last one too (1+1 = 2); a missing side gives back the other
  // unchanged.
  Usage a{10, 2, 12, 5, 5, 1};
  Usage b{20, 3, 23, 0, 20, 1};
  EXPECT_EQ(merge_usage(a, b), (Usage{30, 5, 35, 5, 25, 2}));
  EXPECT_EQ(merge_usage(std::nullopt, b), b);
  EXPECT_EQ(merge_usage(a, std::nullopt), a);
  EXPECT_EQ(merge_usage(std::nullopt, std::nullopt), std::nullopt);
}

// ---- log masking -------------------------------------------------------------------------------

TEST(ToolCallLogTest, MasksCredentialsAndEnvConfigValues) {
  // An API key's value keeps its first three and last three characters with five stars between.
  // For env_config the action is masked whole and the name and value keep both ends. A
  // 300-character content is cut to 200 characters plus its full length.
  std::vector<AssembledToolCall> calls(3);
  calls[0].name = "web_fetch";
  calls[0].arguments_json = R"({"url":"https://x.test","api_key":"sk-1234567890abcdef"})";
  calls[1].name = "env_config";
  calls[1].arguments_json = R"({"action":"set","name":"OPENAI_BASE","value":"https://gw.test/v1"})";
  calls[2].name = "write";
  calls[2].arguments_json = json{{"content", std::string(300, 'x')}}.dump();
  std::string text = format_tool_calls_for_log(calls);
  EXPECT_NE(text.find("web_fetch(url=https://x.test, api_key=sk-*****def)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("1234567890"), std::string::npos) << text;
  EXPECT_NE(text.find("env_config(action=*****, name=OPE*****ASE, value=htt*****/v1)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("write(content=" + std::string(200, 'x') + "...(300 chars))"),
            std::string::npos)
      << text;
}

// A password is never logged in part, whatever its length.
TEST(ToolCallLogTest, MasksPasswordsWhole) {
  // Any key containing "password", in any case, has its value masked whole. env_config masks the
  // value whole when the key names a password, but keeps the ends when the key is an API key.
  struct Case {
    const char* name;
    const char* arguments;
    const char* logged;
  } cases[] = {
      {"login", R"({"user":"bob","password":"hunter2221"})", "login(user=bob, password=*****)"},
      {"login", R"({"db_Password":"a-very-long-password"})", "login(db_Password=*****)"},
      {"env_config", R"({"action":"set","key":"DB_PASSWORD","value":"hunter2221"})",
       "env_config(action=*****, key=DB_*****ORD, value=*****)"},
      {"env_config", R"({"action":"set","key":"OPENAI_API_KEY","value":"sk-1234567890"})",
       "env_config(action=*****, key=OPE*****KEY, value=sk-*****890)"},
  };
  for (const Case& c : cases) {
    std::vector<AssembledToolCall> calls(1);
    calls[0].name = c.name;
    calls[0].arguments_json = c.arguments;
    EXPECT_EQ(format_tool_calls_for_log(calls), c.logged) << c.arguments;
  }
}

// ---- the reading -------------------------------------------------------------------------------

struct RecordedEvent {
  std::string type;
  json data;
};

class ReadAnswerStreamTest : public ::testing::Test {
 protected:
  // emit records every event, so tests can check the order of event types and each payload.
  StreamReadOptions options() {
    StreamReadOptions o;
    o.emit = [this](const std::string& type, const json& data) { events.push_back({type, data}); };
    return o;
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }

  std::vector<RecordedEvent> events;
  MessageList history;
};

// Two text chunks give two updates and one end event. With no usage chunk, usage stays empty. The
// message put in history is the same object the reading returns.
TEST_F(ReadAnswerStreamTest, PlainTextAnswer) {
  ScriptedChunkStream stream({text_chunk("Hel"), text_chunk("lo"), finish_chunk("stop")});
  auto reading = read_answer_stream(stream, history, options());
  ASSERT_TRUE(reading.has_value()) << reading.error().message;
  EXPECT_EQ(reading->answer.text, "Hello");
  EXPECT_EQ(reading->answer.stop_reason, "stop");
  EXPECT_TRUE(reading->answer.tool_calls.empty());
  EXPECT_FALSE(reading->usage.has_value());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], reading->assistant_message);
  EXPECT_EQ(history[0]->role, "assistant");
  ASSERT_EQ(history[0]->blocks.size(), 1u);
  EXPECT_EQ(history[0]->blocks[0].text, "Hello");
  EXPECT_EQ(event_types(),
            (std::vector<std::string>{"message_update", "message_update", "message_end"}));
  EXPECT_EQ(events[2].data,
            (json{{"content", "Hello"}, {"tool_calls", json::array()}, {"stop_reason", "stop"}}));
}

// Calls come out ordered by index, not by arrival. Pieces with the same index are joined. A call
// with no id gets "call_" plus 24 lowercase hex digits.
TEST_F(ReadAnswerStreamTest, ToolCallPiecesMergedByIndex) {
  // Index 1 arrives first and the pieces interleave; index 1 has no id.
  ScriptedChunkStream stream({
      text_chunk("Working."),
      tool_call_chunk(1, "", "write", R"({"path":)"),
      tool_call_chunk(0, "call_a", "read", R"({"path")"),
      tool_call_chunk(1, "", "", R"("b.txt"})"),
      tool_call_chunk(0, "", "", R"(: "a.txt"})"),
      finish_chunk("tool_calls"),
  });
  auto reading = read_answer_stream(stream, history, options());
  ASSERT_TRUE(reading.has_value());
  const auto& calls = reading->answer.tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_a");
  EXPECT_EQ(calls[0].name, "read");
  EXPECT_EQ(calls[0].arguments_json, R"({"path":"a.txt"})");
  EXPECT_EQ(calls[1].name, "write");
  EXPECT_EQ(calls[1].arguments_json, R"({"path":"b.txt"})");
  ASSERT_EQ(calls[1].id.size(), 5u + 24u);
  EXPECT_EQ(calls[1].id.rfind("call_", 0), 0u);
  EXPECT_EQ(calls[1].id.find_first_not_of("0123456789abcdef", 5), std::string::npos);

  // The history message holds the text block first, then one tool-use block per call in index
  // order; the end event carries the parsed arguments as JSON.
  ASSERT_EQ(history.size(), 1u);
  const auto& blocks = history[0]->blocks;
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, BlockType::kText);
  EXPECT_EQ(blocks[1].type, BlockType::kToolUse);
  EXPECT_EQ(blocks[1].id, "call_a");
  EXPECT_EQ(blocks[2].id, calls[1].id);
  EXPECT_EQ(blocks[2].input_json, R"({"path":"b.txt"})");
  const json& end = events.back().data;
  EXPECT_EQ(events.back().type, "message_end");
  EXPECT_EQ(end["tool_calls"][0]["arguments"], (json{{"path", "a.txt"}}));
  EXPECT_EQ(end["stop_reason"], "tool_calls");
}

// A call cut off by the length limit carries its parse error, and "{}" as arguments in the call,
// in the history block and in the end event.
TEST_F(ReadAnswerStreamTest, CutOffWriteCarriesParseErrorAndEmptyInput) {
  ScriptedChunkStream stream({
      tool_call_chunk(0, "call_w", "write", R"({"path": "big.md", "content": "# Title\nlots)"),
      finish_chunk("length"),
  });
  auto reading = read_answer_stream(stream, history, options());
  ASSERT_TRUE(reading.has_value());
  ASSERT_EQ(reading->answer.tool_calls.size(), 1u);
  const auto& call = reading->answer.tool_calls[0];
  ASSERT_TRUE(call.parse_error.has_value());
  EXPECT_NE(call.parse_error->find("the output token limit"), std::string::npos);
  EXPECT_NE(call.parse_error->find(kSplitWriteAdvice), std::string::npos);
  EXPECT_EQ(call.arguments_json, "{}");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]->blocks[0].input_json, "{}");
  EXPECT_EQ(events.back().data["tool_calls"][0]["_parse_error"], *call.parse_error);
  EXPECT_EQ(events.back().data["tool_calls"][0]["arguments"], json::object());
}

// Index -3 sorts before 0, so bash comes first. The garbage call keeps an empty name and a parse
// error, and both calls get generated ids. The text with bytes that are not valid text is kept as
// it came.
TEST_F(ReadAnswerStreamTest, BadModelOutputNeverFails) {
  // Arguments that are not JSON, a call without id or name, a negative index.
  ScriptedChunkStream stream({
      tool_call_chunk(0, "", "", "<<garbage>>"),
      tool_call_chunk(-3, "", "bash", "{\"command\": \"ls\"}"),
      text_chunk(std::string("\xff\xfe broken utf8")),
      finish_chunk("stop"),
  });
  auto reading = read_answer_stream(stream, history, options());
  ASSERT_TRUE(reading.has_value());
  ASSERT_EQ(reading->answer.tool_calls.size(), 2u);
  EXPECT_EQ(reading->answer.tool_calls[0].name, "bash");
  EXPECT_FALSE(reading->answer.tool_calls[0].parse_error.has_value());
  EXPECT_EQ(reading->answer.tool_calls[1].name, "");
  EXPECT_TRUE(reading->answer.tool_calls[1].parse_error.has_value());
  for (const auto& call : reading->answer.tool_calls) EXPECT_FALSE(call.id.empty());
  // The events carry the text as it came; consumers dump them with the replacing handler.
  EXPECT_NO_THROW(events.back().data.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The log names the tool and the length of the arguments (22 characters here), but none of their
// text.
TEST_F(ReadAnswerStreamTest, ParseFailureLogDoesNotQuoteArguments) {
  ScriptedChunkStream stream({tool_call_chunk(0, "c1", "web_fetch", R"({"api_key": sk-secret})")});
  std::optional<std::string> model_text;
  std::string log = testing_support::captured_log([&] {
    auto reading = read_answer_stream(stream, history, options());
    ASSERT_TRUE(reading.has_value());
    model_text = reading->answer.tool_calls[0].parse_error;
  });
  ASSERT_TRUE(model_text.has_value());
  EXPECT_EQ(model_text->rfind("Invalid JSON in tool arguments: ", 0), 0u);
  EXPECT_NE(log.find("Tool args parse failed for web_fetch (22 chars): Invalid JSON"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("last read"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-"), std::string::npos) << log;
}

// An error chunk fails the read with the message and its status. Nothing is added to history, and
// no end event follows the one update already sent.
TEST_F(ReadAnswerStreamTest, ErrorChunkFailsWithoutTrace) {
  ScriptedChunkStream stream(
      {text_chunk("partial"), testing_support::error_chunk("upstream connection reset", 502)});
  auto reading = read_answer_stream(stream, history, options());
  ASSERT_FALSE(reading.has_value());
  EXPECT_EQ(reading.error().message, "upstream connection reset (Status: 502)");
  EXPECT_TRUE(history.empty());
  EXPECT_EQ(event_types(), (std::vector<std::string>{"message_update"}));
}

// A message about the maximum context length gets the overflow tag. Code and type are appended
// when set, and an empty error gives "Unknown error".
TEST(StreamErrorTextTest, Forms) {
  LLMError overflow;
  overflow.message = "This model's maximum context length is 128000 tokens.";
  overflow.status_code = 400;
  EXPECT_EQ(stream_error_text(overflow),
            "[CONTEXT_OVERFLOW] This model's maximum context length is 128000 tokens. "
            "(Status: 400)");
  LLMError plain;
  plain.message = "bad key";
  plain.code = "invalid_api_key";
  plain.type = "auth";
  EXPECT_EQ(stream_error_text(plain), "bad key (Code: invalid_api_key, Type: auth)");
  LLMError empty;
  EXPECT_EQ(stream_error_text(empty), "Unknown error");
}

// Reasoning with no text asks for a retry: history is untouched and only the end event goes out.
// Usage is still normalised, with 50+5 = 55 and 50-0 = 50.
TEST_F(ReadAnswerStreamTest, ReasoningOnlyAnswerAsksForRetry) {
  ScriptedChunkStream stream(
      {reasoning_chunk("hmm"), finish_chunk("stop"), usage_chunk(Usage{50, 5, 0, 0, 0, 0})});
  auto reading = read_answer_stream(stream, history, options());
  ASSERT_TRUE(reading.has_value());
  EXPECT_TRUE(reading->empty_retry);
  EXPECT_TRUE(history.empty());
  EXPECT_EQ(reading->usage, (Usage{50, 5, 55, 0, 50, 1}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "message_end");
  EXPECT_EQ(events[0].data, (json{{"content", ""},
                                  {"tool_calls", json::array()},
                                  {"empty_retry", true},
                                  {"stop_reason", "stop"}}));
}

// With retries off, the reasoning is kept as a thinking block. Without a finish chunk, the end
// event's stop_reason is null.
TEST_F(ReadAnswerStreamTest, EmptyAnswerWithoutRetryKeepsReasoning) {
  ScriptedChunkStream stream({reasoning_chunk("only thoughts")});
  StreamReadOptions o = options();
  o.allow_empty_retry = false;
  auto reading = read_answer_stream(stream, history, o);
  ASSERT_TRUE(reading.has_value());
  EXPECT_FALSE(reading->empty_retry);
  EXPECT_EQ(reading->answer.text, "");
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(history[0]->blocks.size(), 1u);
  EXPECT_EQ(history[0]->blocks[0].type, BlockType::kThinking);
  EXPECT_EQ(events.back().data["stop_reason"], nullptr);
}

// A pending steering message turns an empty answer into "steered" with no events and no history.
TEST_F(ReadAnswerStreamTest, EmptyAnswerWithPendingSteeringIsSteered) {
  SteerInbox inbox;
  ASSERT_TRUE(inbox.submit("do something else").accepted());
  ScriptedChunkStream stream({finish_chunk("stop")});
  StreamReadOptions o = options();
  o.steer = &inbox;
  auto reading = read_answer_stream(stream, history, o);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->answer.stop_reason, "steered");
  EXPECT_FALSE(reading->empty_retry);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(history.empty());
}

TEST_F(ReadAnswerStreamTest, CancellationSeenAtTheSixteenthChunk) {
  auto cancel = std::make_shared<CancelEvent>();
  std::vector<StreamChunk> chunks;
  // Twenty chunks whose digits run 1 to 9, then 0, then on; the callback takes the count of chunks
  // handed out so far.
  for (int i = 1; i <= 20; ++i) chunks.push_back(text_chunk(std::to_string(i % 10)));
  // Set while chunks 9 to 16 arrive: the probe before the 16th chunk sees it.
  ScriptedChunkStream stream(std::move(chunks), [&](size_t n) {
    if (n == 10) cancel->set();
  });
  StreamReadOptions o = options();
  o.cancel = cancel.get();
  // The read fails as cancelled after 16 chunks are handed out and the stream is cancelled.
  // History keeps the first 15 digits, and the end event carries them with cancelled set.
  auto reading = read_answer_stream(stream, history, o);
  ASSERT_FALSE(reading.has_value());
  EXPECT_TRUE(is_cancelled_error(reading.error()));
  EXPECT_EQ(reading.error().message, "agent cancelled by user");
  EXPECT_EQ(stream.handed_out(), 16u);
  EXPECT_TRUE(stream.cancelled());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]->blocks[0].text, "123456789012345");  // chunk 16 unused
  EXPECT_EQ(events.back().type, "message_end");
  EXPECT_EQ(
      events.back().data,
      (json{{"content", "123456789012345"}, {"tool_calls", json::array()}, {"cancelled", true}}));
}

TEST_F(ReadAnswerStreamTest, SteeringAtAProbeAbandonsTheStream) {
  SteerInbox inbox;
  std::vector<StreamChunk> chunks;
  for (int i = 0; i < 7; ++i) chunks.push_back(text_chunk("a"));
  chunks.push_back(tool_call_chunk(0, "c1", "bash", "{}"));  // the 8th: dropped with the rest
  chunks.push_back(text_chunk("b"));
  // Steering arrives while the text chunks come in. Seven "a" are kept, the tool call and later
  // chunks are dropped, and the reading ends as "steered" with no calls; the message still goes
  // into history and stays pending in the inbox.
  ScriptedChunkStream stream(std::move(chunks), [&](size_t n) {
    if (n == 3) (void)inbox.submit("stop and summarise");
  });
  StreamReadOptions o = options();
  o.steer = &inbox;
  auto reading = read_answer_stream(stream, history, o);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->answer.text, "aaaaaaa");
  EXPECT_EQ(reading->answer.stop_reason, "steered");
  EXPECT_TRUE(reading->answer.tool_calls.empty());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], reading->assistant_message);
  EXPECT_EQ(events.back().data["steered"], true);
  EXPECT_TRUE(inbox.has_pending());  // the loop drains it
}

TEST_F(ReadAnswerStreamTest, ReasoningEventsUsageAndReplayParts) {
  StreamChunk replay = text_chunk("");
  replay.gemini_raw_parts_json = R"([{"thoughtSignature":"x"}])";
  // Two 3000-character reasoning chunks make 6000, so the stored thinking block omits 6000-4096 =
  // 1904. Of the two usage records, the last one gives 100+20 = 120.
  ScriptedChunkStream stream({
      reasoning_chunk(std::string(3000, 'r')), reasoning_chunk(std::string(3000, 's')),
      usage_chunk(Usage{1, 1, 0, 0, 0, 0}), text_chunk("<think>hidden</think>Answer"), replay,
      finish_chunk("stop"), usage_chunk(Usage{100, 20, 0, 0, 0, 0}),  // the last record wins
  });
  StreamReadOptions o = options();
  // With thinking on, each reasoning chunk is streamed as a reasoning_update; the think block
  // inside the text is still removed from the answer.
  o.enable_thinking = true;
  auto reading = read_answer_stream(stream, history, o);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->answer.text, "Answer");
  EXPECT_EQ(reading->usage, (Usage{100, 20, 120, 0, 100, 1}));
  EXPECT_EQ(event_types(), (std::vector<std::string>{"reasoning_update", "reasoning_update",
                                                     "message_update", "message_end"}));
  ASSERT_EQ(history.size(), 1u);
  const Message& message = *history[0];
  // The raw parts from the replay chunk are copied onto the stored message.
  EXPECT_EQ(message.gemini_raw_parts_json, R"([{"thoughtSignature":"x"}])");
  ASSERT_EQ(message.blocks.size(), 2u);
  EXPECT_EQ(message.blocks[0].type, BlockType::kThinking);
  EXPECT_NE(message.blocks[0].text.find("[reasoning truncated, 1904 chars omitted]"),
            std::string::npos);

  // Without thinking enabled the reasoning is kept but not streamed.
  events.clear();
  // Without thinking on, the reasoning is stored but no reasoning events are sent.
  ScriptedChunkStream quiet({reasoning_chunk("r"), text_chunk("ok")});
  ASSERT_TRUE(read_answer_stream(quiet, history, options()).has_value());
  EXPECT_EQ(event_types(), (std::vector<std::string>{"message_update", "message_end"}));
}

// The split tag is hidden on a chat channel. The answer keeps both spaces around the block, and
// only the two shown deltas and the end event are sent.
TEST_F(ReadAnswerStreamTest, SplitThinkTagAcrossChunksOnAChatChannel) {
  ScriptedChunkStream stream({text_chunk("Hello <th"), text_chunk("ink>secret</think> world")});
  auto reading = read_answer_stream(stream, history, options());
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->answer.text, "Hello  world");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data["delta"], "Hello ");
  EXPECT_EQ(events[1].data["delta"], " world");
}

// An unclosed block is sent as the last delta with its opening tag in full-width form, and the
// answer keeps it.
TEST_F(ReadAnswerStreamTest, UnclosedThinkBlockShownAtTheEnd) {
  ScriptedChunkStream stream({text_chunk("Sure. <think>draft")});
  auto reading = read_answer_stream(stream, history, options());
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->answer.text, "Sure. ＜think＞draft");
  EXPECT_EQ(events[1].data["delta"], "＜think＞draft");
}

// An emit callback that throws does not fail the read; the answer is still returned.
TEST_F(ReadAnswerStreamTest, EventCallbackFailureIsContained) {
  StreamReadOptions o;
  o.emit = [](const std::string&, const json&) { throw std::runtime_error("sink broke"); };
  ScriptedChunkStream stream({text_chunk("fine")});
  auto reading = read_answer_stream(stream, history, o);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->answer.text, "fine");
}

}  // namespace
}  // namespace kiv
