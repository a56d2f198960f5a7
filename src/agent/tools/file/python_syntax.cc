/*
 * Checker walks the source one logical line at a time. run measures each line's indentation and
 * checks it against a stack of indentation widths. logical_line scans to the end of the statement,
 * tracking brackets, comments, backslash continuations and strings, and string_literal skips
 * quoted text. Between logical lines the checker carries only the indentation stack and whether
 * the last line ended with a colon and so needs an indented block. The first error ends the scan:
 * the scanners store its message in error_, and run returns it.
 */
#include "agent/tools/file/python_syntax.h"

#include <vector>

namespace kiv::file_tools {
namespace {

// Bytes of 0x80 and above count as identifier characters, so a UTF-8 letter right after a keyword
// stops the keyword match.
bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string at_line(std::string message, int line) {
  return message + " (line " + std::to_string(line) + ")";
}

struct Bracket {
  char open;
  int line;
};

// Only called with an opener; anything other than '(' or '[' maps to '}'.
char closer_of(char open) { return open == '(' ? ')' : open == '[' ? ']' : '}'; }

// Statements that need a colon and open a block.
constexpr std::string_view kCompound[] = {"if",    "elif", "else",   "for",     "while", "def",
                                          "class", "try",  "except", "finally", "with"};

// The compound keyword a logical line starts with, or "".
std::string_view compound_keyword(std::string_view line) {
  // After "async " any further spaces and tabs are skipped, so "async   def f():" gives "def".
  if (line.starts_with("async ")) {
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  }
  for (std::string_view kw : kCompound) {
    // The next character must not continue a name: "iffy = 1" is no "if", while "else:" matches
    // "else".
    if (line.starts_with(kw) && (line.size() == kw.size() || !is_ident_char(line[kw.size()])))
      return kw;
  }
  return {};
}

class Checker {
 public:
  explicit Checker(std::string_view src) : src_(src) {}

  std::optional<std::string> run() {
    // A NUL anywhere fails before any other check.
    if (src_.find('\0') != std::string_view::npos)
      return "source code string cannot contain null bytes";
    // The bottom 0 is never popped, since widths are never negative; the stack therefore always
    // has an entry for back().
    indents_.push_back(0);
    size_t pos = 0;
    int line = 1;
    while (pos < src_.size()) {
      // One logical line: physical lines joined by open brackets, backslashes and strings.
      size_t eol = src_.find('\n', pos);
      if (eol == std::string_view::npos) eol = src_.size();
      std::string_view physical = src_.substr(pos, eol - pos);
      size_t indent_end = 0;
      int width = 0;
      while (indent_end < physical.size() &&
             (physical[indent_end] == ' ' || physical[indent_end] == '\t' ||
              physical[indent_end] == '\f')) {
        // A tab advances to the next multiple of 8 (width 3 plus a tab gives 8); a form feed is
        // skipped and adds no width.
        if (physical[indent_end] == '\t')
          width = (width / 8 + 1) * 8;
        else if (physical[indent_end] == ' ')
          ++width;
        ++indent_end;
      }
      std::string_view rest = physical.substr(indent_end);
      // Blank lines, comment-only lines and lines holding just "\r" skip the indentation check and
      // leave expect_block_ as it is.
      if (rest.empty() || rest.front() == '#' || rest.front() == '\r') {
        pos = eol + 1;
        ++line;
        continue;
      }
      if (auto err = indentation(width, line)) return err;
      int start_line = line;
      // Scanning starts after the indentation; `line` comes back as the number of the line after
      // the logical line.
      auto result = logical_line(pos + indent_end, line);
      if (!result) return error_;
      pos = result->end;
      std::string_view kw = compound_keyword(rest);
      // A colon inside brackets does not count, so "if d[1:2]" is still reported as "expected ':'"
      // at its first line.
      if (!kw.empty() && !result->has_top_colon) return at_line("expected ':'", start_line);
      // The block is expected from the trailing colon, not the keyword, so "class A: pass" needs
      // no body.
      expect_block_ = result->ends_with_colon;
      block_line_ = start_line;
    }
    // A header on the last logical line is reported one line below it.
    if (expect_block_) return at_line("expected an indented block", block_line_ + 1);
    return std::nullopt;
  }

 private:
  struct LineResult {
    size_t end;  // offset after the logical line's LF
    bool has_top_colon;
    bool ends_with_colon;
  };

  // With stack [0, 4, 8], width 4 pops 8 and matches, while width 2 pops down to [0] and fails as
  // an unindent. After a colon, the width must exceed the top and is pushed.
  std::optional<std::string> indentation(int width, int line) {
    if (expect_block_) {
      if (width <= indents_.back()) return at_line("expected an indented block", line);
      indents_.push_back(width);
      expect_block_ = false;
      return std::nullopt;
    }
    if (width > indents_.back()) return at_line("unexpected indent", line);
    while (width < indents_.back()) indents_.pop_back();
    if (width != indents_.back())
      return at_line("unindent does not match any outer indentation level", line);
    return std::nullopt;
  }

