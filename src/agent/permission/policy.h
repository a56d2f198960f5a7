// The permission policy: three modes that bound how much an agent's tools may change, the check
// that decides whether one tool call may run, and the permission section of the system prompt.
//
// The check reads the arguments of a call; it is not an operating-system sandbox. `write` and
// `edit` are judged by the exact file they name; `bash` command lines are parsed and the
// recognisable cases are refused (see shell_check.h). A program that a permitted command starts
// can still write wherever the operating system lets it.
//
// Everything here is stateless: each call reads the mode it is given, the live configuration, the
// process environment and the file system afresh, keeps no cache and takes no lock, so it is safe
// for concurrent use and a mode changed in the console applies to the next call.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::permission {

inline constexpr std::string_view READ_ONLY = "read-only";
inline constexpr std::string_view WORKSPACE_WRITE = "workspace-write";
inline constexpr std::string_view FULL_ACCESS = "full-access";
// From most to least restrictive: where two modes meet, the earlier one applies.
inline constexpr std::array<std::string_view, 3> MODES = {READ_ONLY, WORKSPACE_WRITE, FULL_ACCESS};
inline constexpr std::string_view DEFAULT_MODE = FULL_ACCESS;
// The configuration key of the instance-wide mode.
inline constexpr std::string_view CONFIG_KEY = "agent_permission_mode";

// The answer for one tool call. A refusal carries a reason written for the model (English); it
// says what was refused, whether anything was written, and how the user can change the mode.
struct Decision {
  bool allowed = true;
  std::string reason;

  explicit operator bool() const { return allowed; }
};

// The one allowing decision every permitted call receives.
extern const Decision ALLOW;

// A mode id for any stored or received value: a mode id or one of its aliases ("ro", "workspace",
// "full", ...), matched after trimming and lower-casing, gives its mode; anything else, and a value
// that is not text, gives `fallback` when that is a mode id, else "full-access".
std::string normalize_mode(std::string_view value, std::string_view fallback = DEFAULT_MODE);
std::string normalize_mode(const nlohmann::json& value, std::string_view fallback = DEFAULT_MODE);
inline std::string normalize_mode(const std::string& value,
                                  std::string_view fallback = DEFAULT_MODE) {
  return normalize_mode(std::string_view(value), fallback);
}
inline std::string normalize_mode(const char* value, std::string_view fallback = DEFAULT_MODE) {
  return normalize_mode(std::string_view(value), fallback);
}

// The stricter of two modes (each normalised first).
std::string stricter_mode(std::string_view a, std::string_view b);

// The instance-wide mode: `agent_permission_mode` of the live configuration, normalised; absent,
// unreadable or unrecognised gives "full-access". Read at every call.
std::string global_mode();

// Where a call is judged from. `cwd` is the directory relative paths resolve against (empty: the
// process working directory). In workspace-write mode writes are confined to `write_roots`, `cwd`
// and the system temporary directory, and the `protected_paths` are refused even inside them
// (exact files, not directories).
struct CheckContext {
  std::string cwd;
  std::vector<std::string> write_roots;
  std::vector<std::string> protected_paths;
  // The credentials file that `env_config` changes; nullopt means the service's credentials file
  // (credentials_file_path() of common/state_dir.h, ~/.kiv/.env).
  std::optional<std::string> credentials_file;
};

// Decides whether the tool call `tool_name(arguments)` may run under `mode` (any text; normalised
// first). Full-access allows everything without looking further. `arguments` that are not a
// mapping count as empty.
//
// An error means the check could not be completed (a path that cannot be represented or
// resolved, such as one holding a NUL character or running into a symbolic-link loop): the caller
// refuses that one call with the error's message as the reason and logs a "[Permission]" warning;
// the run goes on. A shell command that cannot be analysed is not an error but a refusal, in
// every restricted mode.
[[nodiscard]] Result<Decision> check_tool_call(std::string_view mode, std::string_view tool_name,
                                               const nlohmann::json& arguments,
                                               const CheckContext& context = {});

// The permission section of the system prompt for `mode`: a heading, the rules of the mode and a
// closing empty line; no lines for full-access. English for `language` "en", Chinese for every
// other code. In workspace-write, `cwd` is named as the writable area when given.
std::vector<std::string> describe_mode(std::string_view mode, std::string_view language = "zh",
                                       const std::optional<std::string>& cwd = std::nullopt);

}  // namespace kiv::permission
