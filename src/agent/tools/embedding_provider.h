// What tool retrieval needs of the memory subsystem's embeddings: a provider that turns texts
// into vectors, built by a factory that the memory library installs at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace kiv {

using EmbeddingVector = std::vector<float>;

// Implementations must be safe for concurrent use.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  // One vector per text, in order.
  [[nodiscard]] virtual Result<std::vector<EmbeddingVector>> embed_batch(
      const std::vector<std::string>& texts) = 0;
  [[nodiscard]] virtual Result<EmbeddingVector> embed_query(const std::string& text) = 0;
  // The provider's kind (its class name) and model: what a cached query vector is keyed by.
  virtual std::string kind() const { return "EmbeddingProvider"; }
  virtual std::string model() const { return ""; }
};

// Builds the provider selected by the configuration: null when memory is keyword-only, an error
// when the selected provider cannot be built.
using EmbeddingProviderFactory = std::function<Result<std::shared_ptr<EmbeddingProvider>>()>;

// Installs (or, with an empty function, removes) the process-wide factory. Safe for concurrent
// use.
void set_embedding_provider_factory(EmbeddingProviderFactory factory);

// The provider of the installed factory; null without a factory (keyword-only). Fails when the
// factory fails or throws.
[[nodiscard]] Result<std::shared_ptr<EmbeddingProvider>> create_default_embedding_provider();

}  // namespace kiv
