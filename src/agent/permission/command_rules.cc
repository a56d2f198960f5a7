/*
 * Classifies one parsed shell command for the permission layer. make_arg wraps each word with its
 * evaluated value, whether it may turn into an option, and whether it can split into several
 * words. In read-only sessions, read_only_form reports the first argument that makes a listed
 * command write a file, run something, or stay unconfirmed, and form_refusal turns that Form into
 * the user-facing message; git goes through git_read_only_refusal instead. In workspace-write
 * sessions, workspace_write_plan returns a WritePlan of the paths a command would touch, the
 * commands and script lines it would run, and any text that cannot be checked. Most per-command
 * parsers read options with scan_options, driven by an OptionSpec that names which short letters
 * and long names take a value.
 */
#include "agent/permission/command_rules.h"

#include <algorithm>
#include <array>

#include "agent/permission/script_scan.h"
#include "common/text_util.h"

namespace kiv::permission {
namespace {

// A linear search with exact, case-sensitive comparison; every table here is small.
template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Commands accepted as read-only by name alone. For find, printf, arch and the names in
// arguments_matter, read_only_form still inspects the arguments before the command is accepted.
constexpr std::array<std::string_view, 99> kReadOnlyCommands = {
    "ack",      "ag",     "arch",     "awk",     "basename", "bat",        "cal",      "cat",
    "cd",       "chdir",  "cksum",    "cmp",     "column",   "comm",       "cut",      "date",
    "df",       "diff",   "dig",      "dir",     "dirname",  "du",         "echo",     "egrep",
    "expand",   "false",  "fd",       "fgrep",   "file",     "find",       "findstr",  "fold",
    "free",     "git",    "grep",     "groups",  "head",     "host",       "hostname", "id",
    "ifconfig", "ip",     "join",     "jq",      "less",     "ll",         "locale",   "locate",
    "ls",       "lsof",   "md5",      "md5sum",  "more",     "netstat",    "nl",       "nslookup",
    "od",       "paste",  "printenv", "printf",  "ps",       "pwd",        "readlink", "realpath",
    "rev",      "rg",     "sed",      "seq",     "sha1sum",  "sha256sum",  "shasum",   "sleep",
    "sort",     "stat",   "strings",  "sw_vers", "sysctl",   "systeminfo", "tail",     "tasklist",
    "test",     "tr",     "tree",     "true",    "tty",      "type",       "uname",    "unexpand",
    "uniq",     "uptime", "ver",      "vm_stat", "wc",       "where",      "whereis",  "which",
    "whoami",   "xxd",    "yq"};

// Several names here also appear in kReadOnlyCommands (awk, sed, sort, find, fd, xxd). A command
// can therefore pass as read-only and still receive a write plan in workspace-write mode.
constexpr std::array<std::string_view, 37> kPathChangingCommands = {
    "awk", "chflags", "chgrp",    "chmod",  "chown",   "copy",  "cp",  "dd",    "del",  "erase",
    "fd",  "find",    "gunzip",   "gzip",   "install", "ln",    "md",  "mkdir", "move", "mv",
    "rd",  "ren",     "rename",   "rm",     "rmdir",   "rsync", "sed", "shred", "sort", "tar",
    "tee", "touch",   "truncate", "unlink", "unzip",   "xxd",   "zip"};

// Also judged in workspace-write: commands whose output options name files.
constexpr std::array<std::string_view, 4> kExtraWritingCommands = {"uniq", "tree", "curl", "wget"};

// Only membership is answered here, through is_escalation_command.
constexpr std::array<std::string_view, 5> kEscalationCommands = {"su", "doas", "sudo", "runas",
                                                                 "pkexec"};

// Commands that take another command as their arguments; is_wrapper_command only reports
// membership.
constexpr std::array<std::string_view, 13> kWrapperCommands = {
    "env",    "exec",   "nice",   "time",    "nohup",   "watch",  "xargs",
    "ionice", "setsid", "stdbuf", "builtin", "command", "timeout"};

// Writes to these names do not count as file writes in sed_form and awk_form. Matching is exact,
// so only the lowercase and uppercase spellings listed for the console and null devices match.
constexpr std::array<std::string_view, 10> kNullSinks = {
    "/dev/tty",    "/dev/fd/1", "/dev/fd/2", "/dev/null", "/dev/stderr",
    "/dev/stdout", "CON",       "NUL",       "con",       "nul"};

// ---- git ----

constexpr std::array<std::string_view, 31> kGitReadSubcommands = {
    "ls-tree",     "cat-file",  "ls-files",     "name-rev",      "rev-list",      "show-ref",
    "ls-remote",   "rev-parse", "for-each-ref", "count-objects", "verify-commit", "log",
    "tag",         "diff",      "grep",         "help",          "show",          "blame",
    "notes",       "stash",     "branch",       "config",        "reflog",        "remote",
    "status",      "version",   "describe",     "shortlog",      "worktree",      "whatchanged",
    "symbolic-ref"};

// Treated as writes when an argument equals one of them exactly. In git_read_only_refusal, the
// long ones also match when abbreviated, so "--del" counts as "--delete".
constexpr std::array<std::string_view, 20> kGitWriteFlags = {"-D",
                                                             "-M",
                                                             "-d",
                                                             "-e",
                                                             "-f",
                                                             "-m",
                                                             "--add",
                                                             "--edit",
                                                             "--move",
                                                             "--amend",
                                                             "--force",
                                                             "--prune",
                                                             "--unset",
                                                             "--create",
                                                             "--delete",
                                                             "--rename",
                                                             "--unset-all",
                                                             "--replace-all",
                                                             "--set-upstream",
                                                             "--set-upstream-to"};
// Write flags that count only for "git branch", where "-c", "-C", "-u" and "-t" copy a branch or
// set upstream tracking.
constexpr std::array<std::string_view, 7> kGitBranchWriteFlags = {
    "--copy", "-C", "-c", "--edit-description", "--unset-upstream", "-u", "-t"};
// Global options placed before the subcommand whose next argument is their value; "git -C repo
// log" skips "repo" and finds "log". In practice "-c" and "--config-env" are refused before this
// table is consulted.
constexpr std::array<std::string_view, 6> kGitGlobalValueOptions = {
    "--git-dir", "--namespace", "--work-tree", "--config-env", "-C", "-c"};
// These subcommands pass only in their "list" form.
constexpr std::array<std::string_view, 3> kGitListOnly = {"stash", "worktree", "notes"};
// For "git branch" or "git tag" followed by a positional word, one of these flags makes the call a
// listing rather than a creation.
constexpr std::array<std::string_view, 16> kGitListingFlags = {
    "-i",          "-v",          "--sort",        "--color",       "--column",
    "--format",    "--merged",    "--verbose",     "--contains",    "--no-column",
    "--no-merged", "--points-at", "--ignore-case", "--no-contains", "-l",
    "--list"};
// Branch-only listing flags, such as "git branch -a" and "git branch -r".
constexpr std::array<std::string_view, 4> kGitExtraListingFlags = {"-a", "--all", "--remotes",
                                                                   "-r"};
// Any positional after "git remote" that matches one of these, case-insensitively, refuses the
// call.
constexpr std::array<std::string_view, 11> kGitRemoteWriteVerbs = {
    "set-url", "set-head", "set-branches", "rm",     "add",   "set",
    "prune",   "unset",    "remove",       "rename", "update"};
// Without one of these flags, or a "get"/"list" second positional, "git config" is refused.
constexpr std::array<std::string_view, 6> kGitConfigReadFlags = {
    "--get", "--get-all", "--get-regexp", "--get-urlmatch", "-l", "--list"};
// Subcommands whose short option clusters can hold a write flag ("git branch -df x").
constexpr std::array<std::string_view, 9> kGitClusterChecked = {
    "branch", "tag", "config", "stash", "worktree", "notes", "remote", "symbolic-ref", "reflog"};

// ---- find ----

constexpr std::array<std::string_view, 9> kFindWriteForms = {
    "-delete", "-exec", "-execdir", "-ok", "-okdir", "-fls", "-fprint", "-fprint0", "-fprintf"};
// find runs the words that follow these forms, up to ";" or "+", and search_plan collects those
// words as nested commands.
constexpr std::array<std::string_view, 4> kFindExecForms = {"-exec", "-execdir", "-ok", "-okdir"};
// Tests whose next argument is their value, never an option of find.
constexpr std::array<std::string_view, 40> kFindValueTests = {
    "-name",     "-iname",     "-path",    "-ipath",    "-wholename", "-iwholename", "-regex",
    "-iregex",   "-lname",     "-ilname",  "-newer",    "-anewer",    "-cnewer",     "-type",
    "-xtype",    "-user",      "-group",   "-uid",      "-gid",       "-size",       "-perm",
    "-mtime",    "-mmin",      "-atime",   "-amin",     "-ctime",     "-cmin",       "-maxdepth",
    "-mindepth", "-links",     "-inum",    "-samefile", "-used",      "-fstype",     "-context",
    "-printf",   "-regextype", "-newermt", "-newerct",  "-neweram"};

// Options whose next argument is their value; xxd_output skips that value so it is not counted as
// an operand.
constexpr std::array<std::string_view, 12> kXxdValueFlags = {
    "-g", "-n", "-o", "-s", "-len", "-cols", "-name", "-seek", "-offset", "-groupsize", "-c", "-l"};

// True for "-x" and "-abc", false for "--long", "-" and words without a dash.
bool is_short_cluster(std::string_view t) { return t.size() >= 2 && t[0] == '-' && t[1] != '-'; }

// Small constructors that pair a FormKind with the text shown in the refusal message.
Form writes(std::string text) { return Form{FormKind::kWrites, std::move(text)}; }
Form runs(std::string text) { return Form{FormKind::kRuns, std::move(text)}; }
Form unchecked(std::string text) { return Form{FormKind::kUnchecked, std::move(text)}; }

// The first argument whose value the shell could turn into an option or into several words.
std::optional<Form> first_uncertain(const std::vector<Arg>& args) {
  // Returns the argument as written, for example "$OPT", so the message names what the shell would
  // have to expand.
  for (const Arg& a : args) {
    if (a.may_be_option) return unchecked(a.text());
  }
  return std::nullopt;
}

// The deleted rvalue overload keeps callers from passing a temporary, which the returned pointers
// would outlive.
std::vector<const OptionItem*> operands_of(std::vector<OptionItem>&&) = delete;
std::vector<const OptionItem*> operands_of(const std::vector<OptionItem>& items) {
  std::vector<const OptionItem*> out;
  for (const OptionItem& it : items) {
    if (it.kind == OptionItem::Kind::kOperand) out.push_back(&it);
  }
  return out;
}

// ---- Option tables ----

constexpr std::string_view kSortLong[] = {"key",
                                          "field-separator",
                                          "output",
                                          "buffer-size",
                                          "temporary-directory",
                                          "compress-program",
                                          "files0-from",
                                          "batch-size",
                                          "parallel",
                                          "random-source",
                                          "sort"};
// Fields are short letters that take a value, short letters that take only an attached value, and
// long names that take a value. For sort, k, o, t, S and T take one.
constexpr OptionSpec kSortSpec{"kotST", "", kSortLong};

constexpr std::string_view kSedLong[] = {"expression", "file", "line-length"};
// sed's -e, -f and -l take a value. -i and -I take only an attached suffix, as in "-i.bak", and
// never consume the next argument.
constexpr OptionSpec kSedSpec{"efl", "iI", kSedLong};

constexpr std::string_view kAwkLong[] = {"field-separator", "assign", "file",  "exec",
                                         "include",         "load",   "source"};
// awk's d, o, p, D and L accept only an attached value, so "awk -d prog" reads "prog" as the
// program.
constexpr OptionSpec kAwkSpec{"FvfEilWe", "dopDL", kAwkLong};

constexpr std::string_view kUniqLong[] = {"skip-fields", "skip-chars", "check-chars"};
constexpr OptionSpec kUniqSpec{"fsw", "", kUniqLong};

constexpr std::string_view kDateLong[] = {"date", "file", "reference", "set"};
// date's -I accepts only an attached precision; -d, -f, -r and -s consume the next argument.
constexpr OptionSpec kDateSpec{"dfrs", "I", kDateLong};

constexpr std::string_view kFileLong[] = {"exclude", "separator", "files-from", "magic-file",
                                          "parameter"};
constexpr OptionSpec kFileSpec{"eFfmP", "", kFileLong};

constexpr std::string_view kHostnameLong[] = {"file"};
constexpr OptionSpec kHostnameSpec{"F", "", kHostnameLong};

constexpr std::string_view kFdLong[] = {"extension", "type",  "max-depth", "exclude", "threads",
                                        "size",      "color", "owner",     "exec",    "exec-batch"};
constexpr OptionSpec kFdSpec{"etdEjSco", "", kFdLong};

constexpr std::string_view kYqLong[] = {"output-format", "input-format", "indent", "expression"};
constexpr OptionSpec kYqSpec{"opI", "", kYqLong};

constexpr std::string_view kLessLong[] = {"pattern", "tag",    "shift",    "lesskey-file", "prompt",
                                          "tabs",    "window", "log-file", "LOG-FILE"};
// "#" is included because less accepts "-#" with a value.
constexpr OptionSpec kLessSpec{"bhjkoOpPtTxyz#D", "", kLessLong};

constexpr std::string_view kTreeLong[] = {"charset", "filelimit", "timefmt", "sort", "fromfile"};
constexpr OptionSpec kTreeSpec{"LPIoHT", "", kTreeLong};

// Every dash argument is a bare flag, and nothing consumes the following argument.
constexpr OptionSpec kNoValues{"", "", {}};

// ---- sed ----

struct SedCall {
  std::optional<std::string> script;  // nullopt: cannot be read
  std::string unreadable;             // why not, as a form ("-f", the script as written)
  // Operands that follow the script; they are the files that in-place editing writes.
  std::vector<const Arg*> files;
  // The first in-place option as written ("-i.bak", "-ni", "--in-place"), kept for the refusal
  // message.
  std::optional<std::string> in_place;
  // Set by --sandbox or an abbreviation of it.
  bool sandbox = false;
};

// Scripts given by -e or --expression are joined with newlines. -f or --file makes the script
// unknown. Without either, the first operand is the script. For example, "sed -e 1d -e 2d f" gives
// "1d\n2d" with files [f], and "sed s/a/b/ x y" gives "s/a/b/" with files [x, y].
SedCall read_sed(const std::vector<Arg>& args) {
  SedCall call;
  std::vector<OptionItem> items = scan_options(args, kSedSpec);
  std::string joined;
  bool have_e = false;
  bool script_known = true;
  auto add_script = [&](const OptionItem& it) {
    // An option value only the shell knows makes the whole script unknown; the first such value,
    // as written, becomes the reason shown.
    if (!it.value) {
      script_known = false;
      if (call.unreadable.empty()) call.unreadable = it.value_arg ? it.value_arg->text() : it.shown;
      return;
    }
    // Separate -e scripts are joined with newlines, as sed does.
    if (have_e) joined += '\n';
    joined += *it.value;
    have_e = true;
  };
  std::vector<const OptionItem*> operands;
  for (const OptionItem& it : items) {
    switch (it.kind) {
      case OptionItem::Kind::kShort:
        if (it.letter == 'e') {
          add_script(it);
          have_e = true;
        } else if (it.letter == 'f') {
          script_known = false;
          have_e = true;
          if (call.unreadable.empty()) call.unreadable = "-f";
        } else if (it.letter == 'i' || it.letter == 'I') {
          if (!call.in_place) call.in_place = it.arg->text();
        }
        break;
      case OptionItem::Kind::kLong:
        // long_matches accepts abbreviations, so "--exp" means --expression and "--s" means
        // --sandbox.
        if (long_matches(it.name, "expression")) {
          add_script(it);
          have_e = true;
        } else if (long_matches(it.name, "file")) {
          script_known = false;
          have_e = true;
          if (call.unreadable.empty()) call.unreadable = "--file";
        } else if (long_matches(it.name, "in-place")) {
          if (!call.in_place) call.in_place = "--in-place";
        } else if (long_matches(it.name, "sandbox")) {
          call.sandbox = true;
        }
        break;
      case OptionItem::Kind::kOperand:
        operands.push_back(&it);
        break;
    }
  }
  size_t first_file = 0;
  // The first-operand fallback applies only when no -e, --expression, -f or --file was seen.
  if (!have_e && !operands.empty()) {
    const OptionItem& script = *operands[0];
    first_file = 1;
    if (script.arg->value) {
      joined = *script.arg->value;
    } else {
      script_known = false;
      if (call.unreadable.empty()) call.unreadable = script.arg->text();
    }
  }
  for (size_t k = first_file; k < operands.size(); ++k) call.files.push_back(operands[k]->arg);
  // Left unset when any piece was unknown, so callers see an unreadable script rather than a
  // partial one.
  if (script_known) call.script = joined;
  return call;
}

// ---- awk ----

struct AwkCall {
  std::optional<std::string> program;  // nullopt: cannot be read
  std::optional<Form> form;            // an option that writes, runs or hides the program
  // Set by -S or a long abbreviation of "sandbox" at least two letters long.
  bool sandbox = false;
  // Operands after the program; parsed but not consulted by awk_form or awk_plan.
  std::vector<const Arg*> files;
};

// Program text comes from -e/--source, joined with newlines, or otherwise from the first operand.
// Options that hide, write or run something are recorded through note, which keeps only the first
// such option in argument order.
AwkCall read_awk(const std::vector<Arg>& args) {
  AwkCall call;
  std::vector<OptionItem> items = scan_options(args, kAwkSpec);
  std::string joined;
  bool have_source = false;
  bool known = true;
  auto note = [&](Form f) {
    if (!call.form) call.form = std::move(f);
  };
  std::vector<const OptionItem*> operands;
  for (const OptionItem& it : items) {
    if (it.kind == OptionItem::Kind::kOperand) {
      operands.push_back(&it);
      continue;
    }
    char c = it.letter;
    const std::string& n = it.name;
    bool is_long = it.kind == OptionItem::Kind::kLong;
    if ((!is_long && c == 'e') || (is_long && long_matches(n, "source"))) {
      have_source = true;
      if (!it.value) {
        known = false;
        note(unchecked(it.value_arg ? it.value_arg->text() : it.shown));
      } else {
        if (!joined.empty()) joined += '\n';
        joined += *it.value;
      }
    } else if ((!is_long && (c == 'f' || c == 'E')) ||
               (is_long && (long_matches(n, "file") || long_matches(n, "exec")))) {
      // Program text kept in a file cannot be scanned, so the program becomes unknown.
      have_source = true;
      known = false;
      note(unchecked(it.shown));
    } else if ((!is_long && c == 'i') || (is_long && long_matches(n, "include"))) {
      // Included source cannot be read here, which leaves the call unconfirmed.
      note(unchecked(it.shown));
    } else if ((!is_long && (c == 'l' || c == 'D')) ||
               (is_long && (long_matches(n, "load") || long_matches(n, "debug")))) {
      // Loading extensions or starting the debugger is reported as running something.
      note(runs(it.shown));
    } else if ((!is_long && (c == 'd' || c == 'o' || c == 'p')) ||
               (is_long && n.size() >= 2 &&
                (long_matches(n, "dump-variables") || long_matches(n, "pretty-print") ||
                 long_matches(n, "profile")))) {
      // -d, -o and -p (variable dump, pretty-print, profile) are reported as writes. One-letter
      // long abbreviations such as "--p" do not match because of the size guard.
      note(writes(it.shown));
    } else if (!is_long && c == 'W') {
      // -W carries further options in its value, which this parser does not read.
      note(unchecked(it.shown));
    } else if ((!is_long && c == 'S') || (is_long && n.size() >= 2 && long_matches(n, "sandbox"))) {
      // Sets sandbox, which awk_form and awk_plan honour only when no earlier option produced a
      // form.
      call.sandbox = true;
    }
  }
  size_t first_file = 0;
  // Without -e or -f the first operand is the program; the rest are input files.
  if (!have_source && !operands.empty()) {
    first_file = 1;
    if (operands[0]->arg->value) {
      joined = *operands[0]->arg->value;
    } else {
      known = false;
      note(unchecked(operands[0]->arg->text()));
    }
  }
  for (size_t k = first_file; k < operands.size(); ++k) call.files.push_back(operands[k]->arg);
  // As with sed, a single unknown piece discards the joined text.
  if (known) call.program = joined;
  return call;
}

// ---- Read-only forms, per command ----

std::optional<Form> find_form(const std::vector<Arg>& args) {
  // find does its own uncertainty check because read_only_form dispatches it before
  // first_uncertain. An unknown single-word value directly after a test such as -name is allowed,
  // as in "find . -name $P". Any other unknown argument that may be an option or may split into
  // words leaves the call unchecked, and a write or exec form, bare or followed by "=", is
  // reported as a write.
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    if (!a.value) {
      bool test_value = i > 0 && args[i - 1].value && contains(kFindValueTests, *args[i - 1].value);
      if (test_value && a.single_word) continue;
      if (a.may_be_option || !a.single_word) return unchecked(a.text());
      continue;
    }
    for (std::string_view form : kFindWriteForms) {
      std::string_view t = *a.value;
      if (t == form || (t.starts_with(form) && t.size() > form.size() && t[form.size()] == '=')) {
        return writes(*a.value);
      }
    }
  }
  return std::nullopt;
}

// In-place editing is reported first, even with --sandbox. --sandbox then skips the script scan.
// Otherwise, a "w" target other than a null sink counts as a write, and a command the script runs
// counts as running.
std::optional<Form> sed_form(const std::vector<Arg>& args) {
  SedCall call = read_sed(args);
  if (call.in_place) return writes(*call.in_place);
  if (call.sandbox) return std::nullopt;
  if (!call.script) return unchecked(call.unreadable);
  ScriptEffects fx = scan_sed_script(*call.script);
  if (!fx.readable) return unchecked(*call.script);
  for (const std::string& file : fx.write_files) {
    if (!is_null_sink(file)) return writes(fx.write_form);
  }
  if (!fx.run_form.empty()) return runs(fx.run_form);
  return std::nullopt;
}

// An option recorded by read_awk takes priority over the program scan. An include directive is
// "runs" only when it is @load and unchecked otherwise. Runs are checked before writes, and a
// dynamic write target counts as a write even when no file name is known.
std::optional<Form> awk_form(const std::vector<Arg>& args) {
  AwkCall call = read_awk(args);
  if (call.form) return call.form;
  if (call.sandbox) return std::nullopt;
  if (!call.program) return unchecked("");
  ScriptEffects fx = scan_awk_program(*call.program);
  if (!fx.readable) return unchecked(*call.program);
  if (fx.includes) return fx.run_form == "@load" ? runs(fx.run_form) : unchecked(fx.run_form);
  if (!fx.run_form.empty()) return runs(fx.run_form);
  if (fx.dynamic_writes) return writes(fx.write_form);
  for (const std::string& file : fx.write_files) {
    if (!is_null_sink(file)) return writes(fx.write_form);
  }
  return std::nullopt;
}

// A short "o" matches inside clusters too, so "sort -uo out" is reported as a write.
std::optional<Form> sort_form(const std::vector<Arg>& args) {
  for (const OptionItem& it : scan_options(args, kSortSpec)) {
    if (it.kind == OptionItem::Kind::kShort && it.letter == 'o') return writes("-o");
    if (it.kind != OptionItem::Kind::kLong) continue;
    if (long_matches(it.name, "output")) return writes("--output");
    if (long_matches(it.name, "compress-program")) return runs("--compress-program");
  }
  return std::nullopt;
}

// The file xxd writes: its second operand once option values are dropped.
std::optional<const Arg*> xxd_output(const std::vector<Arg>& args) {
  // Options are skipped until "--"; an option in kXxdValueFlags also skips its value. For example,
  // "xxd -c 8 in out" yields operands [in, out] and returns "out".
  std::vector<const Arg*> operands;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i].text();
    if (!options_done && t == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && t.size() > 1 && t[0] == '-') {
      if (contains(kXxdValueFlags, t)) ++i;
      continue;
    }
    operands.push_back(&args[i]);  // "-" is standard input or output
  }
  if (operands.size() >= 2) return operands[1];
  return std::nullopt;
}

