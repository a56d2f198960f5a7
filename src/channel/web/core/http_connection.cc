#include "channel/web/core/http_connection.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/web/core/error_answer.h"
#include "channel/web/core/event_stream_writer.h"
#include "channel/web/core/http_worker_pool.h"
#include "channel/web/core/request_body.h"
#include "channel/web/core/response_writer.h"
#include "channel/web/core/server_socket.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

// The path every request is given before the library routes it to our one handler, so that the
// library's own pattern matching never looks at what the client sent.
constexpr const char* kRoutedPath = "/";

// Names the library adds to every request as headers; no client sent them.
bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

// The connection types below are members of ConnectionServer::Library's state, so they live in a
// named namespace private to this file.
namespace http_connection_detail {

// One request between the moment its head arrived and its answer.
struct PreparedRequest {
  const httplib::Request* source = nullptr;
  HttpRequest request;
  RouteMatch match;
  HttpResponse response;  // the refusal, or what the guard left for the handler
  bool refused = false;
  // Body bytes the client sent or will send that nobody has read yet: the connection must close
  // after the answer unless they get read.
  bool body_pending = false;
};

// How many connections each client address holds, against the per-address cap. Safe for
// concurrent use: the connection loop takes slots, whichever thread closes a connection frees its.
class AddressSlots {
 public:
  explicit AddressSlots(size_t cap) : cap_(cap) {}
  // Takes a slot for `address`; false when it holds `cap` connections already.
  bool take(const std::string& address) {
    std::lock_guard lock(mutex_);
    size_t& held = held_[address];
    if (cap_ > 0 && held >= cap_) {
      if (held == 0) held_.erase(address);
      return false;
    }
    ++held;
    return true;
  }
  void give_back(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(address);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
  }

 private:
  const size_t cap_;
  std::mutex mutex_;
  std::unordered_map<std::string, size_t> held_;
};

// One accepted connection as the library's byte stream, and what its current request left to
// decide. Owns the descriptor, the TLS session and the connection's address slot: destroying it
// closes the connection.
class Connection final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(int fd, SSL* ssl, const ServerState& state, AddressSlots& slots)
      : fd_(fd),
        ssl_(ssl),
        socket_(fd, ssl, state),
        slots_(slots),
        address_key_(client_address_key(socket_.remote_addr())) {}
  ~Connection() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (slot_taken_) slots_.give_back(address_key_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes the address slot this connection counts against; false when the address has none left.
  bool take_slot() {
    slot_taken_ = slots_.take(address_key_);
    return slot_taken_;
  }
  bool has_slot() const { return slot_taken_; }
  // The name under which the client's address is counted.
  const std::string& address_key() const { return address_key_; }

  bool is_readable() const override { return socket_.is_readable(); }
  bool is_writable() const override { return socket_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override { return socket_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return socket_.write(ptr, size); }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = socket_.remote_addr();
    port = socket_.remote_port();
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = socket_.local_addr();
    port = socket_.local_port();
  }

  socket_t socket() const override { return socket_.fd(); }

  ServerSocket& transport() { return socket_; }

  // Marks the connection to close after the current answer and tells the library so, which
  // then answers with "Connection: close".
  void close_after(const httplib::Request& req) {
    close_after_ = true;
    // The library hands its own (non-const) request object to its callbacks as const.
    auto& mutable_request = const_cast<httplib::Request&>(req);
    mutable_request.headers.erase("Connection");
    mutable_request.headers.emplace("Connection", "close");
  }
  bool closing() const { return close_after_; }

  std::optional<PreparedRequest> prepared;
  size_t requests_left = 0;
  // An event stream whose answer head is written, for the stream writer to serve; whether the
  // connection may then carry on with a next request.
  std::optional<EventStream> stream_handed_off;
  bool keep_after_stream = false;
  // While the connection loop gathers a head: when the connection is dropped, and whether the
  // head's own deadline has started (on a kept-alive connection, at the first byte).
  Clock::time_point deadline{};
  bool head_started = false;
  Clock::time_point idle_since{};  // when the loop began waiting for this head

 private:
  int fd_;
  SSL* ssl_;
  ServerSocket socket_;
  AddressSlots& slots_;
  std::string address_key_;
  bool slot_taken_ = false;
  bool close_after_ = false;
};

}  // namespace http_connection_detail

