#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/url.h"
#include "support/raw_http_server.h"
#include "support/test_http_server.h"

namespace kiv {
namespace {

using testing_support::BodyWriter;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::TestHttpServer;

// Records what a transfer delivered.
class Recorder final : public http::ResponseHandler {
 public:
  bool on_head(const http::ResponseHead& head) noexcept override {
    ++heads;
    head_seen = head;
    return true;
  }
  bool on_data(std::string_view chunk) noexcept override {
    body.append(chunk);
    if (stop_after_bytes > 0 && body.size() >= stop_after_bytes) {
      if (cancel != nullptr) {
        cancel->store(true);
      } else {
        return false;
      }
    }
    return true;
  }

  int heads = 0;
  http::ResponseHead head_seen;
  std::string body;
  size_t stop_after_bytes = 0;
  std::atomic<bool>* cancel = nullptr;  // set instead of stopping when given
};

// ---------------------------------------------------------------------------------------------
// URLs

TEST(UrlTest, ParsesParts) {
  struct Case {
    std::string url, scheme, host;
    int port;
    std::string path;
  } cases[] = {
      {"http://u:p@Example.com:8080/a/b?x=1#f", "http", "Example.com", 8080, "/a/b?x=1"},
      {"https://[::1]/x", "https", "::1", 443, "/x"},
      {"HTTP://h", "http", "h", 80, "/"},
      {"ftp://files.example/x", "ftp", "files.example", 21, "/x"},
      {"foo://h:99/x", "foo", "h", 99, "/x"},
      {"file:///etc/passwd", "file", "", 0, "/etc/passwd"},
      {"mailto:a@b", "mailto", "", 0, "a@b"},
      {"http://", "http", "", 0, ""},
      {"example.com/x", "", "", 0, "example.com/x"},
      {"//cdn.example/lib.js", "", "cdn.example", 0, "/lib.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->path, c.path);
  }
  EXPECT_FALSE(parse_url("http://a b/"));
}

TEST(UrlTest, ResolvesReferences) {
  struct Case {
    std::string base, reference, expected;
  } cases[] = {
      // clang-format off
      {"http://h/a/b?q", "c", "http://h/a/c"},
      {"http://h/a/b?q", "/c", "http://h/c"},
      {"http://h/a/b?q", "?z", "http://h/a/b?z"},
      {"http://h/a/b?q#old", "#f", "http://h/a/b?q#f"},
      {"http://h/a/b?q", "", "http://h/a/b?q"},
      {"http://h/a/b", "../../../x", "http://h/x"},
      {"http://h/a/b", "//o/p", "http://o/p"},
      {"http://h/a/b", "https://x/y", "https://x/y"},
      {"http://h/a/b", "a b", "http://h/a/a%20b"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.reference);
    auto resolved = resolve_url(c.base, c.reference);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(*resolved, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET", "/hello", [](const HttpRequest& req, HttpResponse& res) {
      res = HttpResponse::text(200, "hello " + req.header("x-name") + " " + req.query_param("q"));
      res.headers.emplace_back("X-Reply", "yes");
    });
    server_.route("POST", "/echo", [](const HttpRequest& req, HttpResponse& res) {
      res = HttpResponse::text(201, req.method + ":" + req.header("Content-Type") + ":" + req.body,
                               "application/json");
    });
    server_.route_prefix("GET", "/files/", [](const HttpRequest& req, HttpResponse& res) {
      res = HttpResponse::text(200, "file " + req.path);
    });
  }

  http::Request get(std::string path) {
    http::Request request;
    request.url = server_.url(path);
    return request;
  }

  TestHttpServer server_;
};

TEST_F(HttpClientTest, SendsRequestsAndReadsResponses) {
  struct Case {
    std::string method, path;
    http::Headers headers;
    std::string body;
    int status;
    std::string expected_body;
  } cases[] = {
      {"GET", "/hello?q=1", {{"X-Name", "kiv"}}, "", 200, "hello kiv 1"},
      {"POST", "/echo", {{"Content-Type", "text/csv"}}, "a,b", 201, "POST:text/csv:a,b"},
      {"POST", "/echo", {}, "", 201, "POST::"},
      {"GET", "/files/a/b.txt", {}, "", 200, "file /files/a/b.txt"},
      {"GET", "/missing", {}, "", 404, "no route for GET /missing"},  // a status, not a failure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Request request = get(c.path);
    request.method = c.method;
    request.headers = c.headers;
    request.body = c.body;
    auto response = http::fetch(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.expected_body);
    EXPECT_EQ(response->url, server_.url(c.path));
  }
  auto response = http::fetch(get("/hello"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("x-reply"), "yes");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "text/plain");
}

TEST_F(HttpClientTest, RefusesHeaderInjection) {
  http::Request request = get("/hello");
  request.headers = {{"X-Name", "a\r\nX-Evil: 1"}};
  auto response = http::fetch(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, ErrorCode::kInvalidArgument);
}

TEST_F(HttpClientTest, FetchCapsTheBody) {
  auto response = http::fetch(get("/hello?q=123456789"), 10);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, ErrorCode::kTooLarge);
}

TEST_F(HttpClientTest, StreamsChunksInOrder) {
  server_.route("GET", "/stream", [](const HttpRequest&, HttpResponse& res) {
    res.headers.emplace_back("Content-Type", "text/event-stream");
    res.stream = [](BodyWriter& out) {
      for (int i = 0; i < 20; ++i) {
        if (!out.write("data: " + std::to_string(i) + "\n\n") ||
            !out.wait(std::chrono::milliseconds(1)))
          return;
      }
    };
  });
  Recorder recorder;
  auto head = http::perform(get("/stream"), recorder);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(recorder.heads, 1);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "data: " + std::to_string(i) + "\n\n";
  EXPECT_EQ(recorder.body, expected);
}

TEST_F(HttpClientTest, StopsANeverEndingStream) {
  server_.route("GET", "/forever", [](const HttpRequest&, HttpResponse& res) {
    res.headers.emplace_back("Content-Type", "text/event-stream");
    res.stream = [](BodyWriter& out) {
      while (out.write("data: tick\n\n") && out.wait(std::chrono::milliseconds(2))) {
      }
    };
  });
  {  // through the cancel flag, set from the handler as another thread would
    std::atomic<bool> cancel{false};
    Recorder recorder;
    recorder.stop_after_bytes = 100;
    recorder.cancel = &cancel;
    http::Request request = get("/forever");
    request.cancel = &cancel;
    auto head = http::perform(request, recorder);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().code, ErrorCode::kCancelled);
    EXPECT_EQ(head.error().message, "request to 127.0.0.1 cancelled");
  }
  {  // through the handler's answer
    Recorder recorder;
    recorder.stop_after_bytes = 100;
    auto head = http::perform(get("/forever"), recorder);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().code, ErrorCode::kCancelled);
    EXPECT_EQ(head.error().message, "aborted by handler");
  }
  {  // a flag set before the start
    std::atomic<bool> cancel{true};
    Recorder recorder;
    http::Request request = get("/forever");
    request.cancel = &cancel;
    auto head = http::perform(request, recorder);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().code, ErrorCode::kCancelled);
    EXPECT_EQ(recorder.heads, 0);
  }
}

