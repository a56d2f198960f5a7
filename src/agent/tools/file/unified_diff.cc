/*
 * Builds a unified line diff of two texts and rewrites a diff text with a chosen line ending.
 * generate_diff_string splits both texts into Lines, then calls opcodes. opcodes marks the common
 * head and tail as kept, runs myers on the middle to mark the remaining kept lines, and turns the
 * flags into equal and change runs. grouped cuts those runs into hunks with kContext lines of
 * context, and the hunks are written with their headers. patch_text takes such a diff string and
 * ends each line with LF or CRLF.
 */
#include "agent/tools/file/unified_diff.h"

#include <algorithm>
#include <vector>

namespace kiv::file_tools {
namespace {

// Number of unchanged lines shown before and after each change.
constexpr int kContext = 3;
// Beyond this many differing lines the middle part is reported as one replacement: the trace of
// the line diff grows with the square of the distance.
constexpr int kMaxEditDistance = 2000;

// Equality includes the newline flag, so a last line without LF differs from the same text with
// one.
struct Line {
  std::string_view text;
  bool newline = true;  // only a last line may lack its LF

  bool operator==(const Line&) const = default;
};

// "a\nb" gives {a, LF} and {b, no LF}; "a\n" gives one line, and "" gives none.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(start), false});
      break;
    }
    lines.push_back({text.substr(start, nl - start), true});
    start = nl + 1;
  }
  return lines;
}

enum class Tag { kEqual, kChange };

// Half-open line ranges: old lines [i1, i2) and new lines [j1, j2).
struct Opcode {
  Tag tag;
  int i1, i2, j1, j2;
};

// Edit steps of a minimal diff of a[lo_a, hi_a) and b[lo_b, hi_b) (Myers), as a bool per step:
// for each old line whether it is kept, for each new line whether it is kept. Answers false when
// the distance is over the limit.
bool myers(const std::vector<Line>& a, const std::vector<Line>& b, int lo_a, int hi_a, int lo_b,
           int hi_b, std::vector<char>& keep_a, std::vector<char>& keep_b) {
  const int n = hi_a - lo_a;
  const int m = hi_b - lo_b;
  // Capped so that the trace cannot grow beyond roughly kMaxEditDistance squared entries.
  const int max_d = std::min(n + m, kMaxEditDistance);
  std::vector<std::vector<int>> trace;  // trace[d][k + d] = furthest x on diagonal k
  auto snake = [&](int x, int y) {
    while (x < n && y < m && a[lo_a + x] == b[lo_b + y]) ++x, ++y;
    return x;
  };
  int final_d = -1;
  for (int d = 0; d <= max_d && final_d < 0; ++d) {
    // v holds d's furthest x for each diagonal k in -d..d, stored at index k + d.
    std::vector<int> v(2 * d + 1, 0);
    for (int k = -d; k <= d; k += 2) {
      int x;
      if (d == 0) {
        x = 0;
      } else {
        const std::vector<int>& prev = trace[d - 1];
        auto at = [&](int kk) { return prev[kk + d - 1]; };
        // Moves down (an insertion, from diagonal k+1) or right (a deletion, from diagonal k-1),
        // whichever earlier path reached further.
        if (k == -d || (k != d && at(k - 1) < at(k + 1)))
          x = at(k + 1);
        else
          x = at(k - 1) + 1;
      }
      // Follows the diagonal while the lines are equal; y is always x - k.
      x = snake(x, x - k);
      v[k + d] = x;
      // Both texts are used up, so the outer loop stops after this d.
      if (x >= n && x - k >= m) final_d = d;
    }
    trace.push_back(std::move(v));
  }
  // The keep flags stay as they were, so the whole middle is reported as changed.
  if (final_d < 0) return false;
  // Walks back from the end, marking each diagonal of equal lines as kept.
  int x = n, y = m;
  for (int d = final_d; d > 0; --d) {
    const std::vector<int>& prev = trace[d - 1];
    auto at = [&](int kk) { return prev[kk + d - 1]; };
    const int k = x - y;
    const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
    const int prev_k = down ? k + 1 : k - 1;
    const int prev_x = at(prev_k);
    // The step leaves (prev_x, prev_y) with one insertion (down) or deletion, then follows the
    // diagonal of kept lines to (x, y).
    const int mid_x = down ? prev_x : prev_x + 1;
    while (x > mid_x) {
      --x, --y;
      keep_a[lo_a + x] = keep_b[lo_b + y] = 1;
    }
    x = prev_x;
    y = prev_x - prev_k;
  }
  // The diagonal from the origin at d = 0.
  while (x > 0 && y > 0) {
    --x, --y;
    keep_a[lo_a + x] = keep_b[lo_b + y] = 1;
  }
  return true;
}

