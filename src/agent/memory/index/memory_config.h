// The settings record of one agent's memory index and the process-wide registry that hands every
// workspace its record.
//
// A MemoryConfig is a plain value. Only `workspace_root` and the two hit-boost values are ever set
// from outside (agent set-up reads them from the `memory` section of the configuration); every
// other field keeps its default. Paths resolve below `workspace_root` exactly as stored (no "~"
// expansion).
//
// The registry is keyed by the workspace's canonical path ("~" expanded, links resolved), so a
// root written with "~", through a link or as its real path meets one record. Safe for concurrent
// use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kiv::memory {

struct MemoryConfig {
  std::string workspace_root;
  std::string embedding_provider = "openai";
  std::string embedding_model = "text-embedding-3-small";
  int chunk_max_tokens = 500;
  int chunk_overlap_tokens = 50;
  int max_results = 10;
  double min_score = 0.1;
  double vector_weight = 0.7;
  double keyword_weight = 0.3;
  double hit_boost_weight = 0.0;  // 0: no boost
  double hit_boost_max = 1.25;
  bool sync_on_search = true;

  // A default record for `workspace_root`.
  static MemoryConfig for_workspace(std::string workspace_root);
  // A default record for the workspace of the current run identity's agent.
  [[nodiscard]] static Result<MemoryConfig> for_current_agent();

  std::filesystem::path get_workspace() const { return workspace_root; }
  // <root>/memory
  [[nodiscard]] Result<std::filesystem::path> get_memory_dir() const;
  // <root>/memory/long-term/index.db; the folder is created when missing.
  [[nodiscard]] Result<std::filesystem::path> get_db_path() const;
  // <root>/skills when it exists, else the shared skills folder.
  [[nodiscard]] Result<std::filesystem::path> get_skills_dir() const;
};

// Whether knowledge pages are part of memory (the `knowledge` setting, default true).
bool knowledge_enabled();
// A memory file's whole text; fails when it cannot be read or is not valid UTF-8.
[[nodiscard]] Result<std::string> read_memory_text(const std::filesystem::path& file);

// The canonical key of a workspace root: "~" expanded, absolute, links resolved.
std::string workspace_key(std::string_view workspace_root);

// The pinned record when one is set; else the one registered for the current agent's workspace;
// else a new default record for it, registered before it is returned. Fails when the current
// identity names an agent that is not in the roster.
[[nodiscard]] Result<MemoryConfig> get_default_memory_config();
// Stores `config` under its workspace's key, replacing what was there.
void register_memory_config(MemoryConfig config);
// Pins one record for every workspace; nullopt removes the pin.
void set_global_memory_config(std::optional<MemoryConfig> config);
// Drops every registered record and the pin.
void reset_memory_configs();

}  // namespace kiv::memory
