// Keeping a run's working history within the model's context window, always in whole turns (a
// user query with everything that follows it) so that a tool call is never separated from its
// result:
//   - trimming, once at the start of every run: old tool results are shortened and, when the
//     history exceeds its token budget or its turn cap, the oldest turns are handed to long-term
//     memory and dropped (the turns kept may be reduced to their text);
//   - compaction toward a budget, when a provider refused a request as too long: the history is
//     halved or reduced to text repeatedly until the estimate fits the limit the provider named.
// Dropped turns go to the memory flusher, whose summary later comes back through a callback that
// puts it in front of the first kept user text.
//
// Token counts are the Agent's character-based estimates (TrimHost), never a tokenizer.
// Threading: trimming and compaction run on the run's thread and change the working history in
// place. The summary callback runs later on the memory thread and edits one text block of a
// message that the Agent's history may share; it does so under the Agent's messages lock, so
// whoever reads block texts of a shared history from another thread takes that lock too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/agent_stream_memory.h"
#include "agent/protocol/message.h"
#include "agent/protocol/message_sanitizer.h"

namespace kiv {

// Cap of a tool result once its step is history.
inline constexpr size_t MAX_HISTORY_RESULT_CHARS = 20000;
// Trimming aims at this share of the token budget and of the turn cap.
inline constexpr double TRIM_TARGET_RATIO = 0.8;
// With fewer kept turns than this, turns are reduced to text instead of dropped.
inline constexpr size_t COMPRESS_THRESHOLD = 5;
inline constexpr int kMaxCompactionRounds = 32;
// The compaction budget is this share of what the provider leaves for input, and at least
// kMinCompactionBudget tokens.
inline constexpr double kCompactionSafetyMargin = 0.9;
inline constexpr int64_t kMinCompactionBudget = 2000;
// Turn cap when the setting `agent_max_context_turns` is absent.
inline constexpr int kDefaultMaxContextTurns = 30;

// What trimming needs of the Agent. Called on the run's thread only.
class TrimHost {
 public:
  virtual ~TrimHost() = default;
  // The Agent's token estimate of one message.
  virtual int64_t estimate_message_tokens(const Message& message) const = 0;
  // The model's total context window, and the share reserved for output (20% of it).
  virtual int64_t context_window() const = 0;
  virtual int64_t output_reserve_tokens() const = 0;
  // The manual input-token ceiling (`agent_max_context_tokens`), when set.
  virtual std::optional<int64_t> max_context_tokens() const = 0;
  // Long-term memory receiving dropped turns; null when the Agent has none.
  virtual MemoryFlusher* memory_flusher() = 0;
  // The lock that guards the Agent's history. Shared because a summary callback may outlive the
  // Agent; null means edits are not locked (histories no other thread reads).
  virtual std::shared_ptr<std::mutex> messages_lock() = 0;
};

using MessageTokenEstimator = std::function<int64_t(const Message&)>;

// The estimate of a turn (the sum over its messages) and of several turns.
int64_t turn_tokens(const Turn& turn, const MessageTokenEstimator& estimate);
int64_t turns_tokens(const std::vector<Turn>& turns, const MessageTokenEstimator& estimate);
// The messages of the turns, in order.
MessageList flatten_turns(const std::vector<Turn>& turns);

// Shortens, in place, every tool result longer than MAX_HISTORY_RESULT_CHARS characters in the
// user messages before the current turn (which starts at the last user message with text) to
// its first MAX_HISTORY_RESULT_CHARS characters and a notice naming the full length. Answers how
// many were shortened. The caller guards a shared history.
int truncate_historical_tool_results(MessageList& messages);

struct TurnSplit {
  std::vector<Turn> kept;       // in their order
  std::vector<Turn> discarded;  // the older rest, oldest first
};

// Keeps turns from the newest backwards while the running total stays within `budget`; the first
// turn that does not fit ends the walk (older turns that would fit are discarded too). The newest
// turn is always kept.
TurnSplit token_budget_trim(const std::vector<Turn>& turns, int64_t budget,
                            const MessageTokenEstimator& estimate);

// The input budget for compaction after the provider's failure text: the window named by
// "maximum context length is N tokens" (else `context_window`), less the completion named by
// "N in the completion" (else `output_reserve`), less `system_tokens`, times
// kCompactionSafetyMargin; at least kMinCompactionBudget.
int64_t overflow_input_budget(std::string_view failure_text, int64_t context_window,
                              int64_t output_reserve, int64_t system_tokens);

// The callback that puts a summary of `discarded` turns in front of the first user text block of
// the `kept` turns, or an empty function when the kept turns have no such block. It remembers
// that block and its text now; called with a summary (not blank), it sets the block's text to
// build_compaction_summary_text(summary, number of discarded turns, remembered text) under
// `messages_lock` (when given). Safe to call from any thread, also after the history and the
// Agent are gone; never throws.
ContextSummaryCallback build_context_summary_callback(const std::vector<Turn>& discarded,
                                                      const std::vector<Turn>& kept,
                                                      std::shared_ptr<std::mutex> messages_lock);

// Trimming and compaction of one run's working history. Holds the run's system prompt (its
// estimate counts against every budget) and turn cap.
class HistoryTrimmer {
 public:
  // `host` is borrowed and may be null (no Agent: nothing is trimmed or compacted).
  HistoryTrimmer(TrimHost* host, std::string system_prompt,
                 int max_context_turns = kDefaultMaxContextTurns);

  // Run-start trimming of `messages` (in place): historical tool results shortened, then, when
  // the history exceeds the token limit or the turn cap, the oldest turns handed to memory
  // (reason "trim", with the summary callback for the kept turns) and dropped, and the kept turns
  // reduced to text when few remain and they still do not fit. A history that cannot be brought
  // within budget is left as large as it is.
  void trim_messages(MessageList& messages);

  // Compaction after an overflow failure: answers true when `messages` was replaced (in place)
  // by a shorter history worth another attempt; false leaves it unchanged (the caller then
  // resets the context). Turns dropped by halving go to memory (reason "overflow").
  bool smart_compact_to_budget(MessageList& messages, std::string_view failure_text);

  // overflow_input_budget with the host's window, reserve and this run's system estimate.
  int64_t overflow_input_budget(std::string_view failure_text) const;
  // The estimate of the system prompt (as one message whose content is the prompt text).
  int64_t system_tokens() const;
  // The run's system prompt, as given.
  const std::string& system_prompt() const { return *system_prompt_; }

 private:
  int64_t estimate(const Message& message) const;
  MessageTokenEstimator estimator() const;
  void hand_to_memory(const std::vector<Turn>& discarded, const std::vector<Turn>& kept,
                      std::string_view reason);

  TrimHost* host_;
  // Shared with the other runs that have the same prompt (an agent keeps its latest run, and the
  // conversations' agents usually have equal prompts).
  std::shared_ptr<const std::string> system_prompt_;
  int max_context_turns_;
};

}  // namespace kiv
