/*
 * Builds the console's pages from files in a web folder. render reads a page through read_file,
 * expand replaces each include marker with the named file (itself expanded), and stamp_assets adds
 * a ?v= version, taken from the file's modification time, to each first-party script or style
 * reference. All three passes share scan, which walks a text with one of three PCRE2 patterns
 * compiled once per process and hands matches and the text between them to callbacks. read_file
 * keeps paths inside the web folder and serves text from a mutex-guarded cache keyed by normalised
 * path, reread only when the file's modification time differs.
 */
#include "channel/web/core/template.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

// pcre2.h needs the code unit width set before inclusion; 8 selects the byte-oriented API used
// here with UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "channel/web/core/upload_helpers.h"
#include "common/log.h"
#include "common/utf8.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;

// The characters of a first-party asset path between its folder and its extension.
#define KIV_ASSET_CHARS "[\\p{L}\\p{N}_./-]"
#define KIV_ASSET_PATH "(?:js|css)/" KIV_ASSET_CHARS "+\\.(?:js|css)"

// Group 1 is the path: no whitespace or '>', taken lazily so spaces before "-->" fall to \s*.
// Example: "<!--#include  templates/a.html -->" yields "templates/a.html".
constexpr std::string_view kIncludePattern = R"(<!--#include\s+([^\s>]+?)\s*-->)";
// A reference ends where the path's characters end, so "assets/js/data.json" is not mistaken
// for a reference to "js/data.js".
constexpr std::string_view kAssetRefPattern = "assets/(" KIV_ASSET_PATH ")(?!" KIV_ASSET_CHARS ")";
constexpr std::string_view kVersionedPattern = KIV_ASSET_PATH;

#undef KIV_ASSET_PATH
#undef KIV_ASSET_CHARS

// Caps the backtracking work of one match; a text that exceeds it makes scan fail rather than run
// long.
constexpr uint32_t kTemplateMatchLimit = 1000000;

struct TemplatePattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
};

// The pattern is returned even when compilation failed, with code null and the error logged, so
// every user checks code first. If the match context cannot be created it stays null, and
// pcre2_match then runs with its default limits.
TemplatePattern compile(std::string_view pattern, uint32_t extra_flags = 0) {
  TemplatePattern out;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  out.code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | extra_flags, &error_code, &error_offset, nullptr);
  if (out.code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof(message));
    LOG_ERROR("[WebChannel] Template pattern does not compile: {}",
              reinterpret_cast<const char*>(message));
  }
  out.context = pcre2_match_context_create(nullptr);
  if (out.context != nullptr) pcre2_set_match_limit(out.context, kTemplateMatchLimit);
  return out;
}

// Compiled once and kept for the life of the process (matching is safe from many threads).
const TemplatePattern& include_pattern() {
  static const TemplatePattern pattern = compile(kIncludePattern);
  return pattern;
}
const TemplatePattern& asset_ref_pattern() {
  static const TemplatePattern pattern = compile(kAssetRefPattern);
  return pattern;
}
const TemplatePattern& versioned_pattern() {
  // Anchored at both ends, so only a match that covers the whole asset path counts.
  static const TemplatePattern pattern =
      compile(kVersionedPattern, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  return pattern;
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// Calls `on_match` with group 1 of every match, left to right, and hands the text between
// matches to `on_gap`. Fails when the pattern is unusable or a match gives up (invalid UTF-8,
// match limit).
Result<void> scan(const TemplatePattern& pattern, std::string_view text,
                  const std::function<Result<void>(std::string_view group)>& on_match,
                  const std::function<void(std::string_view gap)>& on_gap) {
  if (pattern.code == nullptr) return fail(ErrorCode::kInternal, "template pattern unavailable");
  MatchData data(pcre2_match_data_create_from_pattern(pattern.code, nullptr),
                 &pcre2_match_data_free);
  if (!data) return fail(ErrorCode::kInternal, "out of memory");
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t offset = 0;
  // The <= lets a match be tried at the very end of the text; the loop leaves through NOMATCH, an
  // error or a failing callback.
  while (offset <= text.size()) {
    const int rc =
        pcre2_match(pattern.code, subject, text.size(), offset, 0, data.get(), pattern.context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof(message));
      return fail(ErrorCode::kInvalidArgument,
                  std::string("template match failed: ") + reinterpret_cast<const char*>(message));
    }
    // ov[0] and ov[1] bound the whole match, ov[2] and ov[3] group 1; an unset group is passed on
    // as an empty view.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const size_t start = ov[0];
    const size_t end = ov[1];
    on_gap(text.substr(offset, start - offset));
    std::string_view group;
    if (rc > 1 && ov[2] != PCRE2_UNSET) group = text.substr(ov[2], ov[3] - ov[2]);
    // A failing callback stops the scan at once and its error is returned unchanged; expand and
    // stamp_assets then drop their partial output.
    if (auto done = on_match(group); !done) return done;
    // Neither pattern matches the empty text, so a match always moves on.
    offset = end > start ? end : start + 1;
  }
  // Text after the last match, if any; a match that ends exactly at the end of the text leaves no
  // trailing gap call.
  if (offset < text.size()) on_gap(text.substr(offset));
  return {};
}

// Modification time in nanoseconds since the epoch, following links.
Result<struct stat> stat_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error("stat " + path.string(), errno));
  return st;
}

