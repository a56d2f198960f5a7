// Rerankers score each memory search candidate directly against the query; the memory manager
// orders its hybrid results by those scores when one is configured (`rerank_provider`).
//
// Providers are looked up by name in a process-wide registry; each (provider, model) pair gets one
// shared instance. The built-in "local" provider stands for a cross-encoder run in process: this
// build carries no model runtime, so its first scoring call logs once that the runtime is not
// installed and every call fails at once from then on (the manager keeps its fused order). Other
// providers register through register_reranker_provider. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::memory {

inline constexpr std::string_view kDefaultRerankModel = "BAAI/bge-reranker-base";

class Reranker {
 public:
  virtual ~Reranker() = default;
  // One score per document, in document order; higher is more relevant.
  [[nodiscard]] virtual Result<std::vector<double>> rerank(
      std::string_view query, const std::vector<std::string>& documents) = 0;
};

// The local cross-encoder. Loads nothing when built; the first scoring call tries to load the
// model and, without a runtime, remembers the failure for the life of the instance.
class SentenceTransformerReranker final : public Reranker {
 public:
  explicit SentenceTransformerReranker(std::string model_name = std::string(kDefaultRerankModel));
  Result<std::vector<double>> rerank(std::string_view query,
                                     const std::vector<std::string>& documents) override;
  const std::string& model_name() const { return model_name_; }

 private:
  std::string model_name_;
  std::mutex mu_;
  std::optional<std::string> load_failure_;  // guarded by mu_
};

// The logistic function without overflow: 1 / (1 + e^-s).
double rerank_sigmoid(double score);

using RerankerFactory = std::function<std::shared_ptr<Reranker>(const std::string& model)>;

// The shared reranker of `provider` (trimmed, lower-cased) and `model`; null when the provider is
// empty or not registered (a warning lists the registered names).
std::shared_ptr<Reranker> create_reranker(std::string_view provider, std::string_view model = {});
// create_reranker with the configuration's `rerank_provider` and `rerank_model`.
std::shared_ptr<Reranker> create_default_reranker();
// Registers or replaces a provider and drops its cached instances.
void register_reranker_provider(std::string_view name, RerankerFactory factory);
// Drops every shared instance (after a configuration reload).
void clear_reranker_cache();

}  // namespace kiv::memory
