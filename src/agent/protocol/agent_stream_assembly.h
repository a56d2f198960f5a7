// Reading one streamed model answer into the pieces the agent loop works with: the visible text
// (streamed piece by piece with inline think tags filtered), the reasoning, the tool calls
// assembled from their pieces and parsed, the finish reason and the token usage; and the assistant
// message that goes into the history.
//
// The reading is the second half of one model request of the loop; the first half (building the
// request, retries, fallback models, overflow recovery) is StreamModelCaller
// (agent_stream_model.h), which also turns a request for an empty-answer retry into a new
// attempt. Everything here runs on the run's thread; the cancel event and the steering inbox are
// the only state other threads touch, and both are safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "common/result.h"

namespace kiv {

class CancelEvent;
class SteerInbox;

// The cancel event and the steering inbox are probed once every this many chunks, before the
// chunk is used.
inline constexpr size_t kCancelProbeEvery = 8;
// Longest reasoning kept in the history; longer reasoning keeps its first and last half of it.
inline constexpr size_t MAX_STORED_REASONING_CHARS = 4096;
inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";
// Literal think tags that must stay text are shown in these full-width forms.
inline constexpr std::string_view kThinkOpenFullWidth = "＜think＞";
inline constexpr std::string_view kThinkCloseFullWidth = "＜/think＞";
// Added (after a blank) to the refusal of a cut-off or argument-less `write` or `edit` call.
inline constexpr std::string_view kSplitWriteAdvice =
    "To change an existing file, use edit rather than rewriting the whole file. To create a large "
    "file, write the first part, then append each remaining part with edit using an empty oldText "
    "(calling write again would overwrite what you just wrote).";
// The message of the Error (code kCancelled) by which a reading or a model call reports that the
// run's cancel event was seen.
inline constexpr std::string_view kAgentCancelledText = "agent cancelled by user";

// Receives one run event: its type ("message_update", ...) and its data mapping. Called
// synchronously on the thread that emits; failures must not escape (the caller logs and drops
// them).
using RunEventSink = std::function<void(const std::string& type, const nlohmann::json& data)>;

// True for an Error that stands for the cancellation of the run.
bool is_cancelled_error(const Error& error);
// The Error that reports a cancellation.
Error agent_cancelled_error();

// The incremental think-tag filter of one reading. Fed the visible pieces in order, it answers
// what may be shown now, never letting a tag reach the reader in halves: at most 7 characters
// are held back at any time. Not inline (instant-messaging channels), the text of a
// "<think>...</think>" block is swallowed and a stray closing tag is shown in its full-width form;
// inline (the console with thinking on), only the tags are dropped. Not thread-safe.
class ThinkStreamFilter {
 public:
  explicit ThinkStreamFilter(bool inline_blocks = false) : inline_(inline_blocks) {}

  // Forgets everything read so far and fixes the inline flag for the next reading.
  void reset(bool inline_blocks);
  // The part of `piece` (with what was held back before it) that may be shown now.
  std::string filter(std::string_view piece);
  // What remains at the end of the stream, passed through filter_think_tags: an unclosed block
  // was literal text, so its swallowed text comes back behind its opening tag. Resets the state
  // (the inline flag is kept).
  std::string flush();

  bool inline_blocks() const { return inline_; }
  bool inside_block() const { return inside_; }

