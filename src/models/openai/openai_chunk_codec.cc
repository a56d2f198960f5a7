/*
 * Converts between the OpenAI chat-completion wire JSON and this program's types. It reads
 * streamed chunks, whole answers, error records and usage counts into StreamChunk, LLMResponse,
 * LLMError and Usage. It writes a block-form conversation (text, thinking, tool_use and
 * tool_result blocks) as chat messages, using assistant tool_calls and "tool" role records.
 * OpenAIMessageWireCache keeps each history message's converted JSON text, keyed by the Message's
 * address, and joins those texts into the request on later calls; it falls back to the whole
 * conversion whenever a record has an unexpected shape or a tool result is orphaned. Tool lists go
 * through a process-wide memo of the last eight lists converted. The cache's State and the memo
 * are each guarded by their own mutex.
 */
#include "models/openai/openai_chunk_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "agent/protocol/message_codec.h"
#include "agent/protocol/message_sanitizer.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/shared_copy.h"
#include "models/openai/json_access.h"

namespace kiv {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using openai_json::member;
using openai_json::text_member;

// Compact dump (indent -1) that replaces invalid UTF-8 instead of throwing; ensure_ascii escapes
// every non-ASCII character.
template <typename J>
std::string json_text(const J& value, bool ensure_ascii) {
  return value.dump(-1, ' ', ensure_ascii, J::error_handler_t::replace);
}

// Reads a token count from any JSON number or numeric string, clamped to [0, INT64_MAX]. A null
// pointer, a non-number or a negative value gives 0, for example "12" gives 12, "12x" gives 0, -3
// gives 0 and 3.9 gives 3.
int64_t read_count(const json* value) {
  if (value == nullptr) return 0;
  int64_t n = 0;
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    // An unsigned value above INT64_MAX saturates instead of wrapping to a negative number.
    n = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  } else if (value->is_number_integer()) {
    n = value->get<int64_t>();
  } else if (value->is_number_float()) {
    double d = value->get<double>();
    // The 9e18 bound keeps the cast inside int64 range (INT64_MAX is about 9.22e18); NaN and
    // infinity give 0, and fractions are truncated toward zero.
    n = std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<int64_t>(d) : 0;
  } else if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    // from_chars must consume the whole string, so a leading '+', whitespace or trailing text
    // gives 0.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) n = 0;
  }
  return n < 0 ? 0 : n;
}

// A reasoning value of a delta: text as is, a block list reduced to its reasoning, else none.
std::string reasoning_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) return split_content_blocks(value).second;
  return {};
}

// Appends one ToolCallDelta per object entry, even an entry with no known fields, so the pieces
// keep their order. The index stays at its default when it is not an integer. Non-string, non-null
// arguments are appended as their JSON text.
void read_tool_call_pieces(const json& list, std::vector<ToolCallDelta>& out) {
  if (!list.is_array()) return;
  for (const json& entry : list) {
    if (!entry.is_object()) continue;
    ToolCallDelta piece;
    const json* index = member(entry, "index");
    if (index != nullptr && index->is_number_integer()) piece.index = index->get<int>();
    piece.id = text_member(entry, "id");
    if (const json* function = member(entry, "function"); function != nullptr) {
      piece.name = text_member(*function, "name");
      const json* arguments = member(*function, "arguments");
      if (arguments != nullptr) {
        if (arguments->is_string()) {
          piece.arguments = arguments->get<std::string>();
        } else if (!arguments->is_null()) {
          piece.arguments = json_text(*arguments, false);
        }
      }
    }
    out.push_back(std::move(piece));
  }
}

// Python-like truthiness: null is false, a zero number is false, an empty string is false, and an
// array or object is false only when empty.
template <typename J>
bool truthy(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return false;
    case J::value_t::boolean:
      return value.template get<bool>();
    case J::value_t::number_integer:
      return value.template get<int64_t>() != 0;
    case J::value_t::number_unsigned:
      return value.template get<uint64_t>() != 0;
    case J::value_t::number_float:
      return value.template get<double>() != 0.0;
    case J::value_t::string:
      return !value.template get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

}  // namespace

// Non-template entry point for plain json, shared with the other files.
bool json_truthy(const json& value) { return truthy(value); }

