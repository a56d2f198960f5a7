/*
 * Tests for the byte-pair tokenizer: token counts and ids for the two bundled encodings checked
 * against reference values, behaviour on empty, ill-formed, very long and concurrent input, and
 * merge order on a tiny encoding built from text. Further tests load broken encoding files to
 * check each is rejected with the right error code, and check that get_encoding validates names
 * and returns one shared instance per encoding. count() and encode().size() are expected to agree
 * throughout.
 */
#include "models/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::TempDir;

// Records a test failure rather than aborting when loading fails, and hands back nullptr so the
// caller's ASSERT stops that test.
std::shared_ptr<const Tokenizer> encoding(std::string_view name) {
  auto tok = get_encoding(name);
  EXPECT_TRUE(tok.has_value()) << (tok ? "" : tok.error().message);
  return tok ? *tok : nullptr;
}

// Counts from the reference implementation of these encodings (js-tiktoken 1.0.21, special-token
// texts encoded as ordinary text), made by scripts/make_tokenizer_golden.mjs. The text of a case is
// `text` repeated `repeat` times; invalid UTF-8 cases were decoded by a standard UTF-8 decoder
// (ill-formed parts become U+FFFD) before counting there.
struct GoldenCount {
  // Case label shown in the failure trace.
  const char* name;
  std::string_view text;
  // How many times text is repeated to form the input; 1 means as written.
  int repeat;
  // Expected token count under cl100k_base.
  size_t cl100k;
  // Expected token count under p50k_base.
  size_t p50k;
};

