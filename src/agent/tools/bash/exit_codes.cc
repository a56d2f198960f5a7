/*
 * Decides whether a non-zero exit status is a failure. interpret scans the command for separators
 * outside quotes to find the last segment, and tracks whether "&&" or "||" governs it since the
 * last ";" or line feed. It then compares the segment's first word that is not a variable
 * assignment against a table of commands whose status 1 is informational.
 */
#include "agent/tools/bash/exit_codes.h"

#include <array>
#include <utility>
#include <vector>

#include "common/text_util.h"

namespace kiv::exit_codes {

namespace {

// Names are matched exactly, so "/usr/bin/grep" or "GREP" get no note.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSoftExit1 = {{
    {"grep", "No matches found"},
    {"egrep", "No matches found"},
    {"fgrep", "No matches found"},
    {"rg", "No matches found"},
    {"ag", "No matches found"},
    {"find", "Some directories were inaccessible"},
    {"diff", "Files differ"},
    {"cmp", "Files differ"},
    {"test", "Condition is false"},
    {"[", "Condition is false"},
}};

// At each position these are tried in this order, so "||" is taken before "|" can match half of
// it.
constexpr std::array<std::string_view, 5> kSeparators = {";", "&&", "||", "|", "\n"};

// Splits on ASCII white space only; quotes are not treated specially.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

}  // namespace

Interpretation interpret(std::string_view command, int exit_code) {
  if (exit_code == 0) return {};
  // Every status other than 0 and 1 is an error.
  if (exit_code != 1) return {true, ""};

  size_t segment = 0;
  bool conditional = false;
  size_t i = 0;
  while (i < command.size()) {
    char c = command[i];
    if (c == '\'' || c == '"') {
      size_t close = command.find(c, i + 1);
      // Jumps past the matching quote; an unclosed quote ends the scan.
      i = close == std::string_view::npos ? command.size() : close + 1;
      continue;
    }
    bool matched = false;
    for (std::string_view sep : kSeparators) {
      if (command.substr(i, sep.size()) == sep) {
        segment = i + sep.size();
        // "|" leaves the flag as it was. For example, "make && grep x f" stays an error, while "cd
        // d; grep x f" gets the grep note.
        if (sep == "&&" || sep == "||") {
          conditional = true;
        } else if (sep == ";" || sep == "\n") {
          conditional = false;
        }
        i += sep.size();
        matched = true;
        break;
      }
    }
    if (!matched) ++i;
  }
  if (conditional) return {true, ""};

  std::string_view last = trim_ascii(command.substr(segment));
  // Leading subshell or group openers such as "( grep" are stripped before the first word is
  // taken.
  while (!last.empty() && (last.front() == '(' || last.front() == '{' || last.front() == ' ' ||
                           last.front() == '\t'))
    last.remove_prefix(1);
  std::string_view base;
  for (std::string_view word : split_words(last)) {
    // The search starts at offset 1, so a word beginning with "=" is not taken as an assignment.
    // For example, "LC_ALL=C grep x" yields grep.
    if (word.find('=', 1) != std::string_view::npos) continue;  // a variable assignment
    base = word;
    break;
  }
  for (const auto& [name, note] : kSoftExit1) {
    if (base == name) return {false, std::string(note)};
  }
  return {true, ""};
}

}  // namespace kiv::exit_codes