// Returns (visible text, reasoning text). String content is all visible; content that is neither a
// string nor an array gives two empty strings. In a block list, thinking/reasoning blocks add
// their thinking, else reasoning, else text field to the reasoning. Blocks with no type, a null
// type, "text" or "text_delta" add their text to the visible part. Other blocks are skipped.
// Pieces are joined with no separator, for example
// [{type:thinking,thinking:"a"},{text:"b"},{type:text,text:"c"}] gives ("bc","a").
std::pair<std::string, std::string> split_content_blocks(const json& content) {
  std::pair<std::string, std::string> out;
  if (content.is_string()) {
    out.first = content.get<std::string>();
    return out;
  }
  if (!content.is_array()) return out;
  for (const json& block : content) {
    if (!block.is_object()) continue;
    const json* type_value = member(block, "type");
    std::string type =
        type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
    if (type == "thinking" || type == "reasoning") {
      std::string text = text_member(block, "thinking");
      if (text.empty()) text = text_member(block, "reasoning");
      if (text.empty()) text = text_member(block, "text");
      out.second += text;
    } else if (type_value == nullptr || type_value->is_null() || type == "text" ||
               type == "text_delta") {
      out.first += text_member(block, "text");
    }
  }
  return out;
}

// Gives no error when "error" is missing or falsy (null, false, "" or {}), so such records are
// read as normal answers. For an object error the message comes from error.message, else the
// record's message. The code is kept as a string or as its JSON text. For any other error value
// the record's message is used, else the value itself as text. The status, stall, transport and
// retry hints are read from the record, not from the error.
std::optional<LLMError> error_from_openai_json(const json& record) {
  const json* error = member(record, "error");
  if (error == nullptr || !json_truthy(*error)) return std::nullopt;
  LLMError out;
  if (error->is_object()) {
    out.message = text_member(*error, "message");
    if (out.message.empty()) out.message = text_member(record, "message");
    const json* code = member(*error, "code");
    if (code != nullptr && !code->is_null()) {
      out.code = code->is_string() ? code->get<std::string>() : json_text(*code, false);
    }
    out.type = text_member(*error, "type");
  } else {
    out.message = text_member(record, "message");
    if (out.message.empty()) {
      out.message = error->is_string() ? error->get<std::string>() : json_text(*error, false);
    }
  }
  // An error with no readable text still needs a message for the user.
  if (out.message.empty()) out.message = "Unknown error";
  const json* status = member(record, "status_code");
  if (status != nullptr && status->is_number_integer()) out.status_code = status->get<int>();
  const json* stalled = member(record, "stalled");
  out.stalled = stalled != nullptr && json_truthy(*stalled);
  const json* transport = member(record, "transport");
  out.transport = transport != nullptr && json_truthy(*transport);
  const json* retry_after = member(record, "retry_after_ms");
  // Only a positive delay counts; the 1e12 cap keeps the cast in range, and 1500.7 becomes 1500.
  if (retry_after != nullptr && retry_after->is_number() && retry_after->get<double>() > 0) {
    out.retry_after_ms = static_cast<int64_t>(std::min(retry_after->get<double>(), 1e12));
  }
  return out;
}

// Missing counts read as 0. Cache hits come from the first nonzero of prompt_cache_hit_tokens,
// prompt_tokens_details.cached_tokens and cache_read_input_tokens, so whichever naming the answer
// uses is picked up.
std::optional<Usage> usage_from_openai_json(const json& usage) {
  if (!usage.is_object()) return std::nullopt;
  Usage out;
  out.prompt_tokens = read_count(member(usage, "prompt_tokens"));
  out.completion_tokens = read_count(member(usage, "completion_tokens"));
  out.total_tokens = read_count(member(usage, "total_tokens"));
  out.prompt_cache_hit_tokens = read_count(member(usage, "prompt_cache_hit_tokens"));
  if (out.prompt_cache_hit_tokens == 0) {
    if (const json* details = member(usage, "prompt_tokens_details"); details != nullptr) {
      out.prompt_cache_hit_tokens = read_count(member(*details, "cached_tokens"));
    }
  }
  if (out.prompt_cache_hit_tokens == 0) {
    out.prompt_cache_hit_tokens = read_count(member(usage, "cache_read_input_tokens"));
  }
  return out;
}