// Any argument starting with "-r" (revert mode) is reported as a write, before the output operand
// is considered.
std::optional<Form> xxd_form(const std::vector<Arg>& args) {
  for (const Arg& a : args) {
    if (a.text().starts_with("-r")) return writes(a.text());
  }
  if (auto out = xxd_output(args)) return writes((*out)->text());
  return std::nullopt;
}

// The exec options run a command for each match and are reported as writes, as written.
std::optional<Form> fd_form(const std::vector<Arg>& args) {
  for (const OptionItem& it : scan_options(args, kFdSpec)) {
    if (it.kind == OptionItem::Kind::kShort && (it.letter == 'x' || it.letter == 'X')) {
      return writes(it.arg->text());
    }
    if (it.kind == OptionItem::Kind::kLong &&
        (long_matches(it.name, "exec") || long_matches(it.name, "exec-batch"))) {
      return writes(it.shown);
    }
  }
  return std::nullopt;
}

// uniq writes its second operand, so "uniq in out" writes "out".
std::optional<Form> uniq_form(const std::vector<Arg>& args) {
  std::vector<OptionItem> items = scan_options(args, kUniqSpec);
  auto operands = operands_of(items);
  if (operands.size() >= 2) return writes(operands[1]->arg->text());
  return std::nullopt;
}

