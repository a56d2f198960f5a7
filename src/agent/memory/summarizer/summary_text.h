// The text steps of memory summaries and of the nightly rewrite: what a conversation looks like to
// the summarising model, the rule-based summary used without one, the cleaning of a model's
// answer, and the parsing of a rewrite answer. Pure functions; safe on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "common/result.h"

namespace kiv::memory {

inline constexpr std::string_view SUMMARIZE_SYSTEM_PROMPT_ZH =
    "你是一个对话记录助手。请将对话内容归纳为当天的日常记录。\n"
    "\n"
    "## 要求\n"
    "\n"
    "按「事件」维度归纳发生的事，不要按对话轮次逐条记录：\n"
    "- 每条一行，用 \"- \" 开头\n"
    "- 合并同一件事的多轮对话\n"
    "- 只记录有意义的事件，忽略闲聊和问候\n"
    "- 保留关键的决策、结论和待办事项\n"
    "\n"
    "当对话没有任何记录价值（仅含问候或无意义内容），直接回复\"无\"。";

inline constexpr std::string_view SUMMARIZE_SYSTEM_PROMPT_EN =
    "You are a conversation-logging assistant. Summarize the conversation into a daily record.\n"
    "\n"
    "## Requirements\n"
    "\n"
    "Summarize by \"event\", not turn by turn:\n"
    "- One item per line, starting with \"- \"\n"
    "- Merge multiple turns about the same thing\n"
    "- Only record meaningful events; ignore small talk and greetings\n"
    "- Keep key decisions, conclusions and to-dos\n"
    "\n"
    "If the conversation has no record value (only greetings or meaningless content), reply with "
    "exactly \"None\".";

inline constexpr std::string_view SUMMARIZE_USER_PROMPT_ZH =
    "请归纳以下对话的日常记录：\n\n{conversation}";
inline constexpr std::string_view SUMMARIZE_USER_PROMPT_EN =
    "Summarize the daily record of the following conversation:\n\n{conversation}";

// True for an absent or blank text, and for "无" or "none" (any case) once trimmed: the model's
// way of saying nothing is worth recording.
bool is_empty_sentinel(const std::optional<std::string>& text);

// The daily-note part of a model summary: trimmed; a sentinel gives ""; of an answer in the old
// two-section form only the text after "[DAILY]" up to "[MEMORY]"; code fences removed.
std::string clean_summary_output(std::string_view raw);

// The messages without scheduler pairs: a user message whose text begins with "[SCHEDULED]"
// (after leading white space) goes, together with the assistant message right after it.
// Everything else stays in order. Null entries stay and end a pending removal.
MessageList strip_scheduler_pairs(const MessageList& messages);
// The same walk without building a list: `visit` gets each message strip_scheduler_pairs keeps,
// in order, with its text (text_of, computed once; "" for a null entry) to keep or move.
void for_each_unscheduled_message(
    const MessageList& messages,
    const std::function<void(const MessagePtr& message, std::string&& text)>& visit);

// The last 2 x `max_messages` messages (all for 0 or less).
MessageList summary_window(const MessageList& messages, int max_messages);

// The conversation as the summarising model sees it: one line per user or assistant message of
// the window that has text, "用户: " / "助手: " and its first 500 characters (trimmed).
std::string format_conversation(const MessageList& messages, int max_messages);

// The summary built without a model: "- 用户: {question} → 回复: {first line of the answer}" per
// question that was answered, "- 用户: {question}" for one left open at the end, at most 10
// events; "" when there are none. User texts of 3 characters or fewer are no questions.
std::string extract_summary_fallback(const MessageList& messages, int max_messages);

// The first line of an assistant text that says something: headings, fences, rules, bullets and
// short lines without a letter or digit are skipped, leading markers and emoji removed; at least 5
// characters, cut to `limit`. Without one, the first line, trimmed and cut.
std::string extract_first_meaningful_line(std::string_view text, size_t limit = 120);

// The text of a non-streamed model answer; an answer carrying an error fails with its message
// ("LLM call failed" when it has none).
Result<std::string> extract_response_text(const LLMResponse& response);

// The two sections of a rewrite answer (code fences removed): the text after the first
// "[MEMORY]" up to the first "[DREAM]", and the text after "[DREAM]". `memory` is empty without
// "[MEMORY]" or when "[DREAM]" comes first.
struct DreamOutput {
  std::string memory;
  std::string diary;
};
DreamOutput parse_dream_output(std::string_view raw);

// Whether a failed rewrite call names a transient cause (time-out, connection, rate limit, 5xx,
// ...) and is worth another attempt.
bool is_retryable_dream_failure(std::string_view failure_text);

// The heading of a daily-note section for `reason` at local time `hhmm`.
std::string flush_heading(std::string_view reason, std::string_view hhmm);

}  // namespace kiv::memory
