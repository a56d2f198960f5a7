// The content-search backends of the search_files tool: ripgrep, GNU grep, and the built-in
// search that always works. All three take the same options, skip the same dependency and build
// folders, never answer a row of a secret file (credential_guard.h; a second name of one, a hard
// link, included), stop at the same
// deadline and answer rows in the same shape, sorted and cut the same way.
//
// The external programs are started with argument vectors (the pattern is never part of a shell
// text), their output is capped, and they are killed at the deadline. The built-in search walks
// the tree on the calling thread and scans files on a small pool of threads it owns for the call
// (all joined before it returns); it reads files whole (at most MAX_FILE_BYTES), skips the ones
// that are not UTF-8, and jumps to the lines that hold a text the pattern requires before
// running the regular expression.
//
// Functions are safe for concurrent use; each call owns everything it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::file_tools {

inline constexpr int64_t MAX_FILE_BYTES = 2 * 1024 * 1024;
// Bytes of standard output kept from an external search program; beyond it the program is
// stopped and the records read so far are used.
inline constexpr size_t MAX_EXTERNAL_OUTPUT_BYTES = 64 * 1024 * 1024;

// Folder names skipped at any depth unless the caller lifts the list.
const std::vector<std::string>& skip_dir_names();
bool is_skip_dir_name(std::string_view name);

enum class OutputMode { kContent, kFiles, kCount };

struct SearchOptions {
  std::string pattern;
  std::string root;  // absolute, lexically normal; a folder or a file
  std::string file_glob = "*";
  OutputMode output_mode = OutputMode::kContent;
  bool ignore_case = false;
  bool no_ignore = false;
  int max_results = 50;
  std::chrono::steady_clock::time_point deadline;
  std::string secret_dir;  // the secret folder of the credential test; "" means the default
  // Threads of the built-in search; 0 picks one per processor (at most 8).
  int threads = 0;
};

struct SearchRow {
  std::string file;   // relative to the search base, "/" separators
  int64_t line = 0;   // content rows: 1-based
  std::string match;  // content rows: the line, cut to GREP_MAX_LINE_LENGTH characters
  int64_t count = 0;  // count rows: matching lines, at least 1
};

struct BackendResult {
  std::vector<SearchRow> rows;
  bool timed_out = false;        // the deadline cut the search
  bool pattern_timeout = false;  // one line exhausted the regular expression's budget
};

// The folder that rows are relative to: the root when it is a folder, else its parent.
std::string search_base(const std::string& root);

// ripgrep at `program` (a path). Fails with "search process exited {status}: {stderr}" when it
// answers no rows and an exit status other than 0 or 1, or when it cannot be started.
[[nodiscard]] Result<BackendResult> run_ripgrep(const SearchOptions& options,
                                                const std::string& program);
// GNU grep at `program`, reading the pattern as a Perl-compatible expression (-P) when
// `perl_syntax`, else as an extended one (-E; only for a pattern extended_reads_like_perl()
// accepts). The caller must not use it for a file_glob that holds "/".
[[nodiscard]] Result<BackendResult> run_grep(const SearchOptions& options,
                                             const std::string& program, bool perl_syntax);
// Whether the grep at `program` takes Perl-compatible patterns (-P). The answer is kept per
// program file (path, identity and modification time).
bool grep_has_perl_syntax(const std::string& program);
// Whether POSIX extended expressions read `pattern` exactly as the Perl-compatible syntax of the
// other engines does. Only a shared subset passes: plain characters, ".", anchors, groups that do
// not start with "?", alternation, single greedy quantifiers (including "{n}", "{n,}", "{n,m}"),
// bracket expressions without backslashes, and a backslash before ASCII punctuation. Classes
// such as "\d" or "\w", look-arounds and lazy quantifiers are refused. Exposed for tests.
bool extended_reads_like_perl(std::string_view pattern);
// The built-in search. Fails only when the pattern does not compile or the glob is refused.
[[nodiscard]] Result<BackendResult> run_builtin(const SearchOptions& options);

// Turns the output of `rg --null` or `grep --null` into rows (before sorting and the credential
// filter). `ripgrep_count` reads "path NUL count" records. Exposed for tests.
std::vector<SearchRow> parse_search_output(std::string_view out, OutputMode mode,
                                           bool ripgrep_count, const std::string& base);

// The skip-list folder names found directly inside `base` or one level further (a listed folder
// is not entered), distinct and sorted. Unreadable folders are passed over.
std::vector<std::string> pruned_dirs(const std::string& base);

}  // namespace kiv::file_tools
