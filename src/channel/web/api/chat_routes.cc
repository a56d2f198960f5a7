#include "channel/web/api/chat_routes.h"

#include <charconv>
#include <exception>

#include "channel/web/core/route_table.h"
#include "channel/web/web_channel.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv::web {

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

// A JSON route answered by one of the channel's text-in, text-out operations.
HandlerClass json_post(std::string (WebChannel::*operation)(const std::string&),
                       WebChannel& channel) {
  HandlerClass handler_class;
  handler_class.methods["POST"] = [operation, &channel](HttpRequest& request,
                                                        HttpResponse& response) {
    response.json(200, (channel.*operation)(request.body));
  };
  handler_class.body = BodyMode::kWhole;
  return handler_class;
}

void serve_stream(WebChannel& channel, HttpRequest& request, HttpResponse& response) {
  const std::string request_id = request.query_param("request_id").value_or("");
  if (request_id.empty()) return response.error(400, "400 Bad Request");
  std::vector<std::string> cursors = request.query_params("after_seq");
  if (request.has_header("Last-Event-ID")) cursors.push_back(request.header("Last-Event-ID"));
  response.status = 200;
  response.content_type = "text/event-stream; charset=utf-8";
  response.set_header("Cache-Control", "no-cache");
  response.set_header("X-Accel-Buffering", "no");
  response.set_header("Access-Control-Allow-Origin", "*");
  response.stream = channel.stream_response(request_id, parse_sse_cursor(cursors));
}

}  // namespace

void register_chat_routes(RouteTable& table, WebChannel& channel) {
  table.register_class("MessageHandler", json_post(&WebChannel::post_message, channel));
  table.register_class("PollHandler", json_post(&WebChannel::poll_response, channel));
  table.register_class("CancelHandler", json_post(&WebChannel::cancel_request, channel));
  HandlerClass stream;
  stream.methods["GET"] = [&channel](HttpRequest& request, HttpResponse& response) {
    serve_stream(channel, request, response);
  };
  stream.body = BodyMode::kNone;
  table.register_class("StreamHandler", std::move(stream));
}

}  // namespace kiv::web
