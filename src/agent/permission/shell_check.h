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
// Command lines run by `bash -c`, `eval`, `watch`, `env -S` and the like are judged as lines of
// their own.
//
// Both modes, besides:
// - Text the shell evaluates as arithmetic or as an array subscript ($((...)), ((...)), let,
//   declare -i, the operands of [[ a -eq b ]], [[ -v name ]] and test -v, ${x[...]}, ${x:...},
//   x[...]=, printf -v, read and unset names) is judged as code: bash expands "$" and backquotes
//   in it once more, so a command substitution, backquote or "$" in it (quoted or not), or a
//   variable the shell fills from text it saw, runs what only the shell knows, and is refused. So
//   is a line that sets variables from its own text and also evaluates values as code.
// - Words with an unquoted *, ? or [ are expanded against the file system, from each directory
//   the command may run in (cd, pushd and env -C are followed), and every match is judged; a
//   pattern whose matches cannot be known (an unknown directory, shopt or set -f in the line,
//   too many matches) counts as a value only the shell knows.
// - A word that names a path in the service's secret folder (~/.kiv), as written, through a
//   symbolic link or through a pattern, is refused. A path the shell computes while it runs
//   ($(...), variables the line sets) is not seen: the check reads the command line.
// - A line that cannot be parsed, and a write target whose value only the shell knows, are
//   refused.
//
// Pure apart from reading the process environment and the file system; safe for concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/permission/paths.h"
#include "agent/permission/policy.h"
#include "common/result.h"

namespace kiv::permission {

// The read-only judgement of a `bash` call's arguments (its `command`). `cwd` is the directory
// the command starts in (empty: the process working directory); `resolver`, when given, is the
// one of the current check. A path that cannot be resolved refuses the call.
Decision check_bash_read_only(const nlohmann::json& arguments, const std::string& cwd = {},
                              PathResolver* resolver = nullptr);

// The workspace-write judgement. `cwd` is the directory the command starts in (empty: the process
// working directory). Fails only when a path cannot be resolved (see real_path). `resolver`, when
// given, is the one of the current check.
[[nodiscard]] Result<Decision> check_bash_workspace_write(const nlohmann::json& arguments,
                                                          const std::string& cwd,
                                                          const WriteArea& area,
                                                          PathResolver* resolver = nullptr);

}  // namespace kiv::permission
