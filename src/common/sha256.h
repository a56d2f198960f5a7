// SHA-256 digests in lower-case hexadecimal. Pure function; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The 64-digit digest of `data`; empty only if the crypto library fails.
std::string sha256_hex(std::string_view data);

}  // namespace kiv