// Clears `out` first, so a reused chunk never carries fields from the last record. An error record
// gives only the error, with no usage or content. Only the first choice is read.
void chunk_from_openai_json(const json& record, StreamChunk& out) {
  out.clear();
  if (!record.is_object()) return;
  if (auto error = error_from_openai_json(record)) {
    out.error = std::move(error);
    return;
  }
  if (const json* usage = member(record, "usage"); usage != nullptr) {
    out.usage = usage_from_openai_json(*usage);
  }
  const json* choices = member(record, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const json& choice = (*choices)[0];
  if (!choice.is_object()) return;
  out.finish_reason = text_member(choice, "finish_reason");
  const json* delta = member(choice, "delta");
  if (delta != nullptr && delta->is_object()) {
    // The first truthy key wins, so a delta carrying both reasoning_content and reasoning reports
    // only reasoning_content.
    for (const char* key : {"reasoning_content", "reasoning", "thinking"}) {
      const json* value = member(*delta, key);
      if (value != nullptr && json_truthy(*value)) {
        out.reasoning = reasoning_text(*value);
        break;
      }
    }
    if (const json* content = member(*delta, "content"); content != nullptr) {
      if (content->is_string()) {
        out.content = content->get<std::string>();
      } else if (content->is_array()) {
        auto [visible, reasoning] = split_content_blocks(*content);
        out.content = std::move(visible);
        // Appended, not assigned, so reasoning blocks in the content follow any key-based
        // reasoning read above.
        out.reasoning += reasoning;
      }
    }
    if (const json* tool_calls = member(*delta, "tool_calls"); tool_calls != nullptr) {
      read_tool_call_pieces(*tool_calls, out.tool_calls);
    }
    // The delta's raw parts are taken whenever member finds them, without the truthiness test that
    // the choice-level fallback below applies.
    if (const json* parts = member(*delta, "_gemini_raw_parts"); parts != nullptr) {
      out.gemini_raw_parts_json = json_text(*parts, false);
    }
  }
  // The choice-level copy is used only when the delta gave none.
  if (out.gemini_raw_parts_json.empty()) {
    const json* parts = member(choice, "_gemini_raw_parts");
    if (parts != nullptr && json_truthy(*parts)) {
      out.gemini_raw_parts_json = json_text(*parts, false);
    }
  }
}

// Convenience form that builds a fresh chunk.
StreamChunk chunk_from_openai_json(const json& record) {
  StreamChunk out;
  chunk_from_openai_json(record, out);
  return out;
}

namespace {

// An assistant message in the conversation's block form.
LLMResponse response_from_block_message(const json& message) {
  // String content gives only the content and leaves finish_reason at its default. A block list
  // concatenates text blocks and thinking blocks. Each tool_use block becomes a ToolCall whose
  // arguments are its input's JSON text, or "{}" when the input is missing or null. finish_reason
  // is "tool_calls" when any call was found, else "stop".
  LLMResponse out;
  const json& content = message["content"];
  if (content.is_string()) {
    out.content = content.get<std::string>();
    return out;
  }
  for (const json& block : content) {
    if (!block.is_object()) continue;
    std::string type = text_member(block, "type");
    if (type == "text") {
      out.content += text_member(block, "text");
    } else if (type == "thinking") {
      out.reasoning += text_member(block, "thinking");
    } else if (type == "tool_use") {
      ToolCall call;
      call.id = text_member(block, "id");
      call.name = text_member(block, "name");
      const json* input = member(block, "input");
      call.arguments = input == nullptr || input->is_null() ? "{}" : json_text(*input, false);
      out.tool_calls.push_back(std::move(call));
    }
  }
  out.finish_reason = out.tool_calls.empty() ? "stop" : "tool_calls";
  return out;
}

// A bare conversation message (role plus content) rather than a chat completion, which carries
// "choices".
bool is_block_message(const json& value) {
  return value.is_object() && value.contains("role") && value.contains("content") &&
         !value.contains("choices");
}

}  // namespace

// Accepts three shapes: a one-element list holding a block-form message, a bare block-form
// message, or a chat completion. Any other list and any non-object becomes an error with status
// 500. The error check runs before the block-form check, so a record with a truthy "error" is
// always an error.
LLMResponse response_from_openai_json(const json& record) {
  if (record.is_array()) {
    if (record.size() == 1 && is_block_message(record[0])) {
      return response_from_block_message(record[0]);
    }
    LLMResponse out;
    // The fields are message, code, type and status code, in that order.
    out.error = LLMError{"Unexpected answer: a list", "", "", 500};
    return out;
  }
  LLMResponse out;
  if (!record.is_object()) {
    out.error = LLMError{"Unexpected answer: not a record", "", "", 500};
    return out;
  }
  if (auto error = error_from_openai_json(record)) {
    out.error = std::move(error);
    return out;
  }
  if (is_block_message(record)) return response_from_block_message(record);
  out.id = text_member(record, "id");
  out.model = text_member(record, "model");
  if (const json* usage = member(record, "usage"); usage != nullptr) {
    out.usage = usage_from_openai_json(*usage);
  }
  const json* choices = member(record, "choices");
  // A completion without a usable first choice still returns its id, model and usage.
  if (choices == nullptr || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object()) {
    return out;
  }
  const json& choice = (*choices)[0];
  out.finish_reason = text_member(choice, "finish_reason");
  const json* message = member(choice, "message");
  if (message == nullptr || !message->is_object()) return out;
  if (const json* content = member(*message, "content"); content != nullptr) {
    // Here block reasoning comes first and the key-based reasoning is appended after it, the
    // reverse of the streaming order above.
    auto [visible, reasoning] = split_content_blocks(*content);
    out.content = std::move(visible);
    out.reasoning = std::move(reasoning);
  }
  for (const char* key : {"reasoning_content", "reasoning", "thinking"}) {
    const json* value = member(*message, key);
    if (value != nullptr && json_truthy(*value)) {
      out.reasoning += reasoning_text(*value);
      break;
    }
  }
  if (const json* tool_calls = member(*message, "tool_calls");
      tool_calls != nullptr && tool_calls->is_array()) {
    // An entry without a "function" member still yields a call with only its id, so the number of
    // calls matches the number of entries.
    for (const json& entry : *tool_calls) {
      if (!entry.is_object()) continue;
      ToolCall call;
      call.id = text_member(entry, "id");
      if (const json* function = member(entry, "function"); function != nullptr) {
        call.name = text_member(*function, "name");
        const json* arguments = member(*function, "arguments");
        if (arguments != nullptr && arguments->is_string()) {
          call.arguments = arguments->get<std::string>();
        } else if (arguments != nullptr && !arguments->is_null()) {
          call.arguments = json_text(*arguments, false);
        }
      }
      out.tool_calls.push_back(std::move(call));
    }
  }
  return out;
}

namespace {

// True when any object in the block list has the given type; non-array content has none.
bool has_block_of_type(const ordered_json& content, std::string_view type) {
  if (!content.is_array()) return false;
  for (const ordered_json& block : content) {
    if (block.is_object() && text_member(block, "type") == type) return true;
  }
  return false;
}

// Whether this message of the block form makes the history one with tool calls.
bool message_has_tool_history(const ordered_json& message) {
  // Both shapes count: chat-form assistants with truthy tool_calls, and block-form assistants with
  // a tool_use block.
  if (!message.is_object() || text_member(message, "role") != "assistant") return false;
  const ordered_json* calls = member(message, "tool_calls");
  if (calls != nullptr && truthy(*calls)) return true;
  const ordered_json* content = member(message, "content");
  return content != nullptr && has_block_of_type(*content, "tool_use");
}

// The flag is global to the history: one assistant tool call anywhere changes how every assistant
// message is written.
bool has_tool_history(const ordered_json& messages) {
  for (const ordered_json& message : messages) {
    if (message_has_tool_history(message)) return true;
  }
  return false;
}

// Each tool_result becomes its own "tool" message, in block order. The text blocks of the same
// message are joined with single spaces into one user message placed after all the tool messages.
// For example [result a, text "x", result b, text "y"] gives tool(a), tool(b), user "x y". Other
// block types are dropped.
void convert_tool_results(const ordered_json& content, ordered_json& out) {
  std::string texts;
  bool any_text = false;
  for (const ordered_json& block : content) {
    if (!block.is_object()) continue;
    std::string type = text_member(block, "type");
    if (type == "tool_result") {
      const ordered_json* id = member(block, "tool_use_id");
      std::string tool_call_id;
      if (id != nullptr && id->is_string()) {
        tool_call_id = id->get<std::string>();
      } else {
        // The record is still sent, with an empty call id.
        LOG_WARNING("[OpenAICompatible] tool_result missing tool_use_id, using empty string");
      }
      const ordered_json* result = member(block, "content");
      ordered_json text;
      if (result != nullptr && result->is_string()) {
        text = *result;
      } else {
        // Non-string result content is sent as its JSON text; a missing content becomes "null".
        text = json_text(result == nullptr ? ordered_json() : *result, false);
      }
      out.push_back(
          ordered_json{{"role", "tool"}, {"tool_call_id", tool_call_id}, {"content", text}});
    } else if (type == "text") {
      if (any_text) texts += ' ';
      texts += text_member(block, "text");
      any_text = true;
    }
  }
  if (any_text) out.push_back(ordered_json{{"role", "user"}, {"content", texts}});
}

// Non-empty text blocks are joined with spaces into the content, which is null when there are
// none. tool_use blocks become function tool calls. Thinking blocks are joined with newlines into
// reasoning_content. A missing or empty tool_use id gives an empty call id and a warning.
ordered_json convert_assistant_blocks(const ordered_json& message, bool tool_history) {
  std::vector<std::string> texts;
  std::vector<std::string> thinking;
  ordered_json tool_calls = ordered_json::array();
  for (const ordered_json& block : message["content"]) {
    if (!block.is_object()) continue;
    std::string type = text_member(block, "type");
    if (type == "text") {
      std::string text = text_member(block, "text");
      if (!text.empty()) texts.push_back(std::move(text));
    } else if (type == "tool_use") {
      std::string name = text_member(block, "name");
      const ordered_json* id = member(block, "id");
      std::string call_id;
      if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        call_id = id->get<std::string>();
      } else {
        LOG_WARNING("[OpenAICompatible] tool_use missing id for '{}'", name);
      }
      const ordered_json* input = member(block, "input");
      std::string arguments = input == nullptr || input->is_null()
                                  ? std::string("{}")
                                  : json_text(*input, /*ensure_ascii=*/true);
      tool_calls.push_back(
          ordered_json{{"id", call_id},
                       {"type", "function"},
                       {"function", ordered_json{{"name", name}, {"arguments", arguments}}}});
    } else if (type == "thinking") {
      std::string text = text_member(block, "thinking");
      if (!text.empty()) thinking.push_back(std::move(text));
    }
  }
  ordered_json out = ordered_json::object();
  out["role"] = "assistant";
  if (texts.empty()) {
    out["content"] = nullptr;
  } else {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) joined += (i == 0 ? "" : " ") + texts[i];
    out["content"] = joined;
  }
  if (!tool_calls.empty()) out["tool_calls"] = std::move(tool_calls);
  if (!thinking.empty()) {
    std::string joined;
    for (size_t i = 0; i < thinking.size(); ++i) joined += (i == 0 ? "" : "\n") + thinking[i];
    out["reasoning_content"] = joined;
  } else if (tool_history) {
    out["reasoning_content"] = "";
  }
  if (const ordered_json* parts = member(message, "_gemini_raw_parts"); parts != nullptr) {
    // Kept through conversion; strip_private_members removes it in the wire cache before sending.
    out["_gemini_raw_parts"] = *parts;
  }
  return out;
}

