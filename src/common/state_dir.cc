/*
 * Resolves where each kind of state lives on disk, using a process-wide AgentDirectory pointer
 * installed by set_agent_directory. Each public getter picks a starting folder: the query's base,
 * the agent's workspace (the state root), the shared root (the workspace of agent id ""), the user
 * root, or the instance root for team_file. It then appends a fixed relative path and creates the
 * directory when the query or the getter's default asks. Lookups that reach the directory fail
 * with kInternal until a directory is installed.
 */
#include "common/state_dir.h"

#include <atomic>

#include "common/agent_directory.h"
#include "common/file_stamp.h"
#include "common/paths.h"
#include "common/random.h"

namespace kiv {
namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// directory as it was built before the store.
std::atomic<AgentDirectory*> g_directory{nullptr};

Result<AgentDirectory*> directory() {
  AgentDirectory* d = g_directory.load(std::memory_order_acquire);
  if (d == nullptr) return fail(ErrorCode::kInternal, "agent registry not installed");
  return d;
}

// A query's own identity wins; with none, the calling thread's current identity is used.
const RuntimeIdentity& identity_of(const PathQuery& q) {
  return q.identity ? *q.identity : current_identity();
}

// Only kNotFound is reworded to name the id; any other lookup error passes through with its own
// code.
Result<path> workspace_of(const std::string& agent_id) {
  auto d = directory();
  if (!d) return fail(d.error());
  auto entry = (*d)->find(agent_id);
  if (!entry) {
    if (entry.error().code == ErrorCode::kNotFound)
      return fail(ErrorCode::kNotFound, "unknown agent id: '" + agent_id + "'");
    return fail(entry.error());
  }
  return entry->workspace;
}

// With ensure false the path comes back unchecked, whether or not it exists. create_directories
// also makes missing parents, and it does not report an error when the folder already exists.
Result<path> ensure_dir(path p, bool ensure) {
  if (ensure) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return fail(errno_error("cannot create " + p.string(), ec.value()));
  }
  return p;
}

// The error_code overload turns an unreadable path into "absent" instead of throwing, so
// own_or_shared then falls back to the shared copy.
bool path_exists(const path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The agent's own copy under the starting folder when present, else the shared root's.
Result<path> own_or_shared(const PathQuery& q, const char* name, bool is_dir) {
  path start;
  if (q.base) {
    start = *q.base;
  } else {
    auto root = state_root(q);
    if (!root) return root;
    start = *root;
  }
  // Only the own copy's existence is tested. For example, with workspace /w/a the result is
  // /w/a/skills when that folder exists, else <shared>/skills even if that one is missing too.
  path own = start / name;
  path chosen = own;
  if (!path_exists(own)) {
    auto shared = shared_root();
    if (!shared) return shared;
    chosen = *shared / name;
  }
  // Creation applies to whichever path was chosen and only for directories; files are never
  // created here, and directories are not created by default.
  return ensure_dir(chosen, is_dir && q.ensure.value_or(false));
}

// With a base set, no directory lookup happens at all.
Result<path> shared_path(const PathQuery& q, const path& rel, bool ensure) {
  path start;
  if (q.base) {
    start = *q.base;
  } else {
    auto shared = shared_root();
    if (!shared) return shared;
    start = *shared;
  }
  return ensure_dir(start / rel, ensure);
}

Result<path> agent_path(const PathQuery& q, const path& rel, bool ensure_default,
                        bool ensure_parent_only = false) {
  path start;
  if (q.base) {
    start = *q.base;
  } else {
    auto root = state_root(q);
    if (!root) return root;
    start = *root;
  }
  path p = start / rel;
  // An explicit q.ensure overrides each getter's own default.
  bool ensure = q.ensure.value_or(ensure_default);
  // For file paths such as index.db, only the containing folder is created while the file path
  // itself is returned.
  if (ensure_parent_only) {
    auto parent = ensure_dir(p.parent_path(), ensure);
    if (!parent) return parent;
    return p;
  }
  return ensure_dir(p, ensure);
}

Result<path> user_path(const PathQuery& q, const path& rel, bool ensure_default) {
  path start;
  if (q.base) {
    start = *q.base;
  } else {
    auto root = user_root(q);
    if (!root) return root;
    start = *root;
  }
  return ensure_dir(start / rel, q.ensure.value_or(ensure_default));
}

}  // namespace

void set_agent_directory(AgentDirectory* d) { g_directory.store(d, std::memory_order_release); }
AgentDirectory* agent_directory() { return g_directory.load(std::memory_order_acquire); }

