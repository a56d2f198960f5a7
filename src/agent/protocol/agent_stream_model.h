// Model calls of the agent loop: one request (repair of the history, preparation of the list to
// send, the request record, the streamed reading of agent_stream_assembly.h) and its recovery
// when it fails: sending again without images, compacting an overflowing context, retrying with
// back-off, moving along the model's fallback chain, resetting the context, or giving up with a
// text for the user.
//
// The loop (the stream executor) implements ModelCallHost and owns one StreamModelCaller per run;
// everything runs on the run's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/agent_stream_assembly.h"
#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "common/result.h"

namespace kiv {

class CancelEvent;
class MemoryFlusher;
class SteerInbox;

// ---- optional capabilities of a model object (looked up with dynamic_cast) ---------------------

// Fallback routing (the service's model adapter has it). Called on the run's thread;
// implementations shared by several runs guard their own state. Implementations should not
// throw; a throwing call counts as "no".
class ModelFallbackRouting {
 public:
  virtual ~ModelFallbackRouting() = default;
  // Returns to the primary model and rewinds the chain; nothing when no fallback is engaged.
  virtual void reset_fallback() = 0;
  // True while the chain allows another switch in this run; false without a chain.
  virtual bool fallback_available() = 0;
  // Switches the rest of the run to the next link (LLMModel::model() then names it); false when
  // the chain is spent or empty.
  virtual bool use_fallback() = 0;
};

// What the model catalog knows of the effective model; absent members are unknown.
struct CatalogModelMeta {
  std::optional<int64_t> context_window;
  std::optional<int64_t> max_output_tokens;
};

// Catalog metadata of the effective model.
class ModelCatalogSource {
 public:
  virtual ~ModelCatalogSource() = default;
  [[nodiscard]] virtual Result<CatalogModelMeta> catalog_model_meta() const = 0;
};

// The output cap to send: the catalog's positive max_output_tokens when the model offers catalog
// metadata, else nothing (the provider's default applies; some gateways refuse an explicit cap).
std::optional<int64_t> catalog_max_output_tokens(const LLMModel& model);

// ---- failure classification (on the lower-cased failure text) ----------------------------------

// "400" as a whole word, "invalid_request" or "invalidparameter".
bool has_400_class_sign(std::string_view lower_text);
// A tool pairing marker ("tool_use", "tool_result", "tool_call_id", ...) with a 400-class sign.
bool is_message_format_error(std::string_view lower_text);
// One of the retryable markers ("timeout", "connection", "rate limit", "429", "503", ...).
bool is_retryable_failure(std::string_view lower_text);
// "429" or "rate limit".
bool is_rate_limit_failure(std::string_view lower_text);
// Seconds to wait before retry number `retry_count` + 1: a rate limit waits
// min(30 + 15 * retry_count, 60), anything else 2 * (retry_count + 1).
int retry_wait_seconds(bool rate_limited, int retry_count);
// The wait before that retry when the provider asked for `retry_after_ms` (its Retry-After; 0 when
// it said nothing): what it asked for, but never longer than retry_wait_seconds.
std::chrono::milliseconds retry_wait(bool rate_limited, int retry_count, int64_t retry_after_ms);
// What the user is shown while the call waits to retry: the provider is rate limiting, or the
// request failed for `reason`; the wait; which retry of how many.
std::string retry_notice_text(bool rate_limited, std::string_view reason,
                              std::chrono::milliseconds wait, int retry, int budget);

// ---- texts for the user (in the configured language) -------------------------------------------

std::string context_overflow_reset_text();
std::string broken_history_reset_text();
// The every-model-failed text alone; the caller adds a line feed and the failures.
std::string all_models_failed_text();

// ---- images of the run's user message ----------------------------------------------------------

// Added to user messages whose referenced images are not sent with the request.
inline constexpr std::string_view kImageNotAttachedNote =
    "(The images referenced above are not attached to this request; use the vision tool if you "
    "need to view them.)";

// The image references of a text: every "[图片: ref]" or "[Image: ref]" marker, the reference
// trimmed of white space and surrounding quotes; empty references are skipped.
std::vector<std::string> find_image_references(std::string_view text);
// The references in the text blocks (or plain text) of a user message; none for other roles.
std::vector<std::string> message_image_references(const Message& message);

struct PreparedMessages {
  MessageList messages;         // the list to send; shares every message it does not change
  bool carries_images = false;  // image blocks were attached
};

// The list to send for a history. Without a vision tool, the history itself. Otherwise the run's
// user message (recognised by identity) with a block list gets a copy with `image_blocks` appended
// when there are any, and every other user message with an image reference (and the run's user
// message when no images are attached) gets a copy with kImageNotAttachedNote added (a text block,
// or after a line feed for plain text). The history itself never changes.
PreparedMessages prepare_request_messages(const MessageList& history,
                                          const MessagePtr& run_user_message,
                                          const std::vector<ContentBlock>& image_blocks,
                                          bool has_vision_tool);

// ---- the request -------------------------------------------------------------------------------

// What a model request needs of the loop. The references returned stay valid for the call.
class ModelCallHost {
 public:
  virtual ~ModelCallHost() = default;

