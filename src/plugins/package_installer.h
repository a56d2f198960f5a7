// The git command and the package installer helpers used when plugins are installed or updated.
//
// git runs as a child process with an explicit argument vector (never through a shell), in a
// session of its own without a controlling terminal, its standard input on /dev/null,
// GIT_TERMINAL_PROMPT=0 so that it never waits for a password, and the in-process environment
// (process_env()). All functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

// Runs `git args...` and answers what it printed (standard output and error together, capped at
// 64 KiB). Callers put "--" before positional arguments that come from outside.
// Errors: kNotFound when git cannot be started; kTimeout when it ran longer than `timeout` (its
// whole process group is killed); kIo when it exited with a non-zero status, with git's own
// "fatal:"/"error:" lines (or its last line) as the message.
[[nodiscard]] Result<std::string> run_git(const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout);

// Makes sure the git command that plugin installation uses can be run (`git --version`).
// Errors: kNotFound "git command cannot be run: {reason}".
[[nodiscard]] Result<void> check_git();

// Installing packages for plugins is not supported by this build: plugins are shared libraries
// that carry their own code. Both functions log that nothing was installed and answer false
// ("nothing was installed"); they never fail otherwise.
[[nodiscard]] bool install(std::string_view package);
[[nodiscard]] bool install_requirements(const std::filesystem::path& requirements_file);

}  // namespace kiv
