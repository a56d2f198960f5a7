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
#include "agent/permission/shell_parser.h"
#include "common/environment.h"
#include "common/text_util.h"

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

std::string dynamic_name_text(std::string_view name) {
  return "the command name '" + std::string(name) +
         "' is only known when the shell runs it, so the command cannot be checked.";
}

// ---- Read-only ----

class ReadOnlyCheck {
 public:
  Decision check_line(std::string_view line, int depth) {
    if (depth > kMaxNestedLines) return deny(READ_ONLY, kUnparsableReadOnly);
    Result<ParsedLine> parsed = parse_command_line(line);
    if (!parsed) return deny(READ_ONLY, kUnparsableReadOnly);
    if (parsed->binds_variables && parsed->evaluates_values) {
      return deny(READ_ONLY,
                  "this command sets variables from its own text and evaluates values as code "
                  "(arithmetic, an arithmetic [[ ]] test or a parameter operation), which can run "
                  "commands, so it cannot be confirmed read-only.");
    }
    assigned_.insert(parsed->assigned_names.begin(), parsed->assigned_names.end());
    WordContext ctx = process_word_context(&assigned_);
    for (const SimpleCommand& cmd : parsed->commands) {
      Decision d = check_command(cmd, ctx, depth);
      if (!d) return d;
    }
    return ALLOW;
  }

 private:
  Decision check_command(const SimpleCommand& cmd, const WordContext& ctx, int depth) {
    for (const Redirection& r : cmd.redirections) {
      if (!r.writes_file() || is_process_substitution(r.target)) continue;
      std::optional<std::string> target = evaluate_word(r.target, ctx);
      if (target && is_null_sink(*target)) continue;
      return deny(READ_ONLY, "the command redirects output into '" + r.target.text +
                                 "', which writes a file.");
    }
    Invocation inv = resolve(cmd, ctx);
    if (inv.name_word) {
      if (inv.dynamic_name) return deny(READ_ONLY, dynamic_name_text(inv.name));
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
      Decision d = check_line(*line.text, depth + 1);
      if (!d) return d;
    }
    if (!inv.assignments.empty()) {
      return deny(READ_ONLY, "'" + inv.assignments.front()->text +
                                 "' sets a variable for the shell or the command, which can change "
                                 "what runs, so this session cannot run it.");
    }
    return ALLOW;
  }

  Names assigned_;
};

// ---- Workspace-write ----

class WorkspaceCheck {
 public:
  WorkspaceCheck(const WriteArea& area, PathResolver& paths, std::string start)
      : area_(area), paths_(paths) {
    cwds_.push_back(std::move(start));
  }

  Result<Decision> check_line(std::string_view line, int depth) {
    if (depth > kMaxNestedLines) return deny(WORKSPACE_WRITE, kUnparsableWorkspace);
    Result<ParsedLine> parsed = parse_command_line(line);
    if (!parsed) return deny(WORKSPACE_WRITE, kUnparsableWorkspace);
    assigned_.insert(parsed->assigned_names.begin(), parsed->assigned_names.end());
    for (const SimpleCommand& cmd : parsed->commands) {
      Result<Decision> d = check_command(cmd, depth);
      if (!d || !*d) return d;
    }
    return ALLOW;
  }

 private:
  struct Place {
    std::vector<std::string> cwds;
    bool unknown = false;
  };

  WordContext context() const {
    std::optional<std::string> pwd;
    if (cwds_.size() == 1 && !cwd_unknown_) pwd = cwds_.front();
    return process_word_context(&assigned_, pwd);
  }

  Result<Decision> check_command(const SimpleCommand& cmd, int depth) {
    WordContext ctx = context();
    Place here{cwds_, cwd_unknown_};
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
      if (inv.name == "cd" || inv.name == "chdir" || inv.name == "pushd") {
        follow_cd(inv);
        return ALLOW;
      }
      collect_nested(inv);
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
      d = check_command(nested, depth + 1);
      if (!d || !*d) return d;
    }
    return ALLOW;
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

  void follow_cd(const Invocation& inv) {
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
    Place next = place_after_cd(*target, Place{cwds_, cwd_unknown_});
    cwds_ = std::move(next.cwds);
    cwd_unknown_ = next.unknown;
  }

  const WriteArea& area_;
  PathResolver& paths_;
  std::vector<std::string> cwds_;
  bool cwd_unknown_ = false;
  Names assigned_;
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

Decision check_bash_read_only(const nlohmann::json& arguments) {
  std::string command = command_of(arguments);
  if (command.empty()) return ALLOW;
  return ReadOnlyCheck().check_line(command, 0);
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
