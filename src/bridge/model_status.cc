/*
 * Works out which chat model the program will use and whether it can be called. chat_model_status
 * takes the model and bot type either from AgentLLMModel routing (agent mode, on by default) or
 * from the "model" setting and the chat role table. It maps the bot type to a provider id and
 * records the first problem found; any problem marks the status unusable and attaches
 * model_setup_hint. log_chat_model_status logs that status as an info or a warning line.
 */
#include "bridge/model_status.h"

#include <fmt/format.h>

#include "bridge/agent_llm_model.h"
#include "bridge/bridge.h"
#include "common/i18n.h"
#include "common/log.h"
#include "config/config.h"
#include "models/custom_provider.h"

namespace kiv {

namespace {

// The OpenAI host: a key is required there, while a local OpenAI-compatible server may take none.
constexpr std::string_view kOpenAIHost = "api.openai.com";

bool is_openai_bot_type(std::string_view bot_type) {
  return bot_type == "openai" || bot_type == "chatGPT";
}

}  // namespace

std::string model_setup_hint() {
  // Built from get_data_root, so the hint names the file actually read.
  const std::string file = (get_data_root() / "config.json").string();
  return i18n::t(
      fmt::format("请在 {} 中设置 \"bot_type\": \"openai\"、\"model\"（模型名）、"
                  "\"open_ai_api_key\"（密钥）和 \"open_ai_api_base\"（任意 OpenAI 兼容接口的地址，"
                  "如 http://localhost:11434/v1），然后重启服务。",
                  file),
      fmt::format("Set \"bot_type\": \"openai\", \"model\" (the model name), \"open_ai_api_key\" "
                  "(your key) and \"open_ai_api_base\" (the address of any OpenAI-compatible "
                  "endpoint, e.g. http://localhost:11434/v1) in {}, then restart the service.",
                  file));
}

ChatModelStatus chat_model_status(const BotFactoryTable* bots) {
  // A null table falls back to the global bot_factory_table.
  const BotFactoryTable& table = bots ? *bots : bot_factory_table();
  const Config& config = conf();
  ChatModelStatus status;
  std::string bot_type;
  if (config.get_bool("agent", true)) {
    // The default agent follows the global settings: an adapter with no pins routes as it does.
    AgentLLMModel route(&table);
    status.model = route.effective_model();
    bot_type = route.primary_bot_type();
  } else {
    status.model = config.get_string("model");
    // An unset model falls back to a fixed default name.
    if (status.model.empty()) status.model = "deepseek-flash";
    bot_type = derive_role_table(config)[std::string(kRoleChat)];
  }
  status.provider = AgentLLMModel::bot_type_to_provider_id(bot_type);
  if (!table.has_bot_type(bot_type)) {
    status.problem = i18n::t(
        fmt::format("模型 '{}' 的服务商 '{}' 在本程序中尚不可用", status.model, status.provider),
        fmt::format("the provider '{}' of the model '{}' is not available in this program",
                    status.provider, status.model));
  } else if (is_openai_bot_type(bot_type) && config.get_string("open_ai_api_key").empty() &&
             (config.get_string("open_ai_api_base").empty() ||
              config.get_string("open_ai_api_base").find(kOpenAIHost) != std::string::npos)) {
    status.problem = i18n::t("open_ai_api_key 为空", "open_ai_api_key is empty");
  } else if (parse_custom_bot_type(bot_type).first) {
    // Custom bot types are checked by resolving their credentials, and the failure message becomes
    // the problem.
    if (Result<CustomCredentials> credentials = resolve_custom_credentials(bot_type);
        !credentials) {
      status.problem = credentials.error().message;
    }
  }
  // Any problem found above clears usable and attaches the setup hint.
  if (!status.problem.empty()) {
    status.usable = false;
    status.hint = model_setup_hint();
  }
  return status;
}

void log_chat_model_status(const ChatModelStatus& status) {
  if (status.usable) {
    LOG_INFO("[App] Model: {}, provider: {}", status.model, status.provider);
    return;
  }
  LOG_WARNING("[App] {}: {}. {}", i18n::t("没有可用的模型", "No usable model"), status.problem,
              status.hint);
}

}  // namespace kiv
