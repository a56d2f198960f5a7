/*
 * Manages a folder of Markdown pages under a workspace: listing, reading, graphing, creating,
 * editing, importing, moving and deleting pages and folders ("categories"), then keeping the
 * generated root index.md and the memory index in step. Every caller path goes through resolve,
 * which normalises it, refuses empty, "." and ".." parts, and checks that its link-followed real
 * path stays inside the real knowledge root. Each successful change calls rebuild_index_md and
 * then reindex, which either syncs the memory manager at once or queues the dropped page paths for
 * the root's background worker. dispatch maps an action name and JSON payload onto these methods
 * and turns KnowledgeError kinds into HTTP-like codes. ManagerSource builds the memory manager
 * lazily and is shared with queued workers.
 */
#include "agent/memory/service/knowledge_service.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "agent/memory/index/memory_config.h"
#include "agent/memory/index/memory_manager.h"
#include "agent/memory/service/knowledge_reindex.h"
#include "agent/memory/service/knowledge_text.h"
#include "agent/memory/service/management_result.h"
#include "agent/tools/embedding_provider.h"
#include "common/atomic_write.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/secret_files.h"

namespace kiv::memory {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Returns the unexpected side alone, so `return kb_fail(...)` converts into any KnowledgeResult<T>
// whatever its value type.
tl::unexpected<KnowledgeError> kb_fail(KnowledgeErrorKind kind, std::string message) {
  return tl::unexpected<KnowledgeError>(KnowledgeError{kind, std::move(message)});
}

// Runs an operation; an exception from the file system becomes a kOther failure.
template <typename Fn>
auto kb_guarded(Fn&& fn) -> decltype(fn()) {
  // The std::filesystem calls made without an error_code (create_directories, remove etc.) throw
  // filesystem_error; that and any other std::exception becomes a failed result instead of leaving
  // the method.
  try {
    return fn();
  } catch (const std::exception& e) {
    return kb_fail(KnowledgeErrorKind::kOther, e.what());
  }
}

// Case-insensitive suffix test: "Notes.MD" counts, and so does a bare ".md" of exactly three
// characters.
bool kb_is_md(std::string_view name) {
  return name.size() >= 3 && iequals_ascii(name.substr(name.size() - 3), ".md");
}

// Compared with the whole relative path, so only the root-level index.md and log.md are protected;
// "a/index.md" is an ordinary page.
bool kb_is_protected(std::string_view rel) { return rel == "index.md" || rel == "log.md"; }

// Seconds with the nanoseconds as a fraction; read_file hands out this value and
// kb_write_existing_text compares a client's copy of it with a 1e-6 tolerance, which absorbs
// double rounding at current epoch magnitudes.
double kb_mtime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// "notes.md" gives "notes", "a.b.md" gives "a.b"; a name whose only dot is its first character
// (".hidden") is kept whole.
std::string kb_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// The whole file; nothing when it cannot be read.
std::optional<std::string> kb_read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only a read error (badbit) gives nothing; an empty file yields an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// The first `lines` lines of a file (enough for a title), bytes made valid UTF-8.
std::optional<std::string> kb_read_head(const fs::path& file, int lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head;
  std::string line;
  // Each line gets "\n" appended again, so a last line without a newline gains one and "\r" of
  // CRLF lines stays in the text.
  for (int i = 0; i < lines && std::getline(in, line); ++i) head += line + "\n";
  if (in.bad()) return std::nullopt;
  return utf8::to_valid(head);
}

std::string kb_without_bom(std::string text) {
  // Drops a leading UTF-8 byte-order mark so titles and link parsing see the first real character.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// Regular files (never links) whose name ends in ".md" in any case, at any depth under `dir`,
// walked without following links; paths relative to `dir` in part-wise code-point order.
// `skip_hidden` leaves out every path with a part beginning with ".".
std::vector<std::string> kb_collect_pages(const fs::path& dir, bool skip_hidden) {
  std::vector<std::string> pages;
  std::error_code ec;
  // Unreadable folders are skipped rather than ending the walk; any other iteration error stops it
  // and returns the pages found so far.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (skip_hidden && name.starts_with('.')) {
      // A hidden folder is neither listed nor entered: disabling the pending recursion skips
      // everything below it.
      if (it->is_directory(kind_error)) it.disable_recursion_pending();
      continue;
    }
    // symlink_status, not status: a link to a page is not counted, and the iterator, lacking
    // follow_directory_symlink, never descends into linked folders.
    const auto status = it->symlink_status(kind_error);
    if (kind_error || !fs::is_regular_file(status) || !kb_is_md(name)) continue;
    pages.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(pages.begin(), pages.end(),
            [](const std::string& a, const std::string& b) { return knowledge_path_less(a, b); });
  return pages;
}

// Writes of one path serialise on one of 256 locks chosen by the path.
std::mutex& kb_path_lock(const std::string& path) {
  // Static, so every call in the process shares them; one path always maps to the same lock, and
  // two paths sharing a slot only wait on each other. Other processes are not held back.
  static std::mutex locks[256];
  return locks[std::hash<std::string>{}(path) % 256];
}

struct KnowledgeWrite {
  int64_t size = 0;
  double mtime = 0;
};

// Rewrites an existing UTF-8 page under the knowledge root: refused when its modification time
// differs from `expected_mtime`, when the page or the content exceeds 1 MiB, or when the page is
// not UTF-8 text; keeps the page's line-ending style and replaces the file atomically.
KnowledgeResult<KnowledgeWrite> kb_write_existing_text(const fs::path& file, const std::string& rel,
                                                       std::string_view content,
                                                       std::optional<double> expected_mtime) {
  // The stat, the mtime comparison and the write all happen under the path's lock, so two writers
  // in this process cannot both pass the check against the same old version.
  std::lock_guard lock(kb_path_lock(file.string()));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return kb_fail(KnowledgeErrorKind::kNotFound, "File not found: " + rel);
    return kb_fail(KnowledgeErrorKind::kOther, errno_error(rel, errno).message);
  }
  if (S_ISDIR(st.st_mode)) return kb_fail(KnowledgeErrorKind::kInvalid, "Not a file: " + rel);
  // Optimistic concurrency: the caller sends the mtime it read; any later write on disk changes it
  // and the edit is refused as a conflict.
  if (expected_mtime && std::fabs(kb_mtime(st) - *expected_mtime) > 1e-6)
    return kb_fail(KnowledgeErrorKind::kConflict, "File changed on disk since it was read: " + rel);
  // The existing file's size is checked before it is read into memory; the new content is checked
  // separately below.
  if (static_cast<uint64_t>(st.st_size) > MAX_KNOWLEDGE_EDIT_BYTES)
    return kb_fail(KnowledgeErrorKind::kInvalid,
                   "File too large to edit: " + std::to_string(st.st_size) + " bytes");
  auto old = kb_read_bytes(file);
  if (!old) return kb_fail(KnowledgeErrorKind::kOther, "cannot read " + rel);
  if (!utf8::is_valid(*old))
    return kb_fail(KnowledgeErrorKind::kInvalid, "Not a UTF-8 text file: " + rel);
  if (content.size() > MAX_KNOWLEDGE_EDIT_BYTES)
    return kb_fail(KnowledgeErrorKind::kInvalid,
                   "Content too large: " + std::to_string(content.size()) + " bytes");
  std::string text;
  // When the old file holds any "\r\n", the content is rewritten in that style: "\r\n" pairs lose
  // their '\r', then every '\n' gets one. Example: "a\r\nb\nc" becomes "a\r\nb\r\nc"; a lone '\r'
  // is kept. Otherwise the content is written unchanged.
  if (old->find("\r\n") != std::string::npos) {
    text.reserve(content.size() + content.size() / 16);
    for (size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
      if (content[i] == '\n') text += '\r';
      text += content[i];
    }
  } else {
    text = std::string(content);
  }
  // Verbatim, so the writer does not convert the line endings chosen above a second time.
  if (auto written = write_text_atomic(file, text, {.newline = NewlineMode::kVerbatim}); !written)
    return kb_fail(KnowledgeErrorKind::kOther, written.error().message);
  // Stat again after the write so the caller gets the new size and mtime to send as expected_mtime
  // on its next save.
  if (::stat(file.c_str(), &st) != 0)
    return kb_fail(KnowledgeErrorKind::kOther, errno_error(rel, errno).message);
  return KnowledgeWrite{static_cast<int64_t>(st.st_size), kb_mtime(st)};
}

