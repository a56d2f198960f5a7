/*
 * Tests truncate_head and truncate_tail, which keep the first or last lines of a text within a
 * line limit (2000 by default) and a byte limit (51200 by default, as these cases show). They
 * report why and how much was cut in a result struct, which to_dict turns into JSON with a fixed
 * key order. Also covered are truncate_line, which caps one line at a character count;
 * format_size; and truncate_tail_of, which must match truncate_tail when given only a trailing
 * window plus the whole text's line and byte totals.
 */
#include "agent/tools/utils/truncate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace kiv {
namespace {

// Lines are joined by LF, so without final_lf the text has no trailing newline. With it, the
// truncators count one extra empty line.
std::string numbered_lines(int count, bool final_lf) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i);
    if (i < count || final_lf) text += '\n';
  }
  return text;
}

TEST(Truncate, ExactlyTheLimitsIsUntouched) {
  // 2000 lines with no final LF sit exactly on the default line limit, so neither direction cuts
  // anything.
  std::string text = numbered_lines(2000, false);
  for (auto r : {truncate_head(text), truncate_tail(text)}) {
    EXPECT_FALSE(r.truncated);
    EXPECT_FALSE(r.truncated_by.has_value());
    EXPECT_EQ(r.content, text);
    EXPECT_EQ(r.total_lines, 2000);
    EXPECT_EQ(r.output_lines, 2000);
    EXPECT_EQ(r.output_bytes, static_cast<int64_t>(text.size()));
  }
}

TEST(Truncate, EmptyTextIsOneLine) {
  // Splitting on LF always yields at least one piece, so even empty text counts as one line.
  auto r = truncate_tail("");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.total_lines, 1);
  EXPECT_EQ(r.total_bytes, 0);
}

TEST(Truncate, LineLimitKeepsHeadOrTail) {
  std::string text = numbered_lines(2001, false);
  auto head = truncate_head(text);
  EXPECT_TRUE(head.truncated);
  EXPECT_EQ(head.truncated_by, "lines");
  EXPECT_EQ(head.output_lines, 2000);
  // The kept lines are joined without a trailing LF, so the result equals a fresh 2000-line text.
  EXPECT_EQ(head.content, numbered_lines(2000, false));

  auto tail = truncate_tail(text);
  EXPECT_EQ(tail.truncated_by, "lines");
  EXPECT_EQ(tail.output_lines, 2000);
  EXPECT_EQ(tail.content.substr(0, 7), "line 2\n");
  EXPECT_EQ(tail.content.substr(tail.content.size() - 9), "line 2001");
  EXPECT_EQ(tail.total_lines, 2001);
}

TEST(Truncate, FinalLineFeedAddsAnEmptyLine) {
  std::string text = numbered_lines(2000, true);
  auto head = truncate_head(text);
  // 2000 LF-terminated lines count as 2001, the last one empty, so the line limit is exceeded even
  // though no text follows the last LF.
  EXPECT_EQ(head.total_lines, 2001);
  EXPECT_EQ(head.truncated_by, "lines");
  EXPECT_EQ(head.content, numbered_lines(2000, false));  // the empty last line is dropped

  auto tail = truncate_tail(text);
  EXPECT_EQ(tail.truncated_by, "lines");
  EXPECT_EQ(tail.content.substr(0, 7), "line 2\n");  // the first line is dropped
  EXPECT_EQ(tail.content.back(), '\n');
}

TEST(Truncate, HeadFirstLineOverTheByteLimit) {
  // The 60000-byte first line alone exceeds the byte limit. Head returns nothing rather than part
  // of a line and flags first_line_exceeds_limit.
  std::string text = std::string(60000, 'x') + "\nshort";
  auto r = truncate_head(text);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.truncated_by, "bytes");
  EXPECT_TRUE(r.first_line_exceeds_limit);
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.output_lines, 0);
  EXPECT_EQ(r.output_bytes, 0);
}

TEST(Truncate, TailLastLineOverTheByteLimitKeepsItsEnd) {
  // Tail instead keeps the last 51200 bytes of its oversized final line and marks it partial,
  // counting it as one output line.
  std::string text = "first\n" + std::string(60000, 'y');
  auto r = truncate_tail(text);
  EXPECT_EQ(r.truncated_by, "bytes");
  EXPECT_TRUE(r.last_line_partial);
  EXPECT_EQ(r.output_lines, 1);
  EXPECT_EQ(r.content, std::string(51200, 'y'));

  // A three-byte character straddling the cut is dropped whole.
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "\xE4\xB8\xAD";  // 中
  auto w = truncate_tail(wide);
  EXPECT_TRUE(w.last_line_partial);
  EXPECT_EQ(w.output_bytes, 51198);  // 17066 characters; 51200 is not a multiple of 3
  // The kept window must begin on a whole character, not on a continuation byte.
  EXPECT_EQ(w.content.substr(0, 3), "\xE4\xB8\xAD");
}