using http_connection_detail::AddressSlots;
using http_connection_detail::Connection;
using http_connection_detail::PreparedRequest;

namespace {

// The connection a worker thread is serving; the library's callbacks run on that thread inside
// process_request and reach the connection through this.
thread_local Connection* t_connection = nullptr;

class CurrentConnection {
 public:
  explicit CurrentConnection(Connection& connection) { t_connection = &connection; }
  ~CurrentConnection() { t_connection = nullptr; }
  CurrentConnection(const CurrentConnection&) = delete;
  CurrentConnection& operator=(const CurrentConnection&) = delete;
};

// The answer to a connection beyond its address's cap, sent before it is closed.
constexpr std::string_view kTooManyConnectionsAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 38\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n\r\n"
    "Too many connections from this address";

// When a transfer of `bytes` (a request body, an answer) that starts now must be done: `base`,
// plus a second for each 64 KiB, so that a large transfer over a slow but honest link finishes.
std::chrono::steady_clock::time_point transfer_deadline_for(uint64_t bytes,
                                                            std::chrono::seconds base) {
  constexpr uint64_t kBytesPerSecond = 64 * 1024;
  return std::chrono::steady_clock::now() + base +
         std::chrono::seconds(static_cast<int64_t>(bytes / kBytesPerSecond));
}

// Whether an accept failure concerns only the connection being accepted (or a passing shortage),
// so accepting goes on.
bool accept_error_is_passing(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM || err == EMFILE ||
         err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ENETDOWN ||
         err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH ||
         err == EOPNOTSUPP || err == ENETUNREACH;
}

void fill_request(const httplib::Request& req, bool tls, HttpRequest& out) {
  out.method = req.method;
  std::string_view target = req.target;
  size_t question = target.find('?');
  out.path = percent_decode(target.substr(0, question), false);
  if (question != std::string_view::npos) {
    out.query_string = std::string(target.substr(question + 1));
    out.query = parse_query(out.query_string);
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_pseudo_header(name)) out.headers.emplace_back(name, value);
  }
  out.remote_addr = req.remote_addr;
  out.remote_port = std::max(req.remote_port, 0);
  out.tls = tls;
}

}  // namespace