// 'R' is not a value letter in kTreeSpec, so it is reported as a bare flag; -o writes the listing
// to its value.
std::optional<Form> tree_form(const std::vector<Arg>& args) {
  for (const OptionItem& it : scan_options(args, kTreeSpec)) {
    if (it.kind == OptionItem::Kind::kShort && (it.letter == 'o' || it.letter == 'R')) {
      return writes(it.shown);
    }
  }
  return std::nullopt;
}

// A "+command" of less that only moves or searches.
bool harmless_less_command(std::string_view t) {
  // A lone "+", a search ("+/pat" or "+?pat"), G, g, F, or a line number is accepted; any other
  // "+" command, such as "+!cmd", is not.
  std::string_view rest = t.substr(1);
  if (rest.empty()) return true;
  if (rest[0] == '/' || rest[0] == '?') return true;
  if (rest == "G" || rest == "g" || rest == "F") return true;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "+" arguments are checked before scan_options, which would only list them as operands.
std::optional<Form> less_form(const std::vector<Arg>& args) {
  for (const Arg& a : args) {
    if (a.text().starts_with("+") && !harmless_less_command(a.text())) return runs(a.text());
  }
  for (const OptionItem& it : scan_options(args, kLessSpec)) {
    if (it.kind == OptionItem::Kind::kShort && (it.letter == 'o' || it.letter == 'O')) {
      return writes(it.shown);
    }
    if (it.kind == OptionItem::Kind::kLong && it.name.size() >= 2 &&
        (long_matches(it.name, "log-file") || long_matches(it.name, "LOG-FILE"))) {
      return writes(it.shown);
    }
  }
  return std::nullopt;
}

// Long names match here only when written in full. An operand of exactly "cache" in first place is
// reported as a write.
std::optional<Form> bat_form(const std::vector<Arg>& args) {
  std::vector<OptionItem> items = scan_options(args, kNoValues);
  for (const OptionItem& it : items) {
    if (it.kind != OptionItem::Kind::kLong) continue;
    if (it.name == "pager") return runs("--pager");
    if (it.name == "generate-config-file") return writes("--generate-config-file");
  }
  auto operands = operands_of(items);
  if (!operands.empty() && operands[0]->arg->text() == "cache") return writes("cache");
  return std::nullopt;
}

// Matches "--pre" and "--hostname-bin" exactly or with "=value"; abbreviations are not matched.
std::optional<Form> rg_form(const std::vector<Arg>& args) {
  for (const Arg& a : args) {
    const std::string& t = a.text();
    for (std::string_view form : {std::string_view("--pre"), std::string_view("--hostname-bin")}) {
      if (t == form || (t.starts_with(form) && t.size() > form.size() && t[form.size()] == '=')) {
        return runs(std::string(form));
      }
    }
  }
  return std::nullopt;
}

// ack and ag read abbreviated long options.
std::optional<Form> pager_form(const std::vector<Arg>& args, bool output_evaluates) {
  // Long names shorter than two letters are skipped, so "--p" matches neither option.
  for (const OptionItem& it : scan_options(args, kNoValues)) {
    if (it.kind != OptionItem::Kind::kLong || it.name.size() < 2) continue;
    if (long_matches(it.name, "pager")) return runs("--pager");
    if (output_evaluates && long_matches(it.name, "output")) return runs("--output");
  }
  return std::nullopt;
}

// -i and -s, or the long in-place and split-exp forms, are reported as writes.
std::optional<Form> yq_form(const std::vector<Arg>& args) {
  for (const OptionItem& it : scan_options(args, kYqSpec)) {
    if (it.kind == OptionItem::Kind::kShort && (it.letter == 'i' || it.letter == 's')) {
      return writes(it.shown);
    }
    if (it.kind == OptionItem::Kind::kLong && it.name.size() >= 2 &&
        (long_matches(it.name, "in-place") || long_matches(it.name, "inplace") ||
         long_matches(it.name, "split-exp"))) {
      return writes(it.shown);
    }
  }
  return std::nullopt;
}

// Option values are consumed by kDateSpec, so "date -d tomorrow" leaves no operand. A format
// operand starting with "+" is allowed, and any other operand is reported as setting the clock.
std::optional<Form> date_form(const std::vector<Arg>& args) {
  for (const OptionItem& it : scan_options(args, kDateSpec)) {
    if (it.kind == OptionItem::Kind::kShort && it.letter == 's') return runs("-s");
    if (it.kind == OptionItem::Kind::kLong && it.name.size() >= 2 && long_matches(it.name, "set")) {
      return runs("--set");
    }
    if (it.kind == OptionItem::Kind::kOperand && !it.arg->text().starts_with("+")) {
      return runs(it.arg->text());  // a new date for the system clock
    }
  }
  return std::nullopt;
}

// Any operand is taken as a new host name. -F/--file and -b/--boot are also reported as runs.
std::optional<Form> hostname_form(const std::vector<Arg>& args) {
  for (const OptionItem& it : scan_options(args, kHostnameSpec)) {
    if (it.kind == OptionItem::Kind::kShort && (it.letter == 'F' || it.letter == 'b')) {
      return runs(it.shown);
    }
    if (it.kind == OptionItem::Kind::kLong &&
        (long_matches(it.name, "file") || (it.name.size() >= 2 && long_matches(it.name, "boot")))) {
      return runs(it.shown);
    }
    if (it.kind == OptionItem::Kind::kOperand) return runs(it.arg->text());
  }
  return std::nullopt;
}

// One operand only shows an interface; two or more, such as "eth0 up", are reported as changing
// it.
std::optional<Form> ifconfig_form(const std::vector<Arg>& args) {
  std::vector<OptionItem> items = scan_options(args, kNoValues);
  auto operands = operands_of(items);
  if (operands.size() >= 2) return runs(operands[0]->arg->text() + " " + operands[1]->arg->text());
  return std::nullopt;
}

// ip: objects may be listed or shown; any other verb changes the network configuration.
std::optional<Form> ip_form(const std::vector<Arg>& args) {
  // Leading options are read up to the first word: batch and force forms are refused, and value
  // options skip their value. For example, "ip -n ns route add" skips "ns", finds the words
  // [route, add], and reports "route add"; "ip addr" and "ip addr show" pass.
  static constexpr std::array<std::string_view, 10> kValueOptions = {
      "-n", "-netns", "-b", "-batch", "-rc", "-rcvbuf", "-f", "-family", "-l", "-loops"};
  static constexpr std::array<std::string_view, 9> kReadVerbs = {
      "show", "sho", "sh", "list", "lis", "ls", "lst", "get", "help"};
  std::vector<const Arg*> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i].text();
    if (t.starts_with("-") && words.empty()) {
      if (t == "-b" || t == "-batch" || t == "-force" || t.starts_with("-batch=")) return runs(t);
      if (contains(kValueOptions, t)) ++i;
      continue;
    }
    if (t.starts_with("-")) continue;
    words.push_back(&args[i]);
  }
  // The verb is compared in lowercase, so "SHOW" also counts as reading.
  if (words.size() >= 2 && !contains(kReadVerbs, ascii_lower(words[1]->text()))) {
    return runs(words[0]->text() + " " + words[1]->text());
  }
  return std::nullopt;
}

