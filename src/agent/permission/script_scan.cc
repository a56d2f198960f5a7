/*
 * Reads sed scripts and awk programs without running them and reports in a ScriptEffects which
 * files they would write and which commands they would run. sed is read in one pass: SedReader
 * walks command by command, tracking brace depth, recording w/W and s///w files and e commands.
 * Any form it cannot parse gives an unreadable result, which drops everything found so far. awk is
 * first cut into tokens, then scanned for @directives, system(), pipes to and from commands, and
 * print redirections. A string literal is recorded as a command or file; any other expression only
 * sets a dynamic flag. The first form seen of each kind is kept as run_form or write_form.
 */
#include "agent/permission/script_scan.h"

#include <optional>

#include "common/text_util.h"

namespace kiv::permission {
namespace {

// The underscore counts as a letter, so "_x" and "a_b" are single names.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Only `readable` is cleared, so callers see none of the partial findings.
ScriptEffects unreadable() {
  ScriptEffects fx;
  fx.readable = false;
  return fx;
}

// ---- sed ----

class SedReader {
 public:
  explicit SedReader(std::string_view s) : s_(s) {}

  // Each pass reads one command: separators and comments, an optional address or range, '!'
  // negations, the command letter, its arguments, then a required separator.
  ScriptEffects read() {
    int depth = 0;
    while (true) {
      while (i_ < s_.size() && (is_space(s_[i_]) || s_[i_] == '\n' || s_[i_] == ';')) ++i_;
      if (i_ >= s_.size()) break;
      if (s_[i_] == '#') {
        to_line_end();
        continue;
      }
      // address() consumes nothing when there is no address, so the moved cursor tells whether one
      // was read; a range ",addr2" can only follow a first address, as in "1,+3p".
      size_t before = i_;
      if (!address()) return unreadable();
      if (i_ != before) {
        skip_space();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          skip_space();
          if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '~')) {
            ++i_;
            while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
          } else {
            size_t second = i_;
            // The second address must consume something: "1,p" is unreadable.
            if (!address() || i_ == second) return unreadable();
          }
        }
      }
      while (i_ < s_.size() && (s_[i_] == '!' || is_space(s_[i_]))) ++i_;
      if (i_ >= s_.size()) return unreadable();
      char cmd = s_[i_++];
      switch (cmd) {
        case '{':
          ++depth;
          // Skips the end-of-command check, so a block's first command may follow at once, as in
          // "{p}".
          continue;
        case '}':
          // A '}' with no open block makes the script unreadable.
          if (--depth < 0) return unreadable();
          break;
        case '=':
        case 'd':
        case 'D':
        case 'g':
        case 'G':
        case 'h':
        case 'H':
        case 'n':
        case 'N':
        case 'p':
        case 'P':
        case 'x':
        case 'z':
        case 'F':
          break;
        // These take an optional number, as in "q5".
        case 'l':
        case 'L':
        case 'q':
        case 'Q':
          skip_space();
          while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
          break;
        case ':': {
          skip_space();
          size_t start = i_;
          while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != ';' && !is_space(s_[i_])) ++i_;
          if (i_ == start) return unreadable();
          break;
        }
        // The branch label is optional and, unlike ':', ends at a '}' as well.
        case 'b':
        case 't':
        case 'T':
          skip_space();
          while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != ';' && s_[i_] != '}') ++i_;
          break;
        case 'v':
          while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != ';' && s_[i_] != '}') ++i_;
          break;
        case 'a':
        case 'i':
        case 'c':
          // Text to the end of the line; a backslash-newline carries it on.
          skip_space();
          if (i_ < s_.size() && s_[i_] == '\\') {
            ++i_;
            if (i_ < s_.size() && s_[i_] == '\n') ++i_;
          }
          while (i_ < s_.size() && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
          // The text was consumed up to its line break, so the separator check is skipped.
          continue;
        case 'r':
        case 'R':
        case 'w':
        case 'W': {
          skip_space();
          // The file name is the whole rest of the line, ';' included: "w out;p" names the file
          // "out;p". r and R only read, so they are not recorded.
          std::string file = rest_of_line();
          if (file.empty()) return unreadable();
          if (cmd == 'w' || cmd == 'W') note_write(std::string(1, cmd), std::move(file));
          continue;
        }
        case 'e': {
          skip_space();
          std::string command = rest_of_line();
          if (command.empty()) {
            // Without an argument, the command is the pattern space, which cannot be known here.
            fx_.dynamic_commands = true;  // runs the pattern space
          } else {
            fx_.commands.push_back(std::move(command));
          }
          if (fx_.run_form.empty()) fx_.run_form = "e";
          continue;
        }
        case 's': {
          // Reads the delimiter, the regular expression and the replacement, then the flags. A 'w'
          // flag takes the rest of the line as its file and ends the flags.
          if (!delimited_parts(2, true)) return unreadable();
          bool wrote = false;
          while (i_ < s_.size() && !wrote) {
            char f = s_[i_];
            if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
                is_ascii_digit(f)) {
              ++i_;
            } else if (f == 'e') {
              fx_.dynamic_commands = true;
              if (fx_.run_form.empty()) fx_.run_form = "s///e";
              ++i_;
            } else if (f == 'w') {
              ++i_;
              skip_space();
              std::string file = rest_of_line();
              if (file.empty()) return unreadable();
              note_write("s///w", std::move(file));
              wrote = true;
            } else {
              break;
            }
          }
          break;
        }
        case 'y':
          // Both parts of y are plain text, so '[' has no special meaning there.
          if (!delimited_parts(2, false)) return unreadable();
          break;
        default:
          // Unknown command letters make the whole script unreadable instead of being guessed.
          return unreadable();
      }
      skip_space();
      // Only a separator or a comment may follow a command: "p x" is unreadable.
      if (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n' && s_[i_] != '}' && s_[i_] != '#') {
        return unreadable();
      }
    }
    if (depth != 0) return unreadable();
    return fx_;
  }

 private:
  // A line break is excluded because it separates commands.
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  void to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  std::string rest_of_line() {
    size_t start = i_;
    to_line_end();
    return std::string(s_.substr(start, i_ - start));
  }
  // Every file is kept; only the first form is.
  void note_write(std::string form, std::string file) {
    if (fx_.write_form.empty()) fx_.write_form = std::move(form);
    fx_.write_files.push_back(std::move(file));
  }

  // Past a bracket expression starting at i_ ("[/]" does not end a regular expression).
  bool skip_bracket() {
    // A ']' right after '[' or "[^" is literal. Inside, "[:class:]", "[.x.]" and "[=x=]" are
    // skipped up to their own closing pair. In "s/[/]/x/" the '/' in the brackets does not end the
    // expression.
    size_t j = i_ + 1;
    if (j < s_.size() && s_[j] == '^') ++j;
    if (j < s_.size() && s_[j] == ']') ++j;
    while (j < s_.size() && s_[j] != ']') {
      if (s_[j] == '\n') return false;
      if (s_[j] == '[' && j + 1 < s_.size() &&
          (s_[j + 1] == ':' || s_[j + 1] == '.' || s_[j + 1] == '=')) {
        char kind = s_[j + 1];
        size_t close = s_.find(std::string{kind, ']'}, j + 2);
        if (close == std::string_view::npos) return false;
        j = close + 2;
        continue;
      }
      ++j;
    }
    if (j >= s_.size()) return false;
    i_ = j + 1;
    return true;
  }

  // Up to an unescaped `delim`; an unescaped line break ends the part too early. In a regular
  // expression (`regex`) bracket expressions are skipped whole.
  bool to_delimiter(char delim, bool regex) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        // Jumping over the escaped character means "\/" never ends the part; an escape at the very
        // end leaves the loop and fails.
        i_ += 2;
        continue;
      }
      if (c == '\n') return false;
      if (regex && c == '[') {
        if (!skip_bracket()) return false;
        continue;
      }
      ++i_;
      if (c == delim) return true;
    }
    return false;
  }

  // The delimiter at i_, then `parts` parts ended by it (s/a/b/, y/a/b/); the first part of s is
  // a regular expression.
  bool delimited_parts(int parts, bool first_is_regex) {
    // A newline or backslash cannot serve as the delimiter.
    if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
    char delim = s_[i_++];
    for (int k = 0; k < parts; ++k) {
      if (!to_delimiter(delim, first_is_regex && k == 0)) return false;
    }
    return true;
  }

  bool address() {
    // Having no address is not an error; the cursor stays put.
    if (i_ >= s_.size()) return true;
    char c = s_[i_];
    if (is_ascii_digit(c)) {
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
      // The "first~step" form, as in "0~2".
      if (i_ < s_.size() && s_[i_] == '~') {
        ++i_;
        while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') {
      char delim = '/';
      // The custom-delimiter form "\%re%", where the character after the backslash becomes the
      // delimiter.
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
        delim = s_[i_];
      }
      ++i_;
      if (!to_delimiter(delim, true)) return false;
      while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    }
    return true;
  }

  // A view of the caller's script, which must outlive the reader; scan_sed_script keeps it for one
  // call.
  std::string_view s_;
  size_t i_ = 0;
  // Built up during read() and returned only when the whole script parses.
  ScriptEffects fx_;
};

