/*
 * Checks interpret, which decides from a command line and its exit status whether the status is an
 * error and which note explains it. In the table, status 0 is never an error, even for false.
 * Status 1 gets a note only when the final statement, after the last ; or newline outside quotes,
 * holds no && or || and ends with grep, fgrep, egrep, test, [, diff, cmp or find by bare name. A
 * path, status 2 or another command makes it an error.
 */
#include <gtest/gtest.h>

#include "agent/tools/bash/exit_codes.h"

namespace kiv::exit_codes {
namespace {

TEST(BashExitCodes, Table) {
  struct Case {
    const char* command;
    int status;
    bool error;
    const char* note;
  } cases[] = {
      {"false", 0, false, ""},
      {"grep foo file", 0, false, ""},
      {"grep foo file", 1, false, "No matches found"},
      {"cat f | grep foo", 1, false, "No matches found"},
      {"make && grep foo file", 1, true, ""},
      {"grep a f || grep b f", 1, true, ""},
      {"grep a f; echo done", 1, true, ""},
      {"make && true; grep a f", 1, false, "No matches found"},
      {"A=1 grep foo f", 1, false, "No matches found"},
      {"(grep foo f)", 1, false, "No matches found"},
      {"{ rg foo; }", 1, true, ""},  // the last segment is " }"
      {"echo 'a|b;c' && x", 1, true, ""},
      {"echo \"x;y\" | egrep z", 1, false, "No matches found"},
      {"grep 'a;b' f", 1, false, "No matches found"},
      {"/usr/bin/grep foo f", 1, true, ""},
      {"grep foo f", 2, true, ""},
      {"test -f x", 1, false, "Condition is false"},
      {"[ -f x ]", 1, false, "Condition is false"},
      {"diff a b", 1, false, "Files differ"},
      {"cmp a b", 1, false, "Files differ"},
      {"find / -name x", 1, false, "Some directories were inaccessible"},
      {"ls\nfgrep x y", 1, false, "No matches found"},
      {"make", 1, true, ""},
      {"", 1, true, ""},
  };
  for (const auto& c : cases) {
    auto r = interpret(c.command, c.status);
    EXPECT_EQ(r.is_error, c.error) << c.command << " / " << c.status;
    EXPECT_EQ(r.note, c.note) << c.command << " / " << c.status;
  }
}

}  // namespace
}  // namespace kiv::exit_codes
