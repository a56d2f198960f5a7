// Cutting tool output down to what may go back to the model.
//
// Two independent limits apply, a line count and a byte count, whichever is hit first. A text's
// lines are its pieces between LF characters (n LF characters make n + 1 lines; the empty text is
// one empty line). Bytes are UTF-8 bytes; "characters" are code points. The head cut keeps the
// beginning of a text (file reads, listings, fetched pages), the tail cut its end (shell output,
// where errors and results stand last). Neither returns part of a line, except the tail cut when
// the last line alone is over the byte limit.
//
// Each tool writes its own notice from the result. Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

inline constexpr int64_t DEFAULT_MAX_LINES = 2000;
inline constexpr int64_t DEFAULT_MAX_BYTES = 51200;  // 50 KiB; tool descriptions say "50KB"
inline constexpr size_t GREP_MAX_LINE_LENGTH = 500;  // characters

// The outcome of a cut. Field order is the key order of to_dict().
struct TruncationResult {
  std::string content;  // the retained text
  bool truncated = false;
  std::optional<std::string> truncated_by;  // "lines" or "bytes"; nullopt when nothing was cut
  int64_t total_lines = 0;
  int64_t total_bytes = 0;
  int64_t output_lines = 0;
  int64_t output_bytes = 0;
  bool last_line_partial = false;         // the tail cut kept only the end of the last line
  bool first_line_exceeds_limit = false;  // the head cut kept nothing: line 1 is over the limit
  int64_t max_lines = DEFAULT_MAX_LINES;
  int64_t max_bytes = DEFAULT_MAX_BYTES;

  // The eleven fields as a mapping in the order above (`truncated_by` null when unset); tools
  // place it under `details` as `truncation`.
  nlohmann::ordered_json to_dict() const;
};

// Keeps the beginning of `text`. A limit of nullopt means the default.
TruncationResult truncate_head(std::string_view text,
                               std::optional<int64_t> max_lines = std::nullopt,
                               std::optional<int64_t> max_bytes = std::nullopt);

// Keeps the end of `text`. A limit of nullopt means the default.
TruncationResult truncate_tail(std::string_view text,
                               std::optional<int64_t> max_lines = std::nullopt,
                               std::optional<int64_t> max_bytes = std::nullopt);

// The tail cut of a text that is not held whole, from what a single pass over it can keep:
// `tail`, its last bytes (at least max_bytes + 1 of them, or all of it), and the whole text's
// line count and byte count. Answers exactly what truncate_tail would answer for the whole text;
// when `tail` is the whole text (its size equals `total_bytes`) this is truncate_tail.
TruncationResult truncate_tail_of(std::string_view tail, int64_t total_lines, int64_t total_bytes,
                                  std::optional<int64_t> max_lines = std::nullopt,
                                  std::optional<int64_t> max_bytes = std::nullopt);

// The line unchanged and false when it has at most `max_chars` characters; else its first
// `max_chars` characters followed by "... [truncated]", and true.
std::pair<std::string, bool> truncate_line(std::string_view line,
                                           size_t max_chars = GREP_MAX_LINE_LENGTH);

// "{n}B" below 1024; kibibytes with one decimal and "KB" below 1048576; else mebibytes with one
// decimal and "MB" (1536 -> "1.5KB", 51200 -> "50.0KB").
std::string format_size(int64_t bytes);

}  // namespace kiv
