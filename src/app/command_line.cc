/*
 * Turns the process arguments into a CommandLine and answers the actions that are not a run.
 * parse_command_line reads the options left to right. answer_command_line prints the usage, or the
 * version that program_version reads, and picks the exit status. The caller parses first and calls
 * answer_command_line only when the action is not kRun.
 */
#include "app/command_line.h"

#include <cstdio>
#include <fstream>

#include "common/text_util.h"

namespace kiv::app {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (const std::string& arg : args) {
    // Empty arguments and arguments without a leading dash are skipped. A lone "-" is still taken
    // as an option and ends up in unknown.
    if (arg.empty() || arg[0] != '-') continue;
    if (arg == "--cmd") {
      line.terminal = true;
    } else if (arg == "--rebuild-memory-index") {
      line.rebuild_memory_index = true;
    } else if (arg == "--help" || arg == "-h") {
      // Returning here lets help win even over an unknown option seen earlier: for "--bogus
      // --help" the action is kHelp, not kUsageError.
      line.action = CommandLine::Action::kHelp;
      return line;
    } else if (arg == "--version") {
      line.action = CommandLine::Action::kVersion;
      return line;
    } else if (line.unknown.empty()) {
      line.unknown = arg;
    }
  }
  if (!line.unknown.empty()) line.action = CommandLine::Action::kUsageError;
  return line;
}

std::string command_line_usage() {
  return "Usage: kiv_service [--cmd] [--rebuild-memory-index] [--help] [--version]\n"
         "\n"
         "Starts the agent service with the settings of config.json in the data folder.\n"
         "\n"
         "Options:\n"
         "  --cmd       talk to the agent in this terminal instead of the configured channels\n"
         "              (the web console still starts unless web_console is false)\n"
         "  --rebuild-memory-index\n"
         "              empty the default agent's memory index and embed its memory files\n"
         "              again with the configured embedding provider, then exit (0: done)\n"
         "  -h, --help  show this help and exit\n"
         "  --version   show the version and exit\n";
}

std::string program_version(const std::filesystem::path& version_file) {
  std::ifstream in(version_file, std::ios::binary);
  std::string first;
  // A missing or empty file gives "unknown", and so does a first line that is blank after
  // trimming.
  if (!in || !std::getline(in, first)) return "unknown";
  std::string version(trim_ascii(first));
  return version.empty() ? "unknown" : version;
}

int answer_command_line(const CommandLine& line, const std::filesystem::path& version_file) {
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(command_line_usage().c_str(), stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::printf("kiv_service %s\n", program_version(version_file).c_str());
      return 0;
    case CommandLine::Action::kUsageError:
      // Status 2 marks a wrong option, which keeps it apart from the 0 of help and version.
      std::fprintf(stderr, "kiv_service: unknown option '%s'\n\n%s", line.unknown.c_str(),
                   command_line_usage().c_str());
      return 2;
    case CommandLine::Action::kRun:
      break;
  }
  // kRun has nothing to print, so it falls through to status 0.
  return 0;
}

}  // namespace kiv::app
