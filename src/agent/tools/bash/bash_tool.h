// The `bash` tool: runs one shell command for the model in the agent's working directory and
// answers what it printed, or starts it as a background job, or reads or stops such a job.
//
// Around the run the tool adds a time limit with live progress, the credentials file's entries in
// the child's environment, a short block-list of catastrophic commands, exit statuses that do not
// count "no match" as failure, decoding of output that is not UTF-8, cutting of long output with
// the whole of it kept in a log file, and the list of user-facing files the command wrote.
// Credential values (and NAME=value pairs of secret-looking names) are redacted from every
// progress text and every result.
//
// Settings (its entry of the `tools` section, merged with `cwd` by agent set-up): `cwd`,
// `timeout` (default 120 seconds) and `safety_mode` (default true); set_default_timeout and
// set_safety_mode override the last two. Every call builds its own child environment, so a
// changed credentials file reaches the next command at once; the environment overlay of the
// ambient identity's workspace (common/workspace_env.h) lies between the process environment and
// the credentials file.
//
// Threading: not parallel-safe; the loop calls it one call at a time (the per-call fields of
// BaseTool). The background registry it uses is process-wide and safe for concurrent use.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/base_tool.h"
#include "agent/tools/credentials.h"
#include "common/clock.h"
#include "common/environment.h"

namespace kiv {

namespace shell {
class JobRegistry;
}

class Bash : public BaseTool {
 public:
  static constexpr int DEFAULT_TIMEOUT = 120;  // seconds
  static constexpr int MAX_TIMEOUT = 600;      // seconds

  Bash();

  // The description with "{cwd}" filled in with the current working directory.
  std::string description() const override;
  // An empty value changes nothing; otherwise the directory becomes `dir` and is created when
  // missing (a failure is ignored).
  void set_cwd(std::string dir) override;
  bool set_default_timeout(double seconds) override;
  bool set_safety_mode(bool on) override;

  // Pins the credentials file; by default each call resolves credentials_file() afresh, as
  // env_config does.
  void set_credentials_file(std::filesystem::path file) { pinned_credentials_ = std::move(file); }

  ToolResult execute(const nlohmann::json& args) override;

  // ---- For tests ----
  // The clock of time limits and progress, and the job registry (both borrowed; defaults: the
  // system clock and the process-wide registry).
  void set_clock_for_test(const Clock* clock) { clock_ = clock; }
  void set_job_registry_for_test(shell::JobRegistry* registry) { jobs_ = registry; }

 private:
  std::string working_dir() const;
  CredentialEntries load_credentials() const;
  Environment::Map workspace_overlay() const;
  ToolResult background_followup(const std::string& bash_id, bool kill,
                                 const std::vector<std::string>& redact_values);

  std::string description_template_;
  std::optional<double> default_timeout_;
  std::optional<bool> safety_mode_;
  std::optional<std::filesystem::path> pinned_credentials_;
  const Clock* clock_;
  shell::JobRegistry* jobs_;
};

namespace bash_tool {

// The block-list warning for `command` ("This command will delete the entire filesystem", ...),
// or "" when none applies. Checked on the lower-cased command.
std::string safety_warning(std::string_view command);

// True when the command names the credentials file as ".kiv/.env" or ".kiv\.env".
bool names_credentials_file(std::string_view command);

// `text` with NAME=value pairs of the names API_KEY, TOKEN, PASSWORD and AUTHORIZATION (any case,
// starting at a word boundary) written NAME=[REDACTED], then every value of `values` replaced by
// "[REDACTED]" (shell::redact_output of bash/output_redaction.h).
std::string redact(std::string_view text, const std::vector<std::string>& values);

// The words of `command` by POSIX shell quoting when it is one simple command: no operator,
// redirection, substitution, expansion, glob, comment or leading assignment outside quotes, and
// no expansion inside double quotes. nullopt otherwise (and for unbalanced quotes).
std::optional<std::vector<std::string>> simple_command_words(std::string_view command);

// The child's environment for a command in `cwd`: the process environment without
// CLOUD_DEPLOYMENT_ID and CLOUD_CLIENT_ID, the workspace's own variables (`workspace_vars`,
// common/workspace_env.h), AGENT_WORKSPACE, the attribution values (KIV_AGENT_RUN_ID,
// KIV_CLIENT_SOURCE, KIV_CLIENT_OS, KIV_CLIENT_VERSION, KIV_DEPLOYMENT_ID), then `credentials`
// laid over everything. As "NAME=value" entries.
std::vector<std::string> child_environment(const std::string& cwd,
                                           const CredentialEntries& credentials,
                                           const Environment::Map& workspace_vars = {});

}  // namespace bash_tool

}  // namespace kiv
