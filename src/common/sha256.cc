#include "common/sha256.h"

#include <openssl/evp.h>

#include "common/text_util.h"

namespace kiv {

namespace {

std::string digest_hex(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) return "";
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string sha256_hex(std::string_view data) { return digest_hex(data, EVP_sha256()); }

std::string md5_hex(std::string_view data) { return digest_hex(data, EVP_md5()); }

}  // namespace kiv
