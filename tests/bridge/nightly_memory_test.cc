// The nightly walk of AgentBridge over its live runtimes (end-of-day summaries, then one rewrite
// per agent) with memory hooks of the test's own, and the rule that one nightly runner serves the
// agents: a rebuilt AgentBridge stops the old one's runner before its own starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/tools/builtin/builtin_tools.h"
#include "agent/tools/tool_manager.h"
#include "agent/workspace/project_store.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_hooks.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "models/chatgpt/chat_gpt_bot.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"
#include "team_registry.h"

namespace kiv {
namespace {

using testing_support::TempDataRoot;

// A memory that records what the nightly walk asks of it.
class RecordingMemory : public AgentMemory {
 public:
  bool flush_memory(const MessageList&, const std::optional<std::string>&, std::string_view, int,
                    ContextSummaryCallback) override {
    return false;
  }
};

struct NightlyRecord {
  std::mutex mu;
  std::vector<std::pair<AgentMemory*, size_t>> summaries;  // memory, message count
  std::vector<AgentMemory*> rewrites;
  std::map<std::string, AgentMemory*> memory_of_workspace;
};

struct NightlyMemoryTest : ::testing::Test {
  TempDataRoot root;
  testing_support::FakeOpenAIServer model;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<const AgentRegistry> registry;
  std::shared_ptr<const AgentHooks> saved_hooks;
  std::shared_ptr<NightlyRecord> record = std::make_shared<NightlyRecord>();

  void SetUp() override {
    register_builtin_tools();
    register_openai_bot_types();
    conf().set("open_ai_api_key", "sk-test");
    conf().set("open_ai_api_base", model.base_url());
    registry = testing_support::main_ops_off_registry(root.workspace());
    ASSERT_TRUE(registry);
    set_agent_registry(registry);
    ToolManager::forget_all_for_test();
    session_prefs::set_store_file_for_test(root.root() / "session_prefs.json");
    project_store::set_store_file_for_test(root.root() / "projects.json");
    saved_hooks = agent_hooks();
    update_agent_hooks([rec = record](AgentHooks& hooks) {
      hooks.setup_memory = [rec](const std::filesystem::path& workspace,
                                 const MemorySettings&) -> Result<MemorySetup> {
        MemorySetup setup;
        auto memory = std::make_shared<RecordingMemory>();
        std::lock_guard lock(rec->mu);
        rec->memory_of_workspace[workspace.string()] = memory.get();
        setup.manager = memory;
        return setup;
      };
      hooks.create_daily_summary =
          [rec](AgentMemory& memory,
                const MessageList& messages) -> Result<std::optional<std::shared_future<void>>> {
        std::lock_guard lock(rec->mu);
        rec->summaries.emplace_back(&memory, messages.size());
        std::promise<void> done;
        done.set_value();
        return std::optional<std::shared_future<void>>(done.get_future().share());
      };
      hooks.deep_dream = [rec](AgentMemory& memory, std::stop_token) -> Result<void> {
        std::lock_guard lock(rec->mu);
        rec->rewrites.push_back(&memory);
        return {};
      };
    });
    bridge = std::make_unique<Bridge>();
  }

  void TearDown() override {
    bridge.reset();
    update_agent_hooks([saved = saved_hooks](AgentHooks& hooks) { hooks = *saved; });
    conf().erase("open_ai_api_key");
    conf().erase("open_ai_api_base");
    session_prefs::set_store_file_for_test({});
    project_store::set_store_file_for_test({});
    set_agent_registry(nullptr);
    ToolManager::forget_all_for_test();
  }

  std::shared_ptr<AgentBridge> make_agents() {
    return std::make_shared<AgentBridge>(*bridge, registry,
                                         std::make_shared<AgentRouter>(registry));
  }
};

TEST_F(NightlyMemoryTest, OneSummaryPerRuntimeWithMessagesAndOneRewritePerAgent) {
  auto agents = make_agents();
  auto with_messages = agents->get_agent(std::string("s1"), "main");
  ASSERT_TRUE(with_messages) << with_messages.error().message;
  (*with_messages)
      ->set_messages({make_user_text_message("remember the launch date"),
                      make_message("assistant", {ContentBlock::make_text("Noted: March 3.")})});
  ASSERT_TRUE(agents->get_agent(std::string("s2"), "main"));  // no messages
  ASSERT_TRUE(agents->get_agent(std::string("s3"), "ops"));   // another agent, no messages

  agents->flush_all_agents_for_test();

  std::lock_guard lock(record->mu);
  ASSERT_EQ(record->summaries.size(), 1u);
  EXPECT_EQ(record->summaries[0].first, (*with_messages)->memory_manager());
  EXPECT_EQ(record->summaries[0].second, 2u);
  // Each agent gets one rewrite, on the memory of its first runtime, even without new messages.
  ASSERT_EQ(record->rewrites.size(), 2u);
  EXPECT_EQ(std::count(record->rewrites.begin(), record->rewrites.end(),
                       (*with_messages)->memory_manager()),
            1);
}

TEST_F(NightlyMemoryTest, ARebuiltAgentBridgeStopsTheOldRunnerFirst) {
  auto first = make_agents();
  first->start_daily_flush_timer();
  EXPECT_TRUE(first->daily_flush_running_for_test());

  // The old AgentBridge is still held (a request in flight), yet its runner ends when the new one
  // starts.
  auto second = make_agents();
  second->start_daily_flush_timer();
  EXPECT_FALSE(first->daily_flush_running_for_test());
  EXPECT_TRUE(second->daily_flush_running_for_test());

  // A second start of the same AgentBridge changes nothing.
  second->start_daily_flush_timer();
  EXPECT_TRUE(second->daily_flush_running_for_test());

  // An AgentBridge replaced before its first start (a request still holds it) never starts its
  // runner later, so it cannot take the nightly flush away from the current one.
  auto stale = make_agents();
  stale->stop_daily_flush();
  stale->start_daily_flush_timer();
  EXPECT_FALSE(stale->daily_flush_running_for_test());
  EXPECT_TRUE(second->daily_flush_running_for_test());
  first.reset();
  EXPECT_TRUE(second->daily_flush_running_for_test());
  second->stop_daily_flush();
  EXPECT_FALSE(second->daily_flush_running_for_test());
}

}  // namespace
}  // namespace kiv
