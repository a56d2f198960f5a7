/*
 * Maps ReplyType values to and from their member names through one fixed table, and prints a Reply
 * in the same style as Context. Both lookups scan the table linearly, so a member left out of it
 * prints as ReplyType(<n>) and cannot be parsed back by name.
 */
#include "message/reply.h"

#include <fmt/format.h>

#include <array>

namespace kiv {
namespace {

struct ReplyTypeName {
  ReplyType type;
  std::string_view name;
};

constexpr std::array<ReplyTypeName, 13> kReplyTypeNames{{
    {ReplyType::TEXT, "TEXT"},
    {ReplyType::VOICE, "VOICE"},
    {ReplyType::IMAGE, "IMAGE"},
    {ReplyType::IMAGE_URL, "IMAGE_URL"},
    {ReplyType::VIDEO_URL, "VIDEO_URL"},
    {ReplyType::FILE, "FILE"},
    {ReplyType::CARD, "CARD"},
    {ReplyType::INVITE_ROOM, "INVITE_ROOM"},
    {ReplyType::INFO, "INFO"},
    {ReplyType::ERROR, "ERROR"},
    {ReplyType::TEXT_, "TEXT_"},
    {ReplyType::VIDEO, "VIDEO"},
    {ReplyType::MINIAPP, "MINIAPP"},
}};

}  // namespace

std::string to_string(ReplyType type) {
  for (const auto& e : kReplyTypeNames)
    if (e.type == type) return std::string(e.name);
  // A value with no table entry shows its numeric value instead of a name.
  return fmt::format("ReplyType({})", static_cast<int>(type));
}

// The match is exact and case-sensitive, so "TEXT_" and "TEXT" are distinct names.
std::optional<ReplyType> reply_type_from_name(std::string_view name) {
  for (const auto& e : kReplyTypeNames)
    if (e.name == name) return e.type;
  return std::nullopt;
}

// An unset type or content prints as None, and content prints raw, not quoted.
std::string Reply::to_string() const {
  return fmt::format("Reply(type={}, content={})",
                     type ? kiv::to_string(*type) : std::string("None"),
                     content ? *content : std::string("None"));
}

}  // namespace kiv
