#include "channel/web/core/http_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "channel/web/core/error_answer.h"
#include "channel/web/core/listen_address.h"
#include "channel/web/core/tls_config.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

using Clock = std::chrono::steady_clock;

// After stop(), how long a response already being written may still take.
constexpr auto kStopGrace = std::chrono::seconds(2);
// How long, and how much, a refused request's unread body is drained before its connection
// closes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
constexpr size_t kReadBufferSize = 16 * 1024;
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

// "::ffff:1.2.3.4" (an IPv4 peer of a dual-stack socket) reads as "1.2.3.4".
std::string address_text(const sockaddr_storage& addr, socklen_t len, int& port) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  port = 0;
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), service,
                  sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  port = std::atoi(service);
  std::string text = host;
  constexpr std::string_view kMapped = "::ffff:";
  if (text.size() > kMapped.size() &&
      iequals_ascii(std::string_view(text).substr(0, kMapped.size()), kMapped) &&
      text.find('.') != std::string::npos) {
    text.erase(0, kMapped.size());
  }
  return text;
}

// What the server shares with its connections. Lives as long as the HttpServer; every worker
// that reads it has been joined before it goes.
struct ServerState {
  std::shared_ptr<const RouteTable> routes;
  RequestGuard guard;
  HttpServerOptions options;
  SSL_CTX* ssl_ctx = nullptr;
  int wake_fd = -1;  // becomes readable (and stays so) on stop
  std::atomic<bool> stopping{false};
};

// One request between the moment its head arrived and its answer.
struct Prepared {
  const httplib::Request* source = nullptr;
  HttpRequest request;
  RouteMatch match;
  HttpResponse response;  // the refusal, or what the guard left for the handler
  bool refused = false;
  // Body bytes the client sent or will send that nobody has read yet: the connection must close
  // after the answer unless they get read.
  bool body_pending = false;
};

class Connection;
// The connection a worker thread is serving; the library's callbacks run on that thread inside
// process_request and reach the connection through this.
thread_local Connection* t_connection = nullptr;

