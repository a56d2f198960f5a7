// Reply: one outbound answer, and its kind ReplyType.
//
// A Reply is a plain value owned by whoever built it until it is handed to a channel's send path,
// which may change `type` and `content` in place (decoration).
#pragma once

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// The kind of an outbound reply. The numeric values are fixed.
enum class ReplyType {
  TEXT = 1,         // the text
  VOICE = 2,        // local path of an audio file
  IMAGE = 3,        // a picture: a URL / "file://" path, or (terminal) the picture's bytes
  IMAGE_URL = 4,    // an http(s) URL, or "file://" followed by a local path
  VIDEO_URL = 5,    // an http(s) URL of a video
  FILE = 6,         // an http(s) URL, or "file://" followed by a local path
  CARD = 7,         // reserved for channel-specific use
  INVITE_ROOM = 8,  // reserved for channel-specific use
  INFO = 9,         // an informational text
  ERROR = 10,       // an error text meant for the user
  TEXT_ = 11,       // reserved for channel-specific use
  VIDEO = 12,       // "file://" followed by a local path of a video
  MINIAPP = 13,     // reserved for channel-specific use
};

// The member's name ("ERROR"); "ReplyType(<n>)" for a value without a member.
std::string to_string(ReplyType type);
// The member with this exact name; nullopt for any other text.
std::optional<ReplyType> reply_type_from_name(std::string_view name);

struct Reply {
  Reply() = default;
  Reply(std::optional<ReplyType> type, std::optional<std::string> content)
      : type(type), content(std::move(content)) {}

  std::optional<ReplyType> type;
  // As the type says. For IMAGE on the terminal it may hold the picture's bytes.
  std::optional<std::string> content;

  // Optional attributes; absent unless a producer sets them.
  std::optional<std::string> text_content;  // text before, or caption of, a media reply
  std::optional<std::string> file_type;     // FILE: "document", "video", "audio" or a tool's kind
  std::optional<std::string> file_name;     // name to show for a file or video
  std::vector<Reply> extra_replies;         // further replies, sent after this one in order

  // "Reply(type=ERROR, content=...)"; an unset field shows as None.
  std::string to_string() const;
};

}  // namespace kiv

template <>
struct fmt::formatter<kiv::ReplyType> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(kiv::ReplyType t, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kiv::to_string(t));
  }
};