int64_t mtime_ns(const struct stat& st) {
  // Example: tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

Result<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open " + path.string(), errno));
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return fail(errno_error("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// If absolute() fails, the given path is kept as it is, possibly relative, and only normalised.
PageTemplates::PageTemplates(fs::path web_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(web_dir, ec);
  if (ec) absolute = std::move(web_dir);
  web_dir_ = absolute.lexically_normal();
  // "/web/" normalises with an empty last part; keep the folder's own name last.
  if (!web_dir_.has_filename() && web_dir_.has_parent_path() && web_dir_ != web_dir_.root_path()) {
    web_dir_ = web_dir_.parent_path();
  }
}

Result<std::string> PageTemplates::read_file(std::string_view rel_path) const {
  // The path is joined and normalised before the containment test, so "../x" or
  // "templates/../../x" is refused, and so is an absolute rel_path, which replaces web_dir_ in the
  // join. An embedded NUL is refused because c_str() would cut the name there.
  const fs::path full = (web_dir_ / fs::path(std::string(rel_path))).lexically_normal();
  if (rel_path.find('\0') != std::string_view::npos || !is_within_directory(web_dir_, full)) {
    return fail(ErrorCode::kPermission,
                "include escapes the web directory: " + std::string(rel_path));
  }
  // The file is stated on every call, outside the lock, so a saved file shows on the next render;
  // a cache hit needs the exact same modification time.
  auto st = stat_path(full);
  if (!st) return fail(st.error());
  const int64_t mtime = mtime_ns(*st);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(full);
    if (it != cache_.end() && it->second.mtime_ns == mtime) return it->second.text;
  }
  // Reading happens without the lock; two threads that miss together both read, and the later
  // store wins.
  auto text = read_whole(full);
  if (!text) return fail(text.error());
  // Only valid UTF-8 reaches the cache, which scan's UTF-mode matching relies on.
  if (!utf8::is_valid(*text)) {
    return fail(ErrorCode::kInvalidArgument, full.string() + " is not UTF-8 text");
  }
  std::lock_guard lock(mu_);
  cache_[full] = CachedFile{mtime, *text};
  return text;
}

Result<std::string> PageTemplates::expand(const std::string& text, int depth) const {
  // Depth 0 is the page itself. With kMaxIncludeDepth 8, a file that includes itself is read nine
  // times before expand(…, 9) fails here.
  if (depth > kMaxIncludeDepth) {
    return fail(ErrorCode::kInvalidArgument, "include nesting too deep; check for a cycle");
  }
  std::string out;
  out.reserve(text.size());
  auto scanned = scan(
      include_pattern(), text,
      [&](std::string_view rel_path) -> Result<void> {
        auto fragment = read_file(rel_path);
        if (!fragment) return fail(fragment.error());
        auto expanded = expand(*fragment, depth + 1);
        if (!expanded) return fail(expanded.error());
        std::string_view piece = *expanded;
        // One trailing '\n' is dropped so a fragment that ends its last line does not add a line
        // break where the marker stood; a fragment ending "\n\n" keeps one.
        if (piece.ends_with('\n')) piece.remove_suffix(1);
        out.append(piece);
        return {};
      },
      [&](std::string_view gap) { out.append(gap); });
  if (!scanned) return fail(scanned.error());
  return out;
}

std::string PageTemplates::stamp_assets(const std::string& text) const {
  std::string out;
  // Headroom for the "?v=" suffixes this pass adds.
  out.reserve(text.size() + 256);
  auto scanned = scan(
      asset_ref_pattern(), text,
      [&](std::string_view path) -> Result<void> {
        // The prefix is written back before the path; the lookahead consumed nothing, so the
        // character that follows arrives in the next gap.
        out.append("assets/");
        out.append(path);
        const std::string stamp = asset_version(path);
        // An asset that leaves static/ or cannot be stated gets no query, and its reference stays
        // as written.
        if (!stamp.empty()) {
          out.append("?v=");
          out.append(stamp);
        }
        return {};
      },
      [&](std::string_view gap) { out.append(gap); });
  if (!scanned) {
    // The text passed the UTF-8 check on reading, so this is a pattern failure: an unstamped
    // page still works, only with ordinary revalidation of its assets.
    LOG_WARNING("[WebChannel] Asset references left unstamped: {}", scanned.error().message);
    return text;
  }
  return out;
}

Result<std::string> PageTemplates::render(std::string_view page_path) const {
  // The page also goes through read_file, so it too must lie inside the web folder and be UTF-8.
  auto page = read_file(page_path);
  if (!page) return fail(page.error());
  auto expanded = expand(*page, 0);
  if (!expanded) return fail(expanded.error());
  // Stamping runs after expansion, so references inside included fragments are stamped as well.
  return stamp_assets(*expanded);
}

bool PageTemplates::is_versioned(std::string_view asset_path) {
  const TemplatePattern& pattern = versioned_pattern();
  if (pattern.code == nullptr) return false;
  // Match data is made per call because the static pattern is shared by threads.
  MatchData data(pcre2_match_data_create_from_pattern(pattern.code, nullptr),
                 &pcre2_match_data_free);
  if (!data) return false;
  // PCRE2 errors, an exceeded match limit among them, count as not versioned.
  return pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(asset_path.data()),
                     asset_path.size(), 0, 0, data.get(), pattern.context) >= 0;
}

std::string PageTemplates::asset_version(std::string_view asset_path) const {
  // A NUL would cut the path handed to stat.
  if (asset_path.find('\0') != std::string_view::npos) return "";
  const fs::path root = static_dir();
  const fs::path full = (root / fs::path(std::string(asset_path))).lexically_normal();
  // Containment is lexical, so ".." that leaves static/ gives "", while stat later follows a
  // symbolic link found inside static/.
  if (!is_within_directory(root, full)) return "";
  // Example: a modification time 1.5 s after the epoch is 1500000000 ns, or 1500 ms, which gives
  // the stamp "5dc".
  auto st = stat_path(full);
  if (!st) return "";
  // Whole milliseconds, cut toward zero like the seconds-times-1000 of a float clock.
  return fmt::format("{:x}", mtime_ns(*st) / 1000000);
}

}  // namespace kiv::web
