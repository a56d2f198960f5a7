// ChatGPTBot: OpenAI's chat completions (or its Responses API) and every OpenAI-compatible custom
// provider; AzureChatGPTBot: an Azure OpenAI deployment.
//
// Two roads. The agent road is call_with_tools / call_vision of OpenAICompatibleBot, configured
// by get_api_config() at each call. The plain chat road is reply(): per-session history in
// `sessions()`, in-chat commands, image questions and image creation, and up to two retries of a
// failed call after fixed back-offs, ending in a fixed text for the user (the vendor's own error
// text never reaches the user there).
//
// Key, base, proxy, HTTP client, rate limiter, request arguments and the session manager are
// fixed at construction; other settings are read when used. One bot serves several worker
// threads at once: the session manager and the limiter are safe for that, and each session is
// changed by one turn at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/token_bucket.h"
#include "models/bot.h"
#include "models/openai/open_ai_image.h"
#include "models/openai/openai_compatible_bot.h"
#include "models/openai/plain_road.h"
#include "models/session_manager.h"
#include "net/http_client.h"

namespace kiv {

class ChatGPTBot : public Bot,
                   public OpenAIImage,
                   public OpenAICompatibleBot,
                   public TextCompletionBot {
 public:
  // `bot_type` names the provider whose key, base and default model are used (absent: the
  // setting `bot_type`); "custom" and "custom:<id>" select a custom provider. Fails when a
  // custom provider cannot be used (no base URL of its own).
  static Result<std::unique_ptr<ChatGPTBot>> create(std::optional<std::string> bot_type = {});
  ~ChatGPTBot() override;

  Reply reply(const std::string& query, Context& context) override;
  // The context content is a local image file, deleted afterwards in every case.
  Reply reply_image(Context& context);
  // A bare call: the bot's key and request arguments.
  CompletionResult reply_text(Session& session) override;
  // `api_key` empty: the client's key. `args` absent: the bot's own.
  CompletionResult reply_text(Session& session, const std::string& api_key,
                              const std::optional<PlainRequestArgs>& args, int retry_count = 0);

  SessionManager& sessions() { return *sessions_; }
  const PlainRequestArgs& args() const { return args_; }
  bool custom_mode() const { return custom_; }

 protected:
  // The resolved endpoint a bot is built with.
  struct Endpoint {
    std::string bot_type;
    bool custom = false;
    std::string api_key;
    std::string api_base;  // "" = the client's default
    std::optional<std::string> model;
    http::Headers headers;
  };
  static Result<Endpoint> resolve_endpoint(const std::optional<std::string>& bot_type);
  explicit ChatGPTBot(Endpoint endpoint);

  ApiConfig get_api_config() const override;
  std::shared_ptr<const OpenAIHTTPClient> get_http_client() const override { return client_; }
  void set_http_client(std::shared_ptr<const OpenAIHTTPClient> client) {
    client_ = std::move(client);
  }
  // "auto" in custom mode; otherwise the setting `open_ai_api_type` resolved.
  virtual std::string openai_api_type() const;
  // Whether requests go to OpenAI's own endpoint (open_ai_api_base): not in custom mode, not on
  // an Azure deployment.
  virtual bool talks_to_openai() const { return !custom_; }
  // The sender's own OpenAI key (`openai_api_key` of their per-user data) when this bot talks to
  // OpenAI, else "": a key goes only to its own provider's host, never to a custom provider or a
  // deployment on another vendor. Both plain roads (text and image questions) take it from here.
  std::string sender_openai_key(const Context& context) const;
  bool use_responses_for_plain_calls() const;

 private:
  CompletionResult handle_reply_error(const PlainFailure& failure, Session& session,
                                      const std::string& api_key,
                                      const std::optional<PlainRequestArgs>& args, int retry_count);

  std::string bot_type_;
  bool custom_ = false;
  std::string api_key_;
  std::string api_base_;
  std::optional<std::string> custom_model_;
  std::shared_ptr<const OpenAIHTTPClient> client_;
  std::unique_ptr<TokenBucket> limiter_;
  PlainRequestArgs args_;
  std::unique_ptr<SessionManager> sessions_;
};

// The Azure deployment client: `api-key` instead of a bearer key, no gateway headers, and the
// `api-version` query parameter on chat-completion calls.
class AzureChatHTTPClient : public OpenAIHTTPClient {
 public:
  AzureChatHTTPClient(std::string api_key, std::string api_base, std::string api_version,
                      std::string proxy,
                      std::chrono::milliseconds timeout = std::chrono::seconds(DEFAULT_TIMEOUT));

  OpenAIResult chat_completions(const nlohmann::ordered_json& payload,
                                const OpenAICallOptions& options = {}) const override;
  OpenAIStream chat_completions_stream(const nlohmann::ordered_json& payload,
                                       const OpenAICallOptions& options = {}) const override;
  const std::string& api_version() const { return api_version_; }

 protected:
  http::Headers build_headers(const std::string& url,
                              const OpenAICallOptions& options) const override;

 private:
  OpenAICallOptions with_version(const OpenAICallOptions& options) const;

  std::string api_key_;
  std::string api_version_;
};

class AzureChatGPTBot : public ChatGPTBot {
 public:
  static Result<std::unique_ptr<AzureChatGPTBot>> create();

  // Azure's DALL-E endpoints, chosen by `text_to_image` ("dall-e-2" or "dall-e-3"). `api_base`
  // is not used.
  std::pair<bool, std::string> create_img(const std::string& query, int retry_count = 0,
                                          const std::string& api_key = "",
                                          const std::string& api_base = "") override;
  // Asks the deployment itself (api-key header), never OpenAI's public host.
  VisionResult call_vision(const std::string& image_url, const std::string& question,
                           const std::optional<std::string>& model,
                           int64_t max_tokens = 1000) override;

  const std::string& api_version() const { return api_version_; }
  const std::string& deployment_id() const { return deployment_id_; }

 protected:
  explicit AzureChatGPTBot(Endpoint endpoint);
  ApiConfig get_api_config() const override;
  std::string openai_api_type() const override { return "auto"; }
  bool talks_to_openai() const override { return false; }

 private:
  std::pair<bool, std::string> create_img_dalle2(const std::string& query);
  std::pair<bool, std::string> create_img_dalle3(const std::string& query);

  std::string api_version_;
  std::string deployment_id_;
};

// Registers "openai", "chatGPT", "custom", "custom:<id>", "chatGPTOnAzure" and "openAI" with the
// process's bot factory table. Called once at start-up.
void register_openai_bot_types();

}  // namespace kiv
