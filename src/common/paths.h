// Small path helpers shared by every layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

// The home folder: HOME from the process environment, else the password database; "" if none.
std::string home_dir();

// A leading "~" (alone, or followed by "/") expanded to the home folder. Other forms, and an empty
// path, are answered unchanged.
std::string expand_path(std::string_view path);

// `path` (absolute or taken against the process working directory) with every symbolic link
// followed as far as it exists, the way the system opens it (a ".." applies to the target of the
// link before it); a missing tail is kept as written; "." and ".." folded. Fails with
// kInvalidArgument for a path holding a NUL character and kIo for a link loop ("Too many levels
// of symbolic links: {path}") or another resolution failure.
[[nodiscard]] Result<std::string> follow_links(std::string_view path);

// Whether `name` is one plain path component: not empty, not "." or "..", without "/" or NUL.
// Names that come from outside (user ids) pass this before they become part of a path.
bool is_single_path_component(std::string_view name);

// Whether `path` is `root` or lies below it, comparing whole components of the two texts as
// given (resolve both first). An empty root contains nothing.
bool is_path_within(std::string_view path, std::string_view root);

}  // namespace kiv
