// The assembly of the console's pages from the web folder: include markers expanded in place and
// every first-party script and style sheet reference stamped with its file's version, so that a
// browser keeps stamped assets for a long time yet fetches a file again as soon as it is saved.
//
// The web folder holds the shell page (`chat.html`), its fragments (by convention below
// `templates/`) and `static/`, the folder served under /assets/. Inside a page:
//
//   <!--#include templates/sidebar.html -->   replaced by that file (relative to the web folder,
//                                            never to the including file), itself expanded, with
//                                            one trailing line break dropped; at most
//                                            kMaxIncludeDepth levels below the page
//   assets/js/app.js                          becomes assets/js/app.js?v=<stamp> when
//                                            static/js/app.js can be stated
//
// A stamp is the file's modification time in whole milliseconds, in lower-case hexadecimal.
//
// Thread-safety: a PageTemplates is safe for concurrent use. It keeps the text of every file it
// read with that file's modification time, behind one mutex held only for a lookup or an update
// (never while reading); a file is read again only after its modification time changed.
// Entries are never removed: the set of pages and fragments is small and fixed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::web {

// How deep includes may nest below the page itself: a fragment read for a deeper level fails the
// page, which is also how a cycle of includes ends.
inline constexpr int kMaxIncludeDepth = 8;

class PageTemplates {
 public:
  // Bound to a web folder; a relative folder is taken from the current directory now. The folder
  // need not exist yet.
  explicit PageTemplates(std::filesystem::path web_dir);
  PageTemplates(const PageTemplates&) = delete;
  PageTemplates& operator=(const PageTemplates&) = delete;

  const std::filesystem::path& web_dir() const { return web_dir_; }
  // The root of the /assets/ route: `static` in the web folder.
  std::filesystem::path static_dir() const { return web_dir_ / "static"; }

  // The page at `page_path` (relative to the web folder) with its includes expanded and its
  // first-party asset references stamped. Fails with "include escapes the web directory: <path>"
  // (kPermission) for a page or include outside the web folder, "include nesting too deep; check
  // for a cycle" (kInvalidArgument) beyond kMaxIncludeDepth, and when a file cannot be read or is
  // not UTF-8 text.
  [[nodiscard]] Result<std::string> render(std::string_view page_path) const;

  // True when the whole of `asset_path` (relative to static/) is a first-party asset path: "js/"
  // or "css/", then letters, digits, "_", "-", "." and "/", ending in ".js" or ".css".
  static bool is_versioned(std::string_view asset_path);

  // The version stamp of a file below static/, or "" when the path leaves static/ or the file
  // cannot be stated.
  std::string asset_version(std::string_view asset_path) const;

 private:
  struct CachedFile {
    int64_t mtime_ns = 0;
    std::string text;
  };

  Result<std::string> read_file(std::string_view rel_path) const;
  Result<std::string> expand(const std::string& text, int depth) const;
  std::string stamp_assets(const std::string& text) const;

  std::filesystem::path web_dir_;  // absolute, normalised
  mutable std::mutex mu_;          // guards cache_
  mutable std::map<std::filesystem::path, CachedFile> cache_;
};

}  // namespace kiv::web