// Appends the chat form of one block-form message to `out` (none, one, or one per tool result).
void convert_message_to_openai(const ordered_json& message, bool tool_history, ordered_json& out) {
  // Non-object messages are dropped. String content passes through as is, except that an assistant
  // in a tool history gains an empty reasoning_content. A user message with any tool_result block
  // is split by convert_tool_results. An assistant block list goes through
  // convert_assistant_blocks. Anything else, such as a user block list with images, passes
  // unchanged.
  if (!message.is_object()) return;
  std::string role = text_member(message, "role");
  const ordered_json* content = member(message, "content");
  if (content != nullptr && content->is_string()) {
    if (role == "assistant" && tool_history && !message.contains("reasoning_content")) {
      ordered_json copy = message;
      copy["reasoning_content"] = "";
      out.push_back(std::move(copy));
    } else {
      out.push_back(message);
    }
  } else if (role == "user" && content != nullptr && has_block_of_type(*content, "tool_result")) {
    convert_tool_results(*content, out);
  } else if (role == "assistant" && content != nullptr && content->is_array()) {
    out.push_back(convert_assistant_blocks(message, tool_history));
  } else {
    out.push_back(message);
  }
}

// The block form of a history message as the conversion reads it: storage annotations are not
// part of the conversation a vendor sees.
ordered_json block_form_of(const Message& message) {
  ordered_json j = message_to_json(message);
  // "extras" is erased so both conversion roads ignore it.
  j.erase("extras");
  return j;
}

}  // namespace

