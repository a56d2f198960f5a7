// Request-body helpers for the console's handlers that take files: the list form of a request's
// fields, the first-value accessor, the capped readers of uploaded content, the path and id
// sanitisers of folder uploads, the agents' upload folders and the file kinds of uploads.
//
// Uploaded content is streamed to disk (multipart.h); handlers read what they need of it with the
// capped readers below, so an oversized part is never read whole.
//
// All functions are safe for concurrent use; they share nothing but the file system.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "channel/web/core/http_types.h"
#include "channel/web/core/multipart.h"
#include "channel/web/core/roster.h"
#include "common/result.h"

namespace kiv {
class AgentRegistry;
}  // namespace kiv

namespace kiv::web {

// Lower-case extensions of the file kinds the console shows inline.
inline constexpr std::array<std::string_view, 7> IMAGE_EXTENSIONS = {
    ".bmp", ".gif", ".jpg", ".jpeg", ".png", ".svg", ".webp"};
inline constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {".avi", ".mkv", ".mov", ".mp4",
                                                                     ".webm"};

// "image", "video" or "file" for a lower-case extension with its dot ("" for none).
std::string_view upload_file_kind(std::string_view extension);
// The extension of a file name as stored names carry it: the text from the last dot of the last
// "/"-separated component, lower-cased (ASCII letters); "" when that component has no dot after
// its leading dots.
std::string upload_extension(std::string_view file_name);

// The request's fields in list form. A body whose Content-Type begins with "multipart/" (any
// letter case) is read as multipart/form-data with at most `max_parts` parts, file parts going to
// spool files in the folder `spool_dir` picks (multipart.h); any other body is read (at most
// kJsonBodyCap bytes) as a URL-encoded form with blank values kept. Fails on a malformed body,
// on more than `max_parts` parts and on the readers' caps.
[[nodiscard]] Result<MultipartForm> multipart_lists(HttpRequest& request, size_t max_parts,
                                                    const SpoolDirPicker& spool_dir = {});

// The first value of a field, or `default_value` when the field is missing or has no values.
std::string first_value(const RequestFields& fields, std::string_view name,
                        std::string_view default_value = "");
// The first file part of a field; null when there is none. Points into `form`.
UploadedFile* first_file(MultipartForm& form, std::string_view name);

// The content of a form value: in-memory bytes (text or raw) as they are, a file part's stored
// content read from disk. With `max_bytes`, at most max_bytes + 1 bytes are read (and returned),
// so a caller can tell "over the limit" without reading an oversized part whole. A file part
// whose content cannot be read fails with kInvalidArgument "Unable to read uploaded file content".
[[nodiscard]] Result<std::string> read_uploaded_file_bytes(
    std::string_view value, std::optional<size_t> max_bytes = std::nullopt);
[[nodiscard]] Result<std::string> read_uploaded_file_bytes(
    const UploadedFile& file, std::optional<size_t> max_bytes = std::nullopt);
// The content when it is at most `max_bytes` long; kTooLarge "file too large" otherwise (after
// reading max_bytes + 1 bytes).
[[nodiscard]] Result<std::string> read_uploaded_file_bytes_limited(std::string_view value,
                                                                   size_t max_bytes);
[[nodiscard]] Result<std::string> read_uploaded_file_bytes_limited(const UploadedFile& file,
                                                                   size_t max_bytes);

// A client's relative path, normalised: "\" read as "/", empty and "." segments dropped, "/"
// separators. kInvalidArgument "Empty relative path" for nothing but separators,
// "Invalid relative path" for a ".." segment, no segment left, a NUL byte or an absolute result.
[[nodiscard]] Result<std::string> sanitize_upload_relative_path(std::string_view relative_path);
// A client's batch id reduced to letters and digits of any script, "-" and "_", cut to its first
// 80 characters; kInvalidArgument "Invalid upload id" when nothing is left.
[[nodiscard]] Result<std::string> sanitize_upload_id(std::string_view upload_id);
// True when `target` is `root` or lies below it, judged on the paths as given after lexical
// normalisation (callers resolve links first); false when either is relative.
bool is_within_directory(const std::filesystem::path& root, const std::filesystem::path& target);
// (sanitised relative path, save path) for a file of a folder upload below `folder`: the save
// path has its links resolved (the file need not exist). The sanitiser's failures, and
// kInvalidArgument "Invalid directory upload path" when the resolved save path leaves the
// resolved folder.
[[nodiscard]] Result<std::pair<std::string, std::filesystem::path>> resolve_upload_path(
    const std::filesystem::path& folder, std::string_view relative_path);

// The upload folder of an agent ("" for the default agent): "tmp" in the workspace that `get` of
// `registry` (the process registry when null) gives, created when missing. Fails as that lookup
// does (kNotFound "'<id>'" for an unknown id, kInvalidArgument for a disabled agent), or when the
// folder cannot be created.
[[nodiscard]] Result<std::filesystem::path> get_upload_dir(std::string_view agent_id = "",
                                                           const AgentRegistry* registry = nullptr);

// Moves a spooled file to `destination` and clears its `stored_path`. The destination's folder
// must exist; a link at the destination is replaced, never followed. With `replace` an existing
// file there is replaced atomically; without it the move fails (kIo, sys_errno EEXIST) rather
// than replace anything. Across file systems the content is copied to a new file beside the
// destination first. On failure the spooled file stays where it was.
[[nodiscard]] Result<void> store_uploaded_file(UploadedFile& file,
                                               const std::filesystem::path& destination,
                                               bool replace);

}  // namespace kiv::web