// The accepting server. It runs the library's request parsing and routing over connections of
// its own (see Connection) and its own connection loop: the library's would give each connection a
// worker from its first byte to its last, so slow clients could take every worker.
class ConnectionServer::Library final : public httplib::Server {
 public:
  explicit Library(const ServerState& state) : state_(state) {
    set_keep_alive_max_count(std::max<size_t>(state.options.keep_alive_max_requests, 1));
    set_keep_alive_timeout(state.options.keep_alive_timeout.count());
    set_read_timeout(state.options.socket_timeout.count());
    set_write_timeout(state.options.socket_timeout.count());
    set_payload_max_length(kMaxRequestBodyBytes);
    // No access logger is installed: the library logs nothing of its own.
    set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
          std::string what = "unknown";
          try {
            if (error) std::rethrow_exception(error);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          LOG_ERROR("[WebChannel] Request {} failed: {}", req.method, what);
          res = httplib::Response();
          res.status = 500;
          res.set_content("500 Internal Server Error", "text/plain; charset=utf-8");
        });
    // The library answers a head it cannot parse (400, 414, 416) by itself, before the request
    // reaches us and before its body is read: the connection must not carry on, or that body
    // would be read as the next request.
    set_error_handler(
        HandlerWithResponse([](const httplib::Request& req, httplib::Response&) -> HandlerResponse {
          Connection* connection = t_connection;
          bool ours =
              connection != nullptr && connection->prepared && connection->prepared->source == &req;
          if (connection != nullptr && !ours) connection->close_after(req);
          return HandlerResponse::Unhandled;
        }));
    set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return expect(req, res); });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return pre_route(req, res);
    });
    HandlerWithContentReader with_body = [this](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
      route_with_body(req, res, reader);
    };
    Post(kRoutedPath, with_body);
    Put(kRoutedPath, with_body);
    Patch(kRoutedPath, with_body);
    Delete(kRoutedPath, with_body);
  }

  ~Library() override {
    if (handback_fd_ >= 0) ::close(handback_fd_);
  }

  void adopt_listener(int fd) { svr_sock_ = fd; }
  bool has_listener() const { return svr_sock_ != INVALID_SOCKET; }
  void close_listener() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  void forget_listener() { svr_sock_ = INVALID_SOCKET; }
  void break_listener() {
    int fd = svr_sock_.load();
    if (fd != INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
  }

  // The connection loop (see serve()).
  bool serve_connections();

 private:
  using Clock = Connection::Clock;
  using Waiting = std::unordered_map<int, std::unique_ptr<Connection>>;

  // Accepts what the listener has; false when accepting failed for good.
  bool accept_ready(int epoll_fd, Waiting& waiting);
  // Starts gathering the next head of `connection`, or hands it to a worker when one is buffered.
  void watch(std::unique_ptr<Connection> connection, int epoll_fd, Waiting& waiting, bool fresh);
  // Reads what arrived for a watched connection; hands a complete head to a worker.
  void pump(int fd, int epoll_fd, Waiting& waiting);
  // Closes the watched connection of `address_key` that has waited longest for its next request
  // without starting it (an idle kept-alive one); false when it has none.
  bool close_oldest_idle(const std::string& address_key, int epoll_fd, Waiting& waiting);
  // Drops watched connections past their deadline; answers the time until the next deadline.
  std::chrono::milliseconds expire(int epoll_fd, Waiting& waiting);
  void dispatch(std::unique_ptr<Connection> connection);
  // Dispatches the waiting requests whose address has a share of the workers free again.
  void dispatch_deferred();
  // On a worker: serves the one request whose head is buffered, then closes the connection or
  // gives it back to the connection loop for the next one.
  void serve_request(Connection& connection, bool& keep);
  // Hands a kept connection back to the loop (null: only wakes the loop, e.g. to dispatch a
  // request that waited for its address's slot).
  void give_back(std::unique_ptr<Connection> connection);
  // Passes a connection whose answer went over to an event stream to the stream writer.
  void hand_to_stream_writer(std::unique_ptr<Connection> connection);

  std::optional<AddressSlots> slots_;  // before the pool and the handback: they hold slots
  std::optional<AddressSlots> busy_;   // requests each address has with the workers
  std::unique_ptr<HttpWorkerPool> pool_;
  std::unique_ptr<EventStreamWriter> stream_writer_;
  int handback_fd_ = -1;  // readable while connections wait in handback_
  std::mutex handback_mutex_;
  std::vector<std::unique_ptr<Connection>> handback_;
  bool handback_open_ = false;
  bool handback_rung_ = false;  // handback_fd_ was written and the loop has not drained it yet
  std::optional<Clock::time_point> last_descriptor_warning_;  // the connection loop's own
  // Whole requests waiting for their address's share of the workers, oldest first (the loop's).
  std::deque<std::unique_ptr<Connection>> deferred_;

  // Everything decided from a request's head: route, guard, framing and cap.
  PreparedRequest& prepare(const httplib::Request& req, Connection& connection) {
    connection.transport().end_head();
    PreparedRequest& p = connection.prepared.emplace();
    p.source = &req;
    // The library would turn any 2xx answer into a multi-range body for a `Range` header, with
    // no limit on the number of ranges: handlers answer ranges themselves (206), so the library's
    // parsed list is dropped. The request object is the library's own (not const).
    const_cast<httplib::Request&>(req).ranges.clear();
    fill_request(req, state_.ssl_ctx != nullptr, p.request);

    auto refuse = [&p](int status, std::string_view message) -> PreparedRequest& {
      p.refused = true;
      p.response = HttpResponse{};
      answer_error(p.response, ErrorForm::kStatus, message, status);
      return p;
    };

    // From the head as sent: the library's header list lacks lines it could not parse.
    const BodyFraming framing = read_head_framing(connection.transport().head());
    p.body_pending = framing.body_pending;
    // The whole body, however it trickles in, has one deadline.
    connection.transport().set_transfer_deadline(
        transfer_deadline_for(framing.declared, state_.options.body_timeout));
    if (framing.chunked) connection.close_after(req);
    if (!framing.refusal.empty()) return refuse(400, framing.refusal);

    p.match = state_.routes->match(p.request.method, p.request.path);
    if (p.match.outcome != RouteMatch::Outcome::kFound) {
      p.refused = true;
      state_.routes->dispatch(p.match, p.request, p.response);
      return p;
    }
    if (state_.guard) {
      bool pass = false;
      try {
        pass = state_.guard(p.request, p.response, p.match);
      } catch (const std::exception& e) {
        LOG_ERROR("[WebChannel] Request check failed for {} {}: {}", p.request.method,
                  p.request.path, e.what());
        answer_error(p.response, ErrorForm::kInternal);
      } catch (...) {
        LOG_ERROR("[WebChannel] Request check failed for {} {}", p.request.method, p.request.path);
        answer_error(p.response, ErrorForm::kInternal);
      }
      if (!pass) {
        p.refused = true;
        return p;
      }
    }
    if (method_reads_body(p.request.method) && framing.declared > p.match.body_cap) {
      return refuse(413, "Request body too large");
    }
    return p;
  }

  PreparedRequest& prepared_for(const httplib::Request& req, Connection& connection) {
    if (connection.prepared && connection.prepared->source == &req) return *connection.prepared;
    return prepare(req, connection);
  }

  // Answers the request with `response` and forgets it; closes the connection afterwards when
  // body bytes are left unread.
  void finish(HttpResponse& response, bool body_pending, const httplib::Request& req,
              httplib::Response& res, Connection& connection) {
    if (body_pending) connection.close_after(req);
    // An answer written whole must be taken within its deadline; a streamed one (an event stream
    // lives as long as its run) has only each write's time-out, which a client that stopped
    // reading trips.
    if (response.stream) {
      connection.transport().set_transfer_deadline(std::nullopt);
    } else {
      connection.transport().set_transfer_deadline(
          transfer_deadline_for(response.body.size(), state_.options.body_timeout));
    }
    // Over plain HTTP, an event stream is served by the stream writer, holding no worker while
    // it waits; over TLS (whose writes wait on the socket) and when unread body bytes must be
    // drained before closing, it keeps its worker.
    EventStreamHandOff hand_off;
    if (response.events && state_.ssl_ctx == nullptr && !connection.closing()) {
      hand_off = [&connection](EventStream events) {
        connection.stream_handed_off = std::move(events);
      };
    }
    write_library_response(response, req, res, state_, std::move(hand_off));
    // The request stays until the connection loop moves on: a streamed response may still read
    // it while the library writes.
  }

  // A client that waits for "100 Continue" before sending its body learns of a refusal first.
  int expect(const httplib::Request& req, httplib::Response& res) {
    Connection* connection = t_connection;
    if (connection == nullptr) return 100;
    PreparedRequest& p = prepared_for(req, *connection);
    if (!p.refused) return 100;
    p.response.stream = nullptr;
    p.response.events = EventStream{};
    finish(p.response, true, req, res, *connection);
    // Those two would make the library carry on as if the body were coming.
    if (res.status == 100 || res.status == 417) res.status = 400;
    return res.status;
  }

  HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
    Connection* connection = t_connection;
    if (connection == nullptr) {
      res.status = 500;
      return HandlerResponse::Handled;
    }
    PreparedRequest& p = prepared_for(req, *connection);
    if (p.refused) {
      p.response.stream = nullptr;
      p.response.events = EventStream{};
      finish(p.response, p.body_pending, req, res, *connection);
      return HandlerResponse::Handled;
    }
    if (method_reads_body(req.method)) {
      const_cast<httplib::Request&>(req).path = kRoutedPath;
      return HandlerResponse::Unhandled;  // on to route_with_body, which reads the body
    }
    // The library reads no body for these methods; one that was sent stays unread.
    HttpResponse response = std::move(p.response);
    bool body_pending = p.body_pending;
    state_.routes->dispatch(p.match, p.request, response);
    finish(response, body_pending, req, res, *connection);
    return HandlerResponse::Handled;
  }

  void route_with_body(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
    Connection* connection = t_connection;
    if (connection == nullptr || !connection->prepared || connection->prepared->source != &req) {
      HttpResponse failure;
      answer_error(failure, ErrorForm::kInternal);
      if (connection != nullptr) connection->close_after(req);
      write_library_response(failure, req, res, state_);
      return;
    }
    PreparedRequest& p = *connection->prepared;
    HttpRequest& request = p.request;
    HttpResponse response = std::move(p.response);
    const size_t cap = p.match.body_cap;
    bool body_pending = p.body_pending;
    // The body reaches us as the client sent it (handlers parse forms themselves); the library
    // would otherwise take a multipart body apart on its own. Our request keeps the header.
    const_cast<httplib::Request&>(req).headers.erase("Content-Type");

    const BodyReader source = [&reader](const std::function<bool(const char*, size_t)>& receive) {
      return reader(receive);
    };

    if (p.match.body != BodyMode::kStream) {
      if (body_pending) {
        std::string body;
        HttpResponse refusal;
        if (!read_whole_body(source, cap, p.match.body == BodyMode::kWhole, body, refusal)) {
          finish(refusal, true, req, res, *connection);
          return;
        }
        request.body = std::move(body);
        body_pending = false;
      }
      state_.routes->dispatch(p.match, request, response);
    } else {
      StreamedBody streamed(source, cap, body_pending);
      request.read_body = streamed.reader();
      state_.routes->dispatch(p.match, request, response);
      request.read_body = nullptr;
      body_pending = !streamed.complete();
      if (streamed.over_cap()) {
        response = HttpResponse{};
        answer_body_too_large(response);
      }
    }
    finish(response, body_pending, req, res, *connection);
  }

  const ServerState& state_;
};

