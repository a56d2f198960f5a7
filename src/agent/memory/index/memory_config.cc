#include "agent/memory/index/memory_config.h"

#include <map>
#include <mutex>
#include <system_error>

#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/state_dir.h"

namespace kiv::memory {
namespace {

struct MemoryConfigRegistry {
  std::mutex mu;
  std::map<std::string, MemoryConfig, std::less<>> by_workspace;
  std::optional<MemoryConfig> pinned;
};

MemoryConfigRegistry& memory_config_registry() {
  static NoDestructor<MemoryConfigRegistry> registry;
  return *registry;
}

}  // namespace

MemoryConfig MemoryConfig::for_workspace(std::string workspace_root) {
  MemoryConfig config;
  config.workspace_root = std::move(workspace_root);
  return config;
}

Result<MemoryConfig> MemoryConfig::for_current_agent() {
  auto root = state_root_str();
  if (!root) return fail(root.error());
  return for_workspace(std::move(*root));
}

Result<std::filesystem::path> MemoryConfig::get_memory_dir() const {
  return memory_dir(PathQuery{.base = get_workspace()});
}

Result<std::filesystem::path> MemoryConfig::get_db_path() const {
  return memory_index_db(PathQuery{.base = get_workspace()});
}

Result<std::filesystem::path> MemoryConfig::get_skills_dir() const {
  return skills_dir(PathQuery{.base = get_workspace()});
}

std::string workspace_key(std::string_view workspace_root) {
  std::filesystem::path expanded = expand_path(workspace_root);
  std::error_code ec;
  if (expanded.is_relative()) expanded = std::filesystem::absolute(expanded, ec);
  // weakly_canonical resolves the links of the part that exists, so a folder not created yet
  // still gets a stable key.
  auto real = std::filesystem::weakly_canonical(expanded, ec);
  return (ec ? expanded.lexically_normal() : real).string();
}

Result<MemoryConfig> get_default_memory_config() {
  auto& registry = memory_config_registry();
  auto root = state_root_str();
  std::lock_guard lock(registry.mu);
  if (registry.pinned) return *registry.pinned;
  if (!root) return fail(root.error());
  const std::string key = workspace_key(*root);
  auto it = registry.by_workspace.find(key);
  if (it == registry.by_workspace.end())
    it = registry.by_workspace.emplace(key, MemoryConfig::for_workspace(*root)).first;
  return it->second;
}

void register_memory_config(MemoryConfig config) {
  auto& registry = memory_config_registry();
  std::string key = workspace_key(config.workspace_root);
  std::lock_guard lock(registry.mu);
  registry.by_workspace.insert_or_assign(std::move(key), std::move(config));
}

void set_global_memory_config(std::optional<MemoryConfig> config) {
  auto& registry = memory_config_registry();
  std::lock_guard lock(registry.mu);
  registry.pinned = std::move(config);
}

void reset_memory_configs() {
  auto& registry = memory_config_registry();
  std::lock_guard lock(registry.mu);
  registry.by_workspace.clear();
  registry.pinned.reset();
}

}  // namespace kiv::memory
