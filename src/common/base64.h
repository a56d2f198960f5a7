// Standard Base64 (RFC 4648 alphabet, "=" padding). Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

std::string encode_base64(std::string_view bytes);
// The bytes of padded Base64 text; nullopt for text that is not (no white space accepted).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace kiv
