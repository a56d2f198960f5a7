// History views, context clearing and conversation listing of the conversation store.
#include "agent/memory/conversation_history.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "agent/memory/conversation_json.h"
#include "agent/memory/conversation_store.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {

using conversation_json::OJson;
namespace cj = conversation_json;

namespace {

// Opening of the undo hint that clean_assistant_text cuts from the end of assistant text; it is
// searched for only after the last ")" that precedes the closing one.
constexpr std::string_view kUndoHint = "(backup_id:";
// Pages of display history default to 20 entries; load_history_page also caps the size at
// MAX_PAGE_SIZE through page_window.
constexpr int64_t kDefaultHistoryPageSize = 20;
// Pages of conversations default to 50 entries; list_sessions passes a cap of 0, so its page size
// has no upper bound.
constexpr int64_t kDefaultSessionPageSize = 50;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Product of two counts that clamps at kMaxInt64 instead of overflowing. Callers pass page - 1 (at
// least 0) or page (at least 1) and a page size of at least 1, so the unguarded branch only meets
// a zero factor.
int64_t saturating_mul(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return a * b;  // both are small or one is 0 here
  // Dividing first avoids the overflow the test guards against: with a = 2^62 and b = 4, kMaxInt64
  // / 4 is below 2^62, so the result is kMaxInt64 rather than a wrapped product.
  return a > kMaxInt64 / b ? kMaxInt64 : a * b;
}

// "[label: path]": a bracketed label without "]" or ":", a colon, then at least one character.
bool is_attachment_line(std::string_view line) {
  // The shortest passing line is "[a:b]", five characters; lines under four are rejected before
  // any search.
  if (line.size() < 4 || line.front() != '[' || line.back() != ']') return false;
  // Scanning for ":" or "]" together finds whichever comes first. "[a]b:c]" stops at the "]" and
  // fails, so a label can never hold "]".
  const size_t colon = line.find_first_of(":]", 1);
  // colon < 2 rejects an empty label such as "[:x]".
  if (colon == std::string_view::npos || line[colon] != ':' || colon < 2) return false;
  // At least one character must lie between the colon and the closing bracket: "[a:]" gives 3 < 3
  // and fails, while "[file: a.txt]" passes.
  return colon + 1 < line.size() - 1;
}

// Decoded stored content; text that does not decode stands as a string.
OJson decode_content(const std::string& stored) {
  // Content that cj::parse rejects comes back as a JSON string holding the raw text. The display
  // code then treats it like plain string content.
  OJson content = cj::parse(stored);
  return content.is_discarded() ? OJson(stored) : content;
}

// True only for an array that holds an object whose "type" member equals the given type. Strings
// and other non-arrays give false.
bool has_block_of(const OJson& content, std::string_view type) {
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(), [&](const OJson& block) {
    return block.is_object() && cj::string_member(block, "type") == type;
  });
}

// String content is trimmed and returned. For a list, the non-empty "text" blocks are joined with
// newlines and the result is trimmed. Example: text "a", an image block, text "b" gives "a\nb".
// Any other JSON value gives an empty string.
std::string display_text(const OJson& content) {
  if (content.is_string())
    return std::string(utf8::strip_wellformed_space(content.get_ref<const std::string&>()));
  if (!content.is_array()) return {};
  std::string joined;
  for (const auto& block : content) {
    if (!block.is_object() || cj::string_member(block, "type") != "text") continue;
    std::string text = cj::string_member(block, "text");
    if (text.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return std::string(utf8::strip_wellformed_space(joined));
}

// A user row opens a display turn when its string has non-space text, or when its list has any
// "text" block. That block may be empty, so group_display_turns still checks display_text before
// it shows the row.
bool is_visible_user(const OJson& content) {
  if (content.is_string())
    return !utf8::strip_wellformed_space(content.get_ref<const std::string&>()).empty();
  return has_block_of(content, "text");
}

// A tool result's text: its content when a string, else the texts of its text blocks.
std::string tool_result_text(const OJson& block) {
  // Unlike display_text, this keeps empty text items and their separators and trims nothing. The
  // texts "a" and "" join to "a\n". A missing or non-list, non-string "content" gives an empty
  // string.
  auto it = block.find("content");
  if (it == block.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& item : *it) {
    if (!item.is_object() || cj::string_member(item, "type") != "text") continue;
    if (!first) joined += '\n';
    joined += cj::string_member(item, "text");
    first = false;
  }
  return joined;
}

// Only a JSON boolean true counts. The string "true" or the number 1 reads as false.
bool bool_member(const OJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The texts of the user turns that the live stream follows: content that does not decode or is
// not a list, or a list with a text block and no tool result.
bool counts_as_user_turn(std::string_view stored) {
  // Filter handed to newest_user_seq for the newest user turn. Rows that hold tool results are
  // skipped, while raw text and JSON that is not a list always count.
  OJson content = cj::parse(stored);
  if (content.is_discarded() || !content.is_array()) return true;
  return has_block_of(content, "text") && !has_block_of(content, "tool_result");
}

// An empty extras column becomes an empty object without parsing. Other text goes through
// cj::object_or_empty.
OJson object_text_or_empty(const std::string& text) {
  return text.empty() ? OJson::object() : cj::object_or_empty(text);
}

template <typename Json>
std::optional<int64_t> whole_number_of(const Json& value) {
  if (value.is_boolean()) return value.template get<bool>() ? 1 : 0;
  // is_number_integer is also true for unsigned values, so those are excluded here and clamped in
  // the branch below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.template get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto u = value.template get<uint64_t>();
    return u > static_cast<uint64_t>(kMaxInt64) ? kMaxInt64 : static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.template get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Values at or beyond ±9.2e18 clamp before the cast, because a double outside the int64 range
    // (about ±9.223e18) would make the conversion undefined.
    if (d >= 9.2e18) return kMaxInt64;
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    return whole_number(std::string_view(value.template get_ref<const std::string&>()));
  }
  return std::nullopt;
}

}  // namespace

// ---- Paging -----------------------------------------------------------------------------------

std::optional<int64_t> whole_number(std::string_view text) {
  // Parses optionally signed decimal digits after trimming white space. Empty text, a lone sign,
  // or any non-digit (such as "1 2" or "12a") gives nullopt. Too many digits clamp to kMaxInt64,
  // or to -kMaxInt64 when negative, but every character is still checked.
  text = utf8::strip_wellformed_space(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the value is clamped, later digits are only validated, so "99999999999999999999" gives
    // kMaxInt64 and "99999999999999999999x" gives nullopt.
    if (saturated) continue;
    const int digit = c - '0';
    // value * 10 + digit exceeds kMaxInt64 exactly when value exceeds (kMaxInt64 - digit) / 10
    // under integer division. Testing it this way never forms the overflowing product.
    if (value > (kMaxInt64 - digit) / 10) {
      saturated = true;
      value = kMaxInt64;
    } else {
      value = value * 10 + digit;
    }
  }
  return negative ? -value : value;
}

std::optional<int64_t> whole_number(const nlohmann::json& value) { return whole_number_of(value); }
std::optional<int64_t> whole_number(const nlohmann::ordered_json& value) {
  return whole_number_of(value);
}

// Missing, zero or negative pages become page 1. A missing size takes the default, and sizes below
// 1 become 1. A positive cap then bounds the size, so page 0 with size -3 gives page 1 and size 1.
PageWindow page_window(std::optional<int64_t> page, std::optional<int64_t> page_size,
                       int64_t default_page_size, int64_t cap) {
  PageWindow window;
  window.page = std::max<int64_t>(1, page.value_or(1));
  window.page_size = std::max<int64_t>(1, page_size.value_or(default_page_size));
  if (cap > 0) window.page_size = std::min(window.page_size, cap);
  return window;
}

// ---- Texts ------------------------------------------------------------------------------------

bool is_internal_marker(std::string_view text) {
  // Leading white space is ignored, and the text counts as internal when it starts with any entry
  // of SCHEDULED_MARKERS.
  text = utf8::lstrip_space(text);
  return std::any_of(SCHEDULED_MARKERS.begin(), SCHEDULED_MARKERS.end(),
                     [&](const std::string& marker) { return text.starts_with(marker); });
}

// Removes a leading EVOLUTION_MARKER together with the space after it. It then removes a closing
// undo hint, which must sit in the last parenthesised group. Example: "(a) x (backup_id:1)"
// becomes "(a) x". In "(backup_id: a) tail)" the search starts after ")" at index 13, finds no
// hint, and leaves the text unchanged apart from trailing space.
std::string clean_assistant_text(std::string_view text) {
  std::string_view s = text;
  if (std::string_view opened = utf8::lstrip_space(s); opened.starts_with(EVOLUTION_MARKER)) {
    s = utf8::lstrip_space(opened.substr(EVOLUTION_MARKER.size()));
  }
  // A final undo hint: "(backup_id:", text without ")", ")", then only white space.
  const std::string_view body = utf8::rstrip_space(s);
  if (!body.empty() && body.back() == ')') {
    const size_t close = body.size() - 1;
    // A body that is just ")" has no earlier position to search, and close - 1 would wrap around,
    // so the search is skipped.
    const size_t previous = close == 0 ? std::string_view::npos : body.rfind(')', close - 1);
    const size_t from = previous == std::string_view::npos ? 0 : previous + 1;
    // find returns the first hint after the previous ")". Everything from that hint onward is
    // dropped, including any text between it and the final ")".
    const size_t hint = body.find(kUndoHint, from);
    if (hint != std::string_view::npos) {
      s = body.substr(0, hint);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    }
  }
  return std::string(utf8::rstrip_space(s));
}

// Despite its name, this keeps all lines. Trailing attachment lines are dropped, every run of
// white space including newlines becomes one space, and the result is cut to preview_chars as
// utf8::length counts. Example: "Fix the bug\n[file: a.c]" with 7 gives "Fix the…".
std::string first_line_preview(std::string_view text, int preview_chars) {
  std::string_view body = utf8::rstrip_space(text);
  while (!body.empty()) {
    const size_t newline = body.rfind('\n');
    const std::string_view last =
        newline == std::string_view::npos ? body : body.substr(newline + 1);
    // Each trimmed last line that looks like "[label: path]" is removed. When every line is an
    // attachment, body ends empty, the preview is empty, and list_user_messages then skips that
    // message.
    if (!is_attachment_line(utf8::strip_wellformed_space(last))) break;
    body = newline == std::string_view::npos ? std::string_view()
                                             : utf8::rstrip_space(body.substr(0, newline));
  }
  std::string collapsed;
  collapsed.reserve(body.size());
  bool in_space = false;
  while (!body.empty()) {
    // A white-space run only sets a flag. The single space is written before the next kept
    // character, so leading and trailing space never reach the output.
    if (size_t n = utf8::leading_space_length(body)) {
      in_space = true;
      body.remove_prefix(n);
      continue;
    }
    if (in_space && !collapsed.empty()) collapsed += ' ';
    in_space = false;
    collapsed += body.front();
    body.remove_prefix(1);
  }
  // A negative preview_chars acts as 0: empty text stays empty, and any other text becomes just
  // the ellipsis.
  const size_t limit = static_cast<size_t>(std::max(0, preview_chars));
  if (utf8::length(collapsed) <= limit) return collapsed;
  // Trailing space at the cut is removed before the ellipsis, so a cut that lands after a word
  // gives "word…" rather than "word …".
  std::string cut(utf8::rstrip_space(utf8::prefix(collapsed, limit)));
  cut += "…";
  return cut;
}

// ---- Display turns ----------------------------------------------------------------------------

std::vector<HistoryEntry> group_display_turns(const std::vector<StoredMessage>& rows,
                                              const std::map<std::string, std::string>& run_states,
                                              bool show_thinking) {
  // Pairs each stored row with its decoded content. Row points into the caller's rows vector,
  // which outlives this function's work.
  struct Row {
    const StoredMessage* stored;
    OJson content;
  };
  struct Turn {
    Row user;
    std::vector<Row> others;
  };
  // First pass: each visible user row opens a turn, and every later row joins the newest turn.
  // Rows before the first visible user row, such as leftovers after a context boundary, are
  // dropped.
  std::vector<Turn> turns;
  for (const auto& stored : rows) {
    Row row{&stored, decode_content(stored.content)};
    if (stored.role == "user" && is_visible_user(row.content)) {
      turns.push_back(Turn{std::move(row), {}});
    } else if (!turns.empty()) {
      turns.back().others.push_back(std::move(row));
    }
  }

  std::vector<HistoryEntry> entries;
  for (const auto& turn : turns) {
    const StoredMessage& user = *turn.user.stored;
    std::string user_text = display_text(turn.user.content);
    // A turn whose user text is empty or is an internal marker shows no user entry, but its reply
    // is still built below.
    if (!user_text.empty() && !is_internal_marker(user_text)) {
      HistoryEntry entry;
      entry.role = "user";
      entry.content = std::move(user_text);
      entry.created_at = user.created_at;
      entry.seq = user.seq;
      // A non-empty "display" member of the row's extras is kept beside the stored text.
      std::string display = cj::string_member(object_text_or_empty(user.extras), "display");
      if (!display.empty()) entry.display = std::move(display);
      entries.push_back(std::move(entry));
    }

    // The reply starts with the user's time. Each assistant row then overwrites the time and seq,
    // so the reply carries those of the turn's last assistant row.
    HistoryEntry reply;
    reply.role = "assistant";
    reply.created_at = user.created_at;
    OJson extras = OJson::object();
    struct StoredResult {
      std::string text;
      bool is_error = false;
      std::optional<double> execution_time;
    };
    // Tool results keyed by tool_use_id. A later result with the same id replaces an earlier one
    // through the assignment below.
    std::map<std::string, StoredResult> results;
    // Last non-empty assistant text in the turn, from string content or a text block. It becomes
    // the reply's content and decides the evolution kind.
    std::optional<std::string> final_text;
    for (const auto& row : turn.others) {
      const StoredMessage& stored = *row.stored;
      if (stored.role == "assistant") {
        // Extras of every assistant row are combined in row order with cj::merge_objects, and an
        // empty column adds an empty object.
        extras = cj::merge_objects(std::move(extras), object_text_or_empty(stored.extras));
        reply.created_at = stored.created_at;
        reply.seq = stored.seq;
        if (row.content.is_string()) {
          std::string text(utf8::strip_wellformed_space(row.content.get_ref<const std::string&>()));
          if (!text.empty()) {
            reply.steps.push_back(HistoryStep{.type = StepType::kContent, .content = text});
            final_text = std::move(text);
          }
          continue;
        }
        if (!row.content.is_array()) continue;
        for (const auto& block : row.content) {
          if (!block.is_object()) continue;
          const std::string type = cj::string_member(block, "type");
          // Thinking blocks are read but only become steps when show_thinking is set.
          if (type == "thinking") {
            std::string text(utf8::strip_wellformed_space(cj::string_member(block, "thinking")));
            if (show_thinking && !text.empty()) {
              reply.steps.push_back(HistoryStep{.type = StepType::kThinking, .content = text});
            }
          } else if (type == "text") {
            std::string text(utf8::strip_wellformed_space(cj::string_member(block, "text")));
            if (!text.empty()) {
              reply.steps.push_back(HistoryStep{.type = StepType::kContent, .content = text});
              final_text = std::move(text);
            }
          } else if (type == "tool_use") {
            HistoryStep step{.type = StepType::kTool};
            step.id = cj::string_member(block, "id");
            step.name = cj::string_member(block, "name");
            auto input = block.find("input");
            // A missing or null input is stored as "{}" so that history_entry_json always has an
            // object to parse back.
            step.arguments_json =
                input == block.end() || input->is_null() ? "{}" : cj::dump(*input);
            reply.steps.push_back(std::move(step));
          }
        }
      } else if (row.content.is_array()) {
        for (const auto& block : row.content) {
          if (!block.is_object() || cj::string_member(block, "type") != "tool_result") continue;
          StoredResult& stored = results[cj::string_member(block, "tool_use_id")];
          stored = {tool_result_text(block), bool_member(block, "is_error"), std::nullopt};
          auto seconds = block.find("execution_time");
          // An execution time is kept only when it is a JSON number, otherwise it stays empty.
          if (seconds != block.end() && seconds->is_number())
            stored.execution_time = seconds->get<double>();
        }
      }
    }
    // Results are attached after all rows are read, so a result stored in a later row still
    // reaches its call. Calls with no result keep an empty result, no error flag and no time.
    for (auto& step : reply.steps) {
      if (step.type != StepType::kTool) continue;
      auto it = results.find(step.id);
      if (it == results.end()) continue;
      step.result = it->second.text;
      step.is_error = it->second.is_error;
      step.execution_time = it->second.execution_time;
    }
    // The marker test runs on the raw final text, because clean_assistant_text removes the marker
    // from it.
    if (final_text && utf8::lstrip_space(*final_text).starts_with(EVOLUTION_MARKER))
      reply.kind = "evolution";
    reply.content = final_text ? clean_assistant_text(*final_text) : std::string();
    for (auto& step : reply.steps) {
      if (step.type == StepType::kContent) step.content = clean_assistant_text(step.content);
    }

    // A run state is attached only when the turn looks unfinished. That means its last row is not
    // an assistant row, or it is an assistant row that still asks for a tool. Example: a turn
    // ending in a tool-result row is unanswered.
    if (!run_states.empty()) {
      const Row& last = turn.others.empty() ? turn.user : turn.others.back();
      const bool answered =
          last.stored->role == "assistant" && !has_block_of(last.content, "tool_use");
      if (!answered) {
        // The run id is the user row's, or else the one on the newest row in the turn that has
        // one.
        std::string run_id = user.run_id;
        for (auto it = turn.others.rbegin(); run_id.empty() && it != turn.others.rend(); ++it) {
          run_id = it->stored->run_id;
        }
        auto state = run_states.find(run_id);
        if (state != run_states.end()) reply.run_state = state->second;
      }
    }

    // A turn with no steps, no text and no run state adds no reply entry, so a marker-only turn
    // can vanish entirely.
    if (reply.steps.empty() && !final_text && !reply.run_state) continue;
    // Merged extras are stored only when non-empty. "usage" is copied out only when it is a
    // non-empty object.
    if (!extras.empty()) {
      reply.extras_json = cj::dump(extras);
      auto usage = extras.find("usage");
      if (usage != extras.end() && usage->is_object() && !usage->empty()) {
        reply.usage_json = cj::dump(*usage);
      }
    }
    entries.push_back(std::move(reply));
  }
  return entries;
}

// ---- Wire forms -------------------------------------------------------------------------------

namespace {

// Text that fails to parse becomes an empty object. Valid JSON that is not an object is kept as it
// is.
OJson object_from_text(const std::string& text) {
  OJson j = cj::parse(text);
  return j.is_discarded() ? OJson::object() : j;
}

// An absent value is written as JSON null, so the key is always present.
OJson optional_int(const std::optional<int64_t>& value) {
  return value ? OJson(*value) : OJson(nullptr);
}

}  // namespace

// Every entry gets role, content and created_at, plus "display" and "_seq" when set. Only
// assistant entries go on to add a "steps" array, which may be empty, and the optional run_state,
// kind, extras and usage.
nlohmann::ordered_json history_entry_json(const HistoryEntry& entry) {
  OJson j = OJson::object();
  j["role"] = entry.role;
  j["content"] = entry.content;
  j["created_at"] = entry.created_at;
  if (entry.display) j["display"] = *entry.display;
  if (entry.seq) j["_seq"] = *entry.seq;
  if (entry.role != "assistant") return j;
  OJson steps = OJson::array();
  for (const auto& step : entry.steps) {
    OJson s = OJson::object();
    switch (step.type) {
      case StepType::kThinking:
        s["type"] = "thinking";
        s["content"] = step.content;
        break;
      case StepType::kContent:
        s["type"] = "content";
        s["content"] = step.content;
        break;
      case StepType::kTool:
        s["type"] = "tool";
        s["id"] = step.id;
        s["name"] = step.name;
        // The stored argument text is parsed back into JSON, so clients receive an object rather
        // than a string. Unparseable text becomes {}.
        s["arguments"] = object_from_text(step.arguments_json);
        s["result"] = step.result;
        s["is_error"] = step.is_error;
        if (step.execution_time) s["execution_time"] = *step.execution_time;
        break;
    }
    steps.push_back(std::move(s));
  }
  j["steps"] = std::move(steps);
  if (entry.run_state) j["run_state"] = *entry.run_state;
  if (entry.kind) j["kind"] = *entry.kind;
  if (!entry.extras_json.empty()) j["extras"] = object_from_text(entry.extras_json);
  if (!entry.usage_json.empty()) j["usage"] = object_from_text(entry.usage_json);
  return j;
}

// Entries keep the order of page.messages, which load_history_page fills oldest first.
nlohmann::ordered_json history_page_json(const HistoryPage& page) {
  OJson messages = OJson::array();
  for (const auto& entry : page.messages) messages.push_back(history_entry_json(entry));
  return OJson{{"messages", std::move(messages)},
               {"context_start_seq", page.context_start_seq},
               {"total", page.total},
               {"page", page.page},
               {"page_size", page.page_size},
               {"has_more", page.has_more}};
}

// Each user message becomes its seq, preview and time, in the order of the index.
nlohmann::ordered_json user_message_index_json(const UserMessageIndex& index) {
  OJson messages = OJson::array();
  for (const auto& item : index.messages) {
    messages.push_back(
        OJson{{"seq", item.seq}, {"preview", item.preview}, {"created_at", item.created_at}});
  }
  return OJson{{"messages", std::move(messages)}, {"total", index.total}};
}

// One object per conversation, with pinned as a JSON boolean.
nlohmann::ordered_json session_list_json(const SessionList& list) {
  OJson sessions = OJson::array();
  for (const auto& s : list.sessions) {
    sessions.push_back(OJson{{"session_id", s.session_id},
                             {"title", s.title},
                             {"created_at", s.created_at},
                             {"last_active", s.last_active},
                             {"msg_count", s.msg_count},
                             {"pinned", s.pinned}});
  }
  return OJson{{"sessions", std::move(sessions)},
               {"total", list.total},
               {"page", list.page},
               {"page_size", list.page_size},
               {"has_more", list.has_more}};
}

// Missing sequence numbers and an empty usage text become null, so the three keys are always
// present.
nlohmann::ordered_json latest_pair_json(const LatestPair& pair) {
  return OJson{
      {"user_seq", optional_int(pair.user_seq)},
      {"bot_seq", optional_int(pair.bot_seq)},
      {"usage", pair.usage_json.empty() ? OJson(nullptr) : object_from_text(pair.usage_json)}};
}

// Channels are inserted in the order of stats.by_channel, which get_stats sorts by descending
// count.
nlohmann::ordered_json conversation_stats_json(const ConversationStats& stats) {
  OJson by_channel = OJson::object();
  for (const auto& [channel, count] : stats.by_channel) by_channel[channel] = count;
  return OJson{{"total_sessions", stats.total_sessions},
               {"total_messages", stats.total_messages},
               {"by_channel", std::move(by_channel)}};
}

// ---- Store operations -------------------------------------------------------------------------

Result<int64_t> ConversationStore::clear_context(const std::string& session_id) {
  // Inside one write transaction, the boundary becomes one past the session's highest seq. It is
  // written as context_start_seq, and the stored context usage is emptied. The boundary is
  // returned even when no sessions row matched, because the change count is not checked. Example:
  // messages up to seq 12 give 13.
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  int64_t boundary = 0;
  {
    auto stmt = db.prepare("SELECT MAX(seq) FROM messages WHERE agent_id = ? AND session_id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // MAX over no rows still returns one row holding NULL, so an empty conversation leaves the
    // boundary at 0.
    if (*row && !stmt->is_null(0)) boundary = stmt->int64(0) + 1;
  }
  {
    auto stmt = db.prepare(
        "UPDATE sessions SET context_start_seq = ?, context_usage = '' WHERE agent_id = ? "
        "AND session_id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(boundary, agent_id_, session_id);
    if (auto r = stmt->run(); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return boundary;
}

// A conversation without a sessions row reads as boundary 0.
Result<int64_t> ConversationStore::get_context_start_seq(const std::string& session_id) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->db().prepare(
      "SELECT context_start_seq FROM sessions WHERE agent_id = ? AND session_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(agent_id_, session_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row ? stmt->int64(0) : int64_t{0};
}

// bot_seq is the newest assistant row, and usage comes from its extras when that is a non-empty
// object. user_seq is the newest user row that passes counts_as_user_turn, so rows holding only
// tool results are passed over. Each field stays empty when nothing matches.
Result<LatestPair> ConversationStore::get_latest_pair_seqs(const std::string& session_id) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  // One read snapshot: a turn appended between the two reads must not pair its user message
  // with the previous turn's answer.
  auto snapshot = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::kDeferred);
  if (!snapshot) return fail(snapshot.error());
  LatestPair pair;
  {
    auto stmt = db.prepare(
        "SELECT seq, extras FROM messages WHERE agent_id = ? AND session_id = ? "
        "AND role = 'assistant' ORDER BY seq DESC LIMIT 1");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      pair.bot_seq = stmt->int64(0);
      OJson extras = cj::object_or_empty(stmt->text_view(1));
      auto usage = extras.find("usage");
      if (usage != extras.end() && usage->is_object() && !usage->empty()) {
        pair.usage_json = cj::dump(*usage);
      }
    }
  }
  auto user = newest_user_seq(db, session_id, counts_as_user_turn);
  if (!user) return fail(user.error());
  if (*user) pair.user_seq = **user;
  if (auto done = snapshot->commit(); !done) return fail(done.error());
  return pair;
}

// An empty conversation gives an empty optional, because MAX returns NULL there.
Result<std::optional<int64_t>> ConversationStore::latest_seq(const std::string& session_id) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  auto stmt =
      conn->db().prepare("SELECT MAX(seq) FROM messages WHERE agent_id = ? AND session_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(agent_id_, session_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row || stmt->is_null(0)) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->int64(0));
}

// Pages count from the newest entry, so page 1 holds the newest page_size display entries.
// until_seq widens the window so it reaches back to the newest entry whose seq is at or below it.
// The returned messages run oldest first, from the requested page through the last page reached.
Result<HistoryPage> ConversationStore::load_history_page(const std::string& session_id,
                                                         std::optional<int64_t> page,
                                                         std::optional<int64_t> page_size,
                                                         std::optional<int64_t> until_seq,
                                                         std::optional<int64_t> max_seq) {
  const PageWindow window = page_window(page, page_size, kDefaultHistoryPageSize, MAX_PAGE_SIZE);
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  // The boundary, the messages and the run states come from one read snapshot, so a turn that
  // finishes meanwhile is shown either wholly before or wholly after.
  auto snapshot = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::kDeferred);
  if (!snapshot) return fail(snapshot.error());

  HistoryPage result;
  result.page = window.page;
  result.page_size = window.page_size;
  {
    auto stmt =
        db.prepare("SELECT context_start_seq FROM sessions WHERE agent_id = ? AND session_id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) result.context_start_seq = stmt->int64(0);
  }

  std::vector<StoredMessage> rows;
  {
    bool full = true;
    auto stmt = db.prepare(
        "SELECT seq, role, content, created_at, extras, run_id FROM messages "
        "WHERE agent_id = ? AND session_id = ? ORDER BY seq");
    // Only a "no such column" failure triggers the narrower query. Rows read through it keep empty
    // extras and run ids, so they carry no display text, usage or run state.
    if (!stmt && stmt.error().message.find("no such column") != std::string::npos) {
      // A file whose upgrade could not add the side-data columns.
      full = false;
      stmt = db.prepare(
          "SELECT seq, role, content, created_at FROM messages "
          "WHERE agent_id = ? AND session_id = ? ORDER BY seq");
    }
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto scan = stmt->for_each_row([&] {
      StoredMessage message;
      message.seq = stmt->int64(0);
      // Rows above max_seq are left out while the scan goes on. Since rows come in seq order,
      // every later row is skipped as well.
      if (max_seq && message.seq > *max_seq) return true;
      message.role = stmt->text(1);
      message.content = stmt->text(2);
      message.created_at = stmt->int64(3);
      if (full) {
        message.extras = stmt->text(4);
        message.run_id = stmt->text(5);
      }
      rows.push_back(std::move(message));
      return true;
    });
    if (!scan) return fail(scan.error());
  }
  // Unfinished runs are read before the snapshot commits, so they match the rows read above.
  const auto run_states = unfinished_runs(db, session_id);
  if (auto done = snapshot->commit(); !done) return fail(done.error());
  // Thinking steps appear only when the "enable_thinking" setting is on, and it defaults to off.
  const bool show_thinking = conf().get_bool("enable_thinking", false);
  std::vector<HistoryEntry> entries = group_display_turns(rows, run_states, show_thinking);

  // total counts display entries after grouping, not stored rows.
  const auto total = static_cast<int64_t>(entries.size());
  result.total = total;
  const int64_t first = saturating_mul(window.page - 1, window.page_size);
  int64_t last_page = window.page;
  if (until_seq) {
    // Scans from the newest entry and stops at the first one with seq at or below until_seq.
    // Entries without a seq are skipped. last_page only grows: with total 45, size 20 and the
    // match at newest-first position 30, last_page becomes 30 / 20 + 1 = 2.
    for (int64_t i = total - 1; i >= 0; --i) {
      const auto& seq = entries[static_cast<size_t>(i)].seq;
      if (!seq || *seq > *until_seq) continue;
      const int64_t position = total - 1 - i;  // counted from the newest entry
      if (position >= saturating_mul(last_page, window.page_size)) {
        last_page = position / window.page_size + 1;
      }
      break;
    }
  }
  // Continuing the example: first 0 and end min(40, 45) = 40 select oldest-first indexes 5 to 44.
  // page is reported as 2, and has_more is true because 40 < 45.
  const int64_t end = std::min(saturating_mul(last_page, window.page_size), total);
  // A page past the end leaves messages empty while total and the page are still reported.
  if (first < end) {
    // Newest-first positions [first, end) are oldest-first indexes [total - end, total - first).
    for (int64_t i = total - end; i < total - first; ++i) {
      result.messages.push_back(std::move(entries[static_cast<size_t>(i)]));
    }
  }
  result.page = last_page;
  result.has_more = saturating_mul(last_page, window.page_size) < total;
  return result;
}

// Lists the user rows a person wrote, oldest first. Invisible rows, rows with empty text and
// internal markers are skipped. The preview comes from the extras "display" member when present,
// otherwise from the text. Rows whose preview is empty, such as attachment-only text, are left
// out, and total counts only the kept rows.
Result<UserMessageIndex> ConversationStore::list_user_messages(const std::string& session_id,
                                                               int preview_chars) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->db().prepare(
      "SELECT seq, content, created_at, extras FROM messages WHERE agent_id = ? "
      "AND session_id = ? AND role = 'user' ORDER BY seq");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(agent_id_, session_id);
  UserMessageIndex index;
  auto scan = stmt->for_each_row([&] {
    const OJson content = decode_content(stmt->text(1));
    if (!is_visible_user(content)) return true;
    const std::string text = display_text(content);
    if (text.empty() || is_internal_marker(text)) return true;
    const std::string display =
        cj::string_member(cj::object_or_empty(stmt->text_view(3)), "display");
    std::string preview = first_line_preview(display.empty() ? text : display, preview_chars);
    if (preview.empty()) return true;
    index.messages.push_back(
        UserMessagePreview{stmt->int64(0), std::move(preview), stmt->int64(2)});
    return true;
  });
  if (!scan) return fail(scan.error());
  index.total = static_cast<int64_t>(index.messages.size());
  return index;
}

Result<SessionList> ConversationStore::list_sessions(const std::optional<std::string>& channel_type,
                                                     std::optional<int64_t> page,
                                                     std::optional<int64_t> page_size,
                                                     std::string_view title_query) {
  // Session pages have no size cap; page_window still floors page and size at 1.
  const PageWindow window = page_window(page, page_size, kDefaultSessionPageSize, /*cap=*/0);
  const bool by_channel = channel_type && !channel_type->empty();
  const bool by_title = !title_query.empty();
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  // One read snapshot for the count and the page.
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::kDeferred);
  if (!tx) return fail(tx.error());

  // The same filter for the count and the page.
  std::string where = "WHERE agent_id = ?";
  if (by_channel) where += " AND channel_type = ?";
  // Case-insensitive substring match on the title, as far as SQLite's lower() folds the letters.
  if (by_title) where += " AND instr(lower(title), lower(?)) > 0";
  // Binds agent id, then channel, then title query, skipping the parts not in use. It returns the
  // last index used, so the page query can bind LIMIT and OFFSET next. With both filters those
  // land at 4 and 5.
  const auto bind_filter = [&](sqlite::Statement& stmt) {
    int index = 0;
    stmt.bind(++index, agent_id_);
    if (by_channel) stmt.bind(++index, *channel_type);
    if (by_title) stmt.bind(++index, title_query);
    return index;
  };

  SessionList list;
  list.page = window.page;
  list.page_size = window.page_size;
  {
    auto stmt = db.prepare("SELECT COUNT(*) FROM sessions " + where);
    if (!stmt) return fail(stmt.error());
    bind_filter(*stmt);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) list.total = stmt->int64(0);
  }
  {
    // The same order over the whole set, so a pinned conversation leads whatever its age; the
    // conversation id keeps pages stable between equal times.
    auto stmt = db.prepare(
        "SELECT session_id, title, created_at, last_active, msg_count, pinned FROM sessions " +
        where + " ORDER BY pinned DESC, last_active DESC, session_id LIMIT ? OFFSET ?");
    if (!stmt) return fail(stmt.error());
    int index = bind_filter(*stmt);
    stmt->bind(++index, window.page_size);
    // The offset skips whole earlier pages, and saturation keeps a huge page number from
    // overflowing.
    stmt->bind(++index, saturating_mul(window.page - 1, window.page_size));
    auto scan = stmt->for_each_row([&] {
      // A pinned column that is not zero reads as pinned.
      list.sessions.push_back(SessionSummary{stmt->text(0), stmt->text(1), stmt->int64(2),
                                             stmt->int64(3), stmt->int64(4), stmt->int64(5) != 0});
    });
    if (!scan) return fail(scan.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  // More rows remain when the pages up to this one cover fewer than the counted total.
  list.has_more = saturating_mul(window.page, window.page_size) < list.total;
  return list;
}

// Returns true when a row changed. An unknown conversation gives false and no row is created.
Result<bool> ConversationStore::rename_session(const std::string& session_id,
                                               const std::string& title) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  auto stmt =
      conn->db().prepare("UPDATE sessions SET title = ? WHERE agent_id = ? AND session_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(title, agent_id_, session_id);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

// The existence check and the write share one transaction. A new row gets the current time as both
// created and last active, and a message count of 0. The result tells whether the row existed
// before.
Result<bool> ConversationStore::upsert_title(const std::string& session_id,
                                             const std::string& title,
                                             const std::string& channel_type) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  bool existed = false;
  {
    auto stmt = db.prepare("SELECT 1 FROM sessions WHERE agent_id = ? AND session_id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    existed = *row;
  }
  if (existed) {
    auto stmt = db.prepare("UPDATE sessions SET title = ? WHERE agent_id = ? AND session_id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(title, agent_id_, session_id);
    if (auto r = stmt->run(); !r) return fail(r.error());
  } else {
    const int64_t now = this->now();
    auto stmt = db.prepare(
        "INSERT INTO sessions (agent_id, session_id, channel_type, title, created_at, "
        "last_active, msg_count) VALUES (?, ?, ?, ?, ?, ?, 0)");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id, channel_type, title, now, now);
    if (auto r = stmt->run(); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return existed;
}

// Pinned is stored as 1 or 0. The result is false when no conversation row matched.
Result<bool> ConversationStore::set_pinned(const std::string& session_id, bool pinned) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  auto stmt =
      conn->db().prepare("UPDATE sessions SET pinned = ? WHERE agent_id = ? AND session_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(pinned ? 1 : 0, agent_id_, session_id);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

// A null snapshot becomes the empty string, which get_context_usage reads back as no usage. A dump
// that throws yields nullopt after a debug log, so this noexcept function never throws.
std::optional<std::string> ConversationStore::context_usage_text(
    const nlohmann::ordered_json& usage) noexcept {
  try {
    // Strict encoding: a snapshot that is not valid text is refused rather than altered.
    if (usage.is_null()) return std::string();
    return usage.dump(-1, ' ', false, OJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    LOG_DEBUG("[ConversationStore] Context usage not serialisable: {}", e.what());
    return std::nullopt;
  }
}

// Writes through the given database handle rather than fetching a connection. It returns whether a
// conversation row was changed.
Result<bool> ConversationStore::store_context_usage(sqlite::Database& db,
                                                    const std::string& session_id,
                                                    const std::string& text) {
  auto stmt =
      db.prepare("UPDATE sessions SET context_usage = ? WHERE agent_id = ? AND session_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(text, agent_id_, session_id);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

// Returns false when the snapshot cannot be encoded, the write fails, or no conversation row
// exists. Failures are only logged at debug level and never thrown.
bool ConversationStore::set_context_usage(const std::string& session_id,
                                          const nlohmann::ordered_json& usage) noexcept {
  const std::optional<std::string> text = context_usage_text(usage);
  if (!text) return false;
  try {
    auto write = [&]() -> Result<bool> {
      auto conn = connection();
      if (!conn) return fail(conn.error());
      return store_context_usage(conn->db(), session_id, *text);
    };
    auto written = write();
    if (!written) {
      LOG_DEBUG("[ConversationStore] Context usage write skipped: {}", written.error().message);
      return false;
    }
    return *written;
  } catch (const std::exception& e) {
    LOG_DEBUG("[ConversationStore] Context usage write skipped: {}", e.what());
    return false;
  }
}

// Gives JSON null when the read fails or throws, the row is missing, the stored text is empty, or
// the text does not parse to an object. Otherwise it returns the stored object.
nlohmann::ordered_json ConversationStore::get_context_usage(
    const std::string& session_id) noexcept {
  try {
    auto read = [&]() -> Result<std::string> {
      auto conn = connection();
      if (!conn) return fail(conn.error());
      auto stmt = conn->db().prepare(
          "SELECT context_usage FROM sessions WHERE agent_id = ? AND session_id = ?");
      if (!stmt) return fail(stmt.error());
      stmt->bind_all(agent_id_, session_id);
      auto row = stmt->step();
      if (!row) return fail(row.error());
      return *row ? stmt->text(0) : std::string();
    };
    auto text = read();
    if (!text) {
      LOG_DEBUG("[ConversationStore] Context usage read skipped: {}", text.error().message);
      return nullptr;
    }
    if (text->empty()) return nullptr;
    OJson usage = cj::parse(*text);
    if (usage.is_discarded() || !usage.is_object()) return nullptr;
    return usage;
  } catch (const std::exception& e) {
    LOG_DEBUG("[ConversationStore] Context usage read skipped: {}", e.what());
    return nullptr;
  }
}

Result<std::vector<std::string>> ConversationStore::list_session_ids(
    const std::optional<std::string>& channel_type) {
  // An empty channel type lists every conversation, the same as passing none.
  const bool by_channel = channel_type && !channel_type->empty();
  auto conn = connection();
  if (!conn) return fail(conn.error());
  auto stmt = by_channel
                  ? conn->db().prepare(
                        "SELECT session_id FROM sessions WHERE agent_id = ? AND channel_type = ?")
                  : conn->db().prepare("SELECT session_id FROM sessions WHERE agent_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, agent_id_);
  if (by_channel) stmt->bind(2, *channel_type);
  std::vector<std::string> ids;
  auto scan = stmt->for_each_row([&] { ids.push_back(stmt->text(0)); });
  if (!scan) return fail(scan.error());
  return ids;
}

// Both totals and the per-channel counts come from one deferred read snapshot. Channels with an
// empty type are added into "unknown". The stable sort orders by count, high to low, and keeps
// ties in the map's alphabetical order. Example: cli 3, web 3 and empty 5 give unknown 5, cli 3,
// web 3.
Result<ConversationStats> ConversationStore::get_stats() {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::kDeferred);
  if (!tx) return fail(tx.error());
  ConversationStats stats;
  auto count = [&](const char* sql) -> Result<int64_t> {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, agent_id_);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return *row ? stmt->int64(0) : int64_t{0};
  };
  auto sessions = count("SELECT COUNT(*) FROM sessions WHERE agent_id = ?");
  // The error is labelled with the operation before it is returned, the same for both counts.
  if (!sessions) return fail(with_context(sessions.error(), "conversation statistics"));
  auto messages = count("SELECT COUNT(*) FROM messages WHERE agent_id = ?");
  if (!messages) return fail(with_context(messages.error(), "conversation statistics"));
  stats.total_sessions = *sessions;
  stats.total_messages = *messages;
  auto stmt = db.prepare(
      "SELECT channel_type, COUNT(*) FROM sessions WHERE agent_id = ? GROUP BY channel_type");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, agent_id_);
  std::map<std::string, int64_t> counts;
  auto scan = stmt->for_each_row([&] {
    std::string channel = stmt->text(0);
    counts[channel.empty() ? "unknown" : channel] += stmt->int64(1);
  });
  if (!scan) return fail(scan.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  stats.by_channel.assign(counts.begin(), counts.end());
  std::stable_sort(stats.by_channel.begin(), stats.by_channel.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return stats;
}

}  // namespace kiv
