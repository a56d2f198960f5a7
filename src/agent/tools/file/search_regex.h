// The regular-expression engine of the search_files tool: the pattern check of every content
// search and the matcher of its built-in search.
//
// Patterns are compiled with UTF and Unicode classes (and case-insensitively on request),
// JIT-compiled when the platform allows. One match has a bounded budget of backtracking steps
// (LINE_MATCH_STEP_LIMIT), sized so that it runs out well within a second on one line: a
// catastrophic pattern then reports kLimit instead of running on, and the outcome never depends
// on the machine's speed or load.
//
// A SearchRegex is immutable after compile() and safe for concurrent use; each thread matches
// through its own LineMatcher (scratch memory), which must not outlive the SearchRegex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::file_tools {

// Backtracking steps one match may take before it gives up.
inline constexpr uint32_t LINE_MATCH_STEP_LIMIT = 100'000'000;

enum class LineMatch { kNoMatch, kMatch, kLimit };

class SearchRegex {
 public:
  // Fails with kInvalidArgument and the engine's message ("missing closing parenthesis at
  // position 3") when the pattern does not compile.
  [[nodiscard]] static Result<std::unique_ptr<SearchRegex>> compile(std::string_view pattern,
                                                                    bool ignore_case);
  ~SearchRegex();
  SearchRegex(const SearchRegex&) = delete;
  SearchRegex& operator=(const SearchRegex&) = delete;

  // A text every match contains (bytes, no line feed), or "" when none is known. For a
  // case-insensitive pattern the text is in ASCII lower case and only given when it is ASCII.
  const std::string& required_literal() const { return literal_; }
  bool ignore_case() const { return ignore_case_; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  SearchRegex() = default;
  std::unique_ptr<Impl> impl_;
  std::string literal_;
  bool ignore_case_ = false;
};

// Per-thread match state for one SearchRegex (borrowed; must outlive the matcher).
class LineMatcher {
 public:
  explicit LineMatcher(const SearchRegex& regex);
  ~LineMatcher();
  LineMatcher(const LineMatcher&) = delete;
  LineMatcher& operator=(const LineMatcher&) = delete;

  // Searches `line` (well-formed UTF-8; not checked again) for the pattern.
  LineMatch search(std::string_view line);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A text that every match of `pattern` contains, read from the pattern's top level (a run of
// ordinary characters not made optional by a quantifier), or "" when the pattern has
// alternatives, inline options, quoting or anything else this reader does not follow. Exposed for
// tests.
std::string required_literal_of(std::string_view pattern);

}  // namespace kiv::file_tools