std::optional<Form> sysctl_form(const std::vector<Arg>& args) {
  // Any operand holding "=" sets a kernel parameter, so every value must be known.
  for (const Arg& a : args) {
    if (!a.value) return unchecked(a.text());
  }
  // Once every value is known, -w, -p, -f and the write, load and system long forms are reported
  // as runs, along with any operand containing "=".
  for (const OptionItem& it : scan_options(args, kNoValues)) {
    if (it.kind == OptionItem::Kind::kShort &&
        (it.letter == 'w' || it.letter == 'p' || it.letter == 'f')) {
      return runs(it.shown);
    }
    if (it.kind == OptionItem::Kind::kLong &&
        (long_matches(it.name, "write") || long_matches(it.name, "load") ||
         (it.name.size() >= 2 && long_matches(it.name, "system")))) {
      return runs(it.shown);
    }
    if (it.kind == OptionItem::Kind::kOperand && it.arg->text().find('=') != std::string::npos) {
      return runs(it.arg->text());
    }
  }
  return std::nullopt;
}

// -C and --compile are reported as writes.
std::optional<Form> file_form(const std::vector<Arg>& args) {
  for (const OptionItem& it : scan_options(args, kFileSpec)) {
    if (it.kind == OptionItem::Kind::kShort && it.letter == 'C') return writes("-C");
    if (it.kind == OptionItem::Kind::kLong && it.name.size() >= 2 &&
        long_matches(it.name, "compile")) {
      return writes("--compile");
    }
  }
  return std::nullopt;
}

// Commands whose arguments can make them write or run something: an argument whose value only
// the shell knows leaves them unconfirmed.
bool arguments_matter(std::string_view name) {
  // For git, read_only_form applies only first_uncertain; its subcommand rules live in
  // git_read_only_refusal.
  static constexpr std::array<std::string_view, 22> kNames = {
      "sort",     "xxd", "sed",    "awk",  "fd",   "uniq", "tree", "less",
      "more",     "bat", "rg",     "ack",  "ag",   "yq",   "date", "hostname",
      "ifconfig", "ip",  "sysctl", "file", "arch", "git"};
  return contains(kNames, name);
}

// ---- Workspace-write plans ----

// Shown as written ("~/x", "$DIR/y"), resolved from the value.
Target target_of(const Arg& a) { return Target{a.value, a.word->text}; }
// When the value came from the next argument, that argument supplies both the value and the
// written form. Otherwise the attached value is used, and if that is unknown the option as shown
// stands in for the written text.
Target target_of(const OptionItem& it) {
  if (it.value_arg) return target_of(*it.value_arg);
  return Target{it.value, it.value ? *it.value : it.shown};
}
// Paths named inside a script are taken exactly as written.
Target literal_target(const std::string& s) { return Target{s, s}; }

std::vector<Target> operand_targets(const std::vector<OptionItem>& items) {
  std::vector<Target> out;
  for (const OptionItem* it : operands_of(items)) out.push_back(target_of(*it->arg));
  return out;
}

constexpr std::string_view kCopyLong[] = {"suffix", "target-directory", "group", "mode",
                                          "owner",  "strip-program"};
// cp, ln, copy, mv and move share kCpSpec, where -S and -t take values. install adds -g, -m and
// -o.
constexpr OptionSpec kCpSpec{"St", "", kCopyLong};
constexpr OptionSpec kInstallSpec{"gmoSt", "", kCopyLong};

