#include "common/sha256.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <memory>

#include "common/text_util.h"

namespace kiv {

namespace {

// The algorithms are fetched once: the implicit fetch of a one-shot digest call costs several
// times the hashing of a short text. Kept for the life of the process.
const EVP_MD* fetched_digest(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string digest_hex(std::string_view data, const EVP_MD* md) {
  if (md == nullptr) return "";
  // One context per thread, reset by each use.
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return "";
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  static const EVP_MD* const md = fetched_digest("SHA256");
  return digest_hex(data, md);
}

// MD5 through its direct interface: a context of the generic one costs several times the hashing
// of a short text (and MD5 here only names things, so the interface's deprecation, aimed at
// security uses, does not apply).
std::string md5_hex(std::string_view data) {
  unsigned char digest[MD5_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
#pragma GCC diagnostic pop
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace kiv
