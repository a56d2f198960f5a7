// The console's route table: which handler class answers which path, and the registry of handler
// classes by name.
//
// `URLS` lists (path pattern, handler class name) pairs in matching order. A path is matched
// against the patterns in that order, each anchored at both ends (PCRE2, UTF); the first match
// wins and its groups are the handler's arguments. Handler classes are registered by name as
// their subsystems are built; a name without a registered class answers the server's not-found
// response, as does a path no pattern matches.
//
// Thread-safety: a RouteTable is safe for concurrent use. Registration is meant for start-up but
// may happen while requests are served; a request uses the class it matched even if that class is
// replaced meanwhile.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channel/web/core/http_types.h"

namespace kiv::web {

struct RouteSpec {
  std::string_view pattern;
  std::string_view handler;
};

// The guest routes, spliced into `URLS` after its first three routes.
extern const std::array<RouteSpec, 20> GUEST_URLS;
// Every console route in matching order (the guest routes included).
extern const std::array<RouteSpec, 117> URLS;

// The layer in front of the table: every path under kStaticPrefix goes to the class registered as
// kStaticFileHandler (group 1: the rest of the path), or answers 404 when none is.
inline constexpr std::string_view kStaticPrefix = "/static/";
inline constexpr std::string_view kStaticFileHandler = "StaticFileHandler";

// The largest body a route that takes its body whole accepts unless its class says otherwise.
inline constexpr size_t kJsonBodyCap = 1024 * 1024;
// The largest request body the server reads at all (streamed routes included).
inline constexpr size_t kMaxRequestBodyBytes = 536870912;
// The most a route without a body may be sent; it is read and dropped.
inline constexpr size_t kIgnoredBodyCap = 64 * 1024;

enum class BodyMode {
  kWhole,   // read whole into HttpRequest::body before the handler runs, refused above body_cap
  kStream,  // handed to the handler through HttpRequest::read_body (uploads)
  kNone,    // the handler reads no body; up to kIgnoredBodyCap is read and dropped
};

// One handler class: its methods ("GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"; upper
// case) and how it takes requests. A class is shared by every request it serves, so its
// handlers must be safe for concurrent calls and keep no per-request state between calls.
struct HandlerClass {
  std::map<std::string, Handler> methods;
  BodyMode body = BodyMode::kWhole;
  size_t body_cap = kJsonBodyCap;  // for BodyMode::kWhole
  // Whether the class's requests change state (cross-site checks apply to those). Unset: every
  // method other than GET, HEAD and OPTIONS does.
  std::optional<bool> state_changing;

  bool is_state_changing(std::string_view method) const;
};

// Where a request's path and method led.
struct RouteMatch {
  enum class Outcome {
    kNotFound,          // no pattern matched, or no class is registered under the name
    kMethodNotAllowed,  // the class lacks the method
    kFound,
  };
  Outcome outcome = Outcome::kNotFound;
  int route_index = -1;      // position in URLS; -1 when no pattern matched
  std::string handler_name;  // "" when no pattern matched
  std::vector<std::string> groups;
  std::shared_ptr<const HandlerClass> handler_class;  // null when not registered
  std::string method;        // the method that runs: the request's, or "GET" for a HEAD
  std::string allow;         // for kMethodNotAllowed: the Allow header value
  bool auth_exempt = false;  // the route is answered without a signed-in caller
  bool state_changing = false;
  BodyMode body = BodyMode::kNone;  // kWhole: a JSON route
  size_t body_cap = 0;              // the most the route's body may be (0 for kNone routes)
};

// Whether the handler class of that name answers without a signed-in caller: the shell page and
// its in-app paths, /chat, /api/health, /assets/, the three sign-in routes, the MCP authorisation
// callback, /preview/ (signed paths), /api/version, the OpenAI-compatible routes (their own key)
// and the guest visitor routes (their own visitor tokens).
bool is_auth_exempt(std::string_view handler_name);

class RouteTable {
 public:
  // Compiles `URLS` and registers the built-in `HealthHandler` (GET /api/health: {"status": "ok"}).
  RouteTable();
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Registers (or replaces) the class of that name. Names that no route uses are kept but never
  // reached.
  void register_class(std::string name, HandlerClass handler_class);
  std::shared_ptr<const HandlerClass> find_class(std::string_view name) const;

  // Matches a request's method and path (percent-decoded, without the query string). A path
  // that is not valid UTF-8 or holds a NUL matches nothing. Groups are decoded text and may hold
  // ".." segments: handlers that turn them into file paths must confine them.
  RouteMatch match(std::string_view method, std::string_view path) const;

  // Answers a matched request: 404 "404 Not Found" and 405 "405 Method Not Allowed" (with
  // `Allow`) as the match says, else runs the handler with the match's groups in the request.
  // A HEAD runs GET's handler when the class has no HEAD; the server drops the body. An exception
  // escaping the handler answers 500 without details and is logged.
  void dispatch(const RouteMatch& match, HttpRequest& request, HttpResponse& response) const;

  // match() then dispatch(), for callers without checks in between.
  void handle(HttpRequest& request, HttpResponse& response) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const HandlerClass>, std::less<>> classes_;
};

// The server's fixed answers, shared by the route table and the server.
void set_not_found(HttpResponse& response);
void set_method_not_allowed(HttpResponse& response, std::string allow);
void set_internal_error(HttpResponse& response);

}  // namespace kiv::web