// cp, ln, install, copy, mv, move: sources put into a destination.
WritePlan copy_plan(std::string_view name, const std::vector<Arg>& args) {
  // With -t or --target-directory (the last one wins), every operand is a source. Otherwise, two
  // or more operands make the last one the destination. A move also lists its sources because they
  // are removed: "mv a b dir" lists a, b and dir, while "cp a b dir" lists only dir. "install -d"
  // lists every operand as a directory to create.
  bool is_move = name == "mv" || name == "move";
  std::vector<OptionItem> items = scan_options(args, name == "install" ? kInstallSpec : kCpSpec);
  std::optional<Target> target_dir;
  bool make_dirs = false;
  for (const OptionItem& it : items) {
    if ((it.kind == OptionItem::Kind::kShort && it.letter == 't') ||
        (it.kind == OptionItem::Kind::kLong && it.name.size() >= 2 &&
         long_matches(it.name, "target-directory"))) {
      target_dir = target_of(it);
    }
    if (name == "install" && ((it.kind == OptionItem::Kind::kShort && it.letter == 'd') ||
                              (it.kind == OptionItem::Kind::kLong && it.name == "directory"))) {
      make_dirs = true;
    }
  }
  std::vector<Target> operands = operand_targets(items);
  WritePlan plan;
  if (make_dirs) {
    plan.paths = operands;
    return plan;
  }
  if (target_dir) {
    plan.sources = operands;
    plan.destination = target_dir;
  } else if (operands.size() >= 2) {
    plan.sources.assign(operands.begin(), operands.end() - 1);
    plan.destination = operands.back();
  }
  if (is_move) {
    plan.paths = plan.sources;
    if (plan.destination) plan.paths.push_back(*plan.destination);
    // A lone operand to mv with no -t is listed, although it forms no source/destination pair.
    if (!target_dir && operands.size() == 1) plan.paths = operands;
  } else if (plan.destination) {
    plan.paths.push_back(*plan.destination);
  }
  return plan;
}

constexpr std::string_view kRsyncLong[] = {"rsh",
                                           "rsync-path",
                                           "exclude",
                                           "include",
                                           "exclude-from",
                                           "include-from",
                                           "files-from",
                                           "filter",
                                           "temp-dir",
                                           "partial-dir",
                                           "log-file",
                                           "backup-dir",
                                           "suffix",
                                           "compare-dest",
                                           "copy-dest",
                                           "link-dest",
                                           "chmod",
                                           "chown",
                                           "usermap",
                                           "groupmap",
                                           "max-size",
                                           "min-size",
                                           "timeout",
                                           "contimeout",
                                           "port",
                                           "password-file",
                                           "bwlimit",
                                           "out-format",
                                           "log-file-format",
                                           "write-batch",
                                           "only-write-batch",
                                           "read-batch",
                                           "protocol",
                                           "iconv",
                                           "checksum-choice",
                                           "compress-choice",
                                           "compress-level",
                                           "skip-compress",
                                           "modify-window",
                                           "max-delete",
                                           "block-size",
                                           "info",
                                           "debug",
                                           "remote-option",
                                           "address"};
// Short letters e, B, f, T and M take values; long names take values when abbreviated too.
constexpr OptionSpec kRsyncSpec{"eBfTM", "", kRsyncLong};

// The last of two or more operands is the destination and is always listed. --remove-source-files
// adds the sources as well. -T and the output long options listed add their values. These long
// names must be written in full, since they are compared with "==".
WritePlan rsync_plan(const std::vector<Arg>& args) {
  std::vector<OptionItem> items = scan_options(args, kRsyncSpec);
  std::vector<Target> operands = operand_targets(items);
  WritePlan plan;
  bool remove_sources = false;
  for (const OptionItem& it : items) {
    if (it.kind == OptionItem::Kind::kShort && it.letter == 'T')
      plan.paths.push_back(target_of(it));
    if (it.kind != OptionItem::Kind::kLong) continue;
    if (it.name == "remove-source-files") remove_sources = true;
    for (std::string_view out :
         {"log-file", "write-batch", "only-write-batch", "backup-dir", "temp-dir", "partial-dir"}) {
      if (it.name == out && it.has_value) plan.paths.push_back(target_of(it));
    }
  }
  if (operands.size() >= 2) {
    plan.sources.assign(operands.begin(), operands.end() - 1);
    plan.destination = operands.back();
    plan.paths.push_back(operands.back());
    if (remove_sources)
      plan.paths.insert(plan.paths.end(), plan.sources.begin(), plan.sources.end());
  }
  return plan;
}

// The mode comes from c, r, u and A (create) or x (extract), in old-style bundles, short clusters,
// or long names. A create lists the archive unless it is "-". An extract lists each -C directory
// unless -O sends the output to standard output, and -P makes it unchecked. For example, "tar cvf
// out.tar dir" lists out.tar, and "tar -xzf a.tar -C out" lists out.
WritePlan tar_plan(const std::vector<Arg>& args) {
  static constexpr std::string_view kValueLetters = "fCbFgHIKLNTVX";
  static constexpr std::array<std::string_view, 24> kValueLong = {"file",
                                                                  "directory",
                                                                  "files-from",
                                                                  "exclude-from",
                                                                  "exclude",
                                                                  "use-compress-program",
                                                                  "to-command",
                                                                  "listed-incremental",
                                                                  "newer",
                                                                  "after-date",
                                                                  "transform",
                                                                  "xform",
                                                                  "owner",
                                                                  "group",
                                                                  "mode",
                                                                  "mtime",
                                                                  "label",
                                                                  "format",
                                                                  "blocking-factor",
                                                                  "info-script",
                                                                  "new-volume-script",
                                                                  "rsh-command",
                                                                  "index-file",
                                                                  "starting-file"};
  enum class Mode { kNone, kCreate, kExtract };
  Mode mode = Mode::kNone;
  std::optional<Target> archive;
  std::vector<Target> dirs;
  bool absolute = false;
  bool to_stdout = false;
  auto mode_letter = [&](char c) {
    if (c == 'c' || c == 'r' || c == 'u' || c == 'A') mode = Mode::kCreate;
    if (c == 'x') mode = Mode::kExtract;
    if (c == 'P') absolute = true;
    if (c == 'O') to_stdout = true;
  };
  auto take = [&](char letter, const Target& value) {
    if (letter == 'f') archive = value;
    if (letter == 'C') dirs.push_back(value);
  };
  size_t i = 0;
  // Old style: the first argument is a bundle of letters whose values follow in order.
  if (!args.empty() && !args[0].text().starts_with("-") && args[0].value) {
    // Each value letter in the bundle takes the next argument in order, so in "cvf out.tar" the
    // "f" takes "out.tar". The bundle is read only when its value is known.
    std::string bundle = *args[0].value;
    i = 1;
    for (char c : bundle) {
      mode_letter(c);
      if (kValueLetters.find(c) != std::string_view::npos && i < args.size()) {
        take(c, target_of(args[i]));
        ++i;
      }
    }
  }
  std::vector<Arg> rest(args.begin() + static_cast<long>(i), args.end());
  for (size_t k = 0; k < rest.size(); ++k) {
    const std::string& t = rest[k].text();
    // Long options are matched by full name only. Their value is attached after "=", or taken from
    // the next argument for names in kValueLong.
    if (t.starts_with("--")) {
      std::string body = t.substr(2);
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      std::optional<Target> value;
      if (eq != std::string::npos) {
        value = Target{rest[k].value ? std::optional(body.substr(eq + 1)) : std::nullopt,
                       body.substr(eq + 1)};
      } else if (contains(kValueLong, name) && k + 1 < rest.size()) {
        value = target_of(rest[++k]);
      }
      if (name == "create" || name == "append" || name == "update" || name == "catenate" ||
          name == "concatenate" || name == "delete") {
        mode = Mode::kCreate;
      } else if (name == "extract" || name == "get") {
        mode = Mode::kExtract;
      } else if (name == "absolute-names") {
        absolute = true;
      } else if (name == "to-stdout") {
        to_stdout = true;
      } else if (name == "file" && value) {
        archive = value;
      } else if (name == "directory" && value) {
        dirs.push_back(*value);
      }
    } else if (is_short_cluster(t)) {
      // The first value letter ends the cluster: its value is the rest of the cluster ("-fa.tar"
      // gives "a.tar") or else the next argument.
      for (size_t c = 1; c < t.size(); ++c) {
        mode_letter(t[c]);
        if (kValueLetters.find(t[c]) == std::string_view::npos) continue;
        if (c + 1 < t.size()) {
          take(t[c], Target{rest[k].value ? std::optional(t.substr(c + 1)) : std::nullopt,
                            t.substr(c + 1)});
        } else if (k + 1 < rest.size()) {
          take(t[c], target_of(rest[++k]));
        }
        break;
      }
    }
  }
  WritePlan plan;
  // An archive whose value is unknown is still listed; only a known "-" is left out.
  if (mode == Mode::kCreate && archive && archive->value != "-") plan.paths.push_back(*archive);
  // An extract without -C lists no directory.
  if (mode == Mode::kExtract && !to_stdout) {
    if (absolute) plan.unchecked = "-P";
    plan.paths.insert(plan.paths.end(), dirs.begin(), dirs.end());
  }
  return plan;
}

