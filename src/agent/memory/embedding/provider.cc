/*
 * Implements the two HTTP embedding clients. Both share embedding_request_headers and
 * post_embedding_request, which build the POST, apply the answer size cap, and turn transport
 * failures and non-2xx statuses into errors worded by each client's EmbeddingApiTexts. The
 * OpenAI-compatible client resolves its base, tagging, batch size and dimension once in create.
 * Each embed call or embed_batch page then sends one request, parses the answer and post-processes
 * every vector with optional truncation and L2 normalisation. The Doubao client sends one
 * multimodal request per text and returns the parsed vector unchanged.
 */
#include "agent/memory/embedding/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "agent/memory/embedding/embedding_codec.h"
#include "agent/memory/embedding/vendors.h"
#include "common/log.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "net/client_headers.h"
#include "net/url.h"

namespace kiv::embedding {

namespace {

// An answer of 256 vectors of 3,072 numbers as JSON text stays well below this.
constexpr size_t kMaxEmbeddingAnswerBytes = 64 * 1024 * 1024;
// How much of an error answer its error text quotes: the text is logged by every failing sync and
// search, and an error page may be as large as the answer cap.
constexpr size_t kMaxQuotedErrorChars = 2000;

// How one client names its endpoint in error texts.
struct EmbeddingApiTexts {
  std::string_view name;      // "embedding API", within a sentence
  std::string_view title;     // "Embedding API", at the start of one
  std::string_view bad_key;   // the 401 text
  std::string_view too_many;  // the 429 text
};

constexpr EmbeddingApiTexts kOpenAIApiTexts = {"embedding API", "Embedding API",
                                               "Invalid embedding API key",
                                               "Embedding API rate limit exceeded"};
constexpr EmbeddingApiTexts kDoubaoApiTexts = {"Doubao embedding API", "Doubao embedding API",
                                               "Invalid Doubao (ark) embedding API key",
                                               "Doubao embedding API rate limit exceeded"};

// Headers are written in a fixed order with later writes replacing earlier ones. An extra
// "Authorization" overrides the bearer key, and a client-source header overrides an extra of the
// same name.
http::Headers embedding_request_headers(std::string_view api_key, const http::Headers& extra,
                                        bool source_tagged) {
  http::Headers headers;
  http::set_header(headers, "Content-Type", "application/json");
  http::set_header(headers, "Authorization", "Bearer " + std::string(api_key));
  for (const auto& [name, value] : extra) http::set_header(headers, name, value);
  if (source_tagged) {
    // Tags are gathered in a separate list first, so an exception leaves none of them applied. The
    // request still goes out untagged, with only a debug line.
    try {
      http::Headers tags;
      apply_client_source(tags);
      for (const auto& [name, value] : tags) http::set_header(headers, name, value);
    } catch (const std::exception& e) {
      LOG_DEBUG("[Embedding] client-source headers skipped: {}", e.what());
    }
  }
  return headers;
}

// One POST; the body of a 2xx answer, else the error the texts give.
Result<std::string> post_embedding_request(const std::string& url, http::Headers headers,
                                           std::string body, std::chrono::milliseconds timeout,
                                           const EmbeddingApiTexts& texts) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  // One duration bounds connecting, reading and the whole exchange, so 90 s caps the request
  // overall rather than per phase.
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.total_timeout = timeout;
  Result<http::Response> response = http::fetch(request, kMaxEmbeddingAnswerBytes);
  if (!response) {
    const Error& error = response.error();
    // Only timeouts and network faults get their own wording. Any other transport error keeps its
    // code under the generic "request failed" text.
    if (error.code == ErrorCode::kTimeout) {
      return fail(ErrorCode::kTimeout,
                  fmt::format("{} request timed out. Error: {}", texts.title, error.message));
    }
    if (error.code == ErrorCode::kNetwork) {
      return fail(ErrorCode::kNetwork,
                  fmt::format("Failed to connect to {} at {}. Please check network and api_base. "
                              "Error: {}",
                              texts.name, url, error.message));
    }
    return fail(error.code, fmt::format("{} request failed: {}", texts.title, error.message));
  }
  const int status = response->status;
  if (status >= 200 && status < 300) return std::move(response->body);
  Error error;
  error.code = ErrorCode::kHttpStatus;
  // The status is kept on the error so callers can tell 401 and 429 apart without parsing the
  // message.
  error.http_status = status;
  if (status == 401) {
    error.message = std::string(texts.bad_key);
  } else if (status == 429) {
    error.message = std::string(texts.too_many);
  } else {
    // A long error page is quoted only in part and marked with "...". A 5,000-character body
    // quotes its first 2,000 characters. Cutting through utf8::prefix keeps the quoted text on a
    // character boundary.
    const std::string_view body = utf8::prefix(response->body, kMaxQuotedErrorChars);
    error.message = fmt::format("{} request failed: {} - {}{}", texts.title, status, body,
                                body.size() < response->body.size() ? "..." : "");
  }
  return fail(std::move(error));
}

// Only ASCII white space makes a text blank, so "\t\n" is blank while a text of non-ASCII spaces
// is sent as is.
bool is_blank_input(std::string_view text) { return trim_ascii(text).empty(); }

bool host_in_zentik_domain(std::string_view api_base) {
  auto parsed = parse_url(api_base);
  if (!parsed) return false;
  const std::string host = ascii_lower(parsed->host);
  const std::string domain = zentik_domain();
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  // The suffix must begin with a dot and leave at least one character before it. With domain
  // "z.example", "api.z.example" matches but "otherz.example" does not. Hosts are lower-cased
  // first.
  return host.size() > domain.size() + 1 && host.ends_with("." + domain);
}

}  // namespace

