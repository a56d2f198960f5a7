/*
 * Pure text helpers for the knowledge base: splitting lines and "/" paths, reading page titles and
 * graph labels, writing the generated index and reading its summary lines back, and finding and
 * resolving Markdown links between pages. Link finding and summary reading share two PCRE2
 * patterns, each compiled once into a function-local static and matched under a match limit. The
 * index writer and the summary reader use the same "](link) — summary" line shape, so summaries
 * kept in the index can be read back when it is rebuilt.
 */
#include "agent/memory/service/knowledge_text.h"

// Must be defined before including pcre2.h to select the 8-bit code-unit API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::memory {
namespace {

// The first line of every generated index, followed by one blank line.
constexpr std::string_view kKnowledgeIndexHeading = "# 知识库目录";
// A heading further down than this many lines is ignored when picking an index title.
constexpr size_t kKnowledgeTitleScanLines = 20;
// Caps the work of each pcre2_match call; a call that hits it returns a negative code, which
// knowledge_matches treats as the end of matches.
constexpr uint32_t kKnowledgeMatchLimit = 1000000;

// Lines split at "\r\n", "\r" and "\n", without their endings.
std::vector<std::string_view> knowledge_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // A "\r\n" pair is one ending, so the '\n' is skipped instead of yielding an empty line; a
    // lone '\r' still ends a line. Example: "a\r\nb\n\nc" gives "a", "b", "", "c".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A final ending adds no empty line after it; empty text gives no lines.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view knowledge_strip(std::string_view text) { return utf8::strip_space(text); }

// A compiled pattern, made once; matching runs under a match limit.
struct KnowledgePattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
};

const KnowledgePattern& knowledge_pattern(bool links) {
  // Compile errors are not reported: a pattern that fails to compile leaves `code` null, and
  // knowledge_matches then yields nothing for it.
  auto compile = [](const char* pattern, uint32_t extra) {
    KnowledgePattern out;
    int error = 0;
    PCRE2_SIZE offset = 0;
    out.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | extra, &error, &offset, nullptr);
    out.context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(out.context, kKnowledgeMatchLimit);
    return out;
  };
  // The summary written after a link on an index line, and a Markdown link to a page.
  static const KnowledgePattern summary =
      compile(R"(\]\(([^)\s]+)\)\s*(?:—|–|--?)\s*(.+?)\s*$)", 0);
  // The capture stops before '#', '<' and '>', so "[x](<a b.md#top>)" captures "a b.md"; caseless
  // so ".MD" counts too.
  static const KnowledgePattern link =
      compile(R"(\[[^\]]*\]\(\s*<?([^)#<>]+?\.md)>?(?:#[^)]*)?\s*\))", PCRE2_CASELESS);
  // Both statics are built on first call, once, with thread-safe initialisation.
  return links ? link : summary;
}

// Every match of `pattern` in `text` (valid UTF-8), with its capture groups.
std::vector<std::vector<std::string>> knowledge_matches(const KnowledgePattern& pattern,
                                                        std::string_view text, bool first_only) {
  std::vector<std::vector<std::string>> out;
  if (!pattern.code) return out;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr), &pcre2_match_data_free);
  size_t pos = 0;
  while (pos <= text.size()) {
    const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               pos, 0, data.get(), pattern.context);
    // No match, a match-limit hit or any other error ends the scan with the matches found so far.
    if (rc <= 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    std::vector<std::string> groups;
    // Group 0, the whole match, is skipped; an unset group still adds an empty string so group
    // positions stay fixed.
    for (int g = 1; g < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) {
        groups.emplace_back();
      } else {
        groups.emplace_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      }
    }
    out.push_back(std::move(groups));
    if (first_only) break;
    // A match is never empty here (each pattern needs "](" at least).
    pos = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
  }
  return out;
}

// Keeps empty parts: "a//b" gives "a", "", "b"; "/x" gives "", "x"; empty text gives one empty
// part.
std::vector<std::string_view> knowledge_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string knowledge_base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The text after the last "/", or all of it when there is none.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool is_refused_knowledge_char(char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      // Bytes 0x80 and above, which make up multi-byte UTF-8 characters, pass because the
      // comparison is unsigned.
      return static_cast<unsigned char>(c) < 0x20;
  }
}

