// The texts of the knowledge base as pure functions: the generated `index.md` with its summary
// lines, page titles and graph labels, and the Markdown links between pages. Safe for concurrent
// use.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::memory {

// Whether `c` may not appear in a knowledge path part or an imported file name: one of
// < > : " | ? * or a control character U+0000 to U+001F.
bool is_refused_knowledge_char(char c);
bool has_refused_knowledge_char(std::string_view part);

// Whether `a` orders before `b` when compared part by part ("/" separated) in code-point order,
// so "a/b.md" comes before "a-b.md".
bool knowledge_path_less(std::string_view a, std::string_view b);

// The title of a page in `index.md`: the text after "# " of the first line among the first 20
// whose trimmed text starts with "# " (trimmed; `stem` when that is empty), else `stem`.
std::string knowledge_index_title(std::string_view content, std::string_view stem);
// The title of a file in the tree listing: the text after "# " of the first line when that line,
// trimmed, starts with "# " (and the rest is not empty), else `fallback`.
std::string knowledge_first_line_title(std::string_view content, std::string_view fallback);
// The label of a page in the link graph: the rest of the first line after leading white space
// when it starts with "# " (trimmed), else `stem` with "-" made a space and each word
// capitalised.
std::string knowledge_graph_label(std::string_view content, std::string_view stem);

// The summaries written in an `index.md`: link target (percent-decoded, trimmed, without a
// leading "./") -> summary of the lines "[Title](target) — summary" (also "–", "--" or "-"); a
// later line for the same target wins.
std::map<std::string, std::string> read_index_summaries(std::string_view index_text);

struct KnowledgeIndexPage {
  std::string rel;  // path relative to the knowledge root, "/" separators
  std::string title;
};

// The generated `index.md` for `pages` (in order): the heading "# 知识库目录", the root's pages,
// then one "## {category}" section per top-level folder in name order; each entry
// "- [{title}](./{percent-encoded path})" followed by " — {summary}" when `summaries` has one.
std::string knowledge_index_text(const std::vector<KnowledgeIndexPage>& pages,
                                 const std::map<std::string, std::string>& summaries);

// The targets of the Markdown links to ".md" pages in `content` (any letter case, optionally in
// angle brackets, optionally with a "#" fragment), as written.
std::vector<std::string> find_knowledge_links(std::string_view content);

// The node a link target of page `from` leads to, resolved on the relative paths alone: the
// target percent-decoded, trimmed, backslashes made "/"; web links lead nowhere; candidates are
// the target against `from`'s folder (unless it starts with "/"), then the target without a
// leading "/" and "knowledge/"; the first whose normalised form is a node wins, else the one node
// with the target's file name when exactly one has it. `by_name` counts nodes per file name.
std::optional<std::string> resolve_knowledge_link(std::string_view target, std::string_view from,
                                                  const std::set<std::string>& nodes,
                                                  const std::map<std::string, std::string>& by_name,
                                                  const std::set<std::string>& ambiguous_names);

// `path` with "." and ".." parts and repeated "/" collapsed (".." above the start is kept).
std::string normalize_knowledge_path(std::string_view path);

}  // namespace kiv::memory
