/*
 * Tests fenced code block handling. A fence is three or more backticks or tildes, optionally
 * indented, and an info string after a backtick fence may not contain a backtick. A block closes
 * only on a line of the same character at least as long as the opener; unclosed blocks leave the
 * text untouched. replace_fenced_blocks passes the info, code and whole block to a callback and
 * splices in its result. transform_outside_fences rewrites only the text between blocks.
 */
#include "common/markdown_fences.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kiv {
namespace {

// Shows what the renderer received: [info|code|block].
std::string show(std::string_view info, std::string_view code, std::string_view block) {
  // The brackets and bars make empty info or code visible in the expected strings.
  return "[" + std::string(info) + "|" + std::string(code) + "|" + std::string(block) + "]";
}

struct FenceCase {
  const char* name;
  const char* text;
  const char* replaced;     // replace_fenced_blocks with show()
  const char* transformed;  // transform_outside_fences with "<" + run + ">"
};

// The code passed on keeps its final newline but not the closing fence. The newlines next to a
// block are not part of the runs given to the transform, so a text that is all blocks gives it
// nothing.
const FenceCase kCases[] = {
    {"plain text", "a\nb", "a\nb", "<a\nb>"},
    {"one block", "x\n```py\nprint(1)\n```\ny", "x\n[py|print(1)\n|```py\nprint(1)\n```]\ny",
     "<x>\n```py\nprint(1)\n```\n<y>"},
    {"unclosed block", "x\n```\ncode\nmore", "x\n```\ncode\nmore", "<x\n```\ncode\nmore>"},
    {"four backticks hold three", "````md\n```\ninner\n```\n````",
     "[md|```\ninner\n```\n|````md\n```\ninner\n```\n````]", "````md\n```\ninner\n```\n````"},
    {"tildes closed by longer tildes", "~~~\n```\nstill code\n~~~~\nafter",
     "[|```\nstill code\n|~~~\n```\nstill code\n~~~~]\nafter",
     "~~~\n```\nstill code\n~~~~\n<after>"},
    {"empty block, indented fence, spaced close", "  ```\n  ```  \nz", "[||  ```\n  ```  ]\nz",
     "  ```\n  ```  \n<z>"},
    {"tilde info keeps backticks and spaces", "~~~ `x` \nc\n~~~", "[ `x` |c\n|~~~ `x` \nc\n~~~]",
     "~~~ `x` \nc\n~~~"},
    {"two runs of two backticks are not fences", "``\ncode\n``", "``\ncode\n``", "<``\ncode\n``>"},
    {"a shorter closing run does not close", "````\na\n```", "````\na\n```", "<````\na\n```>"},
    {"adjacent blocks", "```\na\n```\n```\nb\n```", "[|a\n|```\na\n```]\n[|b\n|```\nb\n```]",
     "```\na\n```\n```\nb\n```"},
};

TEST(MarkdownFences, Table) {
  for (const auto& c : kCases) {
    EXPECT_EQ(replace_fenced_blocks(c.text, show), c.replaced) << c.name;
    EXPECT_EQ(transform_outside_fences(
                  c.text, [](std::string_view run) { return "<" + std::string(run) + ">"; }),
              c.transformed)
        << c.name;
  }
}

TEST(MarkdownFences, BacktickInTheInfoTextOpensNothing) {
  // The first line is ordinary; the bare fence after "code" then opens a block that never
  // closes, so the text stays as it is.
  const std::string text = "``` a`b\ncode\n```";
  EXPECT_EQ(replace_fenced_blocks(text, show), text);
  // The same first line before a real block: only the real block is replaced.
  EXPECT_EQ(replace_fenced_blocks("``` a`b\n```\nc\n```", show), "``` a`b\n[|c\n|```\nc\n```]");
}

TEST(MarkdownFences, TildeBlockIsNotClosedByBackticks) {
  const std::string text = "~~~\ncode\n```\nmore";
  // A backtick line cannot close a tilde block, so the block stays unclosed and nothing changes.
  EXPECT_EQ(replace_fenced_blocks(text, show), text);
}

TEST(MarkdownFences, TransformSeesOnlyOutsideRuns) {
  int calls = 0;
  auto upper = [&](std::string_view run) {
    ++calls;
    std::string s(run);
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  EXPECT_EQ(transform_outside_fences("a\nb\n```\nx\n```\nc", upper), "A\nB\n```\nx\n```\nC");
  // Only the runs "a\nb" and "c" reach the function; the code inside the block never does.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(transform_outside_fences("", upper), "");
}

}  // namespace
}  // namespace kiv
