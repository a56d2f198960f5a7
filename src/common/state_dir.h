// The data-directory layout: the only place that knows where each kind of state lies on disk.
//
// Every path resolves against an identity (default: the calling thread's ambient identity) through
// the agent directory, so a path asked for after a roster change reflects it at once. Paths are
// absolute. State is shared (one copy for all agents), per agent (under the agent's workspace,
// the "state root") or per end user (under the shared root's users/<id>); "own or shared" paths
// are the agent's own copy when it exists, else the shared one.
//
// Failures: an identity naming an unknown agent gives kNotFound "unknown agent id: '<id>'"; a
// user id that is not one plain path component ("..", "a/b") gives kInvalidArgument "invalid
// user id: '<id>'"; directory creation failures come back as kIo/kPermission errors. Safe for
// concurrent use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/runtime_identity.h"

namespace kiv {

using std::filesystem::path;

struct PathQuery {
  // The identity to resolve for; nullptr means the ambient one.
  const RuntimeIdentity* identity = nullptr;
  // Replaces the state root (or user root) as the starting folder.
  std::optional<path> base;
  // Create the directory (with parents); nullopt means the function's own default.
  std::optional<bool> ensure;
};

Result<path> state_root(const PathQuery& q = {});
Result<path> shared_root();
Result<path> user_root(const PathQuery& q = {});
Result<std::string> state_root_str(const PathQuery& q = {});
// The state root with symbolic links resolved, for prefix containment checks.
Result<std::string> real_state_root(const PathQuery& q = {});

// Own or shared (directories; ensure default false).
Result<path> skills_dir(const PathQuery& q = {});
Result<path> knowledge_dir(const PathQuery& q = {});
Result<path> subagents_dir(const PathQuery& q = {});
// Own or shared (files).
Result<path> mcp_config_file(const PathQuery& q = {});
Result<path> env_file(const PathQuery& q = {});

// Shared root only (base replaces the shared root).
Result<path> system_dir(const PathQuery& q = {});  // ensure default false
Result<path> models_catalog_file(const PathQuery& q = {});
Result<path> menu_file(const PathQuery& q = {});
Result<path> themes_dir(const PathQuery& q = {});
Result<path> scheduler_recipients_file(const PathQuery& q = {});
Result<path> scheduler_file_global(const PathQuery& q = {});
Result<path> team_file();  // instance root / agents / team.json
// The service's secret folder, ~/.kiv (the credentials file, the MCP sign-in token store and the
// browser profile), and the credentials file ~/.kiv/.env in it. Fixed places: they follow neither
// the data root nor an agent's workspace. Whoever writes into the folder first creates it with
// create_private_directories (common/file_util.h), so it is owner-only (0700) from its first
// moment; config/secret_files.h lists every secret file the tools and routes refuse.
path secrets_dir();
path credentials_file_path();

// Agent folder (starting folder: base, else the state root).
Result<path> scheduler_file(const PathQuery& q = {});   // legacy per-agent task store
Result<path> websites_dir(const PathQuery& q = {});     // ensure default false
Result<path> tmp_dir(const PathQuery& q = {});          // ensure default true
Result<path> memory_index_db(const PathQuery& q = {});  // ensure default true (the folder only)

// User folder (starting folder: base, else the user root).
Result<path> memory_dir(const PathQuery& q = {});  // ensure default false
Result<path> memory_file(const PathQuery& q = {});

// <ambient tmp dir>/<prefix>_<8 lower-case hex digits><extension>; the file is not created.
Result<std::string> tmp_file(const std::string& prefix, const std::string& extension = "");

// The ambient identity's tmp folder, resolved (and created) once at construction.
class TmpDir {
 public:
  static Result<TmpDir> create();
  // The folder with "/" appended.
  std::string path() const { return path_; }

 private:
  explicit TmpDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace kiv
