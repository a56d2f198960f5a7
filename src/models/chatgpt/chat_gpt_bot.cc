/*
 * Implements the chat bot for OpenAI-compatible endpoints, its Azure variant, and the registration
 * of both under their bot type names. resolve_endpoint gathers the key, base, model and headers,
 * either from a custom provider's credentials or from the open_ai_* settings. The constructor
 * turns them into one HTTP client, an optional token bucket, default request arguments and a
 * session manager. reply dispatches on the context type: chat commands, text completion through
 * reply_text with retries in handle_reply_error, image creation, and image description.
 * AzureChatGPTBot swaps in an HTTP client that sends an api-key header and an api-version query,
 * and it creates images through DALL-E endpoints.
 */
#include "models/chatgpt/chat_gpt_bot.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/base64.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/text_util.h"
#include "net/url.h"
#include "common/utf8.h"
#include "config/config.h"
#include "models/bot_factory.h"
#include "models/custom_provider.h"
#include "models/openai/json_access.h"
#include "models/openai/open_ai_bot.h"
#include "models/openai/openai_chunk_codec.h"
#include "models/openai/responses_adapter.h"

namespace kiv {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Used when neither a custom provider's model nor the "model" setting names one, both here and in
// get_api_config.
constexpr std::string_view kDefaultChatModel = "gpt-3.5-turbo";
// Last fallback only in reply_image; text chat falls back to kDefaultChatModel instead.
constexpr std::string_view kDefaultImageQuestionModel = "gpt-4o";

// The text members of a list setting; `def` when the setting is missing or not a list.
std::vector<std::string> string_list_setting(std::string_view key, std::vector<std::string> def) {
  // Non-string members are skipped. ["#a", 3] yields {"#a"}, and an empty list yields an empty
  // vector rather than `def`, which leaves no clear command to match.
  std::optional<json> value = conf().get(key);
  if (!value || !value->is_array()) return def;
  std::vector<std::string> out;
  for (const json& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string image_mime_type(const std::filesystem::path& path) {
  // The extension is lowercased first, so "photo.PNG" maps to "image/png" like "photo.png".
  const std::string ext = ascii_lower(path.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";  // ".jpg", ".jpeg" and anything unknown
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Binary mode keeps the image bytes unchanged for base64 encoding.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorCode::kIo, "cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only badbit counts as a read failure; hitting end of file is the normal way the iterator read
  // stops.
  if (in.bad()) return fail(ErrorCode::kIo, "cannot read " + path.string());
  return bytes;
}

// Turns an empty key or base into an absent value, so call options never carry an empty string.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// One row of the plain road's failure table.
struct RetryRule {
  // Formatted with fmt::runtime, so the "{}" placeholder is checked only at run time.
  const char* log_format;  // one "{}" for the failure text
  // zh and en are the two texts that i18n::t chooses between for the user-facing answer.
  const char* zh;
  const char* en;
  // A positive wait also requires retry_count < 2 in handle_reply_error before a retry happens.
  std::chrono::seconds wait;  // 0: no retry
  // When set, the failing session's history is dropped and the failure is logged as an error
  // rather than a warning.
  bool clear_session;
};

// Only four classified kinds get a retry wait: rate limit 20 s, timeout and connection error 5 s,
// API error 10 s. Anything unclassified or of another kind falls to the last row, which does not
// retry and clears the session.
RetryRule chat_retry_rule(const PlainFailure& failure) {
  if (!failure.unclassified) {
    switch (failure.kind) {
      case OpenAIErrorKind::kRateLimitError:
        return {"[CHATGPT] RateLimitError: {}", "提问太快啦，请休息一下再问我吧",
                "You're asking too fast. Please take a short break and try again.",
                std::chrono::seconds(20), false};
      case OpenAIErrorKind::kTimeout:
        return {"[CHATGPT] Timeout: {}", "我没有收到你的消息", "I didn't receive your message",
                std::chrono::seconds(5), false};
      case OpenAIErrorKind::kAPIConnectionError:
        return {"[CHATGPT] APIConnectionError: {}", "我连接不到你的网络",
                "I can't reach your network", std::chrono::seconds(5), false};
      case OpenAIErrorKind::kAPIError:
        return {"[CHATGPT] Bad Gateway: {}", "请再问我一次", "Please ask me again",
                std::chrono::seconds(10), false};
      default:
        break;
    }
  }
  return {"[CHATGPT] Exception: {}", "我现在有点累了，等会再来吧",
          "I'm a bit tired right now. Please try again later.", std::chrono::seconds(0), true};
}

}  // namespace

// ---- ChatGPTBot ----------------------------------------------------------------------------

Result<ChatGPTBot::Endpoint> ChatGPTBot::resolve_endpoint(
    const std::optional<std::string>& bot_type) {
  Endpoint endpoint;
  // An explicit bot_type wins over the "bot_type" setting.
  endpoint.bot_type = bot_type ? *bot_type : conf().get_string("bot_type");
  // Only the first member of parse_custom_bot_type's answer is used, and it alone chooses between
  // the two branches.
  endpoint.custom = parse_custom_bot_type(endpoint.bot_type).first;
  if (endpoint.custom) {
    Result<CustomCredentials> credentials = resolve_custom_credentials(endpoint.bot_type);
    // A credential failure makes create fail, so no bot exists without a usable custom endpoint.
    if (!credentials) return fail(credentials.error());
    endpoint.api_key = credentials->api_key;
    // An absent custom base becomes the empty string, the same value the non-custom branch gets
    // from an unset open_ai_api_base.
    endpoint.api_base = credentials->api_base.value_or("");
    endpoint.model = credentials->model;
    endpoint.headers = resolve_custom_headers(endpoint.bot_type);
  } else {
    // Outside custom mode, model and headers stay at their defaults, so the constructor takes the
    // model from the "model" setting.
    endpoint.api_key = conf().get_string("open_ai_api_key");
    endpoint.api_base = conf().get_string("open_ai_api_base");
  }
  return endpoint;
}

Result<std::unique_ptr<ChatGPTBot>> ChatGPTBot::create(std::optional<std::string> bot_type) {
  Result<Endpoint> endpoint = resolve_endpoint(bot_type);
  if (!endpoint) return fail(endpoint.error());
  // Endpoint resolution is the only step here that can fail; the constructor always completes.
  return std::unique_ptr<ChatGPTBot>(new ChatGPTBot(std::move(*endpoint)));
}

ChatGPTBot::ChatGPTBot(Endpoint endpoint)
    : bot_type_(std::move(endpoint.bot_type)),
      custom_(endpoint.custom),
      api_key_(std::move(endpoint.api_key)),
      api_base_(std::move(endpoint.api_base)),
      custom_model_(std::move(endpoint.model)) {
  const Config& config = conf();
  OpenAIClientSettings settings;
  settings.api_key = api_key_;
  settings.api_base = api_base_;
  settings.proxy = config.get_string("proxy");
  settings.extra_headers = std::move(endpoint.headers);
  apply_model_timeouts(settings);
  // The client is built once, so the key and base stay fixed for this bot even if the settings
  // change later. get_api_config and reply_image re-read them per call.
  client_ = std::make_shared<const OpenAIHTTPClient>(std::move(settings));
  // Without a configured rate there is no limiter, and reply_text skips the token check.
  if (auto rate = configured_rate_limit("rate_limit_chatgpt")) {
    limiter_ = std::make_unique<TokenBucket>(*rate);
  }

  // Example: a custom provider with model "" falls through to the "model" setting, and if that is
  // empty too, to "gpt-3.5-turbo".
  std::string model = custom_ && custom_model_ && !custom_model_->empty()
                          ? *custom_model_
                          : config.get_string("model");
  if (model.empty()) model = std::string(kDefaultChatModel);
  args_.model = model;
  // Kept for every model: payload_fields() leaves them out for models that refuse them, which
  // a turn's own model may or may not be.
  args_.temperature = config.get_double("temperature", 0.9);
  args_.top_p = config.get_double("top_p", 1);
  args_.frequency_penalty = config.get_double("frequency_penalty", 0.0);
  args_.presence_penalty = config.get_double("presence_penalty", 0.0);
  // request_timeout and timeout are only set when the key is present, and both get the same value.
  if (config.contains("request_timeout")) {
    args_.request_timeout = config.get_double("request_timeout", 0);
    args_.timeout = args_.request_timeout;
  }
  // For these two model names, sessions use BaiduWenxinSession, keyed on the raw "model" setting
  // or on "o1-mini" when that setting is empty. Every other model uses ChatGPTSession.
  if (model == "o1-preview" || model == "o1-mini") {
    std::string session_model = config.get_string("model");
    sessions_ =
        SessionManager::of<BaiduWenxinSession>(session_model.empty() ? "o1-mini" : session_model);
  } else {
    sessions_ = SessionManager::of<ChatGPTSession>(model);
  }
}

ChatGPTBot::~ChatGPTBot() = default;

ApiConfig ChatGPTBot::get_api_config() const {
  // Reads the live configuration and re-resolves custom credentials on each call instead of using
  // the values captured at construction.
  const Config& config = conf();
  ApiConfig api;
  std::string model = config.get_string("model");
  if (custom_) {
    Result<CustomCredentials> credentials = resolve_custom_credentials(bot_type_);
    if (!credentials) {
      // A credential failure is reported in api.error rather than as a failed result. Callers
      // check it and throw.
      api.error = credentials.error().message;
    } else {
      api.api_key = credentials->api_key;
      api.api_base = credentials->api_base;
      if (credentials->model && !credentials->model->empty()) model = *credentials->model;
    }
  } else {
    api.api_key = config.get_string("open_ai_api_key");
    api.api_base = config.get_string("open_ai_api_base");
  }
  // Same fallback as the constructor: custom model, then the "model" setting, then
  // kDefaultChatModel.
  api.model = model.empty() ? std::string(kDefaultChatModel) : model;
  api.default_temperature = config.get_double("temperature", 0.9);
  api.default_top_p = config.get_double("top_p", 1.0);
  api.default_frequency_penalty = config.get_double("frequency_penalty", 0.0);
  api.default_presence_penalty = config.get_double("presence_penalty", 0.0);
  api.api_type = openai_api_type();
  return api;
}

std::string ChatGPTBot::openai_api_type() const {
  // Custom providers always get API_TYPE_AUTO, whatever open_ai_api_type says.
  if (custom_) return std::string(API_TYPE_AUTO);  // the setting is for OpenAI's endpoint only
  return resolve_api_type(conf().get_string("open_ai_api_type"));
}

bool ChatGPTBot::use_responses_for_plain_calls() const {
  return openai_api_type() == API_TYPE_RESPONSES;
}

std::string ChatGPTBot::sender_openai_key(const Context& context) const {
  // When talks_to_openai() is false, the sender's own OpenAI key is never passed on. The empty
  // answer is turned into an absent key by non_empty.
  if (!talks_to_openai()) return "";
  return context.keys()->openai_api_key.value_or("");
}

Reply ChatGPTBot::reply(const std::string& query, Context& context) {
  const std::optional<ContextType>& type = context.type();
  const std::optional<std::string> sid = context.keys()->session_id;

  if (type == ContextType::TEXT) {
    LOG_INFO("[CHATGPT] query={}", query);
    // Matching is exact and untrimmed, and the clear commands are checked before the two fixed
    // commands below. Without a session id, the same "cleared" answer is given but nothing is
    // cleared.
    for (const std::string& command : string_list_setting("clear_memory_commands", {"#清除记忆"})) {
      if (query == command) {
        if (sid) sessions_->clear_session(*sid);
        return Reply(ReplyType::INFO, i18n::t("记忆已清除", "Memory cleared"));
      }
    }
    if (query == "#清除所有") {
      // Clears every user's session, not just the sender's.
      sessions_->clear_all_session();
      return Reply(ReplyType::INFO, i18n::t("所有人记忆已清除", "All memories cleared"));
    }
    if (query == "#更新配置") {
      // A failed reload is answered as an ERROR reply carrying the loader's message.
      if (Result<void> loaded = load_config(); !loaded) {
        LOG_ERROR("[CHATGPT] config reload failed: {}", loaded.error().message);
        return Reply(ReplyType::ERROR,
                     i18n::t("配置更新失败: ", "Config update failed: ") + loaded.error().message);
      }
      return Reply(ReplyType::INFO, i18n::t("配置已更新", "Config updated"));
    }
    SessionManager::SessionPtr session = sessions_->session_query(query, sid);
    const std::string api_key = sender_openai_key(context);
    // A per-context model override copies args_ and replaces only the model, keeping temperature
    // and the other tunables. With no override, args stays nullopt and reply_text uses args_.
    std::optional<PlainRequestArgs> args;
    if (std::string model = context.keys()->gpt_model.value_or(""); !model.empty()) {
      args = args_;
      args->model = std::move(model);
    }
    CompletionResult result = reply_text(*session, api_key, args, 0);
    // handle_reply_error returns its user text with zero token counts, which lands here as an
    // ERROR. Only a result with completion tokens is recorded via session_reply and answered as
    // TEXT. Example: an exhausted rate-limit retry gives {"You're asking too fast…", 0, 0}, which
    // becomes ERROR.
    if (result.completion_tokens == 0 && !result.content.empty()) {
      return Reply(ReplyType::ERROR, result.content);
    }
    if (result.completion_tokens > 0) {
      sessions_->session_reply(result.content, sid, result.total_tokens);
      return Reply(ReplyType::TEXT, result.content);
    }
    // Zero tokens with empty content is also answered as an error, with an empty text.
    return Reply(ReplyType::ERROR, result.content);
  }
  if (type == ContextType::IMAGE_CREATE) {
    // Starts at retry_count 0. On success the text is the image URL, otherwise it is the failure
    // text.
    auto [ok, text] = create_img(query, 0);
    return Reply(ok ? ReplyType::IMAGE_URL : ReplyType::ERROR, std::move(text));
  }
  if (type == ContextType::IMAGE) return reply_image(context);
  // A context without a type is named "None" in the answer.
  const std::string type_name = type ? to_string(*type) : std::string("None");
  return Reply(ReplyType::ERROR,
               fmt::format(fmt::runtime(i18n::t("Bot不支持处理{}类型的消息",
                                                "Bot does not support message type {}")),
                           type_name));
}

Reply ChatGPTBot::reply_image(Context& context) {
  const std::filesystem::path path = context.content().value_or("");
  // Deletes the image file on every exit from this function, including early returns and the
  // caught exceptions. Removal errors are ignored through the error_code. It holds a reference to
  // `path`, which is declared first and so outlives it.
  struct RemoveAfter {
    const std::filesystem::path& path;
    ~RemoveAfter() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove(path, ec);
    }
  } remove_after{path};

  std::error_code ec;
  // is_regular_file with an error_code turns a failed status check into "not found" instead of an
  // exception.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    return Reply(ReplyType::ERROR, i18n::t("图片文件不存在", "Image file not found"));
  }
  // Every failure below is thrown as a runtime_error and turned into one ERROR reply by the catch
  // at the end.
  try {
    Result<std::string> bytes = read_whole_file(path);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    // Example: "photo.PNG" becomes "data:image/png;base64,<encoded bytes>".
    const std::string data_url =
        "data:" + image_mime_type(path) + ";base64," + encode_base64(*bytes);

    const ApiConfig config = get_api_config();
    if (!config.error.empty()) throw std::runtime_error(config.error);
    // Model order for images: the context's model, the custom provider's model, the "model"
    // setting, then "gpt-4o". An empty custom model falls through to the next step.
    std::string model = context.keys()->gpt_model.value_or("");
    if (model.empty() && custom_ && custom_model_) model = *custom_model_;
    if (model.empty()) model = conf().get_string("model");
    if (model.empty()) model = std::string(kDefaultImageQuestionModel);
    // The sender's own key wins, otherwise the key that get_api_config resolved.
    std::string key = sender_openai_key(context);
    if (key.empty()) key = config.api_key.value_or("");
    const std::string base = config.api_base.value_or("");

    // One user message carries the fixed Chinese prompt asking for a description of the image,
    // followed by the image as a data URL.
    ordered_json messages = ordered_json::array({ordered_json{
        {"role", "user"},
        {"content",
         ordered_json::array(
             {ordered_json{{"type", "text"}, {"text", "请描述这张图片的内容"}},
              ordered_json{{"type", "image_url"}, {"image_url", {{"url", data_url}}}}})}}});
    LOG_INFO("[CHATGPT] Calling vision API with model: {}", model);
    OpenAIResult result;
    // Both routes cap the answer at 1000 tokens. This route passes the resolved base explicitly,
    // unlike reply_text's Responses route, which passes none.
    if (use_responses_for_plain_calls()) {
      result = responses_as_chat_completion(model, messages, non_empty(key), non_empty(base),
                                            std::nullopt, 1000);
    } else {
      ordered_json payload = {{"model", model}, {"messages", messages}, {"max_tokens", 1000}};
      OpenAICallOptions options;
      options.api_key = non_empty(key);
      options.api_base = non_empty(base);
      result = client_->chat_completions(payload, options);
    }
    if (!result) throw std::runtime_error(result.error().to_string());
    // Only the first choice's content is returned.
    return Reply(ReplyType::TEXT, first_choice_content(*result));
  } catch (const std::exception& e) {
    LOG_ERROR("[CHATGPT] image recognition failed: {}", e.what());
    return Reply(ReplyType::ERROR,
                 i18n::t("图片识别失败: ", "Image recognition failed: ") + e.what());
  }
}

CompletionResult ChatGPTBot::reply_text(Session& session) {
  // First attempt with no sender key and the default args_.
  return reply_text(session, "", std::nullopt, 0);
}

CompletionResult ChatGPTBot::reply_text(Session& session, const std::string& api_key,
                                        const std::optional<PlainRequestArgs>& args,
                                        int retry_count) {
  // The setting is re-read on each call, so the limiter is consulted only while a rate is still
  // configured. A refused token goes through the retry table as a rate limit, waiting 20 s per
  // retry.
  if (limiter_ && configured_rate_limit("rate_limit_chatgpt") && !limiter_->get_token()) {
    return handle_reply_error(PlainFailure::rate_limited(), session, api_key, args, retry_count);
  }
  // The same args, key and retry count are passed on to every retry, so a retry repeats the
  // request with the session's current messages.
  const PlainRequestArgs& call = args ? *args : args_;
  try {
    ordered_json messages = session_messages_to_openai(session.messages());
    OpenAIResult result;
    if (use_responses_for_plain_calls()) {
      result = responses_as_chat_completion(call.model, messages, non_empty(api_key), std::nullopt,
                                            call.call_timeout(), call.max_tokens);
    } else {
      ordered_json payload = call.payload_fields();
      payload["messages"] = std::move(messages);
      OpenAICallOptions options;
      options.api_key = non_empty(api_key);
      options.timeout = call.call_timeout();
      result = client_->chat_completions(payload, options);
    }
    if (!result) {
      // HTTP failures are classified by from_http; the retry table then decides whether to wait
      // and retry.
      return handle_reply_error(PlainFailure::from_http(result.error()), session, api_key, args,
                                retry_count);
    }
    const Usage usage = usage_from_openai_answer(*result);
    CompletionResult out{first_choice_content(*result), usage.completion_tokens,
                         usage.total_tokens};
    LOG_INFO("[ChatGPT] reply={}, total_tokens={}", out.content, out.total_tokens);
    return out;
  } catch (const std::exception& e) {
    // Exceptions from building or sending the request go through the same handler as HTTP
    // failures.
    return handle_reply_error(PlainFailure::other(e.what()), session, api_key, args, retry_count);
  }
}

CompletionResult ChatGPTBot::handle_reply_error(const PlainFailure& failure, Session& session,
                                                const std::string& api_key,
                                                const std::optional<PlainRequestArgs>& args,
                                                int retry_count) {
  const RetryRule rule = chat_retry_rule(failure);
  if (rule.clear_session) {
    LOG_ERROR(fmt::runtime(rule.log_format), failure.message);
    // The session is cleared through the manager by the session's own id. A session without an id
    // is left alone.
    if (session.session_id()) sessions_->clear_session(*session.session_id());
  } else {
    LOG_WARNING(fmt::runtime(rule.log_format), failure.message);
  }
  if (rule.wait.count() > 0 && retry_count < 2) {
    backoff(rule.wait);
    LOG_WARNING("[CHATGPT] 第{}次重试", retry_count + 1);
    return reply_text(session, api_key, args, retry_count + 1);
  }
  // Zero token counts mark this text as a failure for reply().
  return CompletionResult{i18n::t(rule.zh, rule.en), 0, 0};
}

// ---- AzureChatHTTPClient -------------------------------------------------------------------

namespace {

// No key is placed in the settings. AzureChatHTTPClient keeps the key itself and sends it as an
// api-key header.
OpenAIClientSettings azure_client_settings(std::string api_base, std::string proxy,
                                           std::chrono::milliseconds timeout) {
  OpenAIClientSettings settings;
  settings.api_base = std::move(api_base);
  settings.proxy = std::move(proxy);
  settings.timeout = timeout;
  apply_model_timeouts(settings);
  return settings;
}

}  // namespace

AzureChatHTTPClient::AzureChatHTTPClient(std::string api_key, std::string api_base,
                                         std::string api_version, std::string proxy,
                                         std::chrono::milliseconds timeout)
    : OpenAIHTTPClient(azure_client_settings(std::move(api_base), std::move(proxy), timeout)),
      api_key_(std::move(api_key)),
      api_version_(std::move(api_version)) {}

// Builds the headers from scratch: content type, the key picked by call_key from the URL, the call
// options and the stored key, then the client's extra headers, then the per-call ones.
http::Headers AzureChatHTTPClient::build_headers(const std::string& url,
                                                 const OpenAICallOptions& options) const {
  http::Headers headers;
  http::set_header(headers, "Content-Type", "application/json");
  const std::string key = call_key(url, options, api_key_);
  // An empty key sends no api-key header at all.
  if (!key.empty()) http::set_header(headers, "api-key", key);
  for (const auto& [name, value] : settings().extra_headers) http::set_header(headers, name, value);
  for (const auto& [name, value] : options.extra_headers) http::set_header(headers, name, value);
  return headers;
}

// Adds api-version only when the caller's query has none. A caller-supplied "api-version" is kept
// as given.
OpenAICallOptions AzureChatHTTPClient::with_version(const OpenAICallOptions& options) const {
  OpenAICallOptions out = options;
  for (const auto& [name, value] : out.extra_query) {
    if (name == "api-version") return out;
  }
  out.extra_query.emplace_back("api-version", api_version_);
  return out;
}

OpenAIResult AzureChatHTTPClient::chat_completions(const ordered_json& payload,
                                                   const OpenAICallOptions& options) const {
  // Both entry points route through with_version, so every chat request carries an api-version.
  return OpenAIHTTPClient::chat_completions(payload, with_version(options));
}

OpenAIStream AzureChatHTTPClient::chat_completions_stream(const ordered_json& payload,
                                                          const OpenAICallOptions& options) const {
  return OpenAIHTTPClient::chat_completions_stream(payload, with_version(options));
}

// ---- AzureChatGPTBot -----------------------------------------------------------------------

Result<std::unique_ptr<AzureChatGPTBot>> AzureChatGPTBot::create() {
  // Never custom mode: a custom provider's key must not reach the Azure deployment.
  Result<Endpoint> endpoint = resolve_endpoint(std::string("chatGPTOnAzure"));
  // A resolution failure here makes the Azure bot factory fail.
  if (!endpoint) return fail(endpoint.error());
  return std::unique_ptr<AzureChatGPTBot>(new AzureChatGPTBot(std::move(*endpoint)));
}

// The base class first builds its standard client; that client is then replaced below with the
// Azure one.
AzureChatGPTBot::AzureChatGPTBot(Endpoint endpoint) : ChatGPTBot(std::move(endpoint)) {
  const Config& config = conf();
  // The default version here differs from the one create_img_dalle3 uses when azure_api_version is
  // unset.
  api_version_ = config.get_string("azure_api_version", "2023-06-01-preview");
  deployment_id_ = config.get_string("azure_deployment_id");
  const std::string endpoint_root(trim_trailing(config.get_string("open_ai_api_base"), '/'));
  std::string deployment_base = endpoint_root;
  if (!endpoint_root.empty() && !deployment_id_.empty()) {
    deployment_base += "/openai/deployments/" + deployment_id_;
  }
  set_http_client(std::make_shared<const AzureChatHTTPClient>(config.get_string("open_ai_api_key"),
                                                              deployment_base, api_version_,
                                                              config.get_string("proxy")));
}

ApiConfig AzureChatGPTBot::get_api_config() const {
  ApiConfig api = ChatGPTBot::get_api_config();
  // get_api_config's base is dropped, so callers pass none and the client's deployment base is
  // used.
  api.api_base.reset();  // every request goes to the deployment
  return api;
}

VisionResult AzureChatGPTBot::call_vision(const std::string& image_url, const std::string& question,
                                          const std::optional<std::string>& model,
                                          int64_t /*max_tokens*/) {
  // max_tokens is ignored; no token cap is sent.
  VisionResult out;
  try {
    const ApiConfig config = get_api_config();
    if (!config.error.empty()) throw std::runtime_error(config.error);
    // An empty requested model falls back to the configured model, then "gpt-4o". The name is also
    // reported back in out.model.
    out.model = model && !model->empty() ? *model : config.model.value_or("gpt-4o");
    ordered_json payload = {
        {"model", out.model},
        {"messages", ordered_json::array({ordered_json{
                         {"role", "user"},
                         {"content", ordered_json::array(
                                         {ordered_json{{"type", "text"}, {"text", question}},
                                          ordered_json{{"type", "image_url"},
                                                       {"image_url", {{"url", image_url}}}}})}}})}};
    OpenAICallOptions options;
    options.api_key = config.api_key;
    options.timeout = std::chrono::milliseconds(VISION_TIMEOUT);
    // Uses the replaced client, so the request goes to the deployment with api-key and
    // api-version.
    OpenAIResult result = get_http_client()->chat_completions(payload, options);
    if (!result) {
      LOG_ERROR("[AzureChatGPTBot] call_vision HTTP {}: {}", result.error().status_code,
                result.error().message);
      out.error = true;
      out.message = result.error().to_string();
      return out;
    }
    out.content = first_choice_content(*result);
    out.usage = usage_from_openai_answer(*result);
    return out;
  } catch (const std::exception& e) {
    LOG_ERROR("[AzureChatGPTBot] call_vision error: {}", e.what());
    // A fresh result is returned, so model is not reported on this path.
    VisionResult failed;
    failed.error = true;
    failed.message = e.what();
    return failed;
  }
}

namespace {

// Used for both the connect and the read timeout of every DALL-E request.
constexpr std::chrono::seconds kDalleTimeout{180};

// The DALL-E endpoint root with a trailing "/", and its key.
std::pair<std::string, std::string> dalle_endpoint_and_key() {
  const Config& config = conf();
  std::string endpoint = config.get_string("azure_openai_dalle_api_base");
  if (endpoint.empty()) endpoint = config.get_string("open_ai_api_base");
  if (endpoint.empty() || endpoint.back() != '/') endpoint += '/';
  std::string key = config.get_string("azure_openai_dalle_api_key");
  if (key.empty()) key = config.get_string("open_ai_api_key");
  return {endpoint, key};
}

http::Request dalle_request(std::string method, std::string url, const std::string& key,
                            std::string body = "") {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Azure-style api-key header; no Authorization header is sent.
  request.headers = {{"api-key", key}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.connect_timeout = kDalleTimeout;
  request.read_timeout = kDalleTimeout;
  return request;
}

// The wait before each poll of a DALL-E 2 task: the `Retry-After` seconds of the answer before it,
// at most kDalle2MaxPollWait, else kDalle2PollWait. Polled back to back, the task is seldom done
// by the last poll.
constexpr std::chrono::seconds kDalle2PollWait{3};
constexpr std::chrono::seconds kDalle2MaxPollWait{10};

std::chrono::milliseconds dalle2_poll_wait(const http::Response& before) {
  // Only whole non-negative seconds are accepted. An empty value, a date, a fraction or trailing
  // text all give 3 s. Examples: "2" gives 2 s, "30" is capped to 10 s, "0" gives no wait.
  const std::string value(trim_ascii(before.header("retry-after")));
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 0) {
    return kDalle2PollWait;
  }
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kDalle2MaxPollWait);
}

std::string image_failed_text() { return i18n::t("图片生成失败", "Image generation failed"); }

}  // namespace

