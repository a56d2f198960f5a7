// Keeps the file tools away from the service's secrets.
//
// The secret folder (~/.kiv: the credentials file, the MCP sign-in token store, the browser
// profile) is reachable only through the tools made for it (env_config for the credentials
// file). Every tool that can show, copy, send or change file contents (read, write, edit, send,
// search_files, memory_get) refuses a path inside it, and the process-environment views
// "/proc/<pid|self|thread-self>/environ" (and a thread's "/proc/<pid>/task/<tid>/environ"),
// which show the credentials once they are loaded.
//
// A path is judged as written (lexically normalised: "." and ".." folded, repeated separators
// merged), that form fully resolved (symbolic links followed), and resolved the way the system
// opens it (each link followed before a ".." after it applies), so a link into the folder is
// refused as well as a path that climbs into it; a path that merely contains the names, such as
// a copy of a .env file elsewhere, is not.
//
// Pure functions apart from reading the file system (symbolic links) and HOME; safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kiv::file_tools {

// The refusal text that read, edit, send, search_files and memory_get return.
inline constexpr std::string_view DENIED_MESSAGE =
    "Error: Access denied. API keys and credentials must be accessed through the env_config "
    "tool only.";
// The refusal text of the write tool (it adds its "Error: " prefix).
inline constexpr std::string_view WRITE_DENIED_MESSAGE = "writing to ~/.kiv/.env is not allowed";

// Whether `path` lies in the service's secret folder (secrets_dir() of common/state_dir.h, the
// folder itself included) or is a process-environment view. A relative path is taken against
// the process working directory. Missing components are kept as written after the resolved
// existing part; a path that cannot be resolved at all (a link loop) is judged by its lexical
// form alone.
bool is_credential_path(std::string_view path);
// The same with an explicit secret folder (any form; "~" is expanded and links followed).
bool is_credential_path(std::string_view path, std::string_view secret_dir);

// Whether `path` (absolute, "/" separators) is exactly "/proc/<digits|self|thread-self>/environ"
// or "/proc/<digits|self|thread-self>/task/<digits>/environ".
bool is_environment_view(std::string_view path);

// Whether the real path `real_path` is a ".env" file in a folder whose name ends in ".kiv" (a
// copy of the service's layout anywhere; the write tool refuses those too).
bool is_kiv_env_file(std::string_view real_path);

}  // namespace kiv::file_tools
