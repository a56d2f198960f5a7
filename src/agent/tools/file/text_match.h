// Locating the text that an edit replaces, and recognising the line-number gutter that the read
// tool prints in front of every line ("12|content").
//
// Matching is exact first; when the old text does not occur verbatim it is searched tolerantly:
// the amount and kind of blanks inside a line and in indentation may differ (only spaces and
// tabs count as blanks in the file), blanks at line ends are absorbed into the match, the old
// text's outer line feeds are not part of the match, and the number of lines must agree. When
// the old text's first line is not indented, a tolerant match may begin in the middle of a line.
//
// All texts are UTF-8 with LF line endings (normalise first, see line_endings.h). Offsets are
// byte offsets into the content and always fall on character boundaries. Pure functions: no
// state, no file access, no failure on any input; safe for concurrent use.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::file_tools {

// A matched range of the content: [start, end), byte offsets.
struct Span {
  size_t start = 0;
  size_t end = 0;

  bool operator==(const Span&) const = default;
};

struct MatchResult {
  // In ascending order, never overlapping.
  std::vector<Span> spans;
  // True when the spans are verbatim occurrences; false for tolerant matches (and for "nothing
  // found" after the tolerant search ran). An empty old text answers no spans with exact true.
  bool exact = true;
};

// Every occurrence of `old_text` in `content`: all verbatim, non-overlapping occurrences from the
// left when there is at least one; otherwise every non-overlapping tolerant match from the left.
// An old text of only white space that does not occur verbatim answers no spans, exact false.
MatchResult find_match_spans(std::string_view content, std::string_view old_text);

// For a tolerant match at `span` of `content`: `new_text` without the outer line feeds that the
// match left in the file. A leading LF run is cut by min(old lead, new lead) only when the span
// starts the content or follows an LF; a trailing run by min(old trail, new trail) only when the
// span ends the content or precedes an LF. Extra line feeds beyond the old text's are kept.
std::string trim_outer_newlines(std::string_view old_text, std::string_view new_text,
                                std::string_view content, size_t start, size_t end);

// For a tolerant match: `new_text` with its indentation moved onto the file's. The old indent is
// the leading white space of the old text's first line (outer LFs removed), the file indent that
// of `matched_text`. When they differ and the old indent is not empty, every line of `new_text`
// that has non-blank content and begins with the old indent gets that prefix exchanged for the
// file indent; deeper lines keep their extra indentation.
std::string reindent_replacement(std::string_view matched_text, std::string_view old_text,
                                 std::string_view new_text);

// True when `text` looks like read-tool output: at least two non-blank lines (any line break
// counts, Unicode ones included), at least two of them carry a gutter (optional leading white
// space, decimal digits, "|"), gutters on at least 60 % of the non-blank lines, and the recorded
// numbers count up by exactly one. A lone "1|value" line, a Markdown table row ("| a |"), a
// numbered list ("1. a") and out-of-sequence numbers are ordinary content.
bool looks_like_line_numbered_block(std::string_view text);
// The same for a value that may not be text at all (a tool argument): false unless it is a string.
bool value_looks_like_line_numbered_block(const nlohmann::json& value);

// `text` with the gutter (optional spaces or tabs, digits, "|") removed once from every non-blank
// line, blank lines kept as they are. nullopt when there is no non-blank line, when a non-blank
// line has no gutter, or when the result equals the input.
std::optional<std::string> strip_line_number_prefixes(std::string_view text);

}  // namespace kiv::file_tools
