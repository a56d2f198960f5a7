/*
 * Wires the console chat into four routes that require sign-in. Three are JSON posts that pass the
 * raw body to a ConsoleChat member and answer its text with status 200. The stream route reads the
 * request id and the resume cursor, sets event-stream headers, and attaches the chat's event
 * stream, falling back to its raw stream response when there is none.
 */
#include "channel/web/api/chat_routes.h"

#include <charconv>
#include <exception>

#include "channel/web/core/console_chat.h"
#include "channel/web/core/error_answer.h"
#include "channel/web/core/route_table.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv::web {

// Each value is trimmed of spaces and tabs and may carry one leading '+'. Unsigned from_chars
// rejects '-', trailing text and overflow, and such values are skipped. For example, {"5", " +12
// ", "-3", "7x"} gives 12.
uint64_t parse_sse_cursor(const std::vector<std::string>& values) {
  uint64_t best = 0;
  for (const std::string& value : values) {
    std::string_view text = trim_ascii(value, " \t");
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) continue;  // counts as 0
    best = std::max(best, number);
  }
  return best;
}

namespace {

// A JSON route answered by one of the chat's text-in, text-out operations.
Handler json_post(std::string (ConsoleChat::*operation)(const std::string&), ConsoleChat& chat) {
  // `operation` is a pointer to a ConsoleChat member and is applied to the borrowed chat, so the
  // chat must outlive the route.
  return [operation, &chat](HttpRequest& request, HttpResponse& response) {
    response.json(200, (chat.*operation)(request.body));
  };
}

void serve_stream(ConsoleChat& chat, HttpRequest& request, HttpResponse& response) {
  const std::string request_id = request.query_param("request_id").value_or("");
  // A missing or empty request_id is answered 400 before any stream header is set.
  if (request_id.empty()) return answer_error(response, ErrorForm::kStatus, "400 Bad Request", 400);
  std::vector<std::string> cursors = request.query_params("after_seq");
  // A reconnecting EventSource sends Last-Event-ID, which becomes one more cursor candidate; the
  // larger cursor wins.
  if (request.has_header("Last-Event-ID")) cursors.push_back(request.header("Last-Event-ID"));
  response.status = 200;
  response.content_type = "text/event-stream; charset=utf-8";
  response.set_header("Cache-Control", "no-cache");
  // Asks a buffering reverse proxy such as nginx to pass events through immediately.
  response.set_header("X-Accel-Buffering", "no");
  response.set_header("Access-Control-Allow-Origin", "*");
  const uint64_t cursor = parse_sse_cursor(cursors);
  response.events = chat.event_stream(request_id, cursor);
  // The raw stream is used only when the chat has no event stream for this request.
  if (!response.events) response.stream = chat.stream_response(request_id, cursor);
}

}  // namespace

std::vector<Route> chat_routes(ConsoleChat& chat) {
  auto stream = [&chat](HttpRequest& request, HttpResponse& response) {
    serve_stream(chat, request, response);
  };
  constexpr SignIn kSignIn = SignIn::kRequired;
  return {
      {"POST", "/message", json_post(&ConsoleChat::post_message, chat), kSignIn, BodyMode::kWhole},
      {"POST", "/poll", json_post(&ConsoleChat::poll_response, chat), kSignIn, BodyMode::kWhole},
      {"GET", "/stream", stream, kSignIn, BodyMode::kNone},
      {"POST", "/cancel", json_post(&ConsoleChat::cancel_request, chat), kSignIn, BodyMode::kWhole},
  };
}

void register_chat_routes(RouteTable& table, ConsoleChat& chat) {
  table.add_or_log(chat_routes(chat));
}

}  // namespace kiv::web