bool has_refused_knowledge_char(std::string_view part) {
  for (char c : part)
    if (is_refused_knowledge_char(c)) return true;
  return false;
}

// Comparing part lists rather than whole strings keeps a folder's pages together: "a" is a prefix
// of "a-b.md" and so sorts first, even though '/' is above '-' in byte order.
bool knowledge_path_less(std::string_view a, std::string_view b) {
  const auto pa = knowledge_parts(a);
  const auto pb = knowledge_parts(b);
  // Byte order of UTF-8 is code-point order.
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::string knowledge_index_title(std::string_view content, std::string_view stem) {
  const auto lines = knowledge_lines(content);
  for (size_t i = 0; i < lines.size() && i < kKnowledgeTitleScanLines; ++i) {
    const std::string_view line = knowledge_strip(lines[i]);
    // "#Title" and "## Sub" do not count; a bare "# " ends the search and gives `stem` rather than
    // looking further.
    if (!line.starts_with("# ")) continue;
    const std::string_view title = knowledge_strip(line.substr(2));
    return std::string(title.empty() ? stem : title);
  }
  return std::string(stem);
}

std::string knowledge_first_line_title(std::string_view content, std::string_view fallback) {
  const auto lines = knowledge_lines(content);
  if (!lines.empty()) {
    // Only the very first line is read, so a page that opens with a blank line gets `fallback`.
    const std::string_view line = knowledge_strip(lines.front());
    if (line.starts_with("# ")) {
      const std::string_view title = knowledge_strip(line.substr(2));
      if (!title.empty()) return std::string(title);
    }
  }
  return std::string(fallback);
}

std::string knowledge_graph_label(std::string_view content, std::string_view stem) {
  // Leading white space, blank lines included, is skipped before the first line is taken.
  const std::string_view body = utf8::lstrip_space(content);
  const size_t end = body.find_first_of("\r\n");
  const std::string_view first = body.substr(0, end);
  if (first.starts_with("# ")) {
    const std::string_view label = knowledge_strip(first.substr(2));
    if (!label.empty()) return std::string(label);
  }
  // A word starts after any non-letter: stem "api-v2beta" becomes "Api V2Beta".
  std::string out(stem);
  bool after_letter = false;
  for (char& c : out) {
    if (c == '-') c = ' ';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    // Bytes of multi-byte characters count as letters, so an ASCII letter right after one is
    // lowercased.
    const bool letter = upper || lower || static_cast<unsigned char>(c) >= 0x80;
    if (upper && after_letter) c = static_cast<char>(c - 'A' + 'a');
    if (lower && !after_letter) c = static_cast<char>(c - 'a' + 'A');
    after_letter = letter;
  }
  return out;
}

std::map<std::string, std::string> read_index_summaries(std::string_view index_text) {
  std::map<std::string, std::string> out;
  // Invalid UTF-8 is repaired first, since PCRE2 compiled in UTF mode rejects an invalid subject.
  const std::string text = utf8::to_valid(index_text);
  for (std::string_view line : knowledge_lines(text)) {
    // Only the first match on a line is used. Example: "- [A](./x%20y.md) — note" maps "x y.md" to
    // "note".
    auto found = knowledge_matches(knowledge_pattern(false), line, true);
    if (found.empty() || found.front().size() < 2) continue;
    const std::string decoded = utf8::to_valid(percent_decode(found.front()[0]));
    std::string_view target = knowledge_strip(decoded);
    // Dropping "./" makes the keys the plain page paths that knowledge_index_text looks summaries
    // up by.
    if (target.starts_with("./")) target.remove_prefix(2);
    if (target.empty()) continue;
    out[std::string(target)] = std::string(knowledge_strip(found.front()[1]));
  }
  return out;
}

std::string knowledge_index_text(const std::vector<KnowledgeIndexPage>& pages,
                                 const std::map<std::string, std::string>& summaries) {
  // Each path part is encoded separately so the "/" separators stay literal in the link.
  auto entry = [&](const KnowledgeIndexPage& page) {
    std::string link = "./";
    bool first = true;
    for (std::string_view part : knowledge_parts(page.rel)) {
      if (!first) link += '/';
      link += percent_encode(part);
      first = false;
    }
    std::string line = "- [" + page.title + "](" + link + ")";
    // A page without a summary, or with an empty one, gets a bare link.
    if (auto it = summaries.find(page.rel); it != summaries.end() && !it->second.empty())
      line += " — " + it->second;
    return line + "\n";
  };
  std::string text = std::string(kKnowledgeIndexHeading) + "\n\n";
  // The std::map orders the sections by category name in byte order, while pages keep their input
  // order inside a section; the pointers refer into `pages`.
  std::map<std::string, std::vector<const KnowledgeIndexPage*>> categories;
  bool any_root = false;
  for (const auto& page : pages) {
    const size_t slash = page.rel.find('/');
    if (slash == std::string::npos) {
      text += entry(page);
      any_root = true;
    } else {
      categories[page.rel.substr(0, slash)].push_back(&page);
    }
  }
  // The blank line after the root's pages is written only when there are any.
  if (any_root) text += "\n";
  for (const auto& [category, members] : categories) {
    text += "## " + category + "\n";
    for (const auto* page : members) text += entry(*page);
    text += "\n";
  }
  // Trimming and adding a single newline drops the blank line after the last section. Example:
  // "a.md" (A) and "c/b.md" (B) give the heading, a blank line, "- [A](./a.md)", a blank line, "##
  // c", "- [B](./c/b.md)".
  return std::string(utf8::rstrip_space(text)) + "\n";
}

std::vector<std::string> find_knowledge_links(std::string_view content) {
  std::vector<std::string> out;
  for (auto& groups : knowledge_matches(knowledge_pattern(true), content, false))
    if (!groups.empty()) out.push_back(std::move(groups[0]));
  return out;
}

std::string normalize_knowledge_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view part : knowledge_parts(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a kept part but never another ".."; with nothing to cancel it is kept in a
      // relative path and dropped in an absolute one: "a/../../b" gives "../b", "/../b" gives
      // "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A path that collapses to nothing, such as "" or "a/..", becomes ".".
  if (out.empty()) out = ".";
  return out;
}

std::optional<std::string> resolve_knowledge_link(std::string_view target_in, std::string_view from,
                                                  const std::set<std::string>& nodes,
                                                  const std::map<std::string, std::string>& by_name,
                                                  const std::set<std::string>& ambiguous_names) {
  // Decoding and trimming happen before any comparison; backslashes become "/" so Windows-style
  // links resolve.
  std::string target(knowledge_strip(utf8::to_valid(percent_decode(target_in))));
  for (char& c : target)
    if (c == '\\') c = '/';
  // Anything with "://" is taken as a web link and never resolves to a page.
  if (target.empty() || target.find("://") != std::string::npos) return std::nullopt;
  std::vector<std::string> candidates;
  if (!target.starts_with('/')) {
    const size_t slash = from.rfind('/');
    const std::string folder(slash == std::string_view::npos ? "" : from.substr(0, slash));
    // From "c/p.md", target "../x.md" gives "c/../x.md", which normalises to "x.md".
    candidates.push_back(folder.empty() ? target : folder + "/" + target);
  }
  std::string_view bare = target;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  // "/knowledge/c/x.md" gives "c/x.md"; a relative target is also tried here as a second
  // candidate, as if written from the root.
  if (bare.starts_with("knowledge/")) bare.remove_prefix(10);
  candidates.emplace_back(bare);
  for (const auto& candidate : candidates) {
    const std::string normal = normalize_knowledge_path(candidate);
    if (nodes.contains(normal)) return normal;
  }
  const std::string name = knowledge_base_name(target);
  // Ambiguity is checked first, so a file name shared by several nodes never resolves by name.
  if (ambiguous_names.contains(name)) return std::nullopt;
  if (auto it = by_name.find(name); it != by_name.end()) return it->second;
  return std::nullopt;
}

}  // namespace kiv::memory