// One level of the tree listing: folders become nodes, ".md" files entries; hidden names and
// links are skipped. Files below the root count into the stats.
Json kb_scan_folder(const fs::path& dir, bool root, int64_t& pages, int64_t& bytes,
                    Json* root_files) {
  // Hidden names and links are dropped here, so neither is listed nor recursed into; what remains
  // is sorted by plain byte order.
  std::vector<std::pair<std::string, fs::file_status>> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code kind_error;
    const auto status = it->symlink_status(kind_error);
    if (kind_error || fs::is_symlink(status)) continue;
    names.emplace_back(name, status);
  }
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json node;
  node["dir"] = dir.filename().string();
  node["files"] = Json::array();
  node["children"] = Json::array();
  for (const auto& [name, status] : names) {
    const fs::path path = dir / name;
    // Subfolders recurse with root=false and no root_files list, so their pages go into their own
    // node and into the counters.
    if (fs::is_directory(status)) {
      node["children"].push_back(kb_scan_folder(path, false, pages, bytes, nullptr));
      continue;
    }
    if (!fs::is_regular_file(status) || !kb_is_md(name)) continue;
    std::error_code size_error;
    const auto size = static_cast<int64_t>(fs::file_size(path, size_error));
    // Drops the three-character ".md" suffix, whatever its case, as the fallback title.
    const std::string fallback = name.substr(0, name.size() - 3);
    std::string title = fallback;
    // Files named exactly index.md or log.md, at any level, show their bare name; others take the
    // title from their first line.
    if (name != "index.md" && name != "log.md") {
      if (auto head = kb_read_head(path, 1)) title = knowledge_first_line_title(*head, fallback);
    }
    Json file;
    file["name"] = name;
    file["title"] = title;
    // A size that cannot be read is shown and counted as 0.
    file["size"] = size_error ? 0 : size;
    // Pages directly in the root go to root_files and are left out of the page and byte counts.
    if (root) {
      root_files->push_back(std::move(file));
    } else {
      ++pages;
      bytes += size_error ? 0 : size;
      node["files"].push_back(std::move(file));
    }
  }
  return node;
}

