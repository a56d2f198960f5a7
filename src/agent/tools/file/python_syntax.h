// A built-in syntax check of Python source, for the write review (syntax_check.h).
//
// Not a full parser: it finds what an edit usually breaks — unterminated strings, brackets that
// do not pair, indentation that does not line up, a block statement without its colon or
// without an indented body, NUL characters — and reports it the way the Python compiler words
// it, followed by " (line {n})". Code it accepts may still fail to compile.
//
// Pure function; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::file_tools {

// The first syntax error found in `source` (LF text), or nullopt.
std::optional<std::string> check_python_syntax(std::string_view source);

}  // namespace kiv::file_tools
