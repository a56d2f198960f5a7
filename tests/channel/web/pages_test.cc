// The console's page shell and static files: the assembly of pages from fragments with version
// stamps on first-party assets (on a temporary web folder), and over real HTTP the shell on every
// in-app path, the old-address redirect, and the asset route's caching policy, entity tags and
// confinement to static/.
#include "channel/web/api/pages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/web/core/http_server.h"
#include "channel/web/core/route_table.h"
#include "channel/web/core/template.h"
#include "channel/web/route_server.h"
#include "common/i18n.h"
#include "net/http_client.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// 2024-03-09 16:00:00.123 UTC, and one and a half seconds later.
constexpr int64_t kTimeMs = 1710000000123;
// Two write times 1500 ms apart, so asset stamps built from them differ and the order between them
// is known.
constexpr int64_t kLaterMs = kTimeMs + 1500;

// Sets a file's write time to an exact epoch millisecond by converting system time to the
// filesystem clock, so the expected version stamps below can be computed from the same numbers.
void set_mtime_ms(const fs::path& path, int64_t ms) {
  const std::chrono::sys_time<std::chrono::milliseconds> when{std::chrono::milliseconds(ms)};
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
}

// Lower-case hex with no prefix, as in the "?v=" stamps and entity tags, e.g. 255 gives "ff".
std::string hex(int64_t value) { return fmt::format("{:x}", value); }

struct File {
  std::string path;
  std::string content;
};

// ---- assembly ---------------------------------------------------------------------------------

struct RenderCase {
  // Used as the test name through the suite's name generator, so it must be unique and a valid
  // identifier.
  std::string name;
  std::vector<File> files;
  std::string expected;  // the page, when it renders
  std::string error;     // the start of the failure text, when it fails
};

// Appends a chain where the page includes f1, each fi includes f(i+1), and f<levels> holds the
// text; returns the page this chain renders to when it is within the depth limit.
std::string chain_of(int levels, std::vector<File>& files) {
  // page -> f1 -> ... -> f<levels>
  for (int i = 1; i <= levels; ++i) {
    // Every fragment ends in a newline, yet the expected page is "[end]": the renderer drops one
    // trailing newline from each included fragment, as NestedIncludes also shows.
    const std::string body =
        i < levels ? fmt::format("<!--#include templates/f{}.html -->", i + 1) : "end";
    files.push_back({fmt::format("templates/f{}.html", i), body + "\n"});
  }
  // The brackets around the include show that the chain's text lands exactly in place.
  files.push_back({"page.html", "[<!--#include templates/f1.html -->]"});
  return "[end]";
}

std::vector<RenderCase> render_cases() {
  std::vector<RenderCase> cases = {
      {"NestedIncludes",
       {{"page.html", "<body>\n<!--#include templates/a.html -->\n</body>\n"},
        {"templates/a.html", "<a>\n  <!--#include   templates/b.html-->\n</a>\n"},
        {"templates/b.html", "<b/>\n\n"}},
       "<body>\n<a>\n  <b/>\n\n</a>\n</body>\n",
       ""},
      {"PathsAreRelativeToTheWebFolder",
       {{"page.html", "<!--#include templates/sub/a.html -->"},
        {"templates/sub/a.html", "<!--#include templates/b.html -->"},
        {"templates/b.html", "b"}},
       "b",
       ""},
      {"MarkerWithoutPathIsText",
       {{"page.html", "<!--#include -->|<!--#include x>-->"}},
       "<!--#include -->|<!--#include x>-->",
       ""},
      {"SelfInclude",
       {{"page.html", "<!--#include templates/loop.html -->"},
        {"templates/loop.html", "x<!--#include templates/loop.html -->"}},
       "",
       "include nesting too deep; check for a cycle"},
      {"EscapeUpwards",
       {{"page.html", "<!--#include ../outside.html -->"}},
       "",
       "include escapes the web directory: ../outside.html"},
      {"EscapeThroughSubfolder",
       {{"page.html", "<!--#include templates/../../outside.html -->"}},
       "",
       "include escapes the web directory: templates/../../outside.html"},
      {"AbsolutePath",
       {{"page.html", "<!--#include /etc/hostname -->"}},
       "",
       "include escapes the web directory: /etc/hostname"},
      {"MissingFragment", {{"page.html", "<!--#include templates/none.html -->"}}, "", "stat "},
      {"NotUtf8",
       {{"page.html", "<!--#include templates/bad.html -->"}, {"templates/bad.html", "\xff\xfe"}},
       "",
       ""},
  };
  // A chain exactly kMaxIncludeDepth levels deep still renders; one level more fails with the same
  // message a self-include gets, since cycles are caught only by this depth limit.
  RenderCase deepest{"EightLevelsBelowThePage", {}, "", ""};
  deepest.expected = chain_of(kMaxIncludeDepth, deepest.files);
  cases.push_back(std::move(deepest));
  RenderCase too_deep{
      "NineLevelsBelowThePage", {}, "", "include nesting too deep; check for a cycle"};
  chain_of(kMaxIncludeDepth + 1, too_deep.files);
  cases.push_back(std::move(too_deep));
  return cases;
}

class TemplateRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(TemplateRenderTest, Renders) {
  const RenderCase& c = GetParam();
  TempDir dir;
  for (const File& file : c.files) dir.write("web/" + file.path, file.content);
  // A real file just outside the web folder, so the escape cases fail because the path is refused,
  // not because the target is missing.
  dir.write("outside.html", "secret");
  PageTemplates pages(dir.path() / "web");
  auto page = pages.render("page.html");
  // An empty expected page marks a case that must fail; the error field is only a prefix of the
  // message, and an empty one accepts any failure text.
  if (c.expected.empty()) {
    ASSERT_FALSE(page) << *page;
    EXPECT_TRUE(page.error().message.starts_with(c.error)) << page.error().message;
  } else {
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(*page, c.expected);
  }
}

// The generator names each instance after its case, e.g.
// Template/TemplateRenderTest.Renders/SelfInclude.
INSTANTIATE_TEST_SUITE_P(Template, TemplateRenderTest, ::testing::ValuesIn(render_cases()),
                         [](const auto& info) { return info.param.name; });

class TemplateTest : public ::testing::Test {
 protected:
  fs::path web() const { return dir_.path() / "web"; }
  // Writes under web/ and pins the write time, so stamps and cache checks depend on the given time
  // only.
  fs::path write(const std::string& rel, const std::string& content, int64_t mtime_ms) {
    const fs::path path = dir_.write("web/" + rel, content);
    set_mtime_ms(path, mtime_ms);
    return path;
  }

  TempDir dir_;
};

// References to "assets/..." js and css get "?v=" plus their own file's time in hex, also inside
// included fragments; absolute paths, json, images and fonts are left as written.
TEST_F(TemplateTest, StampsFirstPartyAssetsWithTheirOwnTimes) {
  const fs::path app = write("static/js/app.js", "app", kTimeMs);
  write("static/css/main.css", "css", kLaterMs);
  write("static/js/lib/data.json", "{}", kTimeMs);
  write("static/fonts/x.woff2", "font", kTimeMs);
  write("static/img/logo.png", "png", kTimeMs);
  write("templates/head.html", "<link href=\"assets/css/main.css\">\n", kTimeMs);
  write("page.html",
        "<!--#include templates/head.html -->\n"
        "<script src=\"assets/js/app.js\"></script>\n"
        "<script src=\"/assets/js/gone.js\"></script>\n"
        "<a href=\"assets/js/lib/data.json\"></a>\n"
        "<img src=\"assets/img/logo.png\"><link href=\"assets/fonts/x.woff2\">\n",
        kTimeMs);
  PageTemplates pages(web());
  const std::string before =
      "<link href=\"assets/css/main.css?v=" + hex(kLaterMs) +
      "\">\n"
      "<script src=\"assets/js/app.js?v=" +
      hex(kTimeMs) +
      "\"></script>\n"
      "<script src=\"/assets/js/gone.js\"></script>\n"
      "<a href=\"assets/js/lib/data.json\"></a>\n"
      "<img src=\"assets/img/logo.png\"><link href=\"assets/fonts/x.woff2\">\n";
  auto first = pages.render("page.html");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, before);

  // Saved again within the same second: only that reference changes.
  testing_support::write_text(app, "app v2");
  // 400 ms later is still the same second, so the stamp must carry milliseconds for this save to
  // change the reference.
  set_mtime_ms(app, kTimeMs + 400);
  auto second = pages.render("page.html");
  ASSERT_TRUE(second) << second.error().message;
  std::string after = before;
  const std::string old_ref = "app.js?v=" + hex(kTimeMs);
  // Replaces only the first match, which is enough because app.js is referenced once.
  after.replace(after.find(old_ref), old_ref.size(), "app.js?v=" + hex(kTimeMs + 400));
  EXPECT_EQ(*second, after);
}

// The fragment cache is keyed on write time: new content under the old time is not seen, and any
// time change forces a reread.
TEST_F(TemplateTest, FragmentsAreRereadOnlyWhenTheirTimeChanges) {
  write("page.html", "<!--#include templates/a.html -->", kTimeMs);
  const fs::path fragment = write("templates/a.html", "one", kTimeMs);
  PageTemplates pages(web());
  EXPECT_EQ(pages.render("page.html").value_or("failed"), "one");
  testing_support::write_text(fragment, "two");
  set_mtime_ms(fragment, kTimeMs);
  EXPECT_EQ(pages.render("page.html").value_or("failed"), "one");
  set_mtime_ms(fragment, kLaterMs);
  EXPECT_EQ(pages.render("page.html").value_or("failed"), "two");
}