ordered_json convert_messages_to_openai_format(const ordered_json& messages) {
  // An empty or non-array input gives an empty array.
  ordered_json out = ordered_json::array();
  if (!messages.is_array() || messages.empty()) return out;
  // Computed over the whole list before any message is converted, since each assistant record
  // depends on it.
  const bool tool_history = has_tool_history(messages);
  for (const ordered_json& message : messages) convert_message_to_openai(message, tool_history, out);
  // Results whose call is not in the history are removed last, after all messages are in chat
  // form.
  return drop_orphaned_tool_results_openai(out);
}

ordered_json convert_messages_to_openai_format(const MessageList& messages) {
  ordered_json block_form = ordered_json::array();
  for (const MessagePtr& message : messages) {
    // Null entries in the history are skipped, as in messages_text.
    if (message == nullptr) continue;
    block_form.push_back(block_form_of(*message));
  }
  return convert_messages_to_openai_format(block_form);
}

// ---- OpenAIMessageWireCache ----

namespace {

// One chat message as sent, with what the orphan check and the system prompt read of it.
struct OpenAIWireItem {
  std::string role;
  std::string text;                   // the record as JSON text
  std::vector<std::string> call_ids;  // an assistant's tool call ids (empty ids left out)
  std::string tool_call_id;           // a tool message's answered call
};

// One history message: an image of the message it was converted from and its chat form by
// tool-history flag (neither a Message copy nor the JSON form is kept: they take several times
// the image's size).
struct OpenAIWireEntry {
  // A weak reference, so the cache never keeps a message alive. Together with the address key it
  // detects an address reused by a new message.
  std::weak_ptr<Message> owner;
  // Compared with the message on each call; a mismatch means the message was changed in place and
  // both variants are stale.
  MessageImage image;
  bool makes_tool_history = false;
  // Index 0 holds the form without tool history and index 1 the form with it. Each is built only
  // when a call first needs it.
  std::optional<std::vector<OpenAIWireItem>> items[2];
  uint64_t used = 0;  // the call that last used it
};

// Same dump as json_text without ASCII escaping, for ordered_json records.
std::string wire_json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The items of one converted message; false when a record has a shape the fast road does not
// read the way the orphan check and the system prompt do (then the history is built whole).
bool wire_items_of(const ordered_json& converted, std::vector<OpenAIWireItem>& items) {
  // Fails on a non-object record, a missing or non-string role, an assistant tool call whose id is
  // missing or not a string, or a tool message without a string tool_call_id. On failure `items`
  // may hold a partial result, which the caller discards.
  for (const ordered_json& record : converted) {
    if (!record.is_object()) return false;
    const ordered_json* role = member(record, "role");
    if (role == nullptr || !role->is_string()) return false;
    OpenAIWireItem item;
    item.role = role->get<std::string>();
    if (item.role == "assistant") {
      if (const ordered_json* calls = member(record, "tool_calls");
          calls != nullptr && calls->is_array()) {
        for (const ordered_json& call : *calls) {
          if (!call.is_object()) continue;
          const ordered_json* id = member(call, "id");
          if (id == nullptr || !id->is_string()) return false;
          if (!id->get_ref<const std::string&>().empty()) item.call_ids.push_back(id->get<std::string>());
        }
      }
    } else if (item.role == "tool") {
      const ordered_json* id = member(record, "tool_call_id");
      if (id == nullptr || !id->is_string()) return false;
      item.tool_call_id = id->get<std::string>();
    }
    item.text = wire_json_text(record);
    items.push_back(std::move(item));
  }
  return true;
}

}  // namespace

