// Path rules of the permission policy: how a path named by the model becomes the file that is
// opened, and the writable area (roots and protected files) of a workspace-write session.
//
// The file tools and the permission check must resolve a model-given path with the same function,
// resolve_tool_path, so that the check judges exactly the file the tool then opens.
//
// Pure functions apart from reading the process environment and the file system (lstat and
// readlink); safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace kiv::permission {

// Resolves paths for one check. It remembers which components are symbolic links, so the many
// paths of one check that share their leading directories cost one lstat per distinct component.
// Keep it for one check only: the file system changes between calls. Not safe for concurrent use.
class PathResolver {
 public:
  // As real_path below.
  [[nodiscard]] Result<std::string> real(std::string_view path, std::string_view cwd = {});

 private:
  // The target of each component looked at that is a symbolic link; nullopt for the others.
  std::unordered_map<std::string, std::optional<std::string>> links_;
  std::optional<std::string> process_cwd_;
};

// The absolute real form of `path`: joined to `cwd` when relative (the process working directory
// when `cwd` is empty; a relative `cwd` is taken from the process working directory), then ".",
// ".." and symbolic links resolved component by component, as the kernel follows them. Components
// that do not exist are kept as written, so a file that is about to be created has a real form
// too. Nothing is expanded ("~" and "$HOME" are plain names here).
// Fails with kInvalidArgument for a path or directory holding a NUL character, and with kIo for a
// symbolic-link loop or an unreadable process working directory.
[[nodiscard]] Result<std::string> real_path(std::string_view path, std::string_view cwd = {});

// The file a tool opens for a model-given `path`: a leading "~" or "~/" expanded to the home
// folder, then real_path against `cwd`. Errors as real_path. "$NAME" stays as written, as in the
// file tools themselves: a check that expanded it would judge another file than the one written
// (a value holding ".." moves the path), and could put a credential into a path.
// `resolver`, when given, is the one of the current check.
[[nodiscard]] Result<std::string> resolve_tool_path(std::string_view path,
                                                    std::string_view cwd = {},
                                                    PathResolver* resolver = nullptr);

// $NAME and ${NAME} replaced by their values in the process environment; unset names, and a "$"
// not followed by a name, stay as written.
std::string expand_environment_variables(std::string_view text);

// The system temporary directory: TMPDIR, TEMP or TMP of the process environment, else "/tmp".
std::string system_temp_dir();

// The writable area of one workspace-write check.
class WriteArea {
 public:
  // The roots are `write_roots`, then `cwd` (the process working directory when empty), then the
  // system temporary directory: empty entries skipped, "~" expanded, made real (relative ones
  // against `cwd`), entries that cannot be resolved skipped, duplicates dropped keeping the first.
  // The protected set holds each of `protected_paths` expanded for "~" and made real; entries
  // that fail are skipped.
  static WriteArea build(const std::vector<std::string>& write_roots, std::string_view cwd,
                         const std::vector<std::string>& protected_paths,
                         PathResolver* resolver = nullptr);

  const std::vector<std::string>& roots() const { return roots_; }
  // Whether the real path `real` is one of the roots or lies below one.
  bool inside(std::string_view real) const;
  // Whether the real path `real` is one of the protected files.
  bool is_protected(std::string_view real) const;
  // The first two roots joined with ", ", or "the working directory" when there are none.
  std::string roots_hint() const;

 private:
  std::vector<std::string> roots_;
  std::vector<std::string> protected_;
};

}  // namespace kiv::permission