// ---- awk ----

enum class Tok { kName, kString, kRegex, kNumber, kPunct, kNewline, kDirective };

struct Token {
  Tok kind;
  std::string text;  // for strings the decoded value
};

// Names after which an operand follows, so a '/' starts a regular expression, as in "print /x/".
bool is_keyword_before_operand(std::string_view name) {
  return name == "print" || name == "printf" || name == "return" || name == "in" ||
         name == "case" || name == "do" || name == "else";
}

// Whether a "/" after `prev` starts a regular expression rather than a division.
bool regex_allowed(const std::optional<Token>& prev) {
  // After a value, ')', ']', '$', "++" or "--" a '/' is a division ("a / b"). After other
  // punctuation or a newline token, or at the start, it begins a regular expression ("x = /re/").
  if (!prev) return true;
  switch (prev->kind) {
    case Tok::kName:
      return is_keyword_before_operand(prev->text);
    case Tok::kNumber:
    case Tok::kString:
    case Tok::kRegex:
      return false;
    case Tok::kPunct:
      return prev->text != ")" && prev->text != "]" && prev->text != "$" && prev->text != "++" &&
             prev->text != "--";
    default:
      return true;
  }
}

// Returns nullopt for a string or regular expression that is not closed on its line.
std::optional<std::vector<Token>> tokenize_awk(std::string_view p) {
  // Each longer operator comes before the shorter one it starts with, so "**=" is taken whole; a
  // character not listed becomes a one-character token.
  static constexpr std::string_view kPuncts[] = {
      "**=", ">>", "||", "&&", "|&", "==", "!=", "<=", ">=", "++",
      "--",  "+=", "-=", "*=", "/=", "%=", "^=", "**", "!~"};
  std::vector<Token> tokens;
  std::optional<Token> prev;
  size_t i = 0;
  auto push = [&](Tok kind, std::string text) {
    tokens.push_back(Token{kind, std::move(text)});
    // Spaces, comments and line continuations never set `prev`, so they do not change how the next
    // '/' is read.
    prev = tokens.back();
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\\' && i + 1 < p.size() && (p[i + 1] == '\n' || p[i + 1] == '\r')) {
      // A backslash before LF or CRLF joins the lines without a newline token.
      i += p[i + 1] == '\r' && i + 2 < p.size() && p[i + 2] == '\n' ? 3 : 2;
    } else if (c == '\n') {
      push(Tok::kNewline, "\n");
      ++i;
    } else if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < p.size()) {
        char d = p[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\n') return std::nullopt;
        if (d == '\\' && i + 1 < p.size()) {
          char e = p[i + 1];
          // Only \n and \t are decoded; any other escape keeps the character after the backslash,
          // so "\"" gives '"'.
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          i += 2;
          continue;
        }
        value += d;
        ++i;
      }
      if (!closed) return std::nullopt;
      push(Tok::kString, std::move(value));
    } else if (c == '/' && regex_allowed(prev)) {
      size_t start = i++;
      bool closed = false;
      while (i < p.size()) {
        char d = p[i];
        if (d == '\\') {
          i += 2;
        } else if (d == '[') {
          ++i;
          if (i < p.size() && p[i] == '^') ++i;
          if (i < p.size() && p[i] == ']') ++i;
          while (i < p.size() && p[i] != ']' && p[i] != '\n') i += p[i] == '\\' ? 2 : 1;
          if (i < p.size() && p[i] == ']') ++i;
        } else if (d == '\n') {
          return std::nullopt;
        } else if (d == '/') {
          ++i;
          closed = true;
          break;
        } else {
          ++i;
        }
      }
      if (!closed) return std::nullopt;
      // The stored text keeps both slashes.
      push(Tok::kRegex, std::string(p.substr(start, i - start)));
    } else if (is_alpha(c)) {
      size_t start = i;
      while (i < p.size() && (is_alpha(p[i]) || is_ascii_digit(p[i]))) ++i;
      push(Tok::kName, std::string(p.substr(start, i - start)));
    } else if (is_ascii_digit(c) || (c == '.' && i + 1 < p.size() && is_ascii_digit(p[i + 1]))) {
      size_t start = i;
      while (i < p.size() && (is_ascii_digit(p[i]) || is_alpha(p[i]) || p[i] == '.')) ++i;
      push(Tok::kNumber, std::string(p.substr(start, i - start)));
    } else if (c == '@' && i + 1 < p.size() && is_alpha(p[i + 1])) {
      size_t start = i++;
      while (i < p.size() && (is_alpha(p[i]) || is_ascii_digit(p[i]))) ++i;
      push(Tok::kDirective, std::string(p.substr(start, i - start)));
    } else {
      std::string_view match = p.substr(i, 1);
      for (std::string_view candidate : kPuncts) {
        if (p.substr(i).starts_with(candidate)) {
          match = candidate;
          break;
        }
      }
      push(Tok::kPunct, std::string(match));
      i += match.size();
    }
  }
  return tokens;
}