bool ConnectionServer::Library::serve_connections() {
  const int listener = svr_sock_.load();
  if (listener == INVALID_SOCKET) return true;
  const size_t min_threads = std::max<size_t>(state_.options.min_threads, 1);
  const size_t max_threads = std::max(state_.options.max_threads, min_threads);
  slots_.emplace(state_.options.max_connections_per_address);
  busy_.emplace(std::max<size_t>(max_threads / 4, 1));
  handback_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (handback_fd_ < 0 || epoll_fd < 0) {
    LOG_ERROR("[WebChannel] Cannot watch connections: {}", std::strerror(errno));
    if (epoll_fd >= 0) ::close(epoll_fd);
    close_listener();
    return false;
  }
  pool_ = std::make_unique<HttpWorkerPool>(min_threads, max_threads);
  stream_writer_ = std::make_unique<EventStreamWriter>(state_);
  {
    std::lock_guard lock(handback_mutex_);
    handback_open_ = true;
  }
  int flags = fcntl(listener, F_GETFL, 0);
  if (flags >= 0) fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  for (int fd : {listener, state_.wake_fd, handback_fd_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }

  Waiting waiting;
  bool ok = true;
  std::vector<epoll_event> events(256);
  while (!state_.stopping.load()) {
    const auto next = expire(epoll_fd, waiting);
    const int timeout_ms = static_cast<int>(std::clamp<int64_t>(next.count(), 0, 1000));
    const int n =
        ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("[WebChannel] Watching connections failed: {}", std::strerror(errno));
      ok = false;
      break;
    }
    if (state_.stopping.load()) break;
    bool failed = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        if (!accept_ready(epoll_fd, waiting)) failed = true;
      } else if (fd == handback_fd_) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t drained = ::read(handback_fd_, &count, sizeof(count));
        std::vector<std::unique_ptr<Connection>> back;
        {
          std::lock_guard lock(handback_mutex_);
          back.swap(handback_);
          handback_rung_ = false;
        }
        for (auto& connection : back) watch(std::move(connection), epoll_fd, waiting, false);
        dispatch_deferred();
      } else if (fd != state_.wake_fd) {
        pump(fd, epoll_fd, waiting);
      }
    }
    if (failed) {
      ok = state_.stopping.load();
      break;
    }
  }

  {
    std::lock_guard lock(handback_mutex_);
    handback_open_ = false;
    handback_.clear();
  }
  waiting.clear();
  deferred_.clear();
  ::close(epoll_fd);
  if (!ok) close_listener();
  // Workers end their requests (the stop makes their waits end) and are joined, then the
  // streams they handed over end.
  pool_->shutdown();
  stream_writer_->shutdown();
  {
    std::lock_guard lock(handback_mutex_);
    handback_.clear();
  }
  return ok;
}

