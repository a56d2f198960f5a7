// Pathname expansion of shell words for the permission check: the file names a word with an
// unquoted *, ? or [ becomes when bash runs the command, so that the check judges the files the
// command will really touch ("outl*/f" is "outlink/f", a link that leads out of the workspace).
//
// Expansion follows bash with its default options: a leading "." (at the start of a name) must
// be matched by a written ".", "." and ".." are never matched, every component of a match
// exists, a pattern that matches nothing stays the word itself, and the matches are sorted by
// the collation of the shell's locale (LC_ALL, LC_COLLATE or LANG of the process environment).
// What the analysis cannot reproduce is reported as unknown: a relative pattern from a directory
// that is not known, more matches or directory entries than the check reads, and "?" or "[...]"
// against names that are not ASCII (their meaning depends on the locale's character set).
//
// Reads directories; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/permission/shell_parser.h"

namespace kiv::permission {

struct GlobExpansion {
  enum class Kind {
    kNone,      // no pattern character, or a value only the shell knows: the word stays as it is
    kExpanded,  // `words` are what the shell passes on
    kUnknown,   // the shell expands it, but to what cannot be known here
  };
  Kind kind = Kind::kNone;
  std::vector<std::string> words;
};

enum class GlobMatching {
  kShell,  // as bash with its default options
  // Every name bash could match with any of its pattern options (dotglob, nocaseglob, globstar,
  // GLOBIGNORE, any character set): "?" and "[...]" match like "*", case is ignored, names
  // starting with "." match, "**" spans any number of directories. The matches are a superset,
  // in no particular order: for judging which files a pattern may reach, not the words.
  kLoose,
};

// The expansion of `word`; `cwd` is the absolute directory a relative pattern is matched from,
// nullopt when it is not known.
GlobExpansion expand_pathname(const ShellWord& word, const WordContext& context,
                              const std::optional<std::string>& cwd,
                              GlobMatching matching = GlobMatching::kShell);

// Whether `word` holds a pattern character the shell would expand (a quick test before
// expand_pathname).
bool has_unquoted_pattern(const ShellWord& word);

// A word standing for the literal text `value` (a match of an expansion).
ShellWord literal_word(const std::string& value);
// A word whose value only the running shell knows, shown as `word` was written.
ShellWord unknown_word(const ShellWord& word);

}  // namespace kiv::permission
