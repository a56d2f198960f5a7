// What the shell tool does differently on Windows, where commands run under cmd.exe while the
// model tends to write Unix shell syntax and long inline interpreter programs: credentials
// variables rewritten in cmd.exe form, an over-long or multi-line `python -c` program moved into
// a file, the console switched to UTF-8, and a hint on failed results that show Unix syntax.
//
// Pure text functions, except rewrite_python_c and adapt_command_for_windows, which write the
// program file. They are compiled and tested on every system; only a Windows build calls them.
// Safe for concurrent use.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::shell {

// Commands longer than this (or holding a line break) have their inline program moved to a file.
inline constexpr size_t kWinCmdSafeLen = 7000;

// The platform paragraph of the tool description (no line feed at either end).
std::string windows_description_paragraph();

// `command` with every $NAME and ${NAME} whose NAME (letters, digits, underscores) is one of
// `keys` written as %NAME%; other references unchanged.
std::string convert_env_vars_for_windows(std::string_view command,
                                         const std::set<std::string, std::less<>>& keys);

// The first interpreter call with an inline program (python, python3 or py, optionally with a
// directory and ".exe", options other than -c, then -c and an opening quote), letter case
// ignored, at the start of the command or after "&", "|" or "(". Answers the position of the
// opening quote, or nullopt.
std::optional<size_t> find_inline_program(std::string_view command);

// The quote that closes an inline program opened just before `start`: the first quote character
// `quote` not escaped by an odd run of backslashes and followed by white space, the end, "&",
// "|", "<" or ">"; else the last unescaped one; -1 when there is none.
long closing_quote(std::string_view command, size_t start, char quote);

// The program text as the interpreter would see it: in a double-quoted program every run of
// backslashes before a double quote or at the end is halved (rounded down); in a single-quoted
// one each backslash-quote pair becomes a quote.
std::string unescape_inline_program(std::string_view text, char quote);

// The loader that runs the program file at `path` as the inline program would run.
std::string python_loader(std::string_view path);

// Moves the inline program of a `python -c` call into a new file "bash-pyc-<random>.py" in `dir`
// (default the system temporary folder) and answers the rewritten command and the file's path.
// Answers the command unchanged and "" when there is no inline program, no closing quote, or the
// file cannot be made.
std::pair<std::string, std::string> rewrite_python_c(std::string_view command,
                                                     const std::string& dir = {});

struct WindowsCommand {
  std::string user_command;   // after the variable conversion: what the exit-code reading sees
  std::string final_command;  // what cmd.exe runs
  std::string temp_script;    // the program file made by the rewrite, or ""
};

// The whole adaptation in order: variable conversion (when `keys` is not empty), the inline
// program rewrite for a command longer than kWinCmdSafeLen or holding a line break, and the
// "chcp 65001 >nul 2>&1 & " prefix unless the command already begins with chcp.
WindowsCommand adapt_command_for_windows(std::string_view command,
                                         const std::set<std::string, std::less<>>& keys,
                                         const std::string& dir = {});

// "[Windows cmd.exe hint: {corrections joined by "; "}.]" for a command showing Unix syntax
// (grep-style findstr flags, /dev/null, invoking bash or sh, single quotes, Unix text tools,
// ";"), or "" when it shows none.
std::string windows_failure_hint(std::string_view command);

}  // namespace kiv::shell
