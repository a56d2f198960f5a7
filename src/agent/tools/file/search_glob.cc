/*
 * Glob handling for file filters and name search. expand_glob_braces turns "{a,b}" groups into a
 * capped, deduplicated list of alternatives. glob_escapes_to_classes rewrites backslash escapes
 * into one-member bracket classes. wildcard_match matches "*", "?" and bracket classes over code
 * points. matches_file_glob takes the expanded list: a pattern without "/" tests the file name,
 * and one with "/" goes segment by segment through a table that treats "**" as any number of whole
 * segments.
 */
#include "agent/tools/file/search_glob.h"

#include <optional>
#include <unordered_set>

#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::file_tools {

namespace {

// The end (index of the closing "]") of the bracket class opening at `open`, or npos when the
// "[" opens none and is an ordinary character. The first member may be "]"; a leading "!" or "^"
// is not a member.
size_t bracket_class_end(std::string_view text, size_t open) {
  // Example: for "[]a]" the "]" right after the "[" is a member, so the class closes at index 3;
  // "[!]" finds no later "]" and returns npos.
  size_t j = open + 1;
  if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
  if (j < text.size() && text[j] == ']') ++j;
  size_t close = text.find(']', j);
  return close;
}

struct BraceGroup {
  size_t open = 0;
  size_t close = 0;
  std::vector<size_t> commas;
};

// The first brace group, scanning from the left, that closes and holds a comma.
std::optional<BraceGroup> first_brace_group(std::string_view text) {
  // Open braces form a stack, and each comma belongs to the innermost one. "{a,{b,c}}" therefore
  // returns the inner group first (open 3, close 7), giving "{a,b}" and "{a,c}", which are
  // expanded again later.
  std::vector<BraceGroup> open_groups;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash hides the next character, so "\{" opens no group.
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      // Braces and commas inside a bracket class are literal.
      size_t end = bracket_class_end(text, i);
      if (end != std::string_view::npos) i = end;
    } else if (c == '{') {
      open_groups.push_back(BraceGroup{i, 0, {}});
    } else if (c == ',' && !open_groups.empty()) {
      open_groups.back().commas.push_back(i);
    } else if (c == '}' && !open_groups.empty()) {
      BraceGroup group = std::move(open_groups.back());
      open_groups.pop_back();
      // A group without a comma, such as "{a}", stays literal, and the scan goes on.
      if (!group.commas.empty()) {
        group.close = i;
        return group;
      }
    }
  }
  return std::nullopt;
}

// One element of a parsed wildcard.
struct Token {
  // A literal code point, "?", "*", or a bracket class.
  enum class Kind { kLiteral, kAnyOne, kAnyRun, kClass } kind = Kind::kLiteral;
  char32_t cp = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass members (single ones as a-a)

  bool matches(char32_t c) const {
    switch (kind) {
      case Kind::kLiteral:
        return c == cp;
      case Kind::kAnyOne:
        return true;
      case Kind::kClass: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) {
          if (c >= lo && c <= hi) {
            in = true;
            break;
          }
        }
        // Comparing in with negated flips the answer for "[!...]".
        return in != negated;
      }
      // kAnyRun is handled by wildcard_match itself and is never tested against a character.
      case Kind::kAnyRun:
        return false;
    }
    return false;
  }
};

// Matching works on code points, so "?" takes a whole multi-byte character such as "é".
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += utf8::decode(text, i, cp);
    out.push_back(cp);
  }
  return out;
}

