// Text matching, line endings, gutters and unified diffs of the file tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tools/file/line_endings.h"
#include "agent/tools/file/text_match.h"
#include "agent/tools/file/unified_diff.h"
#include "support/test_env.h"

namespace kiv::file_tools {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// ---- Line endings and byte-order marks ----

TEST(FileTextLineEndings, DetectsEnding) {
  struct Case {
    std::string text;
    LineEnding expected;
  } cases[] = {
      {"a\r\nb\nc", LineEnding::kCrlf},  // CRLF anywhere wins
      {"a\rb\r", LineEnding::kCr},      {"a\rb\nc", LineEnding::kLf},
      {"abc", LineEnding::kLf},         {"", LineEnding::kLf},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_line_ending(c.text), c.expected) << c.text;
}

TEST(FileTextLineEndings, NormalizesAndRestores) {
  EXPECT_EQ(normalize_to_lf("a\r\n\rb\rc\n"), "a\n\nb\nc\n");
  EXPECT_EQ(restore_line_endings("a\nb\n", LineEnding::kLf), "a\nb\n");
  EXPECT_EQ(restore_line_endings("a\nb\n", LineEnding::kCrlf), "a\r\nb\r\n");
  EXPECT_EQ(restore_line_endings("a\nb", LineEnding::kCr), "a\rb");
}

TEST(FileTextLineEndings, SplitsByteOrderMark) {
  auto [bom, rest] = strip_bom("\xEF\xBB\xBFhello");
  EXPECT_EQ(bom, kUtf8Bom);
  EXPECT_EQ(rest, "hello");
  auto [none, same] = strip_bom("hello\xEF\xBB\xBF");
  EXPECT_EQ(none, "");
  EXPECT_EQ(same, "hello\xEF\xBB\xBF");
}

// ---- Matching ----

TEST(FileTextMatch, FindsSpans) {
  struct Case {
    const char* name;
    std::string content;
    std::string old_text;
    std::vector<Span> spans;
    bool exact;
  } cases[] = {
      // The exact occurrence on line 2 wins over the tolerant one on line 1.
      {"ExactBeforeTolerant", "foo  bar\nfoo bar\n", "foo bar", {{9, 16}}, true},
      {"NonOverlapping", "aaaa", "aa", {{0, 2}, {2, 4}}, true},
      {"EmptyOld", "abc", "", {}, true},
      {"OnlyBlanks", "x\ny\n", "  \n \n", {}, false},
      {"Missing", "abc", "xyz", {}, false},
      // Trailing blanks of a line belong to the match.
      {"TrailingBlanks", "a = 1   \nb = 2\n", "a = 1\nb = 2", {{0, 14}}, false},
      // Inner blanks of any amount and kind.
      {"InnerBlanks", "x\tif  (a ,b)\n", "if (a ,b)", {{2, 12}}, false},
      // Tokens need at least one blank between them in the file.
      {"TokensNeedBlank", "ab\n", "a b", {}, false},
      // An indented first line: the match starts at the blank run before the first token.
      {"IndentedFirstLine",
       "def f():\n\tif x:\n\t\treturn 1\n",
       "    if x:\n        return 1",
       {{9, 26}},
       false},
      {"TwoTolerant", "a  b\nc\na\tb\n", "a b ", {{0, 4}, {7, 10}}, false},
      // Line counts must agree.
      {"LineCountMismatch", "a b\nc\n", "a b\n\nc", {}, false},
      {"LeadingBlankLine", "x\n  \n  y\n", "\n \n y", {{2, 8}}, false},
      {"Unicode", "héllo  wörld\n", "héllo wörld", {{0, 14}}, false},
      // A leading blank line tried inside long blank runs (each run is tried once).
      {"LeadingBlankLineAfterBlankRun",
       std::string(5000, ' ') + "x\n \n y\n",
       "\n  \n y",
       {{5002, 5006}},
       false},
  };
  for (const auto& c : cases) {
    MatchResult result = find_match_spans(c.content, c.old_text);
    EXPECT_EQ(result.spans, c.spans) << c.name;
    EXPECT_EQ(result.exact, c.exact) << c.name;
  }
}

// Replaces every span as the edit tool does for tolerant matches.
std::string apply_tolerant(const std::string& content, const std::string& old_text,
                           const std::string& new_text) {
  MatchResult result = find_match_spans(content, old_text);
  EXPECT_FALSE(result.exact);
  std::string out = content;
  for (auto it = result.spans.rbegin(); it != result.spans.rend(); ++it) {
    std::string replacement = trim_outer_newlines(old_text, new_text, content, it->start, it->end);
    replacement =
        reindent_replacement(content.substr(it->start, it->end - it->start), old_text, replacement);
    out.replace(it->start, it->end - it->start, replacement);
  }
  return out;
}

TEST(FileTextMatch, TolerantReplacement) {
  struct Case {
    const char* name;
    std::string content;
    std::string old_text;
    std::string new_text;
    std::string expected;
  } cases[] = {
      // Four-space levels onto a tab-indented block: the first level becomes the tab, deeper
      // lines keep their extra indentation after it.
      {"TabsFromSpaces", "def f():\n\tif x:\n\t\treturn 1\n", "    if x:\n        return 1",
       "    if y:\n        return 2", "def f():\n\tif y:\n\t    return 2\n"},
      // A word alone on its line with trailing blanks: both outer LFs are trimmed.
      {"WordOnItsLine", "a\nfoo  \nb", "\nfoo\n", "\nbar\n", "a\nbar\nb"},
      // Indented word: the match starts at the word, so only the trailing LF is trimmed.
      {"IndentedWord", "a\n  foo\nb", "\nfoo\n", "\nbar\n", "a\n  \nbar\nb"},
      // Extra line feeds of the new text beyond the old text's are written.
      {"ExtraNewlines", "a\nfoo  \nb", "\nfoo\n", "\n\nbar\n", "a\n\nbar\nb"},
      {"OnlyNewlines", "a\nfoo  \nb", "\nfoo\n", "\n\n", "a\n\nb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_tolerant(c.content, c.old_text, c.new_text), c.expected) << c.name;
}

TEST(FileTextMatch, ReindentKeepsEqualOrEmptyIndent) {
  EXPECT_EQ(reindent_replacement("\tx", "x", "  y"), "  y");                  // no old indent
  EXPECT_EQ(reindent_replacement("  x", "  x", "  y\n    z"), "  y\n    z");  // same indent
  EXPECT_EQ(reindent_replacement("\tx", "  x", "  y\n\n z\n  w"), "\ty\n\n z\n\tw");
}

// ---- Gutters ----

TEST(FileTextGutter, RecognisesReadOutput) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"1|a\n2|b\n3|c", true},
      {"10|a\n11|b\n13|c", false},  // skips 12
      {"1|a\n2|b\nc", true},        // 2 of 3 lines: 0.67
      {"1|a\nb\nc\n2|d", false},    // 2 of 4 lines: 0.5
      {"1|value", false},
      {"| a | b |\n| c | d |", false},
      {"1. a\n2. b", false},
      {"  7|x\r\n  8|y", true},
      {"1|a\u20282|b", true},  // a Unicode line separator splits lines too
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_line_numbered_block(c.text), c.expected) << c.text;
}

