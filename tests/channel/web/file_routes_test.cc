// The console's file routes over real HTTP: uploads served back, workspace files confined to the
// allowed roots and kept away from the service's secret folder, signed preview links and the
// reveal route's refusal for requests that do not come straight from this machine.
#include "channel/web/api/file_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/workspace/project_store.h"
#include "channel/web/core/auth.h"
#include "channel/web/core/http_server.h"
#include "channel/web/core/route_table.h"
#include "channel/web/route_server.h"
#include "common/state_dir.h"
#include "config/config.h"
#include "net/http_client.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

// Percent-encodes every byte but unreserved characters and "/", for query values and paths.
std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class FileRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace());
    project_store::set_store_file_for_test(data_root_.root() / "projects.json");
    auto routes = std::make_shared<RouteTable>();
    register_file_routes(*routes);
    server_ = std::make_unique<RouteServer>(routes);
    ASSERT_TRUE(server_->ok());
  }

  void TearDown() override {
    server_.reset();
    project_store::set_store_file_for_test({});
  }

  fs::path workspace() const { return fs::canonical(data_root_.root()) / "workspace"; }
  fs::path home() const { return fs::canonical(data_root_.home()); }

  http::Response call(const std::string& method, const std::string& target, std::string body = {},
                      http::Headers headers = {}) {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    request.body = std::move(body);
    request.headers = std::move(headers);
    auto response = http::fetch(request);
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : http::Response{};
  }
  http::Response get(const std::string& target) { return call("GET", target); }
  http::Response get_file(const fs::path& path) {
    return get("/api/file?path=" + encode(path.string()));
  }

  testing_support::TempDataRoot data_root_;
  TempDir outside_;
  std::unique_ptr<RouteServer> server_;
};

TEST_F(FileRoutesTest, UploadsAreServedBack) {
  testing_support::write_text(workspace() / "tmp/web_1234.png", "png bytes");
  testing_support::write_text(workspace() / "tmp/batch/notes.txt", "notes");
  http::Response png = get("/uploads/web_1234.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, "png bytes");
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.header("Cache-Control"), "public, max-age=86400");
  http::Response nested = get("/uploads/batch/notes.txt");
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(nested.body, "notes");
}

TEST_F(FileRoutesTest, UploadsRefuseEscapes) {
  testing_support::write_text(workspace() / "private.txt", "private");
  testing_support::write_text(workspace() / "tmp/ok.txt", "ok");
  fs::create_symlink(workspace() / "private.txt", workspace() / "tmp/link.txt");
  for (const char* target : {"/uploads/..%2Fprivate.txt", "/uploads/batch/..%2F..%2Fprivate.txt",
                             "/uploads/link.txt", "/uploads/", "/uploads/missing.txt",
                             "/uploads/.%2Fok.txt", "/uploads/ok.txt?agent_id=nobody"}) {
    http::Response response = get(target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "") << target;
  }
  // A NUL in a path matches no route at all: the server's own not-found answer.
  EXPECT_EQ(get("/uploads/ok.txt%00.png").status, 404);
  EXPECT_EQ(get("/uploads/ok.txt").status, 200);
}

TEST_F(FileRoutesTest, ApiFileServesFilesBelowTheRoots) {
  const fs::path file = workspace() / "report – final.md";
  testing_support::write_text(file, "# report");
  http::Response response = get_file(file);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "# report");
  EXPECT_EQ(response.header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(response.header("Content-Disposition"),
            "inline; filename*=UTF-8''report%20%E2%80%93%20final.md");
  EXPECT_EQ(response.header("Cache-Control"), "no-cache");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.header("Content-Security-Policy"), "");
}

TEST_F(FileRoutesTest, ApiFileRefusals) {
  testing_support::write_text(workspace() / "a.txt", "a");
  const fs::path outside = outside_.write("outside.txt", "outside");
  fs::create_symlink(outside, workspace() / "escape.txt");
  fs::create_directories(workspace() / "sub");
  const std::string cases[] = {
      "/api/file?path=a.txt",                                               // relative
      "/api/file",                                                          // no path
      "/api/file?path=" + encode(outside.string()),                         // outside the roots
      "/api/file?path=" + encode((workspace() / "escape.txt").string()),    // link out
      "/api/file?path=" + encode((workspace() / "sub/../a.txt").string()),  // dot-dot
      "/api/file?path=" + encode((workspace() / "a.txt").string()) + "%00.png",  // NUL
      "/api/file?path=" + encode((workspace() / "sub").string()),                // a folder
      "/api/file?path=" + encode((workspace() / "missing.txt").string()),
  };
  for (const std::string& target : cases) {
    http::Response response = get(target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "") << target;
  }
  EXPECT_EQ(get_file(workspace() / "a.txt").status, 200);
}

