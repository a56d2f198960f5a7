/*
 * Finds closed fenced code blocks in Markdown and rebuilds the text with either the blocks or the
 * text between them rewritten. scan splits the line list into segments: each closed block, and
 * each run of consecutive ordinary lines between blocks. opening_fence and closes decide where
 * blocks begin and end. Both public functions walk those segments and join their outputs with
 * single line feeds, which restores the separators removed by the split.
 */
#include "common/markdown_fences.h"

#include <optional>
#include <vector>

#include "common/text_util.h"

namespace kiv {
namespace {


struct Fence {
  char ch;
  size_t length;
  std::string_view info;
};

// Example: "  ```cpp" gives ch '`', length 3 and info "cpp", while "``` a`b" opens nothing. Tilde
// fences may have backticks in their info.
std::optional<Fence> opening_fence(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  char ch = line[i];
  size_t run = 0;
  while (i + run < line.size() && line[i + run] == ch) ++run;
  if (run < 3) return std::nullopt;
  std::string_view info = line.substr(i + run);
  if (ch == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  return Fence{ch, run, info};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Both ends are trimmed, so "  ````  " closes a three-backtick fence (4 >= 3), but "```x" and a
// tilde run do not.
bool closes(std::string_view line, const Fence& fence) {
  size_t b = 0, e = line.size();
  while (b < e && is_space(line[b])) ++b;
  while (e > b && is_space(line[e - 1])) --e;
  if (e - b < fence.length) return false;
  for (size_t i = b; i < e; ++i)
    if (line[i] != fence.ch) return false;
  return true;
}

// One piece of the scanned text: a run of ordinary lines, or a closed block.
struct Segment {
  bool block = false;
  size_t first = 0;  // line indexes, inclusive
  size_t last = 0;
  Fence fence{};
};

std::vector<Segment> scan(const std::vector<std::string_view>& lines) {
  std::vector<Segment> segments;
  auto add_ordinary = [&](size_t i) {
    // A run only grows when the next index follows it directly; a block in between starts a new
    // ordinary segment.
    if (!segments.empty() && !segments.back().block && segments.back().last + 1 == i) {
      segments.back().last = i;
    } else {
      segments.push_back(Segment{false, i, i, {}});
    }
  };
  size_t i = 0;
  while (i < lines.size()) {
    auto fence = opening_fence(lines[i]);
    if (fence) {
      size_t j = i + 1;
      while (j < lines.size() && !closes(lines[j], *fence)) ++j;
      // With no closing line, the opener is handled as an ordinary line and scanning resumes at
      // the next line, so a later line can still open a block.
      if (j < lines.size()) {
        segments.push_back(Segment{true, i, j, *fence});
        i = j + 1;
        continue;
      }
    }
    add_ordinary(i);
    ++i;
  }
  return segments;
}

std::string join(const std::vector<std::string_view>& lines, size_t first, size_t last) {
  std::string out;
  for (size_t k = first; k <= last; ++k) {
    if (k > first) out.push_back('\n');
    out.append(lines[k]);
  }
  return out;
}

}  // namespace

std::string replace_fenced_blocks(std::string_view text, const FencedBlockRenderer& render) {
  auto lines = split_lf_lines(text);
  std::string out;
  bool first = true;
  for (const Segment& s : scan(lines)) {
    if (!first) out.push_back('\n');
    first = false;
    if (!s.block) {
      out.append(join(lines, s.first, s.last));
      continue;
    }
    std::string code;
    // Both fence lines are left out and each inner line gets a line feed, so fences on adjacent
    // lines give empty code.
    for (size_t k = s.first + 1; k < s.last; ++k) {
      code.append(lines[k]);
      code.push_back('\n');
    }
    out.append(render(s.fence.info, code, join(lines, s.first, s.last)));
  }
  return out;
}

std::string transform_outside_fences(
    std::string_view text, const std::function<std::string(std::string_view)>& transform) {
  auto lines = split_lf_lines(text);
  std::string out;
  bool first = true;
  for (const Segment& s : scan(lines)) {
    if (!first) out.push_back('\n');
    first = false;
    std::string joined = join(lines, s.first, s.last);
    out.append(s.block ? joined : transform(joined));
  }
  return out;
}

}  // namespace kiv