// Entries are keyed by raw address and checked against owner and image before use. `calls` numbers
// each messages_text call so that entries can be aged.
struct OpenAIMessageWireCache::State {
  std::mutex mu;
  std::unordered_map<const Message*, OpenAIWireEntry> entries;  // guarded by mu
  uint64_t calls = 0;                                           // guarded by mu
  // The last system prompt and its wire record: the prompt is long and mostly the same each call,
  // and from one conversation to the next (the copies are shared with other caches).
  std::shared_ptr<const std::string> system_prompt =
      std::make_shared<const std::string>();  // guarded by mu
  std::shared_ptr<const std::string> system_text =
      std::make_shared<const std::string>();  // guarded by mu
};

OpenAIMessageWireCache::OpenAIMessageWireCache() : state_(std::make_unique<State>()) {}
OpenAIMessageWireCache::~OpenAIMessageWireCache() = default;

// The whole call, including the fallback build, runs under the mutex, so concurrent calls on one
// cache are serialized. Each message's entry is refreshed first. The tool-history flag is then
// taken over the history. Cached items of that variant are gathered while tool results are checked
// against the call ids seen so far. Any unreadable shape or orphan sends the call to from_scratch;
// otherwise the cached texts are joined directly.
std::string OpenAIMessageWireCache::messages_text(const MessageList& history,
                                                  std::string_view system) {
  const auto from_scratch = [&] {
    ordered_json messages = convert_messages_to_openai_format(history);
    strip_private_members(messages);
    insert_system_prompt(messages, system);
    return wire_json_text(messages);
  };
  State& state = *state_;
  std::lock_guard lock(state.mu);
  const uint64_t call = ++state.calls;
  // Each entry with the message it stands for (equal to the entry's image from here on).
  std::vector<std::pair<OpenAIWireEntry*, const Message*>> used;
  used.reserve(history.size());
  bool tool_history = false;
  for (const MessagePtr& message : history) {
    if (message == nullptr) continue;
    // A new address gets a default entry whose owner has expired, so the check below fills it.
    OpenAIWireEntry& entry = state.entries[message.get()];
    if (entry.owner.lock() != message || !entry.image.matches(*message)) {
      entry = OpenAIWireEntry{};
      entry.makes_tool_history = message_has_tool_history(block_form_of(*message));
      entry.image = MessageImage(*message);
      entry.owner = message;
    }
    entry.used = call;
    tool_history = tool_history || entry.makes_tool_history;
    used.emplace_back(&entry, message.get());
  }

  std::vector<const OpenAIWireItem*> items;
  items.reserve(used.size() + 1);
  std::set<std::string> known_ids;
  bool fast = true;
  for (const auto& [entry, message] : used) {
    // Adding the first tool call to a history switches every message to the other variant, which
    // is then built lazily.
    std::optional<std::vector<OpenAIWireItem>>& variant = entry->items[tool_history ? 1 : 0];
    if (!variant) {
      ordered_json converted = ordered_json::array();
      // Each message is converted alone, with the same tool_history flag the whole conversion
      // would compute.
      convert_message_to_openai(block_form_of(*message), tool_history, converted);
      strip_private_members(converted);
      std::vector<OpenAIWireItem> built;
      if (!wire_items_of(converted, built)) {
        fast = false;
        // Later messages keep their old variants; their `used` marks are already set.
        break;
      }
      variant = std::move(built);
    }
    for (const OpenAIWireItem& item : *variant) {
      // known_ids only holds ids from assistant items earlier in the history, so a result that
      // comes before its call also counts as orphaned.
      if (item.role == "assistant") {
        known_ids.insert(item.call_ids.begin(), item.call_ids.end());
      } else if (item.role == "tool" &&
                 (item.tool_call_id.empty() || !known_ids.count(item.tool_call_id))) {
        fast = false;  // an orphaned result: the whole build drops it and says so
        break;
      }
      items.push_back(&item);
    }
    if (!fast) break;
  }

  // Messages gone from every recent history are let go. A sweep runs once the entries outnumber
  // this history by half again (and a few), so the sweeps cost a constant per message and a
  // trimmed history leaves little behind.
  if (state.entries.size() > used.size() + used.size() / 2 + 16) {
    std::erase_if(state.entries, [call](const auto& slot) {
      return slot.second.used + 8 < call || slot.second.owner.expired();
    });
  }
  if (!fast) return from_scratch();

  // The system record is rebuilt only when the prompt text changes. An empty prompt gives no
  // system record, as insert_system_prompt does nothing for it.
  if (*state.system_prompt != system) {
    state.system_text = shared_copy_of(
        system.empty()
            ? std::string()
            : wire_json_text(ordered_json{{"role", "system"}, {"content", std::string(system)}}));
    state.system_prompt = shared_copy_of(std::string(system));
  }
  const std::string& system_text = *state.system_text;
  // Two brackets, the system record, and each item plus one separator, which leaves one byte to
  // spare.
  size_t size = 2 + system_text.size();
  for (const OpenAIWireItem* item : items) size += item->text.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  size_t first = 0;
  if (!system_text.empty()) {
    out += system_text;
    // A leading system message is replaced by the prompt.
    if (!items.empty() && items.front()->role == "system") first = 1;
  }
  for (size_t i = first; i < items.size(); ++i) {
    // A size above 1 means something already follows '[', so a comma is needed.
    if (out.size() > 1) out += ',';
    out += items[i]->text;
  }
  out += ']';
  return out;
}

