// Running node scripts from tests: the independent clients (official client libraries, a
// browser driver) that hold our servers to the real wire formats live as scripts under
// tests/web and run with the node found on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing_support {

// What a finished node client left.
struct ScriptResult {
  std::optional<int> exit_code;  // none: ended by a signal, or killed at the deadline
  std::string output;            // standard output and standard error, interleaved
};

// The file `name` found in a folder of PATH; empty when there is none.
std::filesystem::path find_on_path(const std::string& name);

// Runs `node <script> <args...>` in `cwd` with the test's environment and collects what it prints
// until it ends; kills it when it is still running after `deadline` (a safety net only).
ScriptResult run_node(const std::filesystem::path& node, const std::string& script,
                      std::vector<std::string> args, const std::filesystem::path& cwd,
                      std::chrono::milliseconds deadline);

}  // namespace kiv::testing_support
