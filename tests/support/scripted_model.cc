/*
 * Serves queued replies to tests through the model interface and records every request it
 * receives. push() adds replies to a list, and each call_stream() or call() goes through take(),
 * which logs the request and hands out the next reply. call_stream() wraps the reply's chunks in a
 * ScriptedChunkStream, while call() folds them into one answer. The fallback methods rotate the
 * model name through the chain, counting switches against max_switches_. Each shared member is
 * guarded by mu_, which is released before any hook or stream runs.
 */
#include "support/scripted_model.h"

#include <map>
#include <utility>

namespace kiv::testing_support {

StreamChunk text_chunk(std::string text) {
  StreamChunk chunk;
  chunk.content = std::move(text);
  return chunk;
}

StreamChunk reasoning_chunk(std::string text) {
  StreamChunk chunk;
  chunk.reasoning = std::move(text);
  return chunk;
}

StreamChunk finish_chunk(std::string finish_reason) {
  StreamChunk chunk;
  chunk.finish_reason = std::move(finish_reason);
  return chunk;
}

StreamChunk usage_chunk(Usage usage) {
  StreamChunk chunk;
  chunk.usage = usage;
  return chunk;
}

StreamChunk tool_call_chunk(int index, std::string id, std::string name, std::string arguments) {
  StreamChunk chunk;
  ToolCallDelta delta;
  delta.index = index;
  delta.id = std::move(id);
  delta.name = std::move(name);
  delta.arguments = std::move(arguments);
  chunk.tool_calls.push_back(std::move(delta));
  return chunk;
}

StreamChunk error_chunk(std::string message, std::optional<int> status_code) {
  StreamChunk chunk;
  chunk.error = LLMError{};
  chunk.error->message = std::move(message);
  chunk.error->status_code = status_code;
  return chunk;
}

ScriptedReply text_reply(const std::vector<std::string>& pieces, std::string finish) {
  ScriptedReply reply;
  for (const auto& piece : pieces) reply.chunks.push_back(text_chunk(piece));
  reply.chunks.push_back(finish_chunk(std::move(finish)));
  return reply;
}

ScriptedReply tool_call_reply(std::string id, std::string name, std::string arguments) {
  ScriptedReply reply;
  reply.chunks.push_back(tool_call_chunk(0, std::move(id), std::move(name), std::move(arguments)));
  reply.chunks.push_back(finish_chunk("tool_calls"));
  return reply;
}

ScriptedReply error_reply(std::string message, std::optional<int> status_code) {
  ScriptedReply reply;
  reply.chunks.push_back(error_chunk(std::move(message), status_code));
  return reply;
}

// The hook is stored with the chunks, so it fires during the reading of the stream and not when
// the stream is made.
ScriptedChunkStream::ScriptedChunkStream(std::vector<StreamChunk> chunks,
                                         std::function<void(size_t)> before_chunk)
    : chunks_(std::move(chunks)), before_chunk_(std::move(before_chunk)) {}

// Once the last chunk is out, this returns false without calling the hook; cancel() does not stop
// the chunks from being handed out.
bool ScriptedChunkStream::next(StreamChunk& chunk) {
  if (next_ >= chunks_.size()) return false;
  // The hook gets a 1-based number and runs before the chunk is copied out, so a test reacting to
  // chunk 1 acts before the reader sees it.
  if (before_chunk_) before_chunk_(next_ + 1);
  chunk = chunks_[next_++];
  return true;
}

// The base LLMModel is built from `name` before primary_ moves it. max_switches_ can read chain_
// because chain_ is declared before it, so a chain of 2 names allows 4 switches by default.
ScriptedModel::ScriptedModel(std::string name, std::vector<std::string> fallback_chain,
                             std::optional<size_t> max_switches)
    : LLMModel(name),
      primary_(std::move(name)),
      chain_(std::move(fallback_chain)),
      max_switches_(max_switches.value_or(2 * chain_.size())) {}

void ScriptedModel::push(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back(std::move(reply));
}

size_t ScriptedModel::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Cannot underflow, because take() only advances next_reply_ while it is below replies_.size().
  return replies_.size() - next_reply_;
}