// Reference counts per case; the long cases reach past a thousand bytes, where the encoder may
// take a different path than for short pieces.
constexpr GoldenCount kGoldenCounts[] = {
    {"empty", "", 1, 0, 0},
    {"ascii_words", "hello world", 1, 2, 2},
    {"ascii_sentence", "The quick brown fox jumps over the lazy dog.", 1, 10, 10},
    {"capitalised", "Hello, World! HELLO WORLD hello World", 1, 9, 9},
    {"punctuation", "!!!???...,,,;;;::: --- ___ /// \\\\ ~~~", 1, 13, 16},
    {"brackets_quotes", "(x) [y] {z} <w> \"quoted\" 'single' `back`", 1, 20, 22},
    {"contractions", "I'm you're they've he'll she'd it's don't", 1, 14, 14},
    {"contractions_upper", "I'M YOU'RE THEY'VE HE'LL SHE'D IT'S DON'T", 1, 16, 21},
    {"apostrophe_runs", "'s's's''' 'll 've", 1, 8, 9},
    {"digits", "1234567890", 1, 4, 4},
    {"numbers_mixed", "3.14159 2,718 1e10 -42 +7 0x1F 1_000_000", 1, 27, 23},
    {"other_numerals", "٣٤٥ Ⅻ ½ ①②", 1, 16, 16},
    {"code", "def f(x):\n    return x * 2\n\n\nprint(f(21))  # 42\n", 1, 21, 23},
    {"json", "{\"name\": \"kiv\", \"tags\": [\"a\", \"b\"], \"n\": 3, \"ok\": true}", 1, 27, 26},
    {"url", "https://example.com/path/to/page?query=1&lang=zh-CN#top", 1, 18, 23},
    {"long_word", "pneumonoultramicroscopicsilicovolcanoconiosis", 1, 17, 15},
    {"long_letter_run", "a", 1500, 188, 375},
    {"long_syllable_run", "abc", 500, 500, 500},
    {"long_hex_run", "0123456789abcdef", 64, 320, 448},
    {"spaces_4", "    ", 1, 1, 1},
    {"spaces_run", " ", 1000, 9, 62},
    {"spaces_between", "a     b      c", 1, 5, 5},
    {"leading_trailing", "  leading and trailing  ", 1, 5, 5},
    {"tabs", "\t\t\tx\ty\t", 1, 4, 7},
    {"newlines_only", "\n", 50, 3, 25},
    {"mixed_line_ends", "line1\nline2\r\nline3\rline4\n\n  \n\t\n", 1, 14, 17},
    {"space_newline_runs", "a  \n\n  b \n c\n\n\n\nd    \n", 1, 9, 14},
    {"vertical_tab_form_feed", "a\013b\014c", 1, 5, 5},
    {"nbsp_and_wide_space", "a\u00A0b c\u3000d\u2003e", 1, 9, 10},
    {"line_paragraph_separators", "a\u2028b\u2029c", 1, 7, 7},
    {"next_line_control", "a\302\205b \302\205 c", 1, 7, 7},
    {"byte_order_mark", "\uFEFFstart mid\uFEFFdle \uFEFF end", 1, 7, 14},
    {"mongolian_separator", "a\u180Eb \u180E c", 1, 9, 9},
    {"zero_width", "a\u200Bb\u200Cc\u200Dd\u2060e", 1, 11, 12},
    {"chinese", "你好，世界！", 1, 7, 14},
    {"chinese_sentence", "我们今天去公园散步，天气非常好。明天可能会下雨。", 1, 26, 45},
    {"chinese_long", "中文分词测试", 300, 1800, 3300},
    {"traditional_chinese", "繁體中文測試：這是一個句子。", 1, 23, 29},
    {"japanese", "こんにちは、世界。カタカナとひらがな、漢字。", 1, 21, 29},
    {"korean", "안녕하세요 세계, 반갑습니다.", 1, 15, 35},
    {"chinese_english_mixed", "我喜欢用Python写代码，also C++ 和 Rust。", 1, 16, 28},
    {"emoji_single", "😀", 1, 2, 2},
    {"emoji_run", "😀😃😄😁😆😅🤣😂", 1, 17, 17},
    {"emoji_in_text", "Party time 🎉🎉 let's go! 🚀", 1, 15, 15},
    {"emoji_skin_tones", "👍\U0001F3FB👍\U0001F3FC👍\U0001F3FD👍\U0001F3FE👍\U0001F3FF", 1, 30, 25},
    {"emoji_zwj_family", "👨\u200D👩\u200D👧\u200D👦", 1, 18, 14},
    {"emoji_zwj_profession", "🧑\U0001F3FF\u200D💻 👩\U0001F3FD\u200D🔬", 1, 20, 21},
    {"emoji_rainbow_flag", "🏳\uFE0F\u200D🌈", 1, 9, 9},
    {"emoji_flags",
     "\U0001F1E8\U0001F1F3\U0001F1FA\U0001F1F8\U0001F1EF\U0001F1F5\U0001F1E9\U0001F1EA", 1, 24, 24},
    {"emoji_variation_selector", "❤\uFE0F ☺\uFE0F ✔\uFE0F ©\uFE0F", 1, 10, 10},
    {"emoji_chinese", "今天很开心😊，明天见👋\U0001F3FD！", 1, 19, 28},
    {"mixed_scripts", "Hello 世界 Привет мир مرحبا بالعالم שלום नमस\u094Dत\u0947 Ελληνικά", 1, 40,
     58},
    {"thai", "สว\u0E31สด\u0E35คร\u0E31บ ย\u0E34นด\u0E35ต\u0E49อนร\u0E31บ", 1, 19, 45},
    {"combining_marks", "cafe\u0301 nai\u0308ve Z\u0351\u0363a\u0364lgo\u0315", 1, 20, 21},
    {"precomposed_accents", "café naïve façade Ångström Øre", 1, 12, 16},
    {"math_symbols", "∑ x² ≤ ∞ → ∀ε>0 ∃δ √2 ≠ π", 1, 20, 24},
    {"currency", "$100 €200 ¥300 £400 ₹500", 1, 10, 12},
    {"private_use", "\uE000\uE001 \U000F0000", 1, 11, 9},
    {"replacement_char", "�� x", 1, 2, 2},
    {"special_endoftext", "<|endoftext|>", 1, 7, 7},
    {"special_in_text", "Q: hi<|endoftext|>\n\n\nA: ", 1, 13, 15},
    {"special_others", "<|fim_prefix|><|fim_middle|><|fim_suffix|><|endofprompt|>", 1, 25, 30},
    {"special_lookalike", "<|endoftext |> <| endoftext|> <|ENDOFTEXT|>", 1, 18, 22},
    {"prompt_shape",
     "You are a helpful assistant.<|endoftext|>\n\n\nQ: 你好\n\n\nA: 你好！<|endoftext|>\nQ: "
     "bye\nA: ",
     1, 38, 48},
    {"invalid_lone_byte", "\141\377\142", 1, 3, 3},
    {"invalid_truncated", "\344\275\040\141", 1, 2, 2},
    {"invalid_surrogate", "\170\355\240\200\171", 1, 3, 3},
    {"invalid_overlong", "\300\257\057\340\200\257", 1, 3, 3},
    {"invalid_continuations", "\200\200\200\277\101", 1, 2, 2},
    {"invalid_at_end", "\150\151\360\237\230", 1, 2, 2},
};

