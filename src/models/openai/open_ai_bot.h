// OpenAIBot: the legacy text-completion endpoint ("/completions") for the plain chat road, with
// a prompt built from the session; its agent road is OpenAI's chat completions
// (OpenAICompatibleBot) with the OpenAI key and base.
//
// Texts on this bot's plain road are Chinese only. Key, base, proxy, client, request arguments
// and the session manager are fixed at construction. Safe for concurrent use as ChatGPTBot is.
#pragma once

#include <memory>
#include <string>

#include "models/bot.h"
#include "models/openai/open_ai_image.h"
#include "models/openai/openai_compatible_bot.h"
#include "models/openai/plain_road.h"
#include "models/session_manager.h"

namespace kiv {

class OpenAIBot : public Bot,
                  public OpenAIImage,
                  public OpenAICompatibleBot,
                  public TextCompletionBot {
 public:
  OpenAIBot();
  ~OpenAIBot() override;

  // A context without a type, or of a type other than text and image creation, gets no reply
  // (an empty Reply).
  Reply reply(const std::string& query, Context& context) override;
  CompletionResult reply_text(Session& session) override { return reply_text(session, 0); }
  CompletionResult reply_text(Session& session, int retry_count);

  SessionManager& sessions() { return *sessions_; }
  const PlainRequestArgs& args() const { return args_; }

 protected:
  ApiConfig get_api_config() const override;
  std::shared_ptr<const OpenAIHTTPClient> get_http_client() const override { return client_; }

 private:
  CompletionResult handle_legacy_error(const PlainFailure& failure, Session& session,
                                       int retry_count);

  std::shared_ptr<const OpenAIHTTPClient> client_;
  PlainRequestArgs args_;
  std::unique_ptr<SessionManager> sessions_;
};

}  // namespace kiv
