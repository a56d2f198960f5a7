#include "agent/protocol/agent_stream_trim.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/message_sanitizer.h"
#include "common/utf8.h"
#include "support/test_env.h"

namespace kiv {
namespace {

// A memory flusher that keeps what it was given and hands the summary back when told to.
class TrimMemory : public MemoryFlusher {
 public:
  struct Call {
    MessageList messages;
    std::string reason;
    int max_messages;
    bool had_user;
    ContextSummaryCallback on_summary;
  };
  bool flush_memory(const MessageList& messages, const std::optional<std::string>& user_id,
                    std::string_view reason, int max_messages,
                    ContextSummaryCallback on_summary) override {
    calls.push_back(
        {messages, std::string(reason), max_messages, user_id.has_value(), std::move(on_summary)});
    return true;
  }
  std::vector<Call> calls;
};

// Estimates: a quarter token per byte plus one per text, fixed amounts per tool block.
int64_t text_tokens(const std::string& text) {
  return text.empty() ? 0 : static_cast<int64_t>(text.size()) / 4 + 1;
}

class FakeAgent : public TrimHost {
 public:
  int64_t estimate_message_tokens(const Message& message) const override {
    if (message.plain_text) return std::max<int64_t>(1, text_tokens(message.text));
    int64_t total = 0;
    for (const auto& block : message.blocks) {
      switch (block.type) {
        case BlockType::kText:
          total += text_tokens(block.text);
          break;
        case BlockType::kToolUse:
          total += 50 + text_tokens(block.input_json);
          break;
        case BlockType::kToolResult:
          total += 30 + text_tokens(block.text);
          break;
        default:
          total += 10;
      }
    }
    return std::max<int64_t>(1, total);
  }
  int64_t context_window() const override { return window; }
  int64_t output_reserve_tokens() const override { return window / 5; }
  std::optional<int64_t> max_context_tokens() const override { return manual_limit; }
  MemoryFlusher* memory_flusher() override { return with_memory ? &memory : nullptr; }
  std::shared_ptr<std::mutex> messages_lock() override { return lock; }

