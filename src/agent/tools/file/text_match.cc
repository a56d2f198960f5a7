/*
 * Locates the text an edit replaces in a file's content, adapts the replacement to a tolerant
 * match, and recognises or strips the read tool's line-number gutter. find_match_spans first
 * collects verbatim occurrences. Failing that, build_fuzzy_pattern turns the old text into a list
 * of Elements (blank runs, literal tokens, line feeds), match_at tests that list at one offset,
 * and find_fuzzy picks candidate offsets across the content. trim_outer_newlines and
 * reindent_replacement then reshape the new text for such a match. The gutter helpers split lines
 * differently: looks_like_line_numbered_block splits on every Unicode line break,
 * strip_line_number_prefixes only on LF.
 */
#include "agent/tools/file/text_match.h"

#include <nlohmann/json.hpp>

#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::file_tools {
namespace {

// Only spaces and tabs count as blanks in the file content, while the old text is tokenised with
// the Unicode-aware utf8 helpers.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Also true for an empty text.
bool is_all_space(std::string_view text) { return utf8::strip_space(text).empty(); }


// Removes only LF characters, not other white space.
std::string_view strip_lf(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// The tokens of a line: its pieces between runs of white space (as str.split() cuts them).
std::vector<std::string_view> split_tokens(std::string_view line) {
  // Tokens are cut at code points that utf8::is_space accepts, so no token ever starts with a
  // blank; the matching in match_at depends on this.
  std::vector<std::string_view> tokens;
  size_t pos = utf8::skip_spaces(line, 0);
  while (pos < line.size()) {
    size_t end = pos;
    while (end < line.size()) {
      char32_t cp = 0;
      size_t n = utf8::decode(line, end, cp);
      if (utf8::is_space(cp)) break;
      end += n;
    }
    tokens.push_back(line.substr(pos, end - pos));
    pos = utf8::skip_spaces(line, end);
  }
  return tokens;
}

std::string_view leading_space(std::string_view line) {
  return line.substr(0, utf8::skip_spaces(line, 0));
}

// The whitespace-tolerant form of an old text. Each element is deterministic under greedy
// matching (a token never starts with a blank), so one left-to-right pass decides a match at a
// given start exactly as a backtracking regular expression would.
struct Element {
  // kBlanksAny matches zero or more spaces or tabs, kBlanksSome one or more, kLiteral its exact
  // bytes, and kNewline a single LF.
  enum class Kind { kBlanksAny, kBlanksSome, kLiteral, kNewline } kind;
  // A view into the old text, so a pattern must not outlive the old text it was built from.
  std::string_view literal;
};

std::vector<Element> build_fuzzy_pattern(std::string_view old_text) {
  std::string_view rest = strip_lf(old_text);
  // An old text of only white space gives an empty pattern and so no tolerant match.
  if (is_all_space(rest)) return {};
  std::vector<Element> pattern;
  std::vector<std::string_view> lines = split_lf_lines(rest);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Exactly one LF between lines, so the match must span the same number of lines as the old
    // text.
    if (i > 0) pattern.push_back({Element::Kind::kNewline, {}});
    std::string_view line = lines[i];
    std::vector<std::string_view> tokens = split_tokens(line);
    // A blank line of the old text matches a line holding only blanks.
    if (tokens.empty()) {
      pattern.push_back({Element::Kind::kBlanksAny, {}});
      continue;
    }
    // An unindented first line gets no leading blank run, so its match starts right at the first
    // token, possibly mid-line; for example "  x = 1" gives BlanksAny, "x", BlanksSome, "=",
    // BlanksSome, "1", BlanksAny.
    if (i > 0 || (!line.empty() && is_blank(line.front())))
      pattern.push_back({Element::Kind::kBlanksAny, {}});
    for (size_t t = 0; t < tokens.size(); ++t) {
      // Tokens need at least one blank between them: "a b" matches "a\t\tb" but not "ab".
      if (t > 0) pattern.push_back({Element::Kind::kBlanksSome, {}});
      pattern.push_back({Element::Kind::kLiteral, tokens[t]});
    }
    // Blanks at the end of each line are absorbed into the match.
    pattern.push_back({Element::Kind::kBlanksAny, {}});
  }
  return pattern;
}

// The end of a match of `pattern` starting at `pos`, or npos.
size_t match_at(std::string_view content, size_t pos, const std::vector<Element>& pattern) {
  // Greedy matching without backtracking is exact here because what follows a blank run is a
  // literal that does not start with a blank, an LF, or the end of the pattern.
  for (const Element& e : pattern) {
    switch (e.kind) {
      case Element::Kind::kBlanksAny:
      case Element::Kind::kBlanksSome: {
        size_t start = pos;
        while (pos < content.size() && is_blank(content[pos])) ++pos;
        if (e.kind == Element::Kind::kBlanksSome && pos == start) return std::string_view::npos;
        break;
      }
      case Element::Kind::kLiteral:
        // substr clamps at the end of the content, so too little remaining text simply compares
        // unequal.
        if (content.substr(pos, e.literal.size()) != e.literal) return std::string_view::npos;
        pos += e.literal.size();
        break;
      case Element::Kind::kNewline:
        if (pos >= content.size() || content[pos] != '\n') return std::string_view::npos;
        ++pos;
        break;
    }
  }
  return pos;
}

std::vector<Span> find_fuzzy(std::string_view content, const std::vector<Element>& pattern) {
  std::vector<Span> spans;
  // The pattern is never empty and comes from text that is not all white space, so it holds a
  // literal and this scan stops.
  size_t first_literal = 0;
  while (pattern[first_literal].kind != Element::Kind::kLiteral) ++first_literal;
  // This is false only when an LF precedes the first literal, that is, when the old text begins
  // with a line of blanks.
  bool only_blanks_before = true;
  for (size_t i = 0; i < first_literal; ++i)
    only_blanks_before = only_blanks_before && pattern[i].kind == Element::Kind::kBlanksAny;
  if (!only_blanks_before) {
    // Blank lines lead the pattern: try every character boundary. The pattern opens with a
    // run of blanks, so every start inside one run of blanks reaches the same place: when one
    // fails, the rest of the run fails too (this keeps a long run of blanks linear).
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end = match_at(content, pos, pattern);
      // Every match contains a literal, so end > pos; continuing from end keeps the matches from
      // overlapping.
      if (end != std::string_view::npos && end > pos) {
        spans.push_back({pos, end});
        pos = end;
        continue;
      }
      if (is_blank(content[pos])) {
        while (pos < content.size() && is_blank(content[pos])) ++pos;
        continue;
      }
      // Steps over one whole UTF-8 character so that every tried start lies on a character
      // boundary.
      ++pos;
      while (pos < content.size() && utf8::is_continuation_byte(content[pos])) ++pos;
    }
    return spans;
  }
  // A match starts at its first token or at the start of the run of blanks before it, so the
  // candidates come from that token's occurrences.
  bool leading_blanks = first_literal > 0;
  std::string_view token = pattern[first_literal].literal;
  size_t search = 0;
  size_t find_from = 0;
  while (find_from <= content.size()) {
    // Candidates are the occurrences of the first token.
    size_t hit = content.find(token, find_from);
    if (hit == std::string_view::npos) break;
    size_t start = hit;
    // Backs up over the blanks before the token, but not past the end of the previous match, so
    // the indentation joins the span without overlapping it.
    if (leading_blanks)
      while (start > search && is_blank(content[start - 1])) --start;
    size_t end = match_at(content, start, pattern);
    if (end != std::string_view::npos) {
      spans.push_back({start, end});
      search = end;
      find_from = end;
    } else {
      // A failed candidate moves the search on by one byte; a successful one resumes after the
      // match.
      find_from = hit + 1;
    }
  }
  return spans;
}

