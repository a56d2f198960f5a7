// The console's HTTP server: one listening socket (plain HTTP or HTTPS) whose every request goes
// through the route table.
//
// Each request, once its head has arrived and before any of its body is read, is matched against
// the route table and passed to the owner's request guard (sign-in and cross-site checks); its
// declared length is then checked against the route's cap. Only then is the body read: whole
// into HttpRequest::body, or, for streamed routes, by the handler through
// HttpRequest::read_body. A refused request whose body was not read is answered with
// "Connection: close", so unread bytes never pass for a next request.
//
// Life of a server: create() -> bind() -> serve() (blocks) ... stop() from any thread -> serve()
// returns. A server binds once and serves once; to listen elsewhere, build another. stop() makes
// idle connections and pending reads end at once; a response being written gets a short grace
// period; streamed responses see their writer answer false. serve() returns when every worker
// has finished, so a handler that blocks elsewhere delays it.
//
// Threads: serve() runs the connection loop on the calling thread: it accepts connections and
// gathers each request head without waiting on any one client, so a slow or silent client holds
// no thread. A complete head goes to a pool of 20 to 512 worker threads the server owns (grown on
// demand), which parses it, reads the body and runs the handler; a handler may call stop(). An
// answer that is an event stream (HttpResponse::events) is then written by one stream-writer thread
// the server owns, so that over plain HTTP an open stream holds no worker (over HTTPS it keeps its
// worker for as long as it lasts). The
// route table and the guard are called concurrently from those workers. A head must arrive whole
// within the head time-out (a small body is gathered with it), a larger body within the body
// time-out, and an answer that is not streamed must be taken within it too. One client address may
// hold only so many connections (beyond them a new connection is answered 503 and closed) and
// have only a share of the workers.
//
// For handlers: HttpRequest::read_body may be called once, and only while the handler runs. A
// streamed response (HttpResponse::stream or ::events) is sent chunked; its writer answers false
// once the client went away or the server stops, and a write of zero bytes sends nothing but
// answers the same, so a producer waiting for events can tell when to give up. A HEAD request gets
// the GET answer's head only (a streamed producer is dropped unused).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel/web/core/http_types.h"
#include "channel/web/core/route_table.h"
#include "common/result.h"

namespace kiv::web {

// Decides whether a matched request may go on, before its body is read: answers true to go on,
// or fills the response and answers false. On true, headers it put in the response stay there
// for the handler. Runs on a worker thread, concurrently with others; must not throw (an
// exception answers 500). Not called for paths that answer 404 or 405.
using RequestGuard =
    std::function<bool(HttpRequest& request, HttpResponse& response, const RouteMatch& match)>;

struct TlsFiles {
  std::string certfile;  // PEM certificate (full chain recommended)
  std::string keyfile;   // PEM private key
};

inline constexpr std::chrono::seconds kDefaultHeadTimeout{20};
inline constexpr size_t kDefaultMaxConnectionsPerAddress = 64;
inline constexpr std::chrono::seconds kDefaultBodyTimeout{60};

struct HttpServerOptions {
  std::optional<TlsFiles> tls;  // set: serve HTTPS with these files
  size_t min_threads = 20;
  // Each request holds a worker while it is served (a streamed answer for as long as it lasts,
  // except an event stream over plain HTTP, which the stream writer serves); workers beyond
  // min_threads are started on demand.
  size_t max_threads = 512;
  // Longest wait for the next bytes of a request body, or for the client to take response bytes
  // (a head has its own, whole deadline: head_timeout).
  std::chrono::seconds socket_timeout{300};
  // Longest idle time between two requests on one connection.
  std::chrono::seconds keep_alive_timeout{300};
  // Longest time for a whole request head: from the accepted connection (TLS handshake included),
  // or on a kept-alive connection from the first byte of the next request.
  std::chrono::seconds head_timeout{kDefaultHeadTimeout};
  // Longest time for a whole request body once its head is read, and for a whole answer that is
  // not streamed to be taken by the client; each grows by a second per 64 KiB of its size.
  std::chrono::seconds body_timeout{kDefaultBodyTimeout};
  // Most connections open at once from one client address (an IPv6 client counts by its /64);
  // 0 = no limit. At the limit, the address's oldest idle kept-alive connection is closed for the
  // new one; without one, the new connection is refused. Besides, one address may have at most a
  // quarter of max_threads requests being served at once by workers (beyond that a request waits,
  // holding no worker, until one of them ends; an event stream handed to the stream writer no
  // longer counts).
  size_t max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  size_t keep_alive_max_requests = 1000;
  int listen_backlog = 128;
};

struct BoundAddress {
  std::string host;  // as given to bind()
  int port = 0;      // the port actually bound (a bind to port 0 picks one)
};

class HttpServer {
 public:
  // Builds an unbound server over `routes` (shared with the owner). An empty guard lets every
  // matched request through. Fails when the TLS files cannot be loaded (kInvalidArgument).
  static Result<std::unique_ptr<HttpServer>> create(std::shared_ptr<const RouteTable> routes,
                                                    RequestGuard guard,
                                                    HttpServerOptions options = {});
  // Stops the server. Precondition: serve() is not running on another thread (stop it and let
  // it return first).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds (host, port) and listens. The address family follows the host: IPv6 when it contains
  // ":" ("::" listens on IPv6 and IPv4), else IPv4; a name is resolved in that family.
  // On failure the error keeps the system's errno (EADDRINUSE for a busy port) in `sys_errno`,
  // and its message reads "[Errno N] text". Fails after stop() or a previous bind.
  [[nodiscard]] Result<void> bind(const std::string& host, int port);
  // Serves until stop(); answers at once when stop() came first. Fails when not bound or when
  // accepting connections failed.
  [[nodiscard]] Result<void> serve();
  // Closes the listening socket and makes serve() return; safe from any thread, more than once.
  void stop();

  BoundAddress bound_address() const;
  // True from a successful bind() until stop(): the listening socket is open.
  bool listening() const;
  bool tls() const;
  // Makes the accept loop fail as an unusual accept error would; serve() then answers an error.
  void break_listener_for_test();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// (certificate path, key path), both home-expanded, when `https_enabled`; nullopt when not.
// kInvalidArgument with the message to show behind "[WebChannel] HTTPS misconfigured: " when a
// setting is empty or does not name a readable regular file.
Result<std::optional<TlsFiles>> resolve_tls_config(bool https_enabled, std::string_view certfile,
                                                   std::string_view keyfile);

// Whether a TCP socket of the host's family (IPv6 when the host contains ":") can be bound to
// (host, port) now, with address reuse on. Port 0 asks only whether the host is an address of this
// machine. The probe socket is closed at once.
bool can_bind(const std::string& host, int port);

struct BindErrorCodes {
  std::optional<int> winerror;  // never set on this platform unless the message names one
  std::optional<int> err;       // errno
};
// The error numbers of a bind failure: the error's errno, or else every "[WinError N]" or
// "[Errno N]" in its message, later ones overriding earlier ones.
BindErrorCodes bind_error_codes(const Error& error);
// The error line logged for a failed bind of (host, port).
std::string bind_failure_message(std::string_view host, int port, const Error& error);
// Logs bind_failure_message() at error level.
void log_bind_failure(std::string_view host, int port, const Error& error);

// The parameters of a query string ("a=1&b=&c"), in order, decoded; empty pieces are skipped
// and a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace kiv::web