  int64_t window = 128000;
  std::optional<int64_t> manual_limit;
  bool with_memory = true;
  TrimMemory memory;
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

// One turn: a query, an assistant tool call, its result and a final answer.
void add_turn(MessageList& history, int n, const std::string& result = "ok") {
  std::string id = "call_" + std::to_string(n);
  history.push_back(make_user_text_message("question " + std::to_string(n)));
  history.push_back(make_message(
      "assistant", {ContentBlock::make_text("looking"), ContentBlock::make_tool_use(id, "read")}));
  history.push_back(make_message("user", {ContentBlock::make_tool_result(id, result)}));
  history.push_back(
      make_message("assistant", {ContentBlock::make_text("answer " + std::to_string(n))}));
}

MessageList history_of(int turns) {
  MessageList history;
  for (int i = 1; i <= turns; ++i) add_turn(history, i);
  return history;
}

TEST(TrimTest, FortyTurnsWithACapOfThirtyKeepTwentyFour) {
  FakeAgent agent;
  MessageList history = history_of(40);
  const MessageList original = history;
  HistoryTrimmer trimmer(&agent, "system prompt", 30);
  trimmer.trim_messages(history);

  ASSERT_EQ(history.size(), 24u * 4);
  // The newest 24 turns, the same message objects.
  EXPECT_TRUE(std::equal(history.begin(), history.end(), original.end() - 24 * 4));
  ASSERT_EQ(agent.memory.calls.size(), 1u);
  const auto& call = agent.memory.calls[0];
  EXPECT_EQ(call.reason, "trim");
  EXPECT_EQ(call.max_messages, 0);
  EXPECT_FALSE(call.had_user);
  ASSERT_EQ(call.messages.size(), 16u * 4);
  EXPECT_TRUE(std::equal(call.messages.begin(), call.messages.end(), original.begin()));
  EXPECT_EQ(text_of(*call.messages[0]), "question 1");  // oldest first
  EXPECT_TRUE(static_cast<bool>(call.on_summary));
}

TEST(TrimTest, HistoryWithinBudgetAndCapIsLeftAlone) {
  FakeAgent agent;
  MessageList history = history_of(10);
  const MessageList original = history;
  HistoryTrimmer(&agent, "system", 30).trim_messages(history);
  EXPECT_EQ(history, original);
  EXPECT_TRUE(agent.memory.calls.empty());
  // No Agent: nothing at all.
  HistoryTrimmer(nullptr, "system", 1).trim_messages(history);
  EXPECT_EQ(history, original);
}

TEST(TrimTest, OneHugeTurnIsSentAsItIs) {
  FakeAgent agent;
  agent.window = 1000;
  MessageList history;
  history.push_back(make_user_text_message(std::string(20000, 'q')));
  const MessageList original = history;
  HistoryTrimmer(&agent, "system", 30).trim_messages(history);
  EXPECT_EQ(history, original);
  EXPECT_EQ(history[0]->blocks[0].text.size(), 20000u);
  EXPECT_TRUE(agent.memory.calls.empty());
}

TEST(TrimTest, SystemPromptAboveTheLimitKeepsTheReducedPreviousTurn) {
  FakeAgent agent;
  agent.window = 1000;  // token limit 800
  MessageList history = history_of(5);
  const MessageList original = history;
  std::string log = testing_support::captured_log(
      [&] { HistoryTrimmer(&agent, std::string(4000, 's'), 30).trim_messages(history); });
  EXPECT_NE(log.find("[Agent] System prompt (~1001 tok) alone exceeds the context budget (800 "
                     "tok); keeping only the previous turn."),
            std::string::npos)
      << log;
  // The previous turn reduced to its text (two fresh messages), then the newest turn as it was.
  ASSERT_EQ(history.size(), 2u + 4u);
  EXPECT_EQ(text_of(*history[0]), "question 4");
  EXPECT_NE(history[0], original[12]);
  EXPECT_EQ(history[1]->role, "assistant");
  EXPECT_EQ(history[1]->blocks[0].text, "answer 4");
  EXPECT_TRUE(std::equal(history.begin() + 2, history.end(), original.end() - 4));
  // The three oldest turns went to memory.
  ASSERT_EQ(agent.memory.calls.size(), 1u);
  EXPECT_EQ(agent.memory.calls[0].messages.size(), 3u * 4);
}

TEST(TrimTest, FewKeptTurnsOverTheLimitAreReducedToText) {
  FakeAgent agent;
  agent.window = 2000;  // token limit 1600, target budget about 1280
  MessageList history;
  add_turn(history, 1, std::string(2000, 'a'));  // about 580 tokens
  add_turn(history, 2, std::string(2000, 'b'));
  add_turn(history, 3, std::string(5000, 'c'));  // about 1330 tokens: alone over the target
  HistoryTrimmer(&agent, "sys", 30).trim_messages(history);
  // Newest kept, previous reduced to text; the first turn to memory.
  ASSERT_EQ(agent.memory.calls.size(), 1u);
  EXPECT_EQ(agent.memory.calls[0].messages.size(), 4u);
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(text_of(*history[0]), "question 2");

  // A previous turn that reduces to nothing: the newest turn alone is kept, and, still over the
  // limit, reduced to its text.
  FakeAgent small;
  small.window = 1000;  // limit 800
  MessageList three;
  add_turn(three, 1);
  three.push_back(make_user_text_message("   "));
  three.push_back(make_message("assistant", {ContentBlock::make_tool_use("c2", "bash")}));
  three.push_back(make_message("user", {ContentBlock::make_tool_result("c2", "done")}));
  add_turn(three, 3);
  three[three.size() - 4]->blocks[0].text = std::string(4000, 'q');  // about 1000 tokens
  std::string log = testing_support::captured_log(
      [&] { HistoryTrimmer(&small, "sys", 30).trim_messages(three); });
  EXPECT_NE(log.find("📦 Context tokens exceeded"), std::string::npos) << log;
  EXPECT_NE(log.find("💾 Context trim: 3 turns"), std::string::npos) << log;
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0]->blocks[0].text, std::string(4000, 'q'));
  for (const auto& message : three) {
    EXPECT_FALSE(has_tool_use(*message) || has_tool_result(*message));
  }
  ASSERT_EQ(small.memory.calls.size(), 1u);
  EXPECT_EQ(small.memory.calls[0].messages.size(), 4u);
}

TEST(TrimTest, HistoricalToolResultsAreShortened) {
  MessageList history;
  add_turn(history, 1, std::string(30000, 'x'));
  // The current turn: its query, a call and a result of the same size.
  add_turn(history, 2, std::string(30000, 'y'));
  history.resize(history.size() - 1);  // the run is still in its tool step
  int cut = truncate_historical_tool_results(history);
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(history[2]->blocks[0].text,
            std::string(20000, 'x') + "\n\n[Historical output truncated: 30000 -> 20000 chars]");
  EXPECT_EQ(history[6]->blocks[0].text.size(), 30000u);

  // Characters, not bytes: a result of `count` two-byte characters before the current turn.
  auto wide_history = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "é";
    MessageList list;
    list.push_back(make_user_text_message("q"));
    list.push_back(make_message("user", {ContentBlock::make_tool_result("c", text)}));
    list.push_back(make_user_text_message("now"));
    return std::make_pair(list, text);
  };
  auto [wide, wide_text] = wide_history(20001);
  EXPECT_EQ(truncate_historical_tool_results(wide), 1);
  EXPECT_EQ(utf8::length(wide[1]->blocks[0].text),
            20000u + std::string("\n\n[Historical output truncated: 20001 -> 20000 chars]").size());
  // More bytes than the limit but not more characters: kept whole.
  auto [fits, within] = wide_history(20000);
  EXPECT_EQ(truncate_historical_tool_results(fits), 0);
  EXPECT_EQ(fits[1]->blocks[0].text, within);
}

