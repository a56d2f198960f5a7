// The embedding provider that tool retrieval and long-term memory share: an interface that turns
// texts into vectors, built by a factory that the memory embedding library installs at start-up
// (agent/memory/embedding/factory.h), so every consumer uses the same vendor, model and dimension.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace kiv {

using EmbeddingVector = std::vector<float>;

// Turns texts into vectors. Implementations hold no mutable state after construction and must be
// safe for concurrent use. Every failed request is an error value; nothing is retried here.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  // One vector for one text. The default asks embed_batch for a batch of one.
  [[nodiscard]] virtual Result<EmbeddingVector> embed(const std::string& text);
  // One vector per text, in input order (the texts are documents).
  [[nodiscard]] virtual Result<std::vector<EmbeddingVector>> embed_batch(
      const std::vector<std::string>& texts) = 0;
  // One vector for a retrieval query; a provider may put a vendor prefix before it. The default
  // is embed(text).
  [[nodiscard]] virtual Result<EmbeddingVector> embed_query(const std::string& text);
  // The configured output dimension (never measured from an answer); 0 when not known.
  virtual int dimensions() const { return 0; }
  // A stable name of the provider's class ("OpenAIEmbeddingProvider"); with model() it keys
  // cached query vectors. "" when not known.
  virtual std::string kind() const { return ""; }
  // The model the provider asks for; "" when not known.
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
