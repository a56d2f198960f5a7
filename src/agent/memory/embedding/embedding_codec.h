// The wire of the embedding endpoints: request bodies out, vectors in. Pure functions over texts;
// safe on any thread.
//
// OpenAI-compatible "/embeddings": {"input": <text or list>, "model", "dimensions"?} answered by
// {"data": [{"embedding": [...], "index"?: n}, ...]}. Volcengine Ark "/embeddings/multimodal":
// {"model", "input": [{"type": "text", "text"}], "dimensions", "encoding_format": "float"}
// answered by {"data": {"embedding": [...]}} or {"data": [{"embedding": [...]}, ...]}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/embedding_provider.h"
#include "common/result.h"

namespace kiv::embedding {

// The body of one "/embeddings" request: "input" is the single text as a string when `single`
// (then `inputs` holds exactly one text), else the list; "dimensions" only when given.
std::string openai_embeddings_request(std::string_view model,
                                      const std::vector<std::string>& inputs, bool single,
                                      std::optional<int> dimensions);

// The vector of the first item of an "/embeddings" answer.
[[nodiscard]] Result<EmbeddingVector> parse_first_embedding(std::string_view body);

// The vectors of an "/embeddings" answer to a page of `count` texts, in input order. The answer
// must hold exactly `count` items ("Embedding batch response count does not match input
// count"). When any item carries "index", every item must carry an integer index and together
// they must be 0..count-1 ("Embedding batch indexes must cover every input exactly once"); the
// items are then put in index order. Without indices the answer's order is the input order.
[[nodiscard]] Result<std::vector<EmbeddingVector>> parse_embedding_page(std::string_view body,
                                                                        size_t count);

// The body of one "/embeddings/multimodal" request for one text.
std::string doubao_embeddings_request(std::string_view model, std::string_view text,
                                      int dimensions);

// The vector of a multimodal answer; any other shape fails with "Unexpected Doubao embedding
// response shape: {body}".
[[nodiscard]] Result<EmbeddingVector> parse_doubao_embedding(std::string_view body);

}  // namespace kiv::embedding
