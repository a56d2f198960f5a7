/*
 * Checks the knowledge-store text helpers against literal inputs and expected outputs. The helpers
 * cover how paths sort, how titles and graph labels are taken from page text, how the index's
 * link-and-summary lines are read and written, how markdown links are found and resolved, and
 * which file-name characters are refused. read_index_summaries and knowledge_index_text are tested
 * as the two directions of the same index format.
 */
#include "agent/memory/service/knowledge_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kiv::memory {
namespace {

// Paths compare one slash-separated part at a time, not as whole byte strings. So "a/b.md" comes
// before "a-b.md": its first part "a" is a prefix of "a-b.md", even though '-' sorts before '/'
// bytewise. "A.md" leads because uppercase bytes sort below lowercase.
TEST(KnowledgeText, PathsOrderPartByPart) {
  std::vector<std::string> paths = {"a-b.md", "a/b.md", "b.md", "a/a/z.md", "A.md"};
  std::sort(paths.begin(), paths.end(),
            [](const std::string& x, const std::string& y) { return knowledge_path_less(x, y); });
  EXPECT_EQ(paths, (std::vector<std::string>{"A.md", "a/a/z.md", "a/b.md", "a-b.md", "b.md"}));
}

// The index title is the first non-empty "# " heading anywhere near the top. The first-line title
// counts a heading only on line one. The label uses that first-line heading, or else the stem
// turned into words: hyphens become spaces and each word is capitalised, with underscores kept, so
// "my-notes_v2" gives "My Notes_V2".
TEST(KnowledgeText, Titles) {
  struct Case {
    std::string content, stem, index_title, first_line_title, label;
  } cases[] = {
      {"# MoE\nbody", "moe", "MoE", "MoE", "MoE"},
      {"intro\n\n  # Later Title  \n", "later", "Later Title", "later", "Later"},
      {"#   \nbody", "empty-title", "empty-title", "empty-title", "Empty Title"},
      {"no heading", "my-notes_v2", "my-notes_v2", "my-notes_v2", "My Notes_V2"},
      {"\n\n# Deep\n", "deep", "Deep", "deep", "Deep"},
      {"", "x", "x", "x", "X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(knowledge_index_title(c.content, c.stem), c.index_title) << c.content;
    EXPECT_EQ(knowledge_first_line_title(c.content, c.stem), c.first_line_title) << c.content;
    EXPECT_EQ(knowledge_graph_label(c.content, c.stem), c.label) << c.content;
  }
  // Only the first 20 lines are searched for an index title.
  std::string late(25, '\n');
  EXPECT_EQ(knowledge_index_title(late + "# Too late\n", "stem"), "stem");
}

// Each sample line exercises one reading rule: an optional "- ", a "./" prefix that is dropped,
// percent-decoding, and a separator of em dash, en dash, "--" or "-" with or without spaces.
// Trailing blanks are trimmed and a link with no summary (E) is skipped. A repeated path
// overwrites, so A keeps "later wins".
TEST(KnowledgeText, SummariesAreReadBack) {
  const std::string index =
      "# 知识库目录\n\n"
      "- [A](./a.md) — first summary\n"
      "- [B](./cat/my%20notes.md) – en dash summary  \n"
      "[C](cat/c.md) -- double\n"
      "[D](cat/d.md)-single\n"
      "- [E](./e.md)\n"
      "- [A](./a.md) — later wins\n"
      "[F](%E4%B8%AD.md) — 中文\n";
  const auto summaries = read_index_summaries(index);
  EXPECT_EQ(summaries, (std::map<std::string, std::string>{{"a.md", "later wins"},
                                                           {"cat/my notes.md", "en dash summary"},
                                                           {"cat/c.md", "double"},
                                                           {"cat/d.md", "single"},
                                                           {"中.md", "中文"}}));
}

// Root pages come first with no section heading, then one "## " section per top folder in sorted
// order, so deeper pages such as concepts/deep/x.md sit under "concepts". Link paths are
// percent-encoded, and summaries for pages not listed (gone.md) are dropped. Empty input gives
// only the heading line.
TEST(KnowledgeText, IndexTextIsGeneratedWithSummaries) {
  const std::vector<KnowledgeIndexPage> pages = {
      {"my notes.md", "My Notes"},
      {"concepts/moe.md", "MoE"},
      {"concepts/deep/x.md", "X"},
      {"apps/中.md", "中"},
  };
  const std::map<std::string, std::string> summaries = {{"concepts/moe.md", "mixture of experts"},
                                                        {"gone.md", "stale"}};
  EXPECT_EQ(knowledge_index_text(pages, summaries),
            "# 知识库目录\n\n"
            "- [My Notes](./my%20notes.md)\n\n"
            "## apps\n"
            "- [中](./apps/%E4%B8%AD.md)\n\n"
            "## concepts\n"
            "- [MoE](./concepts/moe.md) — mixture of experts\n"
            "- [X](./concepts/deep/x.md)\n");
  EXPECT_EQ(knowledge_index_text({}, {}), "# 知识库目录\n");
}

// Link targets have angle brackets and surrounding spaces stripped and any "#fragment" cut. Only
// targets ending in .md (any case) are kept. Empty link text still counts, and URLs pass through
// here to be rejected at resolve time. A pure fragment or a .png yields nothing, and an unclosed
// parenthesis yields no link.
TEST(KnowledgeText, LinksAreFound) {
  const std::string text =
      "See [p](../b/page.md#sec), [q](<other file.md>), [r]( KNOWLEDGE/b/Page.MD ),\n"
      "[web](https://x.org/a.md) and [img](pic.png) and [frag](#top) and [](x.md).";
  EXPECT_EQ(find_knowledge_links(text),
            (std::vector<std::string>{"../b/page.md", "other file.md", "KNOWLEDGE/b/Page.MD",
                                      "https://x.org/a.md", "x.md"}));
  EXPECT_TRUE(find_knowledge_links("[broken](a.md").empty());
}

// Targets resolve relative to the linking page "a/p.md". A "knowledge/" prefix or a leading slash
// means the store root, backslashes act as slashes, and "//" and "./" collapse. Percent-decoding
// happens before dot handling. A bare name is looked up in by_name unless it is listed as
// ambiguous, and URLs never resolve.
TEST(KnowledgeText, LinksResolveOnRelativePaths) {
  const std::set<std::string> nodes = {"a/p.md", "b/page.md", "c/only.md", "x/dup.md", "y/dup.md"};
  std::map<std::string, std::string> by_name = {{"p.md", "a/p.md"},
                                                {"page.md", "b/page.md"},
                                                {"only.md", "c/only.md"},
                                                {"dup.md", "x/dup.md"}};
  const std::set<std::string> ambiguous = {"dup.md"};
  struct Case {
    std::string target;
    std::optional<std::string> want;
  } cases[] = {
      {"../b/page.md", "b/page.md"},
      {"knowledge/b/page.md", "b/page.md"},
      {"/b/page.md", "b/page.md"},
      {"..\\b\\page.md", "b/page.md"},
      {"b//./page.md", "b/page.md"},
      {"%2E%2E/b/page.md", "b/page.md"},
      {"only.md", "c/only.md"},
      {"dup.md", std::nullopt},
      {"https://host/b/page.md", std::nullopt},
      {"missing.md", std::nullopt},
      {"../../../../b/page.md", "b/page.md"},  // the bare-name fallback
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_knowledge_link(c.target, "a/p.md", nodes, by_name, ambiguous), c.want)
        << c.target;
  // Leading ".." parts that climb above a relative start are kept ("a/../../b" gives "../b").
  // Above an absolute root they are dropped ("/../a" gives "/a").
  EXPECT_EQ(normalize_knowledge_path("a/../../b//./c"), "../b/c");
  EXPECT_EQ(normalize_knowledge_path("/../a"), "/a");
}

// The loop walks a std::string built from the literal, so its terminating NUL is not tested here.
// The explicit length 3 on the next check keeps the embedded NUL inside the string. Spaces,
// hyphens and non-ASCII bytes are accepted.
TEST(KnowledgeText, RefusedCharacters) {
  for (char c : std::string("<>:\"|?*\x01\x1f"))
    EXPECT_TRUE(is_refused_knowledge_char(c)) << static_cast<int>(c);
  EXPECT_TRUE(has_refused_knowledge_char(std::string("a\0b", 3)));
  EXPECT_FALSE(has_refused_knowledge_char("ok name-中.md"));
}

}  // namespace
}  // namespace kiv::memory
