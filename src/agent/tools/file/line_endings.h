// Byte-order marks and line endings of the text files that the write and edit tools change.
//
// The tools work on LF text and put the file's own conventions back when they store it: a file
// keeps its byte-order mark and its line-ending style across an edit.
//
// Texts are UTF-8 byte strings; every function here is pure, never fails and is safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kiv::file_tools {

// The UTF-8 encoding of U+FEFF.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

enum class LineEnding { kLf, kCrlf, kCr };

// "\n", "\r\n" or "\r".
std::string_view line_ending_text(LineEnding ending);

// Splits a leading byte-order mark off `text`: (kUtf8Bom, rest) when the text begins with it,
// else ("", text). The views point into `text`.
std::pair<std::string_view, std::string_view> strip_bom(std::string_view text);

// kCrlf when the text contains "\r\n" anywhere; else kCr when it contains "\r" and no "\n"; else
// kLf (also for a text without line breaks).
LineEnding detect_line_ending(std::string_view text);

// Every "\r\n" replaced by "\n", then every remaining "\r" replaced by "\n".
std::string normalize_to_lf(std::string_view text);

// `lf_text` with every "\n" replaced by the ending; kLf answers the text unchanged.
std::string restore_line_endings(std::string_view lf_text, LineEnding ending);

}  // namespace kiv::file_tools
