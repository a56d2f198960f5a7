// What the model reads of a finished command: both streams decoded, joined and redacted
// (bash/output_redaction.h), cut to the last 2000 lines or 50 KiB, and when cut the whole
// redacted text kept in a log file with a notice naming it.
//
// The text is assembled in one streaming pass over the spooled bytes, so its size never has to
// fit in memory; only the kept tail does. Log files are "bash-<random>.log" in this user's own
// folder of the system temporary folder (output_log_dir), mode 0600, created exclusively; making
// one prunes this user's older logs. The log holds what the result shows, never more: a
// credential value the result hides is hidden in the log too. Safe for concurrent use (each call
// works on its own files).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/bash/shell_run.h"
#include "agent/tools/utils/truncate.h"
#include "common/result.h"

namespace kiv::shell {

// Logs older than this are removed when a new one is made.
inline constexpr std::chrono::hours kLogRetention{72};
// At most this many logs are kept; the oldest go first.
inline constexpr size_t kLogMaxFiles = 100;

struct CommandOutput {
  // The kept text with the truncation notice appended when cut; "(no output)" when empty.
  std::string text;
  // When the output was cut: the cut and the log holding the whole output ("" when the log could
  // not be written).
  std::optional<TruncationResult> truncation;
  std::string full_output_path;
};

// True when the decoded stream holds nothing but white space (Unicode white space, as the
// tool's callers count it).
bool is_blank(const OutputSpool& spool);

// The first `max_chars` characters of the decoded stream.
std::string stream_head_text(const OutputSpool& spool, size_t max_chars);

// Assembles the output: standard output alone when `stdout_only`, else standard output followed,
// when standard error is not empty, by a line feed and standard error; each stream decoded on its
// own (decode_output); the whole redacted with `redact_values` (redact_output). Cuts it with the
// default tail limits (counts and sizes are those of the redacted text); when cut, writes the
// whole redacted text to a new log in `log_dir` (default output_log_dir()) and appends after a
// blank line:
//   "[Showing last {kept} of line {n} (line is {size}). Full output: {path}]" when only the end
//   of the last line was kept; "[Showing lines {first}-{last} of {total}. Full output: {path}]"
//   when the line limit cut it; else the same with " (50.0KB limit)" after the total.
// Fails only when a spool cannot be read.
[[nodiscard]] Result<CommandOutput> assemble_output(const OutputSpool& out, const OutputSpool& err,
                                                    bool stdout_only,
                                                    const std::vector<std::string>& redact_values,
                                                    const std::string& log_dir = {});

// This user's folder for output logs: "kiv-<user id>" in temp_dir(), mode 0700, created when
// missing (its mode is narrowed when wider). Fails when the name is taken by anything but a folder
// of this user (a symbolic link included), so a log never lands where others can read it.
[[nodiscard]] Result<std::string> output_log_dir();

// Removes this user's "bash-*.log" regular files in `dir` that are older than kLogRetention, and
// beyond the newest kLogMaxFiles. Errors are ignored.
void prune_output_logs(const std::string& dir);

}  // namespace kiv::shell