// Exact token id sequences for a few texts under a named encoding.
struct GoldenIds {
  const char* encoding;
  std::string_view text;
  std::vector<uint32_t> ids;
};

const GoldenIds kGoldenIds[] = {
    {"cl100k_base", "hello world", {15339, 1917}},
    {"cl100k_base",
     "Hello, 世界! 👋\U0001F3FD",
     {9906, 11, 220, 3574, 244, 98220, 0, 62904, 233, 9468, 237, 121}},
    {"cl100k_base", "  \n\tcode(x)\n", {2355, 44443, 2120, 340}},
    {"cl100k_base", "<|endoftext|> 12345", {27, 91, 8862, 728, 428, 91, 29, 220, 4513, 1774}},
    {"p50k_base", "hello world", {31373, 995}},
    {"p50k_base",
     "Hello, 世界! 👋\U0001F3FD",
     {15496, 11, 220, 10310, 244, 45911, 234, 0, 50169, 233, 8582, 237, 121}},
    {"p50k_base", "  \n\tcode(x)\n", {50257, 198, 197, 8189, 7, 87, 8, 198}},
    {"p50k_base", "<|endoftext|> 12345", {27, 91, 437, 1659, 5239, 91, 29, 17031, 2231}},
};

// Concatenates unit times times; a count of 0 gives an empty string.
std::string repeated(std::string_view unit, int times) {
  std::string s;
  s.reserve(unit.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) s.append(unit);
  return s;
}

TEST(Tokenizer, CountsMatchReference) {
  auto cl100k = encoding("cl100k_base");
  auto p50k = encoding("p50k_base");
  ASSERT_TRUE(cl100k && p50k);
  for (const auto& c : kGoldenCounts) {
    SCOPED_TRACE(c.name);
    std::string text = repeated(c.text, c.repeat);
    // Counting and encoding are checked separately, since count() need not build the id list.
    EXPECT_EQ(cl100k->count(text), c.cl100k);
    EXPECT_EQ(p50k->count(text), c.p50k);
    EXPECT_EQ(cl100k->encode(text).size(), c.cl100k);
    EXPECT_EQ(p50k->encode(text).size(), c.p50k);
  }
}

TEST(Tokenizer, IdsMatchReference) {
  for (const auto& c : kGoldenIds) {
    SCOPED_TRACE(std::string(c.encoding) + ": " + std::string(c.text));
    auto tok = encoding(c.encoding);
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->encode(c.text), c.ids);
  }
}

// Both the count and the id list must be empty, not a zero-length placeholder token.
TEST(Tokenizer, EmptyTextHasNoTokens) {
  auto tok = encoding("cl100k_base");
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->count(""), 0u);
  EXPECT_TRUE(tok->encode("").empty());
}

TEST(Tokenizer, AnyBytesGiveTheCountOfTheirRepairedText) {
  auto tok = encoding("cl100k_base");
  ASSERT_TRUE(tok);
  // Deterministic pseudo-random bytes, mostly ill-formed UTF-8.
  uint32_t state = 12345;
  for (int round = 0; round < 50; ++round) {
    std::string bytes;
    for (int i = 0; i < 200; ++i) {
      // A linear congruential step; the byte taken is the top 8 bits of the state.
      state = state * 1103515245u + 12345u;
      bytes.push_back(static_cast<char>(state >> 24));
    }
    size_t n = tok->count(bytes);
    // Ill-formed input must count the same as its repair by utf8::to_valid, which is why invalid
    // bytes are never lost or counted twice.
    EXPECT_EQ(n, tok->count(utf8::to_valid(bytes)));
    EXPECT_EQ(n, tok->encode(bytes).size());
    // 200 input bytes always yield at least one token.
    EXPECT_GT(n, 0u);
  }
}

