// Crash-safe replacement of a small file's content.
//
// Readers of the file see either the old content or the new one, never a mix: the new content
// goes to a hidden temporary sibling ("." + name + "." + 12 hex digits + ".tmp"), is forced to
// the storage device, takes over the target's permission bits and is renamed over the target in
// one step. Nothing is left beside the target, whatever fails.
//
// Where a rename over the target is impossible but the file itself is writable (a file in a
// read-only directory, a single-file bind mount), the fully prepared bytes are written into the
// existing file instead and the warning "[AtomicWrite] Cannot replace {path} ({error}), writing in
// place" is logged. Only that fallback can leave a partly written file, and only when the write
// itself fails.
//
// A symbolic link stays a link: the file it points to is replaced. A dangling link gets its
// target created (in the directory the link names; that directory must exist). The target's
// directory is never created.
//
// The functions hold no locks and are safe to call from any thread. Two concurrent writers of one
// file each use their own temporary sibling; the last rename wins and the file is always one of
// the complete versions. Callers that read, change and write a file guard that sequence
// themselves.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace kiv {

// How line feeds in the text are written. kPlatform writes the platform's line separator,
// kVerbatim the text unchanged (the agent's write and edit tools). On POSIX systems both write
// "\n".
enum class NewlineMode { kPlatform, kVerbatim };

struct WriteOptions {
  NewlineMode newline = NewlineMode::kPlatform;
  // Permission bits of a file that does not exist yet (reduced by the process's file-creation
  // mask, as for open(2)); without a value 0666 is used. Files holding secrets pass 0600. An
  // existing file always keeps its own permission bits.
  std::optional<mode_t> new_file_mode;
};

// Replaces the content of `path` with `text` (bytes, UTF-8 by convention).
// Errors: kInvalidArgument "target is not a regular file: {path}" when the path names a
// directory or another non-regular file (nothing is created); otherwise the system's error
// (errno_error) when neither the replacement nor the in-place fallback is possible, in which case
// the target is unchanged.
[[nodiscard]] Result<void> write_text_atomic(const std::filesystem::path& path,
                                             std::string_view text,
                                             const WriteOptions& options = {});

// The same for a JSON document: `value` serialised with `indent` spaces per level (a negative
// indent gives the compact form), "," at line ends, ": " after keys, non-ASCII text unescaped
// unless `ascii_only`, no final newline. A value that cannot be serialised (text that is not
// valid UTF-8) fails with kInvalidArgument before the disk is touched.
[[nodiscard]] Result<void> write_json_atomic(const std::filesystem::path& path,
                                             const nlohmann::json& value, int indent = 4,
                                             bool ascii_only = false,
                                             const WriteOptions& options = {});
[[nodiscard]] Result<void> write_json_atomic(const std::filesystem::path& path,
                                             const nlohmann::ordered_json& value, int indent = 4,
                                             bool ascii_only = false,
                                             const WriteOptions& options = {});

}  // namespace kiv