TEST_F(FileRoutesTest, SecretFolderIsNeverServed) {
  // Even a serve root that contains the secret folder does not open it.
  conf().set("web_file_serve_root", json(home().string()));
  testing_support::write_text(home() / "notes.txt", "notes");
  testing_support::write_text(credentials_file_path(), "OPENAI_API_KEY=sk-secret");
  (void)create_auth_token();  // makes the console secret file
  ASSERT_TRUE(fs::exists(server_secret_path()));
  EXPECT_EQ(get_file(home() / "notes.txt").status, 200);
  for (const fs::path& secret : {credentials_file_path(), server_secret_path()}) {
    http::Response response = get_file(secret);
    EXPECT_EQ(response.status, 404) << secret;
    EXPECT_EQ(response.body, "");
  }
  // Nor through a link that leads into it.
  fs::create_symlink(credentials_file_path(), workspace() / "env-link");
  EXPECT_EQ(get_file(workspace() / "env-link").status, 404);
  EXPECT_FALSE(is_path_allowed(fs::canonical(secrets_dir())));
}

// A second name of a secret file (a hard link made in the workspace) is the secret itself.
TEST_F(FileRoutesTest, HardLinksToSecretsAreNeverServed) {
  (void)create_auth_token();  // makes the console secret file
  const fs::path secrets[] = {
      credentials_file_path(),           server_secret_path(), secrets_dir() / "mcp_oauth.json",
      data_root_.root() / "config.json", workspace() / ".env",
  };
  for (const fs::path& secret : secrets) {
    SCOPED_TRACE(secret.string());
    if (!fs::exists(secret)) testing_support::write_text(secret, "KEY=sk-leak");
    const fs::path link = workspace() / "shared" / "x.txt";
    fs::create_directories(link.parent_path());
    fs::create_hard_link(secret, link);
    const http::Response response = get_file(link);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(get(build_preview_url(link)).status, 404);
    fs::remove(link);
  }
  // An ordinary file with two names is served.
  testing_support::write_text(workspace() / "a.txt", "a");
  fs::create_hard_link(workspace() / "a.txt", workspace() / "b.txt");
  EXPECT_EQ(get_file(workspace() / "b.txt").body, "a");
}

TEST_F(FileRoutesTest, HomeIsNotARootByDefaultAndTheFileSystemRootAdmitsAll) {
  testing_support::write_text(home() / "notes.txt", "notes");
  const fs::path outside = outside_.write("outside.txt", "outside");
  EXPECT_EQ(get_file(home() / "notes.txt").status, 404);
  conf().set("web_file_serve_root", json("~"));
  EXPECT_EQ(get_file(home() / "notes.txt").status, 404);
  conf().set("web_file_serve_root", json("/"));
  EXPECT_EQ(get_file(home() / "notes.txt").status, 200);
  EXPECT_EQ(get_file(outside).body, "outside");
  testing_support::write_text(credentials_file_path(), "KEY=1");
  EXPECT_EQ(get_file(credentials_file_path()).status, 404);
}

TEST_F(FileRoutesTest, RecentProjectsAreServedAndPreviewable) {
  const fs::path page = outside_.write("site/index.html", "<p>hi</p>");
  EXPECT_EQ(get_file(page).status, 404);
  ASSERT_TRUE(project_store::set_project_dir("s1", (outside_.path() / "site").string()));
  EXPECT_EQ(get_file(page).status, 200);
  http::Response preview = get(build_preview_url(page));
  EXPECT_EQ(preview.status, 200);
  EXPECT_NE(preview.body.find("<p>hi</p>"), std::string::npos);
}

