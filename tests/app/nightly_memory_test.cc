// The memory hooks the service installs, driven in-process through an AgentBridge: a runtime's
// conversation becomes an end-of-day section of the agent's daily note, then the nightly rewrite
// turns the note into MEMORY.md and a dream diary. The model is the fake OpenAI server behind the
// service's own model adapter; the notes are dated by an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "agent/memory/index/memory_manager.h"
#include "agent/memory/summarizer/summary_text.h"
#include "agent/tools/builtin/builtin_tools.h"
#include "agent/tools/tool_manager.h"
#include "agent/workspace/project_store.h"
#include "agent/workspace/session_prefs.h"
#include "app/memory_setup.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_hooks.h"
#include "bridge/agent_init_steps.h"
#include "bridge/bridge.h"
#include "bridge/team_registry.h"
#include "common/i18n.h"
#include "config/config.h"
#include "models/chatgpt/chat_gpt_bot.h"
#include "support/fake_clock.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv::app {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::kChatEndpoint;
using testing_support::read_text;

FakeAnswer whole_answer(std::string text) {
  FakeChatTurn turn;
  turn.content = {std::move(text)};
  return FakeAnswer::chat(turn, false);
}

struct NightlyMemoryServiceTest : ::testing::Test {
  testing_support::TempDataRoot root;
  testing_support::FakeOpenAIServer model;
  testing_support::FakeClock clock;
  std::shared_ptr<const AgentHooks> saved_hooks;
  std::shared_ptr<const AgentRegistry> registry;
  std::unique_ptr<Bridge> bridge;

  void SetUp() override {
    using namespace std::chrono;
    clock.advance(duration_cast<kiv::Clock::Duration>(
        (sys_days{year{2026} / March / 3} + hours(12)).time_since_epoch()));
    register_builtin_tools();
    register_openai_bot_types();
    conf().set("open_ai_api_key", "sk-test");
    conf().set("open_ai_api_base", model.base_url());
    conf().set("model", "gpt-4o-mini");
    i18n::resolve_language(std::string("en"));
    registry = testing_support::main_ops_off_registry(root.workspace());
    ASSERT_TRUE(registry);
    set_agent_registry(registry);
    ToolManager::forget_all_for_test();
    session_prefs::set_store_file_for_test(root.root() / "session_prefs.json");
    project_store::set_store_file_for_test(root.root() / "projects.json");
    saved_hooks = agent_hooks();
    install_memory_setup(&clock);
    bridge = std::make_unique<Bridge>();
  }

  void TearDown() override {
    bridge.reset();
    EXPECT_TRUE(wait_memory_syncs_for_test());
    update_agent_hooks([saved = saved_hooks](AgentHooks& hooks) { hooks = *saved; });
    for (const char* key : {"open_ai_api_key", "open_ai_api_base", "model"}) conf().erase(key);
    i18n::reset_language_for_test();
    session_prefs::set_store_file_for_test({});
    project_store::set_store_file_for_test({});
    set_agent_registry(nullptr);
    ToolManager::forget_all_for_test();
  }

  std::string today() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
  }
};

TEST_F(NightlyMemoryServiceTest, NightlyWalkWritesTheDailyNoteThenRewritesMemory) {
  auto agents =
      std::make_shared<AgentBridge>(*bridge, registry, std::make_shared<AgentRouter>(registry));
  auto runtime = agents->get_agent(std::string("s1"), "main");
  ASSERT_TRUE(runtime) << runtime.error().message;
  (*runtime)->set_messages(
      {make_user_text_message("Our launch moves to March 10, please remember it"),
       make_message("assistant", {ContentBlock::make_text("Noted: the launch is on March 10.")})});
  ASSERT_TRUE(agents->get_agent(std::string("s2"), "main"));  // nothing to summarise
  testing_support::write_text(root.workspace() / "MEMORY.md", "- launch on March 3\n");

  model.enqueue(kChatEndpoint, whole_answer("- Launch moved to March 10"));
  model.enqueue(kChatEndpoint,
                whole_answer("[MEMORY]\n- Launch is on March 10\n\n[DREAM]\nReplaced the old "
                             "launch date."));
  agents->flush_all_agents_for_test();

  const fs::path note = root.workspace() / "memory" / (today() + ".md");
  const std::string text = read_text(note);
  EXPECT_EQ(text.rfind("# Daily Memory: " + today() + "\n\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n## Daily Summary ("), std::string::npos) << text;
  EXPECT_NE(text.find(")\n\n- Launch moved to March 10\n"), std::string::npos) << text;
  EXPECT_EQ(read_text(root.workspace() / "MEMORY.md"), "- Launch is on March 10\n");
  EXPECT_EQ(read_text(root.workspace() / "MEMORY.md.bak"), "- launch on March 3\n");
  EXPECT_EQ(read_text(root.workspace() / "memory" / "dreams" / (today() + ".md")),
            "# Dream Diary: " + today() + "\n\nReplaced the old launch date.\n");

  // The summary went first, then the rewrite, both through the agent's model adapter.
  const auto requests = model.requests(kChatEndpoint);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json()["messages"][0]["content"],
            std::string(memory::SUMMARIZE_SYSTEM_PROMPT_EN));
  EXPECT_EQ(requests[1].json()["messages"][0]["content"].get<std::string>().rfind(
                "You are a memory-curation assistant", 0),
            0u);

  // The same night again: nothing new to summarise, the rewrite skips unchanged notes.
  agents->flush_all_agents_for_test();
  EXPECT_EQ(model.requests(kChatEndpoint).size(), 2u);
}

// A turn that drops the previous one from a context of one turn hands it to memory: the agent loop,
// the memory manager and the flush manager together write it to today's note. The dropped turn's
// summary and the new turn's answer are asked of the model at the same time, in either order, so
// both queued answers are the same streamed text: the summary is then the model's text or, when
// its non-streamed read of a stream fails, the rule-based one; the heading is the same.
TEST_F(NightlyMemoryServiceTest, ATrimmedTurnLandsInTodaysNote) {
  conf().set("agent_max_context_turns", 1);
  auto agents =
      std::make_shared<AgentBridge>(*bridge, registry, std::make_shared<AgentRouter>(registry));
  Context first(ContextType::TEXT, "");
  first.set("session_id", std::string("s1"));
  first.set("channel_type", std::string("terminal"));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("The deadline is Friday."));
  ASSERT_EQ(agents->agent_reply("When is the report deadline again?", first).content,
            "The deadline is Friday.");

  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Done."));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Done."));
  Context second(ContextType::TEXT, "");
  second.set("session_id", std::string("s1"));
  second.set("channel_type", std::string("terminal"));
  ASSERT_EQ(agents->agent_reply("Please move it to Monday.", second).content, "Done.");

  auto runtime = agents->get_agent(std::string("s1"), "main");
  ASSERT_TRUE(runtime);
  auto* memory = dynamic_cast<memory::MemoryManager*>((*runtime)->memory_manager());
  ASSERT_NE(memory, nullptr);
  auto flushed = memory->flush_manager().last_flush();
  ASSERT_TRUE(flushed.valid());
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string note = read_text(root.workspace() / "memory" / (today() + ".md"));
  EXPECT_NE(note.find("\n## Trimmed Context ("), std::string::npos) << note;
  conf().erase("agent_max_context_turns");
}

}  // namespace
}  // namespace kiv::app