  // The working history: repaired before every attempt, the assistant message is appended to it,
  // and a context reset empties it.
  virtual MessageList& working_messages() = 0;
  // The model of the run; its fallback routing (when it has one) moves along the chain.
  virtual LLMModel& model() = 0;
  virtual std::string system_prompt() = 0;
  // The lock that guards the message objects of the history, which other threads (a memory
  // summary) may edit; held while the history is repaired. Null: nobody else edits them.
  virtual std::shared_ptr<std::mutex> messages_lock() { return nullptr; }

  // The list to send (images of the run's user message attached, notes added). Default: the
  // working history, without images.
  virtual PreparedMessages prepare_messages();
  // A request with images failed for a reason that is not worth retrying: stop attaching images
  // for the rest of the run.
  virtual void disable_run_images() {}
  // The tools to offer in this request (after bringing the MCP tools up to date and choosing among
  // them), or nothing when the run has no tools. Default: nothing.
  virtual std::optional<std::vector<ToolSchema>> tools_for_request() { return std::nullopt; }
  // Delivers one run event. Failures are caught and logged by the caller.
  virtual void emit_event(const std::string& type, const nlohmann::json& data);

  virtual const CancelEvent* cancel_event() const { return nullptr; }
  virtual SteerInbox* steer_inbox() { return nullptr; }
  // The setting `enable_thinking`, and whether think blocks are shown inline (thinking on and
  // the console channel).
  virtual bool enable_thinking() const { return false; }
  virtual bool think_inline() const { return false; }

  // Long-term memory, receiving the whole history on an overflow; null when the Agent has none.
  virtual MemoryFlusher* memory_flusher() { return nullptr; }
  // Compacts the working history toward the limit the provider reported; true when it shrank
  // (worth one more attempt). Default: cannot compact.
  virtual bool smart_compact_to_budget(std::string_view /*failure_text*/) { return false; }

  // The Agent's token estimate of the whole working history, for the usage log and last_usage.
  virtual std::optional<int64_t> estimate_history_tokens() { return std::nullopt; }
  // The usage of a call that reported one, with the history estimate at that moment (the Agent
  // keeps both as its last usage).
  virtual void record_last_usage(const Usage& /*snapshot*/,
                                 std::optional<int64_t> /*history_estimate*/) {}
};

struct ModelCallSettings {
  int max_retries = 3;  // back-off retries on the primary model; a fallback model gets none
  // Waits before a retry; empty: the calling thread sleeps. Not interrupted by cancellation.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The clock the call's time budget is measured on; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The time one call may take, its retries and their waits included: each request may take what
  // is left of it (LLMRequest::time_limit), and no retry is started whose wait would end beyond
  // it. Absent: the setting `model_call_timeout` (600 s); 0: no bound.
  std::optional<std::chrono::milliseconds> max_call_time;
  // Hard bound on attempts of one call, against a fallback chain that never reports itself
  // spent; reached, the call gives up with the collected failures.
  int max_attempts = 64;
};

// The model requests of one run. Not thread-safe: use it from the run's thread only.
class StreamModelCaller {
 public:
  // `host` is borrowed and must outlive the caller.
  explicit StreamModelCaller(ModelCallHost& host, ModelCallSettings settings = {});

  // One model request with its recovery. Before each back-off retry "model_retry" is emitted with
  // {attempt, max_retries, wait_seconds, rate_limited, status, reason, message} (`message` the
  // retry notice for the user). Answers (answer text, tool calls, stop reason). Fails
  // with agent_cancelled_error() when the run was cancelled while the answer streamed (never
  // retried); with context_overflow_reset_text() or broken_history_reset_text() after emptying the
  // working history; with all_models_failed_text(), a line feed and the failures
  // ("{model}: {error}" joined by " | ") when more than one model failed; or with the provider's
  // own failure otherwise.
  [[nodiscard]] Result<StreamAnswer> call_llm_stream(bool allow_empty_retry = true);

  // Token usage summed over every call of the run that reported one.
  const std::optional<Usage>& run_usage() const { return run_usage_; }
  // Forgets the run usage (run start).
  void reset_run() { run_usage_.reset(); }
  // The answer text the user saw streamed before the last call failed: the text of its last
  // attempt that streamed any. Empty after a call that succeeded or streamed nothing.
  const std::string& failed_partial_text() const { return failed_partial_; }

 private:
  // `transport_failure` is set when the stream failed because the connection failed or broke.
  // `time_limit`: what is left of the call's time budget, for the request.
  Result<StreamReading> attempt(bool allow_empty_retry, bool& carried_images,
                                bool& transport_failure,
                                std::optional<std::chrono::milliseconds> time_limit);
  bool switch_to_fallback(const std::string& reason);
  void emit(const std::string& type, const nlohmann::json& data);
  void account_usage(const std::optional<Usage>& snapshot);

  ModelCallHost& host_;
  ModelCallSettings settings_;
  std::optional<Usage> run_usage_;
  std::string failed_partial_;
};

}  // namespace kiv
