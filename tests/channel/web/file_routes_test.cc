// The console's file routes over real HTTP: uploads served back, workspace files confined to the
// allowed roots and kept away from the service's secret folder, signed preview links and the
// reveal route's refusal for requests that do not come straight from this machine.
#include "channel/web/api/file_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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
  // Each byte that is not kept becomes "%" plus two upper-case hex digits, the high nibble from c
  // >> 4 and the low one from c & 15: a space gives "%20" and the en dash (UTF-8 bytes E2 80 93)
  // gives "%E2%80%93". Reading the text as unsigned char keeps bytes above 127 in range for
  // isalnum and for the table.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // "/" and "." pass through unchanged, so a whole absolute path keeps its separators and a
    // "sub/../a.txt" reaches the server with its dot-dot intact, as the refusal cases need.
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

// Each test gets a fresh temporary data root, a second temporary folder outside every root, and a
// RouteServer that serves only the file routes on a real loopback port.
class FileRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace folder is made first because workspace() calls fs::canonical, which throws for
    // a path that does not exist.
    fs::create_directories(workspace());
    // Points the project store at a file inside this test's data root, so projects registered here
    // stay with this test; TearDown clears the override with an empty path.
    project_store::set_store_file_for_test(data_root_.root() / "projects.json");
    auto routes = std::make_shared<RouteTable>();
    // Only the file routes are in the table, so any other target gets the server's own not-found
    // answer.
    register_file_routes(*routes);
    server_ = std::make_unique<RouteServer>(routes);
    // An ASSERT in SetUp stops the test body from running when the server failed to start.
    ASSERT_TRUE(server_->ok());
  }

  void TearDown() override {
    // Teardown undoes SetUp in reverse order: the server goes before the store override it may
    // read is cleared.
    server_.reset();
    project_store::set_store_file_for_test({});
  }

  // Canonical form resolves any link in the temporary folder's own path, so the paths the tests
  // send are already resolved and the expectations do not hinge on how the temp folder was
  // reached.
  fs::path workspace() const { return fs::canonical(data_root_.root()) / "workspace"; }
  fs::path home() const { return fs::canonical(data_root_.home()); }

  // Builds the absolute URL from the server's bound port. A transport failure is recorded as a
  // non-fatal failure and an empty Response is returned, so the test goes on to fail its status
  // checks rather than crash on a missing value.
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
    // The absolute path goes percent-encoded into the path query parameter: "/w/report – final.md"
    // becomes "/w/report%20%E2%80%93%20final.md".
    return get("/api/file?path=" + encode(path.string()));
  }

  // data_root_ supplies root() and home(); outside_ is a separate temporary folder that lies under
  // no serve root unless a test makes it one.
  testing_support::TempDataRoot data_root_;
  TempDir outside_;
  std::unique_ptr<RouteServer> server_;
};