std::vector<Token> parse_wildcard(std::string_view pattern) {
  const std::vector<char32_t> p = code_points(pattern);
  std::vector<Token> tokens;
  for (size_t i = 0; i < p.size(); ++i) {
    Token t;
    if (p[i] == U'*') {
      // A run of "*" collapses into one token.
      if (!tokens.empty() && tokens.back().kind == Token::Kind::kAnyRun) continue;
      t.kind = Token::Kind::kAnyRun;
    } else if (p[i] == U'?') {
      t.kind = Token::Kind::kAnyOne;
    } else if (p[i] == U'[') {
      size_t j = i + 1;
      // Unlike bracket_class_end, only "!" negates here; a "^" is an ordinary member.
      if (j < p.size() && p[j] == U'!') ++j;
      if (j < p.size() && p[j] == U']') ++j;
      while (j < p.size() && p[j] != U']') ++j;
      if (j >= p.size()) {
        t.cp = U'[';  // no closing bracket: an ordinary character
      } else {
        t.kind = Token::Kind::kClass;
        size_t k = i + 1;
        if (p[k] == U'!') {
          t.negated = true;
          ++k;
        }
        while (k < j) {
          // "a-z" is a range; a reversed one such as "z-a" is dropped, and a "-" first or last is
          // a member, so "[a-]" holds a and -.
          if (k + 2 < j && p[k + 1] == U'-') {
            if (p[k] <= p[k + 2]) t.ranges.emplace_back(p[k], p[k + 2]);
            k += 3;
          } else {
            t.ranges.emplace_back(p[k], p[k]);
            ++k;
          }
        }
        i = j;
      }
    } else {
      // Every other code point, a backslash included, is a literal.
      t.cp = p[i];
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Whether the pattern segments match the path segments, "**" standing for zero or more whole
// segments. Table-driven rather than backtracking: a filter with many "**" segments costs
// pattern x path steps, never an exponential search.
bool segments_match(const std::vector<std::string_view>& pattern,
                    const std::vector<std::string_view>& path) {
  // Filled from the last pattern segment backwards.
  const size_t n = path.size();
  // next[si]: whether the pattern segments after the current one match path[si..].
  std::vector<char> next(n + 1, 0);
  next[n] = 1;
  std::vector<char> cur(n + 1, 0);
  for (size_t pi = pattern.size(); pi-- > 0;) {
    // For "**", cur[si] is true when the rest matches from some index sj >= si, which is a suffix
    // OR over next.
    if (pattern[pi] == "**") {
      char any = 0;
      for (size_t si = n + 1; si-- > 0;) {
        any = any || next[si];
        cur[si] = any;
      }
    } else {
      // A plain segment must consume one path segment, so it cannot match at the end of the path.
      cur[n] = 0;
      for (size_t si = 0; si < n; ++si)
        cur[si] = next[si + 1] && wildcard_match(pattern[pi], path[si]);
    }
    next.swap(cur);
  }
  return next[0] != 0;
}

// There is always at least one segment, and empty ones are kept: "a//b" gives a, "", b, and a
// leading "/" gives an empty first segment.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// Expands one group at a time from a stack; alternatives are pushed in reverse so the output keeps
// left-to-right order, and "*.{ts,tsx}" gives "*.ts", "*.tsx". Empty alternatives are kept:
// "a{,b}" gives "a", "ab".
Result<std::vector<std::string>> expand_glob_braces(std::string_view pattern) {
  std::vector<std::string> finished;
  std::vector<std::string> pending{std::string(pattern)};  // a stack: back is next
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    auto group = first_brace_group(current);
    if (!group) {
      finished.push_back(std::move(current));
      continue;
    }
    std::vector<std::string> alternatives;
    size_t start = group->open + 1;
    std::vector<size_t> ends = group->commas;
    ends.push_back(group->close);
    const std::string prefix = current.substr(0, group->open);
    const std::string suffix = current.substr(group->close + 1);
    for (size_t end : ends) {
      alternatives.push_back(prefix + current.substr(start, end - start) + suffix);
      start = end + 1;
    }
    // The cap counts finished, pending and new strings together, so it fails as soon as the
    // expansion could exceed it.
    if (finished.size() + pending.size() + alternatives.size() > MAX_GLOB_ALTERNATIVES) {
      return fail(ErrorCode::kInvalidArgument,
                  "file_glob exceeds 256 expanded alternatives; use a narrower filter");
    }
    for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it) {
      pending.push_back(std::move(*it));
    }
  }
  // Duplicates are dropped, keeping the first: "{a,a}" gives one "a".
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& p : finished) {
    if (seen.insert(p).second) unique.push_back(std::move(p));
  }
  return unique;
}

// Turns "\*", "\?", "\[" and "\]" into one-member classes, because the wildcard parser has no
// escapes, so "\*.txt" becomes "[*].txt". Any other escaped character just loses its backslash,
// and a final lone backslash is kept.
std::string glob_escapes_to_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    char next = pattern[++i];
    switch (next) {
      case '[':
        out += "[[]";
        break;
      case ']':
        out += "[]]";
        break;
      case '*':
        out += "[*]";
        break;
      case '?':
        out += "[?]";
        break;
      default:
        out.push_back(next);
    }
  }
  return out;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  const std::vector<Token> tokens = parse_wildcard(pattern);
  const std::vector<char32_t> s = code_points(text);
  // Greedy matching with a return point at the last "*": enough because "*" is the only token
  // that matches a variable length.
  size_t ti = 0, si = 0;
  // Example "a*c" against "abc": a matches, the "*" records a return point, c fails on b, the star
  // takes b, and then c matches.
  size_t star_ti = std::string::npos, star_si = 0;
  while (si < s.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Token::Kind::kAnyRun) {
      star_ti = ti++;
      star_si = si;
    } else if (ti < tokens.size() && tokens[ti].matches(s[si])) {
      ++ti;
      ++si;
    } else if (star_ti != std::string::npos) {
      // Retry after the last "*", letting it absorb one more character.
      ti = star_ti + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::Kind::kAnyRun) ++ti;
  // Trailing "*" tokens match empty text; an empty pattern matches only empty text.
  return ti == tokens.size();
}

bool matches_file_glob(std::string_view rel_path, const std::vector<std::string>& patterns) {
  size_t slash = rel_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  std::optional<std::vector<std::string_view>> path_segments;
  for (const auto& pattern : patterns) {
    if (pattern.find('/') == std::string::npos) {
      if (wildcard_match(pattern, name)) return true;
      continue;
    }
    if (!path_segments) path_segments = split_segments(rel_path);
    if (segments_match(split_segments(pattern), *path_segments)) return true;
  }
  return false;
}

// Case folding through ascii_lower, used by the name search and by the truth test.
std::string fold_case(std::string_view text) { return ascii_lower(text); }

}  // namespace kiv::file_tools
