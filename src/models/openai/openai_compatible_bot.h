// OpenAICompatibleBot: OpenAI-wire tool calling for any bot that can name a key, a base and a
// model. A concrete bot lists it beside Bot and supplies get_api_config(); it may supply its own
// HTTP client (get_http_client) and replace the conversions.
//
// call_with_tools converts the block-form conversation and the tool schemas to the OpenAI chat
// form, puts the system prompt in front, and sends the request to chat completions or, for the
// models that need it (or when configured), to the Responses API. GPT-5 / o-series models get
// default sampling only and, on chat completions, tools only with the effort "none".
//
// Nothing here throws: failures come back as LLMResponse::error, one error chunk at the end of a
// stream, or VisionResult::error, after one error log line tagged with the bot's class name.
// The configuration is read anew on every call. The mix-in keeps no state of its own; it is safe
// for concurrent calls when get_api_config() and get_http_client() are.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/llm.h"
#include "models/bot.h"
#include "models/openai/openai_chunk_codec.h"
#include "models/openai/openai_http_client.h"

namespace kiv {

// The answer of get_api_config(); every field optional.
struct ApiConfig {
  std::optional<std::string> api_key;   // the bearer key; absent: the client's own
  std::optional<std::string> api_base;  // root for "/chat/completions"; absent: the client's own
  std::optional<std::string> model;     // the default model
  std::optional<double> default_temperature;        // 0.9 when absent
  std::optional<double> default_top_p;              // 1.0 when absent
  std::optional<double> default_frequency_penalty;  // 0.0 when absent
  std::optional<double> default_presence_penalty;   // 0.0 when absent
  std::string api_type;  // "auto", "chat" or "responses"; anything else means "auto"
  // Non-empty: the endpoint cannot be used (a misconfigured provider); every call fails with it.
  std::string error;
};

// The default model of call_with_tools, and of call_vision.
inline constexpr std::string_view DEFAULT_TOOL_CALLING_MODEL = "gpt-5.4";
inline constexpr std::string_view DEFAULT_VISION_MODEL = "gpt-4o";
inline constexpr std::chrono::seconds VISION_TIMEOUT{180};

class OpenAICompatibleBot : public ToolCallingBot, public VisionBot {
 public:
  ~OpenAICompatibleBot() override = default;

  LLMResponse call_with_tools(const ToolCallRequest& request) override;
  // The HTTP request starts at the stream's first next(); dropping the stream closes it.
  ChunkStreamPtr stream_with_tools(const ToolCallRequest& request) override;
  // `max_tokens` is accepted and not sent.
  VisionResult call_vision(const std::string& image_url, const std::string& question,
                           const std::optional<std::string>& model,
                           int64_t max_tokens = 1000) override;

  static bool is_gpt5_reasoning_model(std::string_view model);
  // The effort sent on a Responses request (see responses_reasoning_effort).
  static std::optional<std::string> responses_reasoning_effort(
      std::string_view model, bool thinking_enabled,
      const std::optional<std::string>& reasoning_effort);

  // One tool-less, non-streaming Responses request answered in chat.completion form. A failure
  // answer becomes an OpenAIHTTPError with its status (500 when none), the raw Responses record
  // as body and its message, so callers handle it as they handle chat completions.
  OpenAIResult responses_as_chat_completion(std::string_view model,
                                            const nlohmann::ordered_json& messages,
                                            const std::optional<std::string>& api_key,
                                            const std::optional<std::string>& api_base,
                                            std::optional<std::chrono::milliseconds> timeout,
                                            std::optional<int64_t> max_output_tokens) const;

 protected:
  // Read on every call.
  virtual ApiConfig get_api_config() const = 0;
  // The client for the next request. The base builds a fresh one with the configured `proxy`.
  virtual std::shared_ptr<const OpenAIHTTPClient> get_http_client() const;
  // The conversions (block form -> OpenAI chat form, schemas -> OpenAI tools); see
  // openai_chunk_codec.h for the base behaviour.
  virtual nlohmann::ordered_json convert_messages_to_openai(const MessageList& messages) const;
  virtual nlohmann::ordered_json convert_tools_to_openai(
      const std::vector<ToolSchema>& tools) const;
  // The chat request's messages list as JSON text: the conversion above, private members
  // stripped, the system prompt in front. The base keeps each message's wire form while the
  // message is unchanged (OpenAIMessageWireCache in openai_chunk_codec.h).
  virtual std::string openai_messages_text(const MessageList& messages,
                                           std::string_view system) const;
  // The name in the brackets of log lines: the class name without namespaces.
  virtual std::string log_name() const;

 private:
  struct Call;  // one prepared request

  // Steps shared by both forms: configuration, conversions, system prompt, model, endpoint and
  // the request body. Throws on local failures; callers turn them into error records.
  Call prepare(const ToolCallRequest& request, bool stream) const;

  // The chat request's `tools` as JSON text, for the tool list it was built from (the list is
  // usually the same from call to call).
  std::shared_ptr<const std::string> tools_wire_text(const std::vector<ToolSchema>& tools) const;

  std::shared_ptr<OpenAIMessageWireCache> wire_cache_ = std::make_shared<OpenAIMessageWireCache>();
  // The list and its text are shared with every bot that holds equal ones (each conversation has
  // a bot of its own, and their tool lists are usually the same).
  struct ToolsWireCache {
    std::mutex mu;
    std::shared_ptr<const std::vector<ToolSchema>> tools;
    std::shared_ptr<const std::string> text;
  };
  std::shared_ptr<ToolsWireCache> tools_cache_ = std::make_shared<ToolsWireCache>();
};

}  // namespace kiv
