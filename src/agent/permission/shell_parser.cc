#include "agent/permission/shell_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <utility>

#include "common/environment.h"
#include "common/text_util.h"

namespace kiv::permission {
namespace {

// Deeper nesting than any command a person writes; past it the line is refused rather than
// followed, which also bounds the recursion.
constexpr int kMaxDepth = 40;
// Brace expansion beyond this many words is not followed either ({1..100000}).
constexpr size_t kMaxBraceWords = 256;

// Parse failures unwind the recursive descent; parse_command_line turns them into an error.
struct ParseError {
  std::string message;
};

[[noreturn]] void fail_parse(std::string message) { throw ParseError{std::move(message)}; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_meta(char c) {
  return c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')';
}
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_ascii_digit(c); }

bool is_valid_name(std::string_view s) {
  if (s.empty() || !is_name_start(s.front())) return false;
  return std::all_of(s.begin(), s.end(), is_name_char);
}

constexpr std::string_view kRedirectionOps[] = {"&>>", "&>", "<<<", "<<-", "<<", "<>",
                                                "<&",  ">>", ">|",  ">&",  "<",  ">"};
constexpr std::string_view kControlOps[] = {";;&", ";;", ";&", ";", "&&", "||", "|&", "|", "&"};

bool is_prefix_keyword(std::string_view w) {
  return w == "!" || w == "if" || w == "then" || w == "elif" || w == "else" || w == "do" ||
         w == "while" || w == "until" || w == "{" || w == "time" || w == "coproc";
}

// Builtins whose arguments name variables they set.
bool is_assigning_builtin(std::string_view w) {
  return w == "declare" || w == "typeset" || w == "local" || w == "export" || w == "readonly" ||
         w == "read" || w == "mapfile" || w == "readarray" || w == "getopts" || w == "unset" ||
         w == "let" || w == "printf";
}

// Pattern characters that make the shell match file names: * and ?, and [ with a later ].
bool has_pattern(std::string_view text) {
  if (text.find_first_of("*?") != std::string_view::npos) return true;
  size_t open = text.find('[');
  return open != std::string_view::npos && text.find(']', open + 1) != std::string_view::npos;
}

void finalize(ShellWord& word) {
  word.text.clear();
  word.glob = false;
  for (const WordPart& part : word.parts) {
    if (part.kind == WordPartKind::kLiteral) {
      word.text += part.text;
      if (!part.quoted && has_pattern(part.text)) word.glob = true;
    } else {
      word.text += part.source;
    }
    if (part.quoted) word.quoted = true;
  }
}

class WordBuilder {
 public:
  bool empty() const { return word_.parts.empty(); }

  void literal(std::string_view text, bool quoted) {
    if (!word_.parts.empty()) {
      WordPart& last = word_.parts.back();
      if (last.kind == WordPartKind::kLiteral && last.quoted == quoted) {
        last.text.append(text);
        last.source.append(text);
        return;
      }
    }
    word_.parts.push_back(
        WordPart{WordPartKind::kLiteral, std::string(text), std::string(text), quoted});
  }
  void literal(char c, bool quoted) { literal(std::string_view(&c, 1), quoted); }

  void part(WordPartKind kind, std::string text, std::string source, bool quoted) {
    word_.parts.push_back(WordPart{kind, std::move(text), std::move(source), quoted});
  }

  ShellWord finish() {
    finalize(word_);
    return std::move(word_);
  }

