// Every error answer of the console is made here: answer_error() with the form the route's kind
// calls for. Bodies and status codes are part of the console's contract with its browser front end
// and its clients, so each form is fixed byte for byte.
#pragma once

#include <string_view>

#include "channel/web/core/http_types.h"

namespace kiv::web {

enum class ErrorForm {
  // HTTP 200, {"status":"error","message":<message>} (compact): the console's JSON routes, the
  // sign-in routes included. The same body as error_json().
  kConsole,
  // HTTP `status`, {"status": "error", "message": <message>}: answers of the server and its
  // request guard (401 from require_auth, 403, 415, a refused body's 400 or 413) and the 500 of
  // a sign-in route that failed.
  kStatus,
  // HTTP 404 with an empty body: every refusal of the read-only file routes.
  kEmptyNotFound,
  // HTTP 404 "404 Not Found" (plain text): no route, or a route not built yet.
  kNotFound,
  // HTTP 405 "405 Method Not Allowed" (plain text); `message` is the Allow header's value.
  kMethodNotAllowed,
  // HTTP 500 "500 Internal Server Error" (plain text), without details: a failure that escaped a
  // handler.
  kInternal,
};

// Replaces `response` with the error answer of `form`. `status` is read by kStatus only.
void answer_error(HttpResponse& response, ErrorForm form, std::string_view message = {},
                  int status = 0);

}  // namespace kiv::web