WritePlan zip_plan(const std::vector<Arg>& args) {
  static constexpr std::array<std::string_view, 10> kValueOptions = {
      "-b", "-n", "-t", "-tt", "-O", "-P", "-s", "-Z", "-lf", "-la"};
  WritePlan plan;
  std::vector<Target> operands;
  bool move = false;
  // The first operand is the archive. Value options skip their value, and -O, --output-file, -lf
  // and --logfile-path list theirs as written files.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i].text();
    if (contains(kValueOptions, t) || t == "--output-file" || t == "--logfile-path") {
      if (i + 1 < args.size()) {
        if (t == "-O" || t == "--output-file" || t == "-lf" || t == "--logfile-path") {
          plan.paths.push_back(target_of(args[i + 1]));
        }
        ++i;
      }
      continue;
    }
    // --move, or any short cluster containing "m" (such as "-rm"), deletes the inputs, so every
    // operand is listed.
    if (t == "--move" || (is_short_cluster(t) && t.find('m') != std::string::npos)) {
      move = true;
      continue;
    }
    // Other dash arguments are bare flags; "-" alone stays an operand.
    if (t.starts_with("-") && t != "-") continue;
    operands.push_back(target_of(args[i]));
  }
  // Without a move, "zip -r out.zip src" lists only out.zip.
  if (move) {
    plan.paths.insert(plan.paths.end(), operands.begin(), operands.end());
  } else if (!operands.empty()) {
    plan.paths.push_back(operands.front());
  }
  return plan;
}

WritePlan unzip_plan(const std::vector<Arg>& args) {
  WritePlan plan;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i].text();
    // The extraction directory comes from "-d dir" or from an attached "-ddir".
    if (t == "-d" && i + 1 < args.size()) {
      plan.paths.push_back(target_of(args[++i]));
    } else if (t.starts_with("-d") && t.size() > 2) {
      plan.paths.push_back(
          Target{args[i].value ? std::optional(t.substr(2)) : std::nullopt, t.substr(2)});
    } else if (t.starts_with("-") && t.find(':') != std::string::npos) {
      plan.unchecked = t;  // "-:" lets member names climb out of the destination
    }
  }
  return plan;
}

WritePlan dd_plan(const std::vector<Arg>& args) {
  // "of=" targets are listed as written. An unknown argument with no "=" that is not an "if=" form
  // could expand into an output operand, so it makes the plan unchecked.
  WritePlan plan;
  for (const Arg& a : args) {
    const std::string& t = a.text();
    if (t.starts_with("of=")) {
      plan.paths.push_back(
          Target{a.value ? std::optional(t.substr(3)) : std::nullopt, t.substr(3)});
    } else if (!a.value && !t.starts_with("if=") && t.find('=') == std::string::npos) {
      plan.unchecked = t;  // may turn into of=...
    }
  }
  return plan;
}

WritePlan sort_plan(const std::vector<Arg>& args) {
  WritePlan plan;
  for (const OptionItem& it : scan_options(args, kSortSpec)) {
    bool output = (it.kind == OptionItem::Kind::kShort && it.letter == 'o') ||
                  (it.kind == OptionItem::Kind::kLong && long_matches(it.name, "output"));
    if (output && it.has_value) {
      Target t = target_of(it);
      // A known empty value is dropped; an unknown value is kept.
      if (!t.value || !t.value->empty()) plan.paths.push_back(std::move(t));
    }
  }
  return plan;
}

WritePlan sed_plan(const std::vector<Arg>& args) {
  WritePlan plan;
  SedCall call = read_sed(args);
  // In-place editing lists every file operand, and these paths stay in the plan even when the
  // script cannot be read.
  if (call.in_place) {
    for (const Arg* f : call.files) plan.paths.push_back(target_of(*f));
  }
  // A sandboxed script cannot write or run anything, so its text is not scanned.
  if (call.sandbox) return plan;
  if (!call.script) {
    plan.unchecked = call.unreadable;
    return plan;
  }
  ScriptEffects fx = scan_sed_script(*call.script);
  if (!fx.readable) {
    plan.unchecked = *call.script;
    return plan;
  }
  for (const std::string& f : fx.write_files) plan.paths.push_back(literal_target(f));
  // The commands found inside the script are handed on as nested lines.
  plan.nested_lines = fx.commands;
  return plan;
}

WritePlan awk_plan(const std::vector<Arg>& args) {
  WritePlan plan;
  AwkCall call = read_awk(args);
  // Options that write or hide the program make the plan unchecked, while run forms such as -l
  // fall through to the program scan.
  if (call.form && call.form->kind != FormKind::kRuns) {
    plan.unchecked = call.form->text;
    return plan;
  }
  if (call.sandbox) return plan;
  if (!call.program) {
    plan.unchecked = "";
    return plan;
  }
  ScriptEffects fx = scan_awk_program(*call.program);
  if (!fx.readable) {
    plan.unchecked = *call.program;
    return plan;
  }
  // A write target that is computed at run time is recorded as unchecked, but the literal targets
  // are still listed.
  if (fx.dynamic_writes) plan.unchecked = fx.write_form;
  for (const std::string& f : fx.write_files) plan.paths.push_back(literal_target(f));
  plan.nested_lines = fx.commands;
  return plan;
}

// find and fd with a write form: every operand counts, and the commands they run are checked.
WritePlan search_plan(std::string_view name, const std::vector<Arg>& args) {
  // Nothing is listed unless find_form or fd_form found a write form. Then every argument that
  // does not start with a dash is listed, including words inside exec commands and test values
  // such as the pattern after -name. Words after an exec form run to ";" or "+" for find, and to
  // the end for fd.
  WritePlan plan;
  bool writing = name == "find" ? find_form(args).has_value() : fd_form(args).has_value();
  if (!writing) return plan;
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    const std::string& t = a.text();
    bool exec = name == "find" ? contains(kFindExecForms, t)
                               : (t == "-x" || t == "-X" || t == "--exec" || t == "--exec-batch");
    if (exec) {
      std::vector<const ShellWord*> command;
      size_t k = i + 1;
      for (; k < args.size(); ++k) {
        const std::string& u = args[k].text();
        if (name == "find" && (u == ";" || u == "+")) break;
        command.push_back(args[k].word);
      }
      if (!command.empty()) plan.nested_commands.push_back(std::move(command));
    }
    if (!t.starts_with("-") || t == "-") plan.paths.push_back(target_of(a));
  }
  return plan;
}

WritePlan xxd_plan(const std::vector<Arg>& args) {
  WritePlan plan;
  if (auto out = xxd_output(args)) {
    // Output to "-" is standard output and is not listed.
    if ((*out)->text() != "-") plan.paths.push_back(target_of(**out));
  }
  return plan;
}

WritePlan uniq_plan(const std::vector<Arg>& args) {
  WritePlan plan;
  std::vector<OptionItem> items = scan_options(args, kUniqSpec);
  auto operands = operands_of(items);
  // A second operand of "-" is standard output and is not listed.
  if (operands.size() >= 2 && operands[1]->arg->text() != "-") {
    plan.paths.push_back(target_of(*operands[1]->arg));
  }
  return plan;
}

WritePlan tree_plan(const std::vector<Arg>& args) {
  WritePlan plan;
  for (const OptionItem& it : scan_options(args, kTreeSpec)) {
    if (it.kind == OptionItem::Kind::kShort && it.letter == 'o' && it.has_value) {
      plan.paths.push_back(target_of(it));
    }
    // -R cannot be planned, so the whole call becomes unchecked.
    if (it.kind == OptionItem::Kind::kShort && it.letter == 'R') plan.unchecked = "-R";
  }
  return plan;
}

constexpr std::string_view kGzipLong[] = {"suffix"};
// Only -S and --suffix take a value, so every other operand is a file.
constexpr OptionSpec kGzipSpec{"S", "", kGzipLong};

WritePlan gzip_plan(const std::vector<Arg>& args) {
  std::vector<OptionItem> items = scan_options(args, kGzipSpec);
  WritePlan plan;
  for (const OptionItem& it : items) {
    bool reads_only = (it.kind == OptionItem::Kind::kShort &&
                       (it.letter == 'c' || it.letter == 'l' || it.letter == 't')) ||
                      (it.kind == OptionItem::Kind::kLong && it.name.size() >= 2 &&
                       (long_matches(it.name, "stdout") || long_matches(it.name, "to-stdout") ||
                        long_matches(it.name, "list") || long_matches(it.name, "test")));
    // Writing to standard output, listing, or testing leaves the files untouched, so the plan
    // stays empty.
    if (reads_only) return plan;
  }
  // Otherwise each operand is replaced in place by its compressed or uncompressed form.
  plan.paths = operand_targets(items);
  return plan;
}

