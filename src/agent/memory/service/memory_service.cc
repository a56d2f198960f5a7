/*
 * Serves one agent's memory files read-only. list_files gathers ".md" entries from the workspace
 * root and the memory folders of a category, then sorts them and cuts out one page. get_content
 * passes a name through resolve_path, which follows links and refuses anything outside the real
 * category folder or any secret file, and then reads the text. dispatch turns a JSON payload into
 * calls to these two methods and wraps the outcome as a management result, mapping error codes to
 * 400, 403, 404 or 500. The service holds only the workspace root and its "memory" folder, both
 * set in the constructor.
 */
#include "agent/memory/service/memory_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "agent/memory/conversation_history.h"
#include "agent/memory/index/memory_config.h"
#include "agent/memory/index/memory_manager.h"
#include "agent/memory/service/management_result.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/utf8.h"
#include "config/secret_files.h"

namespace kiv::memory {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMemoryListDefaultPageSize = 20;
constexpr std::string_view kTraversalRefused = "Invalid filename: path traversal detected";

// Formats the modification seconds in local time, or returns an empty string when localtime_r
// fails.
std::string memory_file_local_time(const struct stat& st) {
  const time_t seconds = st.st_mtim.tv_sec;
  struct tm local {};
  if (!localtime_r(&seconds, &local)) return {};
  char buffer[32];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// The ".md" regular files (case-sensitive suffix) directly in `dir`.
void collect_memory_entries(const fs::path& dir, std::string_view type,
                            std::vector<MemoryFileEntry>& out) {
  // The error_code overloads keep an unreadable or missing folder from throwing. A failed
  // increment ends the loop but keeps the entries gathered so far.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".md")) continue;
    struct stat st {};
    // ::stat follows links, so a link to a regular file is listed with its target's size and time,
    // and a broken link is skipped.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(MemoryFileEntry{name, std::string(type), static_cast<int64_t>(st.st_size),
                                  memory_file_local_time(st)});
  }
}

// Names compare bytewise in descending order, so "b.md" comes before "a.md". The tie rule matters
// only for "evolution", where both folders may hold the same name.
void sort_by_name_descending(std::vector<MemoryFileEntry>& entries) {
  // On equal names an evolution log comes before a dream diary.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MemoryFileEntry& a, const MemoryFileEntry& b) {
                     if (a.filename != b.filename) return a.filename > b.filename;
                     // Returns true only when a is an evolution entry and b is not, which keeps
                     // the comparator a strict weak ordering.
                     return a.type == "evolution" && b.type != "evolution";
                   });
}

// An absent key yields the fallback. A present key that whole_number cannot convert sets bad and
// yields nullopt. bad is never cleared, so one flag covers both keys.
std::optional<int64_t> memory_paging_value(const nlohmann::json& payload, const char* key,
                                           int64_t fallback, bool& bad) {
  if (!payload.contains(key)) return fallback;
  auto value = whole_number(payload[key]);
  if (!value) bad = true;
  return value;
}