// Loose truthiness: 1, 2.5, "x", [0] and {"a":1} are true; 0, 0.0, "", [], {} and null are false.
// Any non-empty string, "false" included, is true.
bool kb_truthy(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

std::string kb_text_field(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  // A missing key or a non-string value reads as "", which the methods later refuse as a blank
  // path where a path is needed.
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool kb_flag_field(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && kb_truthy(*it);
}

// Missing or null "paths" is an empty list; a non-string item becomes "", which resolve refuses,
// failing the whole request.
KnowledgeResult<std::vector<std::string>> kb_path_list(const nlohmann::json& payload) {
  auto it = payload.find("paths");
  if (it == payload.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return kb_fail(KnowledgeErrorKind::kInvalid, "paths must be a list");
  std::vector<std::string> paths;
  for (const auto& item : *it) paths.push_back(item.is_string() ? item.get<std::string>() : "");
  return paths;
}

// kInvalid maps to 403 rather than 400; kExists and kConflict share 409, and kOther falls through
// to 500.
int kb_code_of(KnowledgeErrorKind kind) {
  switch (kind) {
    case KnowledgeErrorKind::kInvalid:
      return 403;
    case KnowledgeErrorKind::kNotFound:
      return 404;
    case KnowledgeErrorKind::kExists:
    case KnowledgeErrorKind::kConflict:
      return 409;
    case KnowledgeErrorKind::kOther:
      break;
  }
  return 500;
}

}  // namespace

// ---- the memory manager of re-indexing --------------------------------------------------------

struct KnowledgeService::ManagerSource {
  // Shared by the service and every queued worker through shared_ptr; `mu` guards the lazy build
  // of `manager`.
  std::string workspace_root;
  std::mutex mu;
  std::shared_ptr<MemoryManager> manager;

  // The manager, built on first use over the workspace (keyword-only when no provider).
  Result<std::shared_ptr<MemoryManager>> get() {
    std::lock_guard lock(mu);
    // A built manager is kept for all later calls; a failed build is not cached, so the next call
    // tries again.
    if (manager) return manager;
    MemoryManager::Options options;
    // Without an embedding provider the manager still builds and indexes keywords only; the reason
    // is logged.
    if (auto provider = create_default_embedding_provider()) {
      options.embedding_provider = std::move(*provider);
    } else {
      LOG_WARNING("[KnowledgeService] Embedding provider unavailable, indexing keywords only: {}",
                  provider.error().message);
    }
    auto built = MemoryManager::create(MemoryConfig::for_workspace(workspace_root), options);
    if (!built) return fail(built.error());
    manager = *built;
    return manager;
  }
};

// Drops each old page's entries under "knowledge/<rel>", then marks the manager dirty and syncs so
// new and changed pages are indexed.
void reindex_knowledge_now(KnowledgeService::ManagerSource& source,
                           const std::vector<std::string>& old_paths, bool force) {
  if (old_paths.empty() && !force) return;
  try {
    auto manager = source.get();
    if (!manager) throw std::runtime_error(manager.error().message);
    for (const auto& path : old_paths) {
      // Stops at the first failed deletion: later paths are not dropped and no sync runs; the
      // failure is only logged.
      if (auto dropped = (*manager)->storage().delete_by_path("knowledge/" + path); !dropped)
        throw std::runtime_error(dropped.error().message);
    }
    (void)(*manager)->mark_dirty();
    auto synced = (*manager)->sync();
    if (!synced) throw std::runtime_error(synced.error().message);
  } catch (const std::exception& e) {
    LOG_WARNING("[KnowledgeService] Index sync failed, search will catch up on the next one: {}",
                e.what());
  }
}

// ---- construction -----------------------------------------------------------------------------

KnowledgeService::KnowledgeService(const fs::path& workspace_root, Options options)
    : workspace_root_(fs::absolute(workspace_root)),
      manager_source_(std::make_shared<ManagerSource>()),
      reindex_in_background_(options.reindex_in_background),
      max_import_file_size_(options.max_import_file_size),
      max_import_total_size_(options.max_import_total_size) {
  // When the knowledge folder cannot be determined, "<workspace>/knowledge" is used.
  auto dir = knowledge_dir(PathQuery{.base = workspace_root_});
  knowledge_root_ = dir ? *dir : workspace_root_ / "knowledge";
  manager_source_->workspace_root = workspace_root_.string();
  // A manager passed in options is used instead of building one; when none is passed ManagerSource
  // builds it on first use.
  manager_source_->manager = std::move(options.memory_manager);
}

KnowledgeService::~KnowledgeService() = default;
KnowledgeService::KnowledgeService(KnowledgeService&&) noexcept = default;
KnowledgeService& KnowledgeService::operator=(KnowledgeService&&) noexcept = default;

// ---- paths ------------------------------------------------------------------------------------

KnowledgeResult<KnowledgeService::Resolved> KnowledgeService::resolve(std::string_view path,
                                                                      PathKind kind,
                                                                      bool must_exist) const {
  // A path that is empty or only spaces is refused before any normalising.
  if (utf8::strip_space(path).empty())
    return kb_fail(KnowledgeErrorKind::kInvalid, "path is required");
  std::string rel(path);
  // Backslashes become slashes and surrounding slashes are trimmed: "/a\\b.md/" becomes "a/b.md".
  std::replace(rel.begin(), rel.end(), '\\', '/');
  rel = std::string(trim_ascii(rel, "/"));
  size_t start = 0;
  // Checks each slash-separated part: "a//b.md" fails on the empty part, "a/../b.md" on "..", and
  // any part holding a refused character fails too.
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view part = std::string_view(rel).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || has_refused_knowledge_char(part))
      return kb_fail(KnowledgeErrorKind::kInvalid, "invalid path");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Only documents need the ".md" suffix (any case); category paths take any name.
  if (kind == PathKind::kDocument && !kb_is_md(rel))
    return kb_fail(KnowledgeErrorKind::kInvalid, "document path must end with .md");
  // A root that leads to the workspace itself or the secret folder holds no page.
  const auto real_root = memory_folder_real_path(knowledge_root_, workspace_root_);
  if (!real_root) return kb_fail(KnowledgeErrorKind::kInvalid, "path outside knowledge dir");
  const fs::path joined = fs::path(*real_root) / rel;
  auto real = follow_links(joined.string());
  // The link-followed target must lie inside the real root, must not be the root itself, and must
  // not be a secret file; a link leading elsewhere is refused.
  if (!real || !is_path_within(*real, *real_root) || *real == *real_root || is_secret_file(*real))
    return kb_fail(KnowledgeErrorKind::kInvalid, "path outside knowledge dir");
  std::error_code ec;
  // fs::exists follows links, so with must_exist a dangling link counts as missing.
  if (must_exist && !fs::exists(joined, ec))
    return kb_fail(KnowledgeErrorKind::kNotFound, "path not found: " + rel);
  // `full` is the joined path under the root, not the link-followed one, so later operations act
  // on the entry the caller named, link or not.
  return Resolved{std::move(rel), joined};
}

KnowledgeResult<std::vector<KnowledgeService::Resolved>> KnowledgeService::resolve_pages(
    const std::vector<std::string>& paths) const {
  // All or nothing: the first invalid or protected path fails the whole list before any file is
  // touched.
  std::vector<Resolved> resolved;
  for (const auto& path : paths) {
    auto r = resolve(path, PathKind::kDocument, false);
    if (!r) return tl::unexpected(r.error());
    if (kb_is_protected(r->rel))
      return kb_fail(KnowledgeErrorKind::kInvalid, "protected knowledge file: " + r->rel);
    resolved.push_back(std::move(*r));
  }
  return resolved;
}

// ---- reading ----------------------------------------------------------------------------------

Json KnowledgeService::list_tree() const {
  // Without a usable root the answer has an empty "tree" and no "root_files" key; stats then stay
  // zero.
  Json out;
  std::error_code ec;
  int64_t pages = 0;
  int64_t bytes = 0;
  auto real_root = memory_folder_real_path(knowledge_root_, workspace_root_);
  if (!real_root || !fs::is_directory(*real_root, ec)) {
    out["tree"] = Json::array();
  } else {
    Json root_files = Json::array();
    Json root = kb_scan_folder(*real_root, true, pages, bytes, &root_files);
    out["root_files"] = std::move(root_files);
    // The root node itself is dropped: only its subfolders and the root_files list are returned.
    out["tree"] = std::move(root["children"]);
  }
  out["stats"] = Json{{"pages", pages}, {"size", bytes}};
  out["enabled"] = knowledge_enabled();
  return out;
}

KnowledgeResult<Json> KnowledgeService::read_file(std::string_view path) const {
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    auto r = resolve(path, PathKind::kDocument, false);
    if (!r) return tl::unexpected(r.error());
    struct stat st {};
    if (::stat(r->full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return kb_fail(KnowledgeErrorKind::kNotFound, "file not found: " + r->rel);
    auto bytes = kb_read_bytes(r->full);
    if (!bytes) return kb_fail(KnowledgeErrorKind::kOther, "cannot read " + r->rel);
    if (!utf8::is_valid(*bytes))
      return kb_fail(KnowledgeErrorKind::kInvalid, "file is not valid UTF-8 text: " + r->rel);
    Json out;
    out["content"] = std::move(*bytes);
    out["path"] = r->rel;
    out["mtime"] = kb_mtime(st);
    out["editable"] =
        !kb_is_protected(r->rel) && static_cast<uint64_t>(st.st_size) <= MAX_KNOWLEDGE_EDIT_BYTES;
    return out;
  });
}

// Nodes are every ".md" page, hidden ones included, except the protected root files; links come
// from each page's text.
Json KnowledgeService::build_graph() const {
  Json out;
  out["nodes"] = Json::array();
  out["links"] = Json::array();
  std::error_code ec;
  auto real_root = memory_folder_real_path(knowledge_root_, workspace_root_);
  if (!real_root || !fs::is_directory(*real_root, ec)) return out;
  std::vector<std::string> pages = kb_collect_pages(*real_root, false);
  std::erase_if(pages, [](const std::string& rel) { return kb_is_protected(rel); });
  const std::set<std::string> nodes(pages.begin(), pages.end());
  // by_name keeps the first page seen for each file name; names that occur more than once go to
  // `ambiguous` for the link resolver.
  std::map<std::string, std::string> by_name;
  std::set<std::string> ambiguous;
  for (const auto& rel : pages) {
    const std::string name = fs::path(rel).filename().string();
    if (!by_name.emplace(name, rel).second) ambiguous.insert(name);
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& rel : pages) {
    const fs::path file = fs::path(*real_root) / rel;
    const std::string stem = kb_stem(file.filename().string());
    auto bytes = kb_read_bytes(file);
    std::optional<std::string> text;
    // An unreadable or non-UTF-8 page still becomes a node, labelled from its stem, but
    // contributes no links.
    if (bytes) {
      std::string body = kb_without_bom(std::move(*bytes));
      if (utf8::is_valid(body)) text = std::move(body);
    }
    const size_t slash = rel.find('/');
    Json node;
    node["id"] = rel;
    node["label"] = knowledge_graph_label(text ? *text : std::string(), stem);
    // Category is the first path part, or "root" for pages directly in the root: "guides/a/x.md"
    // gives "guides".
    node["category"] = slash == std::string::npos ? std::string("root") : rel.substr(0, slash);
    out["nodes"].push_back(std::move(node));
    if (!text) continue;
    for (const auto& target : find_knowledge_links(*text)) {
      auto to = resolve_knowledge_link(target, rel, nodes, by_name, ambiguous);
      // Links to nothing known and links from a page to itself are skipped.
      if (!to || *to == rel) continue;
      // minmax orders the pair, so A→B and B→A make one link; the direction first seen is the one
      // reported.
      auto key = std::minmax(rel, *to);
      if (!seen.emplace(key.first, key.second).second) continue;
      out["links"].push_back(Json{{"source", rel}, {"target", *to}});
    }
  }
  return out;
}

// ---- index.md ---------------------------------------------------------------------------------

bool KnowledgeService::rebuild_index_md(const std::map<std::string, std::string>& renamed) {
  // Failures are logged and answered with false; the callers in this file ignore the result.
  try {
    std::error_code ec;
    auto real_root = memory_folder_real_path(knowledge_root_, workspace_root_);
    if (!real_root || !fs::is_directory(*real_root, ec)) return false;
    const fs::path root(*real_root);
    std::vector<KnowledgeIndexPage> pages;
    // Hidden folders and pages are left out of the index; titles come from each page's first 20
    // lines, falling back to the stem.
    for (auto& rel : kb_collect_pages(root, true)) {
      if (kb_is_protected(rel)) continue;
      const std::string stem = kb_stem(fs::path(rel).filename().string());
      auto head = kb_read_head(root / rel, 20);
      std::string title = head ? knowledge_index_title(kb_without_bom(*head), stem) : stem;
      pages.push_back(KnowledgeIndexPage{std::move(rel), std::move(title)});
    }
    const fs::path index = root / "index.md";
    // The index is written only inside the root: a link planted in its place leads nowhere.
    auto real_index = follow_links(index.string());
    if (!real_index || !is_path_within(*real_index, *real_root) || is_secret_file(*real_index))
      throw std::runtime_error("index.md leads outside the knowledge folder");
    std::map<std::string, std::string> summaries;
    // Summaries already in index.md are kept per page path; an unreadable index starts with none.
    if (auto current = kb_read_bytes(index)) summaries = read_index_summaries(*current);
    // Carries a renamed page's summary to its new path unless the new path already has one:
    // {"a/x.md": "b/x.md"} copies the "a/x.md" summary to "b/x.md".
    for (const auto& [old_path, new_path] : renamed) {
      auto it = summaries.find(old_path);
      if (it != summaries.end() && !summaries.contains(new_path)) summaries[new_path] = it->second;
    }
    auto written = write_text_atomic(index, knowledge_index_text(pages, summaries));
    if (!written) throw std::runtime_error(written.error().message);
    return true;
  } catch (const std::exception& e) {
    LOG_WARNING("[KnowledgeService] Failed to rebuild index.md: {}", e.what());
    return false;
  }
}

// ---- re-indexing ------------------------------------------------------------------------------

void KnowledgeService::reindex(std::vector<std::string> old_paths, bool force) {
  // Sorted and deduplicated so each old path is dropped once; with none left and no force there is
  // nothing to do.
  std::sort(old_paths.begin(), old_paths.end());
  old_paths.erase(std::unique(old_paths.begin(), old_paths.end()), old_paths.end());
  if (old_paths.empty() && !force) return;
  if (!reindex_in_background_) {
    // Synchronous mode blocks the caller until the sync ends.
    reindex_knowledge_now(*manager_source_, old_paths, force);
    return;
  }
  // The queue is keyed by the link-resolved root so services reaching one folder by different
  // paths share one worker; the raw path is the fallback.
  auto real_root = follow_links(knowledge_root_.string());
  queue_knowledge_reindex(real_root ? *real_root : knowledge_root_.string(), manager_source_,
                          std::move(old_paths), force);
}

bool KnowledgeService::wait_for_reindex(std::optional<double> timeout_seconds) {
  return wait_for_knowledge_reindex(timeout_seconds);
}

// ---- categories -------------------------------------------------------------------------------

KnowledgeResult<Json> KnowledgeService::create_category(std::string_view path) {
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    auto r = resolve(path, PathKind::kCategory, false);
    if (!r) return tl::unexpected(r.error());
    std::error_code ec;
    Json out;
    out["path"] = r->rel;
    if (fs::exists(r->full, ec)) {
      out["created"] = false;
      out["reason"] = "already_exists";
      return out;
    }
    fs::create_directories(r->full);
    out["created"] = true;
    return out;
  });
}

