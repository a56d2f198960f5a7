/*
 * Builds, binds, runs and stops the HTTP listener around a ConnectionServer. create() fills a
 * ServerState that the ConnectionServer borrows: routes, guard, options, a non-blocking eventfd
 * used for waking, and a TLS context when the options ask for one. bind() tries each resolved
 * address until one binds and listens, then hands that socket over. serve() runs the connection
 * loop once on the calling thread. The mutex orders bind, serve and stop, and stop() may come from
 * any thread at any time.
 */
#include "channel/web/core/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "channel/web/core/http_connection.h"
#include "channel/web/core/listen_address.h"
#include "channel/web/core/server_socket.h"
#include "channel/web/core/server_state.h"
#include "channel/web/core/tls_config.h"

namespace kiv::web {

// This file is the listener: binding, serving and stopping. Each accepted connection is served by
// ConnectionServer (http_connection.h) on a worker of HttpWorkerPool (http_worker_pool.h) over a
// ServerSocket (server_socket.h); answers reach the library through response_writer.h.

struct HttpServer::Impl {
  ServerState state;
  std::unique_ptr<ConnectionServer> server;
  mutable std::mutex mutex;  // guards the fields below and the listener's adoption
  bool bound = false;
  bool served = false;
  std::string host;
  int port = 0;

  // The server goes first because it borrows `state`, so the TLS context and wake descriptor are
  // freed only after it is gone.
  ~Impl() {
    server.reset();
    if (state.ssl_ctx != nullptr) SSL_CTX_free(state.ssl_ctx);
    if (state.wake_fd >= 0) ::close(state.wake_fd);
  }
};

namespace {

// Keeps the errno-derived error but rewrites its message as "[Errno N] text", with N the number
// and text from strerror.
Error bind_error(int err) {
  Error error = errno_error("bind", err);
  error.message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  return error;
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping first raises the stopping flag and closes the listener before the ConnectionServer is
// torn down.
HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::create(std::shared_ptr<const RouteTable> routes,
                                                       RequestGuard guard,
                                                       HttpServerOptions options) {
  if (!routes) return fail(ErrorCode::kInvalidArgument, "the server needs a route table");
  auto impl = std::make_unique<Impl>();
  impl->state.routes = std::move(routes);
  impl->state.guard = std::move(guard);
  impl->state.options = std::move(options);
  // Non-blocking, so stop()'s write to it never waits even when the counter cannot take more.
  impl->state.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->state.wake_fd < 0) return fail(errno_error("eventfd", errno));
  if (impl->state.options.tls) {
    auto ctx = make_tls_context(*impl->state.options.tls);
    if (!ctx) return fail(ctx.error());
    impl->state.ssl_ctx = *ctx;
  }
  impl->server = std::make_unique<ConnectionServer>(impl->state);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Result<void> HttpServer::bind(const std::string& host, int port) {
  {
    std::lock_guard lock(impl_->mutex);
    // Checked under the lock so a bind racing with stop() sees the flag.
    if (impl_->state.stopping.load()) return fail(ErrorCode::kCancelled, "the server was stopped");
    if (impl_->bound) return fail(ErrorCode::kInvalidArgument, "the server is already bound");
  }
  if (port < 0 || port > 65535) {
    return fail(ErrorCode::kInvalidArgument, "port out of range: " + std::to_string(port));
  }
  // The family follows the host as written: IPv6 when it contains ":" ("::" then takes IPv4
  // too), else IPv4, so "localhost" is 127.0.0.1 whatever the resolver lists first.
  ListenAddresses resolved = resolve_listen_address(host, port);
  if (const int rc = resolved.rc; rc != 0) {
    Error error{ErrorCode::kNetwork, "cannot resolve " + host + ": " + gai_strerror(rc)};
    // EAI_SYSTEM means the resolver's real cause is in errno.
    if (rc == EAI_SYSTEM) error.sys_errno = errno;
    return fail(std::move(error));
  }
  const auto& addresses = resolved.list;
  // Reported when the address list is empty and no attempt sets an error.
  int last_error = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (ai->ai_family == AF_INET6) {
      int no = 0;
      // Turning V6ONLY off lets an IPv6 socket bound to "::" accept IPv4 connections too.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
    // The first address that both binds and listens wins; otherwise that socket is closed and the
    // next address is tried, and last_error keeps the latest failure's errno.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
        ::listen(fd, impl_->state.options.listen_backlog) == 0) {
      break;
    }
    last_error = errno;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return fail(bind_error(last_error));

  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  // Port 0 lets the kernel choose: getsockname then reports the real port, for example 41234,
  // which bound_address() returns; if getsockname fails, the requested port is kept.
  int bound_port = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    socket_address_text(addr, len, bound_port);
  }
  std::lock_guard lock(impl_->mutex);
  // The lock was released during resolution and binding, so a stop or a concurrent bind may have
  // happened; the new socket is then closed rather than adopted.
  if (impl_->state.stopping.load() || impl_->bound) {
    ::close(fd);
    return fail(ErrorCode::kCancelled, "the server was stopped or bound meanwhile");
  }
  impl_->server->adopt_listener(fd);
  impl_->bound = true;
  impl_->host = host;
  impl_->port = bound_port;
  return {};
}

Result<void> HttpServer::serve() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->bound) return fail(ErrorCode::kInvalidArgument, "the server is not bound");
    if (impl_->served) return fail(ErrorCode::kInvalidArgument, "the server has already served");
    // Set before running, so a second serve() is refused even after the first has returned.
    impl_->served = true;
  }
  bool ok = false;
  try {
    ok = impl_->server->serve();
  } catch (const std::exception& e) {
    stop();
    return fail(ErrorCode::kInternal, std::string("the server failed: ") + e.what());
  }
  // A false result during stopping is a normal end. Otherwise the loop closed the socket itself,
  // so it is forgotten under the lock, unless a stop arrived meanwhile, and a later close cannot
  // reach a reused descriptor number.
  if (!ok && !impl_->state.stopping.load()) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->state.stopping.load()) impl_->server->forget_listener();
    return fail(ErrorCode::kIo, "accepting connections failed");
  }
  return {};
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->state.stopping.store(true);
  uint64_t one = 1;
  // The descriptor only ever becomes readable; a failed write means it already is.
  [[maybe_unused]] ssize_t written = ::write(impl_->state.wake_fd, &one, sizeof(one));
  // Closing the listener ends the accept loop, while the eventfd write wakes the loop's epoll
  // wait.
  impl_->server->close_listener();
}

BoundAddress HttpServer::bound_address() const {
  std::lock_guard lock(impl_->mutex);
  return BoundAddress{impl_->host, impl_->port};
}

// Asks ConnectionServer directly, without the mutex, since its listener methods are safe from any
// thread.
bool HttpServer::listening() const { return impl_->server->has_listener(); }

void HttpServer::break_listener_for_test() { impl_->server->break_listener(); }

bool HttpServer::tls() const { return impl_->state.ssl_ctx != nullptr; }

}  // namespace kiv::web