Result<path> state_root(const PathQuery& q) { return workspace_of(identity_of(q).agent_id); }

Result<path> shared_root() { return workspace_of(""); }

Result<path> user_root(const PathQuery& q) {
  const auto& id = identity_of(q);
  if (!id.user_id.empty()) {
    // User ids come from channels and peers: one path component under users/, never more.
    const std::string& u = id.user_id;
    // The check runs before the id is joined, so "..", "a/b" and the like cannot step outside
    // users/.
    if (!is_single_path_component(u)) {
      return fail(ErrorCode::kInvalidArgument, "invalid user id: '" + u + "'");
    }
    auto shared = shared_root();
    if (!shared) return shared;
    return *shared / "users" / id.user_id;
  }
  // An identity without a user id shares the agent's state root.
  return state_root(q);
}

Result<std::string> state_root_str(const PathQuery& q) {
  auto p = state_root(q);
  if (!p) return fail(p.error());
  return p->string();
}

Result<std::string> real_state_root(const PathQuery& q) {
  auto p = state_root(q);
  if (!p) return fail(p.error());
  std::error_code ec;
  // Asked several times per message: an absolute root's resolution is kept while it leads to the
  // same folder.
  auto real = p->is_absolute() ? weakly_canonical_kept(*p, ec)
                               : std::filesystem::weakly_canonical(*p, ec);
  // A resolution failure is not an error here: the unresolved root string is returned instead.
  return ec ? p->string() : real.string();
}

Result<path> skills_dir(const PathQuery& q) { return own_or_shared(q, "skills", true); }
Result<path> knowledge_dir(const PathQuery& q) { return own_or_shared(q, "knowledge", true); }
Result<path> subagents_dir(const PathQuery& q) { return own_or_shared(q, "subagents", true); }
Result<path> mcp_config_file(const PathQuery& q) { return own_or_shared(q, "mcp.json", false); }
// Fixed under the home folder; it never consults the agent directory.
path secrets_dir() { return path(expand_path("~/.kiv")); }
path credentials_file_path() { return secrets_dir() / ".env"; }

Result<path> env_file(const PathQuery& q) { return own_or_shared(q, ".env", false); }

Result<path> system_dir(const PathQuery& q) {
  return shared_path(q, "system", q.ensure.value_or(false));
}
Result<path> models_catalog_file(const PathQuery& q) {
  return shared_path(q, path("system") / "models.json", false);
}
Result<path> menu_file(const PathQuery& q) {
  return shared_path(q, path("system") / "menu.json", false);
}
Result<path> themes_dir(const PathQuery& q) {
  return shared_path(q, path("system") / "themes", false);
}
Result<path> scheduler_recipients_file(const PathQuery& q) {
  return shared_path(q, path("scheduler") / "recipients.json", false);
}
Result<path> scheduler_file_global(const PathQuery& q) {
  return shared_path(q, path("scheduler") / "tasks.json", false);
}

// Built from the instance root rather than the shared root, and it takes no PathQuery, so a base
// cannot redirect it.
Result<path> team_file() {
  auto d = directory();
  if (!d) return fail(d.error());
  auto root = (*d)->instance_root();
  if (!root) return root;
  return *root / "agents" / "team.json";
}

Result<path> scheduler_file(const PathQuery& q) {
  return agent_path(q, path("scheduler") / "tasks.json", false);
}
Result<path> websites_dir(const PathQuery& q) { return agent_path(q, "websites", false); }
Result<path> tmp_dir(const PathQuery& q) { return agent_path(q, "tmp", true); }
Result<path> memory_index_db(const PathQuery& q) {
  return agent_path(q, path("memory") / "long-term" / "index.db", true,
                    /*ensure_parent_only=*/true);
}

Result<path> memory_dir(const PathQuery& q) { return user_path(q, "memory", false); }
Result<path> memory_file(const PathQuery& q) { return user_path(q, "MEMORY.md", false); }

// For example, prefix "shot" with extension ".png" gives <tmp>/shot_<random>.png. The tmp folder
// is always created first, and the lookup uses the ambient identity.
Result<std::string> tmp_file(const std::string& prefix, const std::string& extension) {
  auto dir = tmp_dir({.ensure = true});
  if (!dir) return fail(dir.error());
  return (*dir / (prefix + "_" + random_hex(8) + extension)).string();
}

Result<TmpDir> TmpDir::create() {
  auto dir = tmp_dir({.ensure = true});
  if (!dir) return fail(dir.error());
  // The trailing "/" lets callers append a file name by plain string concatenation.
  return TmpDir(dir->string() + "/");
}

}  // namespace kiv