TEST_F(FileRoutesTest, UploadsAreServedBack) {
  // Uploads live under workspace/tmp, and "/uploads/<name>" is expected to serve
  // workspace/tmp/<name>, subfolders included.
  testing_support::write_text(workspace() / "tmp/web_1234.png", "png bytes");
  testing_support::write_text(workspace() / "tmp/batch/notes.txt", "notes");
  http::Response png = get("/uploads/web_1234.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, "png bytes");
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  // An attachment is the user's own: never kept by a shared cache.
  EXPECT_EQ(png.header("Cache-Control"), "private, max-age=86400");
  // A file one folder deeper under tmp is served by its relative path as well.
  http::Response nested = get("/uploads/batch/notes.txt");
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(nested.body, "notes");
}

TEST_F(FileRoutesTest, UploadsRefuseEscapes) {
  testing_support::write_text(workspace() / "private.txt", "private");
  testing_support::write_text(workspace() / "tmp/ok.txt", "ok");
  // The link stays inside the workspace yet leads out of tmp; the request through it is still
  // refused, so the upload route is confined to tmp itself.
  fs::create_symlink(workspace() / "private.txt", workspace() / "tmp/link.txt");
  // Slashes are written as %2F so each dot-dot stays inside the request target. The cases are
  // dot-dot escapes, a link out of tmp, the bare folder, a missing file, a "./" prefix, and a
  // valid name with an extra query parameter.
  for (const char* target : {"/uploads/..%2Fprivate.txt", "/uploads/batch/..%2F..%2Fprivate.txt",
                             "/uploads/link.txt", "/uploads/", "/uploads/missing.txt",
                             "/uploads/.%2Fok.txt", "/uploads/ok.txt?agent_id=nobody"}) {
    http::Response response = get(target);
    EXPECT_EQ(response.status, 404) << target;
    // Every refusal is the same 404 with an empty body, so the answer does not tell a missing file
    // from a refused one.
    EXPECT_EQ(response.body, "") << target;
  }
  // A NUL in a path matches no route at all: the server's own not-found answer.
  EXPECT_EQ(get("/uploads/ok.txt%00.png").status, 404);
  // The same file by its plain name is served, so each refusal above comes from the form of the
  // target, not from the file.
  EXPECT_EQ(get("/uploads/ok.txt").status, 200);
}

TEST_F(FileRoutesTest, ApiFileServesFilesBelowTheRoots) {
  // A name with spaces and a non-ASCII dash exercises encoding both in the request and in
  // Content-Disposition.
  const fs::path file = workspace() / "report – final.md";
  testing_support::write_text(file, "# report");
  http::Response response = get_file(file);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "# report");
  EXPECT_EQ(response.header("Content-Type"), "text/markdown; charset=utf-8");
  // The RFC 5987 form: the name's UTF-8 bytes are percent-encoded, each space as %20 and the dash
  // as %E2%80%93.
  EXPECT_EQ(response.header("Content-Disposition"),
            "inline; filename*=UTF-8''report%20%E2%80%93%20final.md");
  EXPECT_EQ(response.header("Cache-Control"), "no-cache");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  // A file served through /api/file is expected to carry no Content-Security-Policy, unlike the
  // HTML of a preview.
  EXPECT_EQ(response.header("Content-Security-Policy"), "");
}

TEST_F(FileRoutesTest, ApiFileRefusals) {
  testing_support::write_text(workspace() / "a.txt", "a");
  // The file is written in the outside folder, and the returned path is its location there.
  const fs::path outside = outside_.write("outside.txt", "outside");
  fs::create_symlink(outside, workspace() / "escape.txt");
  fs::create_directories(workspace() / "sub");
  // Each case must get an empty 404. The last one names a file that does not exist, so an absent
  // file is indistinguishable from a refused one.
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
  // The control: the same file by its plain absolute path is served.
  EXPECT_EQ(get_file(workspace() / "a.txt").status, 200);
}

TEST_F(FileRoutesTest, SecretFolderIsNeverServed) {
  // Even a serve root that contains the secret folder does not open it.
  conf().set("web_file_serve_root", json(home().string()));
  testing_support::write_text(home() / "notes.txt", "notes");
  testing_support::write_text(credentials_file_path(), "OPENAI_API_KEY=sk-secret");
  (void)create_auth_token();  // makes the console secret file
  // Asserting the console secret exists makes the 404 below a refusal rather than an absent file.
  ASSERT_TRUE(fs::exists(server_secret_path()));
  // An ordinary file under the same root is served, which shows the new root is in effect.
  EXPECT_EQ(get_file(home() / "notes.txt").status, 200);
  for (const fs::path& secret : {credentials_file_path(), server_secret_path()}) {
    http::Response response = get_file(secret);
    EXPECT_EQ(response.status, 404) << secret;
    EXPECT_EQ(response.body, "");
  }
  // Nor through a link that leads into it.
  fs::create_symlink(credentials_file_path(), workspace() / "env-link");
  EXPECT_EQ(get_file(workspace() / "env-link").status, 404);
  // Asks the allow check directly about the resolved secrets folder, apart from any route.
  EXPECT_FALSE(is_path_allowed(fs::canonical(secrets_dir())));
}