 private:
  ShellWord word_;
};

// ---- Brace expansion ----

// One character of a word, or a whole non-literal part. Only unquoted literal characters ("meta")
// take part in brace syntax.
struct Atom {
  char c = 0;
  bool quoted = false;
  int part = -1;  // index of a non-literal part; kEmptyQuoted marks a quoted empty string
};
constexpr int kEmptyQuoted = -2;

bool is_meta_atom(const Atom& a, char c) { return a.part == -1 && !a.quoted && a.c == c; }

std::vector<Atom> to_atoms(const ShellWord& word) {
  std::vector<Atom> atoms;
  for (size_t i = 0; i < word.parts.size(); ++i) {
    const WordPart& p = word.parts[i];
    if (p.kind != WordPartKind::kLiteral) {
      atoms.push_back(Atom{0, p.quoted, static_cast<int>(i)});
    } else if (p.text.empty()) {
      atoms.push_back(Atom{0, true, kEmptyQuoted});
    } else {
      for (char c : p.text) atoms.push_back(Atom{c, p.quoted, -1});
    }
  }
  return atoms;
}

ShellWord from_atoms(const std::vector<Atom>& atoms, const ShellWord& source) {
  WordBuilder b;
  for (const Atom& a : atoms) {
    if (a.part == -1) {
      b.literal(a.c, a.quoted);
    } else if (a.part == kEmptyQuoted) {
      b.literal("", true);
    } else {
      const WordPart& p = source.parts[static_cast<size_t>(a.part)];
      b.part(p.kind, p.text, p.source, p.quoted);
    }
  }
  return b.finish();
}

bool parse_int(std::string_view s, long& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || s.size() > 12) return false;
  long v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (!is_ascii_digit(s[k])) return false;
    v = v * 10 + (s[k] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

// The words of a sequence expression ("1..3", "a..e", "01..10..2"), or nullopt when `body` is
// not one. Sets `overflow` when it would produce too many words.
std::optional<std::vector<std::string>> sequence_words(std::string_view body, bool& overflow) {
  size_t dots = body.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view first = body.substr(0, dots);
  std::string_view rest = body.substr(dots + 2);
  std::string_view last = rest;
  long step = 1;
  size_t dots2 = rest.find("..");
  if (dots2 != std::string_view::npos) {
    last = rest.substr(0, dots2);
    if (!parse_int(rest.substr(dots2 + 2), step)) return std::nullopt;
    if (step == 0) step = 1;
  }
  std::vector<std::string> words;
  long a = 0;
  long z = 0;
  if (parse_int(first, a) && parse_int(last, z)) {
    size_t width = 0;
    auto padded = [](std::string_view s) {
      std::string_view digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
      return digits.size() > 1 && digits[0] == '0';
    };
    if (padded(first) || padded(last)) width = std::max(first.size(), last.size());
    long count = (std::labs(z - a) / std::labs(step)) + 1;
    if (count > static_cast<long>(kMaxBraceWords)) {
      overflow = true;
      return words;
    }
    long inc = z >= a ? std::labs(step) : -std::labs(step);
    for (long v = a, i = 0; i < count; v += inc, ++i) {
      std::string s = std::to_string(std::labs(v));
      while (s.size() + (v < 0 ? 1 : 0) < width) s.insert(s.begin(), '0');
      if (v < 0) s.insert(s.begin(), '-');
      words.push_back(std::move(s));
    }
    return words;
  }
  if (first.size() == 1 && last.size() == 1 && std::isalpha(static_cast<unsigned char>(first[0])) &&
      std::isalpha(static_cast<unsigned char>(last[0]))) {
    long inc = last[0] >= first[0] ? std::labs(step) : -std::labs(step);
    for (long v = first[0]; inc > 0 ? v <= last[0] : v >= last[0]; v += inc) {
      words.emplace_back(1, static_cast<char>(v));
    }
    return words;
  }
  return std::nullopt;
}

void expand_atoms(const std::vector<Atom>& atoms, std::vector<std::vector<Atom>>& out,
                  bool& overflow) {
  if (overflow) return;
  for (size_t open = 0; open < atoms.size(); ++open) {
    if (!is_meta_atom(atoms[open], '{')) continue;
    if (open > 0 && is_meta_atom(atoms[open - 1], '$')) continue;
    int depth = 0;
    std::vector<size_t> commas;
    size_t close = 0;
    for (size_t j = open + 1; j < atoms.size() && close == 0; ++j) {
      if (is_meta_atom(atoms[j], '{')) {
        ++depth;
      } else if (is_meta_atom(atoms[j], '}')) {
        if (depth == 0) close = j;
        --depth;
      } else if (depth == 0 && is_meta_atom(atoms[j], ',')) {
        commas.push_back(j);
      }
    }
    if (close == 0) continue;
    std::vector<std::vector<Atom>> alternatives;
    if (!commas.empty()) {
      size_t from = open + 1;
      commas.push_back(close);
      for (size_t comma : commas) {
        alternatives.emplace_back(atoms.begin() + static_cast<long>(from),
                                  atoms.begin() + static_cast<long>(comma));
        from = comma + 1;
      }
    } else {
      std::string body;
      bool plain = true;
      for (size_t j = open + 1; j < close; ++j) {
        if (atoms[j].part != -1 || atoms[j].quoted) plain = false;
        body += atoms[j].c;
      }
      auto words = plain ? sequence_words(body, overflow) : std::nullopt;
      if (overflow) return;
      if (!words) continue;
      for (const std::string& w : *words) {
        std::vector<Atom> alt;
        for (char c : w) alt.push_back(Atom{c, true, -1});
        alternatives.push_back(std::move(alt));
      }
    }
    for (const auto& alt : alternatives) {
      std::vector<Atom> combined(atoms.begin(), atoms.begin() + static_cast<long>(open));
      combined.insert(combined.end(), alt.begin(), alt.end());
      combined.insert(combined.end(), atoms.begin() + static_cast<long>(close) + 1, atoms.end());
      expand_atoms(combined, out, overflow);
      if (overflow) return;
    }
    return;
  }
  out.push_back(atoms);
  if (out.size() > kMaxBraceWords) overflow = true;
}

bool has_brace(const ShellWord& word) {
  for (const WordPart& p : word.parts) {
    if (p.kind == WordPartKind::kLiteral && !p.quoted && p.text.find('{') != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A word whose value cannot be known, shown as written.
ShellWord opaque(const ShellWord& word) {
  ShellWord out;
  out.parts.push_back(WordPart{WordPartKind::kDynamic, "", word.text, false});
  finalize(out);
  out.quoted = word.quoted;
  return out;
}

// Brace expansion of one word; words that expand to nothing are dropped, as the shell does.
std::vector<ShellWord> brace_expand(ShellWord word) {
  std::vector<ShellWord> out;
  if (!has_brace(word)) {
    out.push_back(std::move(word));
    return out;
  }
  std::vector<std::vector<Atom>> expanded;
  bool overflow = false;
  expand_atoms(to_atoms(word), expanded, overflow);
  if (overflow) {
    out.push_back(opaque(word));
    return out;
  }
  for (const auto& atoms : expanded) {
    if (!atoms.empty()) out.push_back(from_atoms(atoms, word));
  }
  return out;
}

// "NAME=", "NAME+=" or "NAME[...]=" at the start of the word, written without quotes; the
// subscript may hold quoted text and expansions ("x['a b']=1", "x[$i]=1").
std::optional<std::string> assignment_name(const ShellWord& word) {
  std::vector<Atom> atoms = to_atoms(word);
  size_t i = 0;
  while (i < atoms.size() && atoms[i].part == -1 && !atoms[i].quoted && is_name_char(atoms[i].c)) {
    ++i;
  }
  if (i == 0 || !is_name_start(atoms[0].c)) return std::nullopt;
  std::string name;
  for (size_t k = 0; k < i; ++k) name += atoms[k].c;
  if (i < atoms.size() && is_meta_atom(atoms[i], '[')) {
    int depth = 0;
    for (; i < atoms.size(); ++i) {
      if (is_meta_atom(atoms[i], '[')) ++depth;
      if (is_meta_atom(atoms[i], ']') && --depth == 0) break;
    }
    if (i == atoms.size()) return std::nullopt;
    ++i;
  }
  if (i < atoms.size() && is_meta_atom(atoms[i], '+')) ++i;
  if (i < atoms.size() && is_meta_atom(atoms[i], '=')) return name;
  return std::nullopt;
}

bool is_shell_managed(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "PWD",      "OLDPWD",   "RANDOM",    "SRANDOM",  "LINENO",       "SECONDS",
      "BASHPID",  "PPID",     "UID",       "EUID",     "GROUPS",       "SHLVL",
      "REPLY",    "OPTARG",   "OPTIND",    "IFS",      "PIPESTATUS",   "FUNCNAME",
      "HOSTNAME", "HOSTTYPE", "MACHTYPE",  "OSTYPE",   "DIRSTACK",     "HISTCMD",
      "_",        "BASH",     "SHELLOPTS", "BASHOPTS", "EPOCHSECONDS", "EPOCHREALTIME",
      "COLUMNS",  "LINES"};
  if (name.starts_with("BASH_") || name.starts_with("COMP_")) return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Variables the shell fills with text it saw (the last argument, a matched string, a line read,
// an option argument, ...): evaluated as arithmetic, their value can run commands.
bool is_shell_text_variable(std::string_view name) {
  static constexpr std::string_view kNumeric[] = {
      "RANDOM",       "SRANDOM",       "LINENO",        "SECONDS",     "BASHPID",
      "PPID",         "UID",           "EUID",          "GROUPS",      "SHLVL",
      "OPTIND",       "PIPESTATUS",    "HISTCMD",       "COLUMNS",     "LINES",
      "EPOCHSECONDS", "EPOCHREALTIME", "BASH_SUBSHELL", "BASH_LINENO", "BASH_ARGC"};
  if (name == "MAPFILE" || name == "COPROC" || name.starts_with("READLINE_")) return true;
  if (!is_shell_managed(name)) return false;
  return std::find(std::begin(kNumeric), std::end(kNumeric), name) == std::end(kNumeric);
}

// An expansion whose value is always a number: $#, $?, $$, $!, ${#name} and arithmetic.
bool is_numeric_expansion(std::string_view source) {
  if (source.starts_with("$((") || source.starts_with("$[")) return true;
  if (source == "$#" || source == "$?" || source == "$$" || source == "$!") return true;
  if (source == "${#}" || source == "${#?}") return true;
  if (!source.starts_with("${#") || !source.ends_with("}")) return false;
  return is_valid_name(source.substr(3, source.size() - 4));
}

// Whether a non-literal part may carry code into a value the shell evaluates as arithmetic.
bool part_hides_code(const WordPart& part, const std::set<std::string, std::less<>>* assigned) {
  switch (part.kind) {
    case WordPartKind::kLiteral:
    case WordPartKind::kTilde:
      return false;
    case WordPartKind::kParameter:
      return is_shell_text_variable(part.text) || (assigned && assigned->contains(part.text));
    case WordPartKind::kDynamic:
      return !is_numeric_expansion(part.source);
  }
  return true;
}

// Whether the text after "${" is a parameter operation that never evaluates the value as code:
// ${#x}, and a name, digit or special parameter followed by a default, alternative, error,
// pattern-removal, replacement or case operator. Subscripts, substrings (${x:1}), indirection
// (${!x}) and transformations (${x@P}) evaluate.
bool is_plain_parameter_operation(std::string_view body) {
  size_t i = 0;
  if (body.starts_with("#") && body.size() > 1 && body[1] != '}') i = 1;
  size_t start = i;
  if (i < body.size() && is_name_start(body[i])) {
    while (i < body.size() && is_name_char(body[i])) ++i;
  } else if (i < body.size() &&
             (is_ascii_digit(body[i]) ||
              std::string_view("@*#?-$!").find(body[i]) != std::string_view::npos)) {
    ++i;
  }
  if (i == start) return false;
  std::string_view rest = body.substr(i);
  if (rest.starts_with("}")) return true;
  if (start == 1) return false;  // ${#x[...]} and the like
  for (std::string_view op :
       {":-", ":=", ":+", ":?", "-", "=", "+", "?", "#", "%", "/", "^", ","}) {
    if (rest.starts_with(op)) return true;
  }
  return false;
}

struct PendingHeredoc {
  std::string delimiter;
  bool quoted = false;
  bool strip_tabs = false;
};

class Parser {
 public:
  Parser(std::string_view src, ParsedLine& out, int depth) : src_(src), out_(out), depth_(depth) {
    if (depth_ > kMaxDepth) fail_parse("the command nests too deeply to be checked");
  }

  void parse_all() { parse_list(Stop::kEnd); }

  // A here-document body: only its substitutions are parsed.
  void scan_text_expansions() {
    WordBuilder ignored;
    while (!at_end()) {
      char c = peek();
      if (c == '\\') {
        pos_ = std::min(pos_ + 2, src_.size());
      } else if (c == '$') {
        read_dollar(ignored, true);
      } else if (c == '`') {
        read_backquote(ignored, true);
      } else {
        ++pos_;
      }
    }
  }

 private:
  enum class Stop { kEnd, kParen, kCaseItem };

  class Nesting {
   public:
    explicit Nesting(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) {
        --p_.depth_;
        fail_parse("the command nests too deeply to be checked");
      }
    }
    ~Nesting() { --p_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& p_;
  };

  // What a failed attempt (arithmetic or command substitution?) must undo.
  struct Snapshot {
    size_t pos;
    size_t commands;
    std::set<std::string, std::less<>> assigned;
    size_t heredocs;
    std::optional<std::string> hidden_code;
    int arithmetic_depth;
    bool hidden_pending;
  };
  Snapshot snapshot() const {
    return {pos_,
            out_.commands.size(),
            out_.assigned_names,
            heredocs_.size(),
            out_.hidden_code,
            arithmetic_depth_,
            hidden_pending_};
  }
  void restore(Snapshot s) {
    pos_ = s.pos;
    out_.commands.resize(s.commands);
    out_.assigned_names = std::move(s.assigned);
    heredocs_.resize(s.heredocs);
    out_.hidden_code = std::move(s.hidden_code);
    arithmetic_depth_ = s.arithmetic_depth;
    hidden_pending_ = s.hidden_pending;
  }

  // ---- Text evaluated as arithmetic ----

  // Arithmetic (and subscripts) expand "$" and backquotes once more in the values they read, so
  // inside them a quoted "$" runs too. enter/leave bracket such text; note_hidden marks code the
  // analysis cannot see in it, and the outermost text holding some is recorded as written.
  void enter_arithmetic() {
    if (arithmetic_depth_++ == 0) hidden_pending_ = false;
  }
  // True when the outermost arithmetic text closes with hidden code in it.
  bool leave_arithmetic() { return --arithmetic_depth_ == 0 && hidden_pending_; }
  void note_hidden() {
    if (arithmetic_depth_ > 0) hidden_pending_ = true;
  }
  void note_hidden_if_code(std::string_view text) {
    if (text.find_first_of("$`") != std::string_view::npos) note_hidden();
  }
  void record_hidden(std::string_view source) {
    if (!out_.hidden_code) out_.hidden_code = std::string(source);
  }
  void judge_word(const ShellWord& word, CodeScope scope) {
    if (hides_code(word, scope)) record_hidden(word.text);
  }
  // A value the line gives a variable: code when it may hold some (see binds_code).
  void judge_binding(const ShellWord& value) {
    bool pattern = std::any_of(value.parts.begin(), value.parts.end(), [](const WordPart& p) {
      return p.kind == WordPartKind::kLiteral && !p.quoted && has_pattern(p.text);
    });
    if (pattern || hides_code(value, CodeScope::kWhole)) out_.binds_code = true;
  }

  bool at_end() const { return pos_ >= src_.size(); }
  char peek(size_t ahead = 0) const {
    size_t i = pos_ + ahead;
    return i < src_.size() ? src_[i] : '\0';
  }
  bool looking_at(std::string_view text) const { return src_.substr(pos_).starts_with(text); }
  bool at_process_substitution() const {
    return (peek() == '<' || peek() == '>') && peek(1) == '(';
  }
  // A character that ends a word and cannot start one.
  bool at_word_end() const {
    if (at_end()) return true;
    char c = peek();
    return is_blank(c) || c == '\n' || (is_meta(c) && !at_process_substitution());
  }

  void add_assigned(std::string name) { out_.assigned_names.insert(std::move(name)); }

  // ---- Blanks, comments, line breaks and here-documents ----

  void skip_blanks() {
    while (!at_end()) {
      char c = peek();
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '\\' && peek(1) == '\n') {
        pos_ += 2;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  void skip_blanks_and_newlines() {
    while (true) {
      skip_blanks();
      if (peek() != '\n') return;
      consume_newline();
    }
  }

  void consume_newline() {
    ++pos_;
    if (heredocs_.empty()) return;
    std::vector<PendingHeredoc> pending;
    pending.swap(heredocs_);
    for (const PendingHeredoc& h : pending) read_heredoc_body(h);
  }

  void read_heredoc_body(const PendingHeredoc& h) {
    size_t body_start = pos_;
    size_t body_end = src_.size();  // an unterminated body runs to the end, as bash reads it
    while (pos_ < src_.size()) {
      size_t eol = src_.find('\n', pos_);
      size_t line_end = eol == std::string_view::npos ? src_.size() : eol;
      std::string_view line = src_.substr(pos_, line_end - pos_);
      if (h.strip_tabs) {
        size_t k = line.find_first_not_of('\t');
        line = k == std::string_view::npos ? std::string_view() : line.substr(k);
      }
      size_t line_start = pos_;
      pos_ = eol == std::string_view::npos ? src_.size() : eol + 1;
      if (line == h.delimiter) {
        body_end = line_start;
        break;
      }
    }
    if (!h.quoted && body_end > body_start) {
      Parser body(src_.substr(body_start, body_end - body_start), out_, depth_ + 1);
      body.scan_text_expansions();
    }
  }

  // ---- Lists and commands ----

  std::string_view peek_control_operator() const {
    for (std::string_view op : kControlOps) {
      if (looking_at(op)) {
        if (op == "&" && peek(1) == '>') return {};  // &> is a redirection
        return op;
      }
    }
    return {};
  }

  // The next word when it is written without quotes, escapes or expansions (keywords are only
  // recognised in that form).
  std::optional<std::string> peek_plain_word() const {
    size_t q = pos_;
    while (q < src_.size()) {
      char c = src_[q];
      if (is_blank(c) || c == '\n' || is_meta(c)) break;
      if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') return std::nullopt;
      ++q;
    }
    if (q == pos_) return std::nullopt;
    return std::string(src_.substr(pos_, q - pos_));
  }

  void parse_list(Stop stop) {
    bool need_command = false;  // after |, |&, && and ||
    bool have_command = false;  // a command since the last separator
    while (true) {
      skip_blanks();
      if (at_end()) {
        if (need_command) fail_parse("the command line ends after an operator");
        if (stop == Stop::kParen) fail_parse("a '(' is not closed");
        if (stop == Stop::kCaseItem) fail_parse("a 'case' is not closed");
        return;
      }
      char c = peek();
      if (c == '\n') {
        consume_newline();
        if (!need_command) have_command = false;
        continue;
      }
      if (c == ')') {
        if (stop != Stop::kParen) fail_parse("unexpected ')'");
        if (need_command) fail_parse("missing command before ')'");
        ++pos_;
        return;
      }
      std::string_view op = peek_control_operator();
      if (stop == Stop::kCaseItem) {
        bool item_end = op == ";;" || op == ";&" || op == ";;&" ||
                        (!have_command && !need_command && peek_plain_word() == "esac");
        if (item_end) {
          if (need_command) fail_parse("missing command before the end of a 'case' item");
          return;
        }
      }
      if (!op.empty()) {
        if (op == ";;" || op == ";&" || op == ";;&") {
          fail_parse("unexpected '" + std::string(op) + "' outside 'case'");
        }
        if (!have_command) fail_parse("missing command before '" + std::string(op) + "'");
        pos_ += op.size();
        have_command = false;
        need_command = op != ";" && op != "&";
        continue;
      }
      if (have_command) fail_parse("unexpected text after a command");
      parse_command();
      have_command = true;
      need_command = false;
    }
  }

  void require_command_after(std::string_view keyword) {
    skip_blanks_and_newlines();
    if (at_end() || peek() == ')' || !peek_control_operator().empty()) {
      fail_parse("missing command after '" + std::string(keyword) + "'");
    }
  }

  void parse_command() {
    while (true) {
      skip_blanks();
      if (peek() == '(') {
        if (peek(1) == '(' && try_arithmetic(2)) {
          parse_redirection_tail();
          return;
        }
        ++pos_;
        {
          Nesting nesting(*this);
          parse_list(Stop::kParen);
        }
        parse_redirection_tail();
        return;
      }
      if (std::optional<std::string> word = peek_plain_word()) {
        const std::string& w = *word;
        if (is_prefix_keyword(w)) {
          pos_ += w.size();
          if (w == "time") {
            skip_blanks();
            auto option = peek_plain_word();
            if (option == "-p" || option == "--") pos_ += option->size();
          }
          if (w == "!" || w == "time") {
            // "!" and "time" may also stand alone, before the end of the list.
            skip_blanks();
            if (at_end() || peek() == ';' || peek() == '\n' || peek() == ')') return;
          }
          require_command_after(w);
          continue;
        }
        if (w == "fi" || w == "done" || w == "}" || w == "esac") {
          pos_ += w.size();
          parse_redirection_tail();
          return;
        }
        if (w == "case") {
          parse_case();
          parse_redirection_tail();
          return;
        }
        if (w == "for" || w == "select") {
          parse_for_header(w.size());
          require_command_after("do");
          continue;
        }
        if (w == "function") {
          parse_function_header();
          require_command_after(w);
          continue;
        }
        if (w == "[[") {
          parse_conditional();
          parse_redirection_tail();
          return;
        }
      }
      if (parse_simple_command()) {
        require_command_after("()");
        continue;
      }
      return;
    }
  }

  // Returns true when the words were a function header "name ( )"; the body follows.
  bool parse_simple_command() {
    SimpleCommand cmd;
    bool prefix = true;
    while (true) {
      skip_blanks();
      if (at_end() || peek() == '\n') break;
      if (try_parse_redirection(cmd)) continue;
      char c = peek();
      if (c == '(') {
        if (cmd.words.size() == 1 && cmd.redirections.empty() && !cmd.words[0].assignment &&
            cmd.words[0].literal() && !cmd.words[0].quoted) {
          ++pos_;
          skip_blanks();
          if (peek() != ')') fail_parse("expected ')' in a function definition");
          ++pos_;
          return true;
        }
        fail_parse("unexpected '('");
      }
      if (at_word_end()) break;
      ShellWord word = read_word();
      if (prefix) {
        if (std::optional<std::string> name = assignment_name(word)) {
          word.assignment = true;
          add_assigned(*name);
          out_.binds_variables = true;
          judge_word(word, CodeScope::kAssignment);
          if (hides_code(word, CodeScope::kWhole)) out_.binds_code = true;
          if (!word.text.empty() && word.text.back() == '=' && peek() == '(') read_array_elements();
          cmd.words.push_back(std::move(word));
          continue;
        }
        prefix = false;
      } else if (peek() == '(' && !word.text.empty() && word.text.back() == '=' &&
                 assignment_name(word) && declares(cmd)) {
        read_array_elements();  // declare -A map=([a]=1)
        add_assigned(*assignment_name(word));
        cmd.words.push_back(std::move(word));
        continue;
      }
      for (ShellWord& w : brace_expand(std::move(word))) cmd.words.push_back(std::move(w));
    }
    if (cmd.words.empty() && cmd.redirections.empty()) fail_parse("missing command");
    note_assigning_builtin(cmd);
    out_.commands.push_back(std::move(cmd));
    return false;
  }

  // Whether the command is a declaration builtin, whose NAME=(...) arguments are arrays.
  static bool declares(const SimpleCommand& cmd) {
    for (const ShellWord& w : cmd.words) {
      if (w.assignment) continue;
      std::optional<std::string> name = w.literal();
      return name == "declare" || name == "typeset" || name == "local" || name == "export" ||
             name == "readonly";
    }
    return false;
  }

  void note_assigning_builtin(const SimpleCommand& cmd) {
    size_t i = 0;
    while (i < cmd.words.size() && cmd.words[i].assignment) ++i;
    if (i >= cmd.words.size()) return;
    std::optional<std::string> name = cmd.words[i].literal();
    if (!name || !is_assigning_builtin(*name)) return;
    if (*name == "let") {
      out_.evaluates_values = true;  // the values it sets are numbers
    } else if (declares(cmd)) {
      out_.binds_variables = true;
      for (size_t k = i + 1; k < cmd.words.size(); ++k) {
        if (hides_code(cmd.words[k], CodeScope::kWhole)) out_.binds_code = true;
      }
    } else if (*name == "unset") {
      out_.binds_variables = true;
    } else if (*name != "printf" || has_option_letter(cmd, i + 1, 'v')) {
      out_.binds_variables = true;
      out_.binds_code = true;  // lines read, formatted text, option arguments
    }
    if ((*name == "declare" || *name == "typeset" || *name == "local") &&
        (has_option_letter(cmd, i + 1, 'i') || has_option_letter(cmd, i + 1, 'n'))) {
      out_.evaluates_values = true;  // integer variables and references evaluate what they get
    }
    for (size_t k = i + 1; k < cmd.words.size(); ++k) {
      std::optional<std::string> arg = cmd.words[k].literal();
      if (!arg) continue;
      if (*name == "printf") {
        if (cmd.words[k - 1].literal() == "-v" && is_valid_name(*arg)) add_assigned(*arg);
        continue;
      }
      if (*name == "let") {
        for (size_t p = 0; p < arg->size();) {
          if (!is_name_start((*arg)[p])) {
            ++p;
            continue;
          }
          size_t q = p;
          while (q < arg->size() && is_name_char((*arg)[q])) ++q;
          add_assigned(arg->substr(p, q - p));
          p = q;
        }
        continue;
      }
      std::string_view candidate = *arg;
      candidate = candidate.substr(0, candidate.find_first_of("=[+"));
      if (is_valid_name(candidate)) add_assigned(std::string(candidate));
    }
  }

  // Whether an option cluster ("-v", "-ai", "+i") among the words from `from` holds `letter`.
  static bool has_option_letter(const SimpleCommand& cmd, size_t from, char letter) {
    for (size_t k = from; k < cmd.words.size(); ++k) {
      std::optional<std::string> w = cmd.words[k].literal();
      if (!w) continue;
      if (w->size() > 1 && (w->front() == '-' || w->front() == '+') && (*w)[1] != '-' &&
          w->find(letter) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  void read_array_elements() {
    ++pos_;  // '('
    while (true) {
      skip_blanks_and_newlines();
      if (at_end()) fail_parse("an array assignment is not closed");
      if (peek() == ')') {
        ++pos_;
        return;
      }
      if (at_word_end()) fail_parse("unexpected operator in an array assignment");
      ShellWord element = read_word();
      // "[key]=value": the key of an indexed array is arithmetic.
      if (!element.parts.empty() && element.parts[0].kind == WordPartKind::kLiteral &&
          !element.parts[0].quoted && element.parts[0].text.starts_with("[")) {
        judge_word(element, CodeScope::kAssignment);
        if (hides_code(element, CodeScope::kWhole)) out_.binds_code = true;
      } else {
        judge_binding(element);
      }
    }
  }

  void parse_redirection_tail() {
    SimpleCommand cmd;
    while (true) {
      skip_blanks();
      if (!try_parse_redirection(cmd)) break;
    }
    if (!cmd.redirections.empty()) out_.commands.push_back(std::move(cmd));
  }

  bool try_parse_redirection(SimpleCommand& cmd) {
    size_t p = pos_;
    std::string fd;
    if (is_ascii_digit(peek())) {
      size_t q = p;
      while (q < src_.size() && is_ascii_digit(src_[q])) ++q;
      fd = std::string(src_.substr(p, q - p));
      p = q;
    } else if (peek() == '{' && is_name_start(peek(1))) {
      size_t q = p + 1;
      while (q < src_.size() && is_name_char(src_[q])) ++q;
      if (q < src_.size() && src_[q] == '}') {
        fd = std::string(src_.substr(p, q + 1 - p));
        p = q + 1;
      }
    }
    if (p >= src_.size()) return false;
    std::string_view op;
    for (std::string_view candidate : kRedirectionOps) {
      if (src_.substr(p).starts_with(candidate)) {
        op = candidate;
        break;
      }
    }
    if (op.empty()) return false;
    if (!fd.empty() && op.front() == '&') return false;  // "2&>x" is the word 2, then &>x
    if ((op == "<" || op == ">") && p + 1 < src_.size() && src_[p + 1] == '(') return false;
    pos_ = p + op.size();
    skip_blanks();
    if (at_word_end()) fail_parse("missing target after '" + std::string(op) + "'");
    ShellWord target = read_word();
    Redirection r{std::string(op), std::move(fd), {}};
    if (op == "<<" || op == "<<-") {
      heredocs_.push_back(PendingHeredoc{target.text, target.quoted, op == "<<-"});
      r.target = std::move(target);
    } else {
      std::vector<ShellWord> expanded = brace_expand(target);
      // More than one word is an "ambiguous redirect" at run time; treat it as unknown.
      r.target = expanded.size() == 1 ? std::move(expanded[0]) : opaque(target);
    }
    cmd.redirections.push_back(std::move(r));
    return true;
  }

  void parse_case() {
    pos_ += 4;  // "case"
    skip_blanks();
    if (at_word_end()) fail_parse("missing word after 'case'");
    read_word();
    skip_blanks_and_newlines();
    if (peek_plain_word() != "in") fail_parse("expected 'in' after 'case'");
    pos_ += 2;
    while (true) {
      skip_blanks_and_newlines();
      if (at_end()) fail_parse("a 'case' is not closed");
      if (peek_plain_word() == "esac") {
        pos_ += 4;
        return;
      }
      if (peek() == '(') ++pos_;
      while (true) {
        skip_blanks();
        if (at_word_end()) fail_parse("missing 'case' pattern");
        read_word();
        skip_blanks();
        if (peek() == '|') {
          ++pos_;
          continue;
        }
        if (peek() == ')') {
          ++pos_;
          break;
        }
        fail_parse("expected ')' after a 'case' pattern");
      }
      parse_list(Stop::kCaseItem);
      if (looking_at(";;&")) {
        pos_ += 3;
      } else if (looking_at(";;") || looking_at(";&")) {
        pos_ += 2;
      }
    }
  }

  void parse_for_header(size_t keyword_size) {
    pos_ += keyword_size;
    skip_blanks();
    if (looking_at("((")) {
      size_t start = pos_;
      pos_ += 2;
      out_.evaluates_values = true;
      bool closed;
      {
        Nesting nesting(*this);
        closed = scan_arithmetic(start);
      }
      if (!closed) fail_parse("an arithmetic 'for' is not closed");
    } else {
      std::optional<std::string> name = peek_plain_word();
      if (!name || !is_valid_name(*name)) fail_parse("expected a variable name after 'for'");
      pos_ += name->size();
      add_assigned(*name);
      out_.binds_variables = true;
      skip_blanks_and_newlines();
      if (peek_plain_word() == "in") {
        pos_ += 2;
        while (true) {
          skip_blanks();
          if (at_end()) fail_parse("a 'for' loop is not finished");
          if (peek() == ';' || peek() == '\n') break;
          if (at_word_end()) fail_parse("unexpected operator in a 'for' list");
          judge_binding(read_word());
        }
      } else {
        out_.binds_code = true;  // the positional parameters
      }
    }
    skip_blanks();
    if (peek() == ';') ++pos_;
    skip_blanks_and_newlines();
    std::optional<std::string> keyword = peek_plain_word();
    if (keyword == "do") {
      pos_ += 2;
      return;
    }
    if (keyword == "{") return;
    fail_parse("expected 'do' in a 'for' loop");
  }

  void parse_function_header() {
    pos_ += 8;  // "function"
    skip_blanks();
    if (at_word_end()) fail_parse("expected a name after 'function'");
    read_word();
    skip_blanks();
    if (peek() == '(') {
      ++pos_;
      skip_blanks();
      if (peek() != ')') fail_parse("expected ')' in a function definition");
      ++pos_;
    }
  }

  void parse_conditional() {
    pos_ += 2;  // "[["
    std::optional<ShellWord> previous;
    bool operand = false;  // the next word is evaluated, as `operand_scope` says
    CodeScope operand_scope = CodeScope::kWhole;
    while (true) {
      skip_blanks_and_newlines();
      if (at_end()) fail_parse("a '[[' is not closed");
      if (peek_plain_word() == "]]") {
        pos_ += 2;
        return;
      }
      if (looking_at("&&") || looking_at("||")) {
        pos_ += 2;
        continue;
      }
      char c = peek();
      if (!at_process_substitution() && (c == '(' || c == ')' || c == '<' || c == '>')) {
        ++pos_;  // grouping and string comparison inside [[ ]], not redirections
        continue;
      }
      if (at_word_end()) fail_parse("unexpected operator inside '[['");
      ShellWord word = read_word();
      if (operand) judge_word(word, operand_scope);
      operand = false;
      std::optional<std::string> op = word.literal();
      if (op == "-eq" || op == "-ne" || op == "-lt" || op == "-le" || op == "-gt" || op == "-ge") {
        out_.evaluates_values = true;  // both sides are evaluated as arithmetic
        if (previous) judge_word(*previous, CodeScope::kWhole);
        operand = true;
        operand_scope = CodeScope::kWhole;
      } else if (op == "-v" || op == "-R") {
        out_.evaluates_values = true;  // the name may come from a variable, with a subscript
        operand = true;
        operand_scope = CodeScope::kName;  // a variable name, whose subscript is arithmetic
      }
      previous = std::move(word);
    }
  }

  // Reads arithmetic after an opener of `opener` characters ("((" or "$(("); when the text turns
  // out not to be arithmetic ("((ls) )"), everything read is undone and false is answered.
  bool try_arithmetic(size_t opener) {
    Snapshot saved = snapshot();
    size_t start = pos_;
    pos_ += opener;
    bool closed = false;
    try {
      Nesting nesting(*this);
      closed = scan_arithmetic(start);
    } catch (const ParseError&) {
      closed = false;
    }
    if (!closed) restore(std::move(saved));
    return closed;
  }

  // After "((" or "$((": true at the matching "))", false when the text is not arithmetic (a
  // ")" that closes something else).
  // `start` is where the text begins ("$((", "((" or "for (("), for the record of hidden code.
  bool scan_arithmetic(size_t start) {
    out_.evaluates_values = true;
    enter_arithmetic();
    bool closed = scan_to_close('(', ')', Close::kDouble, true, false);
    if (leave_arithmetic() && closed) record_hidden(src_.substr(start, pos_ - start));
    return closed;
  }

  enum class Close { kSingle, kDouble };

  // Scans past the `close` that balances an `open` already read, following quotes, escapes and
  // nested expansions (whose commands are recorded). With kDouble the closing must be doubled
  // ("))"); a single one at depth zero answers false. In `arithmetic` text every name may be
  // assigned. False at the end of the text.
  bool scan_to_close(char open, char close, Close closing, bool arithmetic, bool in_dq) {
    int depth = 0;
    WordBuilder ignored;
    while (!at_end()) {
      char c = peek();
      if (c == open) {
        ++depth;
        ++pos_;
      } else if (c == close) {
        if (depth > 0) {
          --depth;
          ++pos_;
        } else if (closing == Close::kSingle) {
          ++pos_;
          return true;
        } else if (peek(1) == close) {
          pos_ += 2;
          return true;
        } else {
          return false;
        }
      } else if (c == '\\') {
        if (peek(1) == '$' || peek(1) == '`') note_hidden();
        pos_ = std::min(pos_ + 2, src_.size());
      } else if (c == '\'' || c == '"') {
        WordBuilder quoted;
        if (c == '\'') {
          read_single_quoted(quoted);
        } else {
          read_double_quoted(quoted);
        }
        // Quote removal leaves "$" and backquotes for the evaluation to expand.
        if (arithmetic_depth_ > 0 && hides_code(quoted.finish(), CodeScope::kWhole)) note_hidden();
      } else if (c == '$') {
        read_dollar(ignored, in_dq);
      } else if (c == '`') {
        note_hidden();
        read_backquote(ignored, in_dq);
      } else if (arithmetic && is_name_start(c)) {
        size_t q = pos_;
        while (q < src_.size() && is_name_char(src_[q])) ++q;
        std::string name(src_.substr(pos_, q - pos_));
        if (is_shell_text_variable(name)) note_hidden();
        add_assigned(std::move(name));
        pos_ = q;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  // ---- Words ----

  ShellWord read_word() {
    WordBuilder b;
    while (!at_end()) {
      char c = peek();
      if (is_blank(c) || c == '\n') break;
      if (at_process_substitution()) {
        read_process_substitution(b);
        continue;
      }
      if (is_meta(c)) break;
      switch (c) {
        case '\\':
          if (peek(1) == '\n') {
            pos_ += 2;  // line continuation
          } else if (pos_ + 1 >= src_.size()) {
            b.literal('\\', true);  // bash keeps a final backslash as it is
            ++pos_;
          } else {
            b.literal(peek(1), true);
            pos_ += 2;
          }
          continue;
        case '\'':
          read_single_quoted(b);
          continue;
        case '"':
          read_double_quoted(b);
          continue;
        case '$':
          read_dollar(b, false);
          continue;
        case '`':
          read_backquote(b, false);
          continue;
        case '~':
          if (b.empty()) {
            read_tilde(b);
            continue;
          }
          break;
        default:
          break;
      }
      b.literal(c, false);
      ++pos_;
    }
    return b.finish();
  }

  void read_tilde(WordBuilder& b) {
    size_t q = pos_ + 1;
    while (q < src_.size() &&
           (is_name_char(src_[q]) || src_[q] == '.' || src_[q] == '-' || src_[q] == '+')) {
      ++q;
    }
    if (q < src_.size()) {
      char after = src_[q];
      if (!(after == '/' || is_blank(after) || after == '\n' || is_meta(after))) {
        b.literal('~', false);  // a quoted or expanded user name: no tilde expansion
        ++pos_;
        return;
      }
    }
    b.part(WordPartKind::kTilde, std::string(src_.substr(pos_ + 1, q - pos_ - 1)),
           std::string(src_.substr(pos_, q - pos_)), false);
    pos_ = q;
  }

  void read_single_quoted(WordBuilder& b) {
    size_t close = src_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) fail_parse("a single quote is not closed");
    b.literal(src_.substr(pos_ + 1, close - pos_ - 1), true);
    pos_ = close + 1;
  }

  void read_double_quoted(WordBuilder& b) {
    ++pos_;
    b.literal("", true);
    while (true) {
      if (at_end()) fail_parse("a double quote is not closed");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        char n = peek(1);
        if (n == '\n') {
          pos_ += 2;
        } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
          b.literal(n, true);
          pos_ += 2;
        } else {
          b.literal('\\', true);
          ++pos_;
        }
        continue;
      }
      if (c == '$') {
        read_dollar(b, true);
        continue;
      }
      if (c == '`') {
        read_backquote(b, true);
        continue;
      }
      b.literal(c, true);
      ++pos_;
    }
  }

  static void append_utf8(std::string& out, unsigned long cp) {
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // $'...': the escapes are decoded, so $'\x72m' reads as "rm".
  void read_ansi_c(WordBuilder& b) {
    pos_ += 2;
    std::string out;
    bool truncated = false;  // bash ends the string at a decoded NUL
    auto put = [&](unsigned long cp) {
      if (cp == 0) truncated = true;
      if (!truncated) append_utf8(out, cp);
    };
    while (true) {
      if (at_end()) fail_parse("a $'...' string is not closed");
      char c = peek();
      if (c == '\'') {
        ++pos_;
        break;
      }
      if (c != '\\') {
        if (!truncated) out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= src_.size()) fail_parse("a $'...' string is not closed");
      char e = src_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'a':
          put(7);
          break;
        case 'b':
          put(8);
          break;
        case 'e':
        case 'E':
          put(27);
          break;
        case 'f':
          put(12);
          break;
        case 'n':
          put(10);
          break;
        case 'r':
          put(13);
          break;
        case 't':
          put(9);
          break;
        case 'v':
          put(11);
          break;
        case '\\':
        case '\'':
        case '"':
        case '?':
          put(static_cast<unsigned char>(e));
          break;
        case 'c':
          if (at_end()) fail_parse("a $'...' string is not closed");
          put(static_cast<unsigned char>(peek()) & 0x1F);
          ++pos_;
          break;
        case 'x':
        case 'u':
        case 'U': {
          size_t max = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
          unsigned long v = 0;
          size_t n = 0;
          while (n < max && hex_digit_value(peek()) >= 0) {
            v = v * 16 + static_cast<unsigned long>(hex_digit_value(peek()));
            ++pos_;
            ++n;
          }
          if (n == 0) {
            if (!truncated) {
              out += '\\';
              out += e;
            }
          } else if (e == 'x') {
            if (v == 0) truncated = true;
            if (!truncated) out += static_cast<char>(v);
          } else {
            put(v);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            unsigned long v = static_cast<unsigned long>(e - '0');
            for (int n = 1; n < 3 && peek() >= '0' && peek() <= '7'; ++n) {
              v = v * 8 + static_cast<unsigned long>(peek() - '0');
              ++pos_;
            }
            if ((v & 0xFF) == 0) truncated = true;
            if (!truncated) out += static_cast<char>(v & 0xFF);
          } else if (!truncated) {
            out += '\\';
            out += e;
          }
      }
    }
    note_hidden_if_code(out);
    b.literal(out, true);
  }

  void read_dollar(WordBuilder& b, bool in_dq) {
    size_t start = pos_;
    char n = peek(1);
    if (n == '(') {
      // "$((" starts arithmetic unless it is "$( (...) )", a command substitution after all.
      if (peek(2) == '(' && try_arithmetic(3)) {
        b.part(WordPartKind::kDynamic, "", std::string(src_.substr(start, pos_ - start)), in_dq);
        return;
      }
      note_hidden();  // what the command prints is evaluated
      pos_ += 2;
      {
        Nesting nesting(*this);
        parse_list(Stop::kParen);
      }
      b.part(WordPartKind::kDynamic, "", std::string(src_.substr(start, pos_ - start)), in_dq);
      return;
    }
    if (n == '{') {
      read_braced_parameter(b, in_dq, start);
      return;
    }
    if (n == '[') {
      pos_ += 2;
      scan_old_arithmetic(start);
      b.part(WordPartKind::kDynamic, "", std::string(src_.substr(start, pos_ - start)), in_dq);
      return;
    }
    if (!in_dq && n == '\'') {
      read_ansi_c(b);
      return;
    }
    if (!in_dq && n == '"') {
      ++pos_;
      read_double_quoted(b);
      note_hidden_if_code(src_.substr(start + 2, pos_ - start - 2));
      return;
    }
    if (is_name_start(n)) {
      size_t q = pos_ + 1;
      while (q < src_.size() && is_name_char(src_[q])) ++q;
      std::string name(src_.substr(pos_ + 1, q - pos_ - 1));
      if (is_shell_text_variable(name)) note_hidden();
      pos_ = q;
      b.part(WordPartKind::kParameter, std::move(name),
             std::string(src_.substr(start, pos_ - start)), in_dq);
      return;
    }
    if (is_ascii_digit(n) ||
        (n != '\0' && std::string_view("@*#?-$!").find(n) != std::string_view::npos)) {
      if (!is_numeric_expansion(src_.substr(start, 2))) note_hidden();  // $1, $@, $*, $-
      pos_ += 2;
      b.part(WordPartKind::kDynamic, "", std::string(src_.substr(start, 2)), in_dq);
      return;
    }
    b.literal('$', in_dq);
    ++pos_;
  }

  void read_braced_parameter(WordBuilder& b, bool in_dq, size_t start) {
    pos_ += 2;  // "${"
    size_t name_end = pos_;
    while (name_end < src_.size() && is_name_char(src_[name_end])) ++name_end;
    bool named = name_end > pos_ && is_name_start(src_[pos_]);
    if (named && name_end < src_.size() && src_[name_end] == '}') {
      std::string name(src_.substr(pos_, name_end - pos_));
      if (is_shell_text_variable(name)) note_hidden();
      pos_ = name_end + 1;
      b.part(WordPartKind::kParameter, std::move(name),
             std::string(src_.substr(start, pos_ - start)), in_dq);
      return;
    }
    if (named) {
      std::string_view rest = src_.substr(name_end);
      if (rest.starts_with("=") || rest.starts_with(":=")) {
        add_assigned(std::string(src_.substr(pos_, name_end - pos_)));
        out_.binds_variables = true;
        // The default is expanded like a word: code when "$" or a backquote appears in it.
        size_t close = rest.find('}');
        if (rest.substr(0, close).find_first_of("$`") != std::string_view::npos) {
          out_.binds_code = true;
        }
      }
    }
    if (!is_plain_parameter_operation(src_.substr(pos_))) out_.evaluates_values = true;
    // The parameter: "#" (length) or "!" (indirection) first, then a name, digits or a special.
    size_t q = pos_;
    bool indirect = false;
    if (q + 1 < src_.size() && (src_[q] == '#' || src_[q] == '!') && src_[q + 1] != '}') {
      indirect = src_[q] == '!';
      ++q;
    }
    size_t param = q;
    if (q < src_.size() && is_name_start(src_[q])) {
      while (q < src_.size() && is_name_char(src_[q])) ++q;
    } else if (q < src_.size() && is_ascii_digit(src_[q])) {
      while (q < src_.size() && is_ascii_digit(src_[q])) ++q;
    } else if (q < src_.size() &&
               std::string_view("@*#?-$!").find(src_[q]) != std::string_view::npos) {
      ++q;
    }
    std::string_view name = src_.substr(param, q - param);
    if (indirect || is_shell_text_variable(name) ||
        (!name.empty() && !is_valid_name(name) && !is_numeric_expansion("$" + std::string(name)))) {
      note_hidden();  // text that was not written here: another variable's value, $1, $@, ...
    }
    pos_ = q;
    // A subscript and a substring's offset and length are arithmetic.
    bool hidden = false;
    if (peek() == '[') {
      ++pos_;
      enter_arithmetic();
      bool closed = scan_to_close('[', ']', Close::kSingle, true, in_dq);
      hidden = leave_arithmetic();
      if (!closed) fail_parse("a '${' is not closed");
    }
    if (peek() == ':' && std::string_view("-=+?").find(peek(1)) == std::string_view::npos) {
      ++pos_;
      enter_arithmetic();
      bool closed = scan_to_close('{', '}', Close::kSingle, true, in_dq);
      hidden = leave_arithmetic() || hidden;
      if (!closed) fail_parse("a '${' is not closed");
    } else {
      if (peek() == '@') note_hidden();  // ${x@P} and the like rewrite the value
      if (!scan_to_close('{', '}', Close::kSingle, false, in_dq)) {
        fail_parse("a '${' is not closed");
      }
    }
    if (hidden) record_hidden(src_.substr(start, pos_ - start));
    b.part(WordPartKind::kDynamic, "", std::string(src_.substr(start, pos_ - start)), in_dq);
  }

  void scan_old_arithmetic(size_t start) {
    out_.evaluates_values = true;
    enter_arithmetic();
    bool closed = scan_to_close('[', ']', Close::kSingle, true, false);
    if (leave_arithmetic() && closed) record_hidden(src_.substr(start, pos_ - start));
    if (!closed) fail_parse("a '$[' is not closed");
  }

  void read_backquote(WordBuilder& b, bool in_dq) {
    size_t start = pos_;
    ++pos_;
    std::string inner;
    while (true) {
      if (at_end()) fail_parse("a backquote is not closed");
      char c = peek();
      if (c == '`') {
        ++pos_;
        break;
      }
      if (c == '\\' && pos_ + 1 < src_.size()) {
        char n = peek(1);
        if (n == '$' || n == '`' || n == '\\' || (in_dq && n == '"')) {
          inner += n;
          pos_ += 2;
          continue;
        }
      }
      inner += c;
      ++pos_;
    }
    Parser nested(inner, out_, depth_ + 1);
    nested.parse_all();
    b.part(WordPartKind::kDynamic, "", std::string(src_.substr(start, pos_ - start)), in_dq);
  }

  void read_process_substitution(WordBuilder& b) {
    size_t start = pos_;
    pos_ += 2;
    {
      Nesting nesting(*this);
      parse_list(Stop::kParen);
    }
    b.part(WordPartKind::kDynamic, "", std::string(src_.substr(start, pos_ - start)), false);
  }

  std::string_view src_;
  size_t pos_ = 0;
  ParsedLine& out_;
  int depth_;
  std::vector<PendingHeredoc> heredocs_;
  int arithmetic_depth_ = 0;
  bool hidden_pending_ = false;
};

}  // namespace

std::optional<std::string> ShellWord::literal() const {
  std::string out;
  for (const WordPart& p : parts) {
    if (p.kind != WordPartKind::kLiteral) return std::nullopt;
    out += p.text;
  }
  return out;
}

bool Redirection::writes_file() const {
  if (op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "&>" || op == "&>>") {
    return true;
  }
  if (op != ">&") return false;
  std::optional<std::string> value = target.literal();
  if (!value) return true;  // unknown until run: it may name a file
  std::string_view t = *value;
  if (t == "-") return false;
  if (!t.empty() && t.back() == '-') t.remove_suffix(1);  // ">&3-" moves a descriptor
  return t.empty() || !std::all_of(t.begin(), t.end(), is_ascii_digit);
}

Result<ParsedLine> parse_command_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    return fail(ErrorCode::kInvalidArgument, "the command holds a NUL character");
  }
  ParsedLine out;
  try {
    Parser parser(line, out, 0);
    parser.parse_all();
  } catch (const ParseError& e) {
    return fail(ErrorCode::kInvalidArgument, e.message);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, std::string("the command could not be read: ") + e.what());
  }
  return out;
}

WordContext process_word_context(const std::set<std::string, std::less<>>* assigned_names,
                                 std::optional<std::string> pwd) {
  WordContext context;
  context.lookup = [](std::string_view name) { return process_env().get(name); };
  context.assigned_names = assigned_names;
  context.pwd = std::move(pwd);
  return context;
}

namespace {

// The value of `word` (see evaluate_word) into `out`; with `active`, each byte is marked true
// where it is a pattern character of the shell (literal text written without quotes).
bool evaluate_into(const ShellWord& word, const WordContext& context, std::string& out,
                   std::vector<bool>* active) {
  auto assigned = [&](std::string_view name) {
    return context.assigned_names && context.assigned_names->contains(name);
  };
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (assigned(name)) return std::nullopt;
    if (name == "PWD") return context.pwd;
    if (is_shell_managed(name) || !context.lookup) return std::nullopt;
    return context.lookup(name);
  };
  auto append = [&](std::string_view text, bool pattern) {
    out += text;
    if (active) active->insert(active->end(), text.size(), pattern);
  };
  for (const WordPart& p : word.parts) {
    switch (p.kind) {
      case WordPartKind::kLiteral:
        append(p.text, !p.quoted);
        break;
      case WordPartKind::kDynamic:
        return false;
      case WordPartKind::kTilde: {
        if (!p.text.empty()) return false;
        std::optional<std::string> home = lookup("HOME");
        if (!home || home->empty()) return false;
        append(*home, false);
        break;
      }
      case WordPartKind::kParameter: {
        std::optional<std::string> value = lookup(p.text);
        if (!value) return false;
        // Unquoted, an empty value vanishes and blanks or patterns split or glob the word.
        if (!p.quoted &&
            (value->empty() || value->find_first_of(" \t\n*?[") != std::string::npos)) {
          return false;
        }
        append(*value, false);
        break;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> evaluate_word(const ShellWord& word, const WordContext& context) {
  std::string out;
  if (!evaluate_into(word, context, out, nullptr)) return std::nullopt;
  return out;
}

std::optional<PatternText> evaluate_pattern(const ShellWord& word, const WordContext& context) {
  PatternText out;
  if (!evaluate_into(word, context, out.text, &out.active)) return std::nullopt;
  return out;
}

bool hides_code(const ShellWord& word, CodeScope scope,
                const std::set<std::string, std::less<>>* assigned) {
  std::vector<Atom> atoms = to_atoms(word);
  size_t end = atoms.size();  // expansions and literal text count before it
  if (scope == CodeScope::kAssignment) {
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (atoms[i].part == -1 && atoms[i].c == '=') {
        end = i;
        break;
      }
    }
  }
  // Literal "$" and backquotes count within [from, to).
  size_t from = 0;
  size_t to = end;
  if (scope != CodeScope::kWhole) {
    from = to = end;
    for (size_t i = 0; i < end; ++i) {
      if (atoms[i].part == -1 && atoms[i].c == '[') {
        from = i + 1;
        break;
      }
    }
    for (size_t i = end; i > from; --i) {
      if (atoms[i - 1].part == -1 && atoms[i - 1].c == ']') {
        to = i - 1;
        break;
      }
    }
    if (to < from) to = end;  // no closing "]": the rest
  }
  for (size_t i = 0; i < end; ++i) {
    const Atom& a = atoms[i];
    if (a.part >= 0) {
      if (part_hides_code(word.parts[static_cast<size_t>(a.part)], assigned)) return true;
    } else if (a.part == -1 && i >= from && i < to && (a.c == '$' || a.c == '`')) {
      return true;
    }
  }
  return false;
}

bool may_become_option(const ShellWord& word, const WordContext& context) {
  if (evaluate_word(word, context)) return false;
  if (word.parts.empty()) return false;
  const WordPart& first = word.parts.front();
  if (first.kind != WordPartKind::kLiteral || first.text.empty() || first.text.front() == '-') {
    return true;
  }
  return std::any_of(word.parts.begin(), word.parts.end(), [](const WordPart& p) {
    return p.kind != WordPartKind::kLiteral && !p.quoted;
  });
}

}  // namespace kiv::permission
