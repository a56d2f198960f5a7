// The console's save path for config.json: every settings change made from the console reads the
// whole file, changes a few keys and writes the whole object back through these two functions.
//
// Callers hold their own settings-save lock across read, change, write and the update of the
// live configuration; the functions take no lock. They touch only the files named and are safe to
// call from any thread.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace kiv::web {

// The baseline object of a save: config.json of the data root parsed as JSON (a leading UTF-8
// byte-order mark skipped) when the file exists, else the packaged template (an empty object when
// the template cannot be read), so that a first save keeps every template default. Keys keep
// their order.
// Errors: the read error when the file exists but cannot be read; kInvalidArgument when its text
// is not JSON or not a JSON object. Nothing is written either way.
[[nodiscard]] Result<nlohmann::ordered_json> read_config_file_for_write();

// Replaces `target` with `object`: 4-space indentation, non-ASCII text as UTF-8, no byte-order
// mark, no final line break.
//
// The text goes to a hidden temporary file ".config.<random>.tmp" beside the target (symbolic
// links followed, so a linked config.json stays a link), is forced to disk, takes the target's
// permission bits (a new file keeps 0600) and is renamed over the target. Two in-place
// fall-backs trade crash safety for being able to save at all, each with a warning:
// "[WebChannel] Cannot create a temp file beside config.json ({error}), writing in place" when
// the folder refuses new files but the target is an existing regular file, and
// "[WebChannel] Atomic replace of config.json failed ({error}), writing in place" when the rename
// is refused (permission, EBUSY, EXDEV).
//
// Errors: kInvalidArgument when the object cannot be serialised (text that is not valid UTF-8),
// before anything is touched; otherwise the system error that stopped the write. Except for a
// failure while writing in place, a failed save leaves the target as it was and no temporary
// file behind.
[[nodiscard]] Result<void> write_config_file_for_write(const std::filesystem::path& target,
                                                       const nlohmann::ordered_json& object);

}  // namespace kiv::web