// A second name of a secret file (a hard link made in the workspace) is the secret itself.
TEST_F(FileRoutesTest, HardLinksToSecretsAreNeverServed) {
  (void)create_auth_token();  // makes the console secret file
  // The list covers the credentials file, the console secret, an OAuth store in the secrets
  // folder, the data root's config.json and a .env in the workspace; any not already present is
  // written with dummy content.
  const fs::path secrets[] = {
      credentials_file_path(),           server_secret_path(), secrets_dir() / "mcp_oauth.json",
      data_root_.root() / "config.json", workspace() / ".env",
  };
  for (const fs::path& secret : secrets) {
    SCOPED_TRACE(secret.string());
    if (!fs::exists(secret)) testing_support::write_text(secret, "KEY=sk-leak");
    // One link name is reused each round and removed at the end of the loop, since
    // create_hard_link fails on a name that already exists.
    const fs::path link = workspace() / "shared" / "x.txt";
    fs::create_directories(link.parent_path());
    // A hard link has no symlink to resolve and sits at an ordinary workspace path, so the
    // expected refusal cannot come from the link's name or location.
    fs::create_hard_link(secret, link);
    const http::Response response = get_file(link);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "");
    // The preview route must refuse the same link as /api/file does.
    EXPECT_EQ(get(build_preview_url(link)).status, 404);
    fs::remove(link);
  }
  // An ordinary file with two names is served.
  testing_support::write_text(workspace() / "a.txt", "a");
  // An ordinary file with a second hard link is served, so a link count above one is not by itself
  // a reason to refuse.
  fs::create_hard_link(workspace() / "a.txt", workspace() / "b.txt");
  EXPECT_EQ(get_file(workspace() / "b.txt").body, "a");
}

TEST_F(FileRoutesTest, HomeIsNotARootByDefaultAndTheFileSystemRootAdmitsAll) {
  testing_support::write_text(home() / "notes.txt", "notes");
  const fs::path outside = outside_.write("outside.txt", "outside");
  // By default home is not a root.
  EXPECT_EQ(get_file(home() / "notes.txt").status, 404);
  conf().set("web_file_serve_root", json("~"));
  // A root of "~" still leaves the home file refused.
  EXPECT_EQ(get_file(home() / "notes.txt").status, 404);
  // A root of "/" admits every path, including the outside folder.
  conf().set("web_file_serve_root", json("/"));
  EXPECT_EQ(get_file(home() / "notes.txt").status, 200);
  EXPECT_EQ(get_file(outside).body, "outside");
  testing_support::write_text(credentials_file_path(), "KEY=1");
  // Even under "/", the credentials file stays refused.
  EXPECT_EQ(get_file(credentials_file_path()).status, 404);
}

TEST_F(FileRoutesTest, RecentProjectsAreServedAndPreviewable) {
  const fs::path page = outside_.write("site/index.html", "<p>hi</p>");
  // The outside page is refused until its folder is registered as a project directory for "s1";
  // after that, both /api/file and the preview route serve it.
  EXPECT_EQ(get_file(page).status, 404);
  ASSERT_TRUE(project_store::set_project_dir("s1", (outside_.path() / "site").string()));
  EXPECT_EQ(get_file(page).status, 200);
  http::Response preview = get(build_preview_url(page));
  EXPECT_EQ(preview.status, 200);
  EXPECT_NE(preview.body.find("<p>hi</p>"), std::string::npos);
}

