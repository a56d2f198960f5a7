/*
 * Fits a history that is grouped into turns into a model's context window. Free functions estimate
 * the tokens of turns, cut long tool results in older messages, split turns against a token
 * budget, and work out a budget from an overflow failure text. HistoryTrimmer connects these to a
 * TrimHost, which supplies the window, the output reserve, the token estimator, the messages lock
 * and the memory flusher. trim_messages enforces the token and turn caps before a request.
 * smart_compact_to_budget runs after an overflow failure and halves the turns, reduces them to
 * text or drops them over a bounded number of rounds. Discarded turns go to the memory flusher
 * with a callback that later writes a summary into the first kept user text block.
 */
#include "agent/protocol/agent_stream_trim.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <utility>

#include "common/log.h"
#include "common/shared_copy.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {

namespace {

// Reads the digits [begin, end) as a count, saturating far above any context window.
int64_t read_count(std::string_view digits) {
  // Dividing by 16 keeps value * 10 + 9 below the int64 maximum: a value is returned as soon as it
  // passes kMax, so the next multiply never overflows.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 16;
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kMax) return kMax;
  }
  return value;
}

// N of the first "maximum context length is<space>N<space?>tokens".
std::optional<int64_t> reported_window(std::string_view lower) {
  constexpr std::string_view kPhrase = "maximum context length is";
  for (size_t at = lower.find(kPhrase); at != std::string_view::npos;
       at = lower.find(kPhrase, at + 1)) {
    size_t pos = at + kPhrase.size();
    size_t spaces = pos;
    while (pos < lower.size() && is_ascii_space(lower[pos])) ++pos;
    // A phrase with no whitespace after it, or no digits after that, is skipped and the next
    // occurrence is searched. For example, "maximum context length is 8192 tokens" gives 8192.
    if (pos == spaces) continue;
    size_t digits = pos;
    while (pos < lower.size() && is_ascii_digit(lower[pos])) ++pos;
    if (pos == digits) continue;
    std::string_view number = lower.substr(digits, pos - digits);
    while (pos < lower.size() && is_ascii_space(lower[pos])) ++pos;
    // substr clamps at the end of the text, so a number followed only by a cut-off "tok" does not
    // match.
    if (lower.substr(pos, 6) == "tokens") return read_count(number);
  }
  return std::nullopt;
}

// N of the first "N<space>in the completion".
std::optional<int64_t> reported_completion(std::string_view lower) {
  constexpr std::string_view kPhrase = "in the completion";
  for (size_t at = lower.find(kPhrase); at != std::string_view::npos;
       at = lower.find(kPhrase, at + 1)) {
    // Scans backward from the phrase: at least one space, then the digits right before it. For
    // example, "4096 in the completion" gives 4096.
    size_t end = at;
    while (end > 0 && is_ascii_space(lower[end - 1])) --end;
    if (end == at) continue;
    size_t begin = end;
    while (begin > 0 && is_ascii_digit(lower[begin - 1])) --begin;
    if (begin == end) continue;
    return read_count(lower.substr(begin, end - begin));
  }
  return std::nullopt;
}

// Turns that reduce to no messages at all are dropped rather than kept empty.
std::vector<Turn> reduce_turns_to_text(const std::vector<Turn>& turns) {
  std::vector<Turn> out;
  for (const auto& turn : turns) {
    Turn reduced = compress_turn_to_text_only(turn);
    if (!reduced.messages.empty()) out.push_back(std::move(reduced));
  }
  return out;
}

bool has_messages(const std::vector<Turn>& turns) {
  return std::any_of(turns.begin(), turns.end(),
                     [](const Turn& turn) { return !turn.messages.empty(); });
}

}  // namespace

int64_t turn_tokens(const Turn& turn, const MessageTokenEstimator& estimate) {
  int64_t total = 0;
  for (const auto& message : turn.messages) {
    if (message) total += estimate(*message);
  }
  return total;
}

