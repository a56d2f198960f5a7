// UTF-8 text helpers. "Characters" in limits and cuts are Unicode code points, never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::utf8 {

// Number of code points (an invalid byte counts as one).
size_t length(std::string_view text);
// The first `count` code points.
std::string_view prefix(std::string_view text, size_t count);
// The last `count` code points.
std::string_view suffix(std::string_view text, size_t count);
// True when `text` is well-formed UTF-8.
bool is_valid(std::string_view text);
// `text` with every ill-formed part replaced by U+FFFD, one per maximal ill-formed subpart (the
// usual decoder practice), so valid text comes back unchanged.
std::string to_valid(std::string_view text);
// True when `c` is a UTF-8 continuation byte (10xxxxxx).
inline bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace kiv::utf8