TEST(Tokenizer, LargeInputCountsLikeItsRepeatedParts) {
  auto tok = encoding("cl100k_base");
  ASSERT_TRUE(tok);
  // Each unit ends in a line feed after punctuation, so no piece spans two units.
  const std::string unit = "Hello 世界, count 1234 tokens 👍🏽!\n";
  const size_t one = tok->count(unit);
  // Exactly 5000 times the single count, so splitting and merging on the large input matches doing
  // each unit alone.
  EXPECT_EQ(tok->count(repeated(unit, 5000)), one * 5000);
}

TEST(Tokenizer, LongRunsAreEncoded) {
  auto tok = encoding("cl100k_base");
  ASSERT_TRUE(tok);
  for (std::string_view unit : {" ", "\n", "a", "字", "😀", "1"}) {
    SCOPED_TRACE(std::string(unit));
    // 30000 repetitions of a single unit, to test runs far longer than any normal word or space
    // run.
    std::string text = repeated(unit, 30000);
    size_t n = tok->count(text);
    EXPECT_GT(n, 0u);
    // Merging must have taken place: fewer tokens than bytes.
    EXPECT_LT(n, text.size());
  }
}

TEST(Tokenizer, ConcurrentUseAgrees) {
  auto tok = encoding("p50k_base");
  ASSERT_TRUE(tok);
  const std::string text = repeated("Mixed text 混合文本 with emoji 🎉 and numbers 42.\n", 200);
  const size_t expected = tok->count(text);
  std::vector<size_t> got(4, 0);
  {
    // The jthreads join when this block closes, so got is fully written before it is checked.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = tok->count(text); });
  }
  for (size_t n : got) EXPECT_EQ(n, expected);
}

// A tiny encoding: every byte, then "aa" and "aaaa" as merges, split on white space.
std::string tiny_encoding(const std::string& extra_ranks = "",
                          const std::string& pattern = "\\S+|\\s+") {
  // Standard base64 alphabet, used to write each byte's token as text.
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string ranks;
  // Each single byte b becomes its two base64 characters plus "==" with rank b, so ranks 0 to 255
  // cover every byte.
  for (int b = 0; b < 256; ++b) {
    ranks += kB64[b >> 2];
    ranks += kB64[(b & 3) << 4];
    ranks += "== " + std::to_string(b) + "\n";
  }
  // extra_ranks is appended after the two merges so cases can add a bad or duplicate line.
  ranks += "YWE= 300\nYWFhYQ== 301\n" + extra_ranks;
  // The header's rank count is the number of rank lines, including any extra ones, so the file is
  // consistent unless a case alters it later.
  size_t lines = 0;
  for (char c : ranks) lines += c == '\n';
  // Header lines, in order: a name comment, the split pattern, one special token, and the rank
  // count.
  return "# tiny\npattern " + pattern + "\nspecial <|end|> 999\nranks " + std::to_string(lines) +
         "\n" + ranks;
}

