// Static reading of the programs that sed and awk take on their command line, for the shell
// analysis: which files they write and which commands they run. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::permission {

struct ScriptEffects {
  // False when the program could not be read (a syntax the reader does not know): its effects
  // cannot be confirmed.
  bool readable = true;
  std::vector<std::string> write_files;  // files named literally as output targets
  std::vector<std::string> commands;     // command lines it runs, written literally
  bool dynamic_writes = false;           // writes to a file named only at run time
  bool dynamic_commands = false;         // runs a command built at run time
  bool includes = false;                 // pulls in other source or a library (awk @include, @load)
  // The first construct that writes, and the first that runs something or loads code, as a short
  // form for messages ("w", "s///w", "print >"; "e", "s///e", "system()", "@load").
  std::string write_form;
  std::string run_form;
};

// A sed script (GNU syntax, the -e pieces joined with line breaks). Writes: w, W and the w flag
// of s; runs: e (with or without a command) and the e flag of s.
ScriptEffects scan_sed_script(std::string_view script);

// An awk program. Writes: print/printf redirected with > or >>; runs: system(), pipes to and from
// commands (| and |&), @load; includes: @include.
ScriptEffects scan_awk_program(std::string_view program);

}  // namespace kiv::permission
