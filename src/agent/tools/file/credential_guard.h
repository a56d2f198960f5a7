// Keeps the file tools away from the service's secrets.
//
// The secret files (config/secret_files.h: the secret folder ~/.kiv with the credentials file,
// the console's secret, the MCP sign-in token store and the browser profile; the data root's
// config.json; the workspaces' credentials files; the login files of the channels; the
// process-environment views "/proc/<pid|self|thread-self>/environ") are reachable only through
// the tools made for them (env_config for the credentials file). Every tool that can show, copy,
// send or change file contents (read, write, edit, send, search_files, memory_get) refuses them.
//
// A path is judged as written, fully resolved and resolved the way the system opens it, so a
// symbolic link into the folder is refused as well as a path that climbs into it; a hard link to
// a secret file is refused by the file's device and inode. A path that merely contains the
// names, such as a copy of a .env file elsewhere, is not.
//
// Pure functions apart from reading the file system, HOME and the configuration; safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "config/secret_files.h"

namespace kiv::file_tools {

// The refusal text that read, edit, send, search_files and memory_get return.
inline constexpr std::string_view DENIED_MESSAGE =
    "Error: Access denied. API keys and credentials must be accessed through the env_config "
    "tool only.";
// The refusal text of the write tool (it adds its "Error: " prefix).
inline constexpr std::string_view WRITE_DENIED_MESSAGE = "writing to ~/.kiv/.env is not allowed";

// Whether `path` reaches one of the service's secret files (is_secret_file of
// config/secret_files.h). A relative path is taken against the process working directory.
bool is_credential_path(std::string_view path);
// The same with an explicit secret folder (any form; "~" is expanded and links followed) in
// place of ~/.kiv; the other secret files stay.
bool is_credential_path(std::string_view path, std::string_view secret_dir);

// The secret files of this moment, with `secret_dir` in place of ~/.kiv unless it is empty: one
// judgement for a whole search.
GuardedFiles secret_files_with_folder(std::string_view secret_dir);

using kiv::is_environment_view;

// Whether the real path `real_path` is a ".env" file in a folder whose name ends in ".kiv" (a
// copy of the service's layout anywhere; the write tool refuses those too).
bool is_kiv_env_file(std::string_view real_path);

}  // namespace kiv::file_tools