bool ends_statement(const Token& t) {
  // "{" counts too, so a scan of a print statement stops where a block starts.
  return t.kind == Tok::kNewline ||
         (t.kind == Tok::kPunct && (t.text == ";" || t.text == "}" || t.text == "{"));
}

bool is_punct(const std::vector<Token>& tokens, size_t k, std::string_view text) {
  return k < tokens.size() && tokens[k].kind == Tok::kPunct && tokens[k].text == text;
}

// A lone string literal at k: followed by the end of the expression.
bool lone_string_at(const std::vector<Token>& tokens, size_t k) {
  if (k >= tokens.size() || tokens[k].kind != Tok::kString) return false;
  if (k + 1 >= tokens.size()) return true;
  const Token& next = tokens[k + 1];
  return ends_statement(next) || is_punct(tokens, k + 1, ")") || is_punct(tokens, k + 1, "||") ||
         is_punct(tokens, k + 1, "&&");
}

}  // namespace

ScriptEffects scan_sed_script(std::string_view script) { return SedReader(script).read(); }

ScriptEffects scan_awk_program(std::string_view program) {
  std::optional<std::vector<Token>> tokens = tokenize_awk(program);
  // An untokenisable program is unreadable as a whole.
  if (!tokens) return unreadable();
  const std::vector<Token>& t = *tokens;
  ScriptEffects fx;
  auto note_run = [&](std::string_view form) {
    if (fx.run_form.empty()) fx.run_form = std::string(form);
  };
  auto note_command = [&](size_t k) {
    if (k < t.size() && lone_string_at(t, k)) {
      // `print | "sort"` records "sort"; `print | cmd` gives only the dynamic flag.
      fx.commands.push_back(t[k].text);
    } else {
      fx.dynamic_commands = true;
    }
  };
  for (size_t k = 0; k < t.size(); ++k) {
    const Token& tok = t[k];
    if (tok.kind == Tok::kDirective) {
      // Any directive, such as "@include", makes the program depend on other source, and its text
      // becomes the run form.
      fx.includes = true;
      note_run(tok.text);
    } else if (tok.kind == Tok::kName && tok.text == "system" && is_punct(t, k + 1, "(")) {
      note_run("system()");
      // Only system("literal") with nothing else in the parentheses is recorded; system("ls " dir)
      // is dynamic.
      if (k + 3 < t.size() && t[k + 2].kind == Tok::kString && is_punct(t, k + 3, ")")) {
        fx.commands.push_back(t[k + 2].text);
      } else {
        fx.dynamic_commands = true;
      }
    } else if (tok.kind == Tok::kPunct && (tok.text == "|" || tok.text == "|&")) {
      // For `"date" | getline d` the command is the string just before the pipe; a variable there
      // gives the dynamic flag.
      if (k + 1 < t.size() && t[k + 1].kind == Tok::kName && t[k + 1].text == "getline") {
        note_run("| getline");
        if (k > 0 && t[k - 1].kind == Tok::kString) {
          fx.commands.push_back(t[k - 1].text);
        } else {
          fx.dynamic_commands = true;
        }
      } else {
        note_run("print |");
        note_command(k + 1);
      }
    } else if (tok.kind == Tok::kName && (tok.text == "print" || tok.text == "printf")) {
      // Parentheses are tracked, so the '>' in print (a > b) is a comparison. The scan stops at a
      // statement end, an unmatched ')' or the first redirection; ">" and ">>" share one write
      // form.
      int depth = 0;
      for (size_t j = k + 1; j < t.size(); ++j) {
        const Token& u = t[j];
        if (depth == 0 && ends_statement(u)) break;
        if (u.kind != Tok::kPunct) continue;
        if (u.text == "(") {
          ++depth;
        } else if (u.text == ")") {
          if (--depth < 0) break;
        } else if (depth == 0 && (u.text == ">" || u.text == ">>")) {
          if (fx.write_form.empty()) fx.write_form = "print >";
          if (lone_string_at(t, j + 1)) {
            fx.write_files.push_back(t[j + 1].text);
          } else {
            fx.dynamic_writes = true;
          }
          break;
        }
      }
    }
  }
  return fx;
}

}  // namespace kiv::permission
