// The console's voice routes, both answered HTTP 200 with a JSON object for every outcome:
//
//   POST /api/voice/asr ("VoiceAsrHandler")  dictation: the multipart field `file` holds a
//        recording; it is kept in the upload folder of the request's agent (the form's or the
//        query's `agent_id`) under a "voice_input_" name and transcribed by the speech-to-text
//        provider. {"status": "success", "text", "audio_url"} or {"status": "error", "message"
//        [, "audio_url"]}.
//   POST /api/voice/tts ("VoiceTtsHandler")  reading aloud: a JSON body {text, session_id,
//        message_seq, agent_id}; the text is synthesised by the text-to-speech provider, the audio
//        published into the agent's upload folder (publish_tts_audio) and, when the
//        body names a stored assistant message, linked to it as {"audio": {"url", "kind": "tts"}}
//        (only while that message is unchanged). {"status": "success", "audio_url"} or
//        {"status": "error", "message"}.
//
// Sign-in and the cross-site checks are enforced by the server's guard before a handler runs.
// The handlers block their worker for the provider call. Safe for concurrent use: requests share
// nothing but the upload folder, where random name parts keep files apart.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "channel/web/core/http_types.h"
#include "channel/web/core/route_table.h"

namespace kiv {
class Bridge;
}  // namespace kiv

namespace kiv::web {

class RouteTable;

// The extensions a dictation recording keeps (lower case); any other is stored as ".webm".
inline constexpr std::array<std::string_view, 7> VOICE_INPUT_EXTENSIONS = {
    ".webm", ".ogg", ".opus", ".mp4", ".m4a", ".mp3", ".wav"};

// The stored extension of a recording uploaded under `file_name` ("" for none).
std::string voice_input_extension(std::string_view file_name);
// `prefix` + the local time as YYYYMMDDHHMMSS + "_" + a random whole number 0..9999 (no leading
// zeros) + `extension`.
std::string timestamped_audio_name(std::string_view prefix, std::string_view extension);
// "/uploads/" + name, followed by "?agent_id=" and the (percent-encoded) id when it is not empty.
std::string uploads_link(std::string_view name, std::string_view agent_id);

// The routes' whole work: the JSON answer text. `bridge` gives the speech providers. Never throw.
std::string voice_asr(HttpRequest& request, Bridge& bridge);
std::string voice_tts(const std::string& body, Bridge& bridge);

// Both routes. `bridge` (null: the process bridge) is borrowed and must outlive every request
// the routes serve.
std::vector<Route> voice_routes(Bridge* bridge);
// Adds voice_routes() to `table`.
void register_voice_routes(RouteTable& table, Bridge* bridge);

}  // namespace kiv::web