// Recognises CR, CRLF as one break, LF, VT, FF, bytes 0x1c to 0x1e, and U+0085, U+2028 and U+2029,
// and reports the byte length of the break.
bool is_line_break_at(std::string_view text, size_t pos, size_t& length) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c == '\r') {
    length = (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    return true;
  }
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
    length = 1;
    return true;
  }
  if (c >= 0x80) {
    char32_t cp = 0;
    size_t n = utf8::decode(text, pos, cp);
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      length = n;
      return true;
    }
  }
  return false;
}

// Lines as str.splitlines() cuts them (every Unicode line break).
std::vector<std::string_view> split_all_line_breaks(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 0;
    if (is_line_break_at(text, pos, len)) {
      lines.push_back(text.substr(start, pos - start));
      pos += len;
      start = pos;
    } else {
      ++pos;
    }
  }
  // A final break adds no empty line: "a\n" gives just "a".
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

MatchResult find_match_spans(std::string_view content, std::string_view old_text) {
  MatchResult result;
  // An empty old text gives no spans, with exact left true.
  if (old_text.empty()) return result;
  size_t pos = content.find(old_text);
  if (pos != std::string_view::npos) {
    while (pos != std::string_view::npos) {
      result.spans.push_back({pos, pos + old_text.size()});
      // The search resumes after each occurrence, so "aa" in "aaaa" gives [0,2) and [2,4).
      pos = content.find(old_text, pos + old_text.size());
    }
    return result;
  }
  // exact is false from here on, even when the pattern is empty and nothing is searched.
  result.exact = false;
  std::vector<Element> pattern = build_fuzzy_pattern(old_text);
  if (!pattern.empty()) result.spans = find_fuzzy(content, pattern);
  return result;
}

