/*
 * Implements the two memory tools the model calls. memory_search passes loosely parsed arguments
 * to the shared MemoryManager's search and formats the hits as numbered text. memory_get maps a
 * bare, prefixed or absolute path onto the workspace or the knowledge root, admits it only when
 * its resolved form is MEMORY.md or lies in a memory or knowledge folder and is no credential
 * path, then returns a window of its lines. The anonymous helpers accept numbers sent as strings
 * and clamp them in double before any int conversion. Each call reads the workspace from the
 * manager's configuration; only the descriptions are fixed at construction, by knowledge_enabled.
 */
#include "agent/tools/memory/memory_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/memory/index/memory_manager.h"
#include "agent/tools/file/credential_guard.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// Answers nullopt when knowledge_dir finds no knowledge folder for this workspace; both tools use
// the result as the place "knowledge/..." paths point to.
std::optional<fs::path> knowledge_root_of(const fs::path& workspace) {
  auto dir = knowledge_dir(PathQuery{.base = workspace});
  if (!dir) return std::nullopt;
  return *dir;
}

// An empty string stands for "could not resolve", so callers test for empty before comparing two
// results.
std::string resolved_or_empty(const fs::path& path) {
  auto real = follow_links(path.string());
  return real ? *real : std::string();
}

// Numbers the model may send as text or as a float.
std::optional<double> number_arg(const nlohmann::json& args, const char* key) {
  // A JSON null counts as absent, like a missing key.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      // std::stod parses a leading numeric prefix, so "5 lines" gives 5; text with no number
      // throws and falls through to nullopt.
      return std::stod(it->get<std::string>());
    } catch (...) {
    }
  }
  return std::nullopt;
}

// A whole number from number_arg, held within [low, high] (a huge or NaN value must not reach an
// int conversion); `fallback` when absent or NaN.
int bounded_int(std::optional<double> value, int fallback, int low, int high) {
  // NaN compares false with both bounds, so clamp would pass it straight to the cast; testing it
  // first sends it to the fallback.
  if (!value || std::isnan(*value)) return fallback;
  // Clamped in double, then truncated: 1e12 with high 1000000 gives 1000000, and 2.7 gives 2.
  return static_cast<int>(std::clamp(*value, static_cast<double>(low), static_cast<double>(high)));
}

// A non-string value counts as missing and gives an empty string, which both tools reject as a
// required parameter.
std::string string_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// ---- memory_search ----------------------------------------------------------------------------

MemorySearchTool::MemorySearchTool(std::shared_ptr<memory::MemoryManager> manager,
                                   std::optional<std::string> user_id)
    : manager_(std::move(manager)), user_id_(std::move(user_id)) {
  // The description is chosen once here, so it mentions knowledge pages only when knowledge was
  // enabled at construction.
  const bool knowledge = memory::knowledge_enabled();
  set_name("memory_search");
  set_description(
      knowledge ? "Search agent's long-term memory and knowledge base using semantic and keyword "
                  "search. Use this to recall past conversations, preferences, and knowledge "
                  "pages."
                : "Search agent's long-term memory using semantic and keyword search. Use this to "
                  "recall past conversations, preferences, and knowledge.");
  set_params_json(R"json({"type": "object", "properties": {
    "query": {"type": "string", "description": "Search query (can be natural language question or keywords)"},
    "max_results": {"type": "integer", "description": "Maximum number of results to return (default: 10)", "default": 10},
    "min_score": {"type": "number", "description": "Minimum relevance score (0-1, default: 0.1)", "default": 0.1}},
    "required": ["query"]})json");
  // Parallel calls rely on the shared manager handling concurrent searches.
  set_parallel_safe(true);
}

