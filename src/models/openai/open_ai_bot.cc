/*
 * Serves the legacy completion endpoint. reply() dispatches on the context type, turning text into
 * a session turn and image creation into create_img. reply_text builds a prompt payload from the
 * session and the arguments fixed at construction. handle_legacy_error maps failures to fixed user
 * texts and re-enters reply_text for retries. The agent road instead reads get_api_config afresh
 * at each call, so setting changes reach it but not the plain road.
 */
#include "models/openai/open_ai_bot.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/log.h"
#include "common/text_util.h"
#include "config/config.h"
#include "models/openai/json_access.h"
#include "models/openai/openai_chunk_codec.h"

namespace kiv {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kDefaultCompletionModel = "text-davinci-003";

// An empty or unset `model` setting gives the fixed completion model.
std::string default_completion_model() {
  std::string model = conf().get_string("model");
  return model.empty() ? std::string(kDefaultCompletionModel) : model;
}

// The first choice's `text`, trimmed, without end-of-text markers.
std::string completion_text(const json& answer) {
  const json* choices = openai_json::member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
  // Trimming comes first, then each marker is erased. Example: "  Hi<|endoftext|>" becomes "Hi".
  // The search resumes at the erasure point, so adjacent markers are all removed.
  std::string text(trim_ascii(openai_json::text_member((*choices)[0], "text")));
  static constexpr std::string_view kMarker = "<|endoftext|>";
  for (size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at)) {
    text.erase(at, kMarker.size());
  }
  return text;
}

}  // namespace

OpenAIBot::OpenAIBot() {
  const Config& config = conf();
  client_ = std::make_shared<const OpenAIHTTPClient>(openai_settings_from_config());

  args_.model = default_completion_model();
  args_.temperature = config.get_double("temperature", 0.9);
  // max_tokens, top_p and stop are fixed here. Temperature and the penalties come from settings
  // read once, at construction.
  args_.max_tokens = 1200;
  args_.top_p = 1;
  args_.frequency_penalty = config.get_double("frequency_penalty", 0.0);
  args_.presence_penalty = config.get_double("presence_penalty", 0.0);
  // Without `request_timeout`, both timeouts are left as PlainRequestArgs initialises them.
  if (config.contains("request_timeout")) {
    args_.request_timeout = config.get_double("request_timeout", 0);
    args_.timeout = args_.request_timeout;
  }
  args_.stop = {"\n\n\n"};
  // Sessions are built for the completion model chosen above.
  sessions_ = SessionManager::of<OpenAISession>(args_.model);
}

OpenAIBot::~OpenAIBot() = default;

ApiConfig OpenAIBot::get_api_config() const {
  const Config& config = conf();
  ApiConfig api;
  api.api_key = config.get_string("open_ai_api_key");
  api.api_base = config.get_string("open_ai_api_base");
  api.model = default_completion_model();
  api.default_temperature = config.get_double("temperature", 0.9);
  api.default_top_p = config.get_double("top_p", 1.0);
  api.default_frequency_penalty = config.get_double("frequency_penalty", 0.0);
  api.default_presence_penalty = config.get_double("presence_penalty", 0.0);
  api.api_type = config.get_string("open_ai_api_type");
  return api;
}

Reply OpenAIBot::reply(const std::string& query, Context& context) {
  const std::optional<ContextType>& type = context.type();
  // A context with no type gets the same empty Reply as an unhandled type.
  if (!type) return Reply();
  const std::optional<std::string> sid = context.keys()->session_id;
  if (*type == ContextType::TEXT) {
    LOG_INFO("[OPEN_AI] query={}", query);
    // The in-chat commands are matched exactly, before any session is touched. The first clears
    // only the sender's session, or nothing when there is no session id. The second clears every
    // session.
    if (query == "#清除记忆") {
      if (sid) sessions_->clear_session(*sid);
      return Reply(ReplyType::INFO, "记忆已清除");
    }
    if (query == "#清除所有") {
      sessions_->clear_all_session();
      return Reply(ReplyType::INFO, "所有人记忆已清除");
    }
    SessionManager::SessionPtr session = sessions_->session_query(query, sid);
    CompletionResult result = reply_text(*session, 0);
    // Zero total tokens marks a failure, because handle_legacy_error returns its user text with
    // zero counts. In that case session_reply is skipped.
    if (result.total_tokens == 0) return Reply(ReplyType::ERROR, result.content);
    sessions_->session_reply(result.content, sid, result.total_tokens);
    return Reply(ReplyType::TEXT, result.content);
  }
  if (*type == ContextType::IMAGE_CREATE) {
    auto [ok, text] = create_img(query, 0);
    return Reply(ok ? ReplyType::IMAGE_URL : ReplyType::ERROR, std::move(text));
  }
  return Reply();
}

CompletionResult OpenAIBot::reply_text(Session& session, int retry_count) {
  try {
    ordered_json payload = args_.payload_fields();
    payload["prompt"] = completion_prompt(session.messages());
    OpenAICallOptions options;
    // call_timeout() bounds the HTTP call. The payload fields come from the arguments fixed at
    // construction.
    options.timeout = args_.call_timeout();
    OpenAIResult result = client_->completions(payload, options);
    if (!result) {
      return handle_legacy_error(PlainFailure::from_http(result.error()), session, retry_count);
    }
    const Usage usage = usage_from_openai_answer(*result);
    CompletionResult out{completion_text(*result), usage.completion_tokens, usage.total_tokens};
    LOG_INFO("[OPEN_AI] reply={}", out.content);
    return out;
  } catch (const std::exception& e) {
    // Exceptions go through PlainFailure::other, whose failure is handled like an unclassified
    // one: the session is cleared and no retry is made.
    return handle_legacy_error(PlainFailure::other(e.what()), session, retry_count);
  }
}

CompletionResult OpenAIBot::handle_legacy_error(const PlainFailure& failure, Session& session,
                                                int retry_count) {
  // Example: a rate limit at retry_count 0 waits 20 s and retries with 1, then with 2. At 2,
  // may_retry is false and the rate-limit text is returned, so at most three calls are made.
  // Connection errors have no wait and never retry.
  const bool may_retry = retry_count < 2;
  std::chrono::seconds wait{0};
  const char* text = "我现在有点累了，等会再来吧";
  if (!failure.unclassified && failure.kind == OpenAIErrorKind::kRateLimitError) {
    LOG_WARNING("[OPEN_AI] RateLimitError: {}", failure.message);
    text = "提问太快啦，请休息一下再问我吧";
    wait = std::chrono::seconds(20);
  } else if (!failure.unclassified && failure.kind == OpenAIErrorKind::kTimeout) {
    LOG_WARNING("[OPEN_AI] Timeout: {}", failure.message);
    text = "我没有收到你的消息";
    wait = std::chrono::seconds(5);
  } else if (!failure.unclassified && failure.kind == OpenAIErrorKind::kAPIConnectionError) {
    LOG_WARNING("[OPEN_AI] APIConnectionError: {}", failure.message);
    text = "我连接不到你的网络";
  } else {
    LOG_WARNING("[OPEN_AI] Exception: {}", failure.message);
    // Unclassified failures drop the sender's session, so their next turn starts with an empty
    // history.
    if (session.session_id()) sessions_->clear_session(*session.session_id());
  }
  if (may_retry && wait.count() > 0) {
    backoff(wait);
    LOG_WARNING("[OPEN_AI] 第{}次重试", retry_count + 1);
    return reply_text(session, retry_count + 1);
  }
  return CompletionResult{text, 0, 0};
}

}  // namespace kiv
