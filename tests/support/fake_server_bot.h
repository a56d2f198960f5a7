// The OpenAI-compatible bot pointed at a fake model server (support/fake_openai_server.h), for
// tests that drive a model over the real wire. Header-only: the test programs that include it link
// kiv_models_openai themselves.
#pragma once

#include <string>
#include <utility>

#include "models/openai/openai_compatible_bot.h"

namespace kiv::testing_support {

class FakeServerBot : public OpenAICompatibleBot {
 public:
  // `base`: the server's base_url().
  explicit FakeServerBot(std::string base) : base_(std::move(base)) {}

 protected:
  ApiConfig get_api_config() const override {
    ApiConfig config;
    config.api_key = "sk-test";
    config.api_base = base_;
    config.model = "gpt-4o-mini";
    config.api_type = "chat";
    return config;
  }

 private:
  std::string base_;
};

}  // namespace kiv::testing_support