TEST_F(FileRoutesTest, PreviewServesTheFolderWithASandbox) {
  // Upper- and mixed-case tags with an attribute on head check that the insertion point is found
  // regardless of case.
  testing_support::write_text(workspace() / "site/index.html",
                              "<!doctype html><HTML><Head lang=en><title>t</title></head></HTML>");
  testing_support::write_text(workspace() / "site/style.css", "body{color:red}");
  testing_support::write_text(workspace() / "site/img/dot.svg", "<svg/>");
  const std::string url = build_preview_url(workspace() / "site/index.html");
  // A link has the shape "/preview/<token>/<page>". base keeps everything up to the last slash, so
  // a sibling file is addressed under the same token.
  ASSERT_TRUE(url.starts_with("/preview/") && url.ends_with("/index.html")) << url;
  const std::string base = url.substr(0, url.rfind('/') + 1);

  http::Response html = get(url);
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.header("Content-Type"), "text/html; charset=utf-8");
  // HTML runs in a sandbox that allows scripts, popups, forms and modals.
  EXPECT_EQ(html.header("Content-Security-Policy"),
            "sandbox allow-scripts allow-popups allow-forms allow-modals");
  EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(html.header("Cache-Control"), "no-cache");
  EXPECT_EQ(html.header("Referrer-Policy"), "no-referrer");
  // The additions (a style element up to a closing script tag) go right after the head tag and
  // before the title; the markup around them is unchanged.
  EXPECT_TRUE(html.body.starts_with("<!doctype html><HTML><Head lang=en><style>")) << html.body;
  EXPECT_NE(html.body.find("</script><title>t</title>"), std::string::npos);

  http::Response css = get(base + "style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  // A stylesheet gets no sandbox policy.
  EXPECT_EQ(css.header("Content-Security-Policy"), "");
  EXPECT_EQ(css.header("Referrer-Policy"), "no-referrer");

  http::Response svg = get(base + "img/dot.svg");
  EXPECT_EQ(svg.status, 200);
  // SVG can carry script just as HTML can, so it gets the same sandbox policy.
  EXPECT_EQ(svg.header("Content-Security-Policy"), std::string(kSandboxPolicy));
}

TEST_F(FileRoutesTest, PreviewRefusals) {
  testing_support::write_text(workspace() / "site/index.html", "<p>page</p>");
  testing_support::write_text(workspace() / "other/index.html", "<p>other</p>");
  testing_support::write_text(workspace() / "top.txt", "top");
  const fs::path outside_page = outside_.write("page.html", "<p>out</p>");
  const std::string url = build_preview_url(workspace() / "site/index.html");
  // The token lies between "/preview/" (9 characters) and the last slash: for
  // "/preview/abc.def/index.html" the last slash is at 16, so substr(9, 7) yields "abc.def".
  const std::string token = url.substr(9, url.rfind('/') - 9);
  const std::string other_url = build_preview_url(workspace() / "other/index.html");
  const std::string other_token = other_url.substr(9, other_url.rfind('/') - 9);

  std::string tampered = token;
  // Flipping the last character between '0' and '1' always changes it, so the token no longer
  // matches its signature.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // The other folder's body with this folder's expiry and signature.
  const std::string swapped =
      other_token.substr(0, other_token.find('.')) + token.substr(token.find('.'));
  testing_support::FakeClock epoch;  // wall time 1970: the link expired long ago
  const std::string expired_page = build_preview_url(workspace() / "site/index.html", epoch);
  // What the expired page would load itself (its page is renewed instead: see below).
  const std::string expired = expired_page.substr(0, expired_page.rfind('/')) + "/style.css";
  // The stylesheet exists, so the refusal of the expired stylesheet link comes from expiry alone.
  testing_support::write_text(workspace() / "site/style.css", "p{}");
  // A correctly signed token for a folder under no root is still refused.
  const std::string outside_url =
      "/preview/" +
      make_preview_token(outside_.path(), "page.html",
                         std::chrono::system_clock::now() + std::chrono::hours(1)) +
      "/page.html";

  // The cases also cover escapes and a "./" prefix inside a valid token folder (slashes encoded as
  // %2F), an empty page, no page at all, a token that cannot be decoded, and a file that does not
  // exist.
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
  // The control: the untouched link is served.
  EXPECT_EQ(get(url).status, 200);
}

TEST_F(FileRoutesTest, PreviewLinksDieWithTheSecretFile) {
  testing_support::write_text(workspace() / "index.html", "<p>page</p>");
  const std::string url = build_preview_url(workspace() / "index.html");
  EXPECT_EQ(get(url).status, 200);
  EXPECT_EQ(get(url).status, 200);  // the same secret on the next read
  // Deleting the secret file invalidates every link signed with it.
  fs::remove(server_secret_path());
  EXPECT_EQ(get(url).status, 404);
  // A link built after the deletion is served again.
  EXPECT_EQ(get(build_preview_url(workspace() / "index.html")).status, 200);
}

