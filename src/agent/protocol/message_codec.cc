/*
 * Converts messages to and from their stored JSON form (nlohmann ordered_json, so members keep
 * insertion order) and to and from JSON text. It also drops OpenAI-form tool results whose call id
 * no earlier assistant message announced. Reading is lenient: wrong-typed members read as empty,
 * unknown block types are kept whole as kOther, and unknown extras members are gathered into
 * other_json. Writing puts these back, so a history read and written again keeps them. JSON held
 * as text (tool input, usage, extras, Gemini parts) is reparsed on writing, and text that fails to
 * parse becomes an empty mapping or is left out.
 */
#include "agent/protocol/message_codec.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "agent/protocol/message_sanitizer.h"
#include "common/log.h"

namespace kiv {

using OJson = nlohmann::ordered_json;

namespace {

// Compact output (indent -1). Invalid UTF-8 inside a string is replaced with U+FFFD instead of
// throwing, so dumping never fails on stored text.
std::string dump_compact(const OJson& j) {
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// Parses JSON text we wrote ourselves; a damaged text gives a discarded value.
OJson parse_quiet(std::string_view text) {
  return OJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// A missing member, or one of another type, reads as an empty string, so callers never throw on
// malformed input.
std::string string_member(const OJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A tool_result content: text as is; a list of text blocks (or texts) joined by line feeds;
// anything else as its JSON text so that nothing is silently lost.
std::string tool_result_content(const OJson& j) {
  auto it = j.find("content");
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : *it) {
      std::string piece;
      if (item.is_string()) {
        piece = item.get<std::string>();
      } else if (item.is_object()) {
        auto type = item.find("type");
        // An object without a type is read as text; one with any other type is skipped. Example:
        // [{"type":"text","text":"a"},{"type":"image"},"b"] gives "a\nb".
        if (type != item.end() && !(type->is_string() && *type == "text")) continue;
        piece = string_member(item, "text");
      } else {
        continue;
      }
      if (!first) out += '\n';
      out += piece;
      first = false;
    }
    return out;
  }
  // Content of another type is kept as its JSON text, so a result given as a number or a mapping
  // is not lost.
  return dump_compact(*it);
}

}  // namespace

std::optional<ContentBlock> content_block_from_json(const OJson& j) {
  if (!j.is_object()) return std::nullopt;
  ContentBlock block;
  auto type_it = j.find("type");
  // A missing or non-string type gives an empty type, which falls through to kOther.
  std::string type =
      (type_it != j.end() && type_it->is_string()) ? type_it->get<std::string>() : std::string();
  if (type == "text") {
    block.type = BlockType::kText;
    block.text = string_member(j, "text");
  } else if (type == "thinking") {
    block.type = BlockType::kThinking;
    block.text = string_member(j, "thinking");
  } else if (type == "tool_use") {
    block.type = BlockType::kToolUse;
    block.id = string_member(j, "id");
    block.name = string_member(j, "name");
    auto input = j.find("input");
    // Any present, non-null input is dumped as it stands, even when it is not a mapping; a missing
    // or null input becomes "{}".
    block.input_json = (input == j.end() || input->is_null()) ? "{}" : dump_compact(*input);
  } else if (type == "tool_result") {
    block.type = BlockType::kToolResult;
    block.tool_use_id = string_member(j, "tool_use_id");
    block.text = tool_result_content(j);
    auto err = j.find("is_error");
    block.is_error = err != j.end() && err->is_boolean() && err->get<bool>();
    auto seconds = j.find("execution_time");
    // Only a non-negative number is taken; a negative or non-numeric value leaves the time absent.
    if (seconds != j.end() && seconds->is_number() && seconds->get<double>() >= 0)
      block.execution_time = seconds->get<double>();
  } else if (type == "image_url") {
    block.type = BlockType::kImageUrl;
    auto image = j.find("image_url");
    // Accepts both the object form {"url": ...} and a bare URL string; any other shape leaves the
    // text empty.
    if (image != j.end() && image->is_object()) {
      block.text = string_member(*image, "url");
    } else if (image != j.end() && image->is_string()) {
      block.text = image->get<std::string>();
    }
  } else {
    block.type = BlockType::kOther;
    // The whole block is kept as compact text so that content_block_to_json can write it back
    // unchanged.
    block.raw_json = dump_compact(j);
  }
  return block;
}

OJson content_block_to_json(const ContentBlock& block) {
  OJson j = OJson::object();
  switch (block.type) {
    case BlockType::kText:
      j["type"] = "text";
      j["text"] = block.text;
      break;
    case BlockType::kThinking:
      j["type"] = "thinking";
      j["thinking"] = block.text;
      break;
    case BlockType::kToolUse: {
      j["type"] = "tool_use";
      j["id"] = block.id;
      j["name"] = block.name;
      OJson input = parse_quiet(block.input_json);
      // Input text that does not parse is written as an empty mapping, so the block still carries
      // an input member.
      j["input"] = input.is_discarded() ? OJson::object() : std::move(input);
      break;
    }
    case BlockType::kToolResult:
      j["type"] = "tool_result";
      j["tool_use_id"] = block.tool_use_id;
      j["content"] = block.text;
      // is_error and execution_time are written only when set. Reading treats a missing is_error
      // as false and a missing time as absent, so round trips agree.
      if (block.is_error) j["is_error"] = true;
      if (block.execution_time) j["execution_time"] = *block.execution_time;
      break;
    case BlockType::kImageUrl:
      j["type"] = "image_url";
      // Always written in the object form, whichever form was read.
      j["image_url"] = OJson{{"url", block.text}};
      break;
    case BlockType::kOther: {
      OJson raw = parse_quiet(block.raw_json);
      // A kept block is written back as it was read. If its text no longer parses to a mapping, a
      // placeholder of type "unknown" is written instead.
      if (raw.is_object()) return raw;
      j["type"] = "unknown";
      break;
    }
  }
  return j;
}

std::optional<Message> message_from_json(const OJson& j) {
  if (!j.is_object()) return std::nullopt;
  Message message;
  message.role = string_member(j, "role");

  auto content = j.find("content");
  // Only an array is taken as a block list. Items that are not mappings give nullopt and are
  // dropped.
  if (content != j.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (auto block = content_block_from_json(item)) message.blocks.push_back(std::move(*block));
    }
  } else {
    // Plain text; an absent or null content reads as an empty text.
    message.plain_text = true;
    if (content != j.end() && content->is_string()) {
      message.text = content->get<std::string>();
    } else if (content != j.end() && !content->is_null()) {
      // Content of another type, such as a number or a mapping, is kept as its JSON text instead
      // of being lost.
      message.text = dump_compact(*content);
    }
  }

