// The `send` tool and the file-to-send record.
//
// A tool asks for a file to be delivered to the person in the chat by answering, as its success
// result, a JSON object with `type` "file_to_send": the agent loop queues every such result,
// emits it as the run event "file_to_send" (which the console shows as a file or image) and the
// bridge turns the queue into the reply's attachments after the run. The record's fields:
// `type`, `file_type` ("image", "video", "audio", "document" or "file"), `path` (absolute; the
// URL itself for a URL record), `file_name`, `mime_type`, `size` and `size_formatted` (local
// files), `message`, and `url` (URL records, and local files that were published).
//
// `send` checks the named local file, refuses the secret files (credential_guard.h) and what may
// not leave the service (may_send_file of config/sendable_files.h: the roster, the stores, the
// state folders, the home folder's dot folders), copies a file that lies outside the home folder
// and the agent's workspace into the workspace's `tmp` folder (so later views of the conversation
// can still reach it), classifies it by extension and, when a publisher is registered (a cloud
// deployment), asks it for a public URL. An http(s) URL gives a URL record without any fetch.
//
// Threading: calls may run in parallel on clones; the publisher registry is safe for concurrent
// use. The clock is borrowed and must outlive the tool and its clones.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agent/tools/base_tool.h"
#include "common/clock.h"

namespace kiv {

// Publishes a copy of a file to be sent under a public URL: given the file's path and the tool's
// working folder, answers the URL, or "" when this installation has no public website. May
// throw; a failure only means the record goes without `url`. Called from tool threads.
using SendPublisher = std::function<std::string(const std::string& path, const std::string& cwd)>;

// Registers (or, with an empty function, removes) the process-wide publisher. Set from above at
// start-up, when the cloud client is available.
void set_send_publisher(SendPublisher publisher);

// The refusal of a file that may not leave the service, followed by the path argument.
inline constexpr std::string_view SEND_REFUSED_PREFIX =
    "Error: This file stays on this machine (the service's own state, a store, the team roster "
    "or a hidden home folder) and cannot be sent: ";

class Send : public ClonableTool<Send> {
 public:
  explicit Send(const Clock& clock = system_clock());

  ToolResult execute(const nlohmann::json& args) override;


 private:
  const Clock* clock_;
};

namespace send_tool {

struct FileClass {
  std::string file_type;  // "image", "video", "audio", "document" or "file"
  std::string mime_type;
};

// The class of a lower-cased extension (".png"); "" or an unknown one gives "file" with
// "application/octet-stream".
FileClass classify_extension(std::string_view ext);

// The send tool's size text: one decimal and B, KB, MB, GB or TB (500 -> "500.0B",
// 1536 -> "1.5KB").
std::string format_send_size(uint64_t bytes);

// "{stem}_{stamp}{ext}", or with n > 0 "{stem}_{stamp}_{n}{ext}", for a file named `name`.
std::string stamped_copy_name(std::string_view name, std::string_view stamp, int n);

}  // namespace send_tool

}  // namespace kiv