bool ConnectionServer::Library::accept_ready(int epoll_fd, Waiting& waiting) {
  for (;;) {
    const int listener = svr_sock_.load();
    if (listener == INVALID_SOCKET) return state_.stopping.load();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      if (err == EMFILE || err == ENFILE) {
        // Out of descriptors: the pending connection stays queued until one is freed. Said once
        // a minute at most, since the loop comes back here every few milliseconds meanwhile.
        const auto now = Clock::now();
        if (!last_descriptor_warning_ ||
            now - *last_descriptor_warning_ >= std::chrono::minutes(1)) {
          last_descriptor_warning_ = now;
          LOG_WARNING("[WebChannel] Cannot accept a connection: {}", std::strerror(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
      }
      if (accept_error_is_passing(err)) continue;
      if (!state_.stopping.load()) {
        LOG_ERROR("[WebChannel] Accepting connections failed: {}", std::strerror(err));
      }
      return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SSL* ssl = nullptr;
    if (state_.ssl_ctx != nullptr) {
      ssl = SSL_new(state_.ssl_ctx);
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
        continue;
      }
    }
    auto connection = std::make_unique<Connection>(fd, ssl, state_, *slots_);
    if (!connection->take_slot() && close_oldest_idle(connection->address_key(), epoll_fd, waiting)) {
      connection->take_slot();
    }
    if (!connection->has_slot()) {
      // Answered at once, so the client is told rather than left waiting; over TLS it is only
      // closed, since no handshake has happened.
      if (ssl == nullptr) {
        [[maybe_unused]] ssize_t sent = ::send(fd, kTooManyConnectionsAnswer.data(),
                                               kTooManyConnectionsAnswer.size(), MSG_NOSIGNAL);
      }
      LOG_DEBUG("[WebChannel] Refused a connection from {}: too many open",
                connection->transport().remote_addr());
      continue;
    }
    connection->requests_left = std::max<size_t>(keep_alive_max_count_, 1);
    watch(std::move(connection), epoll_fd, waiting, true);
  }
}

void ConnectionServer::Library::watch(std::unique_ptr<Connection> connection, int epoll_fd,
                                      Waiting& waiting, bool fresh) {
  const auto now = Clock::now();
  connection->head_started = fresh;
  connection->idle_since = now;
  connection->deadline =
      now + (fresh ? state_.options.head_timeout : state_.options.keep_alive_timeout);
  const int fd = connection->transport().fd();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return;  // dropped: closes it
  const bool may_hold_unread = connection->transport().may_hold_unread();
  waiting[fd] = std::move(connection);
  // Bytes may be waiting in a new connection's socket, or be buffered already (a pipelined
  // request). Bytes that reach a kept connection's socket later make it readable, and the loop
  // pumps it then.
  if (fresh || may_hold_unread) pump(fd, epoll_fd, waiting);
}

void ConnectionServer::Library::pump(int fd, int epoll_fd, Waiting& waiting) {
  auto it = waiting.find(fd);
  if (it == waiting.end()) return;
  Connection& connection = *it->second;
  bool got_bytes = false;
  const ServerSocket::HeadPump result = connection.transport().pump_head(got_bytes);
  if (got_bytes && !connection.head_started) {
    connection.head_started = true;
    connection.deadline = Clock::now() + state_.options.head_timeout;
  }
  if (result == ServerSocket::HeadPump::kWantRead || result == ServerSocket::HeadPump::kWantWrite) {
    epoll_event event{};
    event.events = result == ServerSocket::HeadPump::kWantRead ? EPOLLIN : EPOLLOUT;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event) == 0) return;
  }
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  std::unique_ptr<Connection> owned = std::move(it->second);
  waiting.erase(it);
  if (result != ServerSocket::HeadPump::kComplete) return;
  if (!busy_->take(owned->address_key())) {
    // The address's requests hold their share of the workers: this one waits, holding none,
    // until one of them ends, so one address cannot take every worker.
    deferred_.push_back(std::move(owned));
    return;
  }
  dispatch(std::move(owned));
}