size_t ScriptedModel::call_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::vector<ScriptedRequest> ScriptedModel::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The request is recorded before the list is checked, so a call with nothing left is still counted
// by call_count().
ScriptedReply ScriptedModel::take(const LLMRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  ScriptedRequest record;
  record.model_name = model().value_or("");
  for (const auto& message : request.messages) {
    // Null message pointers are skipped and the rest are copied by value, so later changes to the
    // caller's messages don't alter the record.
    if (message) record.messages.push_back(*message);
  }
  record.tools = request.tools;
  record.system = request.system;
  record.max_tokens = request.max_tokens;
  record.temperature = request.temperature;
  record.stream = request.stream;
  record.time_limit = request.time_limit;
  requests_.push_back(std::move(record));
  // With the list used up, every further call gets a fresh one-chunk error reply, and next_reply_
  // stays where it is.
  if (next_reply_ >= replies_.size()) return error_reply("no scripted reply left", std::nullopt);
  return replies_[next_reply_++];
}

Result<ChunkStreamPtr> ScriptedModel::call_stream(const LLMRequest& request) {
  ScriptedReply reply = take(request);
  // A failure of the call itself comes back as a network error, and no stream is made.
  if (reply.call_failure) return fail(ErrorCode::kNetwork, *reply.call_failure);
  return ChunkStreamPtr(std::make_unique<ScriptedChunkStream>(std::move(reply.chunks),
                                                              std::move(reply.before_chunk)));
}

Result<LLMResponse> ScriptedModel::call(const LLMRequest& request) {
  ScriptedReply reply = take(request);
  if (reply.call_failure) return fail(ErrorCode::kNetwork, *reply.call_failure);
  LLMResponse response;
  {
    // take() has already released mu_, so the lock is taken again just to read the current model
    // name.
    std::lock_guard<std::mutex> lock(mu_);
    response.model = model().value_or("");
  }
  // Pieces are merged by their index, so calls come out in ascending index order whatever order
  // the chunks arrive in. An id or name is overwritten only by a non-empty piece, and arguments
  // are joined. The before_chunk hook does not run here.
  std::map<int, ToolCall> calls;
  for (const auto& chunk : reply.chunks) {
    if (chunk.error) {
      // The first error chunk ends the fold: the response keeps the text gathered so far, and no
      // tool calls are returned.
      response.error = chunk.error;
      return response;
    }
    response.content += chunk.content;
    response.reasoning += chunk.reasoning;
    if (!chunk.finish_reason.empty()) response.finish_reason = chunk.finish_reason;
    if (chunk.usage) response.usage = chunk.usage;
    for (const auto& piece : chunk.tool_calls) {
      ToolCall& call = calls[piece.index];
      if (!piece.id.empty()) call.id = piece.id;
      if (!piece.name.empty()) call.name = piece.name;
      call.arguments += piece.arguments;
    }
  }
  for (auto& [index, call] : calls) response.tool_calls.push_back(std::move(call));
  return response;
}

void ScriptedModel::reset_fallback() {
  std::lock_guard<std::mutex> lock(mu_);
  switches_ = 0;
  link_ = 0;
  set_model(primary_);
}

bool ScriptedModel::fallback_available() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only this query looks at query_fails_; use_fallback() ignores it.
  if (query_fails_) return false;
  return !chain_.empty() && switches_ < max_switches_;
}

bool ScriptedModel::use_fallback() {
  std::lock_guard<std::mutex> lock(mu_);
  if (chain_.empty() || switches_ >= max_switches_) return false;
  // link_ wraps around the chain: with {"a","b"} and the default limit, the switches go a, b, a,
  // b, and the fifth is refused.
  set_model(chain_[link_ % chain_.size()]);
  ++link_;
  ++switches_;
  return true;
}

void ScriptedModel::set_fallback_query_fails(bool fails) {
  std::lock_guard<std::mutex> lock(mu_);
  query_fails_ = fails;
}

size_t ScriptedModel::fallback_switches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return switches_;
}

}  // namespace kiv::testing_support
