// A static reading of a bash command line for the permission check: every simple command the line
// would run, with its words and redirections, found through lists, pipelines, subshells, groups,
// control keywords (if, while, for, case, functions, [[ ]], (( ))), command, process and
// arithmetic substitutions, backquotes and here-documents.
//
// Nothing is run and nothing is looked up while parsing: quoting is removed, brace expansion
// ({a,b}, {1..3}) is applied, and every other expansion stays in the word as a part that the caller
// evaluates (evaluate_word). The syntax is bash's: $'...' is decoded, a backslash-newline joins
// lines, a "#" at the start of a word begins a comment, and here-document bodies are read as data
// (their substitutions are parsed when the delimiter is unquoted).
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::permission {

enum class WordPartKind {
  kLiteral,    // text after quote removal
  kParameter,  // $NAME or ${NAME}; `text` is the name
  kTilde,      // a leading "~" (text empty) or "~user" (text the user)
  kDynamic,    // a value only the running shell knows: command, process and arithmetic
               // substitution, special and positional parameters, parameter operations
};

struct WordPart {
  WordPartKind kind = WordPartKind::kLiteral;
  std::string text;
  std::string source;   // as written; for literals the text itself
  bool quoted = false;  // written inside quotes or escaped (no field splitting, globbing, braces)
};

struct ShellWord {
  std::vector<WordPart> parts;
  // The parts joined, literals as their text and expansions as written ("$HOME/x"): what a
  // message shows.
  std::string text;
  bool quoted = false;      // some part was quoted or escaped
  bool glob = false;        // holds an unquoted *, ? or [
  bool assignment = false;  // NAME=value before the command name (array and += forms too)

  // The text when every part is literal.
  std::optional<std::string> literal() const;
};

struct Redirection {
  std::string op;  // <, >, >>, >|, <>, <<, <<-, <<<, <&, >&, &>, &>>
  std::string fd;  // the descriptor written before the operator ("2", "{name}"); empty if none
  ShellWord target;

  // Whether the redirection opens `target` as a file for writing: >, >>, >|, <>, &>, &>>, and >&
  // to something other than a descriptor number or "-".
  bool writes_file() const;
};

struct SimpleCommand {
  std::vector<ShellWord> words;  // assignments first, then the command name and its arguments
  std::vector<Redirection> redirections;
};

struct ParsedLine {
  // In the order they appear; a substitution's commands come before the command that holds it.
  // A compound command's own redirections ("done > f", "} 2>&1") form a command without words.
  std::vector<SimpleCommand> commands;
  // Variables the line may set itself (assignments, for/select/read/declare... names, ${x:=...},
  // arithmetic): their values are unknown before the line runs.
  std::set<std::string, std::less<>> assigned_names;
  // The line gives variables values taken from its own text (for and select loops, ${x:=...},
  // assignments, read, declare and the like).
  bool binds_variables = false;
  // Of those values, some may hold code: text with a "$" or backquote (quoted or not), command
  // output, file names matched by a pattern, lines read from input, positional parameters.
  // Numbers (arithmetic, $#) and plain text are not code.
  bool binds_code = false;
  // The line evaluates values as code: arithmetic ($((...)), ((...)), let), [[ ]] with an
  // arithmetic test, and parameter operations that read a value as an expression or a prompt
  // (subscripts, substrings, ${!x}, ${x@P}). Together with binds_variables a value the line
  // wrote can run commands.
  bool evaluates_values = false;
  // The first text (as written) that bash evaluates as arithmetic or as an array subscript and
  // that holds code the analysis cannot see run (see hides_code): "$(( 'x[$(touch f)]' ))",
  // "${x['$(id)']}", "x['$(id)']=1", an operand of [[ a -eq b ]] or [[ -v name ]].
  std::optional<std::string> hidden_code;
};

// Parses one command line. Fails (kInvalidArgument, with a short description) when bash would
// reject it: an unclosed quote, substitution, "(" or "[[", an unexpected ")" or ";;", a missing
// command around an operator, a missing redirection target; and when it holds a NUL character or
// nests deeper than the check follows.
[[nodiscard]] Result<ParsedLine> parse_command_line(std::string_view line);

// What evaluate_word needs to know of the running shell.
struct WordContext {
  // Value of an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view)> lookup;
  // Names the line may set itself (ParsedLine::assigned_names); never known.
  const std::set<std::string, std::less<>>* assigned_names = nullptr;
  // The shell's working directory when it is known (for $PWD).
  std::optional<std::string> pwd;
};

// A context over the process environment.
WordContext process_word_context(const std::set<std::string, std::less<>>* assigned_names,
                                 std::optional<std::string> pwd = std::nullopt);

// The value the shell gives `word`, or nullopt when it cannot be known before the line runs: a
// dynamic part, a variable that is unset, shell-managed or set by the line, "~user", or an
// unquoted expansion that field splitting could change (empty, or holding blanks or pattern
// characters).
std::optional<std::string> evaluate_word(const ShellWord& word, const WordContext& context);

// Whether `word` may turn into an option or into several words when the shell expands it: true
// unless it evaluates, or it begins with literal text other than "-" and has no unquoted
// expansion.
bool may_become_option(const ShellWord& word, const WordContext& context);

// Where evaluation as code applies within a word.
enum class CodeScope {
  kWhole,       // the whole word is arithmetic (let, an operand of [[ a -eq b ]])
  kName,        // the word names a variable ("x" or "x[sub]"): its subscript is arithmetic
  kAssignment,  // "name[sub]=value": as kName for the part before the first "="
};

// Whether bash, evaluating `word` as arithmetic, would run code that the analysis cannot see:
// arithmetic evaluation expands "$" and backquotes again in the values it reads (in subscripts),
// so a "$" or backquote written inside quotes or escapes runs, and so does whatever a command
// substitution prints. Hidden: such a "$" or backquote; a command substitution or parameter
// operation; a positional parameter; a variable the shell fills from text it saw (_, REPLY,
// BASH_REMATCH, ...); a variable in `assigned` (set by the line itself). Not hidden: literal
// text, "~", other variables (their values are the environment's), $#, $?, $$, $!, ${#name} and
// arithmetic expansions (numbers). With kName a literal "$" or backquote counts only between the
// first "[" and the last "]" (expansions count anywhere: they may bring a subscript); with
// kAssignment only what comes before the first "=" counts.
bool hides_code(const ShellWord& word, CodeScope scope,
                const std::set<std::string, std::less<>>* assigned = nullptr);

// The value of `word` as evaluate_word gives it, with each byte marked true where the shell
// treats it as a pattern character (written without quotes or escapes): the input of pathname
// expansion. nullopt as for evaluate_word.
struct PatternText {
  std::string text;
  std::vector<bool> active;
};
std::optional<PatternText> evaluate_pattern(const ShellWord& word, const WordContext& context);

}  // namespace kiv::permission
