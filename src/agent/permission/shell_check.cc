#include "agent/permission/shell_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "agent/permission/command_rules.h"
#include "agent/permission/denial.h"
#include "agent/permission/glob_expansion.h"
#include "agent/permission/shell_parser.h"
#include "common/environment.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "config/secret_files.h"

namespace kiv::permission {
namespace {

using Names = std::set<std::string, std::less<>>;

// Command lines inside command lines (bash -c "eval '...'") are followed this deep.
constexpr int kMaxNestedLines = 8;

// A command line that a command runs itself (bash -c, eval, watch, env -S, sed e, awk system()).
struct NestedLine {
  std::optional<std::string> text;  // nullopt: built only when the shell runs
  std::string shown;
};

// One simple command after its assignments and wrappers are set aside.
struct Invocation {
  std::vector<const ShellWord*> assignments;
  const ShellWord* name_word = nullptr;  // nullptr: nothing is run by name
  std::string name;                      // last path component, lower-cased, without ".exe"
  bool dynamic_name = false;
  std::vector<Arg> args;
  std::vector<NestedLine> nested;
  std::vector<Target> written;  // files a wrapper writes itself (time -o)
  std::optional<Target> chdir;  // the directory a wrapper runs the command in (env -C)
  bool alters_globs = false;    // a shell started with options that change pathname expansion
};

std::string command_basename(std::string_view value) {
  size_t slash = value.find_last_of('/');
  std::string name = ascii_lower(slash == std::string_view::npos ? value : value.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// A word as the shell would read it back ('...' with embedded quotes escaped).
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

NestedLine join_words(const std::vector<ShellWord>& words, size_t from, const WordContext& ctx,
                      bool quote) {
  NestedLine line;
  std::string text;
  bool known = true;
  for (size_t k = from; k < words.size(); ++k) {
    std::optional<std::string> v = evaluate_word(words[k], ctx);
    if (!line.shown.empty()) line.shown += ' ';
    line.shown += words[k].text;
    if (!v) {
      known = false;
      continue;
    }
    if (!text.empty()) text += ' ';
    text += quote ? shell_quote(*v) : *v;
  }
  if (known) line.text = text;
  return line;
}

struct WrapperSpec {
  std::string_view name;
  std::string_view short_values;
  std::span<const std::string_view> long_values;
  int positional;  // operands before the command (timeout's duration)
};

constexpr std::string_view kEnvLong[] = {"unset", "chdir", "split-string"};
constexpr std::string_view kNiceLong[] = {"adjustment"};
constexpr std::string_view kTimeLong[] = {"format", "output"};
constexpr std::string_view kWatchLong[] = {"interval"};
constexpr std::string_view kXargsLong[] = {"arg-file",  "delimiter", "max-args",
                                           "max-procs", "max-chars", "process-slot-var"};
constexpr std::string_view kIoniceLong[] = {"class", "classdata", "pid", "pgid", "uid"};
constexpr std::string_view kStdbufLong[] = {"input", "output", "error"};
constexpr std::string_view kTimeoutLong[] = {"signal", "kill-after"};

constexpr WrapperSpec kWrappers[] = {{"env", "uCS", kEnvLong, 0},
                                     {"exec", "a", {}, 0},
                                     {"nice", "n", kNiceLong, 0},
                                     {"time", "fo", kTimeLong, 0},
                                     {"nohup", "", {}, 0},
                                     {"watch", "n", kWatchLong, 0},
                                     {"xargs", "aEILnPsd", kXargsLong, 0},
                                     {"ionice", "cnpPu", kIoniceLong, 0},
                                     {"setsid", "", {}, 0},
                                     {"stdbuf", "ioe", kStdbufLong, 0},
                                     {"builtin", "", {}, 0},
                                     {"command", "", {}, 0},
                                     {"timeout", "sk", kTimeoutLong, 1}};

const WrapperSpec& wrapper_spec(std::string_view name) {
  for (const WrapperSpec& s : kWrappers) {
    if (s.name == name) return s;
  }
  static constexpr WrapperSpec kNoOptions{"", "", {}, 0};
  return kNoOptions;
}

// Skips the options of wrapper `name` from words[i]; answers false when no command follows that
// the caller should look at (a query, a nested line, an operation on other processes).
bool skip_wrapper(std::string_view name, const std::vector<ShellWord>& w, size_t& i,
                  const WordContext& ctx, Invocation& inv) {
  const WrapperSpec& spec = wrapper_spec(name);
  bool watch_exec = false;
  std::optional<NestedLine> split;
  auto effect = [&](std::string_view option, const std::optional<std::string>& value,
                    const ShellWord* value_word) -> bool {
    Target target{value, value_word ? value_word->text : value.value_or("")};
    if (name == "env" && (option == "C" || option == "chdir")) inv.chdir = target;
    if (name == "env" && (option == "S" || option == "split-string")) {
      split = NestedLine{value, target.shown};
    }
    if (name == "time" && (option == "o" || option == "output")) inv.written.push_back(target);
    if (name == "command" && (option == "v" || option == "V")) return false;
    if (name == "watch" && (option == "x" || option == "exec")) watch_exec = true;
    if (name == "ionice" && (option == "p" || option == "P" || option == "u" || option == "pid" ||
                             option == "pgid" || option == "uid")) {
      return false;
    }
    return true;
  };
  while (i < w.size()) {
    std::optional<std::string> value = evaluate_word(w[i], ctx);
    if (!value) break;  // judged as the command name, which is unknown
    const std::string& t = *value;
    if (t == "--") {
      ++i;
      break;
    }
    if (name == "env" && t == "-") {
      ++i;
      continue;
    }
    if (t.size() < 2 || t[0] != '-') {
      if (name == "env" && t.find('=') != std::string::npos) {
        inv.assignments.push_back(&w[i]);
        ++i;
        continue;
      }
      break;
    }
    ++i;
    if (t[1] == '-') {
      std::string body = t.substr(2);
      size_t eq = body.find('=');
      std::string option = body.substr(0, eq);
      std::optional<std::string> v;
      const ShellWord* vw = nullptr;
      bool takes = std::any_of(spec.long_values.begin(), spec.long_values.end(),
                               [&](std::string_view full) { return long_matches(option, full); });
      for (std::string_view full : spec.long_values) {
        if (long_matches(option, full)) option = std::string(full);
      }
      if (eq != std::string::npos) {
        v = body.substr(eq + 1);
      } else if (takes && i < w.size()) {
        vw = &w[i];
        v = evaluate_word(w[i], ctx);
        ++i;
      }
      if (!effect(option, v, vw)) return false;
      continue;
    }
    for (size_t k = 1; k < t.size(); ++k) {
      std::string option(1, t[k]);
      if (spec.short_values.find(t[k]) == std::string_view::npos) {
        if (!effect(option, std::nullopt, nullptr)) return false;
        continue;
      }
      std::optional<std::string> v;
      const ShellWord* vw = nullptr;
      if (k + 1 < t.size()) {
        v = t.substr(k + 1);
      } else if (i < w.size()) {
        vw = &w[i];
        v = evaluate_word(w[i], ctx);
        ++i;
      }
      if (!effect(option, v, vw)) return false;
      break;
    }
  }
  for (int k = 0; k < spec.positional && i < w.size(); ++k) ++i;
  if (split) {
    // env -S: the string is split into words and the remaining arguments follow it.
    NestedLine rest = join_words(w, i, ctx, true);
    NestedLine line;
    line.shown = split->shown + (rest.shown.empty() ? "" : " " + rest.shown);
    if (split->text && rest.text) {
      line.text = *split->text + (rest.text->empty() ? "" : " " + *rest.text);
    }
    inv.nested.push_back(std::move(line));
    return false;
  }
  if (name == "watch" && !watch_exec) {
    // watch hands its arguments, joined, to sh -c.
    if (i < w.size()) inv.nested.push_back(join_words(w, i, ctx, false));
    return false;
  }
  return true;
}

Invocation resolve(const SimpleCommand& cmd, const WordContext& ctx) {
  Invocation inv;
  const std::vector<ShellWord>& w = cmd.words;
  size_t i = 0;
  while (i < w.size() && w[i].assignment) inv.assignments.push_back(&w[i++]);
  while (i < w.size()) {
    std::optional<std::string> value = evaluate_word(w[i], ctx);
    // A name with an unquoted pattern is matched against files when the shell runs it.
    if (!value || w[i].glob) {
      inv.name_word = &w[i];
      inv.name = w[i].text;
      inv.dynamic_name = true;
      ++i;
      break;
    }
    std::string name = command_basename(*value);
    ++i;
    if (!is_wrapper_command(name)) {
      inv.name_word = &w[i - 1];
      inv.name = std::move(name);
      break;
    }
    if (!skip_wrapper(name, w, i, ctx, inv)) return inv;
  }
  for (; i < w.size(); ++i) inv.args.push_back(make_arg(w[i], ctx));
  return inv;
}

bool is_shell(std::string_view name) {
  return name == "bash" || name == "sh" || name == "zsh" || name == "dash" || name == "ksh" ||
         name == "ash" || name == "mksh";
}

// The command lines that the invoked command runs itself.
void collect_nested(Invocation& inv) {
  const std::vector<Arg>& args = inv.args;
  if (is_shell(inv.name)) {
    bool c_flag = false;
    for (size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text();
      if (!args[k].value) {
        if (c_flag) inv.nested.push_back(NestedLine{std::nullopt, t});
        return;
      }
      if (t == "--") continue;
      if (t.starts_with("--")) {
        if (t == "--rcfile" || t == "--init-file") ++k;
        continue;
      }
      if (t.size() > 1 && (t[0] == '-' || t[0] == '+')) {
        if (t[0] == '-' && t.find('c') != std::string::npos) c_flag = true;
        if (t.find_first_of("oOf") != std::string::npos) inv.alters_globs = true;
        if (t.find_first_of("oO") != std::string::npos) ++k;
        continue;
      }
      if (c_flag) inv.nested.push_back(NestedLine{t, t});
      return;  // otherwise a script file, which the check cannot read
    }
    return;
  }
  if (inv.name == "eval" && !args.empty()) {
    NestedLine line;
    std::string text;
    bool known = true;
    for (const Arg& a : args) {
      if (!a.value) known = false;
      if (!line.shown.empty()) line.shown += ' ';
      line.shown += a.text();
      if (!text.empty()) text += ' ';
      text += a.text();
    }
    if (known) line.text = text;
    inv.nested.push_back(std::move(line));
    return;
  }
  if (inv.name == "trap" && !args.empty() && !args[0].text().starts_with("-")) {
    inv.nested.push_back(NestedLine{args[0].value, args[0].text()});
  }
}

bool is_process_substitution(const ShellWord& word) {
  return word.parts.size() == 1 && word.parts[0].kind == WordPartKind::kDynamic &&
         (word.parts[0].source.starts_with("<(") || word.parts[0].source.starts_with(">("));
}

std::string roots_of(const WriteArea& area) { return area.roots_hint(); }

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string last_component(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const char* kUnparsableReadOnly =
    "this command could not be parsed, and an unparsable command cannot be confirmed read-only.";
const char* kUnparsableWorkspace =
    "this command could not be parsed, so what it changes cannot be checked against the writable "
    "area.";
const char* kBindsAndEvaluates =
    "this command sets variables from its own text and evaluates values as code (arithmetic, an "
    "arithmetic [[ ]] test or a parameter operation), which can run commands, so ";

std::string dynamic_name_text(std::string_view name) {
  return "the command name '" + std::string(name) +
         "' is only known when the shell runs it, so the command cannot be checked.";
}

std::string hidden_code_text(std::string_view source) {
  return "'" + std::string(source) +
         "' is evaluated as arithmetic or as an array subscript, where the shell runs any command "
         "substitution, backquote or '$' expansion it holds, even one written inside quotes; what "
         "that runs only the shell knows, so ";
}

std::string secret_folder_text(std::string_view word) {
  return "'" + std::string(word) +
         "' reaches the service's secret folder. API keys and credentials must be accessed "
         "through the env_config tool only.";
}

// Variables that change how the shell expands patterns or orders their matches.
bool names_glob_setting(std::string_view assignment) {
  std::string_view name = assignment.substr(0, assignment.find_first_of("+=["));
  for (std::string_view setting : {"GLOBIGNORE", "GLOBSORT", "BASHOPTS", "SHELLOPTS", "LC_ALL",
                                   "LC_COLLATE", "LC_CTYPE", "LANG"}) {
    if (name == setting) return true;
  }
  return false;
}

bool is_declaration_builtin(std::string_view name) {
  return name == "declare" || name == "typeset" || name == "local" || name == "export" ||
         name == "readonly";
}

// Whether `shopt` or `set` with these arguments may change pathname expansion (shopt -s/-u,
// set -f, set -o noglob, or arguments only the shell knows).
bool changes_glob_options(std::string_view name, const std::vector<const ShellWord*>& args) {
  for (size_t k = 0; k < args.size(); ++k) {
    std::optional<std::string> arg = args[k]->literal();
    if (!arg) return true;
    std::string_view t = *arg;
    if (name == "shopt") {
      if (t.starts_with("-") && t.find_first_of("su") != std::string_view::npos) return true;
      continue;
    }
    if (t == "--" || t == "-") break;
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) continue;
    if (t.find('f') != std::string_view::npos) return true;
    if (t.find('o') != std::string_view::npos) {  // the next argument names an option
      std::optional<std::string> option = k + 1 < args.size() ? args[k + 1]->literal() : "";
      if (!option || *option == "noglob") return true;
      ++k;
    }
  }
  return false;
}

// Whether the line changes how later patterns expand: shopt, set -f, or a setting variable.
bool line_alters_globs(const ParsedLine& parsed) {
  for (const SimpleCommand& cmd : parsed.commands) {
    size_t i = 0;
    for (; i < cmd.words.size() && cmd.words[i].assignment; ++i) {
      if (names_glob_setting(cmd.words[i].text)) return true;
    }
    if (i >= cmd.words.size()) continue;
    std::optional<std::string> name = cmd.words[i].literal();
    if (!name) continue;
    if (*name == "shopt" || *name == "set") {
      std::vector<const ShellWord*> args;
      for (size_t k = i + 1; k < cmd.words.size(); ++k) args.push_back(&cmd.words[k]);
      if (changes_glob_options(*name, args)) return true;
    }
    if (is_declaration_builtin(*name)) {
      for (size_t k = i + 1; k < cmd.words.size(); ++k) {
        if (names_glob_setting(cmd.words[k].text)) return true;
      }
    }
  }
  return false;
}

// What the commands of a check do with variables (see ParsedLine).
struct Bindings {
  bool binds = false;       // set variables from the line's own text
  bool binds_code = false;  // some of those values may hold code
  bool evaluates = false;   // evaluate values as code
};

// The text a name argument of a builtin hides when it evaluates it as arithmetic or as a
// variable with a subscript (let, declare -i, printf -v, read, unset, test -v, ...); nullopt
// when it hides nothing. Notes what the builtin does with variables.
std::optional<std::string> builtin_hidden_code(const Invocation& inv, const Names& assigned,
                                               Bindings& bindings) {
  const std::string& n = inv.name;
  const std::vector<Arg>& args = inv.args;
  auto hidden = [&](const Arg& a, CodeScope scope) -> std::optional<std::string> {
    if (hides_code(*a.word, scope, &assigned)) return a.word->text;
    return std::nullopt;
  };
  auto is_option = [](const Arg& a) {
    return a.value && a.value->size() > 1 && (a.value->front() == '-' || a.value->front() == '+');
  };
  if (n == "let") {
    bindings.evaluates = true;
    for (const Arg& a : args) {
      if (auto h = hidden(a, CodeScope::kWhole)) return h;
    }
  } else if (is_declaration_builtin(n)) {
    bindings.binds = true;
    bool arithmetic = false;
    for (const Arg& a : args) {
      if (is_option(a) && a.value->find_first_of("in") != std::string::npos) arithmetic = true;
    }
    arithmetic = arithmetic && n != "export" && n != "readonly";
    if (arithmetic) bindings.evaluates = true;
    for (const Arg& a : args) {
      if (is_option(a)) continue;
      if (hides_code(*a.word, CodeScope::kWhole, &assigned)) bindings.binds_code = true;
      if (auto h = hidden(a, arithmetic ? CodeScope::kWhole : CodeScope::kAssignment)) return h;
    }
  } else if (n == "printf") {
    for (size_t k = 0; k < args.size() && is_option(args[k]); ++k) {
      const std::string& t = *args[k].value;
      if (!t.starts_with("-v")) continue;
      bindings.binds = bindings.binds_code = true;
      const Arg* name = t == "-v" ? (k + 1 < args.size() ? &args[k + 1] : nullptr) : &args[k];
      if (name) {
        if (auto h = hidden(*name, CodeScope::kName)) return h;
      }
    }
  } else if (n == "read" || n == "mapfile" || n == "readarray" || n == "getopts" || n == "unset") {
    if (n != "unset") bindings.binds = bindings.binds_code = true;
    for (const Arg& a : args) {
      if (auto h = hidden(a, CodeScope::kName)) return h;
    }
  } else if (n == "wait" || n == "test" || n == "[") {
    for (size_t k = 0; k + 1 < args.size(); ++k) {
      const std::string& t = args[k].text();
      bool names = n == "wait" ? t == "-p" : (t == "-v" || t == "-R");
      if (!names) continue;
      if (n == "wait") bindings.binds = bindings.binds_code = true;
      if (auto h = hidden(args[k + 1], CodeScope::kName)) return h;
    }
  }
  return std::nullopt;
}

// The paths a shell word may name: the word itself and what follows its first "=" (an
// assignment, "if=path"); for an option, only its value ("--file=path", "-f/path"); each with a
// leading "~" expanded as well. Option flags ("-la", "--short") name nothing.
std::vector<std::string> path_candidates(const std::string& value) {
  std::vector<std::string> out;
  size_t eq = value.find('=');
  if (value.starts_with("-")) {
    if (eq != std::string::npos) {
      out.push_back(value.substr(eq + 1));
    } else if (value.size() > 2 && value[1] != '-' && value.find('/') != std::string::npos) {
      out.push_back(value.substr(2));
    }
  } else {
    out.push_back(value);
    if (eq != std::string::npos) out.push_back(value.substr(eq + 1));
  }
  size_t n = out.size();
  for (size_t k = 0; k < n; ++k) {
    if (out[k] == "~" || out[k].starts_with("~/")) out.push_back(expand_path(out[k]));
  }
  return out;
}

bool is_here_document(const Redirection& r) { return r.op == "<<" || r.op == "<<-"; }

// The directories a command may run in, as far as the command line shows them.
struct Place {
  std::vector<std::string> cwds;
  bool unknown = false;  // after a directory change the check cannot follow
};

// One way the shell may run a command: its words after pathname expansion (`cmd`), as written
// (`original`), and where its words are expanded.
struct Run {
  const SimpleCommand* cmd;
  const SimpleCommand* original;
  Place place;
};

// ---- The walk shared by both modes ----

// Walks the commands of a line and of the lines it runs, following directory changes, and holds
// the judgements both restricted modes make: text evaluated as code that hides commands, the
// secret folder, and pathname expansion. The modes add their own judgement of each command.
class ShellWalk {
 public:
  virtual ~ShellWalk() = default;

  Result<Decision> check_line(std::string_view line, int depth) {
    if (depth > kMaxNestedLines) return deny(mode_, unparsable_);
    Result<ParsedLine> parsed = parse_command_line(line);
    if (!parsed) return deny(mode_, unparsable_);
    if (parsed->hidden_code) {
      return deny(mode_, hidden_code_text(*parsed->hidden_code) + cannot_confirm_);
    }
    bindings_.binds = bindings_.binds || parsed->binds_variables;
    bindings_.binds_code = bindings_.binds_code || parsed->binds_code;
    bindings_.evaluates = bindings_.evaluates || parsed->evaluates_values;
    if (values_reach_evaluation()) return deny(mode_, kBindsAndEvaluates + cannot_confirm_);
    assigned_.insert(parsed->assigned_names.begin(), parsed->assigned_names.end());
    if (line_alters_globs(*parsed)) globs_altered_ = true;
    for (const SimpleCommand& cmd : parsed->commands) {
      Result<Decision> d = check_command(cmd, depth);
      if (!d || !*d) return d;
    }
    return ALLOW;
  }

 protected:
  // `cannot_confirm` ends the refusals of hidden code ("it cannot be confirmed read-only.").
  // `any_binding`: every variable the line sets counts as one whose value is evaluated, not only
  // those whose values may hold code.
  ShellWalk(std::string_view mode, std::string unparsable, std::string cannot_confirm,
            bool any_binding, PathResolver& paths, std::string start)
      : mode_(mode),
        unparsable_(std::move(unparsable)),
        cannot_confirm_(std::move(cannot_confirm)),
        any_binding_(any_binding),
        paths_(paths) {
    cwds_.push_back(std::move(start));
  }

  // The mode's judgement of one command as the shell runs it. A directory change (cd) is
  // reported through `after_cd`, the places the following commands may run in.
  virtual Result<Decision> check_run(const Run& run, const WordContext& ctx, int depth,
                                     std::optional<Place>& after_cd) = 0;

  WordContext context() const {
    std::optional<std::string> pwd;
    if (cwds_.size() == 1 && !cwd_unknown_) pwd = cwds_.front();
    return process_word_context(&assigned_, pwd);
  }

  // Judgements of every command in both modes; nullopt when none refuses. `inner` is where the
  // command itself runs (after env -C).
  std::optional<Decision> common_refusal(const Run& run, const Invocation& inv,
                                         const WordContext& ctx, const Place& inner) {
    for (const ShellWord* a : inv.assignments) {
      bindings_.binds = true;
      if (hides_code(*a, CodeScope::kWhole, &assigned_)) bindings_.binds_code = true;
      if (names_glob_setting(a->text)) globs_altered_ = true;
    }
    if (inv.alters_globs) globs_altered_ = true;
    if (inv.name_word && (inv.name == "shopt" || inv.name == "set")) {
      std::vector<const ShellWord*> args;
      for (const Arg& a : inv.args) args.push_back(a.word);
      if (changes_glob_options(inv.name, args)) globs_altered_ = true;
    }
    if (inv.name_word && !inv.dynamic_name) {
      if (auto hidden = builtin_hidden_code(inv, assigned_, bindings_)) {
        return deny(mode_, hidden_code_text(*hidden) + cannot_confirm_);
      }
    }
    if (values_reach_evaluation()) return deny(mode_, kBindsAndEvaluates + cannot_confirm_);
    if (auto word = secret_word(*run.original, ctx, run.place, inner)) {
      return deny(mode_, secret_folder_text(*word));
    }
    return std::nullopt;
  }

  // The real forms of `value` from every directory the command may run in.
  Result<std::vector<std::string>> reals(const std::string& value, const Place& place) {
    std::vector<std::string> out;
    if (!value.empty() && value.front() == '/') {
      auto real = paths_.real(value);
      if (!real) return fail(real.error());
      out.push_back(std::move(*real));
      return out;
    }
    for (const std::string& cwd : place.cwds) {
      auto real = paths_.real(value, cwd);
      if (!real) return fail(real.error());
      out.push_back(std::move(*real));
    }
    return out;
  }

  // The directories a command may run in after `cd target` from `from`. Each earlier directory
  // stays possible too: a cd inside a subshell or a failed cd leaves the shell where it was.
  Place place_after_cd(const Target& target, Place from) {
    if (!target.value) {
      from.unknown = true;
      return from;
    }
    const std::string& dir = *target.value;
    std::vector<std::string> bases;
    if (dir.empty() || dir.front() != '/') {
      if (from.unknown) return from;
      bases = from.cwds;
      // A relative cd may be found through CDPATH.
      std::string cdpath = process_env().get_or_empty("CDPATH");
      if (!cdpath.empty() && !dir.starts_with("./") && !dir.starts_with("../")) {
        size_t start = 0;
        while (start <= cdpath.size()) {
          size_t colon = cdpath.find(':', start);
          if (colon == std::string::npos) colon = cdpath.size();
          std::string entry = cdpath.substr(start, colon - start);
          if (!entry.empty()) bases.push_back(entry);
          start = colon + 1;
        }
      }
    } else {
      bases.push_back("/");
    }
    for (const std::string& base : bases) {
      auto real = paths_.real(dir, base);
      if (!real) {
        from.unknown = true;
        continue;
      }
      if (std::find(from.cwds.begin(), from.cwds.end(), *real) == from.cwds.end()) {
        from.cwds.push_back(std::move(*real));
      }
    }
    return from;
  }

  // The places after `cd` (chdir, pushd) with these arguments, run from `from`, joined into
  // `after_cd`.
  void follow_cd(const Invocation& inv, const Place& from, std::optional<Place>& after_cd) {
    std::optional<Target> target;
    bool options_done = false;
    for (const Arg& a : inv.args) {
      const std::string& t = a.text();
      if (!options_done && a.value && t == "--") {
        options_done = true;
        continue;
      }
      if (!options_done && a.value && t.size() > 1 && t[0] == '-') continue;
      target = Target{a.value, t};
      break;
    }
    if (!target) {
      target = Target{process_env().get("HOME"), "~"};
    } else if (target->value == "-") {
      target = Target{process_env().get("OLDPWD"), "-"};
    }
    Place next = place_after_cd(*target, from);
    if (!after_cd) {
      after_cd = std::move(next);
      return;
    }
    for (std::string& cwd : next.cwds) {
      if (std::find(after_cd->cwds.begin(), after_cd->cwds.end(), cwd) == after_cd->cwds.end()) {
        after_cd->cwds.push_back(std::move(cwd));
      }
    }
    after_cd->unknown = after_cd->unknown || next.unknown;
  }

  // Whether a value the line sets can reach code the shell evaluates.
  bool values_reach_evaluation() const {
    return bindings_.evaluates && (any_binding_ ? bindings_.binds : bindings_.binds_code);
  }

  std::string_view mode_;
  std::string unparsable_;
  std::string cannot_confirm_;
  bool any_binding_;
  PathResolver& paths_;
  std::vector<std::string> cwds_;
  bool cwd_unknown_ = false;
  Names assigned_;

 private:
  // Runs the mode's judgement on every way the shell may run `cmd`: its patterns expanded from
  // each directory it may run in.
  Result<Decision> check_command(const SimpleCommand& cmd, int depth) {
    WordContext ctx = context();
    Place here{cwds_, cwd_unknown_};
    std::vector<SimpleCommand> expanded;
    std::vector<Run> runs = expand_runs(cmd, ctx, here, expanded);
    std::optional<Place> after_cd;
    for (const Run& run : runs) {
      Result<Decision> d = check_run(run, ctx, depth, after_cd);
      if (!d || !*d) return d;
    }
    if (after_cd) {
      cwds_ = std::move(after_cd->cwds);
      cwd_unknown_ = after_cd->unknown;
    }
    return ALLOW;
  }

  // The command as the shell runs it: the arguments and redirection targets holding patterns
  // replaced by their matches (a redirection to several matches is judged once per match). A
  // relative pattern is expanded from each directory the command may run in, one run each.
  std::vector<Run> expand_runs(const SimpleCommand& cmd, const WordContext& ctx, const Place& here,
                               std::vector<SimpleCommand>& storage) {
    bool any = false;
    bool relative = false;
    auto note = [&](const ShellWord& w) {
      if (!has_unquoted_pattern(w)) return;
      any = true;
      std::optional<PatternText> value = evaluate_pattern(w, ctx);
      if (value && !value->text.starts_with("/")) relative = true;
    };
    for (size_t i = first_argument(cmd); i < cmd.words.size(); ++i) note(cmd.words[i]);
    for (const Redirection& r : cmd.redirections) {
      if (!is_here_document(r)) note(r.target);
    }
    if (!any) return {Run{&cmd, &cmd, here}};
    std::vector<Run> runs;
    if (relative && !here.unknown && here.cwds.size() > 1) {
      storage.reserve(here.cwds.size());
      for (const std::string& cwd : here.cwds) {
        storage.push_back(expand_command(cmd, ctx, cwd));
        runs.push_back(Run{&storage.back(), &cmd, Place{{cwd}, false}});
      }
      return runs;
    }
    std::optional<std::string> cwd;
    if (!here.unknown && here.cwds.size() == 1) cwd = here.cwds.front();
    storage.reserve(1);
    storage.push_back(expand_command(cmd, ctx, cwd));
    runs.push_back(Run{&storage.back(), &cmd, here});
    return runs;
  }

  // The first word after the assignments and the command name.
  static size_t first_argument(const SimpleCommand& cmd) {
    size_t i = 0;
    while (i < cmd.words.size() && cmd.words[i].assignment) ++i;
    return std::min(i + 1, cmd.words.size());
  }

  SimpleCommand expand_command(const SimpleCommand& cmd, const WordContext& ctx,
                               const std::optional<std::string>& cwd) const {
    SimpleCommand out;
    size_t from = first_argument(cmd);
    out.words.assign(cmd.words.begin(), cmd.words.begin() + static_cast<long>(from));
    for (size_t i = from; i < cmd.words.size(); ++i) {
      GlobExpansion ex = expand_word(cmd.words[i], ctx, cwd);
      switch (ex.kind) {
        case GlobExpansion::Kind::kNone:
          out.words.push_back(cmd.words[i]);
          break;
        case GlobExpansion::Kind::kExpanded:
          for (const std::string& w : ex.words) out.words.push_back(literal_word(w));
          break;
        case GlobExpansion::Kind::kUnknown:
          out.words.push_back(unknown_word(cmd.words[i]));
          break;
      }
    }
    for (const Redirection& r : cmd.redirections) {
      GlobExpansion ex = is_here_document(r) ? GlobExpansion{} : expand_word(r.target, ctx, cwd);
      switch (ex.kind) {
        case GlobExpansion::Kind::kNone:
          out.redirections.push_back(r);
          break;
        case GlobExpansion::Kind::kExpanded:
          for (const std::string& w : ex.words) {
            out.redirections.push_back(Redirection{r.op, r.fd, literal_word(w)});
          }
          break;
        case GlobExpansion::Kind::kUnknown:
          out.redirections.push_back(Redirection{r.op, r.fd, unknown_word(r.target)});
          break;
      }
    }
    return out;
  }

  GlobExpansion expand_word(const ShellWord& word, const WordContext& ctx,
                            const std::optional<std::string>& cwd) const {
    if (globs_altered_ && has_unquoted_pattern(word)) {
      return GlobExpansion{GlobExpansion::Kind::kUnknown, {}};
    }
    return expand_pathname(word, ctx, cwd);
  }

  // The first word of the command (or redirection target), as written, that names a path in the
  // service's secret folder: a pattern by any file it may match (with any of the shell's pattern
  // options when its exact matches cannot be known). `outer` is where the words are expanded,
  // `inner` where the command opens them. Words whose value, or whose directory, only the shell
  // knows are not judged: the check reads the command line.
  std::optional<std::string> secret_word(const SimpleCommand& cmd, const WordContext& ctx,
                                         const Place& outer, const Place& inner) {
    if (!secret_dir_) {
      auto real = paths_.real(secrets_dir().string());
      secret_dir_ = real ? std::optional<std::string>(std::move(*real)) : std::nullopt;
    }
    if (!*secret_dir_) return std::nullopt;
    const std::string& secret = **secret_dir_;
    auto names_secret = [&](const std::string& value) {
      for (const std::string& candidate : path_candidates(value)) {
        if (candidate.empty() || (candidate.front() != '/' && inner.unknown)) continue;
        auto real = reals(candidate, inner);
        if (!real) continue;  // a link loop opens nothing
        for (const std::string& r : *real) {
          if (r == secret || (r.starts_with(secret) && r[secret.size()] == '/')) return true;
          if (is_secret_file(r)) return true;  // the other secret files, hard links included
        }
      }
      return false;
    };
    std::optional<std::string> cwd;
    if (!outer.unknown && outer.cwds.size() == 1) cwd = outer.cwds.front();
    auto in_secret = [&](const ShellWord& w) {
      if (!w.assignment && has_unquoted_pattern(w)) {
        GlobExpansion ex = expand_word(w, ctx, cwd);
        if (ex.kind == GlobExpansion::Kind::kUnknown) {
          ex = expand_pathname(w, ctx, cwd, GlobMatching::kLoose);
        }
        if (ex.kind == GlobExpansion::Kind::kExpanded) {
          return std::any_of(ex.words.begin(), ex.words.end(), names_secret);
        }
      }
      std::optional<std::string> value = evaluate_word(w, ctx);
      return value && names_secret(*value);
    };
    // The command name is looked up in PATH unless it holds a "/".
    size_t name = 0;
    while (name < cmd.words.size() && cmd.words[name].assignment) ++name;
    for (size_t i = 0; i < cmd.words.size(); ++i) {
      const ShellWord& w = cmd.words[i];
      if (i == name && w.text.find('/') == std::string::npos) continue;
      if (in_secret(w)) return w.text;
    }
    for (const Redirection& r : cmd.redirections) {
      if (!is_here_document(r) && in_secret(r.target)) return r.target.text;
    }
    return std::nullopt;
  }

  Bindings bindings_;
  bool globs_altered_ = false;
  std::optional<std::optional<std::string>> secret_dir_;
};

// ---- Read-only ----

class ReadOnlyCheck : public ShellWalk {
 public:
  ReadOnlyCheck(PathResolver& paths, std::string start)
      : ShellWalk(READ_ONLY, kUnparsableReadOnly, "it cannot be confirmed read-only.", true, paths,
                  std::move(start)) {}

 private:
  Result<Decision> check_run(const Run& run, const WordContext& ctx, int depth,
                             std::optional<Place>& after_cd) override {
    const SimpleCommand& cmd = *run.cmd;
    for (const Redirection& r : cmd.redirections) {
      if (!r.writes_file() || is_process_substitution(r.target)) continue;
      std::optional<std::string> target = evaluate_word(r.target, ctx);
      if (target && is_null_sink(*target)) continue;
      return deny(READ_ONLY, "the command redirects output into '" + r.target.text +
                                 "', which writes a file.");
    }
    Invocation inv = resolve(cmd, ctx);
    if (inv.name_word && inv.dynamic_name) return deny(READ_ONLY, dynamic_name_text(inv.name));
    Place inner = inv.chdir ? place_after_cd(*inv.chdir, run.place) : run.place;
    if (auto refusal = common_refusal(run, inv, ctx, inner)) return *refusal;
    if (inv.name_word) {
      if (is_escalation_command(inv.name)) {
        return deny(READ_ONLY, "'" + inv.name + "' escalates privileges.");
      }
      if (inv.name == "git") {
        if (auto what = git_read_only_refusal(inv.args)) return deny(READ_ONLY, *what);
      } else {
        if (auto form = read_only_form(inv.name, inv.args)) {
          return deny(READ_ONLY, form_refusal(inv.name, *form));
        }
        if (!is_read_only_command(inv.name)) {
          return deny(READ_ONLY,
                      "'" + inv.name +
                          "' is not on the read-only command allowlist, so it may change "
                          "something. Reading files (read / ls / search_files / grep) and "
                          "fetching pages (web_fetch / web_search) still work.");
        }
      }
    }
    if (!inv.written.empty()) {
      return deny(READ_ONLY, form_refusal("time", Form{FormKind::kWrites, "-o"}));
    }
    for (const NestedLine& line : inv.nested) {
      if (!line.text) {
        return deny(READ_ONLY, form_refusal(line.shown, Form{FormKind::kUnchecked, ""}));
      }
      Result<Decision> d = check_line(*line.text, depth + 1);
      if (!d || !*d) return d;
    }
    if (!inv.assignments.empty()) {
      return deny(READ_ONLY, "'" + inv.assignments.front()->text +
                                 "' sets a variable for the shell or the command, which can change "
                                 "what runs, so this session cannot run it.");
    }
    if (inv.name == "cd" || inv.name == "chdir") follow_cd(inv, inner, after_cd);
    return ALLOW;
  }
};

// ---- Workspace-write ----

class WorkspaceCheck : public ShellWalk {
 public:
  WorkspaceCheck(const WriteArea& area, PathResolver& paths, std::string start)
      : ShellWalk(
            WORKSPACE_WRITE, kUnparsableWorkspace,
            "it cannot be confirmed to stay inside the writable area (" + area.roots_hint() + ").",
            false, paths, std::move(start)),
        area_(area) {}

 private:
  Result<Decision> check_run(const Run& run, const WordContext& ctx, int depth,
                             std::optional<Place>& after_cd) override {
    const SimpleCommand& cmd = *run.cmd;
    Place here = run.place;
    for (const Redirection& r : cmd.redirections) {
      if (!r.writes_file() || is_process_substitution(r.target)) continue;
      Target t{evaluate_word(r.target, ctx), r.target.text};
      auto d = check_paths(Changer{}, {t}, here);
      if (!d || !*d) return d;
    }
    Invocation inv = resolve(cmd, ctx);
    if (inv.chdir) here = place_after_cd(*inv.chdir, here);
    for (const Target& t : inv.written) {
      auto d = check_paths(Changer{"time"}, {t}, here);
      if (!d || !*d) return d;
    }
    if (inv.name_word) {
      if (inv.dynamic_name) return deny(WORKSPACE_WRITE, dynamic_name_text(inv.name));
      if (is_escalation_command(inv.name)) {
        return deny(WORKSPACE_WRITE, "'" + inv.name + "' escalates privileges.");
      }
      collect_nested(inv);
    }
    if (auto refusal = common_refusal(run, inv, ctx, here)) return *refusal;
    if (inv.name_word && (inv.name == "cd" || inv.name == "chdir" || inv.name == "pushd")) {
      follow_cd(inv, here, after_cd);
      return ALLOW;
    }
    for (const NestedLine& line : inv.nested) {
      // A command built only at run time is an unknown program, which this mode lets run.
      if (!line.text) continue;
      auto d = check_line(*line.text, depth + 1);
      if (!d || !*d) return d;
    }
    if (!inv.name_word || !is_path_changing_command(inv.name)) return ALLOW;
    WritePlan plan = workspace_write_plan(inv.name, inv.args);
    if (plan.unchecked) {
      std::string form = plan.unchecked->empty() ? "" : " " + *plan.unchecked;
      return deny(WORKSPACE_WRITE,
                  "'" + inv.name + form +
                      "' changes files that cannot be read from the command line, so it cannot "
                      "be confirmed to stay inside the writable area (" +
                      roots_of(area_) + ").");
    }
    auto d = check_paths(Changer{inv.name}, plan.paths, here, plan.destination, plan.sources);
    if (!d || !*d) return d;
    for (const std::string& line : plan.nested_lines) {
      d = check_line(line, depth + 1);
      if (!d || !*d) return d;
    }
    for (const auto& words : plan.nested_commands) {
      SimpleCommand nested;
      for (const ShellWord* w : words) nested.words.push_back(*w);
      std::optional<Place> ignored;
      d = check_run(Run{&nested, &nested, here}, ctx, depth + 1, ignored);
      if (!d || !*d) return d;
    }
    return ALLOW;
  }

  // Who changes a target, as the refusal texts name it.
  struct Changer {
    std::string name;  // empty for a redirection
    std::string subject(const Target& t) const {
      if (name.empty()) return "the command writes to '" + t.shown + "'";
      return "'" + name + "' would change '" + t.shown + "'";
    }
  };

  // Protected files first (among the targets, then among the sources landing in a destination
  // directory), then every target must lie inside the writable area.
  Result<Decision> check_paths(const Changer& changer, const std::vector<Target>& paths,
                               const Place& place,
                               const std::optional<Target>& destination = std::nullopt,
                               const std::vector<Target>& sources = {}) {
    std::string roots = roots_of(area_);
    auto usable = [](const Target& t) {
      return t.value && !t.value->empty() && !is_null_sink(*t.value);
    };
    auto placed = [&](const Target& t) { return t.value->front() == '/' || !place.unknown; };
    for (const Target& t : paths) {
      if (!usable(t) || !placed(t)) continue;
      auto real = reals(*t.value, place);
      if (!real) return fail(real.error());
      for (const std::string& r : *real) {
        if (area_.is_protected(r)) return deny_protected(t.shown);
      }
    }
    if (destination && usable(*destination) && placed(*destination) && !sources.empty()) {
      auto dest = reals(*destination->value, place);
      if (!dest) return fail(dest.error());
      for (const std::string& d : *dest) {
        if (!is_directory(d)) continue;
        for (const Target& s : sources) {
          if (!s.value) continue;
          std::string base = last_component(*s.value);
          if (base.empty() || base == "." || base == ".." || base == "/") continue;
          auto landing = paths_.real(base, d);
          if (!landing) return fail(landing.error());
          if (area_.is_protected(*landing)) return deny_protected(destination->shown);
        }
      }
    }
    const std::string cannot_confirm =
        " so it cannot be confirmed to stay inside the writable area (" + roots + ").";
    for (const Target& t : paths) {
      if (!t.value) {
        return deny(WORKSPACE_WRITE,
                    changer.subject(t) + ", whose value only the shell knows," + cannot_confirm);
      }
      if (!usable(t)) continue;
      if (!placed(t)) {
        return deny(WORKSPACE_WRITE, changer.subject(t) +
                                         " after a directory change the check cannot follow," +
                                         cannot_confirm);
      }
      auto real = reals(*t.value, place);
      if (!real) return fail(real.error());
      for (const std::string& r : *real) {
        if (area_.inside(r)) continue;
        return deny(WORKSPACE_WRITE,
                    changer.subject(t) + ", outside the writable area (" + roots + ")." +
                        (changer.name.empty() ? "" : " Reading it is still allowed."));
      }
    }
    return ALLOW;
  }

  const WriteArea& area_;
};

std::string command_of(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return "";
  auto it = arguments.find("command");
  if (it == arguments.end() || it->is_null()) return "";
  std::string text = it->is_string()
                         ? it->get<std::string>()
                         : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(trim_ascii(text));
}

}  // namespace

Decision check_bash_read_only(const nlohmann::json& arguments, const std::string& cwd,
                              PathResolver* resolver) {
  std::string command = command_of(arguments);
  if (command.empty()) return ALLOW;
  PathResolver own;
  PathResolver& paths = resolver ? *resolver : own;
  auto start = paths.real(cwd.empty() ? std::string_view(".") : std::string_view(cwd));
  if (!start) return deny(READ_ONLY, kUnparsableReadOnly);
  Result<Decision> d = ReadOnlyCheck(paths, std::move(*start)).check_line(command, 0);
  if (!d) return deny(READ_ONLY, kUnparsableReadOnly);
  return *d;
}

Result<Decision> check_bash_workspace_write(const nlohmann::json& arguments, const std::string& cwd,
                                            const WriteArea& area, PathResolver* resolver) {
  std::string command = command_of(arguments);
  if (command.empty()) return ALLOW;
  PathResolver own;
  PathResolver& paths = resolver ? *resolver : own;
  auto start = paths.real(cwd.empty() ? std::string_view(".") : std::string_view(cwd));
  if (!start) return fail(start.error());
  return WorkspaceCheck(area, paths, std::move(*start)).check_line(command, 0);
}

}  // namespace kiv::permission