// Only js/ or css/ paths ending in .js or .css count, in either folder and with non-ASCII letters
// allowed; an empty stem, a space, a query, a leading slash or a trailing extension all fail.
TEST(TemplateAssetTest, VersionedPaths) {
  const struct {
    const char* path;
    bool versioned;
  } cases[] = {
      {"js/app.js", true},      {"css/main.css", true},   {"js/lib/x-1.2_b.min.js", true},
      {"css/a.js", true},       {"js/ünï.js", true},      {"js/.js", false},
      {"js/app.json", false},   {"img/logo.png", false},  {"fonts/x.woff2", false},
      {"js/app.js?v=1", false}, {"/js/app.js", false},    {"xjs/app.js", false},
      {"js/a b.js", false},     {"js/app.js.map", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageTemplates::is_versioned(c.path), c.versioned) << c.path;
  }
}

// Paths are resolved inside static/: a detour that lands back in static/ is stamped, while one
// leaving it gets no stamp even if the file exists.
TEST_F(TemplateTest, AssetVersionIsEmptyOutsideStaticOrWhenMissing) {
  write("static/js/app.js", "app", kTimeMs);
  write("chat.html", "shell", kTimeMs);
  PageTemplates pages(web());
  EXPECT_EQ(pages.asset_version("js/app.js"), hex(kTimeMs));
  EXPECT_EQ(pages.asset_version("js/../js/app.js"), hex(kTimeMs));
  EXPECT_EQ(pages.asset_version("js/missing.js"), "");
  EXPECT_EQ(pages.asset_version("../chat.html"), "");
  EXPECT_EQ(pages.asset_version("/etc/hostname"), "");
}

// ---- routes over HTTP -------------------------------------------------------------------------

class PageRoutesTest : public ::testing::Test {
 protected:
  // The shell replaces {{KIV_DEFAULT_LANG}} with the process-wide language, so each test starts
  // from a known one.
  void SetUp() override {
    i18n::resolve_language(std::string("en"));
    auto routes = std::make_shared<RouteTable>();
    register_page_routes(*routes, web());
    server_ = std::make_unique<RouteServer>(routes);
    ASSERT_TRUE(server_->ok());
  }

  // Stops the server first, then restores the shared language state so later tests are not
  // affected.
  void TearDown() override {
    server_.reset();
    i18n::reset_language_for_test();
  }

  fs::path web() const { return dir_.path() / "web"; }

  // On a transport failure this records a test failure and returns an empty response, so the
  // caller's checks fail instead of reading an absent value.
  http::Response get(const std::string& target, http::Headers headers = {}) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    request.headers = std::move(headers);
    auto response = http::fetch(request);
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : http::Response{};
  }

  TempDir dir_;
  std::unique_ptr<RouteServer> server_;
};

TEST_F(PageRoutesTest, EveryInAppPathAnswersTheShell) {
  dir_.write("web/chat.html",
             "<html lang=\"{{KIV_DEFAULT_LANG}}\"><!--#include templates/x.html -->"
             "<i>{{KIV_DEFAULT_LANG}}</i></html>\n");
  dir_.write("web/templates/x.html", "<x/>\n");
  const std::string shell = "<html lang=\"en\"><x/><i>en</i></html>\n";
  // In-app paths, with or without a trailing slash and with letters, digits, dash and underscore
  // in ids, all answer the same assembled shell.
  for (const char* path :
       {"/", "/settings/models", "/m/abc", "/agents", "/logs/", "/skills/x/", "/m/A-z_0/"}) {
    http::Response response = get(path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.body, shell) << path;
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(response.header("Cache-Control"), "no-cache, no-store, must-revalidate") << path;
    EXPECT_EQ(response.header("Pragma"), "no-cache") << path;
    // Pictures only from the console itself: an answer cannot make the page call another host.
    EXPECT_EQ(response.header("Content-Security-Policy"), "img-src 'self' data:") << path;
  }
  // Matching is case-sensitive and exact: extra segments, an empty or dotted id and unknown roots
  // get a plain 404.
  for (const char* path : {"/settings/Models", "/settings/models/x", "/m/", "/m/a.b", "/unknown"}) {
    http::Response response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "404 Not Found") << path;
  }

  // Changing the language after the server started shows on the next request, so the shell is
  // filled per request.
  i18n::resolve_language(std::string("zh-Hant"));
  EXPECT_EQ(get("/").body, "<html lang=\"zh-Hant\"><x/><i>zh-Hant</i></html>\n");
}

