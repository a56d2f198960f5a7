// The steps of load_config that tests and the console reuse on their own.
#pragma once

#include <filesystem>
#include <string>

#include "common/environment.h"
#include "config/config.h"

namespace kiv {

// Folds the legacy section `legacy` into `current` (e.g. "tool" into "tools"); in memory only.
void fold_legacy_section(Json& config, const std::string& legacy, const std::string& current);
// Rewrites a single-link chat_fallback {provider, model} as {chain: [...]}.
void upgrade_chat_fallback(Json& config);
// Stores the overrides of known keys found in `inherited` (variable names in any letter case).
void apply_environment_overrides(Json& config, const Environment::Map& inherited);
// Exports selected values into `env` (only filling variables that are unset or empty); answers
// how many variables were written.
int export_config_to_env(const Json& config, Environment& env);
// sync_image_generation_custom_provider_env against an explicit environment.
int sync_image_generation_custom_provider_env(const Json& config, bool overwrite, Environment& env);
// Closes a file holding keys (config.json, the per-user data) to the group and others when an
// older version or a person left it open, with the warning "[Config] {file} was readable by
// others; restricted to 0600".
void restrict_secret_file(const std::filesystem::path& file);

}  // namespace kiv
