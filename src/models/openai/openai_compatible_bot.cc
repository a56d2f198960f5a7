/*
 * Implements the OpenAI-wire mix-in. prepare turns a ToolCallRequest and get_api_config() into a
 * Call holding the model, the endpoint kind, the body and the client options. call_with_tools and
 * stream_with_tools send that Call through a fresh client from get_http_client, to chat
 * completions or to Responses. Responses answers are first reshaped into chat.completion form
 * (responses_to_chat_completion when synchronous, ResponsesChunkMapper when streaming), so one
 * decoder reads both endpoints. On the chat path the messages and tools travel as prebuilt JSON
 * text from the per-bot message cache and the mutex-guarded tools cache. call_vision sends either
 * a Responses request or a bare HTTP POST, and every entry point turns exceptions into error
 * values after one log line.
 */
#include "models/openai/openai_compatible_bot.h"

#include <cxxabi.h>

#include <cmath>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <typeinfo>
#include <utility>

#include "common/log.h"
#include "common/shared_copy.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"
#include "models/openai/openai_chunk_codec.h"
#include "models/openai/responses_adapter.h"
#include "net/http_client.h"

namespace kiv {

using nlohmann::json;
using nlohmann::ordered_json;

// The product of prepare. `responses` picks the endpoint. `body` is the JSON payload. `options`
// carries the key, base, timeouts and, on the chat path, the prebuilt messages and tools text.
struct OpenAICompatibleBot::Call {
  std::string model;
  bool responses = false;
  ordered_json body;
  OpenAICallOptions options;
};

namespace {

// A named option passed as JSON text; absent when missing or not JSON.
std::optional<ordered_json> extra_option(const ToolCallRequest& request, const std::string& name) {
  // Options arrive as JSON text keyed by name. Parsing runs without exceptions, so malformed text
  // reads as absent instead of throwing out of prepare.
  auto it = request.extra.find(name);
  if (it == request.extra.end()) return std::nullopt;
  ordered_json value = ordered_json::parse(it->second, nullptr, false);
  // A literal JSON null counts as not set, so an option given as "null" falls through to the
  // configured or default value.
  if (value.is_discarded() || value.is_null()) return std::nullopt;
  return value;
}

std::optional<double> number_option(const ToolCallRequest& request, const std::string& name) {
  auto value = extra_option(request, name);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// `request_timeout`, else `timeout`, in seconds.
std::optional<std::chrono::milliseconds> timeout_option(const ToolCallRequest& request) {
  // Names are tried in order, and the first usable one wins. Example: request_timeout "2.5" gives
  // 2500 ms. A request_timeout of "0" or "nan" is skipped, and `timeout` is consulted instead.
  for (const char* name : {"request_timeout", "timeout"}) {
    auto seconds = number_option(request, name);
    // Only finite values strictly between 0 and 1e7 seconds are taken. This keeps the product with
    // 1000 well inside the int64 range.
    if (seconds && std::isfinite(*seconds) && *seconds > 0 && *seconds < 1e7) {
      return std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
    }
  }
  return std::nullopt;
}

bool thinking_enabled(const ToolCallRequest& request) {
  if (request.thinking_enabled) return true;
  auto thinking = extra_option(request, "thinking");
  // Besides the request flag, an extra option {"type": "enabled"} turns thinking on. Any other
  // shape, including a bare true, leaves it off.
  return thinking && thinking->is_object() && thinking->value("type", "") == "enabled";
}

LLMResponse error_response(std::string message, int status_code) {
  LLMResponse out;
  out.error = LLMError{std::move(message), "", "", status_code};
  return out;
}

// Chat-completion chunks of the HTTP client -> StreamChunk.
class ChatChunkStream final : public ChunkStream {
 public:
  ChatChunkStream(std::shared_ptr<const OpenAIHTTPClient> client, OpenAIStream stream)
      : client_(std::move(client)), stream_(std::move(stream)) {}

  // Yields each decoded chunk, then returns false forever once the stream ends. An error, whether
  // from the wire or thrown, is delivered as one final chunk that returns true; later calls return
  // false.
  bool next(StreamChunk& chunk) override {
    chunk.clear();
    if (done_) return false;
    try {
      if (!stream_.next(event_)) {
        done_ = true;
        return false;
      }
      chunk_from_openai_json(event_, chunk);
      // An error chunk ends the stream, so nothing is read past a reported failure.
      if (chunk.error) done_ = true;
    } catch (const std::exception& e) {
      done_ = true;
      chunk.clear();
      chunk.error = LLMError{std::string("Stream error: ") + e.what(), "", "", 0};
    }
    return true;
  }
  void cancel() noexcept override { stream_.cancel(); }

 private:
  // Holds the client for as long as the stream exists.
  std::shared_ptr<const OpenAIHTTPClient> client_;
  OpenAIStream stream_;
  json event_;
  bool done_ = false;
};

// Responses events of the HTTP client -> chat-completion chunks -> StreamChunk.
class ResponsesChunkStream final : public ChunkStream {
 public:
  ResponsesChunkStream(std::shared_ptr<const OpenAIHTTPClient> client, OpenAIStream stream,
                       std::string model)
      : client_(std::move(client)), stream_(std::move(stream)), mapper_(std::move(model)) {}

  // One Responses event can map to zero or more chat chunks, so events are pulled until at least
  // one chunk is pending. Pending chunks are handed out in arrival order.
  bool next(StreamChunk& chunk) override {
    chunk.clear();
    try {
      while (pending_.empty()) {
        if (done_) return false;
        json event;
        // At the end of the events, finish may flush final chunks, such as a closing finish reason
        // or usage. The loop then hands those out before returning false.
        if (!stream_.next(event)) {
          mapper_.finish(pending_);
          done_ = true;
        } else if (!mapper_.map(event, pending_)) {
          done_ = true;
        }
      }
      chunk_from_openai_json(pending_.front(), chunk);
      pending_.erase(pending_.begin());
    } catch (const std::exception& e) {
      done_ = true;
      pending_.clear();
      chunk.clear();
      chunk.error = LLMError{std::string("Stream error: ") + e.what(), "", "", 0};
    }
    return true;
  }
  void cancel() noexcept override { stream_.cancel(); }

 private:
  std::shared_ptr<const OpenAIHTTPClient> client_;
  OpenAIStream stream_;
  ResponsesChunkMapper mapper_;
  std::vector<json> pending_;  // a few chunks at most
  bool done_ = false;
};

}  // namespace

bool OpenAICompatibleBot::is_gpt5_reasoning_model(std::string_view model) {
  return kiv::is_gpt5_reasoning_model(model);
}

std::optional<std::string> OpenAICompatibleBot::responses_reasoning_effort(
    std::string_view model, bool thinking_enabled,
    const std::optional<std::string>& reasoning_effort) {
  return kiv::responses_reasoning_effort(model, thinking_enabled, reasoning_effort);
}

// Builds a new client on every call, so proxy and timeout configuration changes take effect on the
// next request.
std::shared_ptr<const OpenAIHTTPClient> OpenAICompatibleBot::get_http_client() const {
  OpenAIClientSettings settings;
  settings.proxy = conf().get_string("proxy");
  apply_model_timeouts(settings);
  return std::make_shared<const OpenAIHTTPClient>(std::move(settings));
}

ordered_json OpenAICompatibleBot::convert_messages_to_openai(const MessageList& messages) const {
  return convert_messages_to_openai_format(messages);
}

std::string OpenAICompatibleBot::openai_messages_text(const MessageList& messages,
                                                      std::string_view system) const {
  // The cache is shared through a pointer so this const method can update it. The cache serialises
  // concurrent callers itself.
  return wire_cache_->messages_text(messages, system);
}

ordered_json OpenAICompatibleBot::convert_tools_to_openai(
    const std::vector<ToolSchema>& tools) const {
  return convert_tools_to_openai_format(tools);
}

std::string OpenAICompatibleBot::log_name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  // Drop namespaces, leaving template arguments alone.
  size_t cut = name.rfind("::", name.find('<'));
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

std::shared_ptr<const std::string> OpenAICompatibleBot::tools_wire_text(
    const std::vector<ToolSchema>& tools) const {
  auto build = [&]() -> std::shared_ptr<const std::string> {
    ordered_json converted = convert_tools_to_openai(tools);
    // A conversion giving null or an empty list yields no text. The chat body then carries no
    // tools.
    if (!converted.is_array() || converted.empty()) return nullptr;
    return std::make_shared<const std::string>(
        converted.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  };
  ToolsWireCache* cache = tools_cache_.get();
  std::lock_guard lock(cache->mu);
  // Rebuilds when nothing is cached or the list differs by value from the one the text came from.
  // A list whose conversion is empty leaves text null, so it is rebuilt on every call.
  if (cache->text == nullptr || cache->tools == nullptr || *cache->tools != tools) {
    cache->text = build();
    if (cache->text != nullptr) cache->text = shared_copy_of(*cache->text);
    cache->tools = shared_copy_of(tools);
  }
  return cache->text;
}

OpenAICompatibleBot::Call OpenAICompatibleBot::prepare(const ToolCallRequest& request,
                                                       bool stream) const {
  const ApiConfig config = get_api_config();
  if (!config.error.empty()) throw std::runtime_error(config.error);

  Call call;
  // Model precedence: the request's model, then a non-empty configured model, then
  // DEFAULT_TOOL_CALLING_MODEL.
  call.model = !request.model.empty()                   ? request.model
               : config.model && !config.model->empty() ? *config.model
                                                        : std::string(DEFAULT_TOOL_CALLING_MODEL);
  // The endpoint choice depends on both the model and the configured api_type, so one bot can use
  // both endpoints for different models.
  const bool responses = use_responses_api(call.model, config.api_type);
  // The chat body carries the messages as text built by openai_messages_text (the client puts
  // it in place of the empty list); the Responses body is built from the JSON form.
  ordered_json messages = ordered_json::array();
  if (responses) {
    messages = convert_messages_to_openai(request.messages);
    strip_private_members(messages);
  } else {
    call.options.messages_json =
        std::make_shared<const std::string>(openai_messages_text(request.messages, request.system));
  }
  // The chat body carries the tools as text too, kept while the tool list stays the same.
  ordered_json tools = nullptr;
  if (request.tools && !request.tools->empty()) {
    if (responses) {
      tools = convert_tools_to_openai(*request.tools);
    } else if ((call.options.tools_json = tools_wire_text(*request.tools))) {
      // A one-element array is used so the has_tools test below sees a non-empty list. That test
      // decides whether tool_choice and reasoning_effort are added.
      tools = ordered_json::array({nullptr});  // a placeholder: the client writes the text
    }
  }
  // Only the Responses path inserts the system prompt here. On the chat path it is already part of
  // the messages text.
  if (responses) insert_system_prompt(messages, request.system);
  call.options.api_key = config.api_key;
  call.options.total_timeout = request.time_limit;
  if (config.api_base && !config.api_base->empty()) call.options.api_base = config.api_base;
  const bool has_tools = tools.is_array() && !tools.empty();
  // tool_choice is read on both paths. On the chat path it is used only when tools are present.
  auto tool_choice = extra_option(request, "tool_choice");

  if (responses) {
    call.responses = true;
    auto response_format = extra_option(request, "response_format");
    ResponsesPayloadOptions options;
    options.tool_choice = tool_choice ? &*tool_choice : nullptr;
    options.max_output_tokens = request.max_tokens;
    options.reasoning_effort =
        responses_reasoning_effort(call.model, thinking_enabled(request), request.reasoning_effort);
    options.response_format = response_format ? &*response_format : nullptr;
    call.body = build_responses_payload(call.model, messages, tools, options);
    // Only the Responses path sets a per-request timeout from the options. On the chat path the
    // total limit comes from request.time_limit alone.
    call.options.timeout = timeout_option(request);
    return call;
  }

  // Precedence for each sampling value: the request's extra option, then the configured default,
  // then the literal. Example: no extra temperature and a configured 0.7 give 0.7; neither gives
  // 0.9.
  auto sampling = [&](const char* option, const std::optional<double>& configured, double def) {
    auto value = number_option(request, option);
    return value ? *value : configured.value_or(def);
  };
  ordered_json body = ordered_json::object();
  body["model"] = call.model;
  body["messages"] = std::move(messages);
  const bool reasoning_model = is_gpt5_reasoning_model(call.model);
  // GPT-5 reasoning models get no sampling members at all, leaving the provider's defaults.
  if (!reasoning_model) {
    body["temperature"] = sampling("temperature", config.default_temperature, 0.9);
    body["top_p"] = sampling("top_p", config.default_top_p, 1.0);
    body["frequency_penalty"] =
        sampling("frequency_penalty", config.default_frequency_penalty, 0.0);
    body["presence_penalty"] = sampling("presence_penalty", config.default_presence_penalty, 0.0);
  }
  body["stream"] = stream;  // the client writes its own value here
  if (stream) body["stream_options"] = ordered_json{{"include_usage", true}};
  // A max_tokens of 0 is treated like absent, so the member is omitted.
  if (request.max_tokens && *request.max_tokens != 0) body["max_tokens"] = *request.max_tokens;
  if (has_tools) {
    body["tools"] = std::move(tools);
    body["tool_choice"] = tool_choice ? *tool_choice : ordered_json("auto");
    // With tools on chat completions, a reasoning model is sent the effort "none".
    if (reasoning_model) body["reasoning_effort"] = "none";
  }
  call.body = std::move(body);
  return call;
}

LLMResponse OpenAICompatibleBot::call_with_tools(const ToolCallRequest& request) {
  const std::string name = log_name();
  try {
    Call call = prepare(request, false);
    std::shared_ptr<const OpenAIHTTPClient> client = get_http_client();
    if (call.responses) {
      OpenAIResult result = client->responses(call.body, call.options);
      if (!result) {
        const OpenAIHTTPError& e = result.error();
        LOG_ERROR("[{}] responses sync error: HTTP {}: {}", name, e.status_code, e.message);
        // A client error with status 0 (no HTTP answer) is reported as 500, so callers always see
        // a non-zero status.
        return error_response(e.message, e.status_code == 0 ? 500 : e.status_code);
      }
      // The Responses answer is reshaped into chat.completion form, and the same decoder as the
      // chat path reads it.
      return response_from_openai_json(responses_to_chat_completion(*result));
    }
    OpenAIResult result = client->chat_completions(call.body, call.options);
    if (!result) {
      const OpenAIHTTPError& e = result.error();
      LOG_ERROR("[{}] sync response error: HTTP {}: {}", name, e.status_code, e.message);
      return error_response(e.message, e.status_code == 0 ? 500 : e.status_code);
    }
    return response_from_openai_json(*result);
  } catch (const std::exception& e) {
    LOG_ERROR("[{}] call_with_tools error: {}", name, e.what());
    return error_response(e.what(), 500);
  } catch (...) {
    LOG_ERROR("[{}] call_with_tools error: {}", name, "unknown failure");
    return error_response("unknown failure", 500);
  }
}

ChunkStreamPtr OpenAICompatibleBot::stream_with_tools(const ToolCallRequest& request) {
  std::string name = log_name();
  try {
    Call call = prepare(request, true);
    std::shared_ptr<const OpenAIHTTPClient> client = get_http_client();
    // Builds the request on this thread (gateway headers read its identity); nothing is sent
    // before the consumer's first next().
    if (call.responses) {
      OpenAIStream stream = client->responses_stream(call.body, call.options);
      return std::make_unique<ResponsesChunkStream>(std::move(client), std::move(stream),
                                                    call.model);
    }
    OpenAIStream stream = client->chat_completions_stream(call.body, call.options);
    return std::make_unique<ChatChunkStream>(std::move(client), std::move(stream));
  } catch (const std::exception& e) {
    LOG_ERROR("[{}] call_with_tools error: {}", name, e.what());
    return make_error_chunk_stream(e.what(), 500);
  } catch (...) {
    LOG_ERROR("[{}] call_with_tools error: {}", name, "unknown failure");
    return make_error_chunk_stream("unknown failure", 500);
  }
}

OpenAIResult OpenAICompatibleBot::responses_as_chat_completion(
    std::string_view model, const ordered_json& messages, const std::optional<std::string>& api_key,
    const std::optional<std::string>& api_base, std::optional<std::chrono::milliseconds> timeout,
    std::optional<int64_t> max_output_tokens) const {
  ResponsesPayloadOptions options;
  options.max_output_tokens = max_output_tokens;
  // Thinking is off and no effort is requested, so the effort is whatever
  // responses_reasoning_effort picks for the model alone.
  options.reasoning_effort = responses_reasoning_effort(model, false, std::nullopt);
  ordered_json body = build_responses_payload(model, messages, nullptr, options);
  OpenAICallOptions call;
  call.api_key = api_key;
  if (api_base && !api_base->empty()) call.api_base = api_base;
  call.timeout = timeout;
  OpenAIResult result = get_http_client()->responses(body, call);
  if (!result) return result;
  json answer = responses_to_chat_completion(*result);
  // The reshaped answer can itself be an error record. Its status (0 becomes 500), the raw
  // Responses record and its message are repacked as an HTTP error, so callers need only one
  // failure check.
  if (answer.contains("error") && json_truthy(answer["error"])) {
    int status = answer.value("status_code", 0);
    return tl::unexpected(OpenAIHTTPError(status == 0 ? 500 : status, *result,
                                          answer.value("message", std::string())));
  }
  return answer;
}

VisionResult OpenAICompatibleBot::call_vision(const std::string& image_url,
                                              const std::string& question,
                                              const std::optional<std::string>& model,
                                              int64_t /*max_tokens*/) {
  const std::string name = log_name();
  VisionResult out;
  try {
    const ApiConfig config = get_api_config();
    if (!config.error.empty()) throw std::runtime_error(config.error);
    // Model precedence mirrors prepare but falls back to DEFAULT_VISION_MODEL. A missing key is
    // sent as an empty bearer value.
    out.model = model && !model->empty()                 ? *model
                : config.model && !config.model->empty() ? *config.model
                                                         : std::string(DEFAULT_VISION_MODEL);
    const std::string key = config.api_key.value_or("");
    // Trailing slashes are trimmed from the base so appending "/chat/completions" never doubles
    // the slash.
    const std::string base(trim_trailing(config.api_base && !config.api_base->empty()
                                             ? std::string_view(*config.api_base)
                                             : OPENAI_DEFAULT_API_BASE,
                                         '/'));
    ordered_json messages = ordered_json::array({ordered_json{
        {"role", "user"},
        {"content", ordered_json::array({ordered_json{{"type", "text"}, {"text", question}},
                                         ordered_json{{"type", "image_url"},
                                                      {"image_url", {{"url", image_url}}}}})}}});

    // Only an api_type that resolves to Responses takes this branch. "auto" and "chat" both use
    // the direct POST below.
    if (resolve_api_type(config.api_type) == API_TYPE_RESPONSES) {
      OpenAIResult result = responses_as_chat_completion(
          out.model, messages, key, base, std::chrono::milliseconds(VISION_TIMEOUT), std::nullopt);
      if (!result) {
        const OpenAIHTTPError& e = result.error();
        LOG_ERROR("[{}] call_vision HTTP {}: {}", name, e.status_code, e.message);
        out.error = true;
        out.message = e.to_string();
        return out;
      }
      out.content = first_choice_content(*result);
      out.usage = usage_from_openai_answer(*result);
      return out;
    }

    // A direct request: no proxy, no gateway headers, no extra headers of a custom provider.
    http::Request request;
    request.method = "POST";
    request.url = base + "/chat/completions";
    request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    // The body has only model and messages, with no sampling or token limit. Invalid UTF-8 in the
    // question is replaced rather than throwing.
    request.body = ordered_json{{"model", out.model}, {"messages", messages}}.dump(
        -1, ' ', false, ordered_json::error_handler_t::replace);
    request.connect_timeout = VISION_TIMEOUT;
    request.read_timeout = VISION_TIMEOUT;
    Result<http::Response> response = http::fetch(request);
    if (!response) throw std::runtime_error(response.error().message);
    // Any status other than 200 is reported with at most the first 500 bytes of the body, both in
    // the log and in the message.
    if (response->status != 200) {
      std::string body(utf8::prefix(response->body, 500));
      LOG_ERROR("[{}] call_vision HTTP {}: {}", name, response->status, body);
      out.error = true;
      out.message = "HTTP " + std::to_string(response->status) + ": " + body;
      return out;
    }
    json answer = json::parse(response->body, nullptr, false);
    // An unparsable 200 answer is thrown and ends up in the catch below as an error result.
    if (answer.is_discarded()) throw std::runtime_error("invalid JSON in the vision answer");
    out.content = first_choice_content(answer);
    out.usage = usage_from_openai_answer(answer);
    return out;
  } catch (const std::exception& e) {
    LOG_ERROR("[{}] call_vision error: {}", name, e.what());
    // A fresh result is built, so a failure carries only the error flag and message, not the model
    // chosen above.
    VisionResult failed;
    failed.error = true;
    failed.message = e.what();
    return failed;
  }
}

}  // namespace kiv