TEST(FileTextGutter, StripsPrefixes) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"1|a\n\n2|b", std::string("a\n\nb")},
      {"1|a\nb", std::nullopt},
      {"  12|  x\n\t13|y|z", std::string("  x\ny|z")},
      {"   \n", std::nullopt},
      {"a|b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_line_number_prefixes(c.text), c.expected) << c.text;
}

// ---- Unified diff ----

TEST(FileTextDiff, Format) {
  DiffRecord same = generate_diff_string("a\nb\n", "a\nb\n");
  EXPECT_EQ(same.diff, "");
  EXPECT_FALSE(same.first_changed_line);

  DiffRecord middle = generate_diff_string("a\nb\nc", "a\nx\nc");
  EXPECT_EQ(middle.diff,
            "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c\n"
            "\\ No newline at end of file");
  EXPECT_EQ(middle.first_changed_line, 1);

  DiffRecord insert = generate_diff_string("", "x\n");
  EXPECT_EQ(insert.diff, "--- original\n+++ modified\n@@ -0,0 +1 @@\n+x");
  EXPECT_EQ(insert.first_changed_line, 1);

  DiffRecord remove = generate_diff_string("a\nb\n", "");
  EXPECT_EQ(remove.diff, "--- original\n+++ modified\n@@ -1,2 +0,0 @@\n-a\n-b");
  EXPECT_EQ(remove.first_changed_line, 0);
}