KnowledgeResult<Json> KnowledgeService::rename_category(std::string_view path,
                                                        std::string_view new_path) {
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    auto old = resolve(path, PathKind::kCategory, true);
    if (!old) return tl::unexpected(old.error());
    std::error_code ec;
    // is_directory follows links, so a link to a folder passes as a category.
    if (!fs::is_directory(old->full, ec))
      return kb_fail(KnowledgeErrorKind::kInvalid, "not a category: " + old->rel);
    auto target = resolve(new_path, PathKind::kCategory, false);
    if (!target) return tl::unexpected(target.error());
    // symlink_status, so even a dangling link at the target counts as taken.
    if (fs::exists(fs::symlink_status(target->full, ec)))
      return kb_fail(KnowledgeErrorKind::kExists, "target already exists: " + target->rel);
    // Page list taken before the move, relative to the old folder and hidden pages included, to
    // build the old and new paths below.
    const std::vector<std::string> pages = kb_collect_pages(old->full, false);
    fs::create_directories(target->full.parent_path());
    // Never replaces a target that appeared meanwhile.
    int rc =
        ::renameat2(AT_FDCWD, old->full.c_str(), AT_FDCWD, target->full.c_str(), RENAME_NOREPLACE);
    // When the file system or kernel lacks RENAME_NOREPLACE, existence is checked again and a
    // plain rename is used.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      if (fs::exists(fs::symlink_status(target->full, ec))) {
        // Setting EEXIST lets the error handling below answer kExists.
        errno = EEXIST;
      } else {
        rc = ::rename(old->full.c_str(), target->full.c_str());
      }
    }
    Json out;
    if (rc != 0) {
      const int err = errno;
      // The source vanished meanwhile: answered as "not moved", not as an error.
      if (err == ENOENT) {
        out["old_path"] = old->rel;
        out["path"] = target->rel;
        out["moved"] = false;
        out["reason"] = "not_found";
        return out;
      }
      // ENOTEMPTY comes from a plain rename onto a non-empty folder.
      if (err == EEXIST || err == ENOTEMPTY)
        return kb_fail(KnowledgeErrorKind::kExists, "target already exists: " + target->rel);
      return kb_fail(KnowledgeErrorKind::kOther, errno_error("rename " + old->rel, err).message);
    }
    std::map<std::string, std::string> renamed;
    std::vector<std::string> old_pages;
    for (const auto& page : pages) {
      // Each page maps to the same relative place in the new folder: "old/sub/p.md" becomes
      // "new/sub/p.md".
      renamed[old->rel + "/" + page] = target->rel + "/" + page;
      old_pages.push_back(old->rel + "/" + page);
    }
    rebuild_index_md(renamed);
    // Drops the old paths' index entries; an empty category queues nothing.
    reindex(old_pages, false);
    out["old_path"] = old->rel;
    out["path"] = target->rel;
    out["moved_documents"] = pages.size();
    return out;
  });
}