// Costs about one second of real time: silence is noticed from curl's progress callback, which
// runs about once a second while nothing arrives. The stall lasts until the server stops, so the
// outcome does not depend on timing.
TEST_F(HttpClientTest, SilenceLongerThanTheReadTimeoutFails) {
  server_.route("GET", "/stall", [](const HttpRequest&, HttpResponse& res) {
    res.headers.emplace_back("Content-Type", "text/event-stream");
    res.stream = [](BodyWriter& out) {
      if (out.write("data: first\n\n")) out.wait(std::chrono::seconds(30));
    };
  });
  http::Request request = get("/stall");
  request.read_timeout = std::chrono::milliseconds(200);
  Recorder recorder;
  auto head = http::perform(request, recorder);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, ErrorCode::kTimeout);
  EXPECT_EQ(recorder.body, "data: first\n\n");
}

// A transfer stepped by its reader: a cancel from another thread (with wake(), as a stream's
// cancel does) ends it while the reader waits in a step that would wait an hour for the silent
// server.
TEST_F(HttpClientTest, ACancelEndsATransferWhoseReaderWaitsInAStep) {
  // Shared with the server's thread, which may look at it once more after the test returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.route("GET", "/silent", [release](const HttpRequest&, HttpResponse& res) {
    res.headers.emplace_back("Content-Type", "text/event-stream");
    res.stream = [release](BodyWriter& out) {
      if (!out.write("data: first\n\n")) return;
      while (!release->load() && out.wait(std::chrono::milliseconds(20))) {
      }
    };
  });
  std::atomic<bool> cancel{false};
  http::Request request = get("/silent");
  request.cancel = &cancel;
  Recorder recorder;
  http::SteppedTransfer transfer(request, recorder);
  while (recorder.body.empty() && transfer.step()) {
  }
  ASSERT_EQ(recorder.body, "data: first\n\n");

  std::jthread stepper([&transfer] {
    while (transfer.step(std::chrono::hours(1))) {
    }
  });
  cancel.store(true);
  transfer.wake();
  stepper.join();
  release->store(true);
  ASSERT_TRUE(transfer.ended());
  ASSERT_FALSE(transfer.result());
  EXPECT_EQ(transfer.result().error().code, ErrorCode::kCancelled);
}

