// The service's command line: the options it knows, and the answers to `--help` and `--version`,
// which are given before anything is loaded or written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::app {

struct CommandLine {
  enum class Action {
    kRun,         // start the service
    kHelp,        // print the usage and exit 0
    kVersion,     // print the version and exit 0
    kUsageError,  // an option the program does not know: the usage on standard error, exit 2
  };
  Action action = Action::kRun;
  bool terminal = false;  // `--cmd`: the terminal channel replaces the configured channels
  // `--rebuild-memory-index`: rebuild the memory index and exit instead of serving.
  bool rebuild_memory_index = false;
  std::string unknown;    // the first unknown option (kUsageError)
};

// Reads the process arguments (without the program name). Arguments that do not start with '-'
// are left alone; `--help`/`-h` and `--version` win over any other option, in order of appearance.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text, ending with a newline.
std::string command_line_usage();

// The version of the program: the trimmed first line of `version_file`, "unknown" when it cannot
// be read.
std::string program_version(const std::filesystem::path& version_file);

// Answers an action other than kRun: prints what it asks for and returns the exit status.
int answer_command_line(const CommandLine& line, const std::filesystem::path& version_file);

}  // namespace kiv::app
