// The agent registry: the roster of agents the service runs.
//
// Every agent is one workspace folder identified by a stable id; exactly one agent is the default
// agent, whose workspace is normally the instance root (the setting `agent_workspace`, default
// "~/kiv") and holds what every agent shares. The roster comes from the configuration with the
// roster file team.json laid over it (agent/team.h).
//
// Errors: a configuration fault (AgentRegistryError) is kInvalidArgument with the texts below; a
// lookup of an id that is not on the roster is kNotFound with the id in single quotes as its text.
// Callers tell the two apart: not found means there is no such agent, invalid means present but
// unusable (disabled) or a roster that breaks a rule.
//
// Thread-safety: an AgentRegistry guards its state with its own re-entrant lock; every member is
// safe for concurrent use. Registries handed out by get_agent_registry are never changed (they are
// shared as const); the mutating members serve a private registry built for one edit.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_directory.h"
#include "common/mutex.h"
#include "common/result.h"

namespace kiv {

// The reserved id "default": the id of the built-in agent of a roster without agents, and, where
// a request addresses an agent (get_addressed), a name for the default agent whatever its real id.
inline constexpr std::string_view DEFAULT_AGENT_ID = "default";
inline constexpr std::string_view DEFAULT_AGENT_ALIAS = DEFAULT_AGENT_ID;
// Name of the built-in agent when `default_agent_name` is empty.
inline constexpr std::string_view DEFAULT_AGENT_NAME = "Vondrel";

// 1 to 64 characters; the first an ASCII letter or digit, the rest ASCII letters, digits, "_" or
// "-".
bool is_valid_agent_id(std::string_view id);
inline constexpr std::string_view kInvalidAgentIdMessage =
    "agent id must be 1-64 URL-safe characters: letters, numbers, _ or -";

// A configured workspace as the registry stores it: a leading "~" expanded, made absolute,
// normalised with symbolic links resolved (the folder need not exist), no trailing separator.
std::filesystem::path normalize_workspace(std::string_view configured);

// One agent. A plain value: copies are independent. Empty `description`, `model`, `bot_type` and
// `avatar` mean absent. For `skills` and `knowledge` absent (nullopt: everything installed) and an
// empty list (explicitly none) differ.
struct AgentProfile {
  std::string id;
  std::string name;
  std::filesystem::path workspace;  // absolute
  std::string description;
  bool enabled = true;
  std::string model;  // the default agent never runs on it (it follows the configured model)
  std::string bot_type;
  std::string avatar;  // opaque; the console stores "image" for an uploaded picture
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> knowledge;

  const std::filesystem::path& workspace_path() const { return workspace; }

  // The mapping the roster file stores: `id`, `name`, `workspace`, `enabled`, then
  // `description`, `model`, `bot_type`, `avatar` when set, then `skills` and `knowledge` when not
  // absent (an empty list stays an empty list).
  nlohmann::ordered_json to_dict() const;

  // A profile from one roster entry, checked in this order (the first fault is reported):
  // id rule, name (default: the id), enabled, description, model, bot_type, workspace (absent:
  // `fallback_workspace`; present but empty is a fault), avatar, skills, knowledge. Texts are
  // trimmed, the workspace normalised, skill and knowledge names trimmed with empty and repeated
  // names dropped. Faults are AgentRegistryError.
  static Result<AgentProfile> from_entry(const nlohmann::json& entry,
                                         const std::filesystem::path& fallback_workspace);
};

class AgentRegistry {
 public:
  // Enforces the invariants, in this order for each profile: a repeated id ("duplicate agent id:
  // {id}"), a workspace another profile holds ("agents '{owner}' and '{id}' share workspace
  // '{workspace}'"); then "at least one agent profile is required"; then the default ("default
  // agent '{id}' is not configured" / "... is disabled"). Ids must obey the id rule and
  // workspaces be absolute (they are stored lexically normalised; links are kept as given).
  // `instance_root` defaults to the default agent's workspace.
  static Result<std::shared_ptr<AgentRegistry>> create(std::vector<AgentProfile> profiles,
                                                       std::string default_agent_id,
                                                       std::filesystem::path instance_root = {});