  // Scans from `pos` to the end of the logical line; advances `line`.
  std::optional<LineResult> logical_line(size_t pos, int& line) {
    std::vector<Bracket> brackets;
    bool top_colon = false;
    char last_significant = 0;
    while (pos < src_.size()) {
      char c = src_[pos];
      // The comment's LF is left for the LF branch, so it can end the logical line.
      if (c == '#') {
        while (pos < src_.size() && src_[pos] != '\n') ++pos;
        continue;
      }
      // Backslash-LF joins lines and counts the line; any other backslash is an ordinary
      // character.
      if (c == '\\' && pos + 1 < src_.size() && src_[pos + 1] == '\n') {
        pos += 2;
        ++line;
        continue;
      }
      // An LF inside open brackets continues the logical line.
      if (c == '\n') {
        ++line;
        ++pos;
        if (brackets.empty()) return LineResult{pos, top_colon, last_significant == ':'};
        continue;
      }
      if (c == '"' || c == '\'') {
        if (!string_literal(pos, line)) return std::nullopt;
        // 'S' stands for a string, so a line ending in a string literal never counts as ending
        // with a colon.
        last_significant = 'S';
        continue;
      }
      if (c == '(' || c == '[' || c == '{') {
        brackets.push_back({c, line});
      } else if (c == ')' || c == ']' || c == '}') {
        if (brackets.empty()) {
          error_ = at_line(std::string("unmatched '") + c + "'", line);
          return std::nullopt;
        }
        if (closer_of(brackets.back().open) != c) {
          std::string msg = std::string("closing parenthesis '") + c +
                            "' does not match opening parenthesis '" + brackets.back().open + "'";
          if (brackets.back().line != line)
            msg += " on line " + std::to_string(brackets.back().line);
          error_ = at_line(msg, line);
          return std::nullopt;
        }
        brackets.pop_back();
      } else if (c == ':' && brackets.empty()) {
        top_colon = true;
      }
      // Whitespace and comments leave last_significant unchanged, so "if x:  # note" still ends
      // with a colon.
      if (c != ' ' && c != '\t' && c != '\r' && c != '\f') last_significant = c;
      ++pos;
    }
    // At the end of the source, the innermost unclosed bracket is reported at the line where it
    // opened.
    if (!brackets.empty()) {
      error_ = at_line(std::string("'") + brackets.back().open + "' was never closed",
                       brackets.back().line);
      return std::nullopt;
    }
    return LineResult{pos, top_colon, last_significant == ':'};
  }

  // Skips the string literal whose opening quote is at `pos`.
  bool string_literal(size_t& pos, int& line) {
    char quote = src_[pos];
    // Three equal quotes start a triple-quoted literal; near the end of the source the shorter
    // substr never matches.
    bool triple = src_.substr(pos, 3) == std::string(3, quote);
    int start_line = line;
    pos += triple ? 3 : 1;
    while (pos < src_.size()) {
      char c = src_[pos];
      // A backslash skips the next character, so an escaped quote does not close the literal; an
      // escaped LF is counted.
      if (c == '\\' && pos + 1 < src_.size()) {
        if (src_[pos + 1] == '\n') ++line;
        pos += 2;
        continue;
      }
      if (c == '\n') {
        if (!triple) {
          error_ = at_line(
              "unterminated string literal (detected at line " + std::to_string(line) + ")", line);
          return false;
        }
        ++line;
        ++pos;
        continue;
      }
      if (c == quote) {
        if (!triple) {
          ++pos;
          return true;
        }
        if (src_.substr(pos, 3) == std::string(3, quote)) {
          pos += 3;
          return true;
        }
      }
      ++pos;
    }
    // The compiler counts the last line that holds text, not the one a final LF opens.
    int last_line = src_.ends_with('\n') ? line - 1 : line;
    // A triple-quoted literal is reported at the line where it opened, with the line reached given
    // in the message; a single-quoted one at the current line.
    if (triple)
      error_ = at_line("unterminated triple-quoted string literal (detected at line " +
                           std::to_string(last_line) + ")",
                       start_line);
    else
      error_ = at_line(
          "unterminated string literal (detected at line " + std::to_string(line) + ")", line);
    return false;
  }

  std::string_view src_;
  std::vector<int> indents_;
  bool expect_block_ = false;
  // The start line of the last header that ended with a colon.
  int block_line_ = 0;
  std::string error_;
};

}  // namespace

std::optional<std::string> check_python_syntax(std::string_view source) {
  return Checker(source).run();
}

}  // namespace kiv::file_tools