KnowledgeResult<Json> KnowledgeService::delete_category(std::string_view path, bool confirm) {
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    auto r = resolve(path, PathKind::kCategory, false);
    if (!r) return tl::unexpected(r.error());
    std::error_code ec;
    Json out;
    out["path"] = r->rel;
    // A missing category is answered as not deleted, not as a failure.
    if (!fs::exists(r->full, ec)) {
      out["deleted"] = false;
      out["reason"] = "not_found";
      return out;
    }
    if (!fs::is_directory(r->full, ec))
      return kb_fail(KnowledgeErrorKind::kInvalid, "not a category: " + r->rel);
    std::vector<std::string> pages;
    for (const auto& page : kb_collect_pages(r->full, false)) pages.push_back(r->rel + "/" + page);
    if (std::any_of(pages.begin(), pages.end(), kb_is_protected))
      return kb_fail(KnowledgeErrorKind::kInvalid, "category contains protected knowledge files");
    // A non-empty folder needs confirm; an empty one is removed without it.
    if (!confirm && !fs::is_empty(r->full, ec))
      return kb_fail(KnowledgeErrorKind::kInvalid,
                     "category is not empty; confirmation is required");
    // remove_all never follows links: a link inside (or the category itself, when it is one)
    // goes away, what it leads to stays.
    const auto removed = fs::remove_all(r->full, ec);
    // A category that vanished meanwhile is not an error; it is answered as not found through the
    // zero count below.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return kb_fail(KnowledgeErrorKind::kOther, r->rel + ": " + ec.message());
    if (removed == 0) {
      out["deleted"] = false;
      out["reason"] = "not_found";
      return out;
    }
    rebuild_index_md();
    reindex(pages, false);
    out["deleted"] = true;
    out["deleted_documents"] = pages.size();
    return out;
  });
}

// ---- pages ------------------------------------------------------------------------------------

