/*
 * Implements the ls tool. execute resolves the path argument against the working folder and
 * refuses credential paths. It then checks with stat_path that the path exists and is a folder,
 * reads every entry with readdir, sorts the names by their ascii_lower key and marks folders with
 * a trailing "/". The listing stops at the entry limit and is then cut by truncate_head at
 * DEFAULT_MAX_BYTES; each cut adds a bracketed notice to the output and a record under "details".
 * execute keeps all its data in locals, which is what lets the constructor mark the tool
 * parallel-safe.
 */
#include "agent/tools/file/ls_tool.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/file_access.h"
#include "agent/tools/utils/truncate.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using file_tools::FileKind;

// JSON schema of the arguments. Both are optional: execute falls back to "." for a missing or
// non-string path, and coerce_limit supplies the default limit.
constexpr const char* kLsParams = R"({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Directory to list. Relative paths are based on the workspace folder. Default: the workspace folder."
    },
    "limit": {
      "type": "integer",
      "description": "Maximum number of entries to return (default 500)."
    }
  }
})";

// Only the byte limit applies to a listing; the entry limit is the tool's own.
constexpr int64_t kNoLineLimit = 999999;

// Built from the constants, so the text follows them; the byte limit is shown in whole KB by
// integer division (51200 bytes reads "50KB").
std::string build_ls_description() {
  return fmt::format(
      "List the contents of a directory. Entries are sorted alphabetically, directories end with "
      "\"/\", dotfiles are included. The output is cut at {} entries or {}KB, whichever comes "
      "first. It does not recurse: use search_files to find files by name or content.",
      Ls::DEFAULT_LIMIT, DEFAULT_MAX_BYTES / 1024);
}

// Falls back to DEFAULT_LIMIT for a missing, boolean, non-integer, zero or negative value:
// "limit": 0, "limit": "20" and "limit": 3.0 all give 500, while "limit": 3 gives 3. The result is
// therefore always at least 1.
int64_t coerce_limit(const Json& args) {
  auto it = args.find("limit");
  if (it == args.end() || it->is_boolean() || !it->is_number_integer()) return Ls::DEFAULT_LIMIT;
  int64_t limit = it->get<int64_t>();
  return limit > 0 ? limit : Ls::DEFAULT_LIMIT;
}

// Deleter for the unique_ptr below, so the DIR handle is closed on every return, including the
// error returns inside the read loop.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Ls::Ls() {
  set_name("ls");
  set_description(build_ls_description());
  set_params_json(kLsParams);
  set_parallel_safe(true);
}

ToolResult Ls::execute(const Json& args) {
  std::string arg = ".";
  if (auto it = args.find("path"); it != args.end() && it->is_string())
    arg = it->get<std::string>();
  // Surrounding spaces are stripped before resolving, so " src " lists "src".
  arg = std::string(utf8::strip_space(arg));
  const int64_t limit = coerce_limit(args);
  const std::string cwd = working_folder();
  const std::string path = file_tools::resolve_path(arg, cwd);

  // Names in the secret folder are nobody's business but the tools made for it.
  if (file_tools::is_credential_path(path))
    return ToolResult::fail(std::string(file_tools::DENIED_MESSAGE));

  // stat before opendir so that a missing path and a path that is not a folder each get their own
  // message.
  auto status = file_tools::stat_path(path);
  if (!status) {
    if (status.error().code == ErrorCode::kPermission)
      return ToolResult::fail("Error: Permission denied reading directory: " + arg);
    return ToolResult::fail("Error listing directory: " + status.error().message);
  }
  if (status->kind == FileKind::kMissing) {
    // Only relative arguments get the hint with the resolved path and the workspace, because only
    // they were resolved against cwd; "~" counts as absolute here.
    if (!arg.starts_with('/') && !arg.starts_with('~')) {
      return ToolResult::fail(fmt::format(
          "Error: Path not found: {}\nResolved to: {}\nHint: Relative paths are based on "
          "workspace ({}). For files outside workspace, use absolute paths.",
          arg, path, cwd));
    }
    return ToolResult::fail("Error: Path not found: " + arg);
  }
  if (status->kind != FileKind::kDirectory)
    return ToolResult::fail("Error: Not a directory: " + arg);

  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    int err = errno;
    if (err == EACCES || err == EPERM)
      return ToolResult::fail("Error: Permission denied reading directory: " + arg);
    return ToolResult::fail(
        fmt::format("Error listing directory: {}: {}", path, std::strerror(err)));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir answers null both at the end and on error, and only a nonzero errno tells them
    // apart, so errno is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0)
        return ToolResult::fail(
            fmt::format("Error listing directory: {}: {}", path, std::strerror(errno)));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::vector<std::pair<std::string, std::string>> keyed;  // (lower-cased, name)
  keyed.reserve(names.size());
  // Each key is computed once, and the names are moved into the pairs; `names` is not read again.
  for (std::string& name : names) keyed.emplace_back(ascii_lower(name), std::move(name));
  // stable_sort keeps readdir's order among names whose keys are equal, such as "Readme" and
  // "README".
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // fstatat on the open folder's descriptor looks each name up in the listed folder, not in the
  // process's folder. Flag 0 follows links, so a link to a folder gets "/". A name whose stat
  // fails is listed without "/".
  const int dir_fd = ::dirfd(dir.get());
  std::vector<std::string> lines;
  bool limit_reached = false;
  for (const auto& [lower, name] : keyed) {
    // Checked before adding, so at most `limit` lines are kept, and the flag is set only when an
    // entry is left over: 3 entries with limit 3 end the loop without it.
    if (static_cast<int64_t>(lines.size()) >= limit) {
      limit_reached = true;
      break;
    }
    struct stat st {};
    const bool is_dir = ::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    lines.push_back(is_dir ? name + "/" : name);
  }

  if (lines.empty() && !limit_reached) {
    OrderedJson out;
    out["message"] = "(empty directory)";
    out["entries"] = OrderedJson::array();
    return ToolResult::success_ordered(out);
  }

  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  // The line limit is set out of reach, so only the byte limit can cut the listing.
  TruncationResult cut = truncate_head(text, kNoLineLimit, DEFAULT_MAX_BYTES);
  std::string output = cut.content;
  std::vector<std::string> notices;
  OrderedJson details = OrderedJson::object();
  if (limit_reached) {
    // Suggests double the limit (500 gives "Use limit=1000"); a limit above half of int64 max
    // suggests the maximum instead of overflowing.
    notices.push_back(fmt::format("{} entries limit reached. Use limit={} for more", limit,
                                  limit > std::numeric_limits<int64_t>::max() / 2
                                      ? std::numeric_limits<int64_t>::max()
                                      : limit * 2));
    details["entry_limit_reached"] = limit;
  }
  if (cut.truncated) {
    notices.push_back(fmt::format("{} limit reached", format_size(cut.max_bytes)));
    details["truncation"] = cut.to_dict();
  }
  // All notices share one bracket after a blank line, joined by ". ", e.g. "[500 entries limit
  // reached. Use limit=1000 for more. {size} limit reached]".
  if (!notices.empty()) {
    output += "\n\n[";
    for (size_t i = 0; i < notices.size(); ++i) {
      if (i > 0) output += ". ";
      output += notices[i];
    }
    output += "]";
  }
  OrderedJson out;
  out["output"] = std::move(output);
  // Counts the entries listed before the byte cut, so it can exceed the number of lines visible in
  // the output.
  out["entry_count"] = lines.size();
  // null when neither cut happened.
  out["details"] = details.empty() ? OrderedJson() : details;
  return ToolResult::success_ordered(out);
}

}  // namespace kiv
