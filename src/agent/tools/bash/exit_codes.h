// Whether a shell command's non-zero exit status is a failure.
//
// Some commands end with status 1 to report an ordinary outcome (grep found nothing, diff found a
// difference); reporting those as failed tool calls would mislead the model. Pure functions; safe
// for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kiv::exit_codes {

struct Interpretation {
  bool is_error = false;
  std::string note;  // explains an informational non-zero status; empty otherwise
};

// Status 0 is never an error. Status 1 is informational when the last command of the line (after
// the last ";", "&&", "||", "|" or line feed outside quotes) is one whose status 1 means "no
// match", "differ" or "false" (grep, egrep, fgrep, rg, ag, find, diff, cmp, test, [), compared as
// written, and no "&&" or "||" stands since the last ";" or line feed (an earlier command may have
// failed). Every other status is an error without a note.
Interpretation interpret(std::string_view command, int exit_code);

}  // namespace kiv::exit_codes