// A missing shell and a shell that includes itself both end as a render failure, answered with
// 500.
TEST_F(PageRoutesTest, BrokenShellAnswersInternalError) {
  http::Response missing = get("/");
  EXPECT_EQ(missing.status, 500);
  dir_.write("web/chat.html", "<!--#include chat.html -->");
  EXPECT_EQ(get("/settings").status, 500);
}

TEST_F(PageRoutesTest, OldAddressRedirectsToTheRoot) {
  http::Response response = get("/chat");
  EXPECT_EQ(response.status, 303);
  EXPECT_EQ(response.header("Location"), "/");
  EXPECT_EQ(response.body, "");
}

// Long immutable caching needs both a versioned js or css path and a "v" query parameter, even an
// empty one among others; a bare "version" key, or a "v" on images, fonts or vendor files, gets
// no-cache.
TEST_F(PageRoutesTest, AssetsCachingPolicy) {
  const fs::path app = dir_.write("web/static/js/app.js", "console.log(1);");
  dir_.write("web/static/img/logo.png", "png");
  dir_.write("web/static/fonts/x.woff2", "font");
  dir_.write("web/static/vendor/lib.js", "lib");
  set_mtime_ms(app, kTimeMs);
  const struct {
    const char* target;
    const char* cache_control;
  } cases[] = {
      {"/assets/js/app.js?v=abc", "public, max-age=31536000, immutable"},
      {"/assets/js/app.js?x=1&v=", "public, max-age=31536000, immutable"},
      {"/assets/js/app.js", "no-cache"},
      {"/assets/js/app.js?version", "no-cache"},
      {"/assets/img/logo.png?v=1", "no-cache"},
      {"/assets/fonts/x.woff2?v=1", "no-cache"},
      {"/assets/vendor/lib.js?v=1", "no-cache"},
  };
  for (const auto& c : cases) {
    http::Response response = get(c.target);
    EXPECT_EQ(response.status, 200) << c.target;
    EXPECT_EQ(response.header("Cache-Control"), c.cache_control) << c.target;
  }

  http::Response script = get("/assets/js/app.js?v=" + hex(kTimeMs));
  EXPECT_EQ(script.body, "console.log(1);");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  // The entity tag is the write time in nanoseconds and the byte size, both in hex:
  // "console.log(1);" is 15 bytes.
  const std::string etag = "\"" + hex(kTimeMs * 1000000) + "-" + hex(15) + "\"";
  EXPECT_EQ(script.header("ETag"), etag);
  EXPECT_EQ(get("/assets/img/logo.png").header("Content-Type"), "image/png");
}

// A 304 repeats the entity tag and the caching policy of a full answer; a weak tag with the "W/"
// prefix does not count as a match.
TEST_F(PageRoutesTest, MatchingEtagAnswersNotModified) {
  dir_.write("web/static/css/main.css", "body{}");
  http::Response first = get("/assets/css/main.css?v=1");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.header("ETag");
  ASSERT_FALSE(etag.empty());
  http::Response again = get("/assets/css/main.css?v=1", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.header("ETag"), etag);
  EXPECT_EQ(again.header("Cache-Control"), "public, max-age=31536000, immutable");
  // Only an exact match counts.
  EXPECT_EQ(get("/assets/css/main.css", {{"If-None-Match", "W/" + etag}}).status, 200);
}

TEST_F(PageRoutesTest, AssetsStayInsideStatic) {
  dir_.write("web/chat.html", "shell");
  dir_.write("web/static/js/app.js", "app");
  dir_.write("outside.txt", "secret");
  fs::create_symlink(dir_.path() / "outside.txt", web() / "static/link.txt");
  fs::create_symlink(web() / "static/js/app.js", web() / "static/inside.js");
  // Encoded dots and slashes, an embedded NUL, a link leaving static/, directories and missing
  // files all get 404, and no answer may contain the outside file's text.
  for (const char* target :
       {"/assets/%2E%2E/chat.html", "/assets/js/..%2F..%2Fchat.html",
        "/assets/..%2F..%2Foutside.txt", "/assets/js/app.js%00.png", "/assets/link.txt",
        "/assets/js/missing.js", "/assets/js", "/assets/", "/assets/%2Fetc%2Fhostname"}) {
    http::Response response = get(target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body.find("secret"), std::string::npos) << target;
  }
  // A link that stays inside static/ is served.
  EXPECT_EQ(get("/assets/inside.js").body, "app");
}

// Creating the folder is repeatable: a second call on an existing folder leaves it in place.
TEST(PageFolderTest, StaticFolderIsCreatedWhenMissing) {
  TempDir dir;
  ensure_static_folder(dir.path() / "web");
  EXPECT_TRUE(fs::is_directory(dir.path() / "web/static"));
  ensure_static_folder(dir.path() / "web");  // already there: nothing happens
  EXPECT_TRUE(fs::is_directory(dir.path() / "web/static"));
}

}  // namespace
}  // namespace kiv::web