void ConnectionServer::Library::dispatch_deferred() {
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    if (busy_->take((*it)->address_key())) {
      dispatch(std::move(*it));
      it = deferred_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ConnectionServer::Library::close_oldest_idle(const std::string& address_key, int epoll_fd,
                                                  Waiting& waiting) {
  auto oldest = waiting.end();
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    const Connection& candidate = *it->second;
    if (candidate.head_started || candidate.address_key() != address_key) continue;
    if (oldest == waiting.end() || candidate.idle_since < oldest->second->idle_since) oldest = it;
  }
  if (oldest == waiting.end()) return false;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, oldest->first, nullptr);
  waiting.erase(oldest);  // closes the connection and frees its slot
  return true;
}

std::chrono::milliseconds ConnectionServer::Library::expire(int epoll_fd, Waiting& waiting) {
  const auto now = Clock::now();
  auto next = now + std::chrono::seconds(1);
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (it->second->deadline <= now) {
      epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->first, nullptr);
      it = waiting.erase(it);  // closes the connection
      continue;
    }
    next = std::min(next, it->second->deadline);
    ++it;
  }
  return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

void ConnectionServer::Library::dispatch(std::unique_ptr<Connection> connection) {
  // A shared holder, since the pool takes copyable jobs: a job that never runs still closes it.
  auto holder = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
  const std::string address_key = (*holder)->address_key();
  pool_->enqueue([this, holder, address_key] {
    // The request stops counting against its address's share of the workers when this ends,
    // whether it ran or not.
    // A request of the address that waits for its turn is then dispatched by the loop, which
    // the hand-back wakes (a kept connection goes back with it, after the slot is free).
    struct BusyRelease {
      Library& library;
      const std::string& key;
      std::unique_ptr<Connection> kept;
      ~BusyRelease() {
        library.busy_->give_back(key);
        try {
          library.give_back(std::move(kept));
        } catch (...) {
          LOG_ERROR("[WebChannel] A kept connection could not be handed back");
        }
      }
    } release{*this, address_key, nullptr};
    std::unique_ptr<Connection> owned = std::move(*holder);
    if (!owned) return;
    bool keep = false;
    try {
      serve_request(*owned, keep);
    } catch (const std::exception& e) {
      LOG_ERROR("[WebChannel] Connection failed: {}", e.what());
      keep = false;
    } catch (...) {
      LOG_ERROR("[WebChannel] Connection failed");
      keep = false;
    }
    if (owned->stream_handed_off) {
      hand_to_stream_writer(std::move(owned));
    } else if (keep) {
      release.kept = std::move(owned);
    }
  });
}

