// The agent registry: the roster of agents the service runs, built from the live configuration.
//
// This is the start-up form of the registry: it knows the default agent (reserved id "default",
// workspace = the instance root, the setting `agent_workspace`, default "~/kiv"), and any
// registry a caller pins with set_agent_registry. It is rebuilt when `agent_workspace` changes.
// get_agent_registry and set_agent_registry are safe for concurrent use; a registry object is
// immutable once built.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_directory.h"
#include "common/result.h"

namespace kiv {

inline constexpr std::string_view DEFAULT_AGENT_ID = "default";

struct AgentProfile {
  std::string id;
  std::string name;
  std::filesystem::path workspace;  // absolute, resolved
  std::string description;
  bool enabled = true;
  std::string model;
  std::string bot_type;
};

class AgentRegistry {
 public:
  // Validates the profiles: ids of 1 to 64 letters, digits, "_" and "-" starting with a letter
  // or digit, no repeated id, absolute workspaces (stored normalised, no trailing separator),
  // no two agents sharing a workspace, the default id present.
  static Result<std::shared_ptr<const AgentRegistry>> create(std::vector<AgentProfile> profiles,
                                                             std::string default_agent_id,
                                                             std::filesystem::path instance_root);
  // The registry the live configuration describes.
  static Result<std::shared_ptr<const AgentRegistry>> from_config();

  // Sorted by id; with include_disabled false, the enabled ones only.
  std::vector<AgentProfile> list(bool include_disabled = true) const;
  // The profile of `agent_id` (the default agent for "" and for "default"); kNotFound when
  // unknown, and when disabled while require_enabled is true.
  Result<AgentProfile> get(std::string_view agent_id = "", bool require_enabled = true) const;
  const std::string& default_agent_id() const { return default_id_; }
  const std::filesystem::path& instance_root() const { return instance_root_; }

 private:
  AgentRegistry() = default;
  std::vector<AgentProfile> profiles_;  // sorted by id
  std::string default_id_;
  std::filesystem::path instance_root_;
};

// The process-wide registry: the pinned one, else the one built from the live configuration
// (rebuilt when it changed). Fails with the roster's error when it is invalid.
Result<std::shared_ptr<const AgentRegistry>> get_agent_registry();
// Pins a registry; nullptr unpins, so the next get_agent_registry follows the configuration.
void set_agent_registry(std::shared_ptr<const AgentRegistry> registry);

// Makes the data-directory layout and the configuration loader resolve agents through this
// registry. Called once at start-up (and by test mains); idempotent.
void install_agent_registry();

}  // namespace kiv
