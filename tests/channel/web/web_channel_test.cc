// The console's channel as the channel manager runs it: startup() on its own thread, a real HTTP
// client on 127.0.0.1.
#include "channel/web/web_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "net/http_client.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

using testing_support::captured_log;
using testing_support::TempDataRoot;

// A port nobody listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Result<http::Response> get(int port, const std::string& path, http::Headers headers = {}) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers = std::move(headers);
  return http::fetch(request);
}

struct WebChannelTest : ::testing::Test {
  TempDataRoot root;
  std::unique_ptr<WebChannel> channel;
  std::future<Result<void>> running;

  void TearDown() override {
    if (channel) channel->stop();
    if (running.valid()) running.wait();
    for (const char* key : {"web_host", "web_port", "web_password", "web_head_timeout_seconds",
                            "web_max_connections_per_ip"})
      conf().erase(key);
  }

  // Starts the channel on `host`:`port` and waits until it listens (or its start-up ended).
  void start(const std::string& host, int port) {
    conf().set("web_host", nlohmann::json(host));
    conf().set("web_port", nlohmann::json(port));
    channel = std::make_unique<WebChannel>();
    running = std::async(std::launch::async, [this] { return channel->startup(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (channel->bound_address().port == 0 &&
           running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
  }
};

TEST_F(WebChannelTest, ServesHealthAndRefusesForeignHostsWithoutAPassword) {
  start("127.0.0.1", 0);
  const int port = channel->bound_address().port;
  ASSERT_NE(port, 0);
  EXPECT_TRUE(wait_serving(std::chrono::seconds(1)));

  auto health = get(port, "/api/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"ok\""), std::string::npos);
  // A DNS-rebound name pointing at the loopback address never reaches a passwordless console.
  auto rebound = get(port, "/api/health", {{"Host", "evil.example:" + std::to_string(port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  auto unknown = get(port, "/no/such/page");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  // The static layer: files under ./static, an ETag and 304, nothing outside the folder.
  testing_support::write_text(std::filesystem::current_path() / "static" / "kiv_test.css",
                              "body{}");
  auto css = get(port, "/static/kiv_test.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body{}");
  auto again = get(port, "/static/kiv_test.css", {{"If-None-Match", css->header("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  for (const char* path : {"/static/../CMakeCache.txt", "/static/%2e%2e/CMakeCache.txt", "/static/",
                           "/static/missing.css"}) {
    auto refused = get(port, path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << path;
  }
  // Only what the test made goes (the folder only when it is empty).
  std::filesystem::remove(std::filesystem::current_path() / "static" / "kiv_test.css");
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::current_path() / "static", ignored);

  // A `Range` header never turns an answer into a multi-range body, and a request head past the
  // limit ends its connection before it fills the memory.
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 2000; ++i) ranges += ",0-";
  auto ranged = get(port, "/api/health", {{"Range", ranges}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, health->body);
  auto huge = get(port, "/api/health", {{"X-Padding", std::string(100 * 1024, 'a')}});
  EXPECT_TRUE(!huge || huge->status >= 400);

  channel->stop();
  EXPECT_TRUE(running.get());
}

// A connection to 127.0.0.1:`port` from the loopback address `source`; -1 when it fails.
int connect_from(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes `fd` (at most 20 s, so a silent server fails the test).
std::string read_until_closed(int fd) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got + "<still open>";
}

TEST_F(WebChannelTest, ConnectionLimitsComeFromTheSettings) {
  conf().set("web_head_timeout_seconds", nlohmann::json(1));
  conf().set("web_max_connections_per_ip", nlohmann::json(2));
  conf().set("web_body_timeout_seconds", nlohmann::json(1));
  start("127.0.0.1", 0);
  const int port = channel->bound_address().port;
  ASSERT_NE(port, 0);
  int held[2];
  for (int& fd : held) {
    fd = connect_from("127.0.0.9", port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, "GET /api/health HTTP/1.1\r\n", 26, MSG_NOSIGNAL), 0);
  }
  const int extra = connect_from("127.0.0.9", port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(read_until_closed(extra).starts_with("HTTP/1.1 503 "));
  ::close(extra);
  // The unfinished heads are cut off after a second, answered with nothing.
  for (int fd : held) {
    EXPECT_EQ(read_until_closed(fd), "");
    ::close(fd);
  }
  // A whole head whose body never comes is cut off at the body's deadline, not the default minute.
  const int body = connect_from("127.0.0.1", port);
  ASSERT_GE(body, 0);
  const std::string head =
      "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n";
  ASSERT_GT(::send(body, head.data(), head.size(), MSG_NOSIGNAL), 0);
  const std::string got_after_body = read_until_closed(body);
  EXPECT_EQ(got_after_body.find("<still open>"), std::string::npos) << got_after_body;
  ::close(body);
}

TEST_F(WebChannelTest, ABusyLoopbackPortFailsWithoutFallBack) {
  start("127.0.0.1", 0);
  const int port = channel->bound_address().port;
  ASSERT_NE(port, 0);
  WebChannel second;
  conf().set("web_port", nlohmann::json(port));
  Result<void> result;
  const std::string log = captured_log([&] { result = second.startup(); });
  EXPECT_FALSE(result);
  // The message follows the interface language (English here).
  EXPECT_NE(log.find("is already in use"), std::string::npos) << log;
  EXPECT_EQ(log.find("Falling back"), std::string::npos) << log;
}

TEST_F(WebChannelTest, AnAddressThatIsGoneFallsBackToLoopback) {
  std::string log = captured_log([&] { start("10.254.254.254", 0); });
  // Documentation address space: not an address of this machine.
  ASSERT_NE(channel->bound_address().port, 0) << log;
  EXPECT_EQ(channel->bound_address().host, "127.0.0.1");
  EXPECT_NE(log.find("[WebChannel] Falling back to 127.0.0.1:0"), std::string::npos) << log;
}

TEST_F(WebChannelTest, RebindMovesTheServerAndReportsOnlyTheRequestedAddress) {
  start("127.0.0.1", 0);
  const int first = channel->bound_address().port;
  ASSERT_NE(first, 0);
  const int target = free_port();
  std::promise<void> moved;
  channel->rebind("127.0.0.1", target, [&] { moved.set_value(); });
  ASSERT_EQ(moved.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(channel->bound_address().port, target);
  auto health = get(target, "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(get(first, "/api/health"));

  // A target that cannot be bound keeps the console where it was; the callback never runs.
  std::atomic<bool> called{false};
  const uint64_t before = channel->server_generation_for_test();
  const std::string log = captured_log([&] {
    channel->rebind("10.254.254.254", target, [&] { called = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (channel->server_generation_for_test() == before &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_EQ(channel->bound_address().port, target) << log;
  EXPECT_NE(log.find("[WebChannel] Now listening on 127.0.0.1:" + std::to_string(target)),
            std::string::npos)
      << log;
  EXPECT_FALSE(called);
}

// An accept loop that gives up by itself (an unusual accept error) does not take the console
// down: the server is bound again on the same address.
TEST_F(WebChannelTest, AServerThatEndsByItselfIsStartedAgainOnTheSameAddress) {
  start("127.0.0.1", 0);
  const int port = channel->bound_address().port;
  ASSERT_NE(port, 0);
  const uint64_t before = channel->server_generation_for_test();
  const std::string log = captured_log([&] {
    channel->break_listener_for_test();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (channel->server_generation_for_test() == before &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_NE(log.find("[WebChannel] Restarting the console server on 127.0.0.1:" +
                     std::to_string(port)),
            std::string::npos)
      << log;
  EXPECT_EQ(channel->bound_address().port, port);
  auto health = get(port, "/api/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

Result<http::Response> post(int port, const std::string& path, std::string body,
                            http::Headers headers) {
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.body = std::move(body);
  request.headers = std::move(headers);
  return http::fetch(request);
}

TEST_F(WebChannelTest, SignedInUploadsAndCrossSiteRefusals) {
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Note.TXT\"\r\n"
      "Content-Type: text/plain\r\n\r\nhello upload\r\n--XyZ--\r\n";
  const http::Headers multipart = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};

  // Without a password: a foreign page's state change is refused before its body is read.
  start("127.0.0.1", 0);
  int port = channel->bound_address().port;
  ASSERT_NE(port, 0);
  http::Headers foreign = multipart;
  foreign.emplace_back("Origin", "https://evil.example");
  auto refused = post(port, "/upload", form, foreign);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto local = post(port, "/upload", form, multipart);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  EXPECT_NE(local->body.find("\"file_name\":\"Note.TXT\""), std::string::npos) << local->body;
  channel->stop();
  running.wait();

  // With a password: 401 until signed in, then the token works as a bearer header.
  conf().set("web_password", nlohmann::json("s3cret"));
  start("127.0.0.1", 0);
  port = channel->bound_address().port;
  ASSERT_NE(port, 0);
  auto anonymous = post(port, "/upload", form, multipart);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  auto login = post(port, "/auth/login", R"({"password": "s3cret"})",
                    {{"Content-Type", "application/json"}});
  ASSERT_TRUE(login);
  auto token = nlohmann::json::parse(login->body, nullptr, false).value("token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  EXPECT_NE(login->header("Set-Cookie").find("kiv_auth_token="), std::string::npos);
  http::Headers signed_in = multipart;
  signed_in.emplace_back("Authorization", "Bearer " + token);
  auto uploaded = post(port, "/upload", form, signed_in);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 200);
  EXPECT_NE(uploaded->body.find("\"status\":\"success\""), std::string::npos) << uploaded->body;
}

}  // namespace
}  // namespace kiv::web
