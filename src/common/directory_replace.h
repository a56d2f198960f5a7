// Swapping a whole directory (an installed skill) for a new copy without deleting the old one
// first.
//
// The incoming tree is assembled in a hidden staging directory beside the target
// ("." + name + ".replace-" + 12 hex digits, holding "new" and "previous"); the old directory is
// renamed aside, the new one renamed into place, and only then is the old one deleted. A failure
// puts the old directory back. When even that fails the old copy stays under the staging
// directory and the error "[DirectoryReplace] Could not restore directory; backup retained at
// {path}" is logged.
//
// No locks are held; callers serialise replacements of the same target.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace kiv {

// Makes `target` a copy of the directory `source` (or `source` itself, renamed, when
// `move_source`; across file systems it is copied and then removed). Symbolic links inside the
// source are kept as links, so both modes give the same tree. The target's parent is created
// when missing.
// Errors (nothing is changed):
//   kInvalidArgument "source and target directories overlap" when one lies inside the other
//   or they are the same directory;
//   kInvalidArgument "cannot replace a directory symlink: {target}" when the target is a link;
//   kInvalidArgument "not a directory: {path}" when the source is not a directory or the target
//   exists and is not one;
//   the system's error (errno_error) for a failed copy or rename.
[[nodiscard]] Result<void> replace_directory(const std::filesystem::path& source,
                                             const std::filesystem::path& target,
                                             bool move_source = false);

}  // namespace kiv
