// The OpenAI chat-completions wire as seen by the agent loop: streamed chunk records and
// chat.completion records in, StreamChunk / LLMResponse out; block-form conversations and tool
// schemas in, OpenAI request messages and tools out.
//
// Every function is pure and never throws on untrusted input: members of the wrong type read as
// absent, entries that are not records are skipped. Safe to call from any thread.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "models/session_manager.h"

namespace kiv {

// Python-style truthiness of a JSON value: null, false, 0, "" and empty containers are false.
bool json_truthy(const nlohmann::json& value);

// Visible text and reasoning of message content: a text is all visible; a list of blocks gives
// reasoning from "thinking"/"reasoning" blocks (`thinking`, else `reasoning`, else `text`) and
// visible text from "text"/"text_delta"/untyped blocks; anything else gives nothing.
std::pair<std::string, std::string> split_content_blocks(const nlohmann::json& content);

// The error of an error chunk or error record (one whose `error` is truthy); nullopt otherwise.
// Message: error.message when `error` is a record, else the record's `message`, else the text of
// `error`, else "Unknown error". Status: `status_code` when it is an integer.
std::optional<LLMError> error_from_openai_json(const nlohmann::json& record);

// The usage counts of a usage record (nullopt when it is not a record). Counts are read as
// non-negative integers (numeric texts accepted, anything else 0); the cache hit is the first
// non-zero of `prompt_cache_hit_tokens`, `prompt_tokens_details.cached_tokens` and
// `cache_read_input_tokens`. Miss and calls stay 0 for the reader to normalise.
std::optional<Usage> usage_from_openai_json(const nlohmann::json& usage);

// The usage of a whole answer (its `usage` record); zero counts when it has none.
Usage usage_from_openai_answer(const nlohmann::json& answer);

// The text content of the first choice's message of a chat.completion record; "" when missing,
// null or not text.
std::string first_choice_content(const nlohmann::json& answer);

// One streamed record -> `out` (cleared first): an error chunk sets only `error`; otherwise the
// top-level `usage` record and the first choice's finish reason, reasoning (`reasoning_content`,
// else `reasoning`, else `thinking`), content (text or blocks), tool-call pieces (index 0 when
// absent) and Gemini replay parts (on the delta, else a non-empty one on the choice).
void chunk_from_openai_json(const nlohmann::json& record, StreamChunk& out);
StreamChunk chunk_from_openai_json(const nlohmann::json& record);

// A non-streaming answer -> LLMResponse: an error record {error, message, status_code}, a
// chat.completion record, an assistant message in block form, or a one-element list holding
// such a message.
LLMResponse response_from_openai_json(const nlohmann::json& record);

// Block-form conversation (the stored JSON form of messages) -> OpenAI chat messages: tool
// results become "tool" messages, tool_use blocks `tool_calls`, thinking blocks
// `reasoning_content`; members whose names begin with "_" are dropped except that
// `_gemini_raw_parts` of an assistant message is copied (callers sending to an OpenAI-wire vendor
// strip it, see strip_private_members); tool messages answering no earlier call are dropped.
nlohmann::ordered_json convert_messages_to_openai_format(const nlohmann::ordered_json& messages);
nlohmann::ordered_json convert_messages_to_openai_format(const MessageList& messages);

// A plain-chat session history -> OpenAI chat messages ({role, content} with a text content or
// the block list, plus `name` when set).
nlohmann::ordered_json session_messages_to_openai(const std::vector<SessionMessage>& messages);

// Removes, from every record of `messages`, each member whose name begins with "_".
void strip_private_members(nlohmann::ordered_json& messages);

// Puts {role: "system", content: system} in front of `messages`, replacing a leading system
// message. An empty `system` leaves the messages as they are.
void insert_system_prompt(nlohmann::ordered_json& messages, std::string_view system);

// The messages list of a chat request as JSON text (compact, invalid UTF-8 replaced), byte for
// byte what this gives:
//   messages = convert_messages_to_openai_format(history); strip_private_members(messages);
//   insert_system_prompt(messages, system); messages.dump(...)
// The chat form of each message is kept with an image of the message and reused while the same
// message object is unchanged, so a model call converts and serialises only what is new in the
// history. A history that needs repair (a tool result answering no call) is built from scratch.
// Safe for concurrent use; calls are serialised.
class OpenAIMessageWireCache {
 public:
  OpenAIMessageWireCache();
  ~OpenAIMessageWireCache();
  OpenAIMessageWireCache(const OpenAIMessageWireCache&) = delete;
  OpenAIMessageWireCache& operator=(const OpenAIMessageWireCache&) = delete;

  std::string messages_text(const MessageList& history, std::string_view system);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Tools -> OpenAI tools: a tool whose `type` is "function" passes unchanged; any other
// {name, description, input_schema} becomes {type: "function", function: {name, description,
// parameters}}. None or an empty list gives null.
nlohmann::ordered_json convert_tools_to_openai_format(const nlohmann::ordered_json& tools);
nlohmann::ordered_json convert_tools_to_openai_format(const std::vector<ToolSchema>& tools);

}  // namespace kiv
