// Literal values in environment overrides: WEB_PORT=8080 is a number, MODEL='gpt-5' the text
// gpt-5, FLAGS=[1, 2] a list. Text that is not such a literal stays text (decided by the caller).
#pragma once

#include <optional>
#include <string_view>

#include "config/config.h"

namespace kiv {

// Parses a whole value as one literal: a signed integer or decimal number, a single- or
// double-quoted string (quotes removed, backslash escapes honoured), a bracketed list or braced
// mapping of literals, True, False or None. nullopt when the text is not exactly one literal.
std::optional<Json> parse_env_literal(std::string_view text);

}  // namespace kiv
