#include "channel/text_rules.h"

namespace kiv {
namespace {

// Decodes the code point at `pos` and answers its byte length; an invalid byte counts as itself.
size_t decode(std::string_view s, size_t pos, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[pos]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (pos + len > s.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
  cp = b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

constexpr std::string_view kFourPerEmSpace = "\xE2\x80\x85";  // U+2005

}  // namespace

std::string_view strip_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t n = decode(text, begin, cp);
    if (!is_space(cp)) break;
    begin += n;
  }
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    char32_t cp;
    pos += decode(text, pos, cp);
    if (!is_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool starts_with_space(std::string_view text) {
  if (text.empty()) return false;
  char32_t cp;
  decode(text, 0, cp);
  return is_space(cp);
}

std::optional<std::string> check_prefix(std::string_view text,
                                        const std::optional<std::vector<std::string>>& prefixes) {
  if (!prefixes) return std::nullopt;
  for (const std::string& prefix : *prefixes)
    if (text.substr(0, prefix.size()) == prefix) return prefix;
  return std::nullopt;
}

std::optional<bool> check_contain(std::string_view text,
                                  const std::optional<std::vector<std::string>>& needles) {
  if (!needles) return std::nullopt;
  for (const std::string& needle : *needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return std::nullopt;
}

std::string remove_first(std::string_view text, std::string_view what) {
  std::string out(text);
  if (what.empty()) return out;
  size_t pos = out.find(what);
  if (pos != std::string::npos) out.erase(pos, what.size());
  return out;
}

std::string remove_mentions(std::string_view text, std::string_view name) {
  const std::string at = "@" + std::string(name);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t hit = text.find(at, pos);
    if (hit == std::string_view::npos) break;
    size_t after = hit + at.size();
    size_t space = 0;
    if (text.substr(after, kFourPerEmSpace.size()) == kFourPerEmSpace)
      space = kFourPerEmSpace.size();
    else if (after < text.size() && text[after] == ' ')
      space = 1;
    if (space == 0) {
      out.append(text.substr(pos, hit + 1 - pos));
      pos = hit + 1;
      continue;
    }
    out.append(text.substr(pos, hit - pos));
    pos = after + space;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kiv
