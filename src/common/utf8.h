// UTF-8 text helpers. "Characters" in limits and cuts are Unicode code points, never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::utf8 {

// Number of code points (an invalid byte counts as one).
size_t length(std::string_view text);
// The first `count` code points.
std::string_view prefix(std::string_view text, size_t count);
// The last `count` code points.
std::string_view suffix(std::string_view text, size_t count);
// True when `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

}  // namespace kiv::utf8