// One accepted socket, plain or TLS, as the library's byte stream. The socket is non-blocking;
// every wait polls it together with the server's wake descriptor, so stop() ends idle waits and
// reads at once.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, SSL* ssl, ServerState& state) : fd_(fd), ssl_(ssl), state_(state) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      remote_addr_ = address_text(addr, len, remote_port_);
    }
    len = sizeof(addr);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      local_addr_ = address_text(addr, len, local_port_);
    }
  }

  bool is_readable() const override {
    if (buffered() > 0) return true;
    return wait(POLLIN, Clock::now() + state_.options.socket_timeout, true) == Wait::kReady;
  }

  bool is_writable() const override {
    if (failed_) return false;
    return wait(POLLOUT, Clock::now() + state_.options.socket_timeout, false) == Wait::kReady;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    // The library reads a request line and headers without limits: a head that goes on past
    // kMaxHeadBytes ends the connection before it can fill the memory.
    if (in_head_) {
      if (head_bytes_ >= kMaxHeadBytes) return -1;
      size = std::min(size, kMaxHeadBytes - head_bytes_);
    }
    ssize_t n = read_some(ptr, size);
    if (in_head_ && n > 0) head_bytes_ += static_cast<size_t>(n);
    return n;
  }

  // A new request head starts / the head is complete (the body, if any, follows).
  void begin_head() {
    in_head_ = true;
    head_bytes_ = 0;
  }
  void end_head() { in_head_ = false; }

  ssize_t read_some(char* ptr, size_t size) {
    if (pos_ < len_) return take_buffered(ptr, size);
    if (size >= buffer_.size()) return receive(ptr, size);
    ssize_t n = receive(buffer_.data(), buffer_.size());
    if (n <= 0) return n;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return take_buffered(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    size_t done = 0;
    auto deadline = Clock::now() + state_.options.socket_timeout;
    while (done < size) {
      short want = POLLOUT;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<size_t>(size - done, INT_MAX));
        int n = SSL_write(ssl_, ptr + done, chunk);
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          failed_ = true;
          return -1;
        }
      } else {
        ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
        if (n >= 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          failed_ = true;
          return -1;
        }
      }
      if (wait(want, deadline, false) != Wait::kReady) {
        failed_ = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_addr_;
    port = remote_port_;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_addr_;
    port = local_port_;
  }

  socket_t socket() const override { return fd_; }

  // The TLS handshake, within the socket time-out.
  bool handshake() {
    auto deadline = Clock::now() + state_.options.socket_timeout;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl_);
      if (rc == 1) {
        handshake_done_ = true;
        return true;
      }
      short want = 0;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else {
        ERR_clear_error();
        failed_ = true;
        return false;
      }
      if (wait(want, deadline, true) != Wait::kReady) return false;
    }
  }

  // Waits for the next request on this connection; false on the keep-alive time-out or stop.
  bool wait_for_request() const {
    if (buffered() > 0) return true;
    return wait(POLLIN, Clock::now() + state_.options.keep_alive_timeout, true) == Wait::kReady;
  }

  // Sends the TLS close notice after a clean exchange (once, without waiting for the reply).
  void close_tls(bool clean) {
    if (ssl_ != nullptr && handshake_done_ && clean && !failed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }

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

  // After an answer that left body bytes unread: closing with unread bytes would reset the
  // connection, which may destroy the answer before the client has read it. So the sending side
  // is closed first and what still arrives is read and dropped, briefly.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + kLingerTime;
    size_t drained = 0;
    char scratch[4096];
    while (drained < kLingerBytes && wait(POLLIN, deadline, true) == Wait::kReady) {
      ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
      if (n > 0) {
        drained += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        break;
      }
    }
  }

  std::optional<Prepared> prepared;

 private:
  enum class Wait { kReady, kTimeout, kStopped, kFailed };

  size_t buffered() const {
    size_t pending = len_ - pos_;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) pending += static_cast<size_t>(SSL_pending(ssl_));
    return pending;
  }

  ssize_t take_buffered(char* ptr, size_t size) {
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Reads what is there, waiting up to the socket time-out; 0 at the end of the stream, -1 on
  // failure, time-out or stop.
  ssize_t receive(char* dst, size_t capacity) {
    auto deadline = Clock::now() + state_.options.socket_timeout;
    for (;;) {
      short want = POLLIN;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int n = SSL_read(ssl_, dst, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
        if (n > 0) return n;
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_WANT_WRITE) {
          want = POLLOUT;
        } else if (err != SSL_ERROR_WANT_READ) {
          ERR_clear_error();
          failed_ = true;
          return -1;
        }
      } else {
        ssize_t n = ::recv(fd_, dst, capacity, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          failed_ = true;
          return -1;
        }
      }
      if (wait(want, deadline, true) != Wait::kReady) return -1;
    }
  }

  // Waits for the socket to be ready for `events` until `deadline`. Once the server stops, a
  // wait with `stop_aborts` ends at once; any other wait keeps a short grace period.
  Wait wait(short events, Clock::time_point deadline, bool stop_aborts) const {
    for (;;) {
      bool stopping = state_.stopping.load();
      if (stopping && stop_aborts) return Wait::kStopped;
      Clock::time_point now = Clock::now();
      Clock::time_point limit = deadline;
      if (stopping) {
        if (!grace_end_) grace_end_ = now + kStopGrace;
        limit = std::min(limit, *grace_end_);
      }
      if (now >= limit) return stopping ? Wait::kStopped : Wait::kTimeout;
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
      int timeout_ms = static_cast<int>(std::min<int64_t>(remaining.count() + 1, 60 * 60 * 1000));
      pollfd fds[2] = {{fd_, events, 0}, {state_.wake_fd, POLLIN, 0}};
      int rc = ::poll(fds, stopping ? 1 : 2, timeout_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Wait::kFailed;
      }
      // Hang-ups and errors count as ready: the next read or write reports them.
      if (rc > 0 && fds[0].revents != 0) return Wait::kReady;
    }
  }

  int fd_;
  SSL* ssl_;  // owned by the caller; null for plain HTTP
  ServerState& state_;
  std::string remote_addr_;
  int remote_port_ = 0;
  std::string local_addr_;
  int local_port_ = 0;
  std::array<char, kReadBufferSize> buffer_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  bool failed_ = false;
  bool handshake_done_ = false;
  bool close_after_ = false;
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  bool in_head_ = false;
  size_t head_bytes_ = 0;
  mutable std::optional<Clock::time_point> grace_end_;
};

class CurrentConnection {
 public:
  explicit CurrentConnection(Connection& connection) { t_connection = &connection; }
  ~CurrentConnection() { t_connection = nullptr; }
  CurrentConnection(const CurrentConnection&) = delete;
  CurrentConnection& operator=(const CurrentConnection&) = delete;
};

