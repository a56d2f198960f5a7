// Small text helpers shared by the channels and the tools. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

// Cuts UTF-8 text into pieces of at most `max_length` bytes, never inside a character. With
// `max_pieces` above 0, once that many pieces are cut the remaining bytes form one final piece.
// Fails (kInvalidArgument) with "max_length must be positive", or with "max_length cannot fit the
// next UTF-8 character" when one character is longer than the limit. Empty text gives no pieces.
[[nodiscard]] Result<std::vector<std::string>> split_string_by_utf8_length(std::string_view text,
                                                                           long max_length,
                                                                           long max_pieces = 0);

// The text with every "**...**" on one line unwrapped (the shortest enclosure is taken; the
// enclosed text stays).
std::string remove_markdown_symbol(std::string_view text);

// ASCII white space (space, \t, \n, \v, \f, \r) removed from both ends.
std::string_view trim_ascii(std::string_view text);
// `text` without the run of `c` at its end ("a//" -> "a").
std::string_view trim_trailing(std::string_view text, char c);
// ASCII letters folded; other bytes (UTF-8 included) unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when compared with ASCII letters folded (header and host names).
bool iequals_ascii(std::string_view a, std::string_view b);

// True when both texts hold the same bytes. The time taken depends only on the length of `a`,
// never on where the texts differ or on whether their lengths differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kiv
