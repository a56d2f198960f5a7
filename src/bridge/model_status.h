// Which model and provider the service will answer with, and whether that can work: told at
// start-up (log) and by the console (in place of an empty chat), so that a first run with the
// template's model says what to set and where instead of failing the first message.
#pragma once

#include <string>

#include "models/bot_factory.h"

namespace kiv {

struct ChatModelStatus {
  std::string model;     // the model name the default agent (or the plain chat road) uses
  std::string provider;  // the provider id it routes to ("openai", "deepseek", "custom:x", ...)
  bool usable = true;    // false: the first message would fail for the reason in `problem`
  std::string problem;   // why it cannot work (empty when usable)
  std::string hint;      // what to set and where (empty when usable)
};

// The status under the live configuration: route as the agent road (or, with `agent` off, the
// plain road) would take it, checked against `bots` (null: the process table) and the provider's
// credentials. Builds no bot and sends nothing.
ChatModelStatus chat_model_status(const BotFactoryTable* bots = nullptr);

// What to set in config.json (its path in the data root) for an OpenAI-compatible endpoint, in
// the configured language.
std::string model_setup_hint();

// Logs the status: INFO "[App] Model: ..., provider: ..." when usable, else a WARNING with the
// problem and the hint.
void log_chat_model_status(const ChatModelStatus& status);

}  // namespace kiv