std::vector<Opcode> opcodes(const std::vector<Line>& a, const std::vector<Line>& b) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  std::vector<char> keep_a(n, 0), keep_b(m, 0);
  int lo = 0;
  while (lo < n && lo < m && a[lo] == b[lo]) keep_a[lo] = keep_b[lo] = 1, ++lo;
  int hi_a = n, hi_b = m;
  // The common tail stops at lo, so it never overlaps the head.
  while (hi_a > lo && hi_b > lo && a[hi_a - 1] == b[hi_b - 1]) {
    --hi_a, --hi_b;
    keep_a[hi_a] = keep_b[hi_b] = 1;
  }
  // When the texts are too far apart for a minimal diff, the middle stays one replacement.
  (void)myers(a, b, lo, hi_a, lo, hi_b, keep_a, keep_b);
  std::vector<Opcode> codes;
  int i = 0, j = 0;
  // Runs where both sides are kept become equal opcodes; otherwise the deletions and insertions up
  // to the next kept pair form a single change.
  while (i < n || j < m) {
    if (i < n && j < m && keep_a[i] && keep_b[j]) {
      int i0 = i, j0 = j;
      while (i < n && j < m && keep_a[i] && keep_b[j]) ++i, ++j;
      codes.push_back({Tag::kEqual, i0, i, j0, j});
    } else {
      int i0 = i, j0 = j;
      while (i < n && !keep_a[i]) ++i;
      while (j < m && !keep_b[j]) ++j;
      codes.push_back({Tag::kChange, i0, i, j0, j});
    }
  }
  return codes;
}

std::vector<std::vector<Opcode>> grouped(std::vector<Opcode> codes) {
  std::vector<std::vector<Opcode>> groups;
  if (codes.empty()) return groups;
  // Leading unchanged lines are trimmed to the last kContext.
  if (codes.front().tag == Tag::kEqual) {
    Opcode& c = codes.front();
    c.i1 = std::max(c.i1, c.i2 - kContext);
    c.j1 = std::max(c.j1, c.j2 - kContext);
  }
  // Trailing unchanged lines are trimmed to the first kContext.
  if (codes.back().tag == Tag::kEqual) {
    Opcode& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + kContext);
    c.j2 = std::min(c.j2, c.j1 + kContext);
  }
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    // An equal run longer than 2*kContext splits hunks: for old lines [5,15), [5,8) closes one
    // hunk and [12,15) opens the next.
    if (c.tag == Tag::kEqual && c.i2 - c.i1 > 2 * kContext) {
      group.push_back({Tag::kEqual, c.i1, std::min(c.i2, c.i1 + kContext), c.j1,
                       std::min(c.j2, c.j1 + kContext)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - kContext);
      c.j1 = std::max(c.j1, c.j2 - kContext);
    }
    group.push_back(c);
  }
  // A leftover group of only unchanged lines is dropped.
  if (!group.empty() && !(group.size() == 1 && group.front().tag == Tag::kEqual))
    groups.push_back(std::move(group));
  return groups;
}

// An empty range reports the line before it (lo); otherwise the 1-based first line.
int range_start(int lo, int hi) { return hi - lo == 0 ? lo : lo + 1; }

// Example: one line at lo=4 gives "5", three lines give "5,3", and an empty range at 4 gives
// "4,0".
std::string format_range(int lo, int hi) {
  int length = hi - lo;
  if (length == 1) return std::to_string(lo + 1);
  return std::to_string(range_start(lo, hi)) + "," + std::to_string(length);
}

void emit(std::string& out, char prefix, const Line& line) {
  out.push_back('\n');
  out.push_back(prefix);
  out.append(line.text);
  // A last line without LF is followed by the standard no-newline marker line.
  if (!line.newline) out.append("\n\\ No newline at end of file");
}

}  // namespace

DiffRecord generate_diff_string(std::string_view old_content, std::string_view new_content) {
  DiffRecord record;
  if (old_content == new_content) return record;
  std::vector<Line> a = split_lines(old_content);
  std::vector<Line> b = split_lines(new_content);
  auto groups = grouped(opcodes(a, b));
  if (groups.empty()) return record;
  // The diff has no trailing LF; each emitted line begins with its own LF.
  std::string out = "--- original\n+++ modified";
  for (const auto& group : groups) {
    const Opcode& first = group.front();
    const Opcode& last = group.back();
    // The start of the first hunk's new-side range, context lines included.
    if (!record.first_changed_line) record.first_changed_line = range_start(first.j1, last.j2);
    out +=
        "\n@@ -" + format_range(first.i1, last.i2) + " +" + format_range(first.j1, last.j2) + " @@";
    for (const Opcode& c : group) {
      if (c.tag == Tag::kEqual) {
        for (int i = c.i1; i < c.i2; ++i) emit(out, ' ', a[i]);
      } else {
        for (int i = c.i1; i < c.i2; ++i) emit(out, '-', a[i]);
        for (int j = c.j1; j < c.j2; ++j) emit(out, '+', b[j]);
      }
    }
  }
  record.diff = std::move(out);
  return record;
}

std::string patch_text(std::string_view diff, LineEnding ending) {
  std::string out;
  if (diff.empty()) return out;
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Uses <= so the last piece is kept; the output of generate_diff_string has no trailing LF, so
  // each piece is one line.
  while (start <= diff.size()) {
    size_t nl = diff.find('\n', start);
    if (nl == std::string_view::npos) nl = diff.size();
    lines.push_back(diff.substr(start, nl - start));
    start = nl + 1;
  }
  bool in_hunk = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    out.append(line);
    if (line.starts_with("@@")) in_hunk = true;
    // Only hunk body lines take CRLF; file headers, "@@" lines and "\" marker lines keep LF.
    bool content = in_hunk && !line.starts_with("@@") && !line.starts_with("\\");
    // A body line followed by the no-newline marker lacked a line ending in the file, so it gets
    // only the LF that separates it from the marker.
    bool before_marker = i + 1 < lines.size() && lines[i + 1].starts_with("\\");
    out.append(content && !before_marker && ending == LineEnding::kCrlf ? "\r\n" : "\n");
  }
  return out;
}

}  // namespace kiv::file_tools