bool is_placeholder_api_key(std::string_view key) {
  // The comparisons are exact and case-sensitive, so "your_api_key" counts as a real key.
  return key.empty() || key == "YOUR API KEY" || key == "YOUR_API_KEY";
}

// ---- OpenAI-compatible client ----

Result<std::unique_ptr<OpenAIEmbeddingProvider>> OpenAIEmbeddingProvider::create(
    OpenAIEmbeddingOptions options) {
  // The base is resolved before tagging so that an unset base is tested against the public root.
  std::string api_base = options.api_base ? *options.api_base : openai_public_api_base();
  const bool tagged =
      options.source_tagged ? *options.source_tagged : host_in_zentik_domain(api_base);
  // An absent max_batch_size, 0 or -3 all give pages of one text.
  const int batch = std::max(1, options.max_batch_size.value_or(1));
  if (!options.api_key || is_placeholder_api_key(*options.api_key)) {
    return fail(ErrorCode::kInvalidArgument, "Embedding API key is not configured");
  }
  int dimensions = 0;
  if (options.dimensions && *options.dimensions > 0) {
    dimensions = *options.dimensions;
  } else {
    // Any model name containing "small" gives 1536, e.g. "text-embedding-3-small", and every other
    // name gives 3072, e.g. "text-embedding-3-large".
    dimensions = options.model.find("small") != std::string::npos ? 1536 : 3072;
  }
  return std::unique_ptr<OpenAIEmbeddingProvider>(new OpenAIEmbeddingProvider(
      std::move(options), std::move(api_base), tagged, batch, dimensions));
}

OpenAIEmbeddingProvider::OpenAIEmbeddingProvider(OpenAIEmbeddingOptions options,
                                                 std::string api_base, bool tagged, int batch,
                                                 int dimensions)
    : options_(std::move(options)),
      api_base_(std::move(api_base)),
      source_tagged_(tagged),
      max_batch_size_(batch),
      dimensions_(dimensions) {}

Result<std::string> OpenAIEmbeddingProvider::request(const std::vector<std::string>& inputs,
                                                     bool single) const {
  // The sanitised copy keeps one entry per input, in order, so answer positions still map back to
  // the caller's texts.
  std::vector<std::string> sanitised;
  sanitised.reserve(inputs.size());
  size_t blanks = 0;
  for (const std::string& text : inputs) {
    if (is_blank_input(text)) {
      ++blanks;
      sanitised.emplace_back(BLANK_INPUT_PLACEHOLDER);
    } else {
      sanitised.push_back(text);
    }
  }
  if (blanks > 0) {
    LOG_WARNING(
        "[Embedding] {}/{} blank input(s) replaced with a placeholder; the caller should not "
        "embed empty texts",
        blanks, inputs.size());
  }
  std::optional<int> dimensions;
  // With supports_dim_param off, the dimension is left off the wire. A longer answer can then be
  // cut in post_process when needs_client_truncate is set.
  if (options_.supports_dim_param && dimensions_ != 0) dimensions = dimensions_;
  return post_embedding_request(
      api_base_ + "/embeddings",
      embedding_request_headers(*options_.api_key, options_.extra_headers, source_tagged_),
      openai_embeddings_request(options_.model, sanitised, single, dimensions), options_.timeout,
      kOpenAIApiTexts);
}

void OpenAIEmbeddingProvider::post_process(EmbeddingVector& vector) const {
  // A 2048-number answer with dimensions_ 1024 keeps its first 1024 numbers. Shorter vectors are
  // left alone.
  if (options_.needs_client_truncate && dimensions_ > 0 &&
      vector.size() > static_cast<size_t>(dimensions_)) {
    vector.resize(static_cast<size_t>(dimensions_));
  }
  if (options_.needs_client_normalize) {
    // The sum is taken in double to limit rounding. An all-zero vector is left as is rather than
    // divided by zero.
    double sum = 0;
    for (float value : vector) sum += static_cast<double>(value) * value;
    const double norm = std::sqrt(sum);
    if (norm > 0) {
      for (float& value : vector) value = static_cast<float>(value / norm);
    }
  }
}