TEST_F(HttpClientTest, NetworkErrorsNameTheHostButNoCredentials) {
  http::Request request;
  request.url = "http://user:s3cr3t@127.0.0.1:1/x?token=t0k3n";  // nothing listens on port 1
  Recorder recorder;
  auto head = http::perform(request, recorder);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, ErrorCode::kNetwork);
  EXPECT_NE(head.error().message.find("127.0.0.1"), std::string::npos) << head.error().message;
  EXPECT_EQ(head.error().message.find("s3cr3t"), std::string::npos) << head.error().message;
  EXPECT_EQ(head.error().message.find("t0k3n"), std::string::npos) << head.error().message;
}

// ---------------------------------------------------------------------------------------------
// Redirects followed by hand

class RedirectTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    // /hop/N redirects to /hop/N-1; /hop/0 answers. With ?endless=1 the redirect bodies never
    // end: reading one would stall the chain until the total time-out.
    server_.route_prefix("GET", "/hop/", [this](const HttpRequest& req, HttpResponse& res) {
      {
        std::lock_guard lock(mutex_);
        served_.push_back(req.path);
      }
      int n = std::stoi(req.path.substr(5));
      if (n == 0) {
        res = HttpResponse::text(200, "arrived");
        return;
      }
      res.status = 302;
      const bool endless = req.query_param("endless") == "1";
      res.headers.emplace_back("Location",
                               "/hop/" + std::to_string(n - 1) + (endless ? "?endless=1" : ""));
      if (endless) {
        res.stream = [](BodyWriter& out) {
          while (out.write(std::string(1024, 'x')) && out.wait(std::chrono::milliseconds(1))) {
          }
        };
      } else {
        res.body = "moved";
      }
    });
    server_.route("GET", "/rel/a/b", [](const HttpRequest&, HttpResponse& res) {
      res.status = 301;
      res.headers.emplace_back("Location", "../c?x=1");
    });
    server_.route("GET", "/rel/c", [](const HttpRequest& req, HttpResponse& res) {
      res = HttpResponse::text(200, "relative " + req.query_param("x"));
    });
    server_.route("GET", "/auth/other-origin", [this](const HttpRequest&, HttpResponse& res) {
      res.status = 302;
      res.headers.emplace_back("Location",
                               "http://localhost:" + std::to_string(server_.port()) + "/auth/end");
    });
    server_.route("GET", "/auth/same-origin", [](const HttpRequest&, HttpResponse& res) {
      res.status = 302;
      res.headers.emplace_back("Location", "/auth/end");
    });
    server_.route("GET", "/auth/end", [](const HttpRequest& req, HttpResponse& res) {
      std::string auth = req.header("Authorization");
      res = HttpResponse::text(200, auth.empty() ? "none" : auth);
    });
    server_.route("GET", "/nolocation", [](const HttpRequest&, HttpResponse& res) {
      res = HttpResponse::text(302, "stay here");
    });
  }

  Result<http::ResponseHead> follow(const std::string& path, Recorder& recorder,
                                    const http::UrlCheck& check = nullptr) {
    http::Request request = get(path);
    request.total_timeout = std::chrono::seconds(20);
    request.headers = {{"X-Name", "kept"}};
    return http::get_following_redirects(request, recorder, http::MAX_REDIRECTS, check);
  }

  std::vector<std::string> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

  std::mutex mutex_;
  std::vector<std::string> served_;
};

TEST_F(RedirectTest, FollowsUpToTheLimit) {
  struct Case {
    int hops;
    bool ok;
  } cases[] = {{0, true}, {10, true}, {11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hops);
    Recorder recorder;
    auto head = follow("/hop/" + std::to_string(c.hops) + "?endless=1", recorder);
    if (c.ok) {
      ASSERT_TRUE(head) << head.error().message;
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->url, server_.url("/hop/0?endless=1"));
      EXPECT_EQ(recorder.heads, 1);
      EXPECT_EQ(recorder.body, "arrived");
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().code, ErrorCode::kInvalidArgument);
      EXPECT_EQ(head.error().message, "Too many redirects (>10)");
      EXPECT_EQ(recorder.heads, 0);
    }
  }
}

