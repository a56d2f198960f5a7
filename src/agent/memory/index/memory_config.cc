/*
 * Keeps one MemoryConfig per canonical workspace key in a process-wide registry, plus an optional
 * pinned record that overrides every lookup, all behind a single mutex. get_default_memory_config
 * resolves the current state root and returns the pin, an existing record, or a new default record
 * that it stores first. The register, pin and reset functions change that same registry under the
 * same lock. The path getters pass the stored root as the base to the shared path helpers, and
 * read_memory_text loads a whole file and rejects text that is not valid UTF-8.
 */
#include "agent/memory/index/memory_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <system_error>

#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv::memory {
namespace {

// Members are read and written only while mu is held; pinned, when set, wins over every
// by_workspace entry.
struct MemoryConfigRegistry {
  std::mutex mu;
  std::map<std::string, MemoryConfig, std::less<>> by_workspace;
  std::optional<MemoryConfig> pinned;
};

MemoryConfigRegistry& memory_config_registry() {
  // A function-local static, so the language guarantees it is built exactly once, on first use,
  // even with concurrent callers.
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
  const std::string expanded = expand_path(workspace_root);
  // Links are followed as far as the path exists, so a folder not created yet has a key too.
  auto real = follow_links(expanded);
  // When no link can be followed, the key falls back to the purely lexical normal form of the
  // expanded path.
  return real ? *real : std::filesystem::path(expanded).lexically_normal().string();
}

bool knowledge_enabled() {
  try {
    // Any exception from the configuration layer yields true, the same value as the default.
    return conf().get_bool("knowledge", true);
  } catch (...) {
    return true;
  }
}

Result<std::string> read_memory_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(ErrorCode::kIo, std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file passes both checks and comes back as an empty string.
  if (in.bad()) return fail(ErrorCode::kIo, "read failed");
  std::string text = std::move(buffer).str();
  if (!utf8::is_valid(text)) return fail(ErrorCode::kInvalidArgument, "not valid UTF-8 text");
  return text;
}

Result<MemoryConfig> get_default_memory_config() {
  auto& registry = memory_config_registry();
  // The state root is resolved before the lock is taken; its error only matters when no record is
  // pinned.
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
  // The key is computed outside the lock because it touches the filesystem.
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