void ConnectionServer::Library::hand_to_stream_writer(std::unique_ptr<Connection> connection) {
  EventStream events = std::move(*connection->stream_handed_off);
  connection->stream_handed_off.reset();
  const int fd = connection->transport().fd();
  auto holder = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
  stream_writer_->adopt(fd, std::move(events), [this, holder](bool clean) {
    std::unique_ptr<Connection> owned = std::move(*holder);
    // Otherwise the connection closes here.
    if (owned && clean && owned->keep_after_stream && !state_.stopping.load()) {
      give_back(std::move(owned));
    }
  });
}

void ConnectionServer::Library::serve_request(Connection& connection, bool& keep) {
  ServerSocket& transport = connection.transport();
  bool ok = false;
  bool closed = false;
  if (!state_.stopping.load()) {
    transport.begin_head();
    {
      CurrentConnection current(connection);
      ok = process_request(connection, connection.requests_left == 1, closed, nullptr);
    }
    connection.prepared.reset();
    --connection.requests_left;
  }
  if (connection.stream_handed_off) {
    // The library gave up on the answer when the stream left it; the stream writer finishes it.
    connection.keep_after_stream = !closed && !connection.closing() &&
                                   connection.requests_left > 0 && !state_.stopping.load();
    keep = false;
    return;
  }
  keep = ok && !closed && !connection.closing() && connection.requests_left > 0 &&
         !state_.stopping.load();
  if (keep) return;
  transport.close_tls(ok);
  if (connection.closing()) transport.linger();
}

void ConnectionServer::Library::give_back(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(handback_mutex_);
    if (!handback_open_) return;  // the loop has ended: the connection closes here
    if (connection) handback_.push_back(std::move(connection));
    // One wake-up serves everything handed back until the loop drains it.
    if (handback_rung_) return;
    handback_rung_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(handback_fd_, &one, sizeof(one));
}

ConnectionServer::ConnectionServer(const ServerState& state)
    : library_(std::make_unique<Library>(state)) {}

ConnectionServer::~ConnectionServer() = default;

void ConnectionServer::adopt_listener(int fd) { library_->adopt_listener(fd); }

bool ConnectionServer::has_listener() const { return library_->has_listener(); }

void ConnectionServer::close_listener() { library_->close_listener(); }

void ConnectionServer::forget_listener() { library_->forget_listener(); }

void ConnectionServer::break_listener() { library_->break_listener(); }

bool ConnectionServer::serve() { return library_->serve_connections(); }

}  // namespace kiv::web
