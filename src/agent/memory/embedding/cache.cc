/*
 * Stores embedding vectors by provider, model and text behind one mutex. `get` and `put` derive
 * the same digest key before locking, so hashing runs outside the lock and only the map lookup or
 * write is serialized.
 */
#include "agent/memory/embedding/cache.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/text_util.h"

namespace kiv::embedding {

std::string EmbeddingCache::key(std::string_view text, std::string_view provider,
                                std::string_view model) {
  // The three parts are joined into one string, and the digest then gives keys of fixed length
  // whatever the text length.
  const std::string material = fmt::format("{}:{}:{}", provider, model, text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(material.data(), material.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // MD5 is always available in the default provider; without it the key is the text itself,
    // which still tells entries apart.
    return material;
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::optional<EmbeddingVector> EmbeddingCache::get(std::string_view text, std::string_view provider,
                                                   std::string_view model) const {
  const std::string k = key(text, provider, model);
  MutexLock lock(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy of the stored vector, so callers may keep or modify it after the lock is
  // released.
  return it->second;
}

void EmbeddingCache::put(std::string_view text, std::string_view provider, std::string_view model,
                         EmbeddingVector vector) {
  std::string k = key(text, provider, model);
  MutexLock lock(mu_);
  // A later put for the same provider, model and text replaces the earlier vector.
  entries_.insert_or_assign(std::move(k), std::move(vector));
}

void EmbeddingCache::clear() {
  MutexLock lock(mu_);
  entries_.clear();
}

size_t EmbeddingCache::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace kiv::embedding
