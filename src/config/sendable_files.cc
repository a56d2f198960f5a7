#include "config/sendable_files.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "common/agent_directory.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "config/config.h"
#include "config/secret_files.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The folders of a workspace that hold the service's own state.
constexpr std::string_view kWorkspaceStateFolders[] = {"memory/long-term", "system", "scheduler",
                                                       "guests", "runs"};
// The state files of the shared root.
constexpr std::string_view kSharedStateFiles[] = {"projects.json", "session_prefs.json"};

std::string resolved_place(const fs::path& place) {
  if (auto real = follow_links(place.string())) return *real;
  return place.lexically_normal().string();
}

std::string_view final_component(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Every agent's workspace and the shared root, resolved.
std::vector<std::string> workspace_roots() {
  std::vector<std::string> roots;
  auto add = [&roots](const fs::path& root) {
    std::string real = resolved_place(root);
    if (std::find(roots.begin(), roots.end(), real) == roots.end()) roots.push_back(real);
  };
  if (AgentDirectory* directory = agent_directory()) {
    if (auto agents = directory->list(true)) {
      for (const AgentEntry& agent : *agents) add(agent.workspace);
    }
  }
  if (auto shared = shared_root()) add(*shared);
  return roots;
}

// The service's own state: its folders in every workspace, the roster, the shared root's state
// files, the log and the appdata folder of the data root.
GuardedPlaces state_places(const std::vector<std::string>& workspaces) {
  GuardedPlaces places;
  for (const std::string& workspace : workspaces) {
    for (std::string_view folder : kWorkspaceStateFolders)
      places.folders.push_back((fs::path(workspace) / folder).string());
  }
  if (auto shared = shared_root()) {
    for (std::string_view file : kSharedStateFiles)
      places.files.push_back((*shared / file).string());
  }
  if (AgentDirectory* directory = agent_directory()) {
    if (auto instance = directory->instance_root())
      places.files.push_back((*instance / "agents" / "team.json").string());
  }
  try {
    const fs::path data_root = get_data_root();
    places.files.push_back((data_root / "run.log").string());
    const std::string appdata = conf().get_string("appdata_dir", "");
    if (!appdata.empty()) places.folders.push_back((data_root / appdata).string());
  } catch (const std::exception& e) {
    LOG_DEBUG("[Secrets] data root unknown: {}", e.what());
  }
  return places;
}

// A dot folder (or dot file) directly in the home folder, outside every workspace.
bool in_home_dot_place(const std::string& real, const std::vector<std::string>& workspaces) {
  const std::string home = home_dir();
  if (home.empty()) return false;
  const std::string real_home = resolved_place(home);
  if (real == real_home || !is_path_within(real, real_home)) return false;
  const size_t start = real_home == "/" ? 1 : real_home.size() + 1;
  if (start >= real.size() || real[start] != '.') return false;
  return std::none_of(workspaces.begin(), workspaces.end(),
                      [&real](const std::string& root) { return is_path_within(real, root); });
}

}  // namespace

bool is_store_file_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view suffix : {".db", ".sqlite", ".sqlite3", "-wal", "-shm", "-journal"}) {
    if (lower.size() > suffix.size() && lower.ends_with(suffix)) return true;
  }
  return false;
}

bool may_send_file(std::string_view path) {
  if (path.empty() || is_secret_file(path)) return false;
  Result<std::string> real = follow_links(path);
  if (!real) return false;
  const std::string_view name = final_component(*real);
  if (name == ".env" || is_store_file_name(name)) return false;
  const std::vector<std::string> workspaces = workspace_roots();
  // A second name (a hard link) of a state file is that file: judged by identity too.
  if (GuardedFiles(state_places(workspaces)).covers(path)) return false;
  return !in_home_dot_place(*real, workspaces);
}

}  // namespace kiv