// With a console password the page a link names opens only for a signed-in console (its frame or a
// new tab carries the cookie); what the page loads itself comes from a sandboxed frame without the
// cookie and rides on the token alone. No token reaches a store, signed in or not.
TEST_F(FileRoutesTest, PreviewPageAsksForSignInWhenAPasswordIsSet) {
  testing_support::write_text(workspace() / "report.html", "<p>the report</p>");
  testing_support::write_text(workspace() / "style.css", "p{}");
  // A store file; it must be refused in every form below.
  testing_support::write_text(workspace() / "memory/long-term/index.db", "SQLite format 3");
  conf().set("web_password", json("correct horse"));
  const std::string url = build_preview_url(workspace() / "report.html");
  const std::string base = url.substr(0, url.rfind('/') + 1);
  // A cookie carrying a fresh auth token stands for a signed-in console.
  const http::Headers signed_in = {
      {"Cookie", std::string(kAuthCookieName) + "=" + create_auth_token()}};

  const http::Response anonymous = get(url);
  // Without the cookie, the page answers 401 and none of its content leaks.
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body.find("the report"), std::string::npos);
  const http::Response page = call("GET", url, {}, signed_in);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("the report"), std::string::npos);
  // A sub-resource of the page is served on the token alone, with no cookie.
  EXPECT_EQ(get(base + "style.css").body, "p{}");
  for (const http::Headers& headers : {http::Headers{}, signed_in}) {
    // The store is refused whether its path arrives as plain segments or with encoded slashes,
    // with or without the cookie.
    for (const char* store : {"memory/long-term/index.db", "memory%2Flong-term%2Findex.db"}) {
      const http::Response response = call("GET", base + store, {}, headers);
      EXPECT_EQ(response.status, 404) << store;
      EXPECT_EQ(response.body, "") << store;
    }
  }
  // A name that must be percent-encoded in the link is the same page.
  testing_support::write_text(workspace() / "my report – v2.html", "<p>second</p>");
  const std::string encoded = build_preview_url(workspace() / "my report – v2.html");
  // The link must really percent-encode the space; otherwise this case would not test decoding the
  // page name before it is compared with the signed page.
  ASSERT_NE(encoded.find("%20"), std::string::npos) << encoded;
  EXPECT_EQ(get(encoded).status, 401);
  EXPECT_EQ(call("GET", encoded, {}, signed_in).status, 200);
  // Without a password the console is open to whoever reaches it, and so is the page.
  conf().set("web_password", json(""));
  EXPECT_EQ(get(url).status, 200);
}

// A link outlives its token only through the console: the expired page, asked for by a signed-in
// console, is sent on to a fresh link of the same page; without sign-in it is refused, and what
// the page loads itself expires with its token.
TEST_F(FileRoutesTest, AnExpiredPageIsRenewedOnlyForASignedInConsole) {
  testing_support::write_text(workspace() / "site/index.html", "<p>page</p>");
  testing_support::write_text(workspace() / "site/style.css", "p{}");
  conf().set("web_password", json("correct horse"));
  const http::Headers signed_in = {
      {"Cookie", std::string(kAuthCookieName) + "=" + create_auth_token()}};
  testing_support::FakeClock epoch;  // wall time 1970: the link expired long ago
  const std::string expired = build_preview_url(workspace() / "site/index.html", epoch);
  const std::string expired_base = expired.substr(0, expired.rfind('/') + 1);

  // Expired, without the cookie: the page answers 401, and its sub-resources answer 404 with or
  // without the cookie.
  EXPECT_EQ(get(expired).status, 401);
  EXPECT_EQ(get(expired_base + "style.css").status, 404);
  EXPECT_EQ(call("GET", expired_base + "style.css", {}, signed_in).status, 404);

  const http::Response renewed = call("GET", expired, {}, signed_in);
  // no-referrer keeps the browser from sending this URL, expired token included, as the Referer of
  // the redirected request.
  EXPECT_EQ(renewed.status, 302);
  EXPECT_EQ(renewed.header("Referrer-Policy"), "no-referrer");
  const std::string fresh = renewed.header("Location");
  ASSERT_TRUE(fresh.starts_with("/preview/") && fresh.ends_with("/index.html")) << fresh;
  // The redirect carries a new token; the page under it still needs the cookie, while its
  // sub-resources ride on the token alone.
  EXPECT_NE(fresh, expired);
  EXPECT_EQ(call("GET", fresh, {}, signed_in).status, 200);
  EXPECT_EQ(get(fresh).status, 401);
  EXPECT_EQ(get(fresh.substr(0, fresh.rfind('/') + 1) + "style.css").body, "p{}");
}

