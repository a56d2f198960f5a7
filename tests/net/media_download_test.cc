#include "net/media_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/test_http_server.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::BodyWriter;
using testing_support::dir_entries;
using testing_support::FakeClock;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::write_text;

constexpr size_t kPiece = 64 * 1024;

// Streams `total` bytes of 'x' in 64 KiB pieces, optionally under a declared length.
HttpResponse streamed(uint64_t total, std::optional<size_t> declared = std::nullopt) {
  HttpResponse res;
  res.headers.emplace_back("Content-Type", "application/octet-stream");
  res.content_length = declared;
  res.stream = [total](BodyWriter& out) {
    const std::string piece(kPiece, 'x');
    for (uint64_t sent = 0; sent < total;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, total - sent));
      if (!out.write(std::string_view(piece).substr(0, n))) return;
      sent += n;
    }
  };
  return res;
}

// Counts the body bytes a sink was offered.
class CountingHandler final : public http::ResponseHandler {
 public:
  explicit CountingHandler(http::ResponseHandler& inner) : inner_(inner) {}
  bool on_head(const http::ResponseHead& head) noexcept override { return inner_.on_head(head); }
  bool on_data(std::string_view chunk) noexcept override {
    bytes += chunk.size();
    return inner_.on_data(chunk);
  }
  uint64_t bytes = 0;

 private:
  http::ResponseHandler& inner_;
};

// A guard that records what it was asked and refuses URLs containing "blocked".
class FakeGuard final : public OutboundUrlPolicy {
 public:
  explicit FakeGuard(bool on) : on_(on) {}
  bool enabled() const override { return on_; }
  Result<std::vector<std::string>> check(const std::string& url) const override {
    std::lock_guard lock(mutex_);
    checked_.push_back(url);
    if (url.find("blocked") != std::string::npos) {
      return fail(ErrorCode::kPermission, "URL resolves to a non-public address");
    }
    return std::vector<std::string>{};
  }
  std::vector<std::string> checked() const {
    std::lock_guard lock(mutex_);
    return checked_;
  }

 private:
  bool on_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> checked_;
};

class MediaDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET", "/image.png", [](const HttpRequest&, HttpResponse& res) {
      res = HttpResponse::text(200, std::string(200 * 1024, 'p'), "image/png");
    });
    server_.route("GET", "/redirect", [](const HttpRequest&, HttpResponse& res) {
      res.status = 302;
      res.headers.emplace_back("Location", "/image.png");
    });
    server_.route("GET", "/leave", [](const HttpRequest&, HttpResponse& res) {
      res.status = 302;
      res.headers.emplace_back("Location", "/blocked");
    });
    server_.route("GET", "/gone", [](const HttpRequest&, HttpResponse& res) {
      res = HttpResponse::text(404, "not here");
    });
    server_.route("GET", "/declared-30mb", [](const HttpRequest&, HttpResponse& res) {
      res = streamed(30'000'000, 30'000'000);
    });
    server_.route_prefix("GET", "/bytes/", [](const HttpRequest& req, HttpResponse& res) {
      res = streamed(std::stoull(req.path.substr(7)));  // chunked: no Content-Length
    });
    server_.route("GET", "/cut-midway", [](const HttpRequest&, HttpResponse& res) {
      res = streamed(256 * 1024, 1024 * 1024);  // the connection closes after a quarter
    });
    server_.route("GET", "/one-mib", [](const HttpRequest&, HttpResponse& res) {
      res = HttpResponse::text(200, std::string(1024 * 1024, 'm'), "application/octet-stream");
    });
  }

  TestHttpServer server_;
  TempDir dir_;
};

TEST_F(MediaDownloadTest, DownloadsToAPrivateFile) {
  fs::path dest = dir_.path() / "image.png";
  auto result = download_to_file(server_.url("/image.png"), dest);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->size, 200u * 1024);
  EXPECT_EQ(result->content_type, "image/png");
  EXPECT_EQ(read_text(dest), std::string(200 * 1024, 'p'));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"image.png"});

  auto bytes = download_bytes(server_.url("/redirect"));  // curl follows the redirect
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, std::string(200 * 1024, 'p'));
}

