// Paging of the text the read tool shows: one routine for plain text, PDF text and Office text, so
// that offsets, limits, the 2000-line / 50 KiB cut and the continuation notices behave alike for
// every kind of file. Also the PDF page-range argument and the shell quoting of the hint shown
// for a line too long to display.
//
// Pure functions; safe for concurrent use. Failures are Result errors whose message is the full
// text the tool answers (with its "Error: " prefix where the tool shows one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/utils/truncate.h"
#include "common/result.h"

namespace kiv::file_tools {

// The read tool's largest PDF page range per call.
inline constexpr int PDF_MAX_PAGES_PER_READ = 20;
inline constexpr std::string_view EMPTY_FILE_NOTICE = "[File exists but is empty]";

// `text` split at LF; one empty piece after a final LF is dropped, so a text ending in a line
// break has no phantom last line and the empty text has no lines.
std::vector<std::string> split_lines(std::string_view text);

// `path` unchanged when it consists only of ASCII letters, digits and _@%+=:,./- ; otherwise in
// single quotes, an inner single quote written as '"'"'. The empty text gives ''.
std::string shell_quote(std::string_view path);

// One page of numbered lines.
struct Page {
  std::string content;      // numbered lines and notices, or a notice alone
  int64_t total_lines = 0;  // lines of the whole text
  int64_t start_line = 0;   // number of the first line shown; 0 for an empty text
  int64_t output_lines = 0;
  std::optional<TruncationResult> truncation;  // set when the cut removed something
  bool is_empty = false;                       // the text has no lines at all
};

// Pages `lines`: offset is 1-based (0 counts as 1; negative counts from the end), limit a
// positive line count. `quoted_target` is the shell-quoted path used in the hint for a first line
// over the byte limit. Fails with "Error: Offset {offset} is beyond end of file ({total} lines
// total)" or the limit error text.
[[nodiscard]] Result<Page> paginate(const std::vector<std::string>& lines,
                                    std::optional<int64_t> offset, std::optional<int64_t> limit,
                                    std::string_view quoted_target);

struct PageRange {
  int first = 1;  // 1-based
  int last = 0;   // inclusive; last < first is an empty range
};

// The pages to read for the `pages` argument (nullopt or blank: the first 20) of a document with
// `total` pages: "3", "1-5", "-5", "10-"; at most 20 pages. Fails with the message to show after
// "Error: ".
[[nodiscard]] Result<PageRange> parse_page_range(std::optional<std::string_view> spec, int total);

}  // namespace kiv::file_tools