int64_t turns_tokens(const std::vector<Turn>& turns, const MessageTokenEstimator& estimate) {
  int64_t total = 0;
  for (const auto& turn : turns) total += turn_tokens(turn, estimate);
  return total;
}

MessageList flatten_turns(const std::vector<Turn>& turns) {
  MessageList out;
  for (const auto& turn : turns) out.insert(out.end(), turn.messages.begin(), turn.messages.end());
  return out;
}

// The last user message with text, whether plain text or a text block, marks the current request.
// Only tool results in user messages before it are shortened, and the count of shortened results
// is returned. With fewer than two messages, or no such user message, nothing changes.
int truncate_historical_tool_results(MessageList& messages) {
  if (messages.size() < 2) return 0;
  size_t current = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    const auto& message = messages[i];
    if (message && message->role == "user" &&
        (message->plain_text ? true : has_text_block(*message))) {
      current = i;
      break;
    }
  }
  if (current == messages.size()) return 0;

  int truncated = 0;
  for (size_t i = 0; i < current; ++i) {
    const auto& message = messages[i];
    if (!message || message->role != "user" || message->plain_text) continue;
    for (auto& block : message->blocks) {
      if (block.type != BlockType::kToolResult) continue;
      // A text has no more characters than bytes: most results are cut short without counting.
      if (block.text.size() <= MAX_HISTORY_RESULT_CHARS) continue;
      size_t length = utf8::length(block.text);
      if (length <= MAX_HISTORY_RESULT_CHARS) continue;
      // The first MAX_HISTORY_RESULT_CHARS characters are kept on a UTF-8 boundary, followed by a
      // note that gives the original length in characters.
      std::string cut(utf8::prefix(block.text, MAX_HISTORY_RESULT_CHARS));
      cut += "\n\n[Historical output truncated: " + std::to_string(length) + " -> " +
             std::to_string(MAX_HISTORY_RESULT_CHARS) + " chars]";
      block.text = std::move(cut);
      ++truncated;
    }
  }
  if (truncated > 0) {
    LOG_INFO("📎 Truncated {} historical tool result(s) to {} chars", truncated,
             MAX_HISTORY_RESULT_CHARS);
  }
  return truncated;
}

// Walks back from the newest turn and adds older turns while the sum stays within the budget; the
// newest turn is kept even when it alone is over budget. For example, with budget 100 and turn
// tokens [50, 40, 30] from oldest to newest: 30, then 70, then 120 is over, so the last two turns
// are kept and the first is discarded.
TurnSplit token_budget_trim(const std::vector<Turn>& turns, int64_t budget,
                            const MessageTokenEstimator& estimate) {
  TurnSplit split;
  if (turns.empty()) return split;
  size_t first_kept = turns.size() - 1;  // the newest turn is always kept
  int64_t total = turn_tokens(turns.back(), estimate);
  while (first_kept > 0) {
    int64_t next = total + turn_tokens(turns[first_kept - 1], estimate);
    if (next > budget) break;
    total = next;
    --first_kept;
  }
  split.discarded.assign(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(first_kept));
  split.kept.assign(turns.begin() + static_cast<std::ptrdiff_t>(first_kept), turns.end());
  return split;
}

// Numbers reported in the failure text take precedence over the configured window and reserve. For
// example, a reported window of 8192, a reported completion of 1000 and 500 system tokens give
// room 6692, which is scaled by kCompactionSafetyMargin. A negative room falls to
// kMinCompactionBudget.
int64_t overflow_input_budget(std::string_view failure_text, int64_t context_window,
                              int64_t output_reserve, int64_t system_tokens) {
  std::string lower = ascii_lower(failure_text);
  int64_t window = reported_window(lower).value_or(context_window);
  int64_t completion = reported_completion(lower).value_or(output_reserve);
  double room = static_cast<double>(window - completion - system_tokens);
  auto budget = static_cast<int64_t>(room * kCompactionSafetyMargin);
  return std::max(budget, kMinCompactionBudget);
}

