#include "channel/web/core/http_connection.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "channel/web/core/error_answer.h"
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

// The methods whose body the library reads through our content reader; for the others it reads
// none.
bool reads_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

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

// One accepted connection as the library's byte stream, and what its current request left to
// decide.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, SSL* ssl, const ServerState& state) : socket_(fd, ssl, state) {}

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

 private:
  ServerSocket socket_;
  bool close_after_ = false;
};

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

// The library's task queue, served by our worker pool.
class PoolTaskQueue final : public httplib::TaskQueue {
 public:
  PoolTaskQueue(size_t min, size_t max) : pool_(min, max) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override { pool_.shutdown(); }

 private:
  HttpWorkerPool pool_;
};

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
// its own (see Connection), because the library's keep-alive wait would hold stop() until every
// idle client went away.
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
    size_t min_threads = std::max<size_t>(state.options.min_threads, 1);
    size_t max_threads = std::max(state.options.max_threads, min_threads);
    // The library takes ownership of the queue it is given.
    new_task_queue = [min_threads, max_threads]() -> httplib::TaskQueue* {
      return std::make_unique<PoolTaskQueue>(min_threads, max_threads).release();
    };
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

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    SSL* ssl = nullptr;
    try {
      int flags = fcntl(sock, F_GETFL, 0);
      if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
      int one = 1;
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      bool ready = !state_.stopping.load();
      if (ready && state_.ssl_ctx != nullptr) {
        ssl = SSL_new(state_.ssl_ctx);
        ready = ssl != nullptr && SSL_set_fd(ssl, sock) == 1;
      }
      Connection connection(sock, ssl, state_);
      ServerSocket& transport = connection.transport();
      if (ready && (ssl == nullptr || transport.handshake())) {
        size_t left = keep_alive_max_count_;
        while (left > 0 && !state_.stopping.load() && transport.wait_for_request()) {
          bool closed = false;
          transport.begin_head();
          {
            CurrentConnection current(connection);
            ok = process_request(connection, left == 1, closed, nullptr);
          }
          connection.prepared.reset();
          if (!ok || closed || connection.closing()) break;
          --left;
        }
        transport.close_tls(ok);
        if (connection.closing()) transport.linger();
      }
    } catch (const std::exception& e) {
      LOG_ERROR("[WebChannel] Connection failed: {}", e.what());
    } catch (...) {
      LOG_ERROR("[WebChannel] Connection failed");
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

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
    if (reads_body(p.request.method) && framing.declared > p.match.body_cap) {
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
    write_library_response(response, req, res, state_);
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
      finish(p.response, p.body_pending, req, res, *connection);
      return HandlerResponse::Handled;
    }
    if (reads_body(req.method)) {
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

ConnectionServer::ConnectionServer(const ServerState& state)
    : library_(std::make_unique<Library>(state)) {}

ConnectionServer::~ConnectionServer() = default;

void ConnectionServer::adopt_listener(int fd) { library_->adopt_listener(fd); }

bool ConnectionServer::has_listener() const { return library_->has_listener(); }

void ConnectionServer::close_listener() { library_->close_listener(); }

void ConnectionServer::forget_listener() { library_->forget_listener(); }

void ConnectionServer::break_listener() { library_->break_listener(); }

bool ConnectionServer::serve() { return library_->listen_after_bind(); }

}  // namespace kiv::web
