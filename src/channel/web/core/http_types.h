// The console server's own request and response types: what every route handler and every
// request-scoped helper (sign-in, client address, roster) works on. The HTTP library stays behind
// the server (http_server.h); nothing else sees it.
//
// A request is filled by the server on one of its worker threads and handed to exactly one
// handler on that thread; it is not shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;        // "GET", "POST", ... (a HEAD request keeps "HEAD")
  std::string path;          // without the query string, percent-decoded
  std::string query_string;  // as received, without "?"
  // The query parameters in order, decoded; a name may repeat.
  std::vector<std::pair<std::string, std::string>> query;
  HeaderList headers;        // names as received
  std::string remote_addr;   // the peer address of the connection ("" when unknown)
  int remote_port = 0;
  bool tls = false;          // served over HTTPS
  // The groups the matching route pattern captured, in order.
  std::vector<std::string> groups;
  // The body, for routes that take it whole (capped by the server before it is read).
  std::string body;
  // For routes that stream their body (uploads): reads the body in pieces into `sink`, which
  // answers false to stop; answers false when the connection failed or the sink stopped. Empty
  // for every other route.
  std::function<bool(const std::function<bool(const char* data, size_t size)>& sink)> read_body;

  // The first header of that name, compared without regard to letter case; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The last value of a query parameter; nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
  // Every value of a query parameter, in order.
  std::vector<std::string> query_params(std::string_view name) const;
  // The value of the cookie `name` (URL-decoded), or "" when absent.
  std::string cookie(std::string_view name) const;
};

// Writes one piece of a streamed answer; answers false when the client went away.
using StreamWrite = std::function<bool(const char* data, size_t size)>;

// A streamed answer: called repeatedly with a writer until it answers false (the end). The writer
// answers false when the client went away; the producer must then stop.
using StreamProducer = std::function<bool(const StreamWrite& write)>;

// A streamed answer that waits for events without holding a thread: the server asks it for what
// is ready whenever it was woken, and once per `quiet_interval` without a wake-up.
struct EventStream {
  // Writes what is ready now, never waiting, and answers false at the end of the stream (after
  // its last pieces). `quiet` is set when `quiet_interval` passed without a wake-up (the time for
  // a keep-alive). A writer that answered false means the client went away: stop and answer false.
  std::function<bool(const StreamWrite& write, bool quiet)> pump;
  // Has `wake` called (from any thread, possibly even after the subscription ended) whenever
  // `pump` may have something new; the subscription lasts as long as the returned handle.
  std::function<std::shared_ptr<void>(std::function<void()> wake)> watch;
  std::chrono::milliseconds quiet_interval{1000};

  explicit operator bool() const { return pump && watch; }
};

// The same stream as a producer that waits for events on the calling thread.
StreamProducer waiting_producer(EventStream events);

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string content_type;  // empty: none set
  std::string body;
  // When set, the body is produced by this instead of `body` (chunked transfer).
  StreamProducer stream;
  // When set (and `stream` is not), the body is these events (chunked transfer); the server
  // writes them without holding a thread while they wait, where it can.
  EventStream events;

  void set_header(std::string name, std::string value);
  // Status, "application/json; charset=utf-8" and the JSON text. (Error answers: error_answer.h.)
  void json(int status_code, std::string json_text);
};

// One route's handler: called with the request (groups filled) and the response to fill.
using Handler = std::function<void(HttpRequest& request, HttpResponse& response)>;

}  // namespace kiv::web