// Missing or non-object usage gives an all-zero Usage.
Usage usage_from_openai_answer(const json& answer) {
  const json* usage = member(answer, "usage");
  auto mapped = usage != nullptr ? usage_from_openai_json(*usage) : std::nullopt;
  return mapped.value_or(Usage{});
}

// Empty when there is no first choice or it has no message.
std::string first_choice_content(const json& answer) {
  const json* choices = member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
  const json* message = member((*choices)[0], "message");
  return message != nullptr ? text_member(*message, "content") : std::string();
}

// Messages with blocks get a block list of type, optional text and optional image_url wrapped as
// {url}. The others get their plain content. name is added only when set.
ordered_json session_messages_to_openai(const std::vector<SessionMessage>& messages) {
  ordered_json out = ordered_json::array();
  for (const SessionMessage& m : messages) {
    ordered_json record = {{"role", m.role}};
    if (m.blocks) {
      ordered_json blocks = ordered_json::array();
      for (const SessionContentBlock& b : *m.blocks) {
        ordered_json block = {{"type", b.type}};
        if (b.text) block["text"] = *b.text;
        if (b.image_url) block["image_url"] = {{"url", *b.image_url}};
        blocks.push_back(std::move(block));
      }
      record["content"] = std::move(blocks);
    } else {
      record["content"] = m.content;
    }
    if (m.name) record["name"] = *m.name;
    out.push_back(std::move(record));
  }
  return out;
}

