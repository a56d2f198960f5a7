// What the shell analysis knows of individual commands: the command tables, how each recognised
// command's options are read, the forms that make a read-only utility write a file or run another
// program, the git rules, and the files a file-changing command changes. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/permission/shell_parser.h"

namespace kiv::permission {

// One argument of a command as the analysis sees it.
struct Arg {
  const ShellWord* word = nullptr;
  std::optional<std::string> value;  // nullopt: only the running shell knows it
  bool may_be_option = false;        // unknown, and could turn into an option or several words
  bool single_word = true;           // stays one word whatever its value

  // The value, or the word as written when the value is unknown.
  const std::string& text() const { return value ? *value : word->text; }
};

Arg make_arg(const ShellWord& word, const WordContext& context);

// ---- Tables ----

bool is_read_only_command(std::string_view name);
bool is_path_changing_command(std::string_view name);
bool is_escalation_command(std::string_view name);
bool is_wrapper_command(std::string_view name);
bool is_null_sink(std::string_view target);
std::span<const std::string_view> read_only_commands();
std::span<const std::string_view> path_changing_commands();

// ---- Options ----

// How a command reads its options (GNU style: clusters of short letters, long options that may be
// abbreviated to a unique prefix, "--" ending the options, options anywhere among operands).
struct OptionSpec {
  std::string_view short_values;    // letters whose value is the rest or the next argument
  std::string_view short_attached;  // letters whose optional value can only be attached
  std::span<const std::string_view> long_values;  // long options whose value may follow
};

struct OptionItem {
  enum class Kind { kShort, kLong, kOperand };
  Kind kind = Kind::kOperand;
  char letter = 0;   // kShort
  std::string name;  // kLong, without "--"
  bool has_value = false;
  std::optional<std::string> value;  // nullopt with has_value: the value is not known
  const Arg* arg = nullptr;          // the operand, or the argument holding the option
  const Arg* value_arg = nullptr;    // the argument holding the value when it was separate
  std::string shown;                 // the option or operand as written, for messages
};

std::vector<OptionItem> scan_options(const std::vector<Arg>& args, const OptionSpec& spec);

// Whether the long option `name` (without "--") is `full` or a prefix of it.
bool long_matches(std::string_view name, std::string_view full);

// ---- Read-only mode ----

enum class FormKind {
  kWrites,     // writes a file
  kRuns,       // runs another program, loads code or changes system settings
  kUnchecked,  // its effect depends on something the analysis cannot read
};

struct Form {
  FormKind kind;
  std::string text;  // the form as written ("-delete", "-i", "w", "--pre")
};

// The first form that keeps `name` (a read-only command) from being read-only, or nullopt.
std::optional<Form> read_only_form(std::string_view name, const std::vector<Arg>& args);

// The refusal text ({what}) for a read-only command used with `form`.
std::string form_refusal(std::string_view name, const Form& form);

// The refusal text ({what}) for git with these arguments in read-only mode, or nullopt.
std::optional<std::string> git_read_only_refusal(const std::vector<Arg>& args);

// ---- Workspace-write mode ----

struct Target {
  std::optional<std::string> value;  // nullopt: only the running shell knows it
  std::string shown;
};

// What one file-changing command changes.
struct WritePlan {
  std::vector<Target> paths;  // every file or directory it creates, changes or removes
  // Commands that put sources into a destination directory (cp, mv, ...): checked for a
  // protected file landing there.
  std::vector<Target> sources;
  std::optional<Target> destination;
  std::vector<std::string> nested_lines;  // command lines it runs, written literally
  // Commands it runs as separate words (find -exec ... ;, fd -x ...).
  std::vector<std::vector<const ShellWord*>> nested_commands;
  // A form that hides what the command writes (a script read from a file, an output file named
  // only at run time): the command cannot be confirmed to stay inside the writable area.
  std::optional<std::string> unchecked;
};

// The plan of a path-changing command (is_path_changing_command), from its arguments.
WritePlan workspace_write_plan(std::string_view name, const std::vector<Arg>& args);

}  // namespace kiv::permission
