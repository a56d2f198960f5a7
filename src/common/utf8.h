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

// Decodes the code point at byte `pos` into `cp` and answers its byte length; an invalid or
// truncated lead byte counts as itself (length 1).
size_t decode(std::string_view text, size_t pos, char32_t& cp);
// Unicode white space as a person typing sees it (what Python's str.isspace accepts).
bool is_space(char32_t cp);
// The byte offset of the first character at or after `pos` that is not white space (is_space).
size_t skip_spaces(std::string_view text, size_t pos);
// `text` without the white space (is_space) at both ends.
std::string_view strip_space(std::string_view text);
// Whether `text` begins with white space.
bool starts_with_space(std::string_view text);

// The byte length of the white-space character (is_space) that begins, or ends, `text`; 0 when
// there is none. Only a well-formed encoding counts: a stray 0x85 or 0xA0 byte is not white space.
size_t leading_space_length(std::string_view text);
size_t trailing_space_length(std::string_view text);
// `text` without the white space at its start, at its end, or at both ends, where white space is
// what leading_space_length and trailing_space_length count (strip_space differs only on
// ill-formed text, where it decodes a stray byte as the code point of the same value).
std::string_view lstrip_space(std::string_view text);
std::string_view rstrip_space(std::string_view text);
std::string_view strip_wellformed_space(std::string_view text);

}  // namespace kiv::utf8