ContextSummaryCallback build_context_summary_callback(const std::vector<Turn>& discarded,
                                                      const std::vector<Turn>& kept,
                                                      std::shared_ptr<std::mutex> messages_lock) {
  MessagePtr target;
  size_t index = 0;
  for (const auto& turn : kept) {
    for (const auto& message : turn.messages) {
      // Once a target is found, `target ||` skips the remaining messages, because the break below
      // only leaves the block loop. The target is the first text block of the first kept non-plain
      // user message.
      if (target || !message || message->role != "user" || message->plain_text) continue;
      for (size_t i = 0; i < message->blocks.size(); ++i) {
        if (message->blocks[i].type == BlockType::kText) {
          target = message;
          index = i;
          break;
        }
      }
    }
  }
  if (!target) return nullptr;

  // The text is captured when the callback is built, so the summary is combined with that text,
  // not with any later edit of the block.
  std::string original = target->blocks[index].text;
  int turn_count = static_cast<int>(discarded.size());
  return [target, index, original = std::move(original), turn_count,
          lock = std::move(messages_lock)](const std::string& summary) noexcept {
    try {
      // A blank summary leaves the message as it is. The lambda is noexcept, so the catches below
      // log every failure instead of letting it escape.
      if (strip_whitespace(summary).empty()) return;
      std::unique_lock<std::mutex> guard;
      if (lock) guard = std::unique_lock<std::mutex>(*lock);
      // The block list may have been rebuilt since (a repair prepends blocks); find the text
      // block again rather than trusting a stale position.
      ContentBlock* block = nullptr;
      if (!target->plain_text) {
        if (index < target->blocks.size() && target->blocks[index].type == BlockType::kText) {
          block = &target->blocks[index];
        } else {
          for (auto& candidate : target->blocks) {
            if (candidate.type == BlockType::kText) {
              block = &candidate;
              break;
            }
          }
        }
      }
      if (block == nullptr) {
        LOG_DEBUG("[Agent] context summary dropped: its user message has no text block any more");
        return;
      }
      block->text = build_compaction_summary_text(summary, turn_count, original);
      LOG_INFO("📝 Context summary injected ({} chars, {} turns)", utf8::length(summary),
               turn_count);
    } catch (const std::exception& e) {
      LOG_WARNING("[Agent] context summary injection failed: {}", e.what());
    } catch (...) {
      LOG_WARNING("[Agent] context summary injection failed");
    }
  };
}

// ---- HistoryTrimmer --------------------------------------------------------------------------

HistoryTrimmer::HistoryTrimmer(TrimHost* host, std::string system_prompt, int max_context_turns)
    : host_(host),
      system_prompt_(shared_copy_of(system_prompt)),
      max_context_turns_(max_context_turns) {}

// Without a host, every estimate is 0.
int64_t HistoryTrimmer::estimate(const Message& message) const {
  return host_ != nullptr ? host_->estimate_message_tokens(message) : 0;
}

MessageTokenEstimator HistoryTrimmer::estimator() const {
  // The estimator captures this, so it must not outlive the trimmer.
  return [this](const Message& message) { return estimate(message); };
}

// The system prompt is estimated as if it were a plain-text system message, so it is counted like
// any other message.
int64_t HistoryTrimmer::system_tokens() const {
  Message system;
  system.role = "system";
  system.plain_text = true;
  system.text = *system_prompt_;
  return estimate(system);
}

int64_t HistoryTrimmer::overflow_input_budget(std::string_view failure_text) const {
  if (host_ == nullptr) return kMinCompactionBudget;
  return kiv::overflow_input_budget(failure_text, host_->context_window(),
                                    host_->output_reserve_tokens(), system_tokens());
}