  // The registry a settings mapping describes (the configuration with the roster file laid over
  // it): without `agents` (or with null or an empty list) the single built-in agent at the
  // instance root; otherwise one profile per entry, the default agent at the instance root and
  // every other at "<instance root>/agents/<id>" unless the entry names a workspace.
  static Result<std::shared_ptr<AgentRegistry>> from_config(const nlohmann::json& settings);

  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  // A private copy for an edit.
  std::shared_ptr<AgentRegistry> clone() const;

  std::string default_agent_id() const EXCLUDES(mu_);
  const std::filesystem::path& instance_root() const { return instance_root_; }

  // An empty id means the default agent; no alias. kNotFound for an id not on the roster;
  // "agent '{id}' is disabled" when the profile is disabled and require_enabled is true.
  [[nodiscard]] Result<AgentProfile> get(std::string_view agent_id = "",
                                         bool require_enabled = true) const;
  // For ids that come from requests: trimmed; exactly "default" names the default agent; then as
  // get. Any other unknown id still fails, so a request is never answered by another agent.
  [[nodiscard]] Result<AgentProfile> get_addressed(std::string_view agent_id,
                                                   bool require_enabled = true) const;
  // The profile of `agent_id` when it is on the roster and enabled, else the default agent's.
  AgentProfile get_or_default(std::string_view agent_id) const;
  // Sorted by id (code-point order); with include_disabled false only the enabled ones.
  std::vector<AgentProfile> list(bool include_disabled = true) const;
  size_t size() const EXCLUDES(mu_);

  // Adds or replaces a profile (by id). Refuses a workspace another id holds and a change that
  // leaves the default disabled. Nothing changes on failure.
  [[nodiscard]] Result<void> upsert(AgentProfile profile);
  // Disabled profiles may be looked up; "the default agent cannot be disabled".
  [[nodiscard]] Result<AgentProfile> set_enabled(std::string_view agent_id, bool enabled);
  // The id must be on the roster and enabled.
  [[nodiscard]] Result<void> set_default(std::string_view agent_id);
  // "the default agent cannot be removed"; kNotFound for an id not on the roster.
  [[nodiscard]] Result<AgentProfile> remove(std::string_view agent_id);

 private:
  AgentRegistry() = default;
  const AgentProfile* find_locked(std::string_view id) const REQUIRES(mu_);
  Result<void> check_default_locked(const std::string& id) const REQUIRES(mu_);
  Result<AgentProfile> get_locked(std::string_view agent_id, bool require_enabled) const
      REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<AgentProfile> profiles_ GUARDED_BY(mu_);  // in the order given
  std::string default_id_ GUARDED_BY(mu_);
  std::filesystem::path instance_root_;  // set while the registry is built, constant after
};

// The process-wide registry: the pinned one, else the one the live configuration with team.json
// laid over it describes. It is rebuilt when the roster file's identity (path, modification time,
// size) or the `agent_workspace` setting changes; one file-status query per call otherwise. An
// invalid roster fails every call (nothing cached) outside the desktop build; the desktop build
// logs "[AgentRegistry] invalid 'agents' config; ignoring it and starting with the default agent.
// Fix it in the console." and runs the single built-in agent. Safe for concurrent use.
Result<std::shared_ptr<const AgentRegistry>> get_agent_registry();
// Pins a registry; nullptr unpins, so the next get_agent_registry follows the configuration. Both
// forget the cached roster identity.
void set_agent_registry(std::shared_ptr<const AgentRegistry> registry);

// Makes the data-directory layout and the configuration loader resolve agents through the
// process-wide registry. Called once at start-up (and by test mains); idempotent.
void install_agent_registry();

}  // namespace kiv
