// The glob language of the search_files tool: brace expansion of a file filter, shell-style
// wildcards on names, and the path-segment match of filters that name folders.
//
// Wildcards: "*" any run of characters, "?" one character, "[...]" a class of characters (ranges
// "a-z", negated by a leading "!"); characters are code points and letter case is significant.
// There is no escape character in a wildcard: a filter's backslash escapes are turned into
// classes before matching (glob_escapes_to_classes).
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::file_tools {

// Most patterns one brace expansion may give.
inline constexpr size_t MAX_GLOB_ALTERNATIVES = 256;

// The patterns of `pattern` with every brace group that holds a comma replaced by each of its
// alternatives, in the written order, duplicates removed (first kept). A backslash escapes the
// next character and nothing is special inside a bracket class. Fails (kInvalidArgument, "file_glob
// exceeds 256 expanded alternatives; use a narrower filter") beyond MAX_GLOB_ALTERNATIVES.
[[nodiscard]] Result<std::vector<std::string>> expand_glob_braces(std::string_view pattern);

// `pattern` with backslash escapes turned into wildcard syntax: an escaped "[", "]", "*" or "?"
// becomes "[[]", "[]]", "[*]" or "[?]", any other escaped character stands for itself, and a
// trailing lone backslash stays.
std::string glob_escapes_to_classes(std::string_view pattern);

// Whether the whole of `text` matches the wildcard `pattern` (letter case significant).
bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether a file at `rel_path` ("/"-separated, relative to the search base) passes a filter whose
// expanded patterns are `patterns`. A pattern without "/" is matched against the file name alone,
// at any depth; one with "/" against the path segment by segment, where a "**" segment stands
// for zero or more whole segments.
bool matches_file_glob(std::string_view rel_path, const std::vector<std::string>& patterns);

// ASCII letters lowered; other characters unchanged. The letter-case fold of name search.
std::string fold_case(std::string_view text);

}  // namespace kiv::file_tools