TEST(FileTextDiff, PatchText) {
  EXPECT_EQ(patch_text("", LineEnding::kCrlf), "");
  std::string diff = generate_diff_string("a\nb", "a\nc").diff;
  EXPECT_EQ(patch_text(diff, LineEnding::kLf), diff + "\n");
  EXPECT_EQ(patch_text(diff, LineEnding::kCrlf),
            "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n a\r\n-b\n\\ No newline at end of "
            "file\n+c\n\\ No newline at end of file\n");
}

TEST(FileTextDiff, SeparateHunksAndFirstChangedLine) {
  std::string old_text, new_text;
  for (int i = 1; i <= 30; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += (i == 10 || i == 25 ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  DiffRecord record = generate_diff_string(old_text, new_text);
  EXPECT_EQ(record.first_changed_line, 7);
  EXPECT_NE(record.diff.find("@@ -7,7 +7,7 @@"), std::string::npos) << record.diff;
  EXPECT_NE(record.diff.find("@@ -22,7 +22,7 @@"), std::string::npos) << record.diff;
}

// Applies `diff` to a file holding `old_bytes` with GNU patch and answers the result.
std::string patched(const std::string& old_bytes, const std::string& diff, LineEnding ending) {
  TempDir dir;
  fs::path target = dir.path() / "file.txt";
  fs::path patch_file = dir.path() / "change.diff";
  write_text(target, old_bytes);
  write_text(patch_file, patch_text(diff, ending));
  std::string command = std::string("/usr/bin/patch -s --no-backup-if-mismatch ") +
                        (ending == LineEnding::kCrlf ? "--binary '" : "'") + target.string() +
                        "' < '" + patch_file.string() + "' > /dev/null 2>&1";
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << diff;
  return read_text(target);
}

TEST(FileTextDiff, AppliesWithPatch) {
  if (!fs::exists("/usr/bin/patch")) GTEST_SKIP() << "GNU patch is not installed";
  std::string long_old, long_new;
  for (int i = 0; i < 200; ++i) {
    long_old += "row " + std::to_string(i) + "\n";
    if (i % 37 == 0) long_new += "new row " + std::to_string(i) + "\n";
    if (i % 53 != 0) long_new += "row " + std::to_string(i) + "\n";
  }
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    LineEnding ending;
  } cases[] = {
      {"Middle", "a\nb\nc\n", "a\nx\nc\n", LineEnding::kLf},
      {"OldWithoutFinalNewline", "a\nb\nc", "a\nb\nc\nd\n", LineEnding::kLf},
      {"NewWithoutFinalNewline", "a\nb\nc\n", "a\nb\nC", LineEnding::kLf},
      {"NeitherHasFinalNewline", "a\nb\nc", "a\nB\nc", LineEnding::kLf},
      {"OnlyFinalNewlineDiffers", "a\nb", "a\nb\n", LineEnding::kLf},
      {"FromEmpty", "", "one\ntwo\n", LineEnding::kLf},
      {"ToEmpty", "one\ntwo\n", "", LineEnding::kLf},
      {"ManyHunks", long_old, long_new, LineEnding::kLf},
      {"Crlf", "a\nb\nc\nd\n", "a\nB\nc\nd\ne\n", LineEnding::kCrlf},
      {"CrlfWithoutFinalNewline", "a\nb\nc", "a\nb\nC", LineEnding::kCrlf},
      {"CrlfAddsFinalNewline", "a\nb", "a\nb\n", LineEnding::kCrlf},
      {"CrlfManyHunks", long_old, long_new, LineEnding::kCrlf},
  };
  for (const auto& c : cases) {
    DiffRecord record = generate_diff_string(c.old_text, c.new_text);
    std::string result = patched(restore_line_endings(c.old_text, c.ending), record.diff, c.ending);
    EXPECT_EQ(result, restore_line_endings(c.new_text, c.ending)) << c.name << "\n" << record.diff;
  }
}

TEST(FileTextDiff, VeryDifferentTextsStillGiveACorrectDiff) {
  if (!fs::exists("/usr/bin/patch")) GTEST_SKIP() << "GNU patch is not installed";
  std::string old_text, new_text;
  for (int i = 0; i < 3000; ++i) {
    old_text += "a" + std::to_string(i) + "\n";
    new_text += "b" + std::to_string(i) + "\n";
  }
  DiffRecord record = generate_diff_string(old_text, new_text);
  EXPECT_EQ(record.first_changed_line, 1);
  EXPECT_EQ(patched(old_text, record.diff, LineEnding::kLf), new_text);
}

}  // namespace
}  // namespace kiv::file_tools
