// The roster as the lower layers see it: which agents exist and where their workspaces are.
//
// The agent registry (above this library) implements it and installs itself at start-up with
// set_agent_directory; the data-directory layout and the configuration loader read it here, so
// that no lower layer depends on the registry itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

struct AgentEntry {
  std::string id;
  std::string name;
  std::filesystem::path workspace;  // absolute, resolved
  bool enabled = true;
};

class AgentDirectory {
 public:
  virtual ~AgentDirectory() = default;
  // The agent of that id, disabled ones included; the default agent for an empty id.
  // kNotFound for an unknown id. Other failures (an invalid roster) as their own errors.
  virtual Result<AgentEntry> find(std::string_view agent_id) const = 0;
  virtual Result<std::string> default_agent_id() const = 0;
  // The instance root (the setting `agent_workspace`, expanded and resolved).
  virtual Result<std::filesystem::path> instance_root() const = 0;
  // Sorted by id; with include_disabled false, the enabled agents only.
  virtual Result<std::vector<AgentEntry>> list(bool include_disabled) const = 0;
  // Forgets any cached roster so the next read follows the live configuration, then reads it
  // once; answers the roster's error when it is invalid.
  virtual Result<void> follow_config() = 0;
};

// Installs the process-wide directory (borrowed: it must outlive every use; the registry's is
// never destroyed). Safe for concurrent use.
void set_agent_directory(AgentDirectory* directory);
// The installed directory, or nullptr before start-up installed one.
AgentDirectory* agent_directory();

}  // namespace kiv
