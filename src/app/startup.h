// The start-up steps of the service process that prepare the machine and the agents' folders
// before any channel runs. Each step contains its own failures (logged warnings); none throws.
// Called on the main thread before channel threads exist.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::app {

// Points SSL_CERT_FILE at `bundle` when no CA store is configured (SSL_CERT_FILE / SSL_CERT_DIR)
// and the TLS library's default file and directory are both missing. Must run before threads
// start and before the first TLS connection.
void ensure_ca_bundle(const std::filesystem::path& bundle);

// Claims the process id file and registers its removal as an exit action; a file naming another
// live process is left alone. Failures are logged at debug level.
void register_pid_file(const std::filesystem::path& pid_file);

// Warns when ~/kiv holds visible entries but is not the default agent's workspace.
void warn_if_legacy_workspace_data_exists();

// Copies each skill folder (one holding SKILL.md) of `builtin_dir` over the same-named folder in
// every enabled agent's skills folder. Answers the number of folders copied in all.
int sync_builtin_skills(const std::filesystem::path& builtin_dir);

// Copies the plain files of `assets_dir` into every enabled agent's sub-agent folder, never over
// an existing file; only when sub-agents are enabled. Answers the number of files written.
int scaffold_subagent_assets(const std::filesystem::path& assets_dir);

}  // namespace kiv::app