TEST(Truncate, ByteLimitCountsJoiningLineFeeds) {
  // 100 lines of 511 bytes joined by 99 LF: 51199 bytes. One more byte on the first line gives
  // exactly 51200, which is kept whole; two more stop before the crossing line.
  std::string base;
  for (int i = 0; i < 100; ++i) base += std::string(511, 'a' + i % 26) + (i < 99 ? "\n" : "");
  ASSERT_EQ(base.size(), 51199u);
  std::string exact = "b" + base;
  EXPECT_FALSE(truncate_head(exact).truncated);
  EXPECT_FALSE(truncate_tail(exact).truncated);

  std::string over = "bb" + base;
  auto head = truncate_head(over);
  EXPECT_EQ(head.truncated_by, "bytes");
  EXPECT_EQ(head.output_lines, 99);
  auto tail = truncate_tail(over);
  EXPECT_EQ(tail.truncated_by, "bytes");
  EXPECT_EQ(tail.output_lines, 99);
  EXPECT_EQ(tail.output_bytes, 51199 - 512);
}

TEST(Truncate, NonAsciiCountsByUtf8Length) {
  std::string line = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three é: 6 bytes, 3 characters
  // The byte limit is 10: 6 + 1 + 6 = 13 bytes is over it, so only the first line fits.
  // truncate_line's limit of 2 counts characters, keeping two é (4 bytes) before the marker.
  auto r = truncate_head(line + "\n" + line, std::nullopt, 10);
  EXPECT_EQ(r.truncated_by, "bytes");
  EXPECT_EQ(r.content, line);
  auto [cut, was_cut] = truncate_line(line, 2);
  EXPECT_TRUE(was_cut);
  EXPECT_EQ(cut, "\xC3\xA9\xC3\xA9... [truncated]");
}

TEST(Truncate, TruncateLine) {
  // The default line cap is 500 characters. 500 passes unchanged, while 501 keeps 500 and appends
  // "... [truncated]".
  auto [same, cut1] = truncate_line(std::string(500, 'a'));
  EXPECT_FALSE(cut1);
  EXPECT_EQ(same.size(), 500u);
  auto [shorter, cut2] = truncate_line(std::string(501, 'a'));
  EXPECT_TRUE(cut2);
  EXPECT_EQ(shorter, std::string(500, 'a') + "... [truncated]");
}

TEST(Truncate, FormatSize) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {{0, "0B"},         {1023, "1023B"},       {1536, "1.5KB"},
               {51200, "50.0KB"}, {1048575, "1024.0KB"}, {5 * 1048576, "5.0MB"}};
  // Below 1024 the size is shown in whole bytes. Below 1048576 it is shown in KB with one decimal,
  // so 1048575 rounds to "1024.0KB" yet stays KB. From there up it is shown in MB.
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(Truncate, ToDictKeepsFieldOrder) {
  // max_lines of 2 on 3 lines forces a line cut. The keys must come out in field order, not
  // alphabetically.
  auto d = truncate_tail(numbered_lines(3, false), 2).to_dict();
  std::string keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "content,truncated,truncated_by,total_lines,total_bytes,output_lines,output_bytes,"
            "last_line_partial,first_line_exceeds_limit,max_lines,max_bytes,");
  EXPECT_EQ(d["truncated_by"], "lines");
  EXPECT_EQ(d["max_lines"], 2);
  // truncated_by is JSON null whenever nothing was cut.
  EXPECT_TRUE(truncate_tail("x").to_dict()["truncated_by"].is_null());
}

// The cut from a kept tail window equals the cut of the whole text.
TEST(Truncate, TailOfWindowMatchesWholeText) {
  // The texts exercise the line limit, an oversized last line, an oversized first line with a
  // short end, and oversized lines on both sides of a short one.
  std::string texts[] = {
      numbered_lines(5000, true),
      numbered_lines(30, false) + "\n" + std::string(70000, 'z'),
      std::string(70000, 'q') + "\nend",
      std::string(51300, 'q') + "\n" + std::string(40, 'r') + "\n" + std::string(51100, 's'),
  };
  for (const auto& text : texts) {
    for (int64_t limit : {int64_t{10}, int64_t{100}, DEFAULT_MAX_BYTES}) {
      auto whole = truncate_tail(text, std::nullopt, limit);
      // Each case passes truncate_tail_of at most limit + 1 trailing bytes, and its result must
      // still match the whole-text cut.
      size_t window = std::min<size_t>(text.size(), static_cast<size_t>(limit) + 1);
      // The line total is the LF count plus one, the same rule the truncators use for empty text
      // and for a final LF.
      int64_t lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
      auto part = truncate_tail_of(std::string_view(text).substr(text.size() - window), lines,
                                   static_cast<int64_t>(text.size()), std::nullopt, limit);
      EXPECT_EQ(part.to_dict(), whole.to_dict()) << text.size() << " " << limit;
    }
  }
}

}  // namespace
}  // namespace kiv
