/*
 * Finds the picture and video locations a reply's text mentions, and decides which local files a
 * reply may send and from which folders. extract_media runs seven PCRE2 patterns over the text, in
 * a fixed order. The patterns are compiled once for the whole process and only read after that.
 * sendable_roots gathers the allowed folders and the workspace that serves as the base for
 * relative paths. resolve_sendable_file then resolves a location and accepts it only as a regular
 * file inside one of those folders.
 */
#include "channel/media_extract.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

#include "agent/protocol/artifacts.h"
#include "common/log.h"
#include "common/state_dir.h"
#include "common/utf8.h"
#include "config/sendable_files.h"

namespace kiv {
namespace {

// One search rule: the regex text and the kind that each of its matches gets.
struct Pattern {
  const char* text;
  MediaKind kind;
  bool whole_match;  // the location is the whole match rather than group 1
};

const Pattern kPatterns[] = {
    {"\\[图片:\\s*([^\\]]+)\\]", MediaKind::kImage, false},
    {"\\[视频:\\s*([^\\]]+)\\]", MediaKind::kVideo, false},
    {"!\\[.*?\\]\\(([^\\)]+)\\)", MediaKind::kImage, false},
    {"<img[^>]+src=[\"']([^\"']+)[\"']", MediaKind::kImage, false},
    {"<video[^>]+src=[\"']([^\"']+)[\"']", MediaKind::kVideo, false},
    {"https?://[^\\s]+\\.(?:jpg|jpeg|png|gif|webp)", MediaKind::kImage, true},
    {"https?://[^\\s]+\\.(?:mp4|avi|mov|wmv|flv)", MediaKind::kVideo, true},
};
constexpr size_t kPatternCount = sizeof(kPatterns) / sizeof(kPatterns[0]);

// One compiled slot per pattern, null when PCRE2 refused it, plus the match context shared by
// every search.
struct Compiled {
  pcre2_code* code[kPatternCount] = {};
  pcre2_match_context* match_context = nullptr;
};

const Compiled& compiled() {
  // Built on first use by a function-local static, whose initialisation C++ runs once even with
  // concurrent callers; it is never freed.
  static const Compiled* c = [] {
    auto* out = new Compiled();
    for (size_t i = 0; i < kPatternCount; ++i) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      out->code[i] =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i].text), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &offset, nullptr);
      // A refused pattern stays null and is skipped at match time, so the other patterns still
      // work.
      if (!out->code[i]) LOG_ERROR("[chat_channel] media pattern {} refused (code {})", i, err);
    }
    out->match_context = pcre2_match_context_create(nullptr);
    // Caps the work of each pcre2_match call; a search that exceeds it returns a negative code and
    // ends that pattern's scan. If the context could not be created, null is passed and PCRE2's
    // defaults apply.
    if (out->match_context) pcre2_set_match_limit(out->match_context, 1000000);
    return out;
  }();
  return *c;
}

}  // namespace

std::vector<MediaRef> extract_media(std::string_view raw, size_t limit) {
  std::vector<MediaRef> found;
  // A zero limit returns before the patterns are even compiled.
  if (limit == 0) return found;
  const Compiled& c = compiled();
  // PCRE2 refuses ill-formed UTF-8; a model's stray bytes must not hide the media of a reply.
  std::string repaired;
  std::string_view text = raw;
  // Only ill-formed input is copied. `text` then views `repaired`, which must outlive the loop
  // below.
  if (!utf8::is_valid(raw)) {
    repaired = utf8::to_valid(raw);
    text = repaired;
  }
  for (size_t i = 0; i < kPatternCount; ++i) {
    const pcre2_code* code = c.code[i];
    if (!code) continue;
    // Match data sized to this pattern's capture groups, freed when the pattern's scan ends.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    PCRE2_SIZE pos = 0;
    // Uses <= so that an empty match at the very end can still be tried.
    while (pos <= text.size()) {
      int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0,
                           md.get(), c.match_context);
      // No match, or any error including the match limit, ends this pattern only; later patterns
      // still run.
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      // The ovector holds start and end of group g at 2g and 2g+1; group 0 is the whole match.
      size_t group = kPatterns[i].whole_match ? 0 : 1;
      std::string location(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
      // A linear duplicate check by location only; `found` never grows past `limit`, so it stays
      // short.
      bool seen = std::any_of(found.begin(), found.end(),
                              [&](const MediaRef& m) { return m.location == location; });
      if (!seen) {
        found.push_back({kPatterns[i].kind, std::move(location)});
        // Whatever follows is a repeat or beyond the limit: stop instead of comparing every
        // further location with all collected ones.
        if (found.size() >= limit) return found;
      }
      // Resumes after the match; an empty match advances one unit so the loop cannot repeat it
      // forever.
      pos = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
  }
  return found;
}

namespace {

// Compares component by component, not as strings. With root /srv/a and path /srv/ab/x, "ab"
// differs from "a", so the result is false where a string prefix test would pass.
bool media_path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path resolve_sendable_file(
    std::string_view location, const std::filesystem::path& base,
    const std::vector<std::filesystem::path>& allowed_roots) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An embedded NUL is refused before it can reach a filesystem call.
  if (location.empty() || location.find('\0') != std::string_view::npos) return {};
  fs::path candidate(location);
  // A relative location without a base is refused rather than resolved against the working
  // directory.
  if (candidate.is_relative()) {
    if (base.empty()) return {};
    candidate = base / candidate;
  }
  // canonical follows symbolic links and fails on a missing file, so a link is judged by where its
  // target really is.
  fs::path real = fs::canonical(candidate, ec);
  // `ec` is tested again because is_regular_file reports its own failure through it.
  if (ec || !fs::is_regular_file(real, ec) || ec) return {};
  if (!may_send_file(real.string())) return {};
  // The first root that contains the file accepts it; empty roots, and roots that cannot be
  // canonicalised, are skipped.
  for (const fs::path& root : allowed_roots) {
    if (root.empty()) continue;
    fs::path r = fs::canonical(root, ec);
    if (!ec && media_path_within(real, r)) return real;
  }
  return {};
}

std::vector<std::filesystem::path> sendable_roots(const std::string& session_id,
                                                  const std::string& agent_id,
                                                  std::filesystem::path& workspace) {
  std::vector<std::filesystem::path> roots;
  // Cleared first, so a caller sees an empty workspace whenever the state root is unavailable.
  workspace.clear();
  if (auto root = state_root(PathQuery{.ensure = false})) {
    workspace = *root;
    roots.push_back(*root);
  }
  if (auto tmp = tmp_dir(PathQuery{.ensure = false})) roots.push_back(*tmp);
  // The project folder the project store selected for the conversation (artifacts.h).
  if (!session_id.empty()) {
    // A failing project lookup only drops that one root; it is logged at debug level.
    try {
      if (auto project = project_dir_for(session_id, agent_id)) roots.push_back(*project);
    } catch (...) {
      LOG_DEBUG("[chat_channel] project folder lookup failed for session {}", session_id);
    }
  }
  return roots;
}

}  // namespace kiv
