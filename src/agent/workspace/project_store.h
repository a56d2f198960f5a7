// Which project (a working folder anywhere on the disk) each conversation has open, plus the
// recently used projects, their display names and the user's order of project spaces. Kept in
// projects.json in the shared root (the default agent's workspace), one file for all agents.
//
// Only the working folder follows a project; an unbound conversation works in its agent's
// workspace. Bindings are keyed "<agent id, or default>::<session id>"; an empty agent id stands
// for "default". Folder arguments are normalised before use: a leading "~" is expanded and the
// result resolved to its real path (absolute, links resolved), which is what the file stores.
// Nothing here ever removes or changes a project folder; create_project only makes a new one.
//
// The file is read afresh by every call (it is small and the console may change it at any time)
// and always replaced whole, crash-safely. A file that cannot be read or parsed reads as empty
// (with a warning) and the next change replaces it with a valid one.
//
// Thread-safety: every function is safe for concurrent use; one process-wide lock covers each
// read and each read-change-write (other processes are not coordinated).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::project_store {

// Most recent projects kept.
inline constexpr size_t MAX_RECENTS = 20;
// The sidebar space of the agent's own workspace in the stored order.
inline constexpr std::string_view DEFAULT_SPACE_KEY = "__default__";

struct RecentProject {
  std::string path;  // real path
  std::string name;  // display name
  bool operator==(const RecentProject&) const = default;
};

// The file (projects.json in the shared root); fails when the shared root cannot be resolved.
[[nodiscard]] Result<std::filesystem::path> store_file();
// Pins the file for tests (an empty path unpins).
void set_store_file_for_test(std::filesystem::path file);

// The folder bound to (session, agent); nullopt for an empty session id, no binding, or a bound
// folder that is no longer a directory (the binding stays stored).
std::optional<std::filesystem::path> get_project_dir(std::string_view session_id,
                                                     std::string_view agent_id = "");
// Every binding of the agent's sessions, session id -> folder, in one read; bindings whose folder
// is no longer a directory are left out.
std::map<std::string, std::filesystem::path> get_project_map(std::string_view agent_id = "");

// Binds the session to `folder` and answers the stored real path; the folder moves to the front
// of the recents. An empty folder removes the binding and answers nullopt. Fails with
// kInvalidArgument "session_id is required", kNotFound "Not a directory: <folder as passed>", or
// the write error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> set_project_dir(
    std::string_view session_id, std::string_view folder, std::string_view agent_id = "");

// Removes the session's binding (recents stay); nothing for an empty session id.
[[nodiscard]] Result<void> forget_session(std::string_view session_id,
                                          std::string_view agent_id = "");
// Removes every binding of the agent's sessions; recents, names and order stay (a project is the
// user's folder, not the agent's). Nothing for an empty id.
[[nodiscard]] Result<void> forget_agent(std::string_view agent_id);

// The project's display name: the user-chosen name, else the folder's name, else the path; ""
// for an empty path. The path is resolved to its real path (without "~" expansion).
std::string display_name_for(std::string_view path);

// The recent projects, most recent first, leaving out folders that no longer exist.
std::vector<RecentProject> list_recents();

// Sets (or, with a blank name, clears) the display name of the project at `path` and answers the
// resulting display name. The folder is not touched and need not be a known project. Fails with
// kInvalidArgument "path is required" for an empty path, or the write error.
[[nodiscard]] Result<std::string> rename_project(std::string_view path, std::string_view name);

// Forgets a project: the bindings of the agent's sessions to it, its recents entry, its name and
// its place in the order; answers how many sessions were unbound. Other agents' bindings to the
// same folder stay; nothing on disk is removed. Fails with kInvalidArgument "path is required"
// for an empty path, or the write error.
[[nodiscard]] Result<size_t> delete_project(std::string_view path, std::string_view agent_id = "");

// The stored sidebar order: real paths and DEFAULT_SPACE_KEY.
std::vector<std::string> get_order();
// Stores a cleaned order and answers it: entries that are not texts, empty texts and duplicates
// (after normalisation) are dropped; DEFAULT_SPACE_KEY is kept as written, other entries are
// normalised. Fails with kInvalidArgument "order must be a list" when `entries` is not an array,
// or the write error.
[[nodiscard]] Result<std::vector<std::string>> set_order(const nlohmann::json& entries);

// Makes a new empty folder `name` in projects_root() (created when missing) and answers its real
// path; it is neither bound nor listed. Fails with kInvalidArgument "project name is required",
// "project name must not contain path separators", "invalid project name" (the name resolves
// outside the root) or "Project already exists: <name>", or the file-system error.
[[nodiscard]] Result<std::filesystem::path> create_project(std::string_view name);

// Where new projects are created: the setting `project_workspace_root` ("~" expanded, real path),
// else the folder "projects" in the shared root.
[[nodiscard]] Result<std::filesystem::path> projects_root();

}  // namespace kiv::project_store