// Removes every top-level key starting with '_' from each object message, so _gemini_raw_parts
// never reaches the wire; nested objects are not touched.
void strip_private_members(ordered_json& messages) {
  if (!messages.is_array()) return;
  for (ordered_json& message : messages) {
    if (!message.is_object()) continue;
    for (auto it = message.begin(); it != message.end();) {
      if (!it.key().empty() && it.key()[0] == '_') {
        it = message.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// An empty prompt changes nothing. A non-array `messages` is replaced by an empty array. A leading
// system message is overwritten; otherwise the prompt is put first.
void insert_system_prompt(ordered_json& messages, std::string_view system) {
  if (system.empty()) return;
  if (!messages.is_array()) messages = ordered_json::array();
  ordered_json prompt{{"role", "system"}, {"content", std::string(system)}};
  if (!messages.empty() && messages[0].is_object() &&
      text_member(messages[0], "role") == "system") {
    messages[0] = std::move(prompt);
  } else {
    messages.insert(messages.begin(), std::move(prompt));
  }
}

// Returns null, not an empty array, for an empty or non-array list. Tools already of type
// "function" pass unchanged, and non-objects are dropped. Others are mapped from name, description
// and input_schema: a missing name or description becomes null, and a falsy schema becomes {}.
ordered_json convert_tools_to_openai_format(const ordered_json& tools) {
  if (!tools.is_array() || tools.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const ordered_json& tool : tools) {
    if (tool.is_object() && text_member(tool, "type") == "function") {
      out.push_back(tool);
      continue;
    }
    if (!tool.is_object()) continue;
    const ordered_json* schema = member(tool, "input_schema");
    ordered_json function = ordered_json::object();
    function["name"] = member(tool, "name") ? tool["name"] : ordered_json();
    function["description"] = member(tool, "description") ? tool["description"] : ordered_json();
    function["parameters"] =
        schema != nullptr && truthy(*schema) ? *schema : ordered_json::object();
    out.push_back(ordered_json{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

namespace {

ordered_json convert_tool_schemas_uncached(const std::vector<ToolSchema>& tools) {
  ordered_json list = ordered_json::array();
  for (const ToolSchema& tool : tools) {
    // Parsing without exceptions gives a discarded value for bad schema text, which becomes an
    // empty schema.
    ordered_json schema = ordered_json::parse(tool.input_schema_json, nullptr, false);
    if (schema.is_discarded()) schema = ordered_json::object();
    list.push_back(ordered_json{
        {"name", tool.name}, {"description", tool.description}, {"input_schema", schema}});
  }
  return convert_tools_to_openai_format(list);
}

bool same_tool_schemas(const std::vector<ToolSchema>& a, const std::vector<ToolSchema>& b) {
  // Order-sensitive, and lists of different lengths never match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ToolSchema& x, const ToolSchema& y) {
                      return x.name == y.name && x.description == y.description &&
                             x.input_schema_json == y.input_schema_json;
                    });
}

// The last few tool lists converted, newest first: an agent offers the same list on every call,
// and parsing its schemas again each time cost more than the rest of the request.
struct OpenAIToolsMemoEntry {
  std::vector<ToolSchema> tools;
  ordered_json converted;
};
// The memo keeps this many lists, newest first.
constexpr size_t kOpenAIToolsMemoSize = 8;
struct OpenAIToolsMemo {
  std::mutex mu;
  std::vector<std::shared_ptr<const OpenAIToolsMemoEntry>> entries;  // guarded by mu
};
OpenAIToolsMemo& openai_tools_memo() {
  static NoDestructor<OpenAIToolsMemo> memo;  // never destroyed: model calls may run at exit
  return *memo;
}

}  // namespace

// The entry list is copied under the lock and compared outside it, so a slow comparison never
// holds the mutex. A hit returns a copy of the stored conversion and does not move its entry
// forward, so the ninth new list evicts the oldest inserted list even if that list is used often.
ordered_json convert_tools_to_openai_format(const std::vector<ToolSchema>& tools) {
  OpenAIToolsMemo& memo = openai_tools_memo();
  std::vector<std::shared_ptr<const OpenAIToolsMemoEntry>> entries;
  {
    std::lock_guard lock(memo.mu);
    entries = memo.entries;
  }
  for (const auto& entry : entries) {
    if (same_tool_schemas(entry->tools, tools)) return entry->converted;
  }
  // Conversion runs outside the lock, so two threads missing at once may each convert and insert
  // the same list.
  auto entry = std::make_shared<const OpenAIToolsMemoEntry>(
      OpenAIToolsMemoEntry{tools, convert_tool_schemas_uncached(tools)});
  {
    std::lock_guard lock(memo.mu);
    memo.entries.insert(memo.entries.begin(), entry);
    if (memo.entries.size() > kOpenAIToolsMemoSize) memo.entries.pop_back();
  }
  return entry->converted;
}

}  // namespace kiv
