// The console's route table: which handler answers which method and path.
//
// `URLS` lists the console's path patterns in matching order, each with the name the console gives
// its handler (for logs). A path is matched against the patterns in that order, each anchored at
// both ends (PCRE2, UTF); the first match wins and its groups are the handler's arguments. The
// routes themselves (method, pattern, handler, sign-in, body) are listed one line each by the
// module that owns the handler and added to a table with add(); a pattern no module serves yet is
// named in `NOT_YET_BUILT` and answers the server's not-found response, as does a path no pattern
// matches.
//
// Thread-safety: a RouteTable is safe for concurrent use. Routes are meant to be added at start-up
// but may be added while requests are served; a request uses the routes it matched even if they
// are replaced meanwhile.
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
#include "common/result.h"

namespace kiv::web {

struct RouteSpec {
  std::string_view pattern;
  std::string_view handler;
};

// Whether a route answers only a signed-in caller.
enum class SignIn { kRequired, kNotRequired };

// A pattern of `URLS` that no module serves yet, and whether it will ask for sign-in.
struct PendingRoute {
  std::string_view handler;
  SignIn sign_in;
};

// The guest routes, spliced into `URLS` after its first three routes.
extern const std::array<RouteSpec, 20> GUEST_URLS;
// Every console route in matching order (the guest routes included).
extern const std::array<RouteSpec, 117> URLS;
// The routes of `URLS` not built yet, by handler name: each answers 404 until its module lists it.
extern const std::array<PendingRoute, 90> NOT_YET_BUILT;

// The layer in front of the table: every path under kStaticPrefix goes to the route added with
// the pattern kStaticPattern (group 1: the rest of the path), or answers 404 when there is none.
inline constexpr std::string_view kStaticPrefix = "/static/";
inline constexpr std::string_view kStaticPattern = "/static/(.*)";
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

// One route: the method it answers, the path pattern (as written in `URLS`), the handler, whether
// the caller must be signed in, and how it takes its body. Each module lists its routes in its own
// file, one line each, and the console adds them to its table.
struct Route {
  std::string_view method;   // "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"
  std::string_view pattern;  // one of the patterns of `URLS`, character for character
  Handler handler;
  SignIn sign_in = SignIn::kRequired;
  BodyMode body = BodyMode::kNone;
  size_t body_cap = kJsonBodyCap;  // for BodyMode::kWhole
  // Whether the route changes state (cross-site checks apply to those). Unset: every method other
  // than GET, HEAD and OPTIONS does.
  std::optional<bool> state_changing = std::nullopt;
  size_t stream_cap = kMaxRequestBodyBytes;  // for BodyMode::kStream
};

// The routes of one pattern, as the table keeps them: the methods it answers and how it takes
// requests. Shared by every request it serves, so its handlers must be safe for concurrent calls
// and keep no per-request state between calls. Body and flags are the pattern's first route's.
struct HandlerClass {
  std::map<std::string, Handler> methods;
  BodyMode body = BodyMode::kWhole;
  size_t body_cap = kJsonBodyCap;  // for BodyMode::kWhole
  std::optional<bool> state_changing;
  SignIn sign_in = SignIn::kRequired;
  size_t stream_cap = kMaxRequestBodyBytes;  // for BodyMode::kStream

  bool is_state_changing(std::string_view method) const;
};

// Where a request's path and method led.
struct RouteMatch {
  enum class Outcome {
    kNotFound,          // no pattern matched, or no module serves the pattern yet
    kMethodNotAllowed,  // the class lacks the method
    kFound,
  };
  Outcome outcome = Outcome::kNotFound;
  int route_index = -1;      // position in URLS; -2 for the static layer; -1 when no match
  std::string handler_name;  // "" when no pattern matched
  std::vector<std::string> groups;
  std::shared_ptr<const HandlerClass> handler_class;  // null when not built yet
  std::string method;        // the method that runs: the request's, or "GET" for a HEAD
  std::string allow;         // for kMethodNotAllowed: the Allow header value
  bool auth_exempt = false;  // the route is answered without a signed-in caller
  bool state_changing = false;
  BodyMode body = BodyMode::kNone;  // kWhole: a JSON route
  size_t body_cap = 0;              // the most the route's body may be (0 for kNone routes)
};

// Whether the route of that handler name answers without a signed-in caller, as far as the
// not-yet-built list says (built routes say it in their own lines): false for names it lacks.
bool is_auth_exempt(std::string_view handler_name);

class RouteTable {
 public:
  // Compiles `URLS` and adds the built-in GET /api/health ({"status": "ok"}, no sign-in).
  RouteTable();
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Adds routes. The routes of one call that share a pattern replace whatever that pattern had.
  // Fails, adding nothing, when a pattern is not one of `URLS` (or kStaticPattern) or a method
  // appears twice for one pattern.
  [[nodiscard]] Result<void> add(const std::vector<Route>& routes);
  // add(), logging a failure (a route list that does not fit the table is a programming error).
  void add_or_log(const std::vector<Route>& routes);
  // Whether the route of that handler name answers without a signed-in caller: its own line's
  // say when it is built, else the not-yet-built list's.
  bool auth_exempt(std::string_view handler_name) const;
  // The routes of the pattern at `URLS` index `route_index` (-2: kStaticPattern); null when none.
  std::shared_ptr<const HandlerClass> find(int route_index) const;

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
  std::map<int, std::shared_ptr<const HandlerClass>> classes_;  // by URLS index
};

}  // namespace kiv::web
