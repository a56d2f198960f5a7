// Whether a written file feeds the agent's long-term memory index, so the writer can mark the
// index dirty. The test resolves paths and compares components (never fragments of the raw
// text), and errs towards reporting: a false positive costs one re-scan of the index, a miss
// leaves what the agent just wrote unsearchable until the next restart.
//
// Pure functions apart from reading the file system and the agent directory; safe for
// concurrent use.
#pragma once

#include <array>
#include <string_view>

namespace kiv::file_tools {

inline constexpr std::array<std::string_view, 2> INDEXED_DIRS = {"memory", "knowledge"};
inline constexpr std::array<std::string_view, 1> INDEXED_FILES = {"MEMORY.md"};

// Whether a path relative to a scanned root feeds the index: "MEMORY.md" alone, or a first
// component "memory" or "knowledge" (the folders themselves included). Empty and "." components
// are dropped first; an empty path or one beginning with ".." gives false. Names compare
// case-sensitively; "/" is the only separator here.
bool indexes_rel_path(std::string_view rel_path);

// Whether writing `path` (absolute; a leading "~" is expanded, links are followed) should mark
// the memory index of the agent whose workspace is `workspace_root` dirty: the target, relative
// to the workspace root and then to `cwd` (the tool's working folder, which a project-bound
// conversation points at a project), passes indexes_rel_path; or it is the workspace's knowledge
// folder (knowledge_dir with that base: its own when it exists, else the shared one) or lies
// inside it. Empty roots are skipped; an empty workspace root gives no knowledge-folder test.
// The caller passes `workspace_root` of its MemoryManager's config.
bool feeds_memory_index(std::string_view path, std::string_view workspace_root,
                        std::string_view cwd = {});

}  // namespace kiv::file_tools
