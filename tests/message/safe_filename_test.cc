/*
 * Tests safe_filename. It keeps only the last component after either slash kind and turns reserved
 * and control characters into underscores. A run of them collapses into one underscore, so "?*:"
 * becomes a single "_". Spaces and dots are trimmed from both ends, and the result is cut to 180
 * characters.
 */
#include "message/safe_filename.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(SafeFilename, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"a/b/../../secret.txt", "secret.txt"},
      {"C:\\Users\\me\\Desktop\\plan.docx", "plan.docx"},
      {"报告 (1).pdf", "报告 _1_.pdf"},
      {"Café-menu_v2.txt", "Café-menu_v2.txt"},
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"what?*:.txt", "what_.txt"},
      {"  .hidden name.  ", "hidden name"},
      {"...", ""},
      {"folder/", ""},
      {"", ""},
      {"a\nb\tc", "a_b_c"},
      {"..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_filename(c.in), c.out) << c.in;
}

// The cut counts characters, not bytes. 200 three-byte characters keep 180 of them (540 bytes),
// and an extension past the cut is lost.
TEST(SafeFilename, CutsAt180CharactersNotBytes) {
  std::string longname(200, 'a');
  longname += ".txt";
  EXPECT_EQ(safe_filename(longname), std::string(180, 'a'));

  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "文";
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "文";
  EXPECT_EQ(safe_filename(wide), expected);
}

// Trimming runs before the cut. 179 a's plus ". tail" are cut at 180, which leaves a final dot
// that stays.
TEST(SafeFilename, NothingStrippedAfterTheCut) {
  std::string name(179, 'a');
  name += ". tail";
  EXPECT_EQ(safe_filename(name), std::string(179, 'a') + ".");
}

TEST(SafeFilename, IllFormedUtf8IsRepairedThenReplaced) {
  // The two invalid bytes become a single underscore.
  EXPECT_EQ(safe_filename(std::string("a\xff\xfe") + "b.txt"), "a_b.txt");
}

}  // namespace
}  // namespace kiv