// Callers have already checked host_. Nothing is flushed when there is no flusher or when the
// discarded turns hold no messages.
void HistoryTrimmer::hand_to_memory(const std::vector<Turn>& discarded,
                                    const std::vector<Turn>& kept, std::string_view reason) {
  MemoryFlusher* memory = host_->memory_flusher();
  if (memory == nullptr || !has_messages(discarded)) return;
  try {
    memory->flush_memory(flatten_turns(discarded), std::nullopt, reason, 0,
                         build_context_summary_callback(discarded, kept, host_->messages_lock()));
  } catch (const std::exception& e) {
    LOG_WARNING("[Agent] memory flush ({}) failed: {}", reason, e.what());
  }
}

void HistoryTrimmer::trim_messages(MessageList& messages) {
  if (host_ == nullptr || messages.empty()) return;
  {
    std::shared_ptr<std::mutex> lock = host_->messages_lock();
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock<std::mutex>(*lock);
    // The lock is held only here, because truncation edits shared blocks in place; the later steps
    // build a new list instead.
    truncate_historical_tool_results(messages);
  }

  std::vector<Turn> turns = identify_complete_turns(messages);
  if (turns.empty()) return;
  const MessageTokenEstimator est = estimator();

  const int64_t window = host_->context_window();
  // The ceiling is at least 1, and a manual max_context_tokens can only lower it.
  const int64_t ceiling = std::max<int64_t>(1, window - host_->output_reserve_tokens());
  std::optional<int64_t> manual = host_->max_context_tokens();
  const int64_t token_limit = manual ? std::min(*manual, ceiling) : ceiling;
  const int64_t system = system_tokens();
  const int64_t budget = token_limit - system;
  const int64_t total_before = turns_tokens(turns, est);

  // Nothing is trimmed while both the token limit and the turn cap hold.
  if (total_before + system <= token_limit &&
      static_cast<int64_t>(turns.size()) <= max_context_turns_) {
    return;
  }

  // The split aims below the limit by TRIM_TARGET_RATIO, for both tokens and turns, so that one
  // new turn does not trigger another trim right away.
  const auto target_budget = static_cast<int64_t>(static_cast<double>(budget) * TRIM_TARGET_RATIO);
  const auto target_turns = std::max<int64_t>(
      1, static_cast<int64_t>(static_cast<double>(max_context_turns_) * TRIM_TARGET_RATIO));

  TurnSplit split = token_budget_trim(turns, target_budget, est);
  // A budget of zero or less leaves only the newest turn after the split; the block below then
  // adds the previous turn back as text only.
  if (budget <= 0) {
    LOG_WARNING(
        "[Agent] System prompt (~{} tok) alone exceeds the context budget ({} tok); keeping only "
        "the previous turn. Shrink the injected workspace files or raise "
        "agent_max_context_tokens.",
        system, token_limit);
  }

  bool reduced_previous = false;
  // When fewer than two turns fit, the kept set becomes the previous turn reduced to text plus the
  // newest turn, and all older turns are discarded. For example, with 5 turns of which only the
  // newest fits, turns 1–3 are discarded and a text-only turn 4 plus turn 5 are kept.
  if (split.kept.size() < 2 && turns.size() >= 2) {
    Turn previous = compress_turn_to_text_only(turns[turns.size() - 2]);
    split.kept.clear();
    if (!previous.messages.empty()) {
      split.kept.push_back(std::move(previous));
      reduced_previous = true;
    }
    split.kept.push_back(turns.back());
    split.discarded.assign(turns.begin(), turns.end() - 2);
  }

  // The turn cap drops the oldest kept turns first, moving them to the end of the discarded list
  // in their order.
  if (static_cast<int64_t>(split.kept.size()) > target_turns) {
    size_t excess = split.kept.size() - static_cast<size_t>(target_turns);
    split.discarded.insert(split.discarded.end(), split.kept.begin(),
                           split.kept.begin() + static_cast<std::ptrdiff_t>(excess));
    split.kept.erase(split.kept.begin(), split.kept.begin() + static_cast<std::ptrdiff_t>(excess));
  }

  // When nothing was discarded or reduced, the messages stay as they are.
  if (split.discarded.empty() && !reduced_previous) return;

  // A small kept set that is still over the limit has every turn reduced to text.
  if (!reduced_previous && split.kept.size() < COMPRESS_THRESHOLD) {
    int64_t kept_before = turns_tokens(split.kept, est);
    if (kept_before + system > token_limit) {
      split.kept = reduce_turns_to_text(split.kept);
      int64_t kept_after = turns_tokens(split.kept, est);
      LOG_INFO("📦 Context tokens exceeded: ~{} -> ~{} tok after reducing {} turn(s) to text",
               kept_before + system, kept_after + system, split.kept.size());
    }
  }

  LOG_INFO("💾 Context trim: {} turns (~{} tok) -> {} turns (budget {} tok, turn cap {})",
           turns.size(), total_before + system, split.kept.size(), token_limit, max_context_turns_);

  // The discarded turns go to memory before the list is replaced, so the summary callback can
  // still reach the kept messages.
  hand_to_memory(split.discarded, split.kept, "trim");
  messages = flatten_turns(split.kept);
}

