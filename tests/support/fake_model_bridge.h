// Agent turns through the real AgentBridge, answered by the fake model server
// (support/fake_openai_server.h) over HTTP and SSE: the fixture base of the tests that drive
// turns, the chat service, hand-offs and delegation. Header-only: the test programs that include
// it link kiv_bridge, kiv_models_chatgpt and kiv_agent_tools_builtin themselves.
//
// A fixture derives from FakeModelBridgeTest, calls use_fake_model() in its SetUp (with the roster
// it needs) and builds its bridges; TearDown() undoes what use_fake_model() did. A fixture with
// bridges of its own releases them in its TearDown before calling this one's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/protocol/message.h"
#include "agent/registry.h"
#include "agent/routing.h"
#include "agent/tools/builtin/builtin_tools.h"
#include "agent/tools/tool_manager.h"
#include "agent/workspace/project_store.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "models/chatgpt/chat_gpt_bot.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv::testing_support {

struct FakeModelBridgeTest : ::testing::Test {
  TempDataRoot root;
  FakeOpenAIServer model;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<AgentBridge> agents;
  // Settings a test sets besides the model's: erased by TearDown().
  std::vector<std::string> erase_on_teardown;

  // Registers the built-in tools and the OpenAI bot types, points the model settings at the fake
  // server (in English), installs `registry` (null: the roster is read from the workspace), keeps
  // conversation preferences and projects inside the data root and starts from empty caches.
  void use_fake_model(std::shared_ptr<const AgentRegistry> registry) {
    register_builtin_tools();
    register_openai_bot_types();
    const nlohmann::json settings = {{"open_ai_api_key", "sk-test"},
                                     {"open_ai_api_base", model.base_url()},
                                     {"model", "gpt-4o-mini"},
                                     {"kiv_lang", "en"}};
    for (const auto& [key, value] : settings.items()) conf().set(key, value);
    set_agent_registry(std::move(registry));
    clear_conversation_store_cache();
    ToolManager::forget_all_for_test();
    session_prefs::set_store_file_for_test(root.root() / "session_prefs.json");
    project_store::set_store_file_for_test(root.root() / "projects.json");
    bridge = std::make_unique<Bridge>();
  }

  // An AgentBridge over `registry`, owned by `owner`.
  static std::shared_ptr<AgentBridge> bridge_over(Bridge& owner,
                                                  std::shared_ptr<const AgentRegistry> registry) {
    auto router = std::make_shared<AgentRouter>(registry);
    return std::make_shared<AgentBridge>(owner, std::move(registry), std::move(router));
  }

  // Sets the setting `key` to `value`, or erases it when `value` is null.
  static void set_or_erase(const std::string& key, const nlohmann::json& value) {
    if (value.is_null())
      conf().erase(key);
    else
      conf().set(key, value);
  }

  void TearDown() override {
    model.release_hangs();
    agents.reset();
    for (const char* key : {"open_ai_api_key", "open_ai_api_base", "model", "kiv_lang"})
      conf().erase(key);
    for (const std::string& key : erase_on_teardown) conf().erase(key);
    session_prefs::set_store_file_for_test({});
    project_store::set_store_file_for_test({});
    set_agent_registry(nullptr);
    clear_conversation_store_cache();
    ToolManager::forget_all_for_test();
  }
};

// The text of a stored message: its plain text, or its text blocks run together; empty for none.
inline std::string stored_text(const MessagePtr& message) {
  if (!message) return {};
  if (message->plain_text) return message->text;
  std::string text;
  for (const auto& block : message->blocks)
    if (block.type == BlockType::kText) text += block.text;
  return text;
}

}  // namespace kiv::testing_support
