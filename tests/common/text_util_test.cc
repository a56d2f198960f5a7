#include "common/text_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/secrets.h"
#include "common/utf8.h"

namespace kiv {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitByUtf8Length, CutsNeverInsideACharacter) {
  struct Case {
    const char* text;
    long limit;
    long max_pieces;
    Pieces expected;
  };
  const Case cases[] = {
      {"你好世界", 4, 0, {"你", "好", "世", "界"}},
      {"你好世界", 6, 0, {"你好", "世界"}},
      {"a中b", 3, 0, {"a", "中", "b"}},
      {"abcdefgh", 3, 0, {"abc", "def", "gh"}},
      {"abcdefgh", 2, 2, {"ab", "cd", "efgh"}},  // after 2 pieces the rest is one piece
      {"abc", 10, 0, {"abc"}},
      {"", 4, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = split_string_by_utf8_length(c.text, c.limit, c.max_pieces);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text << " / " << c.limit;
  }
}

TEST(SplitByUtf8Length, Failures) {
  auto narrow = split_string_by_utf8_length("你好", 2);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message, "max_length cannot fit the next UTF-8 character");
  for (long bad : {0L, -3L}) {
    auto r = split_string_by_utf8_length("abc", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument);
    EXPECT_EQ(r.error().message, "max_length must be positive");
  }
}

TEST(RemoveMarkdownSymbol, UnwrapsTheShortestEnclosureOnOneLine) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"**bold** text", "bold text"},
      {"a **b** c **d**", "a b c d"},
      {"**a\nb**", "**a\nb**"},
      {"****", ""},
      {"***a**", "*a"},
      {"**x** and **y\nz**", "x and **y\nz**"},
      {"no stars", "no stars"},
      {"**粗体**", "粗体"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_markdown_symbol(c.in), c.out) << c.in;
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("secret-token", "secret-token"));
  EXPECT_TRUE(constant_time_equals("密钥", "密钥"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret-tokem"));
  EXPECT_FALSE(constant_time_equals("secret", "secret-token"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret"));
  EXPECT_FALSE(constant_time_equals("", "a"));
  EXPECT_FALSE(constant_time_equals("a", ""));
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(ScrubSecrets, MasksCredentialValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"GET https://api.example.com/v1/x?api_key=abc123&q=1&access_token=xyz.9 failed",
       "GET https://api.example.com/v1/x?api_key=***&q=1&access_token=***"
       " failed"},
      {"API_KEY=Secret PassWord=hunter2", "API_KEY=*** PassWord=***"},
      {"(token=abc) [client_secret=def] \"app_key=ghi\" 'secret=jkl'",
       "(token=***) [client_secret=***] \"app_key=***\" 'secret=***'"},
      {"refresh_token=r\tclient_id=c\napikey=k", "refresh_token=***\tclient_id=***\napikey=***"},
      {"mytoken=abc", "mytoken=***"},
      {"token=&next=1", "token=&next=1"},
      {"tokens=abc user=bob", "tokens=abc user=bob"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_secrets(c.in), c.out) << c.in;
}

TEST(Utf8ToValid, ReplacesEachIllFormedSubpart) {
  EXPECT_EQ(utf8::to_valid("plain 中文"), "plain 中文");
  EXPECT_EQ(utf8::to_valid("a\xff"
                           "b"),
            "a\uFFFDb");
  EXPECT_EQ(utf8::to_valid("\xe4\xb8"), "\uFFFD");  // a truncated character is one subpart
  EXPECT_EQ(utf8::to_valid("\xe4\xb8"
                           "a"),
            "\uFFFDa");
  EXPECT_EQ(utf8::to_valid("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(utf8::to_valid("\xc0\xaf"), "\uFFFD\uFFFD");            // an overlong form
}

}  // namespace
}  // namespace kiv
