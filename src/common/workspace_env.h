// Per-workspace environment overlays: the variables of a workspace's own environment file, kept
// for the tools and skills that work in that workspace.
//
// A workspace's `.env` can be written by the agent's own tools, so its values are never laid over
// the process environment (which every agent and the service itself read); they go only into the
// explicit environment of what runs for that workspace (shell commands, skills), on top of the
// process environment and below the credentials file.
//
// Workspaces are keyed by their folder in normal form (absolute, links resolved where the folder
// exists, no trailing separator), so "/a/b", "/a/b/" and "/a/./b" name one workspace.
//
// Thread-safety: the registry is process-wide, guarded by its own lock; every function is safe
// for concurrent use. The registry is never destroyed.
#pragma once

#include <filesystem>

#include "common/environment.h"

namespace kiv {

// Replaces the overlay of `workspace_root` with `vars` (an empty map removes it).
void set_workspace_env(const std::filesystem::path& workspace_root, Environment::Map vars);

// A copy of the overlay of `workspace_root`; empty when none was set. An empty path has none.
Environment::Map workspace_env(const std::filesystem::path& workspace_root);

// Forgets every overlay.
void clear_workspace_env_for_test();

}  // namespace kiv