TEST_F(MediaDownloadTest, ByteCapWithoutContentLength) {
  struct Case {
    uint64_t body, cap;
    bool ok;
  } cases[] = {
      {1000, 1000, true},
      {1001, 1000, false},
      {MAX_IMAGE_BYTES + 1, MAX_IMAGE_BYTES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fs::path dest = dir_.path() / "out.bin";
    DownloadOptions options;
    options.max_bytes = c.cap;
    auto result = download_to_file(server_.url("/bytes/" + std::to_string(c.body)), dest, options);
    auto bytes = download_bytes(server_.url("/bytes/" + std::to_string(c.body)), options);
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->size, c.body);
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(bytes->size(), c.body);
      fs::remove(dest);
      continue;
    }
    ASSERT_FALSE(result);
    ASSERT_FALSE(bytes);
    for (const Error& error : {result.error(), bytes.error()}) {
      EXPECT_EQ(error.code, ErrorCode::kTooLarge);
      EXPECT_EQ(error.message, "media too large: over limit " + std::to_string(c.cap) + " bytes");
    }
    EXPECT_TRUE(dir_entries(dir_.path()).empty());  // neither the file nor a temporary one
  }
}

TEST_F(MediaDownloadTest, DeclaredLengthOverTheCapFailsBeforeTheBody) {
  fs::path dest = dir_.path() / "big.png";
  CappedFileSink sink(dest, MAX_IMAGE_BYTES);
  CountingHandler counter(sink);
  http::Request request;
  request.url = server_.url("/declared-30mb");
  auto transfer = http::perform(request, counter);
  auto result = sink.finish(transfer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::kTooLarge);
  EXPECT_EQ(result.error().message, "media too large: 30000000 bytes, limit 20971520");
  EXPECT_EQ(counter.bytes, 0u);
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
}

TEST_F(MediaDownloadTest, FailureMidwayKeepsTheOldFile) {
  struct Case {
    std::string path;
    ErrorCode code;
  } cases[] = {
      {"/cut-midway", ErrorCode::kNetwork},
      {"/gone", ErrorCode::kHttpStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::path dest = dir_.write("keep.bin", "old content");
    auto result = download_to_file(server_.url(c.path), dest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
    EXPECT_EQ(read_text(dest), "old content");
    EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"keep.bin"});
  }
  auto result = download_bytes(server_.url("/gone"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().http_status, 404);
}

TEST_F(MediaDownloadTest, TimeCapCountsFromTheHead) {
  // Every clock reading moves 4 s on: the head starts the 10 s cap at 0, chunks are checked at
  // 4, 8 and 12 s, and a 1 MiB body arrives in at least 16 chunks of at most 64 KiB.
  FakeClock clock(std::chrono::seconds(4));
  DownloadOptions options;
  options.clock = &clock;
  options.max_seconds = std::chrono::seconds(10);
  fs::path dest = dir_.path() / "slow.bin";
  auto result = download_to_file(server_.url("/one-mib"), dest, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::kTimeout);
  EXPECT_EQ(result.error().message, "media download took too long");
  EXPECT_TRUE(dir_entries(dir_.path()).empty());

  options.max_seconds = std::chrono::seconds(0);  // 0: no cap
  auto uncapped = download_to_file(server_.url("/one-mib"), dest, options);
  ASSERT_TRUE(uncapped) << uncapped.error().message;
  EXPECT_EQ(uncapped->size, 1024u * 1024);
}

TEST_F(MediaDownloadTest, GuardChecksEveryHopWhenOn) {
  struct Case {
    bool on;
    std::string path;
    bool ok;
    std::vector<std::string> checked;
  } cases[] = {
      {false, "/leave", false, {}},  // off: curl follows, nothing is checked
      {true, "/redirect", true, {"/redirect", "/image.png"}},
      {true, "/leave", false, {"/leave", "/blocked"}},
      {true, "/blocked", false, {"/blocked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeGuard guard(c.on);
    DownloadOptions options;
    options.guard = &guard;
    auto result = download_to_file(server_.url(c.path), dir_.path() / "guarded.png", options);
    EXPECT_EQ(result.has_value(), c.ok);
    std::vector<std::string> expected;
    for (const std::string& path : c.checked) expected.push_back(server_.url(path));
    EXPECT_EQ(guard.checked(), expected);
    if (c.on && !c.ok) {
      EXPECT_EQ(result.error().code, ErrorCode::kPermission);
      EXPECT_EQ(result.error().message, "URL resolves to a non-public address");
    }
    fs::remove(dir_.path() / "guarded.png");
  }
}

TEST_F(MediaDownloadTest, RemoveDownloadIgnoresWhatIsNotThere) {
  fs::path file = dir_.write("tmp.bin", "x");
  remove_download(file);
  EXPECT_FALSE(fs::exists(file));
  remove_download(file);  // missing: ignored
  remove_download("");    // empty: ignored
  fs::path busy = dir_.write("busy/inner.txt", "x").parent_path();
  remove_download(busy);  // a non-empty directory cannot go: logged, not raised
  EXPECT_TRUE(fs::exists(busy));
}

}  // namespace
}  // namespace kiv
