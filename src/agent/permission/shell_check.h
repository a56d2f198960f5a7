// Judgement of a `bash` tool call's command line under a restricted permission mode.
//
// Read-only: every command the line runs must be a known read-only utility used without a form
// that writes a file, runs another program or changes system settings (find -delete/-exec,
// sed -i or its w and e commands, sort -o, git subcommands that change the repository, git -c,
// rg --pre, awk system() or output redirection, ...); redirections may only go to null sinks;
// variable assignments, privilege escalation and arguments whose value only the shell knows (on
// the commands whose arguments matter) are refused.
//
// Workspace-write: redirection targets and the files that recognised file-changing commands
// change (rm, mv, cp, tee, sed -i, tar, dd of=, sort -o, curl -o, ...) must lie inside the
// writable area and must not be protected files; privilege escalation is refused. Commands it
// does not recognise pass: the check reads the command line, it does not sandbox the programs.
// Directory changes (cd, pushd, env -C) are followed; command lines run by `bash -c`, `eval`,
// `watch`, `env -S` and the like are judged as lines of their own.
//
// In both modes a line that cannot be parsed, and a target whose value only the shell knows, are
// refused. Pure apart from reading the process environment and the file system; safe for
// concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/permission/paths.h"
#include "agent/permission/policy.h"
#include "common/result.h"

namespace kiv::permission {

// The read-only judgement of a `bash` call's arguments (its `command`).
Decision check_bash_read_only(const nlohmann::json& arguments);

// The workspace-write judgement. `cwd` is the directory the command starts in (empty: the process
// working directory). Fails only when a path cannot be resolved (see real_path). `resolver`, when
// given, is the one of the current check.
[[nodiscard]] Result<Decision> check_bash_workspace_write(const nlohmann::json& arguments,
                                                          const std::string& cwd,
                                                          const WriteArea& area,
                                                          PathResolver* resolver = nullptr);

}  // namespace kiv::permission
