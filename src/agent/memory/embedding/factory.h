// Choosing and building the embedding provider of long-term memory and tool retrieval.
//
// create_default_embedding_provider reads the configuration at every call (embedding_provider,
// embedding_model, embedding_dimensions, the vendors' key and base settings, custom_providers)
// and never fails: a configuration fault is logged and answers no provider, and memory then runs
// keyword-only. register_embedding_provider_factory installs it as the process-wide factory of
// agent/tools/embedding_provider.h, which every consumer asks
// (kiv::create_default_embedding_provider there). All functions are safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/tools/embedding_provider.h"
#include "common/result.h"
#include "net/http_client.h"

namespace kiv::embedding {

struct EmbeddingProviderRequest {
  std::string provider = "openai";  // a vendor key of EMBEDDING_VENDORS
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  http::Headers extra_headers;
  std::optional<int> dimensions;
  std::optional<bool> source_tagged;
};

// Builds a provider for a vendor row. Fails with "Unsupported embedding provider: {provider}.
// Supported: {sorted keys}" for a key not in the table, "Custom embedding provider requires an
// api_base URL" / "... a model name" for custom, and the providers' own construction faults.
// "openai" and "zentik" without a dimension take the compatibility form: the client's defaults
// (dimension from the model name, batches of 256, OpenAI's public root when no base is given).
[[nodiscard]] Result<std::unique_ptr<EmbeddingProvider>> create_embedding_provider(
    const EmbeddingProviderRequest& request);

// The provider the configuration asks for, or null (keyword-only). Logs the choice's faults under
// "[EmbeddingFactory]" and, once per process, the model in use.
std::shared_ptr<EmbeddingProvider> create_default_embedding_provider();

// Installs create_default_embedding_provider with set_embedding_provider_factory. Called once at
// start-up from the service's component registration.
void register_embedding_provider_factory();

}  // namespace kiv::embedding
