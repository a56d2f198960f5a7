// History restore: how a conversation read back from the conversation store is handed to a new
// (or reloaded) agent runtime.
//
// Only the most recent turns keep their tool calls, and only in a checked and clipped form that a
// vendor accepts (every call paired with its result, safe ids, bounded payloads); older turns, and
// recent ones that cannot be replayed, are reduced to question-and-answer text. Turns cut off by a
// crash or a restart are closed with an interruption note naming the calls that already ran. In a
// conversation that several agents share, replies of other agents are shown to the reader as user
// messages that name their author, so the reader never takes a teammate's words for its own.
//
// All functions are pure: they keep no state between calls, never modify an input message (the
// messages are shared with their owner) and answer new messages. Kept messages carry only role and
// content; the text-only reduction keeps the author of assistant replies in extras.agent_id.
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/message.h"
#include "agent/protocol/message_sanitizer.h"
#include "common/result.h"

namespace kiv::history_restore {

// Turns that keep their tool calls: the most recent ones (solo) or the reader's own (shared).
inline constexpr size_t kReplayedTurns = 3;
// Characters kept of each replayed tool result.
inline constexpr size_t kToolResultChars = 2000;
// Characters kept of each string inside replayed tool arguments.
inline constexpr size_t kToolArgumentStringChars = 1000;
// Nesting of tool arguments that is followed; deeper structure is kept unchanged.
inline constexpr int kToolArgumentDepth = 8;
// Characters kept of a teammate reply lifted out of an `agent_delegate` result.
inline constexpr size_t kTeammateReplyChars = 1200;
// Tool calls listed in an interruption note (the most recent ones).
inline constexpr size_t kNoteCalls = 12;
// Arguments shown per listed call, and the characters kept of each value.
inline constexpr size_t kNoteArguments = 3;
inline constexpr size_t kNoteArgumentChars = 80;

// The first line of every interruption note.
inline constexpr std::string_view kInterruptedText =
    "_(Interrupted: this reply stopped before it finished, and no answer was given.)_";

// The display name of an agent (profile name, else the name a peer knows, else the id itself).
// Supplied by the caller, who owns the registry lookups; called at most once per author per call
// of the functions below. An empty function stands for "the id itself".
using NameOf = std::function<std::string(const std::string& agent_id)>;

// Turns a list of old messages into its replacement (a flattening of turns that are not replayed).
using Flatten = std::function<MessageList(const MessageList& messages)>;

// `id` with every character outside A-Z, a-z, 0-9, "_" and "-" replaced by "_" (one per code
// point), applied alike to tool_use ids and tool_result references so the pairs still match.
std::string safe_tool_call_id(std::string_view id);

// The restore window in turns for `session_id`, from the configured `max_context_turns`: a
// "scheduler_" session max(1, turns/4), else a shared conversation max(3, turns/2), else
// max(3, turns/3) (integer division).
int restore_window(std::string_view session_id, bool shared, int max_context_turns);

// The solo rebuild. With `close_cut_off` (at build time, when no turn can be in progress) every
// turn that does not end on an assistant message without tool calls is closed with an
// interruption note. The last kReplayedTurns turns may keep their tool calls; the rest is reduced
// by filter_text_only_messages. Fails (kInvalidArgument) when a replayed tool call carries
// arguments that are not JSON; the caller then falls back to the text-only reduction.
[[nodiscard]] Result<MessageList> restored_history(const MessageList& messages,
                                                   bool close_cut_off = false);

// The shared rebuild for `reader_id`: the reader's last kReplayedTurns own turns (every message
// after the query written by the reader) may keep their tool calls; every other turn is reduced
// by filter_text_only_messages and then attribute_history for the reader. No cut-off closing.
// Fails like restored_history.
[[nodiscard]] Result<MessageList> shared_history(const MessageList& messages,
                                                 const std::string& reader_id,
                                                 const NameOf& name_of);

// Walks `turns` in order: a turn whose `keep_tool_calls` entry is true and that restorable_turn
// accepts is appended in its replayable form; every other turn joins a pending run that is
// flattened as one list right before the next kept turn and at the end. The whole result then
// goes through sanitize_claude_messages. `keep_tool_calls` shorter than `turns` counts as false.
[[nodiscard]] Result<MessageList> rebuild_turns(const std::vector<Turn>& turns,
                                                const std::vector<bool>& keep_tool_calls,
                                                const Flatten& flatten);

// The replay check and clip of one turn: its messages ready for replay (thinking, image and other
// blocks dropped, blank texts dropped, ids made safe, payloads clipped), or nullopt when the turn
// cannot be replayed (a role other than user/assistant, a call without id or name, a result
// without reference, fewer than two messages, not opening with a user message free of tool
// results and closing with an assistant message, or calls and results not paired exactly between
// neighbouring messages). Fails only on tool arguments that are not JSON.
[[nodiscard]] Result<std::optional<MessageList>> restorable_turn(const Turn& turn);

// A tool result for replay: up to kToolResultChars characters, then "\n\n[Historical output
// truncated: {original} -> 2000 chars]" when longer.
std::string clip_tool_result(std::string_view content);

// Tool arguments (JSON text) for replay: empty text or null becomes "{}"; every string longer than
// kToolArgumentStringChars keeps its first characters followed by "…[{original} chars]", down to
// kToolArgumentDepth levels. Structure is never changed. kInvalidArgument when `input_json` is
// not JSON.
[[nodiscard]] Result<std::string> clip_tool_arguments(std::string_view input_json);

// The note that closes a cut-off turn, listing the tool_use blocks of the assistant messages in
// `remaining` (the turn's messages that are kept): the last kNoteCalls calls as
// "- name(k=v, ...)" with the first kNoteArguments scalar arguments. Just kInterruptedText when
// no call was made.
std::string interruption_note(const MessageList& remaining);

// The text-only reduction: per real user message (a user message without tool results whose
// stripped text is not empty) one user message with its text, followed by the teammate replies
// lifted out of `agent_delegate` results (all but the last reply) and the turn's last reply, each
// an assistant message with one text block and its author in extras.agent_id. Messages before the
// first real user message, intermediate texts, tool calls and results are dropped.
MessageList filter_text_only_messages(const MessageList& messages);

// Replays the history for `reader_id`: messages are copied with role and content only; an
// assistant message written by another agent becomes a user message whose text begins with
// "{name}(@{agent_id})：" (U+FF1A), unless it already does. The reader's own messages and
// messages without an author stay assistant messages.
MessageList attribute_history(const MessageList& messages, const std::string& reader_id,
                              const NameOf& name_of);

}  // namespace kiv::history_restore