KnowledgeResult<Json> KnowledgeService::create_document(std::string_view path,
                                                        std::string_view content, bool overwrite) {
  // The single-page size limit is the import file limit.
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    auto r = resolve(path, PathKind::kDocument, false);
    if (!r) return tl::unexpected(r.error());
    if (kb_is_protected(r->rel))
      return kb_fail(KnowledgeErrorKind::kInvalid, "protected knowledge file: " + r->rel);
    if (content.size() > max_import_file_size_)
      return kb_fail(KnowledgeErrorKind::kInvalid, "file too large");
    if (!utf8::is_valid(content))
      return kb_fail(KnowledgeErrorKind::kInvalid, "content is not valid UTF-8 text");
    std::error_code ec;
    // symlink_status, so a dangling link at the path counts as existing and needs overwrite.
    const bool existed = fs::exists(fs::symlink_status(r->full, ec));
    if (existed && !overwrite)
      return kb_fail(KnowledgeErrorKind::kExists, "target already exists: " + r->rel);
    fs::create_directories(r->full.parent_path());
    // An invalid-argument failure of the writer is answered as kInvalid (403), anything else as
    // kOther.
    if (auto written = write_text_atomic(r->full, content); !written)
      return kb_fail(written.error().code == ErrorCode::kInvalidArgument
                         ? KnowledgeErrorKind::kInvalid
                         : KnowledgeErrorKind::kOther,
                     written.error().message);
    rebuild_index_md();
    // force makes a sync run even for a new page; the old entry is dropped only when a page was
    // replaced.
    reindex(existed ? std::vector<std::string>{r->rel} : std::vector<std::string>{}, true);
    Json out;
    out["path"] = r->rel;
    out["created"] = true;
    out["overwritten"] = existed;
    return out;
  });
}

KnowledgeResult<Json> KnowledgeService::update_document(std::string_view path,
                                                        std::string_view content,
                                                        std::optional<double> expected_mtime) {
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    auto r = resolve(path, PathKind::kDocument, true);
    if (!r) return tl::unexpected(r.error());
    if (kb_is_protected(r->rel))
      return kb_fail(KnowledgeErrorKind::kInvalid, "protected knowledge file: " + r->rel);
    std::error_code ec;
    // is_regular_file follows links, so a link to a regular file inside the root can be edited
    // through.
    if (!fs::is_regular_file(r->full, ec))
      return kb_fail(KnowledgeErrorKind::kNotFound, "file not found: " + r->rel);
    if (!utf8::is_valid(content))
      return kb_fail(KnowledgeErrorKind::kInvalid, "content is not valid UTF-8 text");
    auto written = kb_write_existing_text(r->full, r->rel, content, expected_mtime);
    if (!written) return tl::unexpected(written.error());
    // Before answering: the console reads the titles from the tree right after a save.
    rebuild_index_md();
    // Drops the page's old entries so the sync indexes the new text.
    reindex({r->rel}, false);
    Json out;
    out["path"] = r->rel;
    out["updated"] = true;
    out["size"] = written->size;
    out["mtime"] = written->mtime;
    return out;
  });
}

namespace {

// The stored name of an imported file: "{stem}.md" of its last path part.
KnowledgeResult<std::string> kb_clean_import_name(const std::string& filename) {
  // Keeps only the last path part: "C:\\docs\\Notes.TXT" becomes "Notes.TXT", extension ".txt",
  // stem "Notes", stored as "Notes.md".
  std::string name = filename;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = std::string(utf8::strip_space(name));
  if (name.empty()) return kb_fail(KnowledgeErrorKind::kInvalid, "filename is required");
  const fs::path as_path(name);
  const std::string ext = ascii_lower(as_path.extension().string());
  // ".md" and ".txt" in any case are accepted; a bare ".md" has no extension in std::filesystem
  // and is refused as unsupported.
  if (ext != ".md" && ext != ".txt")
    return kb_fail(KnowledgeErrorKind::kInvalid,
                   "unsupported file type: " + (ext.empty() ? name : ext));
  const std::string stem = as_path.stem().string();
  if (stem.empty() || stem == "." || stem == ".." || has_refused_knowledge_char(stem))
    return kb_fail(KnowledgeErrorKind::kInvalid, "invalid filename");
  std::string stored = stem + ".md";
  // Case-sensitive: "index.txt" would become "index.md" and is refused, but "Index.md" is not.
  if (kb_is_protected(stored))
    return kb_fail(KnowledgeErrorKind::kInvalid, "protected knowledge file: " + stored);
  return stored;
}

}  // namespace