// The library's task queue: at least `min` worker threads, more on demand up to `max`; later
// connections wait in line. A worker beyond `min` that finds nothing to do for `kIdleRetire`
// ends, so a burst of streams does not leave hundreds of parked threads behind; ended workers
// are joined by the next enqueue (or at shutdown).
class WorkerPool final : public httplib::TaskQueue {
 public:
  static constexpr auto kIdleRetire = std::chrono::seconds(30);

  WorkerPool(size_t min, size_t max) : min_(min), max_(max) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < min; ++i) spawn_locked();
  }
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::jthread> ended;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return;
      ended = take_ended_locked();
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && live_ < max_) spawn_locked();
    }
    cv_.notify_one();
    // `ended` joins here, outside the lock: those threads have left run() already.
  }

  // Runs what is queued, then joins every worker.
  void shutdown() override {
    std::map<uint64_t, std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& [id, thread] : threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void spawn_locked() {
    const uint64_t id = next_id_++;
    try {
      threads_.emplace(id, std::jthread([this, id] { run(id); }));
      ++live_;
    } catch (const std::exception& e) {
      LOG_WARNING("[WebChannel] Could not start a server worker: {}", e.what());
    }
  }

  std::vector<std::jthread> take_ended_locked() {
    std::vector<std::jthread> out;
    for (uint64_t id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
    return out;
  }

  void run(uint64_t id) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        auto idle_since = std::chrono::steady_clock::now();
        while (jobs_.empty() && !shut_down_) {
          cv_.wait_for(lock, std::chrono::seconds(1));
          if (jobs_.empty() && !shut_down_ && live_ > min_ &&
              std::chrono::steady_clock::now() - idle_since >= kIdleRetire) {
            --idle_;
            --live_;
            ended_.push_back(id);
            return;
          }
        }
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        LOG_ERROR("[WebChannel] A server worker task failed");
      }
    }
  }

  const size_t min_;
  const size_t max_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<uint64_t, std::jthread> threads_;  // every worker not yet joined
  std::vector<uint64_t> ended_;               // retired workers waiting to be joined
  uint64_t next_id_ = 0;
  size_t live_ = 0;  // workers still in run()
  size_t idle_ = 0;
  bool shut_down_ = false;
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

httplib::ContentProviderWithoutLength stream_provider(std::shared_ptr<StreamProducer> producer,
                                                      const ServerState& state) {
  return [producer = std::move(producer), &state](size_t, httplib::DataSink& sink) -> bool {
    bool failed = false;
    bool more = false;
    try {
      more = (*producer)([&](const char* data, size_t size) -> bool {
        if (failed || state.stopping.load()) {
          failed = true;
          return false;
        }
        if (size == 0) return true;
        if (!sink.write(data, size)) failed = true;
        return !failed;
      });
    } catch (const std::exception& e) {
      LOG_ERROR("[WebChannel] Streamed response failed: {}", e.what());
      return false;
    } catch (...) {
      LOG_ERROR("[WebChannel] Streamed response failed");
      return false;
    }
    if (failed) return false;
    if (!more) sink.done();
    return true;
  };
}

// Hands our response to the library.
void to_library(HttpResponse& in, const httplib::Request& req, httplib::Response& out,
                const ServerState& state) {
  out.status = in.status;
  std::string content_type = in.content_type;
  for (auto& [name, value] : in.headers) {
    if (iequals_ascii(name, "Content-Type")) {
      if (content_type.empty()) content_type = value;
    } else if (!iequals_ascii(name, "Content-Length") && !iequals_ascii(name, "Transfer-Encoding") &&
               !iequals_ascii(name, "Connection")) {
      out.set_header(name, value);
    }
  }
  if (in.stream && req.method != "HEAD") {
    // A compressor would hold streamed pieces back until it has enough to pack.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    auto producer = std::make_shared<StreamProducer>(std::move(in.stream));
    out.set_chunked_content_provider(
        content_type.empty() ? "application/octet-stream" : content_type,
        stream_provider(std::move(producer), state));
    return;
  }
  if (!content_type.empty()) out.set_header("Content-Type", content_type);
  out.body = std::move(in.body);
}

