// What the conversation store shows people rather than the model: the display turns of a chat
// history, the index of a conversation's user messages, conversation lists and the paging clamp
// for untrusted paging values. The records here are plain values; the *_json functions give the
// wire form the console and the cloud client send. The store operations that fill them are
// members of ConversationStore (conversation_store.h).
//
// The grouping and text helpers are pure functions of their arguments and safe for concurrent
// use.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// The largest page of a history view or a paged list other than the conversation list.
inline constexpr int64_t MAX_PAGE_SIZE = 200;
// Opens an assistant text that summarises a self-evolution run.
inline constexpr std::string_view EVOLUTION_MARKER = "[EVOLUTION]";

// ---- Paging ---------------------------------------------------------------------------------

struct PageWindow {
  int64_t page = 1;
  int64_t page_size = 1;
  bool operator==(const PageWindow&) const = default;
};

// An untrusted paging value as a whole number: an integer as it is, a finite real cut towards
// zero, a boolean as 0 or 1, a text holding an optionally signed decimal integer (surrounding
// white space allowed; beyond the 64-bit range it saturates). Anything else: none.
std::optional<int64_t> whole_number(const nlohmann::json& value);
std::optional<int64_t> whole_number(const nlohmann::ordered_json& value);
std::optional<int64_t> whole_number(std::string_view text);
inline std::optional<int64_t> whole_number(const std::string& text) {
  return whole_number(std::string_view(text));
}
inline std::optional<int64_t> whole_number(const char* text) {
  return whole_number(std::string_view(text));
}

// The clamp for untrusted paging values: a page that is not a number is 1, a page size that is
// not a number is `default_page_size`; then the page is at least 1 and the size at least 1 and,
// when `cap` is not 0, at most `cap`. Keeps a negative size from meaning "no limit" and a size
// of 0 from dividing by zero.
PageWindow page_window(std::optional<int64_t> page, std::optional<int64_t> page_size,
                       int64_t default_page_size, int64_t cap = MAX_PAGE_SIZE);

// ---- Texts ----------------------------------------------------------------------------------

// Whether a user text, after leading white space, opens with a scheduled-output marker: such a
// message is never shown as a user entry.
bool is_internal_marker(std::string_view text);

// An assistant text as shown: without a leading "[EVOLUTION]" marker (and the white space after
// it), without a final undo hint "(backup_id:...)" (with the line breaks before it and the white
// space after it), right end trimmed. The stored text is never changed.
std::string clean_assistant_text(std::string_view text);

// A one-line preview of at most `preview_chars` characters (code points): trailing lines that are
// attachment references ("[label: path]") dropped, every run of white space made one space,
// trimmed; a longer text keeps its first `preview_chars` characters, right-trimmed, plus "…".
std::string first_line_preview(std::string_view text, int preview_chars = 60);

// ---- Display turns --------------------------------------------------------------------------

// One stored message row as the history view reads it (stored JSON texts; "" extras and run id
// when the file has no such columns).
struct StoredMessage {
  int64_t seq = 0;
  std::string role;
  std::string content;
  int64_t created_at = 0;
  std::string extras;
  std::string run_id;
};

enum class StepType { kThinking, kContent, kTool };

// One step of an assistant entry, in the order its block was stored.
struct HistoryStep {
  StepType type = StepType::kContent;
  std::string content;                // thinking and content steps
  std::string id;                     // tool steps: the call id
  std::string name;                   // tool steps: the tool name
  std::string arguments_json = "{}";  // tool steps: the call's input mapping as JSON text
  std::string result;                 // tool steps: the matching result text, "" when none
  bool is_error = false;              // tool steps: the matching result's flag
  std::optional<double> execution_time;  // tool steps: the seconds the tool ran, when stored
};

// One item of a history page; user and assistant entries are separate items.
struct HistoryEntry {
  std::string role;  // "user" or "assistant"
  std::string content;
  int64_t created_at = 0;
  std::optional<std::string> display;    // user: the `display` extra when a non-empty string
  std::optional<int64_t> seq;            // the user message's seq, or the turn's last assistant seq
  std::vector<HistoryStep> steps;        // assistant only
  std::optional<std::string> run_state;  // assistant: "running" or "interrupted"
  std::optional<std::string> kind;       // assistant: "evolution"
  std::string extras_json;  // assistant: merged extras of the turn as a JSON object, "" for none
  std::string usage_json;   // assistant: the merged extras' non-empty `usage` map, "" for none
};

// Groups stored rows (in seq order) into display entries, oldest first. A visible user message
// opens a turn and every other row joins it; rows before the first turn are not shown.
// `run_states` maps run ids of unfinished runs to "running" or "interrupted"; thinking steps
// appear only with `show_thinking`.
std::vector<HistoryEntry> group_display_turns(const std::vector<StoredMessage>& rows,
                                              const std::map<std::string, std::string>& run_states,
                                              bool show_thinking);

struct HistoryPage {
  std::vector<HistoryEntry> messages;  // oldest first
  int64_t context_start_seq = 0;
  int64_t total = 0;  // display entries of the whole conversation
  int64_t page = 1;   // the last page covered
  int64_t page_size = 20;
  bool has_more = false;
};

// ---- Indexes and lists ----------------------------------------------------------------------

struct UserMessagePreview {
  int64_t seq = 0;
  std::string preview;
  int64_t created_at = 0;
};

struct UserMessageIndex {
  std::vector<UserMessagePreview> messages;
  int64_t total = 0;
};

struct SessionSummary {
  std::string session_id;
  std::string title;
  int64_t created_at = 0;
  int64_t last_active = 0;
  int64_t msg_count = 0;
  bool pinned = false;
};

struct SessionList {
  std::vector<SessionSummary> sessions;
  int64_t total = 0;
  int64_t page = 1;
  int64_t page_size = 50;
  bool has_more = false;
};

// The newest turn's seqs for the console's live stream; each none when absent.
struct LatestPair {
  std::optional<int64_t> user_seq;
  std::optional<int64_t> bot_seq;
  std::string usage_json;  // the newest assistant message's non-empty `usage` map, "" for none
};

struct ConversationStats {
  int64_t total_sessions = 0;
  int64_t total_messages = 0;
  // Channel type ("unknown" for "") and its number of conversations, most first.
  std::vector<std::pair<std::string, int64_t>> by_channel;
};

// ---- Wire forms -----------------------------------------------------------------------------

// {role, content, created_at, [display], [_seq], [steps, run_state, kind, extras, usage]}.
nlohmann::ordered_json history_entry_json(const HistoryEntry& entry);
// {messages, context_start_seq, total, page, page_size, has_more}.
nlohmann::ordered_json history_page_json(const HistoryPage& page);
// {messages: [{seq, preview, created_at}], total}.
nlohmann::ordered_json user_message_index_json(const UserMessageIndex& index);
// {sessions: [{session_id, title, created_at, last_active, msg_count, pinned}], total, page,
// page_size, has_more}.
nlohmann::ordered_json session_list_json(const SessionList& list);
// {user_seq, bot_seq, usage}, null where absent.
nlohmann::ordered_json latest_pair_json(const LatestPair& pair);
// {total_sessions, total_messages, by_channel: {channel: count, ...}} in descending count order.
nlohmann::ordered_json conversation_stats_json(const ConversationStats& stats);

}  // namespace kiv
