/*
 * Turns conversation messages into the texts of memory summaries and parses the model's answers.
 * summary_window picks the recent messages that both format_conversation, which builds the model's
 * input, and extract_summary_fallback, the rule-based summary, read. The fallback takes each
 * reply's first line from extract_first_meaningful_line, which skips decoration through
 * is_decoration_line and drop_leading. clean_summary_output and parse_dream_output cut section
 * markers and code fences out of answers. The only shared state is a regular expression compiled
 * once and reused by every thread.
 */
#include "agent/memory/summarizer/summary_text.h"

// pcre2.h needs the code unit width defined before it is included; 8 selects the UTF-8 API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::memory {

namespace {

constexpr std::string_view kFence = "```";

// Erases in place and searches again from the same position, because the text after each removal
// has shifted left onto it.
std::string remove_all(std::string text, std::string_view what) {
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) text.erase(pos, what.size());
  return text;
}

std::string message_plain_text(const MessagePtr& message) {
  return message ? text_of(*message) : std::string();
}

// A short line made only of symbols and punctuation (no letter or digit of any script, no
// underscore, no CJK ideograph): a separator or an emoji line, not content.
bool is_symbol_only_line(std::string_view line) {
  // Compiled on the first call; static initialisation makes this thread-safe. With PCRE2_UCP, \w
  // covers letters and digits of every script, so the class matches 1 to 5 code points that are
  // none of these and no CJK ideograph.
  static const pcre2_code* pattern = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^[^\\w\\x{4e00}-\\x{9fff}]{1,5}$"),
                         PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }();
  // When compilation failed, every line counts as content.
  if (!pattern) return false;
  // A UTF-mode match rejects invalid UTF-8 as an error, so the subject is made valid first.
  const std::string valid = utf8::is_valid(line) ? std::string(line) : utf8::to_valid(line);
  // Match data is created per call because the pattern is shared across threads.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern, nullptr), &pcre2_match_data_free);
  if (!match) return false;
  return pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), 0, 0,
                     match.get(), nullptr) >= 0;
}

// "## Title" is a heading, since 1 to 4 hashes are followed by white space, while "#tag" and
// "##### x" fall through to the checks below; "—" or "🎉🎉" pass the symbol-only test.
bool is_decoration_line(std::string_view line) {
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 4 && hashes < line.size()) {
    char32_t cp = 0;
    utf8::decode(line, hashes, cp);
    if (utf8::is_space(cp)) return true;
  }
  if (line.starts_with("```") || line.starts_with("---") || line.starts_with("***")) return true;
  if (line == "-" || line == "*") return true;
  return is_symbol_only_line(line);
}

bool is_leading_emoji(char32_t cp) {
  return (cp >= 0x1F300 && cp <= 0x1F9FF) || (cp >= 0x2600 && cp <= 0x27BF);
}

// `line` without the leading code points `drop` accepts.
std::string_view drop_leading(std::string_view line, bool (*drop)(char32_t)) {
  // Stops at the first code point `drop` rejects, or at an undecodable byte, for which decode
  // returns 0, so the loop always advances or ends.
  size_t pos = 0;
  while (pos < line.size()) {
    char32_t cp = 0;
    const size_t length = utf8::decode(line, pos, cp);
    if (length == 0 || !drop(cp)) break;
    pos += length;
  }
  return line.substr(pos);
}

