/*
 * Decides whether a written path feeds the memory index. The target and each base are resolved to
 * real absolute paths. The target's path relative to the workspace root and then to cwd is tested
 * component by component, and as a last test the target is checked against the workspace's
 * knowledge folder.
 */
#include "agent/tools/file/memory_path.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/tools/file/file_access.h"
#include "common/paths.h"
#include "common/state_dir.h"

namespace kiv::file_tools {
namespace {

// Makes the path absolute with no base and then follows links; when real_path fails, the lexical
// absolute form is used.
std::string resolved(std::string_view path) {
  std::string absolute = resolve_path(path, {});
  auto real = real_path(absolute);
  return real ? *real : absolute;
}

}  // namespace

bool indexes_rel_path(std::string_view rel_path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `<=` lets a trailing "/" produce a final empty part that is then dropped. For example,
  // "memory//./a.md" gives ["memory", "a.md"].
  while (start <= rel_path.size()) {
    size_t slash = rel_path.find('/', start);
    if (slash == std::string_view::npos) slash = rel_path.size();
    std::string_view part = rel_path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  if (parts.empty() || parts.front() == "..") return false;
  if (parts.size() == 1 &&
      std::find(INDEXED_FILES.begin(), INDEXED_FILES.end(), parts.front()) != INDEXED_FILES.end())
    return true;
  return std::find(INDEXED_DIRS.begin(), INDEXED_DIRS.end(), parts.front()) != INDEXED_DIRS.end();
}

bool feeds_memory_index(std::string_view path, std::string_view workspace_root,
                        std::string_view cwd) {
  if (path.empty()) return false;
  std::string target = resolved(path);
  for (std::string_view base : {workspace_root, cwd}) {
    if (base.empty()) continue;
    std::string root = resolved(base);
    // The size test skips a target equal to the root, which has no relative part. The substr drops
    // the separator; a root of "/" has none of its own. Root "/w" and target "/w/memory/x.md" give
    // "memory/x.md".
    if (!is_within(target, root) || target.size() <= root.size()) continue;
    std::string_view rel = std::string_view(target).substr(root == "/" ? 1 : root.size() + 1);
    if (!rel.empty() && indexes_rel_path(rel)) return true;
  }
  // The knowledge folder is looked up with the resolved workspace as base.
  if (workspace_root.empty()) return false;
  PathQuery query;
  query.base = std::filesystem::path(resolved(workspace_root));
  auto knowledge = knowledge_dir(query);
  if (!knowledge) return false;
  return is_within(target, resolved(knowledge->string()));
}

}  // namespace kiv::file_tools
