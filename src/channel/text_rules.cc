/*
 * String tests and edits for the chat pipeline's composition rules. They cover prefix and
 * substring matching against optional lists, removing the first occurrence of a text, and removing
 * @-mentions followed by a space.
 */
#include "channel/text_rules.h"

namespace kiv {
namespace {

constexpr std::string_view kFourPerEmSpace = "\xE2\x80\x85";  // U+2005

}  // namespace

std::optional<std::string> check_prefix(std::string_view text,
                                        const std::optional<std::vector<std::string>>& prefixes) {
  if (!prefixes) return std::nullopt;
  // substr clamps to the text's length, so a text shorter than the prefix never matches.
  for (const std::string& prefix : *prefixes)
    if (text.substr(0, prefix.size()) == prefix) return prefix;
  return std::nullopt;
}

std::optional<bool> check_contain(std::string_view text,
                                  const std::optional<std::vector<std::string>>& needles) {
  if (!needles) return std::nullopt;
  // Never returns false: a hit gives true, and everything else gives nullopt.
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
  // Name "bob": "@bob hi" becomes "hi", while "@bobby x" and a trailing "@bob" stay unchanged.
  while (pos < text.size()) {
    size_t hit = text.find(at, pos);
    if (hit == std::string_view::npos) break;
    size_t after = hit + at.size();
    size_t space = 0;
    // The three-byte U+2005 is checked before the ordinary blank.
    if (text.substr(after, kFourPerEmSpace.size()) == kFourPerEmSpace)
      space = kFourPerEmSpace.size();
    else if (after < text.size() && text[after] == ' ')
      space = 1;
    // No space after the name: everything through the "@" is kept, and the scan resumes one byte
    // later.
    if (space == 0) {
      out.append(text.substr(pos, hit + 1 - pos));
      pos = hit + 1;
      continue;
    }
    // The text before the mention is kept; the mention and its space are skipped.
    out.append(text.substr(pos, hit - pos));
    pos = after + space;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kiv