TEST_F(FileRoutesTest, PreviewServesTheFolderWithASandbox) {
  testing_support::write_text(workspace() / "site/index.html",
                              "<!doctype html><HTML><Head lang=en><title>t</title></head></HTML>");
  testing_support::write_text(workspace() / "site/style.css", "body{color:red}");
  testing_support::write_text(workspace() / "site/img/dot.svg", "<svg/>");
  const std::string url = build_preview_url(workspace() / "site/index.html");
  ASSERT_TRUE(url.starts_with("/preview/") && url.ends_with("/index.html")) << url;
  const std::string base = url.substr(0, url.rfind('/') + 1);

  http::Response html = get(url);
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.header("Content-Security-Policy"),
            "sandbox allow-scripts allow-popups allow-forms allow-modals");
  EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(html.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(html.body.starts_with("<!doctype html><HTML><Head lang=en><style>")) << html.body;
  EXPECT_NE(html.body.find("</script><title>t</title>"), std::string::npos);

  http::Response css = get(base + "style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("Content-Security-Policy"), "");

  http::Response svg = get(base + "img/dot.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("Content-Security-Policy"), std::string(kSandboxPolicy));
}

TEST_F(FileRoutesTest, PreviewRefusals) {
  testing_support::write_text(workspace() / "site/index.html", "<p>page</p>");
  testing_support::write_text(workspace() / "other/index.html", "<p>other</p>");
  testing_support::write_text(workspace() / "top.txt", "top");
  const fs::path outside_page = outside_.write("page.html", "<p>out</p>");
  const std::string url = build_preview_url(workspace() / "site/index.html");
  const std::string token = url.substr(9, url.rfind('/') - 9);
  const std::string other_url = build_preview_url(workspace() / "other/index.html");
  const std::string other_token = other_url.substr(9, other_url.rfind('/') - 9);

  std::string tampered = token;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // The other folder's body with this folder's expiry and signature.
  const std::string swapped =
      other_token.substr(0, other_token.find('.')) + token.substr(token.find('.'));
  testing_support::FakeClock epoch;  // wall time 1970: the link expired long ago
  const std::string expired = build_preview_url(workspace() / "site/index.html", epoch);
  const std::string outside_url =
      "/preview/" +
      make_preview_token(outside_.path(),
                         std::chrono::system_clock::now() + std::chrono::hours(1)) +
      "/page.html";

  const std::string cases[] = {
      "/preview/" + tampered + "/index.html",
      "/preview/" + swapped + "/index.html",
      expired,
      outside_url,
      "/preview/" + token + "/..%2Ftop.txt",
      "/preview/" + token + "/..%2Fother%2Findex.html",
      "/preview/" + token + "/.%2Findex.html",
      "/preview/" + token + "/",
      "/preview/" + token,
      "/preview/garbage/index.html",
      "/preview/" + token + "/missing.html",
  };
  for (const std::string& target : cases) {
    http::Response response = get(target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "") << target;
  }
  EXPECT_EQ(get(url).status, 200);
}

TEST_F(FileRoutesTest, PreviewLinksDieWithTheSecretFile) {
  testing_support::write_text(workspace() / "index.html", "<p>page</p>");
  const std::string url = build_preview_url(workspace() / "index.html");
  EXPECT_EQ(get(url).status, 200);
  EXPECT_EQ(get(url).status, 200);  // the same secret on the next read
  fs::remove(server_secret_path());
  EXPECT_EQ(get(url).status, 404);
  EXPECT_EQ(get(build_preview_url(workspace() / "index.html")).status, 200);
}

TEST_F(FileRoutesTest, RevealOnlyForThisMachine) {
  testing_support::write_text(workspace() / "a.txt", "a");
  const std::string body = json{{"path", (workspace() / "a.txt").string()}}.dump();
  const http::Headers cases[] = {
      {{"Content-Type", "application/json"}, {"X-Forwarded-For", "127.0.0.1"}},  // a local proxy
      {{"Content-Type", "application/json"}},  // straight, but no desktop in this environment
  };
  for (const http::Headers& headers : cases) {
    http::Response response = call("POST", "/api/file/reveal", body, headers);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.header("Content-Type").starts_with("application/json"));
    EXPECT_EQ(json::parse(response.body, nullptr, false),
              (json{{"status", "error"}, {"message", "Only available on this machine"}}));
  }
}

TEST(PreviewAdditionsTest, InsertionPoint) {
  const std::string added = insert_preview_additions("");
  ASSERT_TRUE(added.starts_with("<style>") && added.ends_with("</script>"));
  const struct {
    std::string in;
    size_t at;  // where the additions go
  } cases[] = {
      {"<p>fragment</p>", 0},
      {"<html lang=en><body>x</body></html>", 14},
      {"<HEAD>x", 6},
      {"<header>no</header><head>", 25},
      {"<!-- c --><html><head id=h>", 27},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insert_preview_additions(c.in), c.in.substr(0, c.at) + added + c.in.substr(c.at))
        << c.in;
  }
}

TEST(ContentTypeTest, GuessedFromTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.PNG", "image/png"},
      {"dir.d/page.html", "text/html; charset=utf-8"},
      {"x.svg", "image/svg+xml"},
      {"archive.tar.unknown", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"clip.mp4", "video/mp4"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(guess_content_type(name), type) << name;
}

TEST(PreviewTokenTest, DecodeErrors) {
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::string token = make_preview_token("/some/folder", expires);
  auto folder = decode_preview_token(token);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, fs::path("/some/folder"));
  EXPECT_EQ(decode_preview_token("abc").error().message, "Malformed preview token");
  EXPECT_EQ(decode_preview_token(".1.abc").error().message, "Malformed preview token");
  EXPECT_EQ(decode_preview_token(token + "0").error().message, "Bad preview token signature");
  EXPECT_EQ(decode_preview_token(make_preview_token("/a/../b", expires)).error().message,
            "Malformed preview token");
  testing_support::FakeClock clock;
  clock.advance(std::chrono::duration_cast<testing_support::FakeClock::Duration>(
      expires.time_since_epoch() + std::chrono::seconds(1)));
  EXPECT_EQ(decode_preview_token(token, clock).error().message, "Expired preview token");
}

}  // namespace
}  // namespace kiv::web
