/*
 * Turns the JSON bodies of the console's chat, poll and cancel posts into typed structs. The
 * message post is strict: a body that is not an object, or a text field of the wrong JSON type or
 * over its byte limit, fails with kInvalidArgument. Poll and cancel are lenient: an unparsable
 * body counts as an empty object, and a field that is not text counts as absent. Missing values
 * get defaults: language "zh", streaming on, and a session id derived from the time the caller
 * passes.
 */
#include "channel/web/core/chat_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/text_util.h"

namespace kiv::web {
namespace {

using Json = nlohmann::json;

// A text field of a JSON object; nullopt when absent or not a text.
std::optional<std::string> text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  // Numbers, booleans and other non-text values count as absent, the same as a missing key.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_field(const Json& object, const char* key, bool def) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  // Non-boolean values are read loosely: 0 is false and any other number is true; "" is false and
  // any non-empty text, even "false", is true. Objects and arrays fall back to `def`.
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return def;
}

// The longest identifiers and language code a posted message may carry: the console's own are
// far shorter, and they are stored and logged with every turn.
constexpr size_t kMaxPostedIdBytes = 128;
constexpr size_t kMaxPostedLangBytes = 32;

// A text field of a posted message: nullopt when absent or null; refused when it holds another
// JSON type, or more than `max_bytes` (0: no limit beyond the body's).
Result<std::optional<std::string>> posted_text(const Json& object, const char* key,
                                               size_t max_bytes = 0) {
  auto it = object.find(key);
  // A missing key and an explicit null both give an empty optional, not an error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(ErrorCode::kInvalidArgument, fmt::format("{} must be a string", key));
  std::string text = it->get<std::string>();
  // `size()` counts UTF-8 bytes, so a 128-byte limit holds fewer than 128 multi-byte characters.
  if (max_bytes > 0 && text.size() > max_bytes) {
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("{} is too long (more than {} bytes)", key, max_bytes));
  }
  return std::optional<std::string>(std::move(text));
}

Json object_or_empty(std::string_view body) {
  // Parsing with exceptions off yields a discarded value instead of throwing, which the next line
  // turns into an empty object.
  Json data = Json::parse(body, nullptr, false);
  if (data.is_discarded() || !data.is_object()) data = Json::object();
  return data;
}

}  // namespace

Result<MessagePost> parse_message_post(std::string_view body, int64_t now_seconds) {
  const Json data = Json::parse(body, nullptr, false);
  if (data.is_discarded() || !data.is_object())
    return fail(ErrorCode::kInvalidArgument, "the request body is not a JSON object");
  auto session_id = posted_text(data, "session_id", kMaxPostedIdBytes);
  auto agent_id = posted_text(data, "agent_id", kMaxPostedIdBytes);
  auto message = posted_text(data, "message");
  auto lang = posted_text(data, "lang", kMaxPostedLangBytes);
  auto speaker_agent_id = posted_text(data, "speaker_agent_id", kMaxPostedIdBytes);
  auto display = posted_text(data, "display");
  // All six fields are parsed before any check, and the first failure in this order is the one
  // returned.
  for (const auto* field : {&session_id, &agent_id, &message, &lang, &speaker_agent_id, &display}) {
    if (!*field) return fail(field->error());
  }
  MessagePost post;
  // With no session_id, now_seconds 1700 gives "session_1700". An explicit "" is refused next; it
  // is not trimmed, so " " passes.
  post.session_id = session_id->value_or(fmt::format("session_{}", now_seconds));
  if (post.session_id.empty()) return fail(ErrorCode::kInvalidArgument, "session_id is empty");
  post.agent_id = *agent_id;
  post.message = message->value_or("");
  post.stream = bool_field(data, "stream", true);
  // The language is lower-cased after the default is applied, so "EN" becomes "en".
  post.lang = ascii_lower(lang->value_or("zh"));
  post.steer = bool_field(data, "steer", false);
  // A null attachments value means none. Entries that are not objects or have no non-empty text
  // file_path are skipped silently, and file_type defaults to "file".
  if (auto it = data.find("attachments"); it != data.end() && !it->is_null()) {
    if (!it->is_array()) return fail(ErrorCode::kInvalidArgument, "attachments must be a list");
    for (const Json& item : *it) {
      if (!item.is_object()) continue;
      std::string path = text_field(item, "file_path").value_or("");
      if (path.empty()) continue;
      post.attachments.push_back(
          MessageAttachment{std::move(path), text_field(item, "file_type").value_or("file")});
    }
  }
  // The speaker is trimmed and may end up empty.
  post.speaker_agent_id = trimmed(speaker_agent_id->value_or(""));
  post.is_voice = bool_field(data, "is_voice", false);
  // `display` is set only when its trimmed text is non-empty, so whitespace alone leaves it unset.
  if (*display && !trimmed(**display).empty()) post.display = trimmed(**display);
  return post;
}

PollPost parse_poll_post(std::string_view body) {
  const Json data = object_or_empty(body);
  // `agent_id` stays optional, so an absent value differs from "", while a missing session id
  // becomes "".
  return PollPost{text_field(data, "agent_id"), text_field(data, "session_id").value_or("")};
}

CancelPost parse_cancel_post(std::string_view body) {
  const Json data = object_or_empty(body);
  CancelPost post;
  // The request and session ids are trimmed; `agent_id` is kept as given, untrimmed and optional.
  post.request_id = trimmed(text_field(data, "request_id").value_or(""));
  post.session_id = trimmed(text_field(data, "session_id").value_or(""));
  post.lang = ascii_lower(text_field(data, "lang").value_or("zh"));
  post.agent_id = text_field(data, "agent_id");
  return post;
}

}  // namespace kiv::web