// Whatever folder a token covers, it never reaches the service's stores, state files, dot files
// and dot folders or secrets, directly or through a link; the rest of the folder stays served.
TEST_F(FileRoutesTest, PreviewsNeverCoverWhatTheServiceKeepsForItself) {
  // With the data root as serve root, home, workspace and root-level files all fall under one
  // root, so only the rules for the service's own files decide.
  conf().set("web_file_serve_root", json(data_root_.root().string()));
  const fs::path ws = workspace();
  const fs::path root = fs::canonical(data_root_.root());
  const char* workspace_files[] = {
      "index.html",
      "notes.txt",
      "memory/2024-05-01.md",
      "memory/long-term/index.db",
      "memory/long-term/index.db-wal",
      "memory/long-term/index.db-shm",
      "memory/long-term/notes.md",
      "agents/team.json",
      "system/models.json",
      "scheduler/tasks.json",
      "guests/g1/profile.json",
      "projects.json",
      "session_prefs.json",
      "mcp.json",
      ".env",
      ".git/config",
      "exports/data.sqlite3",
      "exports/old.db-journal",
      "exports/Cache.DB",
      "site/.hidden/x.css",
      "site/page.html",
      "site/memory/long-term/x.txt",
  };
  for (const char* rel : workspace_files) testing_support::write_text(ws / rel, "content");
  testing_support::write_text(home() / ".ssh/id_ed25519", "key");
  testing_support::write_text(home() / ".config/app/page.html", "<p>dot</p>");
  testing_support::write_text(home() / "photos/page.html", "<p>photos</p>");
  testing_support::write_text(root / "run.log", "log");
  if (!fs::exists(root / "config.json")) testing_support::write_text(root / "config.json", "{}");
  testing_support::write_text(credentials_file_path(), "KEY=1");
  // A symlink to a store and one to a dot folder; both must be refused where they are reached.
  fs::create_symlink(ws / "memory/long-term/index.db", ws / "chart.png");
  fs::create_symlink(ws / ".git", ws / "git");

  const auto base_of = [](const std::string& url) { return url.substr(0, url.rfind('/') + 1); };
  const std::string ws_base = base_of(build_preview_url(ws / "index.html"));
  const std::string site_base = base_of(build_preview_url(ws / "site/page.html"));
  const std::string store_base = base_of(build_preview_url(ws / "memory/long-term/notes.md"));
  // page.html does not exist at the root; building a link does not need the page, and the link's
  // base still covers the folder.
  const std::string root_base = base_of(build_preview_url(root / "page.html"));
  const std::string home_base = base_of(build_preview_url(home() / "photos/page.html"));
  // These expectations show that the rules go by the file, not by the token's folder. The
  // workspace's own memory folder is served while memory/long-term is a store. Names ending in
  // .db, -wal, -shm, .sqlite3 or .db-journal are refused, with .DB matched regardless of case. Dot
  // files and dot folders are refused, even in home. A token whose folder is the store covers
  // nothing inside it.
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {ws_base + "index.html", 200},
      {ws_base + "notes.txt", 200},
      {ws_base + "memory/2024-05-01.md", 200},
      {ws_base + "memory/long-term/index.db", 404},
      {ws_base + "memory/long-term/index.db-wal", 404},
      {ws_base + "memory/long-term/index.db-shm", 404},
      {ws_base + "memory/long-term/notes.md", 404},
      {ws_base + "agents/team.json", 404},
      {ws_base + "system/models.json", 404},
      {ws_base + "scheduler/tasks.json", 404},
      {ws_base + "guests/g1/profile.json", 404},
      {ws_base + "projects.json", 404},
      {ws_base + "session_prefs.json", 404},
      {ws_base + "mcp.json", 404},
      {ws_base + ".env", 404},
      {ws_base + ".git/config", 404},
      {ws_base + "git/config", 404},  // a link into a dot folder
      {ws_base + "chart.png", 404},   // a link to a store
      {ws_base + "exports/data.sqlite3", 404},
      {ws_base + "exports/old.db-journal", 404},
      {ws_base + "exports/Cache.DB", 404},
      {site_base + "page.html", 200},
      {site_base + ".hidden/x.css", 404},
      {site_base + "memory/long-term/x.txt", 200},  // only the workspace's own memory is state
      {store_base + "index.db", 404},
      {store_base + "notes.md", 404},
      {root_base + "run.log", 404},
      {root_base + "config.json", 404},
      {root_base + "home/.ssh/id_ed25519", 404},
      {root_base + "home/.kiv/.env", 404},
      {root_base + "workspace/notes.txt", 200},
      {root_base + "workspace/agents/team.json", 404},
      {home_base + "page.html", 200},
      {base_of(build_preview_url(home() / ".config/app/page.html")) + "page.html", 404},
  };
  for (const auto& c : cases) {
    const http::Response response = get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    // Only refusals have their bodies checked, and each must be empty.
    if (c.status == 404) EXPECT_EQ(response.body, "") << c.target;
  }
}

