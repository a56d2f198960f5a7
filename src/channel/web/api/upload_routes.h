// The console's upload route, POST /upload ("UploadHandler"): a single file, a whole folder, or
// (desktop shell only) a file already on this machine imported by its path. Every upload lands in
// the upload folder of the agent the request names (get_upload_dir) and is answered HTTP 200 with
// a JSON upload record, or {"status": "error", "message": ...}.
//
// Uploaded content streams to disk as it arrives: file parts are spooled beside their final place
// and moved there once the whole request is known to be acceptable. A rejected request leaves
// nothing behind; in a folder upload that fails part-way, the files already placed stay.
//
// The route is authorised by the server's guard before its body is read; the functions here do
// not check sign-in themselves. All functions are safe for concurrent calls; they share nothing
// but the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "channel/web/core/http_types.h"
#include "channel/web/core/route_table.h"
#include "common/clock.h"

namespace kiv {
class AgentRegistry;
}  // namespace kiv

namespace kiv::web {

class RouteTable;

// The largest file an import by path copies.
inline constexpr uint64_t MAX_LOCAL_IMPORT_BYTES = 536870912;
// Dictation recordings older than this are removed when the console starts.
inline constexpr std::chrono::seconds kStaleVoiceRecordingAge{3600};

// Answers one upload request (the route's whole work): the JSON text of the upload record or of
// the error. A Content-Type beginning with "application/json" is an import by path; anything
// else is read as a form (multipart, at most MAX_UPLOAD_PARTS parts). Agents are looked up in
// `registry` (the process registry when null), which must outlive the call. Never throws.
std::string upload_file(HttpRequest& request, const AgentRegistry* registry = nullptr);

// The import by path: a JSON body {"local_path": ..., "agent_id": ...} accepted only from the
// desktop shell on this machine (a loopback request carrying the shell's token). The file (links
// resolved, a regular file of at most MAX_LOCAL_IMPORT_BYTES) is copied into the agent's upload
// folder under a generated name. Never throws.
std::string import_local_file(HttpRequest& request, const AgentRegistry* registry = nullptr);

// Removes the regular files named "voice_input_*" directly in `upload_dir` whose modification time
// lies more than kStaleVoiceRecordingAge before `now`; files that cannot be examined or removed
// are skipped. Answers how many were removed (logged when any). A missing folder removes nothing.
size_t cleanup_stale_voice_recordings(const std::filesystem::path& upload_dir,
                                      std::chrono::system_clock::time_point now);
// The start-up clean-up: the above on the default agent's upload folder at the clock's wall time.
// Failures are logged as warnings and otherwise ignored.
void cleanup_default_agent_voice_recordings(const Clock& clock = system_clock(),
                                            const AgentRegistry* registry = nullptr);

// POST /upload: body streamed to the handler, answered by upload_file with the process registry.
std::vector<Route> upload_routes();
// Adds upload_routes() to `table`.
void register_upload_routes(RouteTable& table);

}  // namespace kiv::web
