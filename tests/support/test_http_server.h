// A small real HTTP/1.1 server on 127.0.0.1 for tests: the base of every fake peer (model APIs
// with server-sent events, chat platforms, download sources).
//
// Routes match a method and an exact path, or a path prefix (the longest prefix wins; exact
// routes win over prefixes). A handler fills a plain response, or a producer that streams the
// body piece by piece (chunked, or under a declared Content-Length that the producer may fall
// short of or exceed). Handlers run on the server's worker threads, so whatever they share with
// the test needs its own synchronisation. Unmatched requests get 404.
//
// The server listens from construction until destruction; the destructor tells streaming
// producers to stop (BodyWriter::write and wait answer false) and joins every thread.
// Construction throws std::runtime_error when no port can be bound (the test then fails).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace kiv::testing_support {

struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;
  http::Headers headers;
  std::string body;
  int client_port = 0;  // the client's TCP port: requests that came on one connection share it

  std::string header(std::string_view name) const { return http::find_header(headers, name); }
  // The first value of a query parameter; "" when absent.
  std::string query_param(std::string_view name) const;
};

// Streams a response body from a producer.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends one piece. False once the client has gone away or the server is stopping: the
  // producer should return.
  virtual bool write(std::string_view data) = 0;
  // Pauses up to `duration` for pacing; false when the server is stopping.
  virtual bool wait(std::chrono::milliseconds duration) = 0;
};

struct HttpResponse {
  int status = 200;
  http::Headers headers;  // Content-Length and Transfer-Encoding are the server's to set
  std::string body;
  // When set, the body comes from this producer instead of `body`. Without a declared length it
  // is sent with chunked transfer encoding; with one, that Content-Length is announced and the
  // connection is closed when the producer returns having written less.
  std::function<void(BodyWriter&)> stream;
  std::optional<size_t> content_length;

  // Convenience for the common case.
  static HttpResponse text(int status, std::string body, std::string content_type = "text/plain");
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Registers a handler; safe to call while the server runs. A later registration of the same
  // method and path replaces the earlier one.
  void route(std::string method, std::string path, HttpHandler handler);
  void route_prefix(std::string method, std::string prefix, HttpHandler handler);

  int port() const;
  // "http://127.0.0.1:PORT" + path ("/x" or "x" both give ".../x").
  std::string url(std::string_view path = "/") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections for as long as the object lives: bound but not
// listening, so no other process can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kiv::testing_support
