// Repair and grouping of conversation histories.
//
// The repairs keep tool calls and tool results paired the way every provider demands:
//   1. an assistant message with tool_use blocks is followed at once by a user message whose
//      tool_result blocks answer every one of its tool_use ids;
//   2. every tool_result refers to a tool_use id of the list and every tool_use id has a
//      tool_result somewhere in the list;
//   3. the list does not begin with a user message holding tool results and no text.
// They run before every model call and after every restore from storage, never fail on damaged
// entries, and log each change at warning level so that a damaged history shows in the log.
//
// All functions are pure over their arguments (no locking); the caller guards a shared history.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/message.h"

namespace kiv {

// The content of a tool result made up for a tool_use whose result is missing.
inline constexpr std::string_view kSyntheticToolResultText =
    "Error: Missing tool_result adjacent to tool_use (session repair). The conversation history "
    "was inconsistent; continue from here.";

// Repairs `messages` in place (the list and the shared messages it holds) and answers the number
// of removals plus adjacency repairs; 0 when nothing changed.
int sanitize_claude_messages(MessageList& messages);

// Answers a new OpenAI-form list (entries with `role` "system", "user", "assistant" or "tool")
// without the tool messages whose `tool_call_id` is empty or not declared by the `tool_calls` of
// an earlier assistant message. Entries that are not mappings pass through.
nlohmann::ordered_json drop_orphaned_tool_results_openai(const nlohmann::ordered_json& messages);

// The messages from one user query up to (not including) the next. Messages before the first
// user query form a leading turn of their own.
struct Turn {
  MessageList messages;
};

// Groups a history into turns, sharing its messages. An empty list gives no turns.
std::vector<Turn> identify_complete_turns(const MessageList& messages);

// A new turn of fresh messages: the turn's user text (one text block) and its last answer text
// (one text block, plus a note naming the tools called in the turn, when any). Thinking,
// tool_use and tool_result blocks are not carried over; either message is left out when its
// text is empty.
Turn compress_turn_to_text_only(const Turn& turn);

// The header of an injected compaction summary followed by `original_text` unchanged.
std::string build_compaction_summary_text(std::string_view summary, int turn_count,
                                          std::string_view original_text = {});

// The first text block of a user message across `turns` (user messages with plain-text content
// are passed over), for editing in place; nullptr when there is none. The pointer stays valid
// while the message is alive and its block list is not changed.
ContentBlock* find_first_user_text_block(const std::vector<Turn>& turns);

}  // namespace kiv