KnowledgeResult<Json> KnowledgeService::import_documents(
    std::string_view target_category, const std::vector<KnowledgeImportFile>& files,
    std::string_view conflict_strategy) {
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    // The file count is checked before anything else; too many fails the whole request.
    if (files.size() > MAX_IMPORT_FILES)
      return kb_fail(KnowledgeErrorKind::kInvalid,
                     "too many files: max " + std::to_string(MAX_IMPORT_FILES));
    auto category = resolve(target_category, PathKind::kCategory, false);
    std::error_code ec;
    // A bad category is kept as an error rather than returned, so each file is answered with it
    // individually.
    if (category && !fs::is_directory(category->full, ec))
      category = kb_fail(KnowledgeErrorKind::kNotFound, "category not found: " + category->rel);
    Json results = Json::array();
    int imported = 0, skipped = 0, failed = 0;
    std::vector<std::string> overwritten_paths;
    uint64_t total = 0;
    for (const auto& file : files) {
      const std::string filename = file.filename.value_or("");
      auto one = kb_guarded([&]() -> KnowledgeResult<Json> {
        const uint64_t size =
            file.kind == KnowledgeImportFile::Content::kNone ? 0 : file.content.size();
        // The running total includes files that later fail or are skipped, so once it crosses the
        // limit every later file fails too: limit 10 and sizes 6, 6, 1 give ok, fail, fail.
        total += size;
        if (total > max_import_total_size_)
          return kb_fail(KnowledgeErrorKind::kInvalid, "import batch too large");
        if (size > max_import_file_size_)
          return kb_fail(KnowledgeErrorKind::kInvalid, "file too large");
        if (!category) return tl::unexpected(category.error());
        auto stored = kb_clean_import_name(filename);
        if (!stored) return tl::unexpected(stored.error());
        fs::path dest = category->full / *stored;
        std::string rel = category->rel + "/" + *stored;
        bool overwritten = false;
        if (fs::exists(fs::symlink_status(dest, ec))) {
          // Without a conflict the strategy is never looked at, so an unknown strategy only fails
          // files whose target exists.
          if (conflict_strategy == "skip") {
            Json entry;
            entry["filename"] = filename;
            entry["path"] = rel;
            entry["status"] = "skipped";
            entry["reason"] = "target_exists";
            return entry;
          }
          if (conflict_strategy == "rename") {
            // stored always ends in ".md", so this drops the suffix.
            const std::string stem = stored->substr(0, stored->size() - 3);
            bool found = false;
            // Tries "stem-1.md" to "stem-999.md" and takes the first free name; if all are taken
            // the file fails naming the original path.
            for (int i = 1; i <= 999 && !found; ++i) {
              const std::string name = stem + "-" + std::to_string(i) + ".md";
              if (!fs::exists(fs::symlink_status(category->full / name, ec))) {
                dest = category->full / name;
                rel = category->rel + "/" + name;
                found = true;
              }
            }
            if (!found)
              return kb_fail(KnowledgeErrorKind::kExists, "target already exists: " + rel);
          } else if (conflict_strategy == "overwrite") {
            overwritten = true;
          } else {
            return kb_fail(KnowledgeErrorKind::kInvalid, "invalid conflict strategy");
          }
        }
        // The destination is judged like any page path: an existing entry there may be a link,
        // and writing through one that leads out of the folder (or to a secret) is refused.
        if (auto contained = resolve(rel, PathKind::kDocument, false); !contained)
          return tl::unexpected(contained.error());
        std::string text;
        switch (file.kind) {
          case KnowledgeImportFile::Content::kText:
            if (!utf8::is_valid(file.content))
              return kb_fail(KnowledgeErrorKind::kInvalid, "content is not valid UTF-8 text");
            text = file.content;
            break;
          case KnowledgeImportFile::Content::kBytes:
            // Bytes drop a BOM and are made valid UTF-8 instead of being refused, unlike text
            // content.
            text = utf8::to_valid(kb_without_bom(file.content));
            break;
          case KnowledgeImportFile::Content::kNone:
            return kb_fail(KnowledgeErrorKind::kInvalid, "document content is required");
        }
        fs::create_directories(dest.parent_path());
        if (auto written = write_text_atomic(dest, text); !written)
          return kb_fail(KnowledgeErrorKind::kOther, written.error().message);
        // Only replaced pages need their old entries dropped; new pages are picked up by the
        // forced sync.
        if (overwritten) overwritten_paths.push_back(rel);
        Json entry;
        entry["filename"] = filename;
        entry["path"] = rel;
        entry["status"] = "imported";
        entry["overwritten"] = overwritten;
        return entry;
      });
      // A failed file is recorded and the batch goes on; its own kb_guarded keeps a file system
      // exception from ending the batch.
      if (!one) {
        Json entry;
        entry["filename"] = filename;
        entry["status"] = "failed";
        entry["reason"] = one.error().message;
        results.push_back(std::move(entry));
        ++failed;
        continue;
      }
      // Entries returned without error are either "skipped" or "imported".
      if ((*one)["status"] == "skipped") {
        ++skipped;
      } else {
        ++imported;
      }
      results.push_back(std::move(*one));
    }
    // A batch that imported nothing leaves index.md and the memory index untouched.
    if (imported > 0) {
      rebuild_index_md();
      reindex(overwritten_paths, true);
    }
    Json out;
    out["results"] = std::move(results);
    out["imported"] = imported;
    out["skipped"] = skipped;
    out["failed"] = failed;
    return out;
  });
}

KnowledgeResult<Json> KnowledgeService::delete_documents(const std::vector<std::string>& paths) {
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    auto pages = resolve_pages(paths);
    if (!pages) return tl::unexpected(pages.error());
    const std::vector<Resolved>& resolved = *pages;
    Json results = Json::array();
    int deleted = 0;
    std::vector<std::string> handled;
    std::optional<KnowledgeError> stopped;
    for (const auto& r : resolved) {
      std::error_code ec;
      Json entry;
      entry["path"] = r.rel;
      // fs::exists follows links, so a dangling link is reported not found; unlink below removes a
      // link itself, never its target.
      if (!fs::exists(r.full, ec)) {
        entry["deleted"] = false;
        entry["reason"] = "not_found";
      } else if (!fs::is_regular_file(r.full, ec)) {
        stopped = KnowledgeError{KnowledgeErrorKind::kInvalid, "not a document: " + r.rel};
        break;
      } else if (::unlink(r.full.c_str()) != 0) {
        // A page that vanished between the check and the unlink is answered as not found.
        if (errno != ENOENT) {
          stopped = KnowledgeError{KnowledgeErrorKind::kOther,
                                   errno_error("delete " + r.rel, errno).message};
          break;
        }
        entry["deleted"] = false;
        entry["reason"] = "not_found";
      } else {
        entry["deleted"] = true;
        ++deleted;
      }
      handled.push_back(r.rel);
      results.push_back(std::move(entry));
    }
    if (deleted > 0) rebuild_index_md();
    // Runs even when the loop stopped early, so the index drops entries of pages already handled.
    reindex(handled, false);
    if (stopped) return tl::unexpected(*stopped);
    Json out;
    out["results"] = std::move(results);
    out["deleted"] = deleted;
    return out;
  });
}