std::string trim_outer_newlines(std::string_view old_text, std::string_view new_text,
                                std::string_view content, size_t start, size_t end) {
  auto lead_count = [](std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[n] == '\n') ++n;
    return n;
  };
  auto trail_count = [](std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\n') ++n;
    return n;
  };
  start = std::min(start, content.size());
  // Clamps both offsets into the content and keeps end no earlier than start.
  end = std::min(std::max(end, start), content.size());
  size_t lead = 0;
  // Example: old "\nfoo\n", new "\nbar\n\n", span at a line start and followed by an LF: lead is
  // min(1,1)=1 and trail is min(1,2)=1, giving "bar\n".
  if (start == 0 || content[start - 1] == '\n')
    lead = std::min(lead_count(old_text), lead_count(new_text));
  size_t trail = 0;
  if (end == content.size() || content[end] == '\n')
    trail = std::min(trail_count(old_text), trail_count(new_text));
  // When the cut would consume the whole new text (for example new "\n"), the replacement is
  // empty.
  if (lead + trail >= new_text.size()) return {};
  return std::string(new_text.substr(lead, new_text.size() - lead - trail));
}

std::string reindent_replacement(std::string_view matched_text, std::string_view old_text,
                                 std::string_view new_text) {
  std::string_view old_first = split_lf_lines(strip_lf(old_text)).front();
  std::string_view old_indent = leading_space(old_first);
  // An unindented old text leaves the new text as it is.
  if (old_indent.empty()) return std::string(new_text);
  // The file indent is read from the matched text, whose span includes the blanks before the first
  // token.
  std::string_view file_indent = leading_space(split_lf_lines(matched_text).front());
  if (file_indent == old_indent) return std::string(new_text);
  std::string out;
  std::vector<std::string_view> lines = split_lf_lines(new_text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    std::string_view line = lines[i];
    // Example: old indent "  ", file indent "\t", new line "    y" becomes "\t  y"; blank lines
    // and lines not starting with the old indent are copied unchanged.
    if (!is_all_space(line) && line.starts_with(old_indent)) {
      out.append(file_indent);
      out.append(line.substr(old_indent.size()));
    } else {
      out.append(line);
    }
  }
  return out;
}

bool looks_like_line_numbered_block(std::string_view text) {
  size_t kept = 0;
  std::vector<std::string_view> numbers;
  for (std::string_view line : split_all_line_breaks(text)) {
    if (is_all_space(line)) continue;
    ++kept;
    std::string_view rest = line.substr(utf8::skip_spaces(line, 0));
    size_t bar = rest.find('|');
    // A bar in first position, as in a Markdown row "| a |", is not a gutter.
    if (bar == std::string_view::npos || bar == 0) continue;
    std::string_view digits = rest.substr(0, bar);
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) numbers.push_back(digits);
  }
  if (kept < 2 || numbers.size() < 2) return false;
  // Example: 3 gutters on 5 non-blank lines is 0.6 and passes; 2 on 4 is 0.5 and fails.
  if (static_cast<double>(numbers.size()) / static_cast<double>(kept) < 0.6) return false;
  uint64_t previous = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    std::string_view digits = numbers[i];
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Eighteen decimal digits always fit in uint64_t, so the accumulation below cannot overflow.
    if (digits.size() > 18) return false;  // no file has that many lines
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    // The numbers must be consecutive: 3, 4, 5 passes, while 1 then 3 fails.
    if (i > 0 && value != previous + 1) return false;
    previous = value;
  }
  return true;
}

bool value_looks_like_line_numbered_block(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  return looks_like_line_numbered_block(value.get_ref<const std::string&>());
}

std::optional<std::string> strip_line_number_prefixes(std::string_view text) {
  std::vector<std::string_view> lines = split_lf_lines(text);
  std::string out;
  bool any = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    std::string_view line = lines[i];
    // Lines of only white space are copied unchanged and need no gutter.
    if (is_all_space(line)) {
      out.append(line);
      continue;
    }
    size_t pos = 0;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    size_t digits = pos;
    while (pos < line.size() && is_ascii_digit(line[pos])) ++pos;
    // Each non-blank line needs blanks, at least one digit and "|"; "  12|  x" becomes "  x",
    // keeping the content's own indentation.
    if (pos == digits || pos >= line.size() || line[pos] != '|') return std::nullopt;
    out.append(line.substr(pos + 1));
    any = true;
  }
  if (!any || out == text) return std::nullopt;
  return out;
}

}  // namespace kiv::file_tools