ToolResult MemorySearchTool::execute(const nlohmann::json& args) {
  // Non-object arguments give an empty query and so the same "required" failure.
  const std::string query = args.is_object() ? string_arg(args, "query") : std::string();
  if (query.empty()) return ToolResult::fail("Error: query parameter is required");
  try {
    // Any negative count still finds nothing; a huge one is no more than the index can answer.
    const int max_results = bounded_int(number_arg(args, "max_results"), 10, -1, 1000000);
    // min_score is taken as sent, not clamped; absent or unparseable gives 0.1, the schema's
    // default.
    const double min_score = number_arg(args, "min_score").value_or(0.1);
    auto hits = manager_->search(query, user_id_, max_results, min_score, true);
    // A search error becomes a failed result rather than an exception.
    if (!hits) return ToolResult::fail("Error searching memory: " + hits.error().message);
    // No hits is a success, with a hint on how memories get stored.
    if (hits->empty())
      return ToolResult::success(fmt::format(
          "No memories found for '{}'. This is normal if no memories have been stored yet. You "
          "can store new memories by writing to MEMORY.md or memory/YYYY-MM-DD.md files.",
          query));
    std::vector<std::string> parts;
    parts.push_back(fmt::format("Found {} relevant memories:\n", hits->size()));
    // A "knowledge/" hit path is relative to the knowledge root, which may lie outside the
    // workspace.
    const bool any_knowledge = std::any_of(hits->begin(), hits->end(), [](const auto& hit) {
      return hit.path.starts_with("knowledge/");
    });
    if (any_knowledge) {
      const fs::path workspace = manager_->config().get_workspace();
      if (auto root = knowledge_root_of(workspace)) {
        const std::string real_root = resolved_or_empty(*root);
        const std::string own = resolved_or_empty(workspace / "knowledge");
        // The note is added only when the root resolves and differs from the workspace's own
        // knowledge folder; when both resolve to one place, or resolution fails, the paths are
        // left without it.
        if (!real_root.empty() && real_root != own)
          parts.push_back(fmt::format("(\"knowledge/...\" below is relative to {})\n",
                                      root->string()));
      }
    }
    for (size_t i = 0; i < hits->size(); ++i) {
      const auto& hit = (*hits)[i];
      parts.push_back(
          fmt::format("\n{}. {} (lines {}-{})", i + 1, hit.path, hit.start_line, hit.end_line));
      // Three decimals: a score of 0.87654 prints as 0.877.
      parts.push_back(fmt::format("   Score: {:.3f}", hit.score));
      parts.push_back("   Snippet: " + hit.snippet);
    }
    // Each hit header starts with "\n", so joining on "\n" leaves a blank line between hits.
    return ToolResult::success(fmt::format("{}", fmt::join(parts, "\n")));
  } catch (const std::exception& e) {
    return ToolResult::fail(std::string("Error searching memory: ") + e.what());
  }
}

// ---- memory_get -------------------------------------------------------------------------------

MemoryGetTool::MemoryGetTool(std::shared_ptr<memory::MemoryManager> manager)
    : manager_(std::move(manager)) {
  const bool knowledge = memory::knowledge_enabled();
  set_name("memory_get");
  set_description(knowledge ? "Read specific content from memory or knowledge files. Use this to "
                              "get full context from a memory file, knowledge page, or specific "
                              "line range."
                            : "Read specific content from memory files. Use this to get full "
                              "context from a memory file or specific line range.");
  const std::string path_help =
      knowledge ? "Relative path to the memory or knowledge file (e.g. 'MEMORY.md', "
                  "'memory/2026-01-01.md', 'knowledge/concepts/moe.md')"
                : "Relative path to the memory file (e.g. 'MEMORY.md', 'memory/2026-01-01.md')";
  // ordered_json keeps the keys in this order when dumped.
  nlohmann::ordered_json params = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", path_help}}},
        {"start_line",
         {{"type", "integer"},
          {"description", "Starting line number (optional, default: 1)"},
          {"default", 1}}},
        {"num_lines",
         {{"type", "integer"},
          {"description", "Number of lines to read (optional, reads all if not specified)"}}}}},
      {"required", {"path"}}};
  set_params_json(params.dump());
  set_parallel_safe(true);
}

