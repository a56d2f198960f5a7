// The JSON form of conversation messages, as stored in the conversation store, exchanged with
// the consoles and read by the model adapters:
//
//   {"role": ..., "content": <text or [blocks]>, "extras": {...}, "_gemini_raw_parts": [...]}
//
// Blocks: {"type":"text","text"}, {"type":"thinking","thinking"},
// {"type":"tool_use","id","name","input"}, {"type":"tool_result","tool_use_id","content",
// "is_error": true only for a failed call}, {"type":"image_url","image_url":{"url"}}.
//
// Decoding is tolerant and never throws: a message that is not a mapping is skipped, a block
// that is not a mapping is dropped, missing or mistyped members read as empty, a tool_result
// content given as a list of text blocks is joined with line feeds, and a block of any other
// type is kept verbatim (BlockType::kOther) and written back unchanged. Members are written in
// the order above; `extras` and `_gemini_raw_parts` only when present.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/message.h"
#include "common/result.h"

namespace kiv {

// One block; nullopt when `j` is not a mapping.
std::optional<ContentBlock> content_block_from_json(const nlohmann::ordered_json& j);
nlohmann::ordered_json content_block_to_json(const ContentBlock& block);

// One message; nullopt when `j` is not a mapping.
std::optional<Message> message_from_json(const nlohmann::ordered_json& j);
nlohmann::ordered_json message_to_json(const Message& message);

// A list of messages; entries that are not mappings are skipped, and anything that is not a list
// gives an empty history.
MessageList messages_from_json(const nlohmann::ordered_json& j);
nlohmann::ordered_json messages_to_json(const MessageList& messages);

// Text forms (compact JSON, non-ASCII kept, invalid UTF-8 replaced). Parsing fails with
// kInvalidArgument when the text is not JSON or not a list.
std::string messages_to_json_text(const MessageList& messages);
[[nodiscard]] Result<MessageList> messages_from_json_text(std::string_view text);
std::string message_to_json_text(const Message& message);
[[nodiscard]] Result<MessagePtr> message_from_json_text(std::string_view text);

}  // namespace kiv
