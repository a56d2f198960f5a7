/*
 * Tests the pure helpers that adapt a command for cmd.exe. They convert $NAME references of known
 * keys to %NAME%, locate an inline python -c program, find its closing quote and unescape it. Long
 * or multi-line programs move into a temporary .py file that a loader expression reads back, and
 * the final command gets a code-page switch in front. The hints and description paragraph shown to
 * the model are checked too. Two local helpers recover the file path embedded in a rewritten
 * command.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "agent/tools/bash/windows_shell.h"
#include "support/test_env.h"

namespace kiv::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;

// Turns each pair of hex digits into one byte; an odd trailing digit is dropped, and std::stoi
// throws on a non-hex pair.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The program file a rewritten command loads.
std::string loaded_path(const std::string& command) {
  // Takes the hex text between the loader's fromhex(' marker and the next single quote, or returns
  // an empty string when the marker is absent.
  const std::string marker = "bytes.fromhex('";
  size_t start = command.find(marker);
  if (start == std::string::npos) return "";
  start += marker.size();
  return unhex(command.substr(start, command.find('\'', start) - start));
}

// Only names in the key set are converted, in both $NAME and ${NAME} form. A longer name sharing
// the prefix, an unclosed brace, other variables and "$5" stay as they are, and an empty key set
// changes nothing.
TEST(WindowsShell, VariableConversion) {
  const std::set<std::string, std::less<>> keys = {"OPENAI_API_KEY"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"curl -H \"Bearer $OPENAI_API_KEY\"", "curl -H \"Bearer %OPENAI_API_KEY%\""},
      {"echo ${OPENAI_API_KEY}/x", "echo %OPENAI_API_KEY%/x"},
      {"echo $PATH ${HOME}", "echo $PATH ${HOME}"},
      {"echo $OPENAI_API_KEYS ${OPENAI_API_KEY", "echo $OPENAI_API_KEYS ${OPENAI_API_KEY"},
      {"cost $5", "cost $5"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_env_vars_for_windows(c.in, keys), c.out) << c.in;
  EXPECT_EQ(convert_env_vars_for_windows("echo $OPENAI_API_KEY", {}), "echo $OPENAI_API_KEY");
}

// The expected value is the index of the quote opening the program; for "python -c \"print(1)\""
// the ten characters "python -c " put it at 10. Any letter case, py, python3.exe, full or quoted
// paths, options before -c (including -X with its argument) and a preceding "&&", "(" or "|" are
// accepted. A script, -m, a name that only ends in python, an unquoted program and python as
// another command's argument give nullopt.
TEST(WindowsShell, FindsInlinePrograms) {
  struct Case {
    std::string command;
    std::optional<size_t> quote;  // position of the opening quote
  } cases[] = {
      {"python -c \"print(1)\"", 10},
      {"PY -c 'x'", 6},
      {"python3.exe -u -X utf8 -W ignore -c \"x\"", 36},
      {"python -Xutf8 -c \"x\"", 17},
      {"cd x && C:\\Python\\python.exe -c \"x\"", 32},
      {"\"C:\\Program Files\\Python\\python.exe\" -c \"x\"", 40},
      {"(python -c \"x\")", 11},
      {"echo hi | python -c \"x\"", 20},
      {"python script.py", std::nullopt},
      {"python -m http.server -c \"x\"", std::nullopt},
      {"mypython -c \"x\"", std::nullopt},
      {"python -c x", std::nullopt},
      {"echo python -c \"x\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_inline_program(c.command), c.quote) << c.command;
}

// start is the index just after the opening quote. Backslash-escaped quotes are skipped, and -1
// means no closing quote was found; in the "it\\'s" case the escaped quote at 3 is passed over and
// 6 is returned.
TEST(WindowsShell, ClosingQuoteAndUnescaping) {
  struct Quote {
    std::string command;
    size_t start;
    char quote;
    long close;
  } quotes[] = {
      {"\"a\" b", 1, '"', 2},  {"\"a\\\"b\" && c", 1, '"', 5},
      {"\"a\"b\"", 1, '"', 4},  // no quote is followed by a separator: the last one
      {"\"a\\\"", 1, '"', -1}, {"'it\\'s' | x", 1, '\'', 6},
  };
  for (const auto& q : quotes) {
    EXPECT_EQ(closing_quote(q.command, q.start, q.quote), q.close) << q.command;
  }
  // Backslash before the matching quote or before a backslash is removed, so "a\\\\\\\"b" becomes
  // a\"b; other escapes such as \n are left as written.
  struct Unescape {
    std::string text;
    char quote;
    std::string out;
  } texts[] = {
      {"print(\\\"hi\\\")", '"', "print(\"hi\")"},
      {"a\\\\\\\"b", '"', "a\\\"b"},
      {"path\\\\", '"', "path\\"},
      {"a\\nb", '"', "a\\nb"},
      {"it\\'s", '\'', "it's"},
  };
  for (const auto& t : texts) EXPECT_EQ(unescape_inline_program(t.text, t.quote), t.out) << t.text;
}

// A 9000-character body forces the move to a file: it is named bash-pyc-*.py in the given folder
// and holds the unescaped program. The command's program is replaced by the loader, which carries
// the path as hex digits that loaded_path turns back into the same path. A command with no inline
// program comes back unchanged with an empty path.
TEST(WindowsShell, LongProgramMovesToAFile) {
  TempDir dir;
  std::string body(9000, '#');
  std::string command = "python -c \"print(\\\"hi\\\")\n" + body + "\" && echo done";
  auto [rewritten, path] = rewrite_python_c(command, dir.path().string());
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), dir.path());
  EXPECT_EQ(fs::path(path).filename().string().rfind("bash-pyc-", 0), 0u);
  EXPECT_EQ(fs::path(path).extension(), ".py");
  EXPECT_EQ(read_text(path), "print(\"hi\")\n" + body);
  EXPECT_EQ(rewritten, "python -c \"" + python_loader(path) + "\" && echo done");
  EXPECT_EQ(loaded_path(rewritten), path);
  EXPECT_EQ(python_loader("/t/a.py"),
            "exec(compile((lambda f:(f.read(),f.close())[0])(open(bytes.fromhex("
            "'2f742f612e7079').decode('utf-8'),encoding='utf-8')),'<string>','exec'))");

  auto [unchanged, none] = rewrite_python_c("python script.py", dir.path().string());
  EXPECT_EQ(unchanged, "python script.py");
  EXPECT_TRUE(none.empty());
}

// Converted commands get "chcp 65001 >nul 2>&1 & " in front unless they already start with chcp in
// any case, leading spaces kept. A multi-line program moves to a file even when short, while a
// short single-line one stays inline.
TEST(WindowsShell, AdaptCommand) {
  TempDir dir;
  const std::set<std::string, std::less<>> keys = {"K"};
  auto plain = adapt_command_for_windows("echo $K", keys, dir.path().string());
  EXPECT_EQ(plain.user_command, "echo %K%");
  EXPECT_EQ(plain.final_command, "chcp 65001 >nul 2>&1 & echo %K%");
  EXPECT_TRUE(plain.temp_script.empty());

  auto chcp = adapt_command_for_windows("  CHCP 936 & dir", {}, dir.path().string());
  EXPECT_EQ(chcp.final_command, "  CHCP 936 & dir");

  auto multi = adapt_command_for_windows("py -c \"a=1\nprint(a)\"", {}, dir.path().string());
  ASSERT_FALSE(multi.temp_script.empty());
  EXPECT_EQ(read_text(multi.temp_script), "a=1\nprint(a)");
  EXPECT_EQ(multi.final_command,
            "chcp 65001 >nul 2>&1 & py -c \"" + python_loader(multi.temp_script) + "\"");

  // Short single-line commands keep their program inline.
  auto short_one = adapt_command_for_windows("python -c \"print(1)\"", {}, dir.path().string());
  EXPECT_TRUE(short_one.temp_script.empty());
}

// Hints combine when one command has several traits, as with single quotes plus ';'. Commands
// native to cmd.exe and words that merely contain a tool name, such as "headless", get an empty
// hint.
TEST(WindowsShell, FailureHints) {
  struct Case {
    const char* command;
    const char* hint;
  } cases[] = {
      {"grep foo 'a b'; echo",
       "[Windows cmd.exe hint: use double quotes because cmd.exe treats "
       "single quotes literally; use search_files for file/content search "
       "instead of Unix text tools; chain commands with && instead of ;.]"},
      {"findstr -i kiv x.txt",
       "[Windows cmd.exe hint: findstr uses /I and a quoted search string, "
       "for example findstr /I \"kiv agent\"; it does not accept "
       "grep-style -i/-e flags.]"},
      {"dir > /dev/null",
       "[Windows cmd.exe hint: redirect to nul, for example >nul 2>&1, not "
       "/dev/null.]"},
      {"bash run.sh",
       "[Windows cmd.exe hint: do not invoke bash/sh; use a cmd.exe command or a "
       "Python script.]"},
      {"type x | tail -n 5",
       "[Windows cmd.exe hint: use search_files for file/content search "
       "instead of Unix text tools.]"},
      {"dir /s && type a.txt", ""},
      {"ssh host", ""},
      {"echo headless", ""},
      {"echo it's\nfine'", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_failure_hint(c.command), c.hint) << c.command;
}

TEST(WindowsShell, DescriptionParagraph) {
  // The paragraph must start with the platform line and mention each listed phrase somewhere.
  const std::string p = windows_description_paragraph();
  EXPECT_EQ(p.rfind("PLATFORM: Windows (cmd.exe)", 0), 0u);
  for (const char* needle : {">nul 2>&1", "&&", "findstr /I", "search_files", "Python"}) {
    EXPECT_NE(p.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace kiv::shell