std::string memory_payload_text(const nlohmann::json& payload, const char* key,
                                std::string_view fallback) {
  // A null or absent value gives the fallback. Any other non-string is serialized, so a category
  // of 5 becomes "5", matches no known category and lists "memory". Invalid UTF-8 is replaced
  // instead of throwing.
  if (!payload.contains(key) || payload[key].is_null()) return std::string(fallback);
  if (payload[key].is_string()) return payload[key].get<std::string>();
  return payload[key].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json memory_file_list_json(const MemoryFileList& list) {
  nlohmann::ordered_json out;
  out["page"] = list.page;
  out["page_size"] = list.page_size;
  out["total"] = list.total;
  out["list"] = nlohmann::ordered_json::array();
  for (const auto& entry : list.list) {
    nlohmann::ordered_json item;
    item["filename"] = entry.filename;
    item["type"] = entry.type;
    item["size"] = entry.size;
    item["updated_at"] = entry.updated_at;
    out["list"].push_back(std::move(item));
  }
  return out;
}

nlohmann::ordered_json memory_file_content_json(const MemoryFileContent& content) {
  nlohmann::ordered_json out;
  out["filename"] = content.filename;
  out["rel_path"] = content.rel_path;
  out["content"] = content.content;
  return out;
}

MemoryService::MemoryService(fs::path workspace_root)
    : workspace_root_(std::move(workspace_root)), memory_dir_(workspace_root_ / "memory") {}

MemoryFileList MemoryService::list_files(std::optional<int64_t> page,
                                         std::optional<int64_t> page_size,
                                         std::string_view category) const {
  const PageWindow window = page_window(page, page_size, kMemoryListDefaultPageSize);
  std::vector<MemoryFileEntry> entries;
  if (category == "dream") {
    collect_memory_entries(memory_dir_ / "dreams", "dream", entries);
    sort_by_name_descending(entries);
  } else if (category == "evolution") {
    collect_memory_entries(memory_dir_ / "evolution", "evolution", entries);
    collect_memory_entries(memory_dir_ / "dreams", "dream", entries);
    sort_by_name_descending(entries);
  } else {
    // Any other category: MEMORY.md always comes first, whatever its name order, followed by the
    // daily notes sorted descending.
    struct stat st {};
    const fs::path global = workspace_root_ / "MEMORY.md";
    if (::stat(global.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      entries.push_back(MemoryFileEntry{"MEMORY.md", "global", static_cast<int64_t>(st.st_size),
                                        memory_file_local_time(st)});
    std::vector<MemoryFileEntry> daily;
    collect_memory_entries(memory_dir_, "daily", daily);
    sort_by_name_descending(daily);
    entries.insert(entries.end(), std::make_move_iterator(daily.begin()),
                   std::make_move_iterator(daily.end()));
  }
  MemoryFileList out;
  out.page = window.page;
  out.page_size = window.page_size;
  out.total = static_cast<int64_t>(entries.size());
  // The window is clamped, so the product cannot overflow before the comparison.
  const uint64_t start = static_cast<uint64_t>(window.page - 1) * window.page_size;
  if (start < entries.size()) {
    const size_t end = std::min(entries.size(), static_cast<size_t>(start + window.page_size));
    out.list.assign(std::make_move_iterator(entries.begin() + start),
                    std::make_move_iterator(entries.begin() + end));
  }
  return out;
}

Result<fs::path> MemoryService::resolve_path(std::string_view filename,
                                             std::string_view category) const {
  fs::path base;
  // "MEMORY.md" resolves against the root whatever the category, so it is never looked up in a
  // memory folder.
  if (filename == "MEMORY.md")
    base = workspace_root_;
  else if (category == "dream")
    base = memory_dir_ / "dreams";
  else if (category == "evolution")
    base = memory_dir_ / "evolution";
  else
    base = memory_dir_;
  // An embedded NUL is refused before any path is built, because C-string calls would cut the name
  // at that byte.
  if (filename.find('\0') != std::string_view::npos)
    return fail(ErrorCode::kPermission, std::string(kTraversalRefused));
  // A memory folder that leads to the workspace itself, a folder holding it or the secret folder
  // (a link planted in its place) serves nothing.
  std::optional<std::string> real_base;
  if (base == workspace_root_) {
    if (auto followed = follow_links(base.string())) real_base = std::move(*followed);
  } else {
    real_base = memory_folder_real_path(base, workspace_root_);
  }
  // An absolute filename replaces base when appended with operator/. Only the is_path_within check
  // below keeps such a path inside the folder.
  auto real = follow_links((base / fs::path(std::string(filename))).string());
  // When the folder or the file cannot be resolved, the answer is the same traversal refusal.
  if (!real_base || !real) return fail(ErrorCode::kPermission, std::string(kTraversalRefused));
  if (!is_path_within(*real, *real_base) || is_secret_file(*real))
    return fail(ErrorCode::kPermission, std::string(kTraversalRefused));
  return fs::path(*real);
}

Result<MemoryFileContent> MemoryService::get_content(std::string_view filename,
                                                     std::string_view category) const {
  auto resolved = resolve_path(filename, category);
  if (!resolved) return fail(resolved.error());
  std::error_code ec;
  // Checked on the resolved path, so a folder or a link to one counts as not found.
  if (!fs::is_regular_file(*resolved, ec))
    return fail(ErrorCode::kNotFound, "Memory file not found: " + std::string(filename));
  auto text = read_memory_text(*resolved);
  if (!text) return fail(text.error());
  MemoryFileContent out;
  out.filename = std::string(filename);
  // The resolved path is already link-free, so it is made relative to the root's real path. For
  // example, a root /w that links to /data/w, with the file /data/w/memory/x.md, gives
  // "memory/x.md". If the root cannot be followed, only the bare name is given.
  auto real_root = follow_links(workspace_root_.string());
  out.rel_path = real_root ? resolved->lexically_relative(*real_root).generic_string()
                           : resolved->filename().string();
  out.content = std::move(*text);
  return out;
}

nlohmann::ordered_json MemoryService::dispatch(std::string_view action,
                                               const nlohmann::json& payload_in) const {
  try {
    // Null, arrays and scalars all count as an empty object, so "list" falls back to page 1 with
    // the default size.
    const nlohmann::json payload = payload_in.is_object() ? payload_in : nlohmann::json::object();
    if (action == "list") {
      bool bad = false;
      auto page = memory_paging_value(payload, "page", 1, bad);
      auto size = memory_paging_value(payload, "page_size", kMemoryListDefaultPageSize, bad);
      // Both keys are read before failing, so one message covers a bad page, a bad size or both.
      if (bad) return management_failure(action, 400, "page and page_size must be integers");
      const std::string category = memory_payload_text(payload, "category", "memory");
      return management_success(action, memory_file_list_json(list_files(page, size, category)));
    }
    if (action == "content") {
      const std::string filename = memory_payload_text(payload, "filename", "");
      if (filename.empty()) return management_failure(action, 400, "filename is required");
      const std::string category = memory_payload_text(payload, "category", "memory");
      auto content = get_content(filename, category);
      if (content) return management_success(action, memory_file_content_json(*content));
      // Permission and encoding errors both become 403 with a generic message. Not-found keeps its
      // message. Anything else, such as kIo, is thrown so that the catch below answers 500.
      switch (content.error().code) {
        case ErrorCode::kPermission:
        case ErrorCode::kInvalidArgument:
          return management_failure(action, 403, "invalid filename");
        case ErrorCode::kNotFound:
          return management_failure(action, 404, content.error().message);
        default:
          throw std::runtime_error(content.error().message);
      }
    }
    return management_failure(action, 400, "unknown action: " + std::string(action));
  } catch (const std::exception& e) {
    LOG_ERROR("[MemoryService] dispatch error: action={}, error={}", action, e.what());
    return management_failure(action, 500, e.what());
  }
}

Result<MemoryService> memory_service_for_agent(const std::string& agent_id) {
  // Only agent_id is set on the identity, and state_root decides the workspace. Its failure is
  // passed through unchanged.
  RuntimeIdentity identity;
  identity.agent_id = agent_id;
  auto root = state_root(PathQuery{.identity = &identity});
  if (!root) return fail(root.error());
  return MemoryService(*root);
}

}  // namespace kiv::memory