 private:
  bool inline_;
  bool inside_ = false;
  std::string tail_;       // a possible beginning of a tag, held back
  std::string swallowed_;  // the text of the open block so far
};

// The final think filter over a whole text. Inline: every "<think>" and "</think>" is removed and
// the text between them kept. Not inline: every complete block from "<think>" to the nearest
// following "</think>" is removed, every remaining "</think>" becomes its full-width form, and a
// remaining "<think>" is logged and shown in its full-width form.
std::string filter_think_tags(std::string_view text, bool inline_blocks);

// True when the finish reason says the answer was cut by the output limit ("length",
// "max_tokens").
bool is_output_limit_finish(std::string_view finish_reason);

// The outcome of parsing one call's argument text. On success `arguments_json` is the parsed value
// as compact JSON text and `error` is absent; on failure `arguments_json` is "{}" and `error` is
// the text to give the model instead of running the call.
struct ParsedToolArgs {
  std::string arguments_json = "{}";
  std::optional<std::string> error;
};

// Parses the argument text of one tool call. An empty text is an empty mapping unless the answer
// was cut by the output limit; a text that does not parse is never repaired: it gives the cut-off
// text (cause "the output token limit" when the answer was cut, "arguments ending mid-JSON" when
// the text does not end with "}"; plus kSplitWriteAdvice for `write` and `edit`), else
// "Invalid JSON in tool arguments: " and the parser's description. Never throws.
ParsedToolArgs parse_tool_args(std::string_view arguments, std::string_view finish_reason,
                               std::string_view tool_name);

// The reasoning to store: unchanged up to MAX_STORED_REASONING_CHARS characters, else its first
// and last 2048 characters around a marker naming the number of characters left out.
std::string truncate_reasoning_for_storage(std::string_view reasoning);

// The usage snapshot of one model call from the provider's counts: negative counts read as 0, a
// zero total becomes prompt + completion, the cache hit is capped at the prompt count, the miss is
// the rest of the prompt, calls is 1. nullopt when prompt, completion, total and hit are all 0
// (such a record is not counted).
std::optional<Usage> normalize_stream_usage(const Usage& reported);
// The member-wise sum; an absent side gives a copy of the other.
std::optional<Usage> merge_usage(const std::optional<Usage>& a, const std::optional<Usage>& b);

// One tool call of an answer. `id` is never empty (a generated "call_" id when the provider sent
// none); `name` may be empty (the call then fails as an unknown tool). `parse_error` is set only
// when the arguments could not be used; `arguments_json` is then "{}".
struct AssembledToolCall {
  std::string id;
  std::string name;
  std::string arguments_json = "{}";
  std::optional<std::string> parse_error;
};

// The calls as the run events carry them: [{id, name, arguments, _parse_error?}].
nlohmann::json tool_calls_to_json(const std::vector<AssembledToolCall>& calls);

// The calls as one log text, "name(key=value, ...), ...", every value cut to 200 characters
// (then "...({n} chars)"). Values are masked before they are logged (mask_secret_of): those whose
// key names a credential (key, secret, token, password, ...) and every value given to
// `env_config`; a password (a password key, or the value env_config sets for a variable whose
// name says password) is masked whole.
std::string format_tool_calls_for_log(const std::vector<AssembledToolCall>& calls);

// What one reading needs of the run. Pointers are borrowed for the call and may be null.
struct StreamReadOptions {
  bool enable_thinking = false;   // "reasoning_update" events are emitted only when true
  bool think_inline = false;      // think blocks shown inline (the console with thinking on)
  bool allow_empty_retry = true;  // an empty answer asks for one more attempt
  const CancelEvent* cancel = nullptr;
  SteerInbox* steer = nullptr;
  RunEventSink emit;  // empty: no events
  // When set, receives the visible text read before the stream failed (empty when none).
  std::string* partial_on_failure = nullptr;
};

// The answer of one model request: (answer text, tool calls, stop reason). The stop reason is
// the provider's last non-empty finish reason, "steered" when steering cut the reading, or empty.
struct StreamAnswer {
  std::string text;
  std::vector<AssembledToolCall> tool_calls;
  std::string stop_reason;
};

struct StreamReading {
  StreamAnswer answer;
  // The provider's usage for this request, normalised; absent when none (or an empty one) came.
  std::optional<Usage> usage;
  // True when the answer was empty and the caller should make the whole request once more with
  // the empty-answer retry not allowed ("message_end" with `empty_retry` was emitted already).
  bool empty_retry = false;
  // The assistant message appended to the history, or null when nothing was appended.
  MessagePtr assistant_message;
};

// Reads `stream` to its end and appends the assistant message to `history` (only when it has
// content). Events: "reasoning_update", "message_update" and, for a finished or abandoned answer,
// "message_end". Fails with the provider's failure text (an error chunk; nothing is appended, no
// "message_end" is emitted, and the text read so far goes to `partial_on_failure`) or with
// agent_cancelled_error() when the cancel event was seen at a probe (the text read so far is
// appended first). When steering instructions are seen at a probe the reading stops and answers the
// text so far with the stop reason "steered".
[[nodiscard]] Result<StreamReading> read_answer_stream(ChunkStream& stream, MessageList& history,
                                                       const StreamReadOptions& options);

// The failure text of an error chunk: "[CONTEXT_OVERFLOW] {message} (Status: {status})" when the
// message reads as a context overflow, else "{message} (Status: {status}, Code: {code}, Type:
// {type})"; the status is "N/A" when the provider gave none.
std::string stream_error_text(const LLMError& error);

// True when the lower-cased failure text names a context overflow (one of the overflow markers,
// or "[context_overflow]").
bool is_context_overflow(std::string_view lower_text);

}  // namespace kiv