Result<EmbeddingVector> OpenAIEmbeddingProvider::embed(const std::string& text) {
  auto body = request({text}, /*single=*/true);
  if (!body) return tl::unexpected(std::move(body.error()));
  auto vector = parse_first_embedding(*body);
  if (!vector) return vector;
  post_process(*vector);
  return vector;
}

Result<std::vector<EmbeddingVector>> OpenAIEmbeddingProvider::embed_batch(
    const std::vector<std::string>& texts) {
  std::vector<EmbeddingVector> out;
  out.reserve(texts.size());
  // With pages of 256, 600 texts make three requests covering 0–255, 256–511 and 512–599. Vectors
  // are appended in that order.
  const size_t page_size = static_cast<size_t>(max_batch_size_);
  for (size_t start = 0; start < texts.size(); start += page_size) {
    const size_t end = std::min(texts.size(), start + page_size);
    const std::vector<std::string> page(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                        texts.begin() + static_cast<std::ptrdiff_t>(end));
    auto body = request(page, /*single=*/false);
    // A failing page discards the vectors of earlier pages, and later pages are not sent.
    if (!body) return tl::unexpected(std::move(body.error()));
    // The expected count is passed along with the body.
    auto vectors = parse_embedding_page(*body, page.size());
    if (!vectors) return vectors;
    for (EmbeddingVector& vector : *vectors) {
      post_process(vector);
      out.push_back(std::move(vector));
    }
  }
  return out;
}

Result<EmbeddingVector> OpenAIEmbeddingProvider::embed_query(const std::string& text) {
  // The instruction is joined with no separator, so it must carry its own. Joined to a blank text
  // it is no longer blank and is sent without the placeholder.
  return embed(options_.query_instruction + text);
}

// ---- Volcengine Ark multimodal client ----

Result<std::unique_ptr<DoubaoEmbeddingProvider>> DoubaoEmbeddingProvider::create(
    DoubaoEmbeddingOptions options) {
  // The key is checked before the dimension, so a missing key is the error reported when both are
  // wrong.
  if (!options.api_key || is_placeholder_api_key(*options.api_key)) {
    return fail(ErrorCode::kInvalidArgument,
                "Doubao embedding API key (ark_api_key) is not configured");
  }
  // An absent dimension means 1024. A 1536 request is rejected with that number in the message.
  const int dimensions = options.dimensions.value_or(1024);
  if (dimensions != 1024 && dimensions != 2048) {
    return fail(
        ErrorCode::kInvalidArgument,
        fmt::format("Doubao embedding dimensions must be 1024 or 2048, got {}", dimensions));
  }
  std::string api_base =
      options.api_base ? *options.api_base : default_base_url(*find_embedding_vendor("doubao"));
  return std::unique_ptr<DoubaoEmbeddingProvider>(
      new DoubaoEmbeddingProvider(std::move(options), std::move(api_base), dimensions));
}

DoubaoEmbeddingProvider::DoubaoEmbeddingProvider(DoubaoEmbeddingOptions options,
                                                 std::string api_base, int dimensions)
    : options_(std::move(options)), api_base_(std::move(api_base)), dimensions_(dimensions) {}

Result<EmbeddingVector> DoubaoEmbeddingProvider::embed(const std::string& text) {
  // Blank texts are replaced silently here, without the warning the OpenAI client logs.
  const std::string_view input = is_blank_input(text) ? BLANK_INPUT_PLACEHOLDER : text;
  auto body = post_embedding_request(
      api_base_ + "/embeddings/multimodal",
      embedding_request_headers(*options_.api_key, options_.extra_headers, false),
      doubao_embeddings_request(options_.model, input, dimensions_), options_.timeout,
      kDoubaoApiTexts);
  if (!body) return tl::unexpected(std::move(body.error()));
  // The vector is returned without truncation or normalisation.
  return parse_doubao_embedding(*body);
}

Result<std::vector<EmbeddingVector>> DoubaoEmbeddingProvider::embed_batch(
    const std::vector<std::string>& texts) {
  std::vector<EmbeddingVector> out;
  out.reserve(texts.size());
  // Texts are sent one after another. The first failure ends the call and drops the vectors
  // already gathered. An empty list sends nothing.
  for (const std::string& text : texts) {
    auto vector = embed(text);
    if (!vector) return tl::unexpected(std::move(vector.error()));
    out.push_back(std::move(*vector));
  }
  return out;
}

Result<EmbeddingVector> DoubaoEmbeddingProvider::embed_query(const std::string& text) {
  // Queries and documents are embedded identically, with no instruction prefix.
  return embed(text);
}

}  // namespace kiv::embedding