TEST_F(RedirectTest, ResolvesRelativeLocationsAndStopsWithoutOne) {
  Recorder relative;
  auto head = follow("/rel/a/b", relative);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(relative.body, "relative 1");

  Recorder final_answer;
  head = follow("/nolocation", final_answer);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(final_answer.body, "stay here");
}

TEST_F(RedirectTest, CredentialsStayWithTheirOrigin) {
  struct Case {
    const char* path;
    const char* seen;
  } cases[] = {{"/auth/same-origin", "Bearer s3cret"}, {"/auth/other-origin", "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request request = get(c.path);
    request.headers = {{"Authorization", "Bearer s3cret"}};
    Recorder recorder;
    auto head = http::get_following_redirects(request, recorder, http::MAX_REDIRECTS, nullptr);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(recorder.body, c.seen);
  }
}

TEST_F(RedirectTest, ChecksEveryUrlAndUsesItsPins) {
  std::vector<std::string> checked;
  const std::string pinned_host = "pinned.invalid";
  const std::string pin = pinned_host + ":" + std::to_string(server_.port()) + ":127.0.0.1";
  http::UrlCheck check = [&](const std::string& url) -> Result<std::vector<std::string>> {
    checked.push_back(url);
    if (url.find("/hop/1") != std::string::npos) {
      return fail(ErrorCode::kPermission, "refused " + url);
    }
    return std::vector<std::string>{pin};
  };
  const std::string base = "http://" + pinned_host + ":" + std::to_string(server_.port());

  // The name does not resolve: only the pins can reach the server.
  Recorder recorder;
  http::Request request;
  request.url = base + "/hop/0";
  auto head = http::get_following_redirects(request, recorder, 10, check);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(recorder.body, "arrived");
  EXPECT_EQ(checked, std::vector<std::string>{base + "/hop/0"});

  checked.clear();
  request.url = base + "/hop/3";
  head = http::get_following_redirects(request, recorder, 10, check);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, ErrorCode::kPermission);
  EXPECT_EQ(head.error().message, "refused " + base + "/hop/1");
  EXPECT_EQ(checked, (std::vector<std::string>{base + "/hop/3", base + "/hop/2", base + "/hop/1"}));
  auto hops = served();
  EXPECT_EQ(std::count(hops.begin(), hops.end(), "/hop/1"), 0);

  // A refusal of the first URL means no request at all.
  size_t before = served().size();
  checked.clear();
  request.url = base + "/hop/1";
  head = http::get_following_redirects(request, recorder, 10, check);
  ASSERT_FALSE(head);
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_EQ(served().size(), before);
}

TEST_F(RedirectTest, CurlFollowsWhenAsked) {
  http::Request request = get("/hop/3");
  request.follow_redirects = true;
  request.total_timeout = std::chrono::seconds(20);
  Recorder recorder;
  auto head = http::perform(request, recorder);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(recorder.heads, 1);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(recorder.body, "arrived");

  request.url = server_.url("/hop/3");
  request.max_redirects = 2;
  head = http::perform(request, recorder);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "Too many redirects (>2)");
}

// ---------------------------------------------------------------------------------------------
// Connections kept between requests

