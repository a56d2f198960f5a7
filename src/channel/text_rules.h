// Text tests of the chat pipeline's composition rules. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace kiv {

// White space at the ends (Unicode's, as a person typing sees it): common/utf8.
using utf8::starts_with_space;
using utf8::strip_space;

// The first prefix of the list, in list order, that the text starts with; nullopt when the list
// is absent or empty or nothing matches. An empty prefix matches every text.
std::optional<std::string> check_prefix(std::string_view text,
                                        const std::optional<std::vector<std::string>>& prefixes);
// True when one of the texts occurs in the text; nullopt when the list is absent or empty or
// nothing occurs.
std::optional<bool> check_contain(std::string_view text,
                                  const std::optional<std::vector<std::string>>& needles);

// The text with the first occurrence of `what` removed (unchanged when absent or `what` empty).
std::string remove_first(std::string_view text, std::string_view what);
// Every "@" + name followed by a four-per-em space (U+2005) or a blank removed, with that space.
// The name is matched literally.
std::string remove_mentions(std::string_view text, std::string_view name);

}  // namespace kiv
