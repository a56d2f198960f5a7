/*
 * Tests the helpers that turn raw tool-output bytes into valid UTF-8. decode_output replaces bad
 * or cut-off sequences. decode_output_with_fallback tries a named encoding only when the bytes are
 * not already valid UTF-8. incomplete_utf8_tail counts the trailing bytes to hold back for a later
 * chunk, and Utf8Sanitizer applies that across chunks. The last test checks that chunked output
 * always equals utf8::to_valid of the whole stream.
 */
#include "agent/tools/utils/output_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace kiv {
namespace {

TEST(DecodeOutput, Utf8AndInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"hello\n", "hello\n"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"ok\xE4\xB8", "ok\xEF\xBF\xBD"},  // cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(decode_output(c.in), c.out) << c.in;
}

TEST(DecodeOutput, FallbackEncoding) {
  const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文 in GBK
  EXPECT_EQ(decode_output_with_fallback(gbk, "gbk"), "\xE4\xB8\xAD\xE6\x96\x87");
  // Valid UTF-8 never reaches the fallback.
  EXPECT_EQ(decode_output_with_fallback("\xE4\xB8\xAD", "gbk"), "\xE4\xB8\xAD");
  // A UTF-8 or unknown fallback is skipped; bytes the fallback cannot take are replaced.
  EXPECT_EQ(decode_output_with_fallback("a\xFF", "UTF8"), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_output_with_fallback("a\xFF", "no-such-encoding"), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_output_with_fallback("a\xFF", "gbk"), "a\xEF\xBF\xBD");
}

TEST(DecodeOutput, IncompleteTail) {
  struct Case {
    std::string in;
    size_t held;
  } cases[] = {
      {"", 0},          {"abc", 0},           {"a\xE4", 1},
      {"a\xE4\xB8", 2}, {"a\xE4\xB8\xAD", 0}, {"\xF0\x9F\x98", 3},
      {"\xE0\x80", 0},  // not a valid start of a character
      {"\xF5\x80", 0},  {"a\x80", 0},
  };
  // held is 0 when the tail is complete, cannot begin a character, or is a lone continuation byte;
  // otherwise it is the length of the unfinished sequence.
  for (const auto& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.in), c.held) << c.in;
}

TEST(DecodeOutput, SanitizerMatchesWholeStreamAtEveryCut) {
  const std::string stream = "x\xE4\xB8\xAD\xFF\xF0\x9F\x98\x80y\xE4\xB8z\x80\xC3";
  const std::string whole = utf8::to_valid(stream);
  // Both cuts run over every offset from 0 to size, so pieces may be empty or split a sequence
  // anywhere. Held bytes must survive two feeds, and finish() must flush what is left.
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= stream.size(); ++b) {
      Utf8Sanitizer s;
      std::string out = s.feed(stream.substr(0, a));
      out += s.feed(stream.substr(a, b - a));
      out += s.feed(stream.substr(b));
      out += s.finish();
      EXPECT_EQ(out, whole) << a << "," << b;
    }
  }
}

}  // namespace
}  // namespace kiv