TEST(TokenBudgetTrimTest, WalkStopsAtTheFirstTurnThatDoesNotFit) {
  auto estimate = [](const Message& m) { return static_cast<int64_t>(text_of(m).size()); };
  auto turn = [](size_t size) { return Turn{{make_user_text_message(std::string(size, 't'))}}; };
  std::vector<Turn> turns = {turn(1), turn(50), turn(10), turn(10)};
  TurnSplit split = token_budget_trim(turns, 30, estimate);
  ASSERT_EQ(split.kept.size(), 2u);  // the oldest would fit but the walk ended at 50
  EXPECT_EQ(split.kept[0].messages, turns[2].messages);
  ASSERT_EQ(split.discarded.size(), 2u);
  EXPECT_EQ(split.discarded[0].messages, turns[0].messages);

  TurnSplit huge = token_budget_trim({turn(5), turn(100)}, 10, estimate);
  ASSERT_EQ(huge.kept.size(), 1u);  // the newest is always kept
  EXPECT_EQ(huge.discarded.size(), 1u);
  EXPECT_TRUE(token_budget_trim({}, 10, estimate).kept.empty());
}

TEST(OverflowBudgetTest, ReadsTheProvidersNumbers) {
  struct Case {
    std::string text;
    int64_t expected;
  } cases[] = {
      {"This model's maximum context length is 128000 tokens. However, you requested 130000 "
       "tokens (125904 in the messages, 4096 in the completion).",
       static_cast<int64_t>((128000 - 4096 - 100) * 0.9)},
      {"Maximum Context Length Is  32000tokens", static_cast<int64_t>((32000 - 20000 - 100) * 0.9)},
      // Nothing named: the Agent's window and reserve.
      {"prompt is too long", static_cast<int64_t>((100000 - 20000 - 100) * 0.9)},
      // "is" without a number, then a real one later.
      {"maximum context length is unknown; maximum context length is 9000 tokens, 500 in the "
       "completion",
       static_cast<int64_t>((9000 - 500 - 100) * 0.9)},
      // A tiny remainder is raised to the floor.
      {"maximum context length is 3000 tokens", 2000},
      {"maximum context length is 99999999999999999999999 tokens", 0},
  };
  for (const auto& c : cases) {
    int64_t budget = overflow_input_budget(c.text, 100000, 20000, 100);
    if (c.expected == 0) {
      EXPECT_GT(budget, 2000) << c.text;  // saturated, never wrapped
    } else {
      EXPECT_EQ(budget, c.expected) << c.text;
    }
  }
}

TEST(SmartCompactTest, EightTurnsHalvedThenReducedThenDropped) {
  FakeAgent agent;
  agent.window = 4000;
  MessageList history;
  for (int i = 1; i <= 8; ++i) add_turn(history, i, std::string(4000, 'r'));  // ~1100 each
  const MessageList original = history;
  HistoryTrimmer trimmer(&agent, "sys", 30);
  // The budget is the floor of 2000: halving leaves about 4400, the text of four turns fits.
  bool reduced = trimmer.smart_compact_to_budget(history, "maximum context length is 3000 tokens");
  EXPECT_TRUE(reduced);
  ASSERT_EQ(agent.memory.calls.size(), 1u);
  EXPECT_EQ(agent.memory.calls[0].reason, "overflow");
  EXPECT_EQ(agent.memory.calls[0].messages.size(), 4u * 4);
  EXPECT_TRUE(std::equal(agent.memory.calls[0].messages.begin(),
                         agent.memory.calls[0].messages.end(), original.begin()));
  // The newest four turns reduced to text fit the floor budget of 2000.
  auto turns = identify_complete_turns(history);
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(text_of(*history[0]), "question 5");
  for (const auto& message : history) EXPECT_FALSE(has_tool_result(*message));
}

