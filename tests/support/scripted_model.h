// A scripted in-process model for tests of the agent loop: every call_stream (or call) takes the
// next queued reply, a list of chunks handed out in order, or a failure of the call itself. It
// records every request it was given, with a deep copy of the messages as they were at call time.
//
// It also offers fallback routing over a chain of model names, as the service's model adapter
// does: use_fallback() moves to the next name (wrapping around, at most twice the chain length per
// run, or a given limit), reset_fallback() returns to the primary name.
//
// Thread-safety: all members are safe for concurrent use; hooks run on the calling thread without
// the lock held.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/agent_stream_model.h"
#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"

namespace kiv::testing_support {

// One scripted answer.
struct ScriptedReply {
  std::vector<StreamChunk> chunks;
  // When set, call_stream itself fails with this text (no stream is made).
  std::optional<std::string> call_failure;
  // Called with the 1-based number of a chunk just before that chunk is handed out, for tests
  // that set a cancel event or submit steering while the answer streams.
  std::function<void(size_t chunk_number)> before_chunk;
};

// Chunk builders.
StreamChunk text_chunk(std::string text);
StreamChunk reasoning_chunk(std::string text);
StreamChunk finish_chunk(std::string finish_reason);
StreamChunk usage_chunk(Usage usage);
StreamChunk tool_call_chunk(int index, std::string id, std::string name, std::string arguments);
StreamChunk error_chunk(std::string message, std::optional<int> status_code);

// Reply builders.
// A text answer streamed in the given pieces, then the finish reason.
ScriptedReply text_reply(const std::vector<std::string>& pieces, std::string finish = "stop");
// One tool call (one piece), finish reason "tool_calls".
ScriptedReply tool_call_reply(std::string id, std::string name, std::string arguments);
// A stream of one error chunk.
ScriptedReply error_reply(std::string message, std::optional<int> status_code);

// A chunk stream over a list, with the before_chunk hook; remembers whether cancel() was called.
class ScriptedChunkStream final : public ChunkStream {
 public:
  ScriptedChunkStream(std::vector<StreamChunk> chunks,
                      std::function<void(size_t)> before_chunk = nullptr);
  bool next(StreamChunk& chunk) override;
  void cancel() noexcept override { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }
  size_t handed_out() const { return next_; }

 private:
  std::vector<StreamChunk> chunks_;
  std::function<void(size_t)> before_chunk_;
  size_t next_ = 0;
  bool cancelled_ = false;
};

// What the model saw of one call.
struct ScriptedRequest {
  std::string model_name;         // the model name in force at call time
  std::vector<Message> messages;  // deep copy of the request's messages at call time
  std::optional<std::vector<ToolSchema>> tools;
  std::string system;
  std::optional<int64_t> max_tokens;
  double temperature = 0;
  bool stream = false;
  std::optional<std::chrono::milliseconds> time_limit;
};

class ScriptedModel : public LLMModel, public ModelFallbackRouting {
 public:
  // `max_switches`: fallback switches allowed per run; absent: twice the chain length.
  explicit ScriptedModel(std::string name = "scripted-model",
                         std::vector<std::string> fallback_chain = {},
                         std::optional<size_t> max_switches = std::nullopt);

  void push(ScriptedReply reply);
  size_t pending() const;
  size_t call_count() const;
  std::vector<ScriptedRequest> requests() const;

  // The next reply as a stream; with no reply left, one error chunk "no scripted reply left".
  Result<ChunkStreamPtr> call_stream(const LLMRequest& request) override;
  // The next reply folded into one answer (error chunk -> LLMResponse::error).
  Result<LLMResponse> call(const LLMRequest& request) override;

  // Fallback routing.
  void reset_fallback() override;
  bool fallback_available() override;
  bool use_fallback() override;
  // Makes fallback_available() fail (answer false) to test that a failing query counts as no.
  void set_fallback_query_fails(bool fails);
  size_t fallback_switches() const;

 private:
  ScriptedReply take(const LLMRequest& request);

  const std::string primary_;
  const std::vector<std::string> chain_;
  const size_t max_switches_;
  mutable std::mutex mu_;
  std::vector<ScriptedReply> replies_;
  size_t next_reply_ = 0;
  std::vector<ScriptedRequest> requests_;
  size_t switches_ = 0;
  size_t link_ = 0;
  bool query_fails_ = false;
};

}  // namespace kiv::testing_support