// The retry count, key and base are ignored. The text_to_image setting alone picks the route, and
// any other value answers with a configuration error.
std::pair<bool, std::string> AzureChatGPTBot::create_img(const std::string& query,
                                                         int /*retry_count*/,
                                                         const std::string& /*api_key*/,
                                                         const std::string& /*api_base*/) {
  const std::string model = conf().get_string("text_to_image");
  if (model == "dall-e-2") return create_img_dalle2(query);
  if (model == "dall-e-3") return create_img_dalle3(query);
  return {false, i18n::t("图片生成失败，未配置text_to_image参数",
                         "Image generation failed: text_to_image is not configured")};
}

std::pair<bool, std::string> AzureChatGPTBot::create_img_dalle2(const std::string& query) {
  try {
    const auto [endpoint, key] = dalle_endpoint_and_key();
    const std::string url =
        endpoint + "openai/images/generations:submit?api-version=2023-06-01-preview";
    json body = {
        {"prompt", query}, {"size", conf().get_string("image_create_size", "256x256")}, {"n", 1}};
    Result<http::Response> submitted = http::fetch(
        dalle_request("POST", url, key, body.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!submitted) throw std::runtime_error(submitted.error().message);
    if (submitted->status >= 400) {
      throw std::runtime_error("HTTP " + std::to_string(submitted->status) + ": " +
                               std::string(utf8::prefix(submitted->body, 300)));
    }
    const std::string operation = submitted->header("operation-location");
    if (operation.empty()) throw std::runtime_error("no operation-location in the answer");
    // The key goes only back to the endpoint that issued the operation.
    if (url_origin(operation) != url_origin(url)) {
      throw std::runtime_error("operation-location points to another host: " + operation);
    }
    std::chrono::milliseconds wait = dalle2_poll_wait(*submitted);
    // Four polls at most, each preceded by the wait taken from the previous answer (the submit
    // answer for the first poll).
    for (int poll = 0; poll < 4; ++poll) {
      backoff(wait);
      Result<http::Response> status = http::fetch(dalle_request("GET", operation, key));
      if (!status) throw std::runtime_error(status.error().message);
      wait = dalle2_poll_wait(*status);
      // Parsing without exceptions; an unparsable poll answer ends the whole attempt rather than
      // being polled again.
      json answer = json::parse(status->body, nullptr, false);
      if (answer.is_discarded()) throw std::runtime_error("invalid JSON in the poll answer");
      // Any status other than "succeeded", including a failure status, just leads to the next
      // poll.
      if (answer.value("status", json()).is_string() &&
          answer["status"].get<std::string>() == "succeeded") {
        const json* result = openai_json::member(answer, "result");
        const json* data = result != nullptr ? openai_json::member(*result, "data") : nullptr;
        if (data == nullptr || !data->is_array() || data->empty()) {
          throw std::runtime_error("no image data in the answer");
        }
        // Only the first data entry's URL is used.
        std::string image = openai_json::text_member((*data)[0], "url");
        if (image.empty()) throw std::runtime_error("no image URL in the answer");
        return {true, image};
      }
    }
    // Reached after four polls without "succeeded"; the user gets the generic failure text.
    LOG_ERROR("create image error: {}", "the operation did not succeed after 4 polls");
    return {false, image_failed_text()};
  } catch (const std::exception& e) {
    LOG_ERROR("create image error: {}", e.what());
    return {false, image_failed_text()};
  }
}

std::pair<bool, std::string> AzureChatGPTBot::create_img_dalle3(const std::string& query) {
  try {
    const Config& config = conf();
    const auto [endpoint, key] = dalle_endpoint_and_key();
    const std::string version = config.get_string("azure_api_version", "2024-02-15-preview");
    // Example: the default deployment id gives
    // "<base>openai/deployments/text_to_image/images/generations?api-version=2024-02-15-preview".
    const std::string url = endpoint + "openai/deployments/" +
                            config.get_string("azure_openai_dalle_deployment_id", "text_to_image") +
                            "/images/generations?api-version=" + version;
    json body = {{"prompt", query},
                 {"size", config.get_string("image_create_size", "1024x1024")},
                 {"quality", config.get_string("dalle3_image_quality", "standard")}};
    Result<http::Response> response = http::fetch(
        dalle_request("POST", url, key, body.dump(-1, ' ', false, json::error_handler_t::replace)));
    // Transport failures and HTTP errors share this path. Unlike other failures, the detail text
    // itself is returned to the user, not the generic failure text.
    if (!response || response->status >= 400) {
      std::string detail =
          response ? "HTTP " + std::to_string(response->status) : response.error().message;
      if (response) {
        // When the error body parses and has error.message, that message replaces "HTTP <status>"
        // as the detail.
        json answer = json::parse(response->body, nullptr, false);
        const json* error = openai_json::member(answer, "error");
        if (error != nullptr) {
          std::string message = openai_json::text_member(*error, "message");
          if (!message.empty()) detail = message;
        }
      }
      LOG_ERROR("[AzureChatGPTBot] image generation failed: {}", detail);
      return {false, detail};
    }
    json answer = json::parse(response->body, nullptr, false);
    // A success answer that does not parse throws and ends in the generic failure text.
    if (answer.is_discarded()) throw std::runtime_error("invalid JSON in the answer");
    const json* data = openai_json::member(answer, "data");
    std::string image;
    if (data != nullptr && data->is_array() && !data->empty()) {
      image = openai_json::text_member((*data)[0], "url");
    }
    if (image.empty()) {
      // The log text says there is no image URL in the response.
      LOG_ERROR("响应中没有图像 URL");
      return {false, image_failed_text()};
    }
    return {true, image};
  } catch (const std::exception& e) {
    // The log text says an error occurred while generating the image.
    LOG_ERROR("生成图像时发生错误: {}", e.what());
    return {false, image_failed_text()};
  }
}

// ---- registration ----------------------------------------------------------------------------

void register_openai_bot_types() {
  // The registered name is ignored, and credential_bot_type is passed on. When it is nullopt,
  // resolve_endpoint reads the "bot_type" setting.
  BotFactoryFn chat =
      [](const std::string& /*bot_type*/,
         const std::optional<std::string>& credential_bot_type) -> Result<std::unique_ptr<Bot>> {
    Result<std::unique_ptr<ChatGPTBot>> bot = ChatGPTBot::create(credential_bot_type);
    if (!bot) return fail(bot.error());
    return std::unique_ptr<Bot>(std::move(*bot));
  };
  // These three names and every "custom:" prefix share the one factory. Only the resolved bot type
  // decides custom mode.
  for (const char* type : {"openai", "chatGPT", "custom"}) register_bot_type(type, chat);
  register_bot_type_prefix("custom:", chat);
  // The Azure bot always resolves its endpoint from "chatGPTOnAzure", whatever bot type it was
  // registered or asked for under.
  register_bot_type(
      "chatGPTOnAzure",
      [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        Result<std::unique_ptr<AzureChatGPTBot>> bot = AzureChatGPTBot::create();
        if (!bot) return fail(bot.error());
        return std::unique_ptr<Bot>(std::move(*bot));
      });
  // "openAI" differs from "openai" above only in case, yet it maps to OpenAIBot rather than
  // ChatGPTBot.
  register_bot_type(
      "openAI",
      [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        return std::unique_ptr<Bot>(std::make_unique<OpenAIBot>());
      });
}

}  // namespace kiv