TEST(SmartCompactTest, DropsOldestTurnsWhenTextStillDoesNotFit) {
  FakeAgent agent;
  MessageList history;
  // Text-only turns of about 1500 tokens each: reducing changes nothing, so turns are dropped.
  for (int i = 0; i < 4; ++i) {
    history.push_back(make_user_text_message(std::string(6000, 'q')));
    history.push_back(make_message("assistant", {ContentBlock::make_text("a")}));
  }
  const MessagePtr newest = history[6];
  HistoryTrimmer trimmer(&agent, "", 30);
  ASSERT_TRUE(trimmer.smart_compact_to_budget(history, "maximum context length is 3000 tokens"));
  ASSERT_EQ(history.size(), 2u);  // one turn left: the newest (its reduced copy)
  EXPECT_EQ(text_of(*history[0]), text_of(*newest));
  EXPECT_TRUE(agent.memory.calls.empty());
}

TEST(SmartCompactTest, SingleTextTurnCannotBeReduced) {
  FakeAgent agent;
  MessageList history;
  history.push_back(make_user_text_message(std::string(400000, 'q')));
  history.push_back(make_message("assistant", {ContentBlock::make_text("a")}));
  const MessageList original = history;
  HistoryTrimmer trimmer(&agent, "", 30);
  EXPECT_FALSE(trimmer.smart_compact_to_budget(history, "context length exceeded"));
  EXPECT_EQ(history, original);
  MessageList empty;
  EXPECT_FALSE(trimmer.smart_compact_to_budget(empty, "context length exceeded"));
  EXPECT_FALSE(HistoryTrimmer(nullptr, "", 30).smart_compact_to_budget(history, "x"));
}

TEST(SummaryCallbackTest, InjectsBeforeTheFirstKeptUserText) {
  FakeAgent agent;
  MessageList history = history_of(40);
  HistoryTrimmer(&agent, "system", 30).trim_messages(history);
  ASSERT_EQ(agent.memory.calls.size(), 1u);
  ContextSummaryCallback callback = agent.memory.calls[0].on_summary;
  ASSERT_TRUE(static_cast<bool>(callback));

  callback("   \n ");  // blank: nothing changes
  EXPECT_EQ(history[0]->blocks[0].text, "question 17");

  // The run has ended and its history is gone; the Agent's copy shares the message.
  MessageList agent_history = history;
  history.clear();
  callback("User asked sixteen questions.");
  EXPECT_EQ(agent_history[0]->blocks[0].text,
            build_compaction_summary_text("User asked sixteen questions.", 16, "question 17"));
  EXPECT_EQ(agent_history[0]->blocks[0].text.rfind("[System: Previous conversation summary", 0),
            0u);
}

TEST(SummaryCallbackTest, EditsUnderTheMessagesLock) {
  auto lock = std::make_shared<std::mutex>();
  MessageList history = history_of(3);
  std::vector<Turn> turns = identify_complete_turns(history);
  std::vector<Turn> discarded(turns.begin(), turns.begin() + 1);
  std::vector<Turn> kept(turns.begin() + 1, turns.end());
  ContextSummaryCallback callback = build_context_summary_callback(discarded, kept, lock);
  ASSERT_TRUE(static_cast<bool>(callback));

  std::thread memory_thread;
  {
    std::lock_guard<std::mutex> reader(*lock);
    memory_thread = std::thread([&] { callback("summary"); });
    // While the reader holds the lock the block keeps its text.
    EXPECT_EQ(kept[0].messages[0]->blocks[0].text, "question 2");
  }
  memory_thread.join();
  std::lock_guard<std::mutex> reader(*lock);
  EXPECT_EQ(kept[0].messages[0]->blocks[0].text,
            build_compaction_summary_text("summary", 1, "question 2"));
}

TEST(SummaryCallbackTest, FindsTheBlockAfterTheListWasRebuiltAndSkipsNoText) {
  MessageList history = history_of(2);
  std::vector<Turn> turns = identify_complete_turns(history);
  auto callback = build_context_summary_callback({turns[0]}, {turns[1]}, nullptr);
  // A repair put a block in front of the text block.
  auto& blocks = turns[1].messages[0]->blocks;
  blocks.insert(blocks.begin(), ContentBlock::make_tool_result("x", "r"));
  callback("s");
  EXPECT_EQ(blocks[1].text, build_compaction_summary_text("s", 1, "question 2"));

  // Kept turns without a user text block: no callback.
  MessageList plain = {make_plain_message("user", "plain"),
                       make_message("assistant", {ContentBlock::make_text("a")})};
  EXPECT_FALSE(static_cast<bool>(
      build_context_summary_callback({}, identify_complete_turns(plain), nullptr)));
  EXPECT_FALSE(static_cast<bool>(build_context_summary_callback({}, {}, nullptr)));
}

}  // namespace
}  // namespace kiv
