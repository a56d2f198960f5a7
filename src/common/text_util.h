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

// ASCII white space: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";

// `text` without the bytes in `chars` at both ends (by default ASCII white space). Callers that
// must trim a narrower set (HTTP's spaces and tabs) pass it.
std::string_view trim_ascii(std::string_view text, std::string_view chars = kAsciiWhitespace);
// trim_ascii as an owned string.
std::string trimmed(std::string_view text, std::string_view chars = kAsciiWhitespace);
// `text` without the run of `c` at its end ("a//" -> "a").
std::string_view trim_trailing(std::string_view text, char c);
// '0' to '9'.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// One of kAsciiWhitespace.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// The lines of `text` split at "\n" (a final line feed gives a last, empty line); a "\r"
// before it stays part of its line.
std::vector<std::string_view> split_lf_lines(std::string_view text);
// ASCII letters folded; other bytes (UTF-8 included) unchanged.
std::string ascii_lower(std::string_view text);
char ascii_lower(char c);
std::string ascii_upper(std::string_view text);
// Equal when compared with ASCII letters folded (header and host names).
bool iequals_ascii(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, compared with ASCII letters folded.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// Each byte as two lower-case hexadecimal digits ("\x01\xab" -> "01ab").
std::string hex_encode(std::string_view bytes);
// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);

// True when both texts hold the same bytes. The time taken depends only on the length of `a`,
// never on where the texts differ or on whether their lengths differ.
bool constant_time_equals(std::string_view a, std::string_view b);

// Percent-encodes (upper-case hex) every byte but ASCII letters, digits, "_.-~" and the
// characters in `safe` ("/" keeps a path's separators).
std::string percent_encode(std::string_view text, std::string_view safe = "");
// Percent-decodes `text` ("%41" -> "A"; a malformed escape stays as written); with
// `plus_as_space`, "+" reads as a blank (query strings). The bytes are not checked for UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace kiv
