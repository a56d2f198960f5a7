// The unified diff that the edit tool reports, between two versions of a file's text.
//
// The diff is in the standard format that GNU patch applies: "--- original" and "+++ modified"
// header lines (no time stamps), hunks with 3 lines of context opened by "@@ -a,b +c,d @@" (a
// one-line range written as its start alone, an empty range as the line before it with count
// 0), lines prefixed with " ", "-" or "+", and the marker "\ No newline at end of file" after a
// last line that has no line feed. Lines are the text's LF-terminated lines; a final LF does not
// start another line. The diff's own lines are joined by LF, with no LF after the last one;
// patch_text turns it into a patch file for the file as it is stored.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/file/line_endings.h"

namespace kiv::file_tools {

struct DiffRecord {
  // Empty for identical texts (no header lines either).
  std::string diff;
  // The start of the new-side range of the first hunk header (its leading context included);
  // nullopt when there is no hunk.
  std::optional<int> first_changed_line;
};

// The diff from `old_content` to `new_content`, both LF text. Hunks come from a minimal line diff
// for ordinary edits; for very large rewrites the middle part may be reported as one replacement
// (still a correct diff).
DiffRecord generate_diff_string(std::string_view old_content, std::string_view new_content);

// `diff` (as generate_diff_string gives it) as the content of a patch file for a file stored with
// `ending`: every line terminated, the content lines of a CRLF file with "\r\n" (except a line
// followed by the no-newline marker, whose CR would otherwise survive), the others with "\n".
// Apply a CRLF patch with `patch --binary` (GNU patch otherwise strips the CRs). kCr is treated
// as kLf: patch cannot split a CR-only file into lines. An empty diff gives an empty text.
std::string patch_text(std::string_view diff, LineEnding ending);

}  // namespace kiv::file_tools
