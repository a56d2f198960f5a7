// Small path helpers shared by every layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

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

// What the file system answered for each path follow_links looked at (its kind or failure, a
// link's target), kept for a few resolutions that judge one moment together, such as one
// secret-file check resolving several places and the path in question: a folder they share is
// asked about once. Keep one only for the span of such a judgement: it never notices a later
// change. Not safe for concurrent use.
class LinkLookups {
 public:
  struct Answer {
    int error = 0;         // errno of the failed lstat, 0 when it succeeded
    bool link = false;     // a symbolic link
    std::string target;    // its target (when `link`)
    int target_error = 0;  // errno of a failed readlink
  };
  // The answer for `candidate`, asking the file system the first time.
  const Answer& look_up(const std::string& candidate);

 private:
  std::unordered_map<std::string, Answer> answers_;
};

// follow_links, asking through `lookups`.
[[nodiscard]] Result<std::string> follow_links(std::string_view path, LinkLookups& lookups);

// Whether `name` is one plain path component: not empty, not "." or "..", without "/" or NUL.
// Names that come from outside (user ids) pass this before they become part of a path.
bool is_single_path_component(std::string_view name);

// Whether `path` is `root` or lies below it, comparing whole components of the two texts as
// given (resolve both first). An empty root contains nothing.
bool is_path_within(std::string_view path, std::string_view root);

}  // namespace kiv
