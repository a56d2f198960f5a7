// Finding the pictures and videos an answer mentions, so that they can be sent as media of their
// own after the text. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class MediaKind { kImage, kVideo };

struct MediaRef {
  MediaKind kind;
  std::string location;  // an http(s) URL or a local path, as written
  bool operator==(const MediaRef&) const = default;
};

inline constexpr size_t kMaxMediaPerReply = 5;

// The media locations of a text, from seven patterns searched in this order, letter case ignored:
// "[图片: x]" (picture), "[视频: x]" (video), a Markdown image "![..](x)", <img src="x">,
// <video src="x">, a bare picture URL ending in .jpg/.jpeg/.png/.gif/.webp and a bare video URL
// ending in .mp4/.avi/.mov/.wmv/.flv. Collected in pattern order and, within a pattern, in text
// order; a location already collected is not repeated (the first kind wins); at most `limit`.
std::vector<MediaRef> extract_media(std::string_view text, size_t limit = kMaxMediaPerReply);

// Which local files a reply may send. A file qualifies when, after resolving it (relative paths
// against `base`, symbolic links followed), it is a regular file under one of `allowed_roots`
// (also resolved) that may leave the service (may_send_file of config/sendable_files.h: no
// secret file, roster, store, state folder or hidden home folder). Answers the resolved path, or
// an empty path when the file does not qualify or does not exist.
std::filesystem::path resolve_sendable_file(
    std::string_view location, const std::filesystem::path& base,
    const std::vector<std::filesystem::path>& allowed_roots);

// The folders a reply of the ambient identity's turn may send local files from: the agent's
// workspace and its temporary folder, and the conversation's project folder. `workspace` is set to
// the agent's workspace (the base of relative paths), or left empty when it cannot be resolved.
std::vector<std::filesystem::path> sendable_roots(const std::string& session_id,
                                                  const std::string& agent_id,
                                                  std::filesystem::path& workspace);

}  // namespace kiv
