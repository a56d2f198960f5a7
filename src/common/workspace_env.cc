/*
 * Keeps a process-wide map from a workspace folder in normal form to its environment overlay,
 * guarded by one mutex in a registry that is never destroyed. workspace_key turns every path into
 * the map key. set_workspace_env stores or removes an overlay and passes its credential-named
 * values to set_secret_values under a per-workspace label. workspace_env returns a copy, and the
 * test reset empties each label's list and the map.
 */
#include "common/workspace_env.h"

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/no_destructor.h"
#include "common/secrets.h"

namespace kiv {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Environment::Map, std::less<>> overlays;
};

// Never destroyed: tool threads may still ask while the process ends.
Registry& registry() {
  static NoDestructor<Registry> r;
  return *r;
}

std::string workspace_key(const std::filesystem::path& workspace_root) {
  // An empty path yields an empty key, which every caller treats as no workspace.
  if (workspace_root.empty()) return {};
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and normalizes the rest. If it fails,
  // the absolute path is tried, and then the path as given, each normalized lexically.
  std::filesystem::path p = std::filesystem::weakly_canonical(workspace_root, ec);
  if (ec) {
    p = std::filesystem::absolute(workspace_root, ec);
    if (ec) p = workspace_root;
    p = p.lexically_normal();
  }
  // Trailing separators are dropped, but a lone "/" is kept, so "/a/b/" and "/a/b" share a key
  // while the root stays "/".
  std::string key = p.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

namespace {

// The overlay's credentials (variables named like one) are masked wherever they would be shown.
void register_workspace_env_secrets(const std::string& key, const Environment::Map& vars) {
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& [name, value] : vars)
    if (is_secret_key(name)) secrets.emplace_back(name, value);
  // Called on every set, with an empty list when no credential-named variables remain, so the
  // workspace's label always receives the overlay's current list.
  set_secret_values("workspace env " + key, secrets);
}

}  // namespace

void set_workspace_env(const std::filesystem::path& workspace_root, Environment::Map vars) {
  std::string key = workspace_key(workspace_root);
  if (key.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Registration runs under the registry lock, so concurrent sets of one workspace register
  // secrets in the same order as they store overlays.
  register_workspace_env_secrets(key, vars);
  if (vars.empty()) {
    r.overlays.erase(key);
  } else {
    r.overlays[std::move(key)] = std::move(vars);
  }
}

Environment::Map workspace_env(const std::filesystem::path& workspace_root) {
  std::string key = workspace_key(workspace_root);
  if (key.empty()) return {};
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.overlays.find(key);
  // Returns a copy, so the caller holds no reference into the map once the lock is released.
  return it == r.overlays.end() ? Environment::Map{} : it->second;
}

void clear_workspace_env_for_test() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Each overlay's label receives an empty list before the map is cleared.
  for (const auto& [key, vars] : r.overlays) register_workspace_env_secrets(key, {});
  r.overlays.clear();
}

}  // namespace kiv
