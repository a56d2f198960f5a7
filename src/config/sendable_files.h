// Which local files may leave the service: the one rule for the files the `send` tool delivers
// and for the local pictures and videos an answer names (a reply's media).
//
// A file may not leave when, with its links followed (and, for the secret files and the state,
// also by the identity of a second name: a hard link), it is
//  - a secret file (config/secret_files.h; a hard link to one included);
//  - the roster, "agents/team.json" under the instance root;
//  - a store: a name ending in ".db", ".sqlite", ".sqlite3", or a store's "-wal", "-shm" or
//    "-journal" side file;
//  - in a state folder of the service: "memory/long-term", "system", "scheduler", "guests" and
//    "runs" of every agent's workspace and of the shared root, the data root's "appdata" folder
//    (when it is a folder of its own), and the state files "run.log" of the data root and
//    "projects.json" and "session_prefs.json" of the shared root;
//  - named ".env";
//  - in a dot folder of the home folder (or a dot file directly in it), such as ~/.ssh, unless it
//    lies in an agent's workspace or the shared root.
// Everything else may leave; where it may be taken from (the workspace, a project) is the
// caller's own rule.
//
// Reads the file system, HOME, the data root, the live configuration and the agent directory;
// safe for concurrent use.
#pragma once

#include <string_view>

namespace kiv {

// Whether the file at `path` (absolute, or taken against the process working directory) may
// leave the service.
bool may_send_file(std::string_view path);

// Whether a file name is a store's: ".db", ".sqlite", ".sqlite3", or "-wal", "-shm", "-journal"
// (letter case ignored).
bool is_store_file_name(std::string_view name);

}  // namespace kiv
