/*
 * Provides Usage accumulation, chunk streams that replay a fixed vector, and a base LLMModel whose
 * call and call_stream always fail with kInternal. make_error_chunk_stream puts a single error
 * chunk into such a stream, so a consumer reads the failure as a stream element. Each model keeps
 * its settings as a shared, immutable JSON object.
 */
#include "agent/protocol/llm.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace kiv {

// Each counter, calls included, is summed field by field; adding two usages that each record one
// call gives calls 2.
Usage& Usage::operator+=(const Usage& other) {
  prompt_tokens += other.prompt_tokens;
  completion_tokens += other.completion_tokens;
  total_tokens += other.total_tokens;
  prompt_cache_hit_tokens += other.prompt_cache_hit_tokens;
  prompt_cache_miss_tokens += other.prompt_cache_miss_tokens;
  calls += other.calls;
  return *this;
}

namespace {

class VectorChunkStream final : public ChunkStream {
 public:
  explicit VectorChunkStream(std::vector<StreamChunk> chunks) : chunks_(std::move(chunks)) {}

  // Each chunk is moved out once, in order; after the last one, next returns false and leaves
  // `chunk` untouched.
  bool next(StreamChunk& chunk) override {
    if (next_ >= chunks_.size()) return false;
    chunk = std::move(chunks_[next_++]);
    return true;
  }

 private:
  std::vector<StreamChunk> chunks_;
  size_t next_ = 0;
};

// A null, array or scalar config becomes an empty object, so config_ always holds a JSON object.
std::shared_ptr<const nlohmann::json> settings_of(const nlohmann::json& config) {
  return std::make_shared<const nlohmann::json>(config.is_object() ? config
                                                                   : nlohmann::json::object());
}

}  // namespace

ChunkStreamPtr make_chunk_stream(std::vector<StreamChunk> chunks) {
  return std::make_unique<VectorChunkStream>(std::move(chunks));
}

ChunkStreamPtr make_error_chunk_stream(std::string message, int status_code) {
  StreamChunk chunk;
  chunk.error = LLMError{};
  chunk.error->message = std::move(message);
  chunk.error->status_code = status_code;
  std::vector<StreamChunk> chunks;
  chunks.push_back(std::move(chunk));
  return make_chunk_stream(std::move(chunks));
}

LLMModel::LLMModel(std::optional<std::string> model)
    : model_(std::move(model)), config_(settings_of(nlohmann::json::object())) {}

LLMModel::LLMModel(std::optional<std::string> model, const nlohmann::json& config)
    : model_(std::move(model)), config_(settings_of(config)) {}

LLMModel::~LLMModel() = default;

// The request is ignored, so every call fails with kInternal whatever it asks for.
Result<LLMResponse> LLMModel::call(const LLMRequest& /*request*/) {
  return fail(ErrorCode::kInternal, "LLMModel.call not implemented in this context");
}

Result<ChunkStreamPtr> LLMModel::call_stream(const LLMRequest& /*request*/) {
  return fail(ErrorCode::kInternal, "LLMModel.call_stream not implemented in this context");
}

}  // namespace kiv
