// SHA-256 and MD5 digests in lower-case hexadecimal. Pure functions; safe on any thread. (MD5
// only names things: stable ids and cache keys, never a check against tampering.)
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The 64-digit digest of `data`; empty only if the crypto library fails.
std::string sha256_hex(std::string_view data);
// The 32-digit MD5 digest of `data`; empty only if the crypto library fails.
std::string md5_hex(std::string_view data);

}  // namespace kiv
