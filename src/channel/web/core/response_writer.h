// How the console's HTTP server hands a handler's answer to the HTTP library, streamed answers
// included. Private to the server's own files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "channel/web/core/http_types.h"
#include "channel/web/core/server_state.h"

// The library's request and response, defined in its header (included by the .cc files only).
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kiv::web {

// Takes an event stream over once the answer's head is written; the library then writes nothing
// more for the request.
using EventStreamHandOff = std::function<void(EventStream events)>;

// Moves `in` into the library's response `out` for the request `req`: status, headers (the
// framing headers Content-Length, Transfer-Encoding and Connection are the library's own) and
// body. A streamed answer to anything but HEAD is sent chunked: each time the library wants more,
// the producer is asked for its next pieces; its writer answers false once a write failed or the
// server stops, and a producer that throws ends the response (logged). An event stream goes to
// `hand_off` once the head is written, or, without one, is waited for on this thread. Call on the
// worker thread that serves the request; `state` outlives the response.
void write_library_response(HttpResponse& in, const httplib::Request& req, httplib::Response& out,
                            const ServerState& state, EventStreamHandOff hand_off = {});

// One piece of a chunked body as it goes on the wire, and the end of such a body.
std::string chunk_frame(const char* data, size_t size);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace kiv::web
