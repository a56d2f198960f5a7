// The write review: parses what the write and edit tools are about to store. Structured data
// (JSON, YAML, TOML) that does not parse refuses the write; source code (Python) that the write
// breaks only draws a warning, and a file that was already broken draws none.
//
// Checkers by extension: ".json" JSON (lenient: JSON with comments and trailing commas, for
// tsconfig*/jsconfig*, devcontainer.json, .devcontainer.json, .eslintrc.json, files in a .vscode
// folder, and files that already used comments); ".yaml"/".yml" YAML (lenient: Helm templates,
// for files below a "templates" folder or that already used template actions); ".toml" TOML;
// ".py" Python source (a built-in syntax check: brackets, strings, indentation, block colons).
// Other extensions are not parsed. A kind whose parser is not built in is not parsed at all
// (see syntax_kind_available).
//
// Pure functions over in-memory texts (at most two parses per review); no file access, no
// outside program; a checker that fails unexpectedly counts as "no error". Safe for concurrent
// use.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::file_tools {

inline constexpr std::array<std::string_view, 4> BLOCKING_EXTS = {".json", ".yaml", ".yml",
                                                                  ".toml"};

// The final dot-suffix of the file name of `path`, dot included, lower-cased; "" when the name
// has no dot or its only dot is its first character.
std::string path_extension(std::string_view path);

// Whether files with extension `ext` (as path_extension gives it) are parsed by this build.
bool syntax_kind_available(std::string_view ext);

// The syntax error of `text` as the file `path`, or nullopt (also for kinds that are not
// parsed). `old_text`, the file's previous content, picks the lenient checker when it is
// non-empty, fails the strict checker and passes the lenient one.
std::optional<std::string> check(std::string_view path, std::string_view text,
                                 std::optional<std::string_view> old_text = std::nullopt);

// Whether the extension of `path` is one of BLOCKING_EXTS.
bool is_blocking(std::string_view path);

// At most one of the two is set.
struct ReviewResult {
  // "Refusing to write {name}: the content is not valid {KIND} ({error}).{hint} The file was left
  // unchanged - fix the content and retry." The tool fails with "Error: " + this text.
  std::optional<std::string> error;
  // "This edit leaves {name} with a syntax error: {error}. The write was applied - re-read the
  // file and fix it if that was not intended."
  std::optional<std::string> warning;
};

// Reviews writing `new_text` over `old_text` (nullopt: no previous content; an empty text counts
// as previous content) at `path`. Both texts with LF line endings, no byte-order mark.
ReviewResult review(std::string_view path, std::optional<std::string_view> old_text,
                    std::string_view new_text);

}  // namespace kiv::file_tools
