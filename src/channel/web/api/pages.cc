#include "channel/web/api/pages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "channel/web/api/file_routes.h"
#include "channel/web/core/error_answer.h"
#include "channel/web/core/route_table.h"
#include "channel/web/core/template.h"
#include "channel/web/core/upload_helpers.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/result.h"
#include "config/config.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShellPage = "chat.html";
constexpr std::string_view kLanguagePlaceholder = "{{KIV_DEFAULT_LANG}}";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Pictures load only from the console itself: a picture of another host named in an answer is
// shown only when the person asks for it (the page frames it without rights, markdown.js), so
// rendering an answer never calls out with whatever its address carries.
constexpr std::string_view kShellPolicy = "img-src 'self' data:";
constexpr size_t kPageStreamPieceBytes = 64 * 1024;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

void serve_shell(const PageTemplates& pages, HttpResponse& response) {
  auto page = pages.render(kShellPage);
  if (!page) {
    LOG_ERROR("[WebChannel] Cannot assemble the console page: {}", page.error().message);
    return answer_error(response, ErrorForm::kInternal);
  }
  replace_all(*page, kLanguagePlaceholder, i18n::get_language());
  response.status = 200;
  response.content_type = "text/html; charset=utf-8";
  response.body = std::move(*page);
  response.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  response.set_header("Pragma", "no-cache");
  response.set_header("Content-Security-Policy", std::string(kShellPolicy));
}

void redirect_to_root(HttpResponse& response) {
  response.status = 303;
  response.body.clear();
  response.set_header("Location", "/");
}

// An open file shared between the handler and the producer that streams it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

StreamProducer file_producer(std::shared_ptr<OpenFile> file) {
  return [file = std::move(file)](const std::function<bool(const char*, size_t)>& write) {
    char buffer[kPageStreamPieceBytes];
    ssize_t n;
    do {
      n = ::read(file->fd(), buffer, sizeof(buffer));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      LOG_ERROR("[WebChannel] Error serving static file: {}", std::strerror(errno));
      return false;
    }
    if (n == 0) return false;
    return write(buffer, static_cast<size_t>(n));
  };
}

// The path resolved to its real location, or the failure as "resolve <path>: <reason>".
Result<fs::path> resolved_asset_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return fail(ErrorCode::kIo, "resolve " + path.string() + ": " + ec.message());
  return real;
}

// Answers the static file the path names, or the not-found answer; fails (the caller answers and
// logs it) when the file system could not be asked.
Result<void> serve_asset(const PageTemplates& pages, const HttpRequest& request,
                         HttpResponse& response) {
  const std::string rel = request.groups.empty() ? std::string() : request.groups.front();
  const fs::path root = pages.static_dir();
  const fs::path full = (root / fs::path(rel)).lexically_normal();
  const Result<fs::path> resolved_root = resolved_asset_path(root);
  if (!resolved_root) return fail(resolved_root.error());
  const Result<fs::path> resolved_full = resolved_asset_path(full);
  if (!resolved_full) return fail(resolved_full.error());
  const fs::path& real_root = *resolved_root;
  const fs::path& real_full = *resolved_full;
  if (rel.find('\0') != std::string::npos || !is_within_directory(real_root, real_full)) {
    LOG_ERROR("[WebChannel] Security check failed for path: {}", full.string());
    answer_error(response, ErrorForm::kNotFound);
    return {};
  }
  struct stat st {};
  if (::stat(real_full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG_DEBUG("[WebChannel] Static file not found: {}", full.string());
    answer_error(response, ErrorForm::kNotFound);
    return {};
  }
  // The resolved path holds no link; one swapped in since is refused rather than followed, and
  // whatever is there now must still be a regular file (a pipe must not stall the worker).
  auto file = std::make_shared<OpenFile>(
      ::open(real_full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file->fd() < 0) return fail(errno_error("open", errno));
  if (::fstat(file->fd(), &st) != 0) return fail(ErrorCode::kIo, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    LOG_DEBUG("[WebChannel] Static file not found: {}", full.string());
    answer_error(response, ErrorForm::kNotFound);
    return {};
  }

  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string etag = fmt::format("\"{:x}-{:x}\"", mtime_ns, static_cast<int64_t>(st.st_size));
  const bool immutable =
      PageTemplates::is_versioned(rel) && request.query_string.find("v=") != std::string::npos;
  response.content_type = std::string(guess_content_type(real_full.filename().string()));
  response.set_header("ETag", etag);
  response.set_header("Cache-Control", std::string(immutable ? kImmutable : "no-cache"));
  if (request.header("If-None-Match") == etag) {
    response.status = 304;
    response.body.clear();
    return {};
  }
  response.status = 200;
  response.stream = file_producer(std::move(file));
  return {};
}

}  // namespace

fs::path console_web_dir() { return get_resource_root() / "channel" / "web"; }

void ensure_static_folder(const fs::path& web_dir) {
  std::error_code ec;
  fs::create_directories(web_dir / "static", ec);
  if (ec) {
    LOG_DEBUG("[WebChannel] Cannot create the static folder {}: {}", (web_dir / "static").string(),
              ec.message());
  }
}

std::vector<Route> page_routes(fs::path web_dir) {
  auto pages = std::make_shared<const PageTemplates>(std::move(web_dir));
  auto shell = [pages](HttpRequest&, HttpResponse& response) { serve_shell(*pages, response); };
  auto root = [](HttpRequest&, HttpResponse& response) { redirect_to_root(response); };
  auto assets = [pages](HttpRequest& request, HttpResponse& response) {
    Result<void> served;
    try {
      served = serve_asset(*pages, request, response);
    } catch (const std::exception& e) {
      // What the allocator or the file-system library throws.
      served = fail(ErrorCode::kInternal, e.what());
    } catch (...) {
      served = fail(ErrorCode::kInternal, "unknown error");
    }
    if (!served) {
      LOG_ERROR("[WebChannel] Error serving static file: {}", served.error().message);
      answer_error(response, ErrorForm::kNotFound);
    }
  };
  constexpr SignIn kOpen = SignIn::kNotRequired;
  constexpr BodyMode kNone = BodyMode::kNone;
  return {
      {"GET", "/", shell, kOpen, kNone},
      {"GET", "/chat", root, kOpen, kNone},
      {"GET", "/assets/(.*)", assets, kOpen, kNone},
      {"GET",
       "/(?:agents|artifacts|settings|skills|memory|knowledge|channels|scheduler|logs)"
       "(?:/[a-z]+)?/?",
       shell, kOpen, kNone},
      {"GET", "/m/[A-Za-z0-9_-]{1,40}/?", shell, kOpen, kNone},
  };
}

void register_page_routes(RouteTable& routes, fs::path web_dir) {
  routes.add_or_log(page_routes(std::move(web_dir)));
}

}  // namespace kiv::web