TEST(Tokenizer, MergesLowestRankLeftmostFirst) {
  TempDir dir;
  auto tok = Tokenizer::load(dir.write("tiny.bpe", tiny_encoding()));
  ASSERT_TRUE(tok) << tok.error().message;
  EXPECT_EQ((*tok)->name(), "tiny");
  struct Case {
    std::string text;
    std::vector<uint32_t> ids;
  };
  std::vector<uint32_t> long_even(50, 301);  // 200 bytes: merged through the heap
  std::vector<uint32_t> long_odd(32, 301);   // 129 bytes: the odd byte stays on the right
  long_odd.push_back('a');
  std::vector<uint32_t> long_two(32, 301);  // 130 bytes
  long_two.push_back(300);
  // "aaaaaaa": the three leftmost "aa" pairs merge to 300 first (rank 300 < 301), then the
  // leftmost 300 300 becomes 301, giving 301 300 a.
  const Case cases[] = {
      {"a", {'a'}},
      {"aa", {300}},
      {"aaa", {300, 'a'}},
      {"aaaaaaa", {301, 300, 'a'}},
      {"ba a", {'b', 'a', ' ', 'a'}},
      {std::string(200, 'a'), long_even},
      {std::string(129, 'a'), long_odd},
      {std::string(130, 'a'), long_two},
  };
  // The trace shows only the text's length, since some texts are hundreds of bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ((*tok)->encode(c.text), c.ids);
  }
}

TEST(Tokenizer, PatternGivingUpFallsBackToCharacters) {
  TempDir dir;
  // The first alternative backtracks exponentially on a run of "a" without a "b".
  auto tok = Tokenizer::load(dir.write("slow.bpe", tiny_encoding("", "(?:a+)+b|\\S+|\\s+")));
  ASSERT_TRUE(tok) << tok.error().message;
  std::vector<uint32_t> expected(40, 'a');  // the failing line, one character at a time
  expected.push_back('\n');
  expected.insert(expected.end(), {'a', 'b', ' ', 301});  // matching resumes on the next line
  // On the next line "ab" is matched by the first alternative but has no merge, and "aaaa" becomes
  // one 301.
  EXPECT_EQ((*tok)->encode(std::string(40, 'a') + "\nab aaaa"), expected);
}

TEST(Tokenizer, LoadRejectsBrokenFiles) {
  TempDir dir;
  const std::string good = tiny_encoding();
  struct Case {
    const char* name;
    std::string content;
  };
  // Each case breaks one part of an otherwise valid file: header, pattern, base64, duplicate
  // token, rank value, an extra line, a rank count that does not match, bytes not all covered, or
  // no content at all.
  const Case cases[] = {
      {"no_pattern", good.substr(good.find("special"))},
      {"bad_pattern", tiny_encoding("", "(unclosed")},
      {"bad_base64", tiny_encoding("@@@@ 400\n")},
      {"duplicate_token", tiny_encoding("YWE= 400\n")},
      {"bad_rank", tiny_encoding("YmI= x\n")},
      {"unknown_line", "what is this\n" + good},
      {"trailing_text", good + "more\n"},
      {"missing_rank_lines", good.substr(0, good.size() - 20)},
      {"missing_byte", "pattern \\S+\nranks 2\nYQ== 0\nYg== 1\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tok = Tokenizer::load(dir.write(std::string(c.name) + ".bpe", c.content));
    // Every malformed file is kInvalidArgument; only a file that does not exist is kNotFound.
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().code, ErrorCode::kInvalidArgument) << tok.error().message;
  }
  auto missing = Tokenizer::load(dir.path() / "absent.bpe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
}

TEST(Tokenizer, GetEncodingCachesAndChecksNames) {
  auto a = get_encoding("cl100k_base");
  auto b = get_encoding("cl100k_base");
  ASSERT_TRUE(a && b);
  // Two calls return the same shared instance, so an encoding is loaded once and cached.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->name(), "cl100k_base");

  auto unknown = get_encoding("no_such_encoding");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::kNotFound);
  // Empty names and names with a path separator or an extension are rejected before any lookup,
  // unlike a plain unknown name.
  for (std::string_view bad : {"", "../cl100k_base", "cl100k_base.bpe", "a/b"}) {
    auto r = get_encoding(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument);
  }
}

TEST(Tokenizer, GetEncodingLoadsOnceUnderConcurrentFirstUse) {
  std::vector<const Tokenizer*> got(4, nullptr);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto tok = get_encoding("p50k_base");
        if (tok) got[i] = tok->get();
      });
    }
  }
  // Every thread must have obtained the same instance, so concurrent first calls never build two
  // copies.
  ASSERT_NE(got[0], nullptr);
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

}  // namespace
}  // namespace kiv