// A link lives minutes, as the setting says (15 when it is absent or makes no sense).
TEST(PreviewTokenTest, LifetimeFollowsTheSetting) {
  // The test owns its data root, so the settings it writes stay within it.
  testing_support::TempDataRoot data_root;
  const struct {
    std::optional<json> setting;
    std::chrono::minutes valid_for;
  } cases[] = {
      {std::nullopt, std::chrono::minutes(15)}, {json(2), std::chrono::minutes(2)},
      {json(0), std::chrono::minutes(15)},      {json(-5), std::chrono::minutes(15)},
      {json("abc"), std::chrono::minutes(15)},
  };
  for (const auto& c : cases) {
    // Only present settings are written. The absent case comes first, before any value is set, so
    // it sees the default rather than a value left by an earlier case.
    if (c.setting) conf().set("web_preview_link_minutes", *c.setting);
    testing_support::FakeClock clock;
    // The folder need not exist; the token only names it.
    const std::string url = build_preview_url("/some/folder/page.html", clock);
    const std::string token = url.substr(9, url.rfind('/') - 9);
    // Valid one second before the limit and expired at it: with 2, the token is valid at 119 s and
    // expired at 120 s; with 0, -5 or "abc", it is valid at 899 s and expired at 900 s.
    clock.advance(c.valid_for - std::chrono::seconds(1));
    EXPECT_TRUE(decode_preview_token(token, clock)) << c.valid_for.count();
    clock.advance(std::chrono::seconds(1));
    const auto expired = decode_preview_token(token, clock);
    ASSERT_FALSE(expired) << c.valid_for.count();
    EXPECT_EQ(expired.error().message, "Expired preview token");
  }
}

