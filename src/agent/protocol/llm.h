// The model interface through which the agent loop calls a model: the request record, the
// normalised answer (one streamed chunk, or one complete answer) and the model base LLMModel.
//
// Chunks follow the OpenAI chat-completions streaming shape as plain structs; each adapter's
// codec turns its vendor's wire form into them, so the loop never sees vendor JSON. JSON-valued
// pieces that the loop only carries (tool schemas, opaque vendor data, extra request values)
// travel as JSON text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/message.h"
#include "common/result.h"

namespace kiv {

// One tool as offered to the model.
struct ToolSchema {
  std::string name;
  std::string description;
  std::string input_schema_json;  // JSON schema (an object schema) of the arguments

  bool operator==(const ToolSchema&) const = default;
};

// One model request.
struct LLMRequest {
  MessageList messages;               // the history to send (shared, not copied)
  std::optional<std::string> model;   // absent: the model object's own choice
  double temperature = 0.7;           // the loop sends 0
  std::optional<int64_t> max_tokens;  // output token cap
  bool stream = false;
  std::optional<std::vector<ToolSchema>> tools;
  std::string system;  // the system prompt; empty means none
  // The longest this request may take, its whole answer included (what is left of the model
  // call's time budget); absent: no bound of the caller's.
  std::optional<std::chrono::milliseconds> time_limit;
  // Further named values for the adapter (reasoning_effort, thinking, channel_type, ...), each
  // as JSON text: name -> "\"high\"", "{\"type\":\"enabled\"}".
  std::map<std::string, std::string> extra;
};

// Token usage of one model call, or a sum over calls.
struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
  int64_t prompt_cache_miss_tokens = 0;
  int64_t calls = 0;

  // True when prompt, completion, total and cache-hit counts are all 0 (such a record is not
  // counted).
  bool empty() const {
    return prompt_tokens == 0 && completion_tokens == 0 && total_tokens == 0 &&
           prompt_cache_hit_tokens == 0;
  }
  Usage& operator+=(const Usage& other);
  friend Usage operator+(Usage a, const Usage& b) { return a += b; }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// A failure reported by the provider: an error chunk (the last chunk of its stream) or the error
// record of a non-streamed call.
struct LLMError {
  std::string message;
  std::string code;  // may be empty
  std::string type;  // may be empty
  // The HTTP status; 0 for a failure below HTTP (refused connection, broken stream), 408 for a
  // time-out, 500 for a local failure. Absent when the producer gave none.
  std::optional<int> status_code;
  bool stalled = false;  // a stall watchdog aborted the stream
  // The connection failed or broke below HTTP (refused, reset, a stream cut short, a time-out):
  // a passing fault of the network, whatever the message says.
  bool transport = false;
  // The wait the provider asked for before another request (its Retry-After), in milliseconds.
  std::optional<int64_t> retry_after_ms;
};

// One piece of a tool call. Pieces with the same index make up one call: the last non-empty id
// and name win, argument pieces are concatenated in arrival order.
struct ToolCallDelta {
  int index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// One streamed chunk, already normalised by the adapter: content given as a block list is split
// into `content` and `reasoning`, and reasoning given as `reasoning_content`, `reasoning` or
// `thinking` lands in `reasoning`.
struct StreamChunk {
  std::string content;    // a piece of answer text
  std::string reasoning;  // a piece of reasoning text
  std::vector<ToolCallDelta> tool_calls;
  std::string finish_reason;  // empty until the generation ends; vendor values passed on
  // The provider's usage record: counts as reported, the cache hit from whichever member the
  // provider used; miss and calls are left 0 for the reader to normalise.
  std::optional<Usage> usage;
  std::optional<LLMError> error;
  // Gemini replay parts as JSON text (empty: none in this chunk; "[]" is a present empty list).
  std::string gemini_raw_parts_json;

  void clear() { *this = StreamChunk{}; }
};

// A finite stream of chunks read once, in order, by one consumer thread. Dropping the stream
// releases what the producer holds (the connection); a producer sends nothing to the vendor
// before the first next().
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // Fills `chunk` (cleared first) with the next chunk and answers true; false at the end.
  // Never throws: failures arrive as an error chunk.
  virtual bool next(StreamChunk& chunk) = 0;
  // Asks the producer to stop early. Safe to call from any thread, also while next() blocks;
  // next() then answers false (or an error chunk) soon. Does nothing by default.
  virtual void cancel() noexcept {}
};

using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

// A stream over chunks already at hand (a one-chunk error stream, test fakes).
ChunkStreamPtr make_chunk_stream(std::vector<StreamChunk> chunks);
// A stream of exactly one error chunk.
ChunkStreamPtr make_error_chunk_stream(std::string message, int status_code);

// One tool call of a complete answer; `arguments` is the JSON argument text.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The complete answer of a non-streamed call, whichever shape the provider answered in (a
// chat.completion record or a block-form assistant message).
struct LLMResponse {
  std::string id;
  std::string model;
  std::string content;    // answer text; empty when the provider gave none
  std::string reasoning;  // reasoning text, when the provider returned any
  std::vector<ToolCall> tool_calls;
  std::string finish_reason;
  std::optional<Usage> usage;
  std::optional<LLMError> error;  // set instead of the above when the provider failed
};

// Base of every model the agent loop can drive. Derived classes override call and call_stream;
// the base answers both with a failure. Implementations must be safe for concurrent calls when
// one model object is shared by several runs.
class LLMModel {
 public:
  // `config`: the named settings given at construction, a JSON mapping (anything else gives an
  // empty mapping).
  explicit LLMModel(std::optional<std::string> model = std::nullopt);
  LLMModel(std::optional<std::string> model, const nlohmann::json& config);
  virtual ~LLMModel();
  LLMModel(const LLMModel&) = delete;
  LLMModel& operator=(const LLMModel&) = delete;

  // The model name; absent means the implementation's own choice. Safe to read while another
  // thread changes it (a fallback switch or a console reset).
  std::optional<std::string> model() const {
    std::lock_guard lock(model_mu_);
    return model_;
  }
  void set_model(std::optional<std::string> model) {
    std::lock_guard lock(model_mu_);
    model_ = std::move(model);
  }
  // The settings mapping; never null.
  const nlohmann::json& config() const { return *config_; }

  // One blocking request. Provider failures are answered in LLMResponse::error; a failure here
  // means the request could not be made by this object. Base: "LLMModel.call not implemented
  // in this context".
  [[nodiscard]] virtual Result<LLMResponse> call(const LLMRequest& request);
  // One streamed request. Provider failures arrive as an error chunk. Base: "LLMModel.call_stream
  // not implemented in this context".
  [[nodiscard]] virtual Result<ChunkStreamPtr> call_stream(const LLMRequest& request);

 private:
  mutable std::mutex model_mu_;
  std::optional<std::string> model_;
  std::shared_ptr<const nlohmann::json> config_;
};

}  // namespace kiv
