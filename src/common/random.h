// Random identifiers for file names, tokens and ids.
#pragma once

#include <cstddef>
#include <string>

namespace kiv {

// `digits` lower-case hexadecimal digits from the system's cryptographic random source.
// Safe for concurrent use.
std::string random_hex(size_t digits);

}  // namespace kiv
