// The two embedding clients of long-term memory: OpenAIEmbeddingProvider speaks the
// OpenAI-compatible "{api_base}/embeddings" (OpenAI, Zentik, DashScope, Zhipu and custom
// endpoints), DoubaoEmbeddingProvider Volcengine Ark's "{api_base}/embeddings/multimodal".
//
// Both are built by a factory that checks the key and the dimension, hold nothing mutable
// afterwards and are safe for concurrent use. Every request is a POST through the project's HTTP
// client with EMBEDDING_HTTP_TIMEOUT (an option, so tests can shorten it), is never retried, and
// fails with the texts below; the API key goes only to the provider's own base URL and is never
// logged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/embedding_provider.h"
#include "common/result.h"
#include "net/http_client.h"

namespace kiv::embedding {

inline constexpr std::chrono::seconds EMBEDDING_HTTP_TIMEOUT{90};
// Sent instead of an input that is empty or only white space.
inline constexpr std::string_view BLANK_INPUT_PLACEHOLDER = " ";

// An API key that is empty, "YOUR API KEY" or "YOUR_API_KEY" counts as not configured.
bool is_placeholder_api_key(std::string_view key);

struct OpenAIEmbeddingOptions {
  std::string model = "text-embedding-3-small";
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;  // none: OpenAI's public API root
  http::Headers extra_headers;
  std::optional<int> dimensions;  // none or <= 0: 1536 for a model named "...small...", else 3072
  bool supports_dim_param = true;
  bool needs_client_truncate = false;
  bool needs_client_normalize = false;
  std::string query_instruction;
  std::optional<int> max_batch_size = 256;  // none or below 1 count as 1
  // none: on exactly when the base's host is the Zentik platform's domain or a sub-domain of it.
  std::optional<bool> source_tagged;
  std::chrono::milliseconds timeout = EMBEDDING_HTTP_TIMEOUT;
};

// Requests: headers Content-Type, "Authorization: Bearer <key>", the extra headers, then (when
// source-tagged) the client-source headers, later names replacing earlier ones. Blank inputs are
// sent as BLANK_INPUT_PLACEHOLDER with one warning per request. Failures: "Failed to connect to
// embedding API at {url}. Please check network and api_base. Error: {e}" (kNetwork), "Embedding
// API request timed out. Error: {e}" (kTimeout), "Invalid embedding API key" (401), "Embedding
// API rate limit exceeded" (429), "Embedding API request failed: {status} - {body}".
class OpenAIEmbeddingProvider final : public EmbeddingProvider {
 public:
  // Fails with "Embedding API key is not configured" on a missing or placeholder key.
  [[nodiscard]] static Result<std::unique_ptr<OpenAIEmbeddingProvider>> create(
      OpenAIEmbeddingOptions options);

  // One request with the single text; the first vector of the answer.
  [[nodiscard]] Result<EmbeddingVector> embed(const std::string& text) override;
  // Pages of max_batch_size texts, one request each, vectors in input order; an empty list makes
  // no request. A failing page fails the whole call.
  [[nodiscard]] Result<std::vector<EmbeddingVector>> embed_batch(
      const std::vector<std::string>& texts) override;
  // query_instruction followed by the text, then embed.
  [[nodiscard]] Result<EmbeddingVector> embed_query(const std::string& text) override;
  int dimensions() const override { return dimensions_; }
  std::string kind() const override { return "OpenAIEmbeddingProvider"; }
  std::string model() const override { return options_.model; }

  const std::string& api_base() const { return api_base_; }
  bool source_tagged() const { return source_tagged_; }
  int max_batch_size() const { return max_batch_size_; }
  bool supports_dim_param() const { return options_.supports_dim_param; }
  bool needs_client_normalize() const { return options_.needs_client_normalize; }
  bool needs_client_truncate() const { return options_.needs_client_truncate; }
  const std::string& query_instruction() const { return options_.query_instruction; }

 private:
  OpenAIEmbeddingProvider(OpenAIEmbeddingOptions options, std::string api_base, bool tagged,
                          int batch, int dimensions);
  // One request; the answer's body.
  Result<std::string> request(const std::vector<std::string>& inputs, bool single) const;
  void post_process(EmbeddingVector& vector) const;

  OpenAIEmbeddingOptions options_;
  std::string api_base_;
  bool source_tagged_;
  int max_batch_size_;
  int dimensions_;
};

struct DoubaoEmbeddingOptions {
  std::string model = "doubao-embedding-vision-251215";
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;  // none: the table default of ark_base_url
  http::Headers extra_headers;
  std::optional<int> dimensions;  // none: 1024; otherwise 1024 or 2048
  std::chrono::milliseconds timeout = EMBEDDING_HTTP_TIMEOUT;
};

// One request per text, no client-source headers, no blank-input warning. Failures as above with
// "Doubao embedding API" in place of "embedding API" ("Invalid Doubao (ark) embedding API key"
// for 401).
class DoubaoEmbeddingProvider final : public EmbeddingProvider {
 public:
  // Fails with "Doubao embedding API key (ark_api_key) is not configured" or "Doubao embedding
  // dimensions must be 1024 or 2048, got {dimensions}".
  [[nodiscard]] static Result<std::unique_ptr<DoubaoEmbeddingProvider>> create(
      DoubaoEmbeddingOptions options);

  [[nodiscard]] Result<EmbeddingVector> embed(const std::string& text) override;
  // One request per text, in input order.
  [[nodiscard]] Result<std::vector<EmbeddingVector>> embed_batch(
      const std::vector<std::string>& texts) override;
  [[nodiscard]] Result<EmbeddingVector> embed_query(const std::string& text) override;
  int dimensions() const override { return dimensions_; }
  std::string kind() const override { return "DoubaoEmbeddingProvider"; }
  std::string model() const override { return options_.model; }

  const std::string& api_base() const { return api_base_; }

 private:
  DoubaoEmbeddingProvider(DoubaoEmbeddingOptions options, std::string api_base, int dimensions);

  DoubaoEmbeddingOptions options_;
  std::string api_base_;
  int dimensions_;
};

}  // namespace kiv::embedding