KnowledgeResult<Json> KnowledgeService::move_documents(const std::vector<std::string>& paths,
                                                       std::string_view target_category) {
  return kb_guarded([&]() -> KnowledgeResult<Json> {
    auto pages = resolve_pages(paths);
    if (!pages) return tl::unexpected(pages.error());
    const std::vector<Resolved>& resolved = *pages;
    auto category = resolve(target_category, PathKind::kCategory, false);
    if (!category) return tl::unexpected(category.error());
    std::error_code ec;
    if (!fs::is_directory(category->full, ec))
      return kb_fail(KnowledgeErrorKind::kNotFound, "category not found: " + category->rel);
    Json results = Json::array();
    int moved = 0;
    std::map<std::string, std::string> renamed;
    std::vector<std::string> old_paths;
    for (const auto& r : resolved) {
      Json entry;
      entry["path"] = r.rel;
      // Pages land directly in the target by file name; subfolders are not kept: "a/b/x.md" into
      // "c" becomes "c/x.md".
      const std::string name = r.full.filename().string();
      const fs::path dest = category->full / name;
      const std::string target = category->rel + "/" + name;
      auto not_moved = [&](const char* reason, bool with_target) {
        entry["moved"] = false;
        entry["reason"] = reason;
        if (with_target) entry["target"] = target;
        results.push_back(std::move(entry));
      };
      // symlink_status, so a dangling link is still moved.
      if (!fs::exists(fs::symlink_status(r.full, ec))) {
        not_moved("not_found", false);
        continue;
      }
      if (fs::exists(fs::symlink_status(dest, ec))) {
        not_moved("target_exists", true);
        continue;
      }
      // A second name for the page, then the old name removed: an existing file at the
      // destination is never replaced, and a link is moved as the link it is.
      if (::linkat(AT_FDCWD, r.full.c_str(), AT_FDCWD, dest.c_str(), 0) != 0) {
        const int err = errno;
        if (err == EEXIST) {
          not_moved("target_exists", true);
          continue;
        }
        if (err == ENOENT) {
          not_moved("not_found", false);
          continue;
        }
        // Any other error ends the request at once with that error.
        return kb_fail(KnowledgeErrorKind::kOther, errno_error("move " + r.rel, err).message);
      }
      // When the old name cannot be removed, the new name is removed again so the page stays where
      // it was.
      if (::unlink(r.full.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        ::unlink(dest.c_str());
        return kb_fail(KnowledgeErrorKind::kOther, errno_error("move " + r.rel, err).message);
      }
      entry["moved"] = true;
      entry["target"] = target;
      results.push_back(std::move(entry));
      renamed[r.rel] = target;
      old_paths.push_back(r.rel);
      ++moved;
    }
    if (moved > 0) {
      rebuild_index_md(renamed);
      reindex(old_paths, false);
    }
    Json out;
    out["results"] = std::move(results);
    out["moved"] = moved;
    return out;
  });
}

// ---- dispatch ---------------------------------------------------------------------------------

Json KnowledgeService::dispatch(std::string_view action, const nlohmann::json& payload_in) {
  try {
    // A payload that is not an object is treated as empty, so every field reads as missing.
    const nlohmann::json payload = payload_in.is_object() ? payload_in : nlohmann::json::object();
    auto answer = [&](KnowledgeResult<Json> result) -> Json {
      if (result) return management_success(action, std::move(*result));
      const KnowledgeError& error = result.error();
      // A conflict answers 409 with "conflict": true in the data so a client can tell it from an
      // existing target.
      if (error.kind == KnowledgeErrorKind::kConflict)
        return management_result(action, 409, error.message, Json{{"conflict", true}});
      if (error.kind == KnowledgeErrorKind::kOther)
        LOG_ERROR("[KnowledgeService] dispatch error: action={}, error={}", action, error.message);
      return management_failure(action, kb_code_of(error.kind), error.message);
    };
    if (action == "list") return management_success(action, list_tree());
    if (action == "graph") return management_success(action, build_graph());
    if (action == "read") {
      const std::string path = kb_text_field(payload, "path");
      // A blank read path is answered with 400 here instead of resolve's 403.
      if (path.empty()) return management_failure(action, 400, "path is required");
      return answer(read_file(path));
    }
    if (action == "create_category") return answer(create_category(kb_text_field(payload, "path")));
    if (action == "rename_category")
      return answer(
          rename_category(kb_text_field(payload, "path"), kb_text_field(payload, "new_path")));
    if (action == "delete_category")
      return answer(
          delete_category(kb_text_field(payload, "path"), kb_flag_field(payload, "confirm")));
    if (action == "delete_documents") {
      auto paths = kb_path_list(payload);
      if (!paths) return answer(tl::unexpected(paths.error()));
      return answer(delete_documents(*paths));
    }
    if (action == "move_documents") {
      auto paths = kb_path_list(payload);
      if (!paths) return answer(tl::unexpected(paths.error()));
      return answer(move_documents(*paths, kb_text_field(payload, "target_category")));
    }
    if (action == "create_document") {
      auto content = payload.find("content");
      // Missing or null content creates an empty page; any other non-string is refused.
      if (content != payload.end() && !content->is_null() && !content->is_string())
        return answer(kb_fail(KnowledgeErrorKind::kInvalid, "content is required"));
      return answer(create_document(kb_text_field(payload, "path"),
                                    kb_text_field(payload, "content"),
                                    kb_flag_field(payload, "overwrite")));
    }
    if (action == "update_document") {
      auto content = payload.find("content");
      // Update requires a string content; an empty string is allowed.
      if (content == payload.end() || !content->is_string())
        return answer(kb_fail(KnowledgeErrorKind::kInvalid, "content is required"));
      std::optional<double> expected;
      if (auto mtime = payload.find("expected_mtime");
          mtime != payload.end() && !mtime->is_null()) {
        // A null or missing expected_mtime means the write is made without the conflict check.
        if (!mtime->is_number())
          return answer(kb_fail(KnowledgeErrorKind::kInvalid, "expected_mtime must be a number"));
        expected = mtime->get<double>();
      }
      return answer(
          update_document(kb_text_field(payload, "path"), content->get<std::string>(), expected));
    }
    if (action == "import_documents") {
      std::vector<KnowledgeImportFile> files;
      if (auto list = payload.find("files"); list != payload.end() && !list->is_null()) {
        if (!list->is_array())
          return answer(kb_fail(KnowledgeErrorKind::kInvalid, "files must be a list"));
        for (const auto& item : *list) {
          KnowledgeImportFile file;
          // Only a string content sets the kText kind; an item lacking a string filename or
          // content is still passed on and answered per file.
          if (item.is_object()) {
            if (auto name = item.find("filename"); name != item.end() && name->is_string())
              file.filename = name->get<std::string>();
            if (auto content = item.find("content");
                content != item.end() && content->is_string()) {
              file.kind = KnowledgeImportFile::Content::kText;
              file.content = content->get<std::string>();
            }
          }
          files.push_back(std::move(file));
        }
      }
      // Without a string strategy, conflicts are skipped.
      std::string strategy = "skip";
      if (auto s = payload.find("conflict_strategy"); s != payload.end() && s->is_string())
        strategy = s->get<std::string>();
      return answer(import_documents(kb_text_field(payload, "target_category"), files, strategy));
    }
    return management_failure(action, 400, "unknown action: " + std::string(action));
  } catch (const std::exception& e) {
    LOG_ERROR("[KnowledgeService] dispatch error: action={}, error={}", action, e.what());
    return management_failure(action, 500, e.what());
  }
}

Result<KnowledgeService> knowledge_service_for_agent(const std::string& agent_id,
                                                     bool reindex_in_background) {
  RuntimeIdentity identity;
  identity.agent_id = agent_id;
  // The agent's state root serves as the workspace, so its knowledge folder is looked up from
  // there.
  auto root = state_root(PathQuery{.identity = &identity});
  if (!root) return fail(root.error());
  return KnowledgeService(*root, {.reindex_in_background = reindex_in_background});
}

}  // namespace kiv::memory
