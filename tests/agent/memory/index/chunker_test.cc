#include "agent/memory/index/chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/memory/index/query_terms.h"
#include "common/utf8.h"

namespace kiv::memory {
namespace {

std::string repeat_line(char c, size_t n) { return std::string(n, c); }

std::string lines_of(size_t count, size_t width) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += '\n';
    text += std::string(width - 3, 'a') + std::to_string(100 + i % 900);
  }
  return text;
}

TEST(TextChunker, OverLongLineIsCutIntoPartsWithoutOverlap) {
  const std::string text = "first\nsecond\n" + repeat_line('x', 4500) + "\nafter\nlast";
  const auto chunks = TextChunker().chunk_text(text);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0], (TextChunk{"first\nsecond", 1, 2, 0}));
  for (int part = 0; part < 3; ++part) {
    EXPECT_EQ(chunks[1 + part].start_line, 3);
    EXPECT_EQ(chunks[1 + part].end_line, 3);
    EXPECT_EQ(chunks[1 + part].part, part);
  }
  EXPECT_EQ(chunks[1].text.size(), 2000u);
  EXPECT_EQ(chunks[2].text.size(), 2000u);
  EXPECT_EQ(chunks[3].text.size(), 500u);
  EXPECT_EQ(chunks[4], (TextChunk{"after\nlast", 4, 5, 0}));
}

TEST(TextChunker, HundredCharLinesMakeNineteenLineChunksOverlappingByOneLine) {
  const auto chunks = TextChunker().chunk_text(lines_of(60, 100));
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].start_line, 1);
  EXPECT_EQ(chunks[0].end_line, 19);
  EXPECT_EQ(chunks[0].text.size(), 1918u);
  for (size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].start_line, chunks[i - 1].end_line) << i;
    EXPECT_LE(utf8::length(chunks[i].text), 2000u);
  }
  EXPECT_EQ(chunks.back().end_line, 60);
}

TEST(TextChunker, CountsCodePointsAndDropsBlankChunks) {
  // 700 three-byte characters per line: three lines fit (2102 > 2000 only with a fourth).
  const std::string wide(700 * 3, '\0');
  std::string line;
  for (int i = 0; i < 700; ++i) line += "\xe4\xb8\xad";  // 中
  const auto chunks = TextChunker().chunk_text(line + "\n" + line + "\n" + line);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].end_line, 2);
  EXPECT_TRUE(TextChunker().chunk_text(" \n\t\n").empty());
  // A chunk made only of blank lines between over-long lines is dropped.
  const std::string blanks = repeat_line('y', 2001) + "\n   \n\n" + repeat_line('z', 2001);
  for (const auto& chunk : TextChunker().chunk_text(blanks))
    EXPECT_FALSE(utf8::strip_space(chunk.text).empty());
}

std::string section(const std::string& heading, size_t body_chars) {
  return heading + "\n" + std::string(body_chars, 'b') + "\n";
}

TEST(TextChunker, MarkdownUpToTargetIsKeptWholeAndCutByHeadingsAbove) {
  // At 1500 characters the text is one chunk, unchanged; one more and it is cut by headings
  // (here the sections join again in one block, separated by a blank line).
  std::string text = section("# One", 700) + section("## Two", 700);
  text += std::string(1500 - utf8::length(text), 'c');
  ASSERT_EQ(utf8::length(text), 1500u);
  const auto whole = TextChunker().chunk_markdown(text);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], (TextChunk{text, 1, 5, 0}));
  const auto cut = TextChunker().chunk_markdown(text + "d");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_NE(cut[0].text.find("b\n\n## Two"), std::string::npos);
  EXPECT_EQ(cut[0].end_line, 5);
  // Sections that do not fit one block are cut at their headings.
  const auto big = TextChunker().chunk_markdown(section("# One", 1000) + section("# Two", 1000));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0].start_line, 1);
  EXPECT_EQ(big[0].end_line, 2);
  EXPECT_EQ(big[1].start_line, 3);
}

TEST(TextChunker, MarkdownMergesFoldsTailAndIgnoresFencedHashes) {
  // Preamble, three sections; the fenced "# not a heading" stays inside its section.
  const std::string text = "intro line\n\n" + section("# A", 600) + section("# B", 600) +
                           "# C\n```\n# not a heading\n```\n" + std::string(500, 'e') + "\n" +
                           section("# D", 200) + "\n\n";
  const auto chunks = TextChunker().chunk_markdown(text);
  ASSERT_EQ(chunks.size(), 2u);
  // intro + A + B fit in 1500; C starts a block and the small tail D folds into it.
  EXPECT_EQ(chunks[0].start_line, 1);
  EXPECT_NE(chunks[0].text.find("intro line\n\n# A"), std::string::npos);
  EXPECT_NE(chunks[1].text.find("# not a heading"), std::string::npos);
  EXPECT_NE(chunks[1].text.find("\n\n# D"), std::string::npos);
  // Trailing blank lines stay in the range but not in the text.
  EXPECT_EQ(chunks[1].end_line, 16);
  EXPECT_EQ(chunks[1].text.back(), 'b');
  // Setext headings count too, and a long file without headings stays whole.
  const std::string setext = "Title\n=====\n" + std::string(1000, 'f') + "\nNext\n----\n" +
                             std::string(1000, 'g');
  EXPECT_EQ(TextChunker().chunk_markdown(setext).size(), 2u);
  EXPECT_EQ(TextChunker().chunk_markdown(std::string(5000, 'h')).size(), 1u);
}

TEST(QueryTerms, WordTrigramAndSubstringTerms) {
  struct Case {
    std::string query, word, trigram;
    std::vector<std::string> like;
  } cases[] = {
      {"hello, world", R"("hello" OR "world")", R"("hello" AND "world")", {"hello", "world"}},
      {"a_b x", R"("a_b" OR "x")", R"("a_b" AND "x")", {"a_b"}},
      {"部署 kubernetes 集群", R"("部署" OR "kubernetes" OR "集群")",
       R"("部署" AND "kubernetes" AND "集群")", {"部署", "集群", "kubernetes"}},
      {"!!! ...", "", "", {}},
      {"héllo", R"("héllo")", R"("héllo")", {"héllo"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_fts_query(c.query), c.word) << c.query;
    EXPECT_EQ(trigram_fts_query(c.query), c.trigram) << c.query;
    EXPECT_EQ(like_terms(c.query), c.like) << c.query;
  }
  // Repeated terms count once, and a huge query is cut to its first 256 distinct terms.
  EXPECT_EQ(word_fts_query("alpha beta alpha"), R"("alpha" OR "beta")");
  std::string huge;
  for (int i = 0; i < 20000; ++i) huge += "w" + std::to_string(i) + " ";
  EXPECT_EQ(like_terms(huge).size(), 256u);
  EXPECT_EQ(like_terms(huge).back(), "w265");  // w0..w9 are too short for substrings
  EXPECT_TRUE(has_cjk("see 東京"));
  EXPECT_TRUE(has_cjk("한국"));
  EXPECT_FALSE(has_cjk("plain ascii"));
  EXPECT_EQ(memory_snippet(std::string(500, 's')), std::string(500, 's'));
  EXPECT_EQ(memory_snippet(std::string(501, 's')), std::string(500, 's') + "...");
}

}  // namespace
}  // namespace kiv::memory
