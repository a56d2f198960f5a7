// How the file tools turn a model-given path into the file they open, the checks of where they
// may read and write, and the size, type and encoding checks before a file's content is used.
//
// Resolution is lexical first (the read tool reports the path as the model wrote it, joined to
// the working folder) and real second (links followed) for the decisions: a link inside the
// workspace that leads outside it is outside, and a link into the secret folder is refused
// (credential_guard.h).
//
// Every function answers a value; expected failures are Result errors whose message is the text a
// tool shows after its "Error: " prefix. Safe for concurrent use (the file system may change
// between calls; decide and act under the path lock of path_locks.h where that matters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/file/line_endings.h"
#include "common/paths.h"
#include "common/result.h"

namespace kiv::file_tools {

// ---- Resolution ----

// The absolute path of a tool's path argument: a leading "~" expanded (expand_path); an absolute
// result used unchanged; a relative one joined to `cwd` (the process working directory when
// empty; a relative `cwd` is taken from it) with "." and ".." folded. Links are not followed.
std::string resolve_path(std::string_view arg, std::string_view cwd);

// `path` with every symbolic link followed (follow_links of common/paths.h).
[[nodiscard]] inline Result<std::string> real_path(std::string_view path) {
  return follow_links(path);
}

// Whether `path` is `root` or lies below it (is_path_within of common/paths.h).
inline bool is_within(std::string_view path, std::string_view root) {
  return is_path_within(path, root);
}

// ---- Where a tool may read and write ----

enum class FileAccess { kRead, kWrite };

// The bounds of one tool call. Defaults allow reading and writing anywhere (the secret folder
// excepted, always).
struct AccessScope {
  // The working folder relative paths resolve against (empty: the process working directory).
  std::string cwd;
  // Further folders where confined writes (and confined reads) are allowed besides `cwd`.
  std::vector<std::string> extra_roots;
  // Every write refused (a read-only session).
  bool read_only = false;
  // Writes only inside `cwd` and `extra_roots` (the write tool's restrict_to_workspace, a
  // workspace-write session).
  bool confine_writes = false;
  // Reads only inside `cwd` and `extra_roots` (a guest's work folder).
  bool confine_reads = false;
};

struct ResolvedPath {
  std::string arg;   // the argument as given, trimmed
  std::string path;  // resolve_path(arg, cwd)
  std::string real;  // real_path(path)
};

// Resolves a tool's path argument for `access` under `scope` and refuses what the scope does not
// allow, in this order (all refusals kPermission unless said otherwise):
//  1. an empty argument: kInvalidArgument "path parameter is required";
//  2. a path that cannot be resolved (a link loop, a NUL character): the real_path error;
//  3. the secret folder or an environment view (is_credential_path), or for writes also a
//     ".env" in a folder ending in ".kiv" (is_kiv_env_file): DENIED_MESSAGE for reads,
//     WRITE_DENIED_MESSAGE for writes;
//  4. writes in a read-only scope: "writing is not allowed in read-only mode: {arg}";
//  5. confined writes whose real path is not inside the real form of a root: "writing outside
//     the workspace is not allowed: {arg}"; confined reads likewise: "reading outside the
//     workspace is not allowed: {arg}".
// Nothing is created; the target need not exist.
[[nodiscard]] Result<ResolvedPath> resolve_for_access(std::string_view arg, FileAccess access,
                                                      const AccessScope& scope);

// ---- What stands at a path ----

enum class FileKind { kMissing, kRegular, kDirectory, kOther };

struct FileStatus {
  FileKind kind = FileKind::kMissing;
  uint64_t size = 0;
  // Modification time in nanoseconds since the epoch.
  int64_t mtime_ns = 0;
};

// The status of what `path` names, links followed. A missing file (or a dangling link) is kind
// kMissing, not an error; other failures (permission on a folder, a link loop) are kIo or
// kPermission errors with the system's reason.
[[nodiscard]] Result<FileStatus> stat_path(std::string_view path);

// access(2) checks of the current process.
bool is_readable(std::string_view path);
bool is_writable(std::string_view path);

// Creates the missing parent folders of `path`. Fails with the system's reason (kPermission or
// kIo), or kInvalidArgument when a parent exists and is not a folder.
[[nodiscard]] Result<void> ensure_parent_dirs(std::string_view path);

// ---- Content ----

// The largest text file the tools read into memory (50 MiB).
inline constexpr uint64_t MAX_TEXT_FILE_BYTES = 52428800;

// Whether `bytes` look like binary data: a NUL byte in the first 8000 bytes.
bool looks_binary(std::string_view bytes);

// The whole content of the regular file `path`. Fails with kNotFound when nothing is there,
// kInvalidArgument "{path} is not a regular file" for folders and devices, kTooLarge
// "{path} is {size} bytes, over the limit of {max_bytes}" (nothing is read), kPermission or kIo
// with the system's reason.
[[nodiscard]] Result<std::string> read_file_bytes(std::string_view path,
                                                  uint64_t max_bytes = MAX_TEXT_FILE_BYTES);

// A text file split into what the tools work on and what they put back when storing it.
struct TextFile {
  std::string bom;                      // kUtf8Bom or ""
  LineEnding ending = LineEnding::kLf;  // detect_line_ending of the text after the mark
  std::string text;                     // the content after the mark, converted to LF
};

// Splits file bytes: fails with kInvalidArgument "File is not a valid text file (encoding error)"
// when they are not UTF-8.
[[nodiscard]] Result<TextFile> decode_text_file(std::string_view bytes);

// read_file_bytes then decode_text_file (the encoding error then names the path: "File is not a
// valid text file (encoding error): {path}").
[[nodiscard]] Result<TextFile> read_text_file(std::string_view path,
                                              uint64_t max_bytes = MAX_TEXT_FILE_BYTES);

// What to store for `lf_text` in a file read as `file`: its mark, then the text with its ending.
std::string encode_text_file(const TextFile& file, std::string_view lf_text);

}  // namespace kiv::file_tools
