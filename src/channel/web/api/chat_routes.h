// The console's chat routes: POST /message, GET /stream, POST /poll and POST /cancel, answered by
// the console's chat (ConsoleChat).
//
// Every route but the stream takes a JSON body and answers HTTP 200 with a JSON object (errors as
// {"status": "error", "message": ...}). The stream answers "text/event-stream": the request's
// events after the cursor (the larger of the `after_seq` query parameter and the `Last-Event-ID`
// header), as "id:"/"data:" frames with keep-alive comments, until the stream ends.
//
// Sign-in and the cross-site checks are enforced by the server's guard before a handler runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/web/core/route_table.h"

namespace kiv::web {

class ConsoleChat;

// The cursor of a stream request: each value read as a whole number (empty, not a number or
// negative counts as 0); the largest wins; 0 without values.
uint64_t parse_sse_cursor(const std::vector<std::string>& values);

// The four routes, each asking for sign-in. `chat` is borrowed and must outlive every request the
// routes serve.
std::vector<Route> chat_routes(ConsoleChat& chat);
// Adds chat_routes() to `table`.
void register_chat_routes(RouteTable& table, ConsoleChat& chat);

}  // namespace kiv::web