TEST_F(FileRoutesTest, RevealOnlyForThisMachine) {
  testing_support::write_text(workspace() / "a.txt", "a");
  // The body names a file that exists in the workspace, so the refusal does not come from the
  // path.
  const std::string body = json{{"path", (workspace() / "a.txt").string()}}.dump();
  // An X-Forwarded-For header marks the request as relayed, so it is refused even though it comes
  // from loopback; the direct request is refused here too, because this environment has no
  // desktop.
  const http::Headers cases[] = {
      {{"Content-Type", "application/json"}, {"X-Forwarded-For", "127.0.0.1"}},  // a local proxy
      {{"Content-Type", "application/json"}},  // straight, but no desktop in this environment
  };
  for (const http::Headers& headers : cases) {
    http::Response response = call("POST", "/api/file/reveal", body, headers);
    // A refusal arrives as HTTP 200 with a JSON error body, not as an error status.
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.header("Content-Type").starts_with("application/json"));
    EXPECT_EQ(json::parse(response.body, nullptr, false),
              (json{{"status", "error"}, {"message", "Only available on this machine"}}));
  }
}

TEST(PreviewAdditionsTest, InsertionPoint) {
  // With empty input the result is the additions alone: a style element first, a script element
  // last.
  const std::string added = insert_preview_additions("");
  ASSERT_TRUE(added.starts_with("<style>") && added.ends_with("</script>"));
  // at is the offset the additions go in at. "<html lang=en>" is 14 characters, so without a head
  // they follow the html tag; "<header>no</header>" (19) is not mistaken for head, so they go
  // after "<head>" at 25; the comment (10), "<html>" (6) and "<head id=h>" (11) give 27; a
  // fragment with neither tag starts at 0.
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
  // The extension matches regardless of case and only the last one counts; a dot in a folder name
  // is ignored; a name without an extension, or one that starts with its only dot, gets
  // application/octet-stream.
  for (const auto& [name, type] : cases) EXPECT_EQ(guess_content_type(name), type) << name;
}

TEST(PreviewTokenTest, DecodeErrors) {
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::string token = make_preview_token("/some/folder", "page.html", expires);
  auto folder = decode_preview_token(token);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->folder, fs::path("/some/folder"));
  EXPECT_EQ(folder->page, "page.html");
  // A token without dots, or with an empty first piece, is malformed; a well-formed token with one
  // character added fails only its signature.
  EXPECT_EQ(decode_preview_token("abc").error().message, "Malformed preview token");
  EXPECT_EQ(decode_preview_token(".1.abc").error().message, "Malformed preview token");
  EXPECT_EQ(decode_preview_token(token + "0").error().message, "Bad preview token signature");
  // A folder containing dot-dot is refused as malformed even under a valid signature; so is an
  // empty, "../" or "./" page.
  EXPECT_EQ(
      decode_preview_token(make_preview_token("/a/../b", "page.html", expires)).error().message,
      "Malformed preview token");
  for (const char* page : {"", "../x.html", "./x.html"}) {
    EXPECT_EQ(decode_preview_token(make_preview_token("/a", page, expires)).error().message,
              "Malformed preview token")
        << page;
  }
  // The page is signed with the folder: another page under this token's signature is refused.
  const auto pieces = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0, dot = 0; dot != std::string::npos; start = dot + 1) {
      dot = text.find('.', start);
      out.push_back(text.substr(start, dot - start));
    }
    return out;
  };
  const std::vector<std::string> mine = pieces(token);
  const std::vector<std::string> theirs =
      pieces(make_preview_token("/some/folder", "other.html", expires));
  ASSERT_EQ(mine.size(), 4u);
  ASSERT_EQ(theirs.size(), 4u);
  // The second piece comes from a token for other.html with the same folder and expiry; the rest
  // of the pieces do not sign it, so the token is refused.
  EXPECT_EQ(decode_preview_token(mine[0] + "." + theirs[1] + "." + mine[2] + "." + mine[3])
                .error()
                .message,
            "Bad preview token signature");
  testing_support::FakeClock clock;
  // Moves the fake clock from the epoch to one second past expires; duration_cast converts the
  // system clock's duration to the fake clock's.
  clock.advance(std::chrono::duration_cast<testing_support::FakeClock::Duration>(
      expires.time_since_epoch() + std::chrono::seconds(1)));
  EXPECT_EQ(decode_preview_token(token, clock).error().message, "Expired preview token");
}

}  // namespace
}  // namespace kiv::web
