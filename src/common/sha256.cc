#include "common/sha256.h"

#include <openssl/evp.h>

#include "common/text_util.h"

namespace kiv {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace kiv
