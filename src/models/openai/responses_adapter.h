// Translation between the chat-completions shapes the rest of the system speaks and the OpenAI
// Responses API: a chat-form request becomes a Responses request body, a Responses result
// becomes a chat.completion record and a Responses event stream becomes chat.completion.chunk
// records, so that nothing outside this file sees the Responses shapes.
//
// All functions are pure and never throw on untrusted input (entries that are not records are
// skipped). ResponsesChunkMapper holds the state of one stream and is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

inline constexpr std::string_view API_TYPE_AUTO = "auto";
inline constexpr std::string_view API_TYPE_CHAT = "chat";
inline constexpr std::string_view API_TYPE_RESPONSES = "responses";
// Models whose name begins with this need the Responses API for tool calling.
inline constexpr std::string_view RESPONSES_ONLY_MODEL_PREFIX = "gpt-6";
// Efforts a Responses-only model lacks, and what is sent instead.
inline constexpr std::string_view RESPONSES_ONLY_MISSING_EFFORTS[] = {"none", "minimal"};
inline constexpr std::string_view RESPONSES_ONLY_EFFORT_REPLACEMENT = "low";

// True when the trimmed, lower-cased name begins with "gpt-6".
bool is_responses_only_model(std::string_view model);
// True for a non-empty name whose lower-cased form begins with "gpt-5", "o1", "o3" or "o4":
// default sampling only; tools on chat completions only with the effort "none".
bool is_gpt5_reasoning_model(std::string_view model);
// The trimmed, lower-cased value when it is "auto", "chat" or "responses", else "auto".
std::string resolve_api_type(std::string_view api_type);
// "responses": true; "chat": false; "auto": is_responses_only_model(model).
bool use_responses_api(std::string_view model, std::string_view api_type);
// Empty means no effort; else the trimmed, lower-cased value, with "none" and "minimal" turned
// into "low" when `model` is empty or Responses-only.
std::optional<std::string> normalize_effort(std::string_view effort, std::string_view model);

// The effort to send on a Responses request, first match wins: a Responses-only model gets
// `reasoning_effort` as given; with thinking enabled, `reasoning_effort`; a GPT-5 / o-series
// model "none"; otherwise none. (build_responses_payload normalises it.)
std::optional<std::string> responses_reasoning_effort(
    std::string_view model, bool thinking_enabled,
    const std::optional<std::string>& reasoning_effort);

// Chat-form messages -> Responses input items (message, function_call, function_call_output).
nlohmann::ordered_json messages_to_input(const nlohmann::ordered_json& messages);
// Chat-form or flat tools -> Responses function tools; null when none remain.
nlohmann::ordered_json tools_to_responses(const nlohmann::ordered_json& tools);

struct ResponsesPayloadOptions {
  // Text or record; only sent with tools; null means "auto".
  const nlohmann::ordered_json* tool_choice = nullptr;
  std::optional<int64_t> max_output_tokens;  // sent when set and not zero
  std::optional<std::string> reasoning_effort;
  const nlohmann::ordered_json* response_format = nullptr;  // json_object / json_schema
  bool store = false;
};

// The Responses request body; never any sampling field.
nlohmann::ordered_json build_responses_payload(std::string_view model,
                                               const nlohmann::ordered_json& messages,
                                               const nlohmann::ordered_json& tools,
                                               const ResponsesPayloadOptions& options = {});

// A Responses result -> a chat.completion record, or {error, message, status_code: 500} for a
// failed one.
nlohmann::json responses_to_chat_completion(const nlohmann::json& result);

// Responses events -> chat.completion.chunk records, one stream at a time.
class ResponsesChunkMapper {
 public:
  // `model`: the model written into the chunks ("" = the completed response's own).
  explicit ResponsesChunkMapper(std::string model = {}) : model_(std::move(model)) {}

  // Appends the chunks `event` gives. Answers false once the stream has ended (an error chunk
  // was emitted): the caller stops reading.
  bool map(const nlohmann::json& event, std::vector<nlohmann::json>& out);
  // After the last event: a finish chunk when no completion event was seen (and no error).
  void finish(std::vector<nlohmann::json>& out);

 private:
  int tool_index(const nlohmann::json& event);
  nlohmann::json chunk(nlohmann::json delta, const nlohmann::json& finish_reason,
                       const std::string& model) const;

  std::string model_;
  std::map<int64_t, int> indexes_;  // Responses output_index -> chat tool-call index
  int next_index_ = 0;
  bool saw_tool_call_ = false;
  bool finished_ = false;
  bool ended_ = false;
};

// The whole event list mapped at once (tests and recorded streams).
std::vector<nlohmann::json> responses_stream_to_chat_chunks(
    const std::vector<nlohmann::json>& events, std::string_view model = {});

}  // namespace kiv