// The accepting server. It runs the library's request parsing and routing over connections of
// its own (see Connection), because the library's keep-alive wait would hold stop() until every
// idle client went away.
class CoreServer final : public httplib::Server {
 public:
  explicit CoreServer(ServerState& state) : state_(state) {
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
      return std::make_unique<WorkerPool>(min_threads, max_threads).release();
    };
  }

  void adopt_listener(int fd) { svr_sock_ = fd; }
  bool has_listener() const { return svr_sock_ != INVALID_SOCKET; }
  // Closing the socket (after shutting it down, which wakes a blocked accept) ends the accept
  // loop.
  void close_listener() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  // After the accept loop gave up by itself: the library closed the socket but kept its number,
  // which a later close must never reach (the number may belong to another file by then).
  void forget_listener() { svr_sock_ = INVALID_SOCKET; }
  // Makes the next accept fail, as an unusual accept error would.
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
      if (ready && (ssl == nullptr || connection.handshake())) {
        size_t left = keep_alive_max_count_;
        while (left > 0 && !state_.stopping.load() && connection.wait_for_request()) {
          bool closed = false;
          connection.begin_head();
          {
            CurrentConnection current(connection);
            ok = process_request(connection, left == 1, closed, nullptr);
          }
          connection.prepared.reset();
          if (!ok || closed || connection.closing()) break;
          --left;
        }
        connection.close_tls(ok);
        if (connection.closing()) connection.linger();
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
  Prepared& prepare(const httplib::Request& req, Connection& connection) {
    connection.end_head();
    Prepared& p = connection.prepared.emplace();
    p.source = &req;
    // The library would turn any 2xx answer into a multi-range body for a `Range` header, with
    // no limit on the number of ranges: handlers answer ranges themselves (206), so the library's
    // parsed list is dropped. The request object is the library's own (not const).
    const_cast<httplib::Request&>(req).ranges.clear();
    fill_request(req, state_.ssl_ctx != nullptr, p.request);

    auto refuse = [&p](int status, std::string_view message) -> Prepared& {
      p.refused = true;
      p.response = HttpResponse{};
      answer_error(p.response, ErrorForm::kStatus, message, status);
      return p;
    };

    // Framing. A request that both declares a length and is chunked, or declares either in a
    // way we cannot trust, is refused: two readers of one stream could disagree about where the
    // next request begins.
    size_t length_count = req.get_header_value_count("Content-Length");
    size_t encoding_count = req.get_header_value_count("Transfer-Encoding");
    uint64_t declared = 0;
    if (encoding_count > 0) {
      p.body_pending = true;
      // The library's chunked reader is lenient about chunk framing; a connection that carried a
      // chunked body is never reused, so leftover bytes cannot pass for a next request.
      connection.close_after(req);
      if (encoding_count > 1 || length_count > 0 ||
          !iequals_ascii(trim_ascii(req.get_header_value("Transfer-Encoding")), "chunked")) {
        return refuse(400, "Invalid request framing");
      }
    } else if (length_count > 0) {
      const std::string value = req.get_header_value("Content-Length");
      std::string_view text = trim_ascii(value);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
      if (length_count > 1 || text.empty() || ec != std::errc() ||
          end != text.data() + text.size()) {
        p.body_pending = true;
        return refuse(400, "Invalid Content-Length");
      }
      p.body_pending = declared > 0;
    }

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
    if (reads_body(p.request.method) && declared > p.match.body_cap) {
      return refuse(413, "Request body too large");
    }
    return p;
  }

  Prepared& prepared_for(const httplib::Request& req, Connection& connection) {
    if (connection.prepared && connection.prepared->source == &req) return *connection.prepared;
    return prepare(req, connection);
  }

  // Answers the request with `response` and forgets it; closes the connection afterwards when
  // body bytes are left unread.
  void finish(HttpResponse& response, bool body_pending, const httplib::Request& req,
              httplib::Response& res, Connection& connection) {
    if (body_pending) connection.close_after(req);
    to_library(response, req, res, state_);
    // The request stays until the connection loop moves on: a streamed response may still read
    // it while the library writes.
  }

  // A client that waits for "100 Continue" before sending its body learns of a refusal first.
  int expect(const httplib::Request& req, httplib::Response& res) {
    Connection* connection = t_connection;
    if (connection == nullptr) return 100;
    Prepared& p = prepared_for(req, *connection);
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
    Prepared& p = prepared_for(req, *connection);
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
      to_library(failure, req, res, state_);
      return;
    }
    Prepared& p = *connection->prepared;
    HttpRequest& request = p.request;
    HttpResponse response = std::move(p.response);
    const size_t cap = p.match.body_cap;
    bool body_pending = p.body_pending;
    // The body reaches us as the client sent it (handlers parse forms themselves); the library
    // would otherwise take a multipart body apart on its own. Our request keeps the header.
    const_cast<httplib::Request&>(req).headers.erase("Content-Type");

    if (p.match.body != BodyMode::kStream) {
      if (body_pending) {
        const bool keep = p.match.body == BodyMode::kWhole;
        std::string body;
        size_t total = 0;
        bool over_cap = false;
        bool failed = false;
        bool ok = reader([&](const char* data, size_t size) noexcept {
          if (size > cap - total) {
            over_cap = true;
            return false;
          }
          total += size;
          if (!keep) return true;
          try {
            body.append(data, size);
            return true;
          } catch (...) {
            failed = true;
            return false;
          }
        });
        if (!ok || over_cap || failed) {
          HttpResponse refusal;
          if (over_cap) {
            answer_error(refusal, ErrorForm::kStatus, "Request body too large", 413);
          } else if (failed) {
            answer_error(refusal, ErrorForm::kInternal);
          } else {
            answer_error(refusal, ErrorForm::kStatus, "Could not read the request body", 400);
          }
          finish(refusal, true, req, res, *connection);
          return;
        }
        request.body = std::move(body);
        body_pending = false;
      }
      state_.routes->dispatch(p.match, request, response);
    } else {
      bool used = false;
      bool complete = !body_pending;
      size_t total = 0;
      request.read_body = [&](const std::function<bool(const char*, size_t)>& sink) -> bool {
        if (used) return false;
        used = true;
        if (!body_pending) return true;
        std::exception_ptr error;
        bool ok = reader([&](const char* data, size_t size) noexcept {
          if (size > cap - total) return false;
          total += size;
          try {
            return sink(data, size);
          } catch (...) {
            error = std::current_exception();
            return false;
          }
        });
        // Raised again in the handler, which the route table answers with 500.
        if (error) std::rethrow_exception(error);
        complete = ok;
        return ok;
      };
      state_.routes->dispatch(p.match, request, response);
      request.read_body = nullptr;
      body_pending = !complete;
    }
    finish(response, body_pending, req, res, *connection);
  }

  ServerState& state_;
};

}  // namespace

