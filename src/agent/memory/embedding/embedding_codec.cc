/*
 * Builds JSON request bodies for two embedding endpoint shapes and parses their answers into float
 * vectors. Parsing never throws: each parser calls `json::parse` without exceptions, and a
 * discarded result fails the object checks in the two anonymous-namespace helpers, which report
 * absence as nullopt or nullptr. The OpenAI-style parsers quote at most the first 300 bytes of the
 * body in shape errors, while the Doubao parser quotes the whole body.
 */
#include "agent/memory/embedding/embedding_codec.h"

#include <nlohmann/json.hpp>

namespace kiv::embedding {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kMaxQuotedAnswerBytes = 300;

Error unexpected_embedding_answer(std::string_view body) {
  return Error::make(
      ErrorCode::kInvalidArgument,
      "Unexpected embedding response shape: " + std::string(body.substr(0, kMaxQuotedAnswerBytes)));
}

// The numbers of an "embedding" member; nullopt when it is not a list of numbers.
std::optional<EmbeddingVector> read_embedding_member(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("embedding");
  if (it == item.end() || !it->is_array()) return std::nullopt;
  EmbeddingVector out;
  out.reserve(it->size());
  for (const json& value : *it) {
    if (!value.is_number()) return std::nullopt;
    // `get<float>` narrows doubles and integers alike, and one non-number anywhere rejects the
    // whole vector.
    out.push_back(value.get<float>());
  }
  return out;
}

// The "data" list of an "/embeddings" answer; nullptr when the answer has none.
const json* embedding_data_list(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("data");
  if (it == answer.end() || !it->is_array()) return nullptr;
  // Points into `answer`, so the pointer is valid only while that json value lives.
  return &*it;
}

}  // namespace

std::string openai_embeddings_request(std::string_view model,
                                      const std::vector<std::string>& inputs, bool single,
                                      std::optional<int> dimensions) {
  ordered_json body;
  // Both conditions are needed: with `single` set but zero or several inputs, the list is still
  // sent.
  if (single && inputs.size() == 1) {
    body["input"] = inputs.front();
  } else {
    body["input"] = inputs;
  }
  body["model"] = model;
  if (dimensions) body["dimensions"] = *dimensions;
  // The replace handler turns invalid UTF-8 in the texts into replacement characters instead of
  // letting dump throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<EmbeddingVector> parse_first_embedding(std::string_view body) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object, so
  // `embedding_data_list` returns nullptr.
  const json answer = json::parse(body, nullptr, false);
  const json* data = embedding_data_list(answer);
  // An empty data list is a shape error here, whereas `parse_embedding_page` with count 0 accepts
  // it.
  if (data == nullptr || data->empty()) return tl::unexpected(unexpected_embedding_answer(body));
  auto vector = read_embedding_member(data->front());
  if (!vector) return tl::unexpected(unexpected_embedding_answer(body));
  return std::move(*vector);
}

Result<std::vector<EmbeddingVector>> parse_embedding_page(std::string_view body, size_t count) {
  const json answer = json::parse(body, nullptr, false);
  const json* data = embedding_data_list(answer);
  if (data == nullptr) return tl::unexpected(unexpected_embedding_answer(body));
  if (data->size() != count) {
    return fail(ErrorCode::kInvalidArgument,
                "Embedding batch response count does not match input count");
  }
  // A single item carrying "index" switches the whole page to index mode, so any item without an
  // integer index then fails.
  bool indexed = false;
  for (const json& item : *data) {
    if (item.is_object() && item.contains("index")) indexed = true;
  }
  std::vector<EmbeddingVector> out(count);
  std::vector<bool> seen(count, false);
  for (size_t i = 0; i < count; ++i) {
    const json& item = (*data)[i];
    size_t slot = i;
    if (indexed) {
      // An integer member only: true, 1.0 and "1" are not indices.
      auto index = item.is_object() ? item.find("index") : item.end();
      bool valid = item.is_object() && index != item.end() && index->is_number_integer();
      if (valid) {
        // Signed and unsigned integers are read through separate accessors so that negative
        // indices fail. For example, with count 3 and indices 2, 0, 1, items 0, 1 and 2 land in
        // slots 2, 0 and 1.
        if (index->is_number_unsigned()) {
          valid = index->get<uint64_t>() < count;
          if (valid) slot = static_cast<size_t>(index->get<uint64_t>());
        } else {
          const int64_t value = index->get<int64_t>();
          valid = value >= 0 && static_cast<uint64_t>(value) < count;
          if (valid) slot = static_cast<size_t>(value);
        }
      }
      // Because the size already equals count, rejecting duplicates guarantees that every slot
      // from 0 to count-1 is filled exactly once.
      if (!valid || seen[slot]) {
        return fail(ErrorCode::kInvalidArgument,
                    "Embedding batch indexes must cover every input exactly once");
      }
      seen[slot] = true;
    }
    auto vector = read_embedding_member(item);
    if (!vector) return tl::unexpected(unexpected_embedding_answer(body));
    out[slot] = std::move(*vector);
  }
  return out;
}

std::string doubao_embeddings_request(std::string_view model, std::string_view text,
                                      int dimensions) {
  ordered_json body;
  body["model"] = model;
  // The input is a one-element list of typed parts, even for a single text.
  body["input"] = ordered_json::array({ordered_json{{"type", "text"}, {"text", text}}});
  body["dimensions"] = dimensions;
  body["encoding_format"] = "float";
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<EmbeddingVector> parse_doubao_embedding(std::string_view body) {
  const json answer = json::parse(body, nullptr, false);
  std::optional<EmbeddingVector> vector;
  if (answer.is_object()) {
    auto data = answer.find("data");
    // An object "data" holds a single embedding; from a list, only the first item is read.
    if (data != answer.end() && data->is_object()) {
      vector = read_embedding_member(*data);
    } else if (data != answer.end() && data->is_array() && !data->empty()) {
      vector = read_embedding_member(data->front());
    }
  }
  if (!vector) {
    return fail(ErrorCode::kInvalidArgument,
                "Unexpected Doubao embedding response shape: " + std::string(body));
  }
  return std::move(*vector);
}

}  // namespace kiv::embedding