// Downloaders: the files named by their output options ("-" is standard output).
WritePlan output_option_plan(const std::vector<Arg>& args, const OptionSpec& spec,
                             std::string_view output_letters,
                             std::span<const std::string_view> output_names) {
  // Long output names are compared in full. Short output letters match inside clusters, and an
  // option counts only when it carries a value.
  WritePlan plan;
  for (const OptionItem& it : scan_options(args, spec)) {
    bool output =
        (it.kind == OptionItem::Kind::kShort &&
         output_letters.find(it.letter) != std::string_view::npos) ||
        (it.kind == OptionItem::Kind::kLong &&
         std::find(output_names.begin(), output_names.end(), it.name) != output_names.end());
    if (!output || !it.has_value) continue;
    Target t = target_of(it);
    // An unknown value is listed; only a known "-" is left out.
    if (t.value != "-") plan.paths.push_back(std::move(t));
  }
  return plan;
}

constexpr std::string_view kCurlOutputs[] = {
    "output", "output-dir", "dump-header", "cookie-jar", "trace",  "trace-ascii",
    "stderr", "libcurl",    "etag-save",   "hsts",       "alt-svc"};
constexpr std::string_view kCurlLong[] = {
    "output", "output-dir", "dump-header", "cookie-jar",     "trace",           "trace-ascii",
    "stderr", "libcurl",    "etag-save",   "hsts",           "alt-svc",         "data",
    "header", "request",    "user",        "user-agent",     "referer",         "cookie",
    "form",   "config",     "max-time",    "write-out",      "proxy",           "upload-file",
    "url",    "data-raw",   "data-binary", "data-urlencode", "connect-timeout", "retry",
    "cacert", "cert",       "key",         "range"};
// curl's short value letters include o, D and c, which output_option_plan treats as outputs.
constexpr OptionSpec kCurlSpec{"AbcCdDeEFHKmoPQrtTuUwxXyYz", "", kCurlLong};

constexpr std::string_view kWgetOutputs[] = {"output-file", "append-output", "output-document",
                                             "directory-prefix", "save-cookies"};
constexpr std::string_view kWgetLong[] = {"output-file",
                                          "append-output",
                                          "output-document",
                                          "directory-prefix",
                                          "save-cookies",
                                          "execute",
                                          "input-file",
                                          "base",
                                          "tries",
                                          "timeout",
                                          "wait",
                                          "quota",
                                          "user-agent",
                                          "domains",
                                          "accept",
                                          "reject",
                                          "include-directories",
                                          "exclude-directories",
                                          "level",
                                          "header"};
constexpr OptionSpec kWgetSpec{"oaOPeiBtTwQDARUIXl", "", kWgetLong};

constexpr std::string_view kTouchLong[] = {"date", "reference",  "time",          "size",
                                           "mode", "iterations", "random-source", "from"};
// For touch, -d, -r and -t take values, so "touch -r ref new" lists only "new". The other names
// get their own value letters, and all share kTouchLong for long values.
OptionSpec generic_spec(std::string_view name) {
  if (name == "touch") return OptionSpec{"drt", "", kTouchLong};
  if (name == "truncate") return OptionSpec{"rs", "", kTouchLong};
  if (name == "mkdir") return OptionSpec{"m", "", kTouchLong};
  if (name == "shred") return OptionSpec{"ns", "", kTouchLong};
  if (name == "chmod" || name == "chown" || name == "chgrp") return OptionSpec{"", "", kTouchLong};
  return kNoValues;
}

}  // namespace

Arg make_arg(const ShellWord& word, const WordContext& context) {
  Arg a;
  a.word = &word;
  a.value = evaluate_word(word, context);
  // may_be_option is set only when the value is unknown, because a known value is already visible
  // as text.
  a.may_be_option = !a.value && may_become_option(word, context);
  // An unquoted parameter or dynamic part may split into several words, which clears single_word.
  a.single_word = std::none_of(word.parts.begin(), word.parts.end(), [](const WordPart& p) {
    return (p.kind == WordPartKind::kParameter || p.kind == WordPartKind::kDynamic) && !p.quoted;
  });
  return a;
}

bool is_read_only_command(std::string_view name) { return contains(kReadOnlyCommands, name); }
// kExtraWritingCommands also counts as path-changing here.
bool is_path_changing_command(std::string_view name) {
  return contains(kPathChangingCommands, name) || contains(kExtraWritingCommands, name);
}
bool is_escalation_command(std::string_view name) { return contains(kEscalationCommands, name); }
bool is_wrapper_command(std::string_view name) { return contains(kWrapperCommands, name); }
bool is_null_sink(std::string_view target) { return contains(kNullSinks, target); }
std::span<const std::string_view> read_only_commands() { return kReadOnlyCommands; }
std::span<const std::string_view> path_changing_commands() { return kPathChangingCommands; }

// name must be a non-empty prefix of full: "exp" matches "expression", and "" matches nothing.
bool long_matches(std::string_view name, std::string_view full) {
  return !name.empty() && full.starts_with(name);
}

// Each argument becomes one or more items, kept in order. After "--", a word without a leading
// dash, or a lone "-", an argument is an operand. A long option takes its value after "=" or, for
// names in long_values, from the next argument. A short cluster yields one item per letter until
// the first value letter, which takes the rest of the cluster or the next argument. With
// kSortSpec, "-rk2 -o out in" gives r, k = "2", o = "out" and the operand "in".
std::vector<OptionItem> scan_options(const std::vector<Arg>& args, const OptionSpec& spec) {
  std::vector<OptionItem> items;
  bool options_done = false;
  auto takes_long_value = [&](std::string_view name) {
    return std::any_of(spec.long_values.begin(), spec.long_values.end(),
                       [&](std::string_view full) { return long_matches(name, full); });
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    const std::string& t = a.text();
    // has_value records that a value is present even when only the shell knows it; value is set
    // only when the argument's own value is known.
    auto attached = [&](OptionItem& it, std::string value) {
      it.has_value = true;
      if (a.value) it.value = std::move(value);
    };
    // Consumes the next argument whatever it looks like, even "--" or a dash word.
    auto next_argument = [&](OptionItem& it) {
      it.has_value = true;
      it.value_arg = &args[i + 1];
      it.value = args[i + 1].value;
      ++i;
    };
    if (options_done || t.size() < 2 || t[0] != '-') {
      OptionItem it;
      it.kind = OptionItem::Kind::kOperand;
      it.arg = &a;
      it.shown = t;
      items.push_back(std::move(it));
      continue;
    }
    if (t == "--") {
      options_done = true;
      continue;
    }
    if (t[1] == '-') {
      OptionItem it;
      it.kind = OptionItem::Kind::kLong;
      it.arg = &a;
      std::string body = t.substr(2);
      size_t eq = body.find('=');
      it.name = body.substr(0, eq);
      it.shown = "--" + it.name;
      if (eq != std::string::npos) {
        attached(it, body.substr(eq + 1));
      } else if (takes_long_value(it.name) && i + 1 < args.size()) {
        next_argument(it);
      }
      items.push_back(std::move(it));
      continue;
    }
    for (size_t k = 1; k < t.size(); ++k) {
      OptionItem it;
      it.kind = OptionItem::Kind::kShort;
      it.letter = t[k];
      it.arg = &a;
      it.shown = std::string("-") + t[k];
      bool value_letter = spec.short_values.find(t[k]) != std::string_view::npos;
      bool attached_letter = spec.short_attached.find(t[k]) != std::string_view::npos;
      // A letter that takes only an attached value ends the cluster without consuming the next
      // argument.
      if (value_letter || attached_letter) {
        if (k + 1 < t.size()) {
          attached(it, t.substr(k + 1));
        } else if (value_letter && i + 1 < args.size()) {
          next_argument(it);
        }
        items.push_back(std::move(it));
        break;
      }
      items.push_back(std::move(it));
    }
  }
  return items;
}

std::optional<Form> read_only_form(std::string_view name, const std::vector<Arg>& args) {
  if (name == "find") return find_form(args);
  // printf skips the generic check; an unknown first argument is unchecked, and a first argument
  // starting with "-v" is reported as runs.
  if (name == "printf") {
    if (!args.empty() && args[0].may_be_option) return unchecked(args[0].text());
    if (!args.empty() && args[0].text().starts_with("-v")) return runs("-v");
    return std::nullopt;
  }
  // Any argument to arch other than --help or --version is reported as runs.
  if (name == "arch") {
    for (const Arg& a : args) {
      if (a.text() != "--help" && a.text() != "--version") return runs(a.text());
    }
    return std::nullopt;
  }
  if (!arguments_matter(name)) return std::nullopt;
  // For the remaining commands, any argument that may become an option stops the check before the
  // per-command parser runs.
  if (auto uncertain = first_uncertain(args)) return uncertain;
  if (name == "sed") return sed_form(args);
  if (name == "awk") return awk_form(args);
  if (name == "sort") return sort_form(args);
  if (name == "xxd") return xxd_form(args);
  if (name == "fd") return fd_form(args);
  if (name == "uniq") return uniq_form(args);
  if (name == "tree") return tree_form(args);
  if (name == "less" || name == "more") return less_form(args);
  if (name == "bat") return bat_form(args);
  if (name == "rg") return rg_form(args);
  if (name == "ack") return pager_form(args, true);
  if (name == "ag") return pager_form(args, false);
  if (name == "yq") return yq_form(args);
  if (name == "date") return date_form(args);
  if (name == "hostname") return hostname_form(args);
  if (name == "ifconfig") return ifconfig_form(args);
  if (name == "ip") return ip_form(args);
  if (name == "sysctl") return sysctl_form(args);
  if (name == "file") return file_form(args);
  return std::nullopt;
}

