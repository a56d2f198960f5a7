// How the console's HTTP server hands a handler's answer to the HTTP library, streamed answers
// included. Private to the server's own files.
#pragma once

#include "channel/web/core/http_types.h"
#include "channel/web/core/server_state.h"

// The library's request and response, defined in its header (included by the .cc files only).
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kiv::web {

// Moves `in` into the library's response `out` for the request `req`: status, headers (the
// framing headers Content-Length, Transfer-Encoding and Connection are the library's own) and
// body. A streamed answer to anything but HEAD is sent chunked: each time the library wants more,
// the producer is asked for its next pieces; its writer answers false once a write failed or the
// server stops, and a producer that throws ends the response (logged). Call on the worker thread
// that serves the request; `state` outlives the response.
void write_library_response(HttpResponse& in, const httplib::Request& req, httplib::Response& out,
                            const ServerState& state);

}  // namespace kiv::web