// Returns false when nothing could be gained; the logs below then announce that the history will
// be cleared.
bool HistoryTrimmer::smart_compact_to_budget(MessageList& messages, std::string_view failure_text) {
  if (host_ == nullptr) return false;
  const int64_t budget = overflow_input_budget(failure_text);
  std::vector<Turn> turns = identify_complete_turns(messages);
  if (turns.empty()) return false;
  const MessageTokenEstimator est = estimator();
  LOG_INFO(
      "🔄 Context overflow recovery: compacting toward ~{} input tokens (currently ~{} over {} "
      "turns)",
      budget, turns_tokens(turns, est), turns.size());

  for (int round = 0; round < kMaxCompactionRounds && !turns.empty(); ++round) {
    int64_t total = turns_tokens(turns, est);
    if (total <= budget) break;
    // With many turns, the older half goes to memory. For example, 9 turns: 4 are discarded and 5
    // remain.
    if (turns.size() >= COMPRESS_THRESHOLD) {
      size_t half = turns.size() / 2;
      std::vector<Turn> discarded(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(half));
      std::vector<Turn> remaining(turns.begin() + static_cast<std::ptrdiff_t>(half), turns.end());
      hand_to_memory(discarded, remaining, "overflow");
      turns = std::move(remaining);
      continue;
    }
    // With fewer turns, reducing every turn to text is used only when it lowers the estimate.
    std::vector<Turn> reduced = reduce_turns_to_text(turns);
    if (turns_tokens(reduced, est) < total) {
      turns = std::move(reduced);
      continue;
    }
    // Otherwise the oldest turn is dropped without a memory flush.
    if (turns.size() > 1) {
      turns.erase(turns.begin());
      continue;
    }
    // A single turn that cannot shrink is replaced by its reduction, if that is not empty, and the
    // rounds stop.
    if (!reduced.empty()) turns = std::move(reduced);
    break;
  }

  MessageList compacted = flatten_turns(turns);
  if (compacted.empty()) {
    LOG_WARNING("🧹 Smart compaction produced no messages, will clear history");
    return false;
  }
  // Success is judged by message count alone, so a pass that cuts tokens but keeps every message
  // counts as a failure.
  if (compacted.size() >= messages.size()) {
    LOG_WARNING("🧹 Smart compaction could not reduce the context, will clear history");
    return false;
  }
  const size_t before = messages.size();
  messages = std::move(compacted);
  LOG_INFO("🔄 Smart compaction: {} -> {} messages (~{} tokens, target ~{})", before,
           messages.size(), turns_tokens(turns, est), budget);
  return true;
}

}  // namespace kiv
