// The query-vector cache of one memory manager: repeated search queries are answered without a
// request. Keys are the lower-case hexadecimal MD5 of "{provider}:{model}:{text}" (the provider's
// kind() and model()); no size bound, no eviction, no expiry: it lives as long as its owner.
// Safe for concurrent use (concurrent searches of one manager read and write it together).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/tools/embedding_provider.h"
#include "common/mutex.h"

namespace kiv::embedding {

class EmbeddingCache {
 public:
  std::optional<EmbeddingVector> get(std::string_view text, std::string_view provider,
                                     std::string_view model) const;
  // Stores or replaces.
  void put(std::string_view text, std::string_view provider, std::string_view model,
           EmbeddingVector vector);
  void clear();
  size_t size() const;

  // The key of one entry.
  static std::string key(std::string_view text, std::string_view provider, std::string_view model);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, EmbeddingVector> entries_ GUARDED_BY(mu_);
};

}  // namespace kiv::embedding
