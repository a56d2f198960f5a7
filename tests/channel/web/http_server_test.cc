#include "channel/web/core/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/web/core/error_answer.h"
#include "channel/web/core/server_socket.h"
#include "common/i18n.h"
#include "common/text_util.h"
#include "net/http_client.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

constexpr auto kIoLimit = 20s;  // a test fails, rather than hangs, when the server stays silent

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------------------------
// A plain socket client, for requests a real client would not send and for watching what the
// server does before a body arrives.

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`, from `source` (a loopback address such as "127.0.0.7") when
  // given.
  explicit RawClient(int port, const std::string& source = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response (Content-Length, chunked, or up to the end of the stream); nullopt when
  // the server stays silent or closes early.
  std::optional<RawResponse> read_response(bool head_request = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    RawResponse response;
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    response.status = std::atoi(status_line.c_str() + 9);
    while (line_end != std::string::npos) {
      size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers[lower(line.substr(0, colon))] = value;
      }
      line_end = next;
    }
    if (head_request || response.status == 100) return response;
    if (response.headers.count("content-length")) {
      size_t length = std::stoul(response.headers["content-length"]);
      while (buffer_.size() < length) {
        if (!fill()) return std::nullopt;
      }
      response.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    } else if (lower(response.headers["transfer-encoding"]) == "chunked") {
      for (;;) {
        size_t line = buffer_.find("\r\n");
        while (line == std::string::npos) {
          if (!fill()) return std::nullopt;
          line = buffer_.find("\r\n");
        }
        size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
        while (buffer_.size() < line + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        response.body += buffer_.substr(line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      response.body = std::move(buffer_);
      buffer_.clear();
    }
    return response;
  }

  // True once the server has closed the connection (within the I/O limit).
  bool closed_by_server() {
    while (fill()) {
    }
    return eof_;
  }

  // Sends `piece` every 100 ms until the server closes the connection (true) or kIoLimit passes.
  bool trickle_until_closed(std::string_view piece) {
    const auto until = std::chrono::steady_clock::now() + kIoLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (!send(piece) || closed_within(100ms)) return true;
    }
    return false;
  }

  // True when the server has closed the connection by now (waits at most `wait` for news).
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[8192];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kIoLimit).count())) <= 0) {
      return false;
    }
    char chunk[8192];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// ---------------------------------------------------------------------------------------------
// A server on 127.0.0.1, port 0, serving on its own thread.

class ServerUnderTest {
 public:
  ServerUnderTest(std::shared_ptr<RouteTable> routes, RequestGuard guard,
                  HttpServerOptions options = {}) {
    auto server = HttpServer::create(routes, std::move(guard), std::move(options));
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return;
    }
    server_ = std::move(*server);
    auto bound = server_->bind("127.0.0.1", 0);
    if (!bound) {
      ADD_FAILURE() << bound.error().message;
      return;
    }
    done_ = served_.get_future();
    thread_ = std::thread([this] {
      result_ = server_->serve();
      served_.set_value();
    });
  }

  ~ServerUnderTest() {
    if (thread_.joinable()) {
      EXPECT_TRUE(stop_and_wait());
      thread_.join();
    }
  }

  // Stops the server; true when serve() returned within the limit.
  bool stop_and_wait() {
    server_->stop();
    return done_.valid() && done_.wait_for(30s) == std::future_status::ready;
  }

  HttpServer& server() { return *server_; }
  int port() const { return server_->bound_address().port; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  const Result<void>& result() const { return result_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::promise<void> served_;
  std::future<void> done_;
  std::thread thread_;
  Result<void> result_;
};

Result<http::Response> send(const std::string& method, const std::string& url,
                            std::string body = "", http::Headers headers = {}) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIoLimit);
  return http::fetch(request);
}

// The routes the server tests use: each handler says who it is and what it received.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_ = std::make_shared<RouteTable>();
    auto echo = [](std::string name) {
      return [name](HttpRequest& request, HttpResponse& response) {
        response.content_type = "text/plain";
        response.body = name;
        for (const std::string& group : request.groups) response.body += "|" + group;
      };
    };
    const SignIn kSignIn = SignIn::kRequired;
    const BodyMode kWhole = BodyMode::kWhole;
    auto serve_file = [](HttpRequest& request, HttpResponse& response) {
      response.body = "FileServeHandler:";
      for (const auto& [key, value] : request.query) response.body += key + "=" + value + ";";
    };
    auto message = [this](HttpRequest& request, HttpResponse& response) {
      ++message_calls_;
      response.json(200, R"({"size": )" + std::to_string(request.body.size()) + "}");
    };
    auto upload = [](HttpRequest& request, HttpResponse& response) {
      size_t pieces = 0;
      size_t bytes = 0;
      bool in_order = true;
      bool ok = request.read_body([&](const char* data, size_t size) {
        ++pieces;
        for (size_t i = 0; i < size; ++i) {
          if (data[i] != static_cast<char>('a' + (bytes + i) % 26)) in_order = false;
        }
        bytes += size;
        return true;
      });
      response.body = "ok=" + std::to_string(ok) + " pieces>1=" + std::to_string(pieces > 1) +
                      " bytes=" + std::to_string(bytes) + " in_order=" + std::to_string(in_order);
    };
    auto stream = [](HttpRequest&, HttpResponse& response) {
      response.content_type = "text/event-stream";
      auto parts = std::make_shared<std::vector<std::string>>(
          std::vector<std::string>{"one", "two", "three"});
      auto next = std::make_shared<size_t>(0);
      response.stream = [parts, next](const auto& write) {
        if (*next == parts->size()) return false;
        const std::string& part = (*parts)[(*next)++];
        return write(part.data(), part.size());
      };
    };
    auto logs = [](HttpRequest& request, HttpResponse& response) {
      response.body = "tls=" + std::to_string(request.tls) + " peer=" + request.remote_addr +
                      " port>0=" + std::to_string(request.remote_port > 0) +
                      " host=" + request.header("host");
    };
    ASSERT_TRUE(routes_->add({
        {"GET", "/", echo("ChatHandler"), kSignIn, kWhole},
        {"GET",
         "/(?:agents|artifacts|settings|skills|memory|knowledge|channels|scheduler|logs)"
         "(?:/[a-z]+)?/?",
         echo("ChatHandler"), kSignIn, kWhole},
        {"GET", "/m/[A-Za-z0-9_-]{1,40}/?", echo("ChatHandler"), kSignIn, kWhole},
        {"POST", "/api/file/reveal", echo("FileRevealHandler"), kSignIn, kWhole},
        {"GET", "/api/sessions/(.*)/settings", echo("SessionSettingsHandler"), kSignIn, kWhole},
        {"GET", "/api/file", serve_file, kSignIn, kWhole},
        {"POST", "/message", message, kSignIn, kWhole, 1024},
        {"POST", "/upload", upload, kSignIn, BodyMode::kStream},
        {"POST", "/api/themes/import", upload, kSignIn, BodyMode::kStream, kJsonBodyCap,
         std::nullopt, 1024},
        {"GET", "/stream", stream, kSignIn, kWhole},
        {"GET", "/api/logs", logs, kSignIn, kWhole},
    }));

    guard_ = [this](HttpRequest& request, HttpResponse& response, const RouteMatch& match) {
      {
        std::lock_guard lock(mutex_);
        guarded_.push_back(match.handler_name);
      }
      if (!request.has_header("X-Deny")) return true;
      answer_error(response, ErrorForm::kStatus, "Unauthorized", 401);
      return false;
    };
  }

  // With two workers in all and two clients that sent `stuck` and nothing more, a normal request
  // is answered; then `check` sees each stuck client while the server still runs.
  void expect_answered_beside_two_stuck(std::string_view stuck,
                                        const std::function<void(RawClient&)>& check) {
    HttpServerOptions options;
    options.min_threads = 1;
    options.max_threads = 2;
    options.head_timeout = 1s;
    ServerUnderTest server(routes_, guard_, options);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(clients.back()->send(stuck));
    }
    std::this_thread::sleep_for(200ms);
    auto response = send("GET", server.url("/"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    for (auto& client : clients) check(*client);
  }

  std::vector<std::string> guarded() {
    std::lock_guard lock(mutex_);
    return guarded_;
  }

  std::shared_ptr<RouteTable> routes_;
  RequestGuard guard_;
  std::atomic<int> message_calls_{0};
  std::mutex mutex_;
  std::vector<std::string> guarded_;
};

TEST_F(HttpServerTest, RoutesEveryRequestThroughTheTable) {
  ServerUnderTest server(routes_, guard_);
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  } cases[] = {
      {"POST", "/api/file/reveal", 200, "FileRevealHandler", ""},
      {"GET", "/api/file?a=1&b=x+y&a=%32", 200, "FileServeHandler:a=1;b=x y;a=2;", ""},
      {"GET", "/api/sessions/a/b/settings", 200, "SessionSettingsHandler|a/b", ""},
      {"GET", "/api/sessions/a%2Fb/settings", 200, "SessionSettingsHandler|a/b", ""},
      {"GET", "/skills/new", 200, "ChatHandler", ""},
      {"GET", "/skills/", 200, "ChatHandler", ""},
      {"GET", "/skills/new/x", 404, "404 Not Found", ""},
      {"PUT", "/message", 405, "405 Method Not Allowed", "POST"},
      {"DELETE", "/", 405, "405 Method Not Allowed", "GET, HEAD"},
      {"GET", "/api/version", 404, "404 Not Found", ""},  // a route whose handler is not built
      {"GET", "/no/such/page", 404, "404 Not Found", ""},
      {"GET", "/api/health", 200, R"({"status": "ok"})", ""},
  };
  for (const Case& c : cases) {
    auto response = send(c.method, server.url(c.path));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(response->header("Allow"), c.allow) << c.method << " " << c.path;
  }
  // The guard saw only requests that reached a handler.
  for (const std::string& name : guarded()) EXPECT_NE(name, "") << "guard ran for a 404";
}

TEST_F(HttpServerTest, HeadIsAnsweredByGetWithoutTheBody) {
  ServerUnderTest server(routes_, guard_);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = client.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "11");  // "ChatHandler"
  // The connection carries on with the next request: no body was sent after the head.
  ASSERT_TRUE(client.send("GET /skills HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto get = client.read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "ChatHandler");
}

TEST_F(HttpServerTest, ABodyOverTheCapIsRefusedAndTheHandlerNeverRuns) {
  ServerUnderTest server(routes_, guard_);
  auto small = send("POST", server.url("/message"), std::string(1024, 'x'),
                    {{"Content-Type", "application/json"}});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, R"({"size": 1024})");
  EXPECT_EQ(message_calls_.load(), 1);

  auto large = send("POST", server.url("/message"), std::string(1025, 'x'));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(large->body, R"({"status": "error", "message": "Request body too large"})");
  EXPECT_EQ(large->header("Content-Type"), "application/json; charset=utf-8");

  // A client still sending a large body when the refusal comes still reads it.
  for (int i = 0; i < 5; ++i) {
    auto huge = send("POST", server.url("/message"), std::string(8 << 20, 'x'));
    ASSERT_TRUE(huge) << huge.error().message;
    EXPECT_EQ(huge->status, 413);
  }
  EXPECT_EQ(message_calls_.load(), 1);
}

TEST_F(HttpServerTest, TheCapIsCheckedBeforeTheBodyIsSent) {
  ServerUnderTest server(routes_, guard_);
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    // Only the head goes out: the answer must come without the body.
    ASSERT_TRUE(client.send("POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect +
                            "Content-Length: 100000000\r\n\r\n"));
    auto response = client.read_response();
    ASSERT_TRUE(response) << expect;
    EXPECT_EQ(response->status, 413) << expect;
    EXPECT_EQ(lower(response->headers["connection"]), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(message_calls_.load(), 0);
}

TEST_F(HttpServerTest, AChunkedBodyOverTheCapIsRefused) {
  ServerUnderTest server(routes_, guard_);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  std::string chunk(800, 'y');
  ASSERT_TRUE(
      client.send("POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "320\r\n" +
                  chunk + "\r\n320\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(message_calls_.load(), 0);
}

// A streamed body learns of its cap only while the handler reads it: sent chunked past the cap, it
// is answered as one declared too long, whatever the handler made of the cut read.
TEST_F(HttpServerTest, AChunkedStreamedBodyOverTheCapIsRefused) {
  ServerUnderTest server(routes_, guard_);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  std::string chunk(800, 'a');
  ASSERT_TRUE(client.send(
      "POST /api/themes/import HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "320\r\n" +
      chunk + "\r\n320\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->body, R"({"status": "error", "message": "Request body too large"})");
  EXPECT_EQ(lower(response->headers["connection"]), "close");

  // Within the cap the same route reads the whole body.
  auto small = send("POST", server.url("/api/themes/import"), std::string(1000, 'a'));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body.substr(0, 4), "ok=1");
}

TEST_F(HttpServerTest, AGuardRefusalAnswersBeforeTheBody) {
  ServerUnderTest server(routes_, guard_);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(
      "POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Deny: 1\r\nContent-Length: 5000\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->body, R"({"status": "error", "message": "Unauthorized"})");
  EXPECT_EQ(lower(response->headers["connection"]), "close");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(message_calls_.load(), 0);
  EXPECT_EQ(guarded(), std::vector<std::string>{"MessageHandler"});
}

TEST_F(HttpServerTest, AStreamedBodyArrivesInPieces) {
  ServerUnderTest server(routes_, guard_);
  std::string body(1 << 20, ' ');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto response = send("POST", server.url("/upload"), body,
                       {{"Content-Type", "multipart/form-data; boundary=x"}});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok=1 pieces>1=1 bytes=1048576 in_order=1");
}

TEST_F(HttpServerTest, AStreamedResponseIsSentChunked) {
  ServerUnderTest server(routes_, guard_);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(lower(response->headers["transfer-encoding"]), "chunked");
  EXPECT_EQ(response->headers["content-type"], "text/event-stream");
  EXPECT_EQ(response->body, "onetwothree");
}

TEST_F(HttpServerTest, RequestCarriesPeerAndHeaders) {
  ServerUnderTest server(routes_, guard_);
  auto response = send("GET", server.url("/api/logs"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body,
            "tls=0 peer=127.0.0.1 port>0=1 host=127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HttpServerTest, MalformedRequestsAreRefused) {
  ServerUnderTest server(routes_, guard_);
  const char* requests[] = {
      "NONSENSE\r\n\r\n",
      "POST /message HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n",
      "POST /message HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
  };
  for (const char* request : requests) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request));
    auto response = client.read_response();
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->status, 400) << request;
  }
  EXPECT_EQ(message_calls_.load(), 0);
}

// A request whose head cannot be read as sent, or whose body cannot be delimited, is refused and
// its connection closed: what the client sent after the head (here a whole second request, as a
// body) must never be served as a request of its own.
TEST_F(HttpServerTest, ARequestThatCannotBeFramedClosesItsConnection) {
  ServerUnderTest server(routes_, guard_);
  const std::string smuggled = "GET /m/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string head;  // the request up to its blank line; `smuggled` follows as the body
    int status;
  } cases[] = {
      {"header line over the limit",
       "POST /message HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n" + length,
       400},
      {"target over the limit",
       "POST /message?" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n" + length, 414},
      {"target far over the limit of the whole head",
       "POST /message?" + std::string(200 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n" + length,
       414},
      {"unknown version", "POST /message HTTP/1.2x\r\nHost: x\r\n" + length, 400},
      {"NUL in the target",
       std::string("POST /message") + '\0' + "x HTTP/1.1\r\nHost: x\r\n" + length, 400},
      {"unreadable range", "POST /message HTTP/1.1\r\nHost: x\r\nRange: bytes=abc\r\n" + length,
       416},
      {"empty length", "POST /message HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n", 400},
      {"space before the colon of the chunking",
       "POST /message HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n", 400},
      {"space before the colon of the length",
       "POST /message HTTP/1.1\r\nHost: x\r\nContent-Length : " + std::to_string(smuggled.size()) +
           "\r\n",
       400},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.head + "\r\n" + smuggled)) << c.name;
    auto response = client.read_response();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(lower(response->headers["connection"]), "close") << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  EXPECT_EQ(message_calls_.load(), 0);
  EXPECT_EQ(guarded(), std::vector<std::string>{});
}

// A kept connection's next request is answered whether it was read along with the one before
// (pipelined) or arrives only after that one's answer; every request uses the same connection.
TEST_F(HttpServerTest, AKeptConnectionAnswersItsNextRequests) {
  ServerUnderTest server(routes_, guard_);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    int per_send;  // requests written at once
  } cases[] = {{"one request per write", 1}, {"three requests in one write", 3}};
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected()) << c.name;
    for (int round = 0; round < 3; ++round) {
      std::string batch;
      for (int i = 0; i < c.per_send; ++i) batch += request;
      ASSERT_TRUE(client.send(batch)) << c.name;
      for (int i = 0; i < c.per_send; ++i) {
        auto response = client.read_response();
        ASSERT_TRUE(response) << c.name << ", round " << round << ", answer " << i;
        EXPECT_EQ(response->status, 200) << c.name;
      }
    }
  }
}

TEST_F(HttpServerTest, StopEndsServeDespiteAnIdleKeepAliveConnection) {
  auto server = std::make_unique<ServerUnderTest>(routes_, guard_);
  RawClient idle(server->port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  EXPECT_TRUE(server->server().listening());
  // The connection stays open and idle (the keep-alive time-out is 300 s).
  EXPECT_TRUE(server->stop_and_wait());
  EXPECT_FALSE(server->server().listening());
  EXPECT_TRUE(server->result());
  EXPECT_TRUE(idle.closed_by_server());
}

// Lets this process open at least `wanted` files (up to the hard limit); true when it may.
bool allow_open_files(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// 600 clients that start a request head and never finish it hold no worker: with two workers in
// all, a normal request is answered at once, and each held client is answered once it finishes.
// They come from ten addresses, 60 each, under the per-address cap.
TEST_F(HttpServerTest, SlowHeadsHoldNoWorker) {
  constexpr int kSlowClients = 600;
  if (!allow_open_files(4 * kSlowClients)) GTEST_SKIP() << "too few files may be open";
  HttpServerOptions options;
  options.min_threads = 1;
  options.max_threads = 2;
  options.head_timeout = 600s;
  options.max_connections_per_address = 64;
  ServerUnderTest server(routes_, guard_, options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i / 60);
    auto client = std::make_unique<RawClient>(server.port(), source);
    ASSERT_TRUE(client->connected()) << i << " from " << source;
    ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    slow.push_back(std::move(client));
  }

  // send() gives up after kIoLimit: a server whose workers wait on the slow heads fails here.
  const auto start = std::chrono::steady_clock::now();
  auto response = send("GET", server.url("/"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ChatHandler");
  std::cout << "a normal request beside " << kSlowClients << " slow heads took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // The slow clients were held, not dropped: finishing a head gets it answered.
  for (int i : {0, kSlowClients / 2, kSlowClients - 1}) {
    ASSERT_TRUE(slow[i]->send("1\r\n\r\n")) << i;
    auto held = slow[i]->read_response();
    ASSERT_TRUE(held) << i;
    EXPECT_EQ(held->status, 200) << i;
  }
}

// The status a new connection from `source` gets for "GET /"; -1 without an answer.
int root_status_from(int port, const std::string& source) {
  RawClient client(port, source);
  if (!client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return -1;
  auto answer = client.read_response();
  return answer ? answer->status : -1;
}

// Whether a new connection from `source` gets "GET /" answered 200 within kIoLimit: the server
// frees a refused address's place once it has seen the close, so until then it may still refuse.
bool admitted_again(int port, const std::string& source) {
  const auto until = std::chrono::steady_clock::now() + kIoLimit;
  while (std::chrono::steady_clock::now() < until) {
    const int status = root_status_from(port, source);
    if (status == 200) return true;
    if (status < 0) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One address may hold only so many connections: the next one is answered 503 at once and
// closed, while other addresses are served; a freed place can be taken again.
TEST_F(HttpServerTest, ConnectionsBeyondTheAddressCapAreRefusedAtOnce) {
  HttpServerOptions options;
  options.head_timeout = 600s;
  options.max_connections_per_address = 4;
  ServerUnderTest server(routes_, guard_, options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.3"));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n"));
  }
  for (int i = 0; i < 3; ++i) {
    RawClient extra(server.port(), "127.0.0.3");
    ASSERT_TRUE(extra.connected());
    auto refused = extra.read_response();  // within kIoLimit
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "Too many connections from this address");
    EXPECT_TRUE(extra.closed_by_server());
  }

  EXPECT_EQ(root_status_from(server.port(), "127.0.0.4"), 200);

  // The server frees the place once it has seen the close; until then it may still refuse.
  held.pop_back();
  EXPECT_TRUE(admitted_again(server.port(), "127.0.0.3"));
}

// A head must arrive whole within the head time-out, however steadily its bytes trickle in; an
// idle kept-alive connection waits for its next request under the keep-alive time-out instead.
TEST_F(HttpServerTest, AHeadMustArriveWholeWithinItsDeadline) {
  HttpServerOptions options;
  options.head_timeout = 1s;
  ServerUnderTest server(routes_, guard_, options);

  RawClient trickle(server.port());
  ASSERT_TRUE(trickle.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // A header line every 100 ms: each read on its own comes quickly.
  const bool closed = trickle.trickle_until_closed("X-Trickle: 1\r\n");
  EXPECT_TRUE(closed) << "a trickled head was not cut off";

  RawClient kept(server.port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.read_response());
  EXPECT_FALSE(kept.closed_within(1500ms));  // idle past the head time-out, yet open
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = kept.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

// A head whose blank line is a bare line feed looks whole to the connection loop, but the
// request parser skips lines without a carriage return and waits for more: the worker must not
// wait on the socket for the rest of a head (its deadline is the loop's), so a normal request
// beside two such clients, with two workers in all, is answered at once.
TEST_F(HttpServerTest, AHeadEndingInABareLineFeedHoldsNoWorker) {
  expect_answered_beside_two_stuck("GET / HTTP/1.1\r\nHost: x\r\n\n", [](RawClient& odd) {
    // Each odd head is answered or dropped within its deadline, not the socket time-out.
    EXPECT_TRUE(odd.closed_within(3s));
  });
}

// A request body trickled a byte at a time keeps its worker for the socket time-out per byte:
// two such clients, with two workers in all, must not stop a normal request being answered.
TEST_F(HttpServerTest, ATrickledBodyDoesNotStopOtherRequests) {
  expect_answered_beside_two_stuck(
      "POST /message HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{", [](RawClient&) {});
}

// A body too large for the connection loop to gather is read by a worker, but the whole of it
// has one deadline (the body time-out, plus a second per 64 KiB): a body trickled in steadily is
// cut off, not kept for the socket time-out per read.
TEST_F(HttpServerTest, ATrickledLargeBodyIsCutOffAtItsDeadline) {
  HttpServerOptions options;
  options.body_timeout = 1s;
  ServerUnderTest server(routes_, guard_, options);
  RawClient trickle(server.port());
  ASSERT_TRUE(trickle.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  const bool closed = trickle.trickle_until_closed("abcdefghij");
  EXPECT_TRUE(closed) << "a trickled body was not cut off";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// One address may have only a quarter of the workers busy with its requests: beyond that a
// request waits, unanswered, until one of them ends, while other addresses are served.
TEST_F(HttpServerTest, OneAddressHasOnlyAShareOfTheWorkers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  auto routes = std::make_shared<RouteTable>();
  ASSERT_TRUE(routes->add({
      {"GET", "/m/[A-Za-z0-9_-]{1,40}/?",
       [released, &holding](HttpRequest&, HttpResponse& response) {
         ++holding;
         released.wait();
         response.body = "held";
       },
       SignIn::kRequired, BodyMode::kWhole},
      {"GET", "/", [](HttpRequest&, HttpResponse& response) { response.body = "served"; },
       SignIn::kRequired, BodyMode::kWhole},
  }));
  HttpServerOptions options;
  options.min_threads = 1;
  options.max_threads = 4;  // one request per address at a time
  ServerUnderTest server(routes, guard_, options);
  RawClient held(server.port(), "127.0.0.5");
  ASSERT_TRUE(held.send("GET /m/hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto until = std::chrono::steady_clock::now() + kIoLimit;
  while (holding.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(holding.load(), 1);

  RawClient same(server.port(), "127.0.0.5");
  ASSERT_TRUE(same.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(same.closed_within(300ms));  // waits its turn, unanswered

  EXPECT_EQ(root_status_from(server.port(), "127.0.0.6"), 200);

  release.set_value();
  auto answered = held.read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "held");
  // Then the waiting request is served.
  auto waited = same.read_response();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 200);
  EXPECT_EQ(waited->body, "served");
}

// At its connection cap, an address that holds idle kept-alive connections gets its new
// connection: the oldest idle one is closed instead.
TEST_F(HttpServerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  HttpServerOptions options;
  options.max_connections_per_address = 2;
  ServerUnderTest server(routes_, guard_, options);
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.7"));
    ASSERT_TRUE(kept.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = kept.back()->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    std::this_thread::sleep_for(20ms);  // the first is idle for longer
  }
  RawClient fresh(server.port(), "127.0.0.7");
  ASSERT_TRUE(fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto served = fresh.read_response();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(kept[0]->closed_within(kIoLimit));
  ASSERT_TRUE(kept[1]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = kept[1]->read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

// IPv6 clients count by their /64: the addresses of one subscriber share the cap.
// ---------------------------------------------------------------------------------------------
// Event streams: answers the server writes as events come, without a thread each.

// Pieces the test publishes, read by every stream of it from the first; end() lets each stream
// end once it has sent them all.
class TestEventFeed {
 public:
  void publish(std::string piece) {
    {
      std::lock_guard lock(mutex_);
      pieces_.push_back(std::move(piece));
    }
    wake_all();
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_all();
  }
  // Streams subscribed now.
  size_t watchers() const {
    std::lock_guard lock(mutex_);
    return watchers_.size();
  }

  EventStream stream() {
    EventStream events;
    auto cursor = std::make_shared<size_t>(0);
    events.pump = [this, cursor](const StreamWrite& write, bool) {
      std::vector<std::string> fresh;
      bool ended = false;
      {
        std::lock_guard lock(mutex_);
        fresh.assign(pieces_.begin() + static_cast<std::ptrdiff_t>(*cursor), pieces_.end());
        ended = ended_;
      }
      for (const std::string& piece : fresh) {
        if (!write(piece.data(), piece.size())) return false;
        ++*cursor;
      }
      return !ended;
    };
    events.watch = [this](std::function<void()> wake) -> std::shared_ptr<void> {
      std::lock_guard lock(mutex_);
      const uint64_t id = next_id_++;
      watchers_.emplace(id, std::move(wake));
      return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard unwatch(mutex_);
        watchers_.erase(id);
      });
    };
    return events;
  }

 private:
  void wake_all() {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, wake] : watchers_) wakes.push_back(wake);
    }
    for (const auto& wake : wakes) wake();
  }

  mutable std::mutex mutex_;
  std::vector<std::string> pieces_;
  bool ended_ = false;
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t next_id_ = 1;
};

// Makes GET /stream answer with `feed`'s events.
bool add_feed_route(RouteTable& routes, const std::shared_ptr<TestEventFeed>& feed) {
  return routes
      .add({{"GET", "/stream",
             [feed](HttpRequest&, HttpResponse& response) {
               response.content_type = "text/event-stream";
               response.events = feed->stream();
             },
             SignIn::kRequired, BodyMode::kNone}})
      .has_value();
}

size_t threads_of_this_process() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Waits (at most kIoLimit) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kIoLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(HttpServerTest, ManyEventStreamsHoldNoThreadEach) {
  constexpr size_t kStreams = 100;
  if (!allow_open_files(4 * kStreams)) GTEST_SKIP() << "too few files may be open";
  auto feed = std::make_shared<TestEventFeed>();
  ASSERT_TRUE(add_feed_route(*routes_, feed));
  HttpServerOptions options;
  options.min_threads = 2;
  options.max_threads = 4;
  options.max_connections_per_address = 0;
  ServerUnderTest server(routes_, guard_, options);
  auto first = send("GET", server.url("/"));
  ASSERT_TRUE(first) << first.error().message;
  const size_t threads_before = threads_of_this_process();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(clients.back()->send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
  }
  // Four workers at most: every stream open at once holds none of them.
  ASSERT_TRUE(eventually([&] { return feed->watchers() == kStreams; })) << feed->watchers();
  const size_t threads_open = threads_of_this_process();
  EXPECT_LE(threads_open, threads_before + options.max_threads)
      << threads_before << " threads before the streams, " << threads_open << " with them open";
  // Meanwhile, ordinary requests are answered.
  auto beside = send("GET", server.url("/"));
  ASSERT_TRUE(beside) << beside.error().message;
  EXPECT_EQ(beside->body, "ChatHandler");

  std::string expected;
  for (int i = 1; i <= 20; ++i) {
    std::string piece = "id: " + std::to_string(i) + "\ndata: {\"n\": " + std::to_string(i) + "}\n\n";
    expected += piece;
    feed->publish(std::move(piece));
  }
  feed->end();
  for (size_t i = 0; i < kStreams; ++i) {
    auto response = clients[i]->read_response();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200) << i;
    EXPECT_EQ(lower(response->headers["transfer-encoding"]), "chunked") << i;
    EXPECT_EQ(response->headers["content-type"], "text/event-stream") << i;
    EXPECT_EQ(response->body, expected) << i;
  }
  EXPECT_TRUE(eventually([&] { return feed->watchers() == 0; }));
  // A stream that ended whole leaves its connection open for the next request.
  ASSERT_TRUE(clients[0]->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto next = clients[0]->read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ChatHandler");
}

TEST_F(HttpServerTest, AnEventStreamToAClientThatStopsReadingIsEnded) {
  // A stream with always more to say: a 256 KiB piece each time it is asked (every millisecond
  // while it has nothing unsent).
  struct Flood {
    std::atomic<size_t> produced{0};
    std::atomic<bool> subscribed{false};
    std::atomic<bool> released{false};
  };
  auto flood = std::make_shared<Flood>();
  ASSERT_TRUE(routes_->add({{"GET", "/stream",
                             [flood](HttpRequest&, HttpResponse& response) {
                               response.content_type = "text/event-stream";
                               response.events.quiet_interval = 1ms;
                               response.events.pump = [flood](const StreamWrite& write, bool) {
                                 const std::string piece(256 * 1024, 'x');
                                 flood->produced += piece.size();
                                 return write(piece.data(), piece.size());
                               };
                               response.events.watch =
                                   [flood](std::function<void()>) -> std::shared_ptr<void> {
                                 flood->subscribed = true;
                                 return std::shared_ptr<void>(
                                     nullptr, [flood](void*) { flood->released = true; });
                               };
                             },
                             SignIn::kRequired, BodyMode::kNone}}));
  HttpServerOptions options;
  options.min_threads = 1;
  options.max_threads = 2;
  options.socket_timeout = 1s;
  ServerUnderTest server(routes_, guard_, options);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return flood->subscribed.load(); }));
  // The client reads nothing: once the socket takes no more, the stream is asked for nothing
  // more, and after the socket time-out it is ended.
  ASSERT_TRUE(eventually([&] { return flood->released.load(); }));
  const size_t produced = flood->produced.load();
  EXPECT_LT(produced, 48u * 1024 * 1024) << "the stream was asked for more than the socket took";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(flood->produced.load(), produced);
  EXPECT_TRUE(client.closed_by_server());
  // The server still answers.
  auto after = send("GET", server.url("/"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "ChatHandler");
}

TEST(ClientAddressKey, CountsIpv6ByItsSlash64) {
  struct Case {
    std::string address;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "127.0.0.1"},
           {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
           {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
           {"::1", "::/64"},
           {"not an address", "not an address"},
       }) {
    EXPECT_EQ(client_address_key(c.address), c.key) << c.address;
  }
}

TEST_F(HttpServerTest, StopBeforeServeReturnsAtOnce) {
  auto created = HttpServer::create(routes_, guard_);
  ASSERT_TRUE(created);
  HttpServer& server = **created;
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.stop();
  EXPECT_TRUE(server.serve());
  EXPECT_FALSE(server.bind("127.0.0.1", 0));
}

TEST_F(HttpServerTest, ABusyPortFailsWithEaddrinuse) {
  ServerUnderTest first(routes_, guard_);
  auto second = HttpServer::create(routes_, guard_);
  ASSERT_TRUE(second);
  auto bound = (*second)->bind("127.0.0.1", first.port());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().sys_errno, EADDRINUSE);
  i18n::resolve_language(std::string("zh"));
  EXPECT_EQ(bind_failure_message("127.0.0.1", first.port(), bound.error()),
            "[WebChannel] 端口 " + std::to_string(first.port()) +
                " 已被占用，请结束占用该端口的进程，或在 config.json 中修改 web_port");
  i18n::resolve_language(std::string("en"));
  EXPECT_EQ(bind_failure_message("127.0.0.1", first.port(), bound.error()),
            "[WebChannel] Port " + std::to_string(first.port()) +
                " is already in use: stop the process that holds it, or change web_port in "
                "config.json");
  i18n::resolve_language(std::nullopt);
  EXPECT_FALSE(can_bind("127.0.0.1", first.port()));
}

// ---------------------------------------------------------------------------------------------
// HTTPS with a certificate made for the test.

struct TestCertificate {
  std::string cert;
  std::string key;
};

std::optional<TestCertificate> make_certificate(const TempDir& dir) {
  TestCertificate files{(dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()};
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
      files.key + "' -out '" + files.cert + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return files;
}

// One request over TLS (no certificate check: the certificate is the test's own); the whole
// answer as received.
std::string tls_exchange(int port, const std::string& request) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{static_cast<time_t>(kIoLimit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buffer[4096];
      int n;
      while ((n = SSL_read(ssl, buffer, sizeof(buffer))) > 0) answer.append(buffer, n);
    }
    SSL_free(ssl);
  }
  ::close(fd);
  return answer;
}

TEST_F(HttpServerTest, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  auto certificate = make_certificate(dir);
  if (!certificate) GTEST_SKIP() << "the openssl command is not available";
  auto files = resolve_tls_config(true, certificate->cert, certificate->key);
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_TRUE(files->has_value());
  HttpServerOptions options;
  options.tls = **files;
  ServerUnderTest server(routes_, guard_, options);
  EXPECT_TRUE(server.server().tls());
  std::string answer = tls_exchange(
      server.port(), "GET /api/logs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("tls=1 peer=127.0.0.1"), std::string::npos) << answer;

  // Plain HTTP on the TLS port gets nothing useful.
  auto plain = send("GET", server.url("/api/health"));
  EXPECT_FALSE(plain && plain->status == 200);
}

TEST_F(HttpServerTest, AnEventStreamIsServedOverHttps) {
  TempDir dir;
  auto certificate = make_certificate(dir);
  if (!certificate) GTEST_SKIP() << "the openssl command is not available";
  auto feed = std::make_shared<TestEventFeed>();
  ASSERT_TRUE(add_feed_route(*routes_, feed));
  HttpServerOptions options;
  options.tls = TlsFiles{certificate->cert, certificate->key};
  ServerUnderTest server(routes_, guard_, options);
  feed->publish("id: 1\n\n");
  std::thread later([feed] {
    std::this_thread::sleep_for(50ms);
    feed->publish("id: 2\n\n");
    feed->end();
  });
  std::string answer = tls_exchange(
      server.port(), "GET /stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  later.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n7\r\nid: 1\n\n\r\n7\r\nid: 2\n\n\r\n0\r\n\r\n"), std::string::npos)
      << answer;
}

TEST(HttpServerSetup, BadTlsFilesFailCreation) {
  TempDir dir;
  auto cert = dir.write("cert.pem", "not a certificate");
  auto key = dir.write("key.pem", "not a key");
  auto routes = std::make_shared<RouteTable>();
  HttpServerOptions options;
  options.tls = TlsFiles{cert.string(), key.string()};
  auto server = HttpServer::create(routes, nullptr, options);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().code, ErrorCode::kInvalidArgument);
  EXPECT_NE(server.error().message.find("cannot load the certificate"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Settings and messages.

TEST(HttpServerSetup, ResolveTlsConfig) {
  TempDir dir;
  auto cert = dir.write("cert.pem", "x");
  auto key = dir.write("key.pem", "x");
  testing_support::ScopedEnvironment env({{"HOME", dir.path().string()}});

  auto off = resolve_tls_config(false, "", "");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());

  auto on = resolve_tls_config(true, " ~/cert.pem ", "~/key.pem");
  ASSERT_TRUE(on) << on.error().message;
  ASSERT_TRUE(on->has_value());
  EXPECT_EQ((*on)->certfile, cert.string());
  EXPECT_EQ((*on)->keyfile, key.string());

  struct Case {
    std::string cert;
    std::string key;
    std::string message;
  } cases[] = {
      {"", "",
       "web_https_enabled is true but web_ssl_certfile is empty; set it to the PEM "
       "certificate file (full chain recommended)"},
      {"  ", "x",
       "web_https_enabled is true but web_ssl_certfile is empty; set it to the PEM "
       "certificate file (full chain recommended)"},
      {"~/cert.pem", " ",
       "web_https_enabled is true but web_ssl_keyfile is empty; set it to the "
       "PEM private key file"},
      {" ~/missing.pem ", "~/missing-key.pem",
       "web_ssl_certfile points at '~/missing.pem', which is not a readable file"},
      {"~/cert.pem", dir.path().string(),
       "web_ssl_keyfile points at '" + dir.path().string() + "', which is not a readable file"},
  };
  for (const Case& c : cases) {
    auto result = resolve_tls_config(true, c.cert, c.key);
    ASSERT_FALSE(result) << c.cert;
    EXPECT_EQ(result.error().code, ErrorCode::kInvalidArgument);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(HttpServerSetup, BindErrorCodesAndMessages) {
  // The Chinese texts; the English ones are checked where a port is really busy.
  i18n::resolve_language(std::string("zh"));
  struct Case {
    Error error;
    std::optional<int> winerror;
    std::optional<int> err;
    std::string line;
  } cases[] = {
      {Error{ErrorCode::kIo, "[Errno 98] Address already in use", 98}, std::nullopt, 98,
       "[WebChannel] 端口 8080 已被占用，请结束占用该端口的进程，或在 config.json 中修改 "
       "web_port"},
      {Error{ErrorCode::kIo, "[Errno 48] in use"}, std::nullopt, 48,
       "[WebChannel] 端口 8080 已被占用，请结束占用该端口的进程，或在 config.json 中修改 "
       "web_port"},
      {Error{ErrorCode::kIo, "[WinError 10048] x [Errno 5] y"}, 10048, 5,
       "[WebChannel] 端口 8080 已被占用，请结束占用该端口的进程，或在 config.json 中修改 "
       "web_port"},
      {Error{ErrorCode::kIo, "[WinError 10048] then [WinError 10013] later"}, 10013, std::nullopt,
       "[WebChannel] 端口 8080 被系统保留，无法绑定（WinError 10013）。通常是 Hyper-V/WSL2/Docker "
       "占用了该端口段，可执行 `netsh interface ipv4 show excludedportrange protocol=tcp` "
       "查看，或在 config.json 中把 web_port 改成区间外的端口"},
      {Error{ErrorCode::kIo, "[Errno 13] Permission denied", 13}, std::nullopt, 13,
       "[WebChannel] 无法在 10.0.0.9:8080 上启动服务: [Errno 13] Permission denied"},
      {Error{ErrorCode::kNetwork, "[Errno x] [Errno 99 ] no numbers"}, std::nullopt, std::nullopt,
       "[WebChannel] 无法在 10.0.0.9:8080 上启动服务: [Errno x] [Errno 99 ] no numbers"},
  };
  for (const Case& c : cases) {
    BindErrorCodes codes = bind_error_codes(c.error);
    EXPECT_EQ(codes.winerror, c.winerror) << c.error.message;
    EXPECT_EQ(codes.err, c.err) << c.error.message;
    EXPECT_EQ(bind_failure_message("10.0.0.9", 8080, c.error), c.line);
  }
  std::string log = testing_support::captured_log([] {
    log_bind_failure("h", 1, Error{ErrorCode::kIo, "boom"});
  });
  EXPECT_NE(log.find("[WebChannel] 无法在 h:1 上启动服务: boom"), std::string::npos) << log;
  i18n::resolve_language(std::string("en"));
  EXPECT_EQ(bind_failure_message("h", 1, Error{ErrorCode::kIo, "boom"}),
            "[WebChannel] Cannot start the server on h:1: boom");
  i18n::resolve_language(std::nullopt);
}

TEST(HttpServerSetup, CanBind) {
  EXPECT_TRUE(can_bind("127.0.0.1", 0));
  EXPECT_TRUE(can_bind("localhost", 0));
  EXPECT_FALSE(can_bind("192.0.2.123", 0));  // a documentation address, never this machine's
  EXPECT_FALSE(can_bind("not an address", 0));
  EXPECT_FALSE(can_bind("127.0.0.1", 70000));
}

TEST(HttpServerSetup, PercentDecodingAndQueries) {
  EXPECT_EQ(percent_decode("/a%2Fb%zz%4", false), "/a/b%zz%4");
  EXPECT_EQ(percent_decode("a+b%20c", false), "a+b c");
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
  using Params = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_query("b=2&a=1&&c&b=%E4%BD%A0+x&=v"),
            (Params{{"b", "2"}, {"a", "1"}, {"c", ""}, {"b", "你 x"}, {"", "v"}}));
  EXPECT_EQ(parse_query(""), Params{});
}

TEST(HttpTypes, RequestAccessors) {
  HttpRequest request;
  request.headers = {{"Content-Type", "application/json"},
                     {"Cookie", "a=1; kiv_auth_token=\"x%20y\"; b"},
                     {"cookie", "kiv_auth_token=second"}};
  request.query = {{"sid", "1"}, {"x", "y"}, {"sid", "2"}};
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_TRUE(request.has_header("COOKIE"));
  EXPECT_EQ(request.header("missing"), "");
  EXPECT_EQ(request.cookie("kiv_auth_token"), "x y");
  EXPECT_EQ(request.cookie("a"), "1");
  EXPECT_EQ(request.cookie("b"), "");
  EXPECT_EQ(request.query_param("sid"), "2");
  EXPECT_EQ(request.query_param("none"), std::nullopt);
  EXPECT_EQ(request.query_params("sid"), (std::vector<std::string>{"1", "2"}));
}

TEST(HttpTypes, ResponseHelpers) {
  HttpResponse response;
  response.headers = {{"X-A", "1"}, {"x-a", "2"}, {"X-B", "3"}};
  response.set_header("X-a", "new");
  EXPECT_EQ(response.headers, (HeaderList{{"X-A", "new"}, {"X-B", "3"}}));
  response.set_header("X-C", "4");
  EXPECT_EQ(response.headers.back(), (std::pair<std::string, std::string>{"X-C", "4"}));
  answer_error(response, ErrorForm::kStatus, "bad \"input\" 你", 400);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(response.body, R"({"status": "error", "message": "bad \"input\" 你"})");
}

}  // namespace
}  // namespace kiv::web
