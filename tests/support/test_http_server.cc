#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kiv::testing_support {
namespace {

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  HttpHandler handler;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Pseudo-headers the library adds to every request; no client sent them.
bool is_synthetic_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The sockets of connections this server accepted are those whose local end is its port and that
// have a peer (the listening socket has none). Shutting them down wakes a worker waiting on a kept
// connection for the next request, which would otherwise hold the server's stop for the whole
// keep-alive time-out (clients keep their connections between requests).
void shut_down_accepted_connections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

std::string HttpRequest::query_param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return "";
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  return response;
}

struct TestHttpServer::Impl {
  httplib::Server server;
  int port = 0;
  std::jthread thread;

  std::mutex routes_mutex;
  std::vector<Route> routes;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  std::atomic<bool> stopping{false};

  HttpHandler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(routes_mutex);
    const Route* best = nullptr;
    for (const Route& route : routes) {
      if (route.method != method) continue;
      if (!route.prefix && route.path == path) return route.handler;
      if (route.prefix && path.compare(0, route.path.size(), route.path) == 0 &&
          (best == nullptr || route.path.size() > best->path.size())) {
        best = &route;
      }
    }
    return best != nullptr ? best->handler : nullptr;
  }

  void add(Route route) {
    std::lock_guard lock(routes_mutex);
    for (Route& existing : routes) {
      if (existing.method == route.method && existing.path == route.path &&
          existing.prefix == route.prefix) {
        existing.handler = std::move(route.handler);
        return;
      }
    }
    routes.push_back(std::move(route));
  }

  void handle(const httplib::Request& in, httplib::Response& out) noexcept {
    try {
      HttpRequest request;
      request.method = in.method;
      request.path = in.path;
      request.body = in.body;
      request.client_port = in.remote_port;
      for (const auto& [key, value] : in.params) request.query.emplace_back(key, value);
      for (const auto& [key, value] : in.headers) {
        if (!is_synthetic_header(key)) request.headers.emplace_back(key, value);
      }
      // A fake peer answers byte for byte what the test wrote: the library would otherwise
      // compress text bodies for a client that accepts gzip, and buffer streamed ones inside
      // the compressor. The request object is the library's own non-const one.
      const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");

      HttpHandler handler = find(request.method, request.path);
      if (!handler && request.method == "HEAD") handler = find("GET", request.path);
      HttpResponse response;
      if (handler) {
        handler(request, response);
      } else {
        response = HttpResponse::text(404, "no route for " + request.method + " " + request.path);
      }
      write(std::move(response), out);
    } catch (const std::exception& e) {
      out.status = 500;
      out.set_content(std::string("test handler failed: ") + e.what(), "text/plain");
    } catch (...) {
      out.status = 500;
      out.set_content("test handler failed", "text/plain");
    }
  }

  void write(HttpResponse response, httplib::Response& out) {
    out.status = response.status;
    std::string content_type;
    for (const auto& [name, value] : response.headers) {
      if (iequals(name, "Content-Type")) {
        content_type = value;
      } else {
        out.set_header(name, value);
      }
    }
    if (!response.stream) {
      if (content_type.empty()) {
        out.body = std::move(response.body);
      } else {
        out.set_content(response.body, content_type);
      }
      return;
    }
    auto producer = std::make_shared<std::function<void(BodyWriter&)>>(std::move(response.stream));
    if (response.content_length) {
      auto ran = std::make_shared<bool>(false);
      out.set_content_provider(*response.content_length, content_type,
                               [this, producer, ran](size_t, size_t, httplib::DataSink& sink) {
                                 // Called again only when the producer wrote less than it declared:
                                 // closing the connection is then the honest answer.
                                 if (*ran) return false;
                                 *ran = true;
                                 return run(*producer, sink);
                               });
    } else {
      out.set_chunked_content_provider(content_type,
                                       [this, producer](size_t, httplib::DataSink& sink) {
                                         bool ok = run(*producer, sink);
                                         if (ok) sink.done();
                                         return ok;
                                       });
    }
  }

  class SinkWriter final : public BodyWriter {
   public:
    SinkWriter(Impl& impl, httplib::DataSink& sink) : impl_(impl), sink_(sink) {}
    bool write(std::string_view data) override {
      if (broken_ || impl_.stopping.load()) return false;
      if (data.empty()) return true;
      if (!sink_.write(data.data(), data.size())) broken_ = true;
      return !broken_;
    }
    bool wait(std::chrono::milliseconds duration) override {
      std::unique_lock lock(impl_.stop_mutex);
      return !impl_.stop_cv.wait_for(lock, duration, [this] { return impl_.stopping.load(); });
    }
    bool broken() const { return broken_; }

   private:
    Impl& impl_;
    httplib::DataSink& sink_;
    bool broken_ = false;
  };

  // Runs a producer on the connection's worker thread; false when the stream broke.
  bool run(const std::function<void(BodyWriter&)>& producer, httplib::DataSink& sink) noexcept {
    SinkWriter writer(*this, sink);
    try {
      producer(writer);
    } catch (...) {
      return false;
    }
    return !writer.broken() && !stopping.load();
  }
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // Long streams each hold a worker; leave room for several at once.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  impl.server.set_keep_alive_timeout(1);
  // A client that keeps its connection (the model client does) keeps it for many requests.
  impl.server.set_keep_alive_max_count(1000);
  httplib::Server::Handler handler = [&impl](const httplib::Request& in, httplib::Response& out) {
    impl.handle(in, out);
  };
  impl.server.Get(".*", handler);
  impl.server.Post(".*", handler);
  impl.server.Put(".*", handler);
  impl.server.Patch(".*", handler);
  impl.server.Delete(".*", handler);
  impl.server.Options(".*", handler);

  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("TestHttpServer: cannot bind 127.0.0.1");
  impl.thread = std::jthread([&impl] {
    try {
      impl.server.listen_after_bind();
    } catch (...) {
    }
  });
  // stop() is a no-op until the accept loop runs, so the destructor must not race it.
  // Connections made before then wait in the listen backlog.
  for (int i = 0; i < 5000 && !impl.server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  // While the listening socket is still open, no other server can own its port.
  shut_down_accepted_connections(impl_->port);
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TestHttpServer::route(std::string method, std::string path, HttpHandler handler) {
  impl_->add(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void TestHttpServer::route_prefix(std::string method, std::string prefix, HttpHandler handler) {
  impl_->add(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

int TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(std::string_view path) const {
  std::string out = "http://127.0.0.1:" + std::to_string(impl_->port);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kiv::testing_support