// `text` with every line break made a space: an event stays one line of the note, so a
// message cannot start a heading or a section of its own there.
std::string summary_event_line(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

bool is_empty_sentinel(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string trimmed_text = strip_whitespace(*text);
  // ascii_lower only changes ASCII, so "None" and "NONE" match.
  return trimmed_text.empty() || trimmed_text == "无" || ascii_lower(trimmed_text) == "none";
}

std::string clean_summary_output(std::string_view raw) {
  std::string text = strip_whitespace(raw);
  if (is_empty_sentinel(text)) return {};
  // "[DAILY]\n- a\n[MEMORY]\n- b" gives "- a"; 7 is the length of "[DAILY]".
  if (const size_t daily = text.find("[DAILY]"); daily != std::string::npos) {
    std::string_view after = std::string_view(text).substr(daily + 7);
    if (const size_t memory = after.find("[MEMORY]"); memory != std::string_view::npos)
      after = after.substr(0, memory);
    text = strip_whitespace(after);
  }
  // Without "[DAILY]", anything from "[MEMORY]" on is dropped, so "- a\n[MEMORY] x" gives "- a".
  // Fences are removed last, and the result is trimmed again.
  if (const size_t memory = text.find("[MEMORY]"); memory != std::string::npos)
    text = strip_whitespace(std::string_view(text).substr(0, memory));
  return strip_whitespace(remove_all(std::move(text), kFence));
}

void for_each_unscheduled_message(
    const MessageList& messages,
    const std::function<void(const MessagePtr& message, std::string&& text)>& visit) {
  // Only the assistant message right after a scheduled user message is dropped; any other message
  // in between cancels that. For example, [user "[SCHEDULED] ping", assistant "pong", user "hi"]
  // visits only "hi".
  bool drop_answer = false;
  for (const auto& message : messages) {
    if (!message) {
      visit(message, std::string());
      drop_answer = false;
      continue;
    }
    if (drop_answer && message->role == "assistant") {
      drop_answer = false;
      continue;
    }
    drop_answer = false;
    std::string text = text_of(*message);
    if (message->role == "user" && utf8::lstrip_space(text).starts_with("[SCHEDULED]")) {
      drop_answer = true;
      continue;
    }
    visit(message, std::move(text));
  }
}

MessageList strip_scheduler_pairs(const MessageList& messages) {
  MessageList kept;
  kept.reserve(messages.size());
  for_each_unscheduled_message(
      messages, [&](const MessagePtr& message, std::string&&) { kept.push_back(message); });
  return kept;
}

MessageList summary_window(const MessageList& messages, int max_messages) {
  if (max_messages <= 0) return messages;
  // max_messages counts turns of two messages each, so 5 keeps the last 10 messages.
  const size_t keep = static_cast<size_t>(max_messages) * 2;
  if (messages.size() <= keep) return messages;
  return MessageList(messages.end() - static_cast<std::ptrdiff_t>(keep), messages.end());
}

std::string format_conversation(const MessageList& messages, int max_messages) {
  std::vector<std::string> lines;
  for (const auto& message : summary_window(messages, max_messages)) {
    const std::string text = strip_whitespace(message_plain_text(message));
    // A null entry has empty text and is skipped here, before its role is read.
    if (text.empty()) continue;
    // Messages with other roles, such as system or tool, are left out.
    if (message->role == "user") {
      lines.push_back("用户: " + std::string(utf8::prefix(text, 500)));
    } else if (message->role == "assistant") {
      lines.push_back("助手: " + std::string(utf8::prefix(text, 500)));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string extract_summary_fallback(const MessageList& messages, int max_messages) {
  std::vector<std::string> events;
  std::optional<std::string> question;
  for (const auto& message : summary_window(messages, max_messages)) {
    const std::string text = strip_whitespace(message_plain_text(message));
    if (text.empty()) continue;
    if (message->role == "user") {
      // Short user texts such as "ok" are skipped and leave a pending question in place. A newer
      // question replaces an unanswered one, so user "hello there", user "what's the weather",
      // assistant "Sunny today" give one event for the weather question.
      if (utf8::length(text) <= 3) continue;
      question = summary_event_line(utf8::prefix(text, 120));
    } else if (message->role == "assistant" && question) {
      events.push_back(fmt::format("- 用户: {} → 回复: {}", *question,
                                   summary_event_line(extract_first_meaningful_line(text))));
      question.reset();
    }
  }
  if (question) events.push_back(fmt::format("- 用户: {}", *question));
  // The earliest ten events of the window are kept.
  if (events.size() > 10) events.resize(10);
  return fmt::format("{}", fmt::join(events, "\n"));
}

std::string extract_first_meaningful_line(std::string_view text, size_t limit) {
  for (std::string_view raw : split_lf_lines(text)) {
    const std::string line = strip_whitespace(raw);
    if (line.empty() || is_decoration_line(line)) continue;
    // Markers are stripped before emoji, so "- ✅ Done deploying" becomes "Done deploying".
    // "**OK**" leaves "OK**", which is under 5 characters and is skipped.
    std::string_view rest = drop_leading(line, [](char32_t cp) {
      return cp == '*' || cp == '#' || cp == '>' || cp == '-' || utf8::is_space(cp);
    });
    rest =
        drop_leading(rest, [](char32_t cp) { return is_leading_emoji(cp) || utf8::is_space(cp); });
    if (utf8::length(rest) >= 5) return std::string(utf8::prefix(rest, limit));
  }
  // When no line qualifies, the first line of the text is returned even if it is decoration.
  const std::string whole = strip_whitespace(text);
  const std::string_view first = std::string_view(whole).substr(0, whole.find('\n'));
  return std::string(utf8::prefix(strip_whitespace(first), limit));
}

Result<std::string> extract_response_text(const LLMResponse& response) {
  if (response.error) {
    return fail(ErrorCode::kHttpStatus,
                response.error->message.empty() ? "LLM call failed" : response.error->message);
  }
  // The content is returned untrimmed.
  return response.content;
}

DreamOutput parse_dream_output(std::string_view raw) {
  const std::string text = remove_all(strip_whitespace(raw), kFence);
  const std::string_view view(text);
  DreamOutput out;
  const size_t memory = view.find("[MEMORY]");
  // The diary begins at the first "[DREAM]" that opens a line: a memory item that merely
  // mentions the marker (a note quoting a message, say) never cuts the memory short. An answer
  // with the marker only inside a line is taken at its first one.
  size_t dream = std::string_view::npos;
  // For "[MEMORY]\n- quoted [DREAM] tag\n[DREAM]\nDiary", the mid-line marker is passed over,
  // memory is "- quoted [DREAM] tag", and the diary is "Diary".
  for (size_t at = view.find("[DREAM]"); at != std::string_view::npos;
       at = view.find("[DREAM]", at + 1)) {
    size_t line_start = at;
    // Only spaces and tabs may stand between the line start and the marker.
    while (line_start > 0 && (view[line_start - 1] == ' ' || view[line_start - 1] == '\t'))
      --line_start;
    if (line_start == 0 || view[line_start - 1] == '\n') {
      dream = at;
      break;
    }
  }
  if (dream == std::string_view::npos) dream = view.find("[DREAM]");
  if (memory != std::string_view::npos && (dream == std::string_view::npos || dream > memory)) {
    // 8 is the length of "[MEMORY]".
    const size_t from = memory + 8;
    const size_t to = dream == std::string_view::npos ? view.size() : dream;
    out.memory = strip_whitespace(view.substr(from, to - from));
  }
  // The diary is taken even when no memory section was found; 7 is the length of "[DREAM]".
  if (dream != std::string_view::npos) out.diary = strip_whitespace(view.substr(dream + 7));
  return out;
}

bool is_retryable_dream_failure(std::string_view failure_text) {
  static constexpr std::array<std::string_view, 15> kRetryable = {
      "timeout",    "timed out",   "connection", "network", "rate limit",
      "overloaded", "unavailable", "busy",       "retry",   "429",
      "500",        "502",         "503",        "504",     "512"};
  const std::string lower = ascii_lower(failure_text);
  // Substring matching on the lower-cased text, so "Rate Limit exceeded" counts.
  for (std::string_view word : kRetryable)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// flush_heading("trim", "14:05") gives "## Trimmed Context (14:05)"; an unknown reason gets the
// Session Notes heading.
std::string flush_heading(std::string_view reason, std::string_view hhmm) {
  if (reason == "overflow") return fmt::format("## Context Overflow Recovery ({})", hhmm);
  if (reason == "trim") return fmt::format("## Trimmed Context ({})", hhmm);
  if (reason == "daily_summary") return fmt::format("## Daily Summary ({})", hhmm);
  return fmt::format("## Session Notes ({})", hhmm);
}

}  // namespace kiv::memory