std::string form_refusal(std::string_view name, const Form& form) {
  // The command and form text are quoted together, and an empty text omits the space. For example,
  // form_refusal("sort", writes("-o")) starts with "'sort -o' writes a file".
  std::string shown = "'" + std::string(name) + (form.text.empty() ? "" : " " + form.text) + "'";
  switch (form.kind) {
    case FormKind::kWrites:
      return shown + " writes a file without redirecting, so this session cannot run it.";
    case FormKind::kRuns:
      return shown +
             " can run other programs or change system settings, so this session cannot run it.";
    case FormKind::kUnchecked:
      break;
  }
  return shown +
         " depends on something the check cannot read (a value only the shell knows, or a script "
         "file), so it cannot be confirmed read-only.";
}

// Global options before the subcommand are scanned first: -c, --config-env and --exec-path are
// refused, and value options skip their value. The first remaining word without a dash is the
// subcommand, and it must appear in kGitReadSubcommands. Per-subcommand rules follow, then a scan
// of every remaining argument for write flags, --output, and options that run programs. The result
// is a refusal message, or none when the call passes.
std::optional<std::string> git_read_only_refusal(const std::vector<Arg>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const Arg& a = args[i];
    if (a.may_be_option) return form_refusal("git", unchecked(a.text()));
    const std::string& t = a.text();
    if (!t.starts_with("-")) break;
    if (t == "-c") return form_refusal("git", runs("-c"));
    if (t == "--config-env" || t.starts_with("--config-env=")) {
      return form_refusal("git", runs("--config-env"));
    }
    if (t == "--exec-path" || t.starts_with("--exec-path=")) {
      return form_refusal("git", runs("--exec-path"));
    }
    i += contains(kGitGlobalValueOptions, t) ? 2 : 1;
  }
  std::vector<const Arg*> rest;
  std::vector<std::string> positional;
  for (size_t k = i; k < args.size(); ++k) {
    if (args[k].may_be_option) return form_refusal("git", unchecked(args[k].text()));
    rest.push_back(&args[k]);
    if (!args[k].text().starts_with("-")) positional.push_back(args[k].text());
  }
  // "git" with only options, or with nothing, has no subcommand and passes.
  if (positional.empty()) return std::nullopt;
  const std::string& sub_written = positional[0];
  std::string sub = ascii_lower(sub_written);
  // Subcommands are case-sensitive: "git Log" would be looked up as an alias.
  if (!contains(kGitReadSubcommands, sub_written)) {
    return "'git " + sub + "' can change the repository.";
  }
  std::string second = positional.size() > 1 ? positional[1] : "";
  auto any_arg = [&](auto&& pred) {
    return std::any_of(rest.begin(), rest.end(), [&](const Arg* a) { return pred(a->text()); });
  };
  auto equals_flag = [](std::string_view t, std::string_view flag) {
    // An exact match, or a long flag followed by "=value", so "--sort=refname" matches "--sort".
    return t == flag || (flag.starts_with("--") && t.starts_with(flag) && t.size() > flag.size() &&
                         t[flag.size()] == '=');
  };
  // stash, worktree and notes pass only when their second word is "list" (any case).
  if (contains(kGitListOnly, sub) && ascii_lower(second) != "list") {
    return "only 'git " + sub + " list' is read-only.";
  }
  // "git branch new" is refused, while "git branch -l 'feat*'" passes because -l is a listing
  // flag.
  if ((sub == "branch" || sub == "tag") && !second.empty()) {
    bool listing = any_arg([&](std::string_view t) {
      for (std::string_view f : kGitListingFlags) {
        if (equals_flag(t, f)) return true;
      }
      if (sub == "branch") {
        for (std::string_view f : kGitExtraListingFlags) {
          if (equals_flag(t, f)) return true;
        }
      }
      return false;
    });
    if (!listing) {
      return "'git " + sub + " " + second + "' creates a " + sub +
             ", so it was refused. Listing is read-only: 'git " + sub + "', or 'git " + sub +
             " -l <pattern>'.";
    }
  }
  if (sub == "remote") {
    for (size_t k = 1; k < positional.size(); ++k) {
      if (contains(kGitRemoteWriteVerbs, ascii_lower(positional[k]))) {
        return "'git remote " + positional[k] + "' changes the repository's remotes.";
      }
    }
  }
  // Two names after symbolic-ref set the reference; one name only reads it.
  if (sub == "symbolic-ref" && positional.size() >= 3) {
    return "'git symbolic-ref " + positional[1] + " " + positional[2] +
           "' sets the reference. Reading it is 'git symbolic-ref <ref>'.";
  }
  if (sub == "reflog" && (second == "expire" || second == "delete")) {
    return "'git reflog " + second + "' can change the repository.";
  }
  if (sub == "config") {
    bool reads = second == "get" || second == "list" ||
                 any_arg([&](std::string_view t) { return contains(kGitConfigReadFlags, t); });
    if (!reads) return "'git config' without --get/--list can write config.";
  }
  // A write flag may be exact, a long abbreviation such as "--del", or, for the subcommands in
  // kGitClusterChecked, a short cluster of at least two letters containing one of the listed
  // letters (for example "-df").
  bool check_clusters = contains(kGitClusterChecked, sub);
  for (const Arg* a : rest) {
    const std::string& t = a->text();
    bool write_flag =
        contains(kGitWriteFlags, t) || (sub == "branch" && contains(kGitBranchWriteFlags, t));
    if (!write_flag && t.starts_with("--") && t.size() > 2) {
      std::string name =
          t.substr(2, t.find('=') == std::string::npos ? std::string::npos : t.find('=') - 2);
      auto abbreviates = [&](std::string_view flag) {
        return flag.starts_with("--") && long_matches(name, flag.substr(2));
      };
      write_flag = std::any_of(kGitWriteFlags.begin(), kGitWriteFlags.end(), abbreviates) ||
                   (sub == "branch" && std::any_of(kGitBranchWriteFlags.begin(),
                                                   kGitBranchWriteFlags.end(), abbreviates));
    }
    if (!write_flag && check_clusters && is_short_cluster(t) && t.size() > 2) {
      std::string_view letters = sub == "branch" ? "DMdefmCcut" : "DMdefm";
      write_flag = t.find_first_of(letters, 1) != std::string::npos;
    }
    if (write_flag) return "'git " + sub + " " + t + "' modifies the repository.";
    // --output, even abbreviated, makes a subcommand such as diff write a file.
    if (t.starts_with("--") && long_matches(t.substr(2, t.find('=') - 2), "output")) {
      return form_refusal("git " + sub, writes("--output"));
    }
    // For grep, -O or an abbreviation of --open-files-in-pager is reported as running a program.
    if (sub == "grep" &&
        (t.starts_with("-O") ||
         (t.size() > 3 && long_matches(t.substr(2, t.find('=') - 2), "open-files-in-pager")))) {
      return form_refusal("git grep", runs("--open-files-in-pager"));
    }
    // For ls-remote, -u or an abbreviation of --upload-pack or --exec is reported as running a
    // program.
    if (sub == "ls-remote" &&
        (t == "-u" || (t.starts_with("--") && t.size() > 3 &&
                       (long_matches(t.substr(2, t.find('=') - 2), "upload-pack") ||
                        long_matches(t.substr(2, t.find('=') - 2), "exec"))))) {
      return form_refusal("git ls-remote", runs("--upload-pack"));
    }
    // For help, the web and info forms are reported as runs.
    if (sub == "help" && (t == "-w" || t == "--web" || t == "-i" || t == "--info")) {
      return form_refusal("git help", runs(t));
    }
  }
  return std::nullopt;
}

WritePlan workspace_write_plan(std::string_view name, const std::vector<Arg>& args) {
  if (name == "cp" || name == "copy" || name == "ln" || name == "install" || name == "mv" ||
      name == "move") {
    return copy_plan(name, args);
  }
  if (name == "rsync") return rsync_plan(args);
  if (name == "tar") return tar_plan(args);
  if (name == "zip") return zip_plan(args);
  if (name == "unzip") return unzip_plan(args);
  if (name == "dd") return dd_plan(args);
  if (name == "sort") return sort_plan(args);
  if (name == "sed") return sed_plan(args);
  if (name == "awk") return awk_plan(args);
  if (name == "find" || name == "fd") return search_plan(name, args);
  if (name == "xxd") return xxd_plan(args);
  if (name == "uniq") return uniq_plan(args);
  if (name == "tree") return tree_plan(args);
  if (name == "gzip" || name == "gunzip") return gzip_plan(args);
  if (name == "curl") return output_option_plan(args, kCurlSpec, "oDc", kCurlOutputs);
  if (name == "wget") return output_option_plan(args, kWgetSpec, "oaOP", kWgetOutputs);
  // Any command without its own planner lists every operand left after option parsing with
  // generic_spec.
  WritePlan plan;
  plan.paths = operand_targets(scan_options(args, generic_spec(name)));
  return plan;
}

}  // namespace kiv::permission