  auto extras = j.find("extras");
  if (extras != j.end() && extras->is_object()) {
    OJson other = OJson::object();
    for (auto it = extras->begin(); it != extras->end(); ++it) {
      const std::string& key = it.key();
      // usage is taken whatever its type; agent_id and display are taken only as strings. A
      // numeric agent_id, for example, falls through to other_json.
      if (key == "usage") {
        message.extras.usage_json = dump_compact(it.value());
      } else if (key == "agent_id" && it.value().is_string()) {
        message.extras.agent_id = it.value().get<std::string>();
      } else if (key == "display" && it.value().is_string()) {
        message.extras.display = it.value().get<std::string>();
      } else {
        other[key] = it.value();
      }
    }
    // other_json stays empty when no member was left over.
    if (!other.empty()) message.extras.other_json = dump_compact(other);
  }

  auto raw_parts = j.find("_gemini_raw_parts");
  // An explicit null counts as absent. Any other value, an empty list included, is kept as text,
  // e.g. "[]".
  if (raw_parts != j.end() && !raw_parts->is_null()) {
    message.gemini_raw_parts_json = dump_compact(*raw_parts);
  }
  return message;
}

OJson message_to_json(const Message& message) {
  OJson j = OJson::object();
  j["role"] = message.role;
  if (message.plain_text) {
    j["content"] = message.text;
  } else {
    OJson blocks = OJson::array();
    for (const auto& block : message.blocks) blocks.push_back(content_block_to_json(block));
    j["content"] = std::move(blocks);
  }
  // The extras member is written only when some annotation is present.
  if (!message.extras.empty()) {
    OJson extras = OJson::object();
    const MessageExtras& x = message.extras;
    if (!x.usage_json.empty()) {
      OJson usage = parse_quiet(x.usage_json);
      // A usage text that fails to parse is left out rather than written as a string.
      if (!usage.is_discarded()) extras["usage"] = std::move(usage);
    }
    if (x.agent_id) extras["agent_id"] = *x.agent_id;
    if (x.display) extras["display"] = *x.display;
    if (!x.other_json.empty()) {
      OJson other = parse_quiet(x.other_json);
      if (other.is_object()) {
        for (auto it = other.begin(); it != other.end(); ++it) {
          // Known members win. An other_json entry named usage, agent_id or display is written
          // only when that member was not already set above.
          if (!extras.contains(it.key())) extras[it.key()] = it.value();
        }
      }
    }
    j["extras"] = std::move(extras);
  }
  if (!message.gemini_raw_parts_json.empty()) {
    OJson parts = parse_quiet(message.gemini_raw_parts_json);
    // Gemini part text that fails to parse is left out.
    if (!parts.is_discarded()) j["_gemini_raw_parts"] = std::move(parts);
  }
  return j;
}

MessageList messages_from_json(const OJson& j) {
  MessageList messages;
  // Input that is not an array gives an empty list. Items that are not mappings are skipped, so
  // the result may be shorter than the input.
  if (!j.is_array()) return messages;
  messages.reserve(j.size());
  for (const auto& item : j) {
    if (auto message = message_from_json(item)) {
      messages.push_back(std::make_shared<Message>(std::move(*message)));
    }
  }
  return messages;
}

OJson messages_to_json(const MessageList& messages) {
  OJson j = OJson::array();
  for (const auto& message : messages) {
    // Null pointers in the list are skipped.
    if (message) j.push_back(message_to_json(*message));
  }
  return j;
}

std::string messages_to_json_text(const MessageList& messages) {
  return dump_compact(messages_to_json(messages));
}

Result<MessageList> messages_from_json_text(std::string_view text) {
  OJson j = parse_quiet(text);
  // Unparsable text and valid JSON of the wrong shape get different messages, both as
  // kInvalidArgument.
  if (j.is_discarded()) return fail(ErrorCode::kInvalidArgument, "messages: not valid JSON");
  if (!j.is_array()) return fail(ErrorCode::kInvalidArgument, "messages: not a JSON list");
  return messages_from_json(j);
}

std::string message_to_json_text(const Message& message) {
  return dump_compact(message_to_json(message));
}

Result<MessagePtr> message_from_json_text(std::string_view text) {
  OJson j = parse_quiet(text);
  if (j.is_discarded()) return fail(ErrorCode::kInvalidArgument, "message: not valid JSON");
  auto message = message_from_json(j);
  // message_from_json fails only for a value that is not a mapping, hence this message.
  if (!message) return fail(ErrorCode::kInvalidArgument, "message: not a JSON mapping");
  return std::make_shared<Message>(std::move(*message));
}

// Declared in message_sanitizer.h; it lives here because it works on the OpenAI JSON form.
OJson drop_orphaned_tool_results_openai(const OJson& messages) {
  // Walks the list in order, recording the ids of assistant tool_calls. A tool message is kept
  // only if its tool_call_id was announced earlier, so a result placed before its call is dropped
  // too. Items that are not mappings, and other roles, pass through unchanged.
  if (!messages.is_array()) return messages;
  std::set<std::string> known_ids;
  OJson kept = OJson::array();
  for (const auto& message : messages) {
    if (!message.is_object()) {
      kept.push_back(message);
      continue;
    }
    const std::string role = string_member(message, "role");
    if (role == "assistant") {
      auto calls = message.find("tool_calls");
      if (calls != message.end() && calls->is_array()) {
        for (const auto& call : *calls) {
          if (!call.is_object()) continue;
          std::string id = string_member(call, "id");
          if (!id.empty()) known_ids.insert(std::move(id));
        }
      }
    } else if (role == "tool") {
      std::string ref_id = string_member(message, "tool_call_id");
      // A missing, non-string or empty id counts as orphaned.
      if (ref_id.empty() || !known_ids.count(ref_id)) {
        auto raw = message.find("tool_call_id");
        // The log shows None for a missing or null id, the id itself for a string, and the JSON
        // text for any other type.
        std::string shown = raw == message.end() || raw->is_null() ? "None"
                            : raw->is_string()                     ? ref_id
                                                                   : dump_compact(*raw);
        LOG_WARNING(
            "[MessageSanitizer] Dropping orphaned tool result (tool_call_id={} not in known ids)",
            shown);
        continue;
      }
    }
    kept.push_back(message);
  }
  return kept;
}

}  // namespace kiv