ToolResult MemoryGetTool::execute(const nlohmann::json& args) {
  std::string path = args.is_object() ? string_arg(args, "path") : std::string();
  if (path.empty()) return ToolResult::fail("Error: path parameter is required");
  // Checked before the try, so zero or a negative count fails with the raw value echoed: the
  // string "-3" shows as -3, the number 0 as 0; an unparseable string gives nullopt and reads the
  // whole file.
  const std::optional<double> num_lines = number_arg(args, "num_lines");
  if (num_lines && *num_lines <= 0)
    return ToolResult::fail(fmt::format(
        "Error: num_lines must be a positive number of lines (got {})",
        args.at("num_lines").is_string() ? args.at("num_lines").get<std::string>()
                                         : args.at("num_lines").dump()));
  try {
    // Bare names go under memory/: "notes.md" becomes "memory/notes.md"; MEMORY.md, absolute paths
    // and paths already prefixed are kept.
    if (!path.starts_with("memory/") && !path.starts_with("knowledge/") &&
        !path.starts_with("/") && path != "MEMORY.md")
      path = "memory/" + path;
    const fs::path workspace = manager_->config().get_workspace();
    const auto knowledge = knowledge_root_of(workspace);
    fs::path target;
    if (path.starts_with("knowledge/")) {
      // Without a knowledge root a knowledge path gets the same denial as a path outside the
      // workspace.
      if (!knowledge) return ToolResult::fail("Error: Access denied: path outside workspace");
      // substr(10) drops the ten characters of "knowledge/": "knowledge/concepts/moe.md" becomes
      // the root joined with "concepts/moe.md".
      target = *knowledge / path.substr(10);
    } else if (path.starts_with("/")) {
      // An absolute path is taken as sent; the root check below decides.
      target = path;
    } else {
      target = workspace / path;
    }
    // Only the agent's memory files and knowledge pages: MEMORY.md, the memory folder and the
    // knowledge folders, judged on the resolved path (a folder linked to "/" or the home folder
    // is none of them).
    const std::string real = resolved_or_empty(target);
    bool allowed = false;
    if (!real.empty()) {
      // MEMORY.md is admitted only by an exact match of resolved paths, not as a folder.
      allowed = real == resolved_or_empty(workspace / "MEMORY.md");
      std::vector<fs::path> roots = {workspace / "memory", workspace / "knowledge"};
      if (knowledge) roots.push_back(*knowledge);
      for (const fs::path& root : roots) {
        // A root that cannot be resolved gives nullopt and admits nothing; results OR together
        // across all roots.
        const auto real_root = memory::memory_folder_real_path(root, workspace);
        allowed = allowed || (real_root && is_path_within(real, *real_root));
      }
    }
    if (!allowed) return ToolResult::fail("Error: Access denied: path outside workspace");
    // The credential check runs on the resolved path, after containment.
    if (file_tools::is_credential_path(real))
      return ToolResult::fail(std::string(file_tools::DENIED_MESSAGE));
    // The error_code overloads do not throw; a failing check counts as "not found" or "not
    // regular".
    std::error_code ec;
    // Messages echo the path as prefixed above, not the resolved one.
    if (!fs::exists(real, ec)) return ToolResult::fail("Error: File not found: " + path);
    if (!fs::is_regular_file(real, ec))
      return ToolResult::fail("Error: " + path + " is not a regular file");

    auto read = memory::read_memory_text(real);
    if (!read) return ToolResult::fail("Error reading memory file: " + read.error().message);
    const std::string content = std::move(*read);
    const std::vector<std::string_view> lines = split_lf_lines(content);
    const int total = static_cast<int>(lines.size());
    // start_line is 1-based, at least 1, default 1.
    const int start = bounded_int(number_arg(args, "start_line"), 1, 1, INT_MAX);
    // first is 0-based and capped at total, so a start past the end gives an empty window.
    const int first = std::min(start - 1, total);
    // Without num_lines the whole file is wanted; it was checked positive above.
    const int wanted = bounded_int(num_lines, total, 1, INT_MAX);
    // Example: total 10, start 4, num_lines 5 gives first 3 and last 8, header "Lines: 4-8"; start
    // 20 gives first 10 and last 10, header "Lines: 20-19" with no text.
    const int last = first + std::min(total - first, wanted);
    std::string text = fmt::format("File: {}\nLines: {}-{} (total: {})\n\n", path, start,
                                   start + (last - first) - 1, total);
    for (int i = first; i < last; ++i) {
      // Lines are joined with LF, with no trailing newline.
      if (i > first) text += '\n';
      text += lines[static_cast<size_t>(i)];
    }
    return ToolResult::success(std::move(text));
  } catch (const std::exception& e) {
    return ToolResult::fail(std::string("Error reading memory file: ") + e.what());
  }
}

}  // namespace kiv
