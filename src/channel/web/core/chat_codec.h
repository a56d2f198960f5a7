// The bodies of the console's chat posts (/message, /poll, /cancel) as plain records. The
// console's channel works on these records; only this codec reads the JSON.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::web {

// One reference the browser attached to a message (a workspace file, an upload, ...).
struct MessageAttachment {
  std::string file_path;           // never empty
  std::string file_type = "file";  // "workspace_ref", "image", "video", "directory", "file", ...
};

// A POST to /message. A null field counts as absent; a text field of another JSON type, an
// `attachments` that is not a list, or an identifier longer than 128 bytes is refused.
struct MessagePost {
  std::string session_id;  // as given, else "session_<Unix seconds>"; never empty
  std::optional<std::string> agent_id;
  std::string message;                         // "" when absent
  bool stream = true;                          // the console's truth of `stream` (default true)
  std::string lang = "zh";                     // lower-cased
  bool steer = false;                          // `steer` asks for steering without "/steer"
  std::vector<MessageAttachment> attachments;  // entries without a path are left out
  std::string speaker_agent_id;                // trimmed; "" when absent
  bool is_voice = false;                       // the text was dictated
  std::optional<std::string> display;          // trimmed; only when not blank
};

// Fails with "the request body is not a JSON object", "session_id is empty", "<field> must be a
// string", "attachments must be a list" or "<field> is too long (more than N bytes)". `now_seconds`
// names a conversation the body does not name.
[[nodiscard]] Result<MessagePost> parse_message_post(std::string_view body, int64_t now_seconds);

// A POST to /poll; a body that is not a JSON object reads as an empty one.
struct PollPost {
  std::optional<std::string> agent_id;
  std::string session_id;  // "" when absent
};
PollPost parse_poll_post(std::string_view body);

// A POST to /cancel; a body that is not a JSON object reads as an empty one.
struct CancelPost {
  std::string request_id;   // trimmed
  std::string session_id;   // trimmed
  std::string lang = "zh";  // lower-cased
  std::optional<std::string> agent_id;
};
CancelPost parse_cancel_post(std::string_view body);

}  // namespace kiv::web
