// The env_config tool: lets the model set, show (masked), list (masked) and delete entries of the
// credentials file (credentials.h). A change takes effect at once: the tool rewrites the file,
// sets or removes the variable in the process environment (process_env()) and asks the live
// agents to refresh their skills and conditional tools.
//
// State-changing actions are exactly "set" and "delete", recognised after trimming ASCII blanks
// and folding ASCII case — the same reading the permission policy uses, so every call that
// changes the file is one the policy judged as changing it. The file the tool edits is the one the
// policy guards: env_file() of the calling thread's identity, unless set_credentials_file() pins
// another (agent set-up then passes the same path as CheckContext::credentials_file).
//
// Values never leave the tool unmasked, in results or logs. Sub-agents never receive this tool.
//
// Threading: one call at a time per instance (BaseTool); clones share the skill refresher. Changes
// of the file are serialised process-wide (update_credentials).
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/base_tool.h"
#include "common/result.h"

namespace kiv {

// What the model is told about a key: the description of a known key (API_KEY_REGISTRY), else
// "未知用途的环境变量".
std::string_view api_key_description(std::string_view key);

class EnvConfig : public ClonableTool<EnvConfig> {
 public:
  // The refresher (BaseTool::SkillRefresher) reloads the environment files of the live agent
  // runtimes, refreshes their skills and conditional tools, and answers how many runtimes it
  // refreshed (the agent bridge's refresh_all_skills). A failure or exception is reported as a
  // refresh that did not happen.
  EnvConfig();

  // Given by agent set-up; without one, changes are not followed by a refresh and the answer
  // says so.
  bool set_skill_refresher(SkillRefresher refresher) override {
    refresher_ = std::move(refresher);
    return true;
  }
  bool has_skill_refresher() const { return static_cast<bool>(refresher_); }

  // Pins the credentials file; by default each call resolves env_file() afresh.
  void set_credentials_file(std::filesystem::path file) { pinned_file_ = std::move(file); }

  ToolResult execute(const nlohmann::json& args) override;

 private:
  ToolResult run_action(const std::string& action, const std::string& key, const std::string& value,
                        const std::filesystem::path& file);
  ToolResult set(const std::string& key, const std::string& value,
                 const std::filesystem::path& file);
  ToolResult get(const std::string& key, const std::filesystem::path& file);
  ToolResult list(const std::filesystem::path& file);
  ToolResult remove(const std::string& key, const std::filesystem::path& file);
  // Loads the file into the process environment and refreshes the live agents; answers whether
  // that happened.
  bool refresh_skills(const std::filesystem::path& file);

  SkillRefresher refresher_;
  std::optional<std::filesystem::path> pinned_file_;
};

}  // namespace kiv