// Keeps each connection open for further requests. GET /ok answers "ok"; GET /stream sends chunks
// until the client goes away; GET /cut promises 100 bytes, sends 5 and closes the connection.
bool answer_for_reuse_test(const std::string& request_line,
                           const testing_support::RawHttpServer::Send& send) {
  if (request_line.find(" /stream ") != std::string::npos) {
    if (!send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
    while (send("5\r\ntick\n\r\n")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  if (request_line.find(" /cut ") != std::string::npos) {
    send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    return false;
  }
  return send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

class ConnectionCountingServer : public testing_support::RawHttpServer {
 public:
  ConnectionCountingServer() : RawHttpServer(&answer_for_reuse_test) {}
};

Result<http::Response> fetch_url_for_reuse_test(const std::string& url,
                                                std::vector<std::string> resolve = {}) {
  http::Request request;
  request.url = url;
  request.resolve = std::move(resolve);
  return http::fetch(request);
}

TEST(ConnectionReuseTest, SequentialRequestsToOneHostShareAConnection) {
  ConnectionCountingServer first, second;
  for (int i = 0; i < 3; ++i) {
    auto response = fetch_url_for_reuse_test(first.url("/ok"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "ok");
  }
  EXPECT_EQ(first.accepted(), 1);

  // Another port is another connection; the first one stays usable.
  auto other = fetch_url_for_reuse_test(second.url("/ok"));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(second.accepted(), 1);
  auto again = fetch_url_for_reuse_test(first.url("/ok"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(first.accepted(), 1);
}

TEST(ConnectionReuseTest, ACancelledOrFailedRequestDoesNotSpoilTheNext) {
  ConnectionCountingServer server;
  ASSERT_TRUE(fetch_url_for_reuse_test(server.url("/ok")));
  {  // cancelled in the middle of a body that never ends
    std::atomic<bool> cancel{false};
    Recorder recorder;
    recorder.stop_after_bytes = 20;
    recorder.cancel = &cancel;
    http::Request request;
    request.url = server.url("/stream");
    request.cancel = &cancel;
    auto head = http::perform(request, recorder);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().code, ErrorCode::kCancelled);
  }
  auto after_cancel = fetch_url_for_reuse_test(server.url("/ok"));
  ASSERT_TRUE(after_cancel) << after_cancel.error().message;
  EXPECT_EQ(after_cancel->body, "ok");

  auto cut = fetch_url_for_reuse_test(server.url("/cut"));  // the connection dies mid-body
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ErrorCode::kNetwork);
  auto after_failure = fetch_url_for_reuse_test(server.url("/ok"));
  ASSERT_TRUE(after_failure) << after_failure.error().message;
  EXPECT_EQ(after_failure->body, "ok");
}

// curl finds a kept connection by host name and port, not by the address it reached: a request
// whose addresses are pinned must never ride on a connection made without its pins.
TEST(ConnectionReuseTest, PinnedRequestsNeverReuseAConnection) {
  ConnectionCountingServer server;
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/ok";
  const std::string pin = "localhost:" + std::to_string(server.port()) + ":127.0.0.1";
  ASSERT_TRUE(fetch_url_for_reuse_test(url));
  EXPECT_EQ(server.accepted(), 1);
  for (int i = 0; i < 2; ++i) {
    auto pinned = fetch_url_for_reuse_test(url, {pin});
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(server.accepted(), 2 + i);
  }
  // Nor do the pinned requests leave their connections behind for unpinned ones.
  ASSERT_TRUE(fetch_url_for_reuse_test(url));
  EXPECT_EQ(server.accepted(), 3);
}


// A server that writes past the end of its answer on a kept connection (a second, unasked-for
// answer): those bytes belong to no request, and the next call on that host must not take them
// for its own answer.
TEST(ConnectionReuseTest, BytesAfterAnAnswerAreNotTakenForTheNextOne) {
  std::atomic<bool> late_sent{false};
  testing_support::RawHttpServer server(
      [&](const std::string& request_line, const testing_support::RawHttpServer::Send& send) {
        if (request_line.find(" /first ") != std::string::npos) {
          if (!send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")) return false;
          const bool sent = send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
          late_sent = true;
          return sent;
        }
        return send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
      });
  auto first = fetch_url_for_reuse_test(server.url("/first"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body, "first");
  while (!late_sent) std::this_thread::yield();  // on loopback the bytes are then in our buffer

  auto second = fetch_url_for_reuse_test(server.url("/second"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, "second");
}

// A request curl followed to another origin leaves two connections in its handle; the next
// request to the first origin rides on the first one, whatever the other one does meanwhile.
TEST(ConnectionReuseTest, AFollowedRedirectKeepsTheFirstOriginsConnectionUsable) {
  std::atomic<bool> stray_sent{false};
  testing_support::RawHttpServer elsewhere(
      [&](const std::string&, const testing_support::RawHttpServer::Send& send) {
        if (!send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived")) return false;
        const bool sent = send("x");  // past the end of the answer
        stray_sent = true;
        return sent;
      });
  const std::string target = elsewhere.url("/there");
  testing_support::RawHttpServer origin(
      [&](const std::string& request_line, const testing_support::RawHttpServer::Send& send) {
        if (request_line.find(" /go ") != std::string::npos) {
          return send("HTTP/1.1 302 Found\r\nLocation: " + target +
                      "\r\nContent-Length: 0\r\n\r\n");
        }
        return send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      });
  http::Request request;
  request.url = origin.url("/go");
  request.follow_redirects = true;
  auto followed = http::fetch(request);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "arrived");
  while (!stray_sent) std::this_thread::yield();

  auto again = fetch_url_for_reuse_test(origin.url("/ok"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok");
  EXPECT_EQ(origin.accepted(), 1);
}

}  // namespace
}  // namespace kiv