struct HttpServer::Impl {
  ServerState state;
  std::unique_ptr<CoreServer> server;
  mutable std::mutex mutex;  // guards the fields below and the listener's adoption
  bool bound = false;
  bool served = false;
  std::string host;
  int port = 0;

  ~Impl() {
    server.reset();
    if (state.ssl_ctx != nullptr) SSL_CTX_free(state.ssl_ctx);
    if (state.wake_fd >= 0) ::close(state.wake_fd);
  }
};

namespace {

Error bind_error(int err) {
  Error error = errno_error("bind", err);
  error.message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  return error;
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::create(std::shared_ptr<const RouteTable> routes,
                                                       RequestGuard guard,
                                                       HttpServerOptions options) {
  if (!routes) return fail(ErrorCode::kInvalidArgument, "the server needs a route table");
  auto impl = std::make_unique<Impl>();
  impl->state.routes = std::move(routes);
  impl->state.guard = std::move(guard);
  impl->state.options = std::move(options);
  impl->state.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->state.wake_fd < 0) return fail(errno_error("eventfd", errno));
  if (impl->state.options.tls) {
    auto ctx = make_tls_context(*impl->state.options.tls);
    if (!ctx) return fail(ctx.error());
    impl->state.ssl_ctx = *ctx;
  }
  impl->server = std::make_unique<CoreServer>(impl->state);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Result<void> HttpServer::bind(const std::string& host, int port) {
  {
    std::lock_guard lock(impl_->mutex);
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
    if (rc == EAI_SYSTEM) error.sys_errno = errno;
    return fail(std::move(error));
  }
  const auto& addresses = resolved.list;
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
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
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
  int bound_port = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    address_text(addr, len, bound_port);
  }
  std::lock_guard lock(impl_->mutex);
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
    impl_->served = true;
  }
  bool ok = false;
  try {
    ok = impl_->server->listen_after_bind();
  } catch (const std::exception& e) {
    stop();
    return fail(ErrorCode::kInternal, std::string("the server failed: ") + e.what());
  }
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
  impl_->server->close_listener();
}

BoundAddress HttpServer::bound_address() const {
  std::lock_guard lock(impl_->mutex);
  return BoundAddress{impl_->host, impl_->port};
}

bool HttpServer::listening() const { return impl_->server->has_listener(); }

void HttpServer::break_listener_for_test() { impl_->server->break_listener(); }

bool HttpServer::tls() const { return impl_->state.ssl_ctx != nullptr; }

}  // namespace kiv::web
