/*
 * Tests for the agent runtime. They cover model-family limits, token estimates, the tool schema
 * cache, context usage, runs, step writing, history resets, system prompt building, project
 * folders, compaction and images named in the user's text. Agent tests build an Agent on the
 * fixture's scripted model and data root. They push canned replies with `model_->push`, run a
 * query, then inspect `model_->requests()` and `agent->messages()`. Each queued reply is consumed
 * by one model call, so a test pushes as many replies as the run makes calls.
 */
#include "agent/runtime/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/protocol/message_sanitizer.h"
#include "agent/protocol/step_writer.h"
#include "agent/runtime/runtime_fixtures.h"
#include "common/base64.h"
#include "common/state_dir.h"
#include "config/config.h"

namespace kiv::runtime_test {
namespace {

namespace fs = std::filesystem;
using testing_support::text_reply;
using testing_support::tool_call_reply;

// ---- families and estimates ----

TEST(FamilySpec, Table) {
  // One row of the table; `std::nullopt` means the name's family supplies no value for that limit.
  struct Case {
    const char* name;
    std::optional<int64_t> window;
    std::optional<int64_t> max_output;
  };
  // Uppercase and unseen version numbers still resolve: "GPT-10" is expected to match the limits
  // of "gpt-5.1". "o3" and the empty name resolve to no family at all.
  const Case cases[] = {
      {"gpt-4o", 128000, std::nullopt},
      {"gpt-5.1", 1000000, 128000},
      {"GPT-10", 1000000, 128000},
      {"deepseek-flash", 1000000, 384000},
      {"deepseek-chat", 64000, std::nullopt},
      {"claude-sonnet-4-5", 200000, 64000},
      {"gemini-2.5-pro", 1000000, 64000},
      {"glm-4.6", 200000, std::nullopt},
      {"qwen3.8-flash-latest", 1000000, std::nullopt},
      {"minimax-m3.1-flash", 1000000, 524288},
      {"o3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The loop shares one test body, so the trace names the model in any failure.
    SCOPED_TRACE(c.name);
    FamilySpec spec = resolve_family_spec(c.name);
    EXPECT_EQ(spec.context_window, c.window);
    EXPECT_EQ(spec.max_output_tokens, c.max_output);
  }
}

TEST(TokenEstimate, TextAndMessages) {
  // Empty text is expected to give 0, not the `+ 1` the formula below would add.
  EXPECT_EQ(estimate_text_tokens(""), 0);
  // By the formula used below, 8 ASCII bytes give 8 / 4 + 1 = 3.
  EXPECT_EQ(estimate_text_tokens("abcdefgh"), 3);
  // Each three-byte character counts 6 through its leading byte, and continuation bytes count
  // nothing: (2 * 6) / 4 + 1 = 4.
  EXPECT_EQ(estimate_text_tokens("你好"), 4);
  // Long texts are counted a word at a time: characters of every width, stray continuation bytes
  // and bytes of 0x80 and above in any position of a word count as they do one by one.
  const std::string mixed = "ab\xC3\xA9z\xE4\xBD\xA0\x80\xF0\x9F\x98\x80q\xFF\xC0\xBF";
  // Growing the text up to nine copies makes it long enough to take the word-at-a-time path. For
  // repeat 1: ascii 5 and leading 5 give (30 + 5) / 4 + 1 = 9.
  for (size_t repeat = 1; repeat <= 9; ++repeat) {
    std::string text = "x";
    for (size_t r = 0; r < repeat; ++r) text += mixed;
    // x, then per repeat: a, b, z, q (4 ASCII) and C3, E4, F0, FF, C0 (5 leading bytes).
    const auto ascii = static_cast<int64_t>(1 + 4 * repeat);
    const auto leading = static_cast<int64_t>(5 * repeat);
    EXPECT_EQ(estimate_text_tokens(text), (leading * 6 + ascii) / 4 + 1) << repeat;
  }
  // Past 2040 bytes of characters that are all non-ASCII, the lane counters start over.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "你";
  // 3000 three-byte characters are 9000 bytes, far past the restart point. The expected (18000 +
  // 1) / 4 + 1 = 4501 shows no count is lost across a restart.
  EXPECT_EQ(estimate_text_tokens(wide + "x"), (3000 * 6 + 1) / 4 + 1);
  Message message;
  message.role = "assistant";
  message.blocks = {ContentBlock::make_text("abcdefgh"), ContentBlock::make_thinking("x"),
                    ContentBlock::make_tool_use("id", "read", R"({"a":1})"),
                    ContentBlock::make_image_url("data:image/png;base64,AA")};
  // 3 + 10 + (50 + estimate of {"a":1}) + 10
  EXPECT_EQ(estimate_message_tokens(message),
            3 + 10 + 50 + estimate_text_tokens(R"({"a":1})") + 10);
  Message result;
  result.role = "user";
  result.blocks = {ContentBlock::make_tool_result("id", "abcd")};
  // The tool result is expected to weigh 32, while its text "abcd" alone estimates 4 / 4 + 1 = 2
  // by the text rule.
  EXPECT_EQ(estimate_message_tokens(result), 32);
  Message empty;
  // A message with no blocks still counts as 1.
  EXPECT_EQ(estimate_message_tokens(empty), 1);
}

// The cached schema records follow the tool list: a tool added, removed or replaced, or one that
// describes itself differently, gives the records a fresh build gives.
TEST(ToolSchemaCache, AChangedToolSetGivesNewSchemas) {
  ToolSchemaCache cache;
  // Compares the cache against a fresh build field by field, then checks the cached token count.
  // An empty tool list must cost 0 tokens rather than the estimate of an empty serialized list.
  const auto expect_fresh = [&cache](const std::vector<ToolPtr>& tools) {
    const std::vector<ToolSchema> fresh = build_tools_schema(tools);
    const std::vector<ToolSchema> cached = cache.schemas(tools);
    ASSERT_EQ(cached.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(cached[i].name, fresh[i].name);
      EXPECT_EQ(cached[i].description, fresh[i].description);
      EXPECT_EQ(cached[i].input_schema_json, fresh[i].input_schema_json);
    }
    const int64_t tokens =
        fresh.empty() ? 0 : estimate_text_tokens(tools_schema_json(fresh));
    EXPECT_EQ(cache.tokens(tools), tokens);
  };
  auto echo = echo_tool("echo");
  auto read = echo_tool("read");
  expect_fresh({echo});
  // The same list twice checks that a cache hit returns the same records as the first build.
  expect_fresh({echo});
  expect_fresh({echo, read});  // a tool added (an MCP reload publishing one)
  expect_fresh({read});        // one removed
  expect_fresh({});
  expect_fresh({read, echo});  // another order
  // Same name as `read` but a new parameter schema, so a cache keyed only on names would return
  // stale records.
  auto replaced = std::make_shared<FnTool>(
      "read", [](const json&, FnTool&) { return ToolResult::success(""); }, false,
      R"({"type":"object","properties":{"path":{"type":"string"}}})");
  expect_fresh({replaced, echo});  // same name, new parameters
  // The description changes on the same object, so the cache has to notice content, not just
  // pointer identity.
  replaced->set_description("reads a file in another folder");
  expect_fresh({replaced, echo});  // the same tool now describes itself differently
}

// A scripted model that also reports catalog metadata, with a 32000-token window and nothing else
// set.
class TestCatalogModel : public testing_support::ScriptedModel, public ModelCatalogSource {
 public:
  explicit TestCatalogModel(std::string name) : ScriptedModel(std::move(name)) {}
  Result<CatalogModelMeta> catalog_model_meta() const override {
    CatalogModelMeta meta;
    meta.context_window = 32000;
    return meta;
  }
};

class AgentTest : public RuntimeTest {
 protected:
  // Skills are off and the workspace comes from the fixture's data root. The stored prompt "base
  // prompt" lets a test tell it apart from the rebuilt prompt.
  std::shared_ptr<Agent> make_agent(std::vector<ToolPtr> tools = {}) {
    AgentOptions options;
    options.system_prompt = "base prompt";
    options.model = model_;
    options.tools = std::move(tools);
    options.workspace_dir = data_root_.workspace().string();
    options.enable_skills = false;
    return Agent::create(std::move(options));
  }
};

TEST_F(AgentTest, ContextWindowFromCatalogThenFamily) {
  auto agent = make_agent();
  EXPECT_EQ(agent->model_context_window(), 128000);  // "scripted-model": no family
  AgentOptions options;
  // The name "gpt-5" would resolve to a family, but the catalog's 32000 is expected to win.
  options.model = std::make_shared<TestCatalogModel>("gpt-5");
  options.enable_skills = false;
  auto catalog_agent = Agent::create(std::move(options));
  EXPECT_EQ(catalog_agent->model_context_window(), 32000);
  // 6400 is a fifth of the 32000 window.
  EXPECT_EQ(catalog_agent->output_reserve_tokens(), 6400);
}

TEST_F(AgentTest, ContextUsageScalesToRealPromptTokens) {
  auto agent = make_agent({echo_tool()});
  agent->set_messages(
      {make_user_text_message("a question"), make_plain_message("assistant", "an answer")});
  ContextUsage estimated = agent->get_context_usage();
  EXPECT_TRUE(estimated.estimated);
  EXPECT_EQ(estimated.used, estimated.system + estimated.tools + estimated.history);
  EXPECT_GT(estimated.tools, 0);
  EXPECT_EQ(estimated.messages, 2);
  // Before any real usage exists, every figure is an estimate, and the free space is simply the
  // limit minus the used tokens.
  EXPECT_EQ(estimated.free, estimated.limit - estimated.used);

  const int64_t real = 2 * estimated.used;
  // Real prompt tokens are set to twice the estimate. The second field records the history
  // estimate at the time of that call, so later calls can tell whether the history moved.
  agent->set_last_usage(LastUsage{Usage{real, 10, real + 10, 0, 0, 1}, estimated.history});
  ContextUsage scaled = agent->get_context_usage();
  EXPECT_FALSE(scaled.estimated);
  EXPECT_EQ(scaled.used, real);
  EXPECT_EQ(scaled.system, 2 * estimated.system);
  EXPECT_EQ(scaled.tools, 2 * estimated.tools);
  // System and tool parts scale by the ratio 2. History takes whatever remains of the real total,
  // so the parts still add up exactly.
  EXPECT_EQ(scaled.history, real - scaled.system - scaled.tools);

  // The history changed by more than 15% since that call: estimates again.
  agent->set_messages({make_user_text_message(std::string(400, 'q'))});
  EXPECT_TRUE(agent->get_context_usage().estimated);
}

TEST_F(AgentTest, RunStreamKeepsTheNewMessages) {
  auto agent = make_agent();
  agent->set_messages({make_user_text_message("earlier"), make_plain_message("assistant", "ok")});
  model_->push(text_reply({"answer"}));
  AgentRunOptions run;
  AgentStreamExecutor* seen = nullptr;
  run.on_executor = [&](const std::shared_ptr<AgentStreamExecutor>& executor) {
    seen = executor.get();
  };
  // The two stored messages plus the query and the answer make four. Only the last two belong to
  // this run.
  auto answer = agent->run_stream("now", run);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "answer");
  // The executor handed to `on_executor` is the same one the agent keeps afterwards.
  EXPECT_EQ(seen, agent->stream_executor().get());
  EXPECT_EQ(agent->messages().size(), 4u);
  MessageList added = agent->last_run_new_messages();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(text_of(*added[0]), "now");
  EXPECT_EQ(text_of(*added[1]), "answer");
  // The request carried the rebuilt prompt, not the stored one.
  EXPECT_NE(model_->requests().front().system, "base prompt");
}

TEST_F(AgentTest, StepWriterFollowsTheRun) {
  auto agent = make_agent({echo_tool()});
  std::vector<MessageList> chunks;
  // Each chunk the writer emits is collected so the test can count how the run was split.
  StepWriter writer([&](const MessageList& chunk) -> Result<void> {
    chunks.push_back(chunk);
    return {};
  });
  // Two model calls: a tool call to the echo tool, then a text answer whose stream ends with a
  // usage chunk.
  model_->push(tool_call_reply("c1", "echo", "{}"));
  testing_support::ScriptedReply answer = text_reply({"done"});
  answer.chunks.push_back(testing_support::usage_chunk(Usage{100, 5, 105, 0, 0, 0}));
  model_->push(std::move(answer));
  AgentRunOptions run;
  run.on_executor = [&](const std::shared_ptr<AgentStreamExecutor>& executor) {
    writer.bind(executor.get());
  };
  run.on_event = [&](const RunEvent& event) {
    // Each `turn_end` closes a step, so the tool-call turn becomes its own chunk.
    if (event.type == "turn_end") writer.step();
  };
  ASSERT_TRUE(agent->run_stream("go", run));
  // `finish` receives the run's new messages and emits whatever no step has written yet, here the
  // closing answer.
  writer.finish(agent->last_run_new_messages());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 3u);  // query, tool call, results
  ASSERT_EQ(chunks[1].size(), 1u);  // the closing answer, with the run's usage
  EXPECT_FALSE(chunks[1][0]->extras.usage_json.empty());
}

TEST_F(AgentTest, ClearHistoryStartsEmptyAndNoModelFails) {
  auto agent = make_agent();
  agent->set_messages({make_user_text_message("old")});
  model_->push(text_reply({"fresh"}));
  AgentRunOptions run;
  run.clear_history = true;
  ASSERT_TRUE(agent->run_stream("new", run));
  // With `clear_history`, the stored "old" message is dropped and the request carries only the new
  // query.
  EXPECT_EQ(model_->requests().front().messages.size(), 1u);

  AgentOptions options;
  options.enable_skills = false;
  // No model is set in these options, so the run must fail before any request is made.
  auto no_model = Agent::create(std::move(options));
  auto failed = no_model->run_stream("hi");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No model available for agent");
}

TEST_F(AgentTest, ContextResetEmptiesTheHistory) {
  auto agent = make_agent();
  agent->set_messages({make_user_text_message("old"), make_plain_message("assistant", "ok")});
  // A 400 reply naming a tool-call id mismatch is expected to wipe the whole history, including
  // the earlier messages.
  model_->push(testing_support::error_reply("tool_call_id mismatch", 400));
  auto failed = agent->run_stream("go");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(agent->messages().empty());

  agent->set_messages({make_user_text_message("old")});
  // A 401 is not that case, so the history is kept and grows.
  model_->push(testing_support::error_reply("invalid api key", 401));
  ASSERT_FALSE(agent->run_stream("go"));
  // Any other failure keeps the run's question, closed by the failure note, for the next run.
  const MessageList kept = agent->messages();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(text_of(*kept[1]), "go");
  EXPECT_TRUE(text_of(*kept[2]).starts_with("_(The reply failed: ")) << text_of(*kept[2]);
  const MessageList added = agent->last_run_new_messages();
  ASSERT_EQ(added.size(), 2u);
  // `added[0]` and `kept[1]` compare as the same pointer, meaning the new messages are the very
  // objects stored in the history.
  EXPECT_EQ(added[0], kept[1]);
}

TEST_F(AgentTest, FullSystemPromptUsesWorkspaceFilesAndSuffix) {
  testing_support::write_text(data_root_.workspace() / "AGENT.md",
                              "# Agent\n\nI am Zed, a careful helper for the test suite.\n");
  auto agent = make_agent({echo_tool()});
  agent->set_extra_system_suffix("BRIEF: do the thing");
  std::string prompt = agent->get_full_system_prompt();
  EXPECT_NE(prompt.find("careful helper"), std::string::npos);
  EXPECT_NE(prompt.find("echo"), std::string::npos);
  // The suffix comes last, after one blank line. The workspace AGENT.md text and the tool names
  // appear earlier in the prompt.
  EXPECT_TRUE(prompt.ends_with("\n\nBRIEF: do the thing"));
}

// The prompt of one turn is kept for the next: every change of what it is built from still shows
// in the very next prompt.
TEST_F(AgentTest, FullSystemPromptShowsEveryChangeInTheNextTurn) {
  const fs::path agent_file = data_root_.workspace() / "AGENT.md";
  testing_support::write_text(agent_file, "# Agent\n\nI am Zed, a careful helper.\n");
  // The file's time is set back an hour, so the rewrite below surely carries a later modification
  // time than the one the first build saw.
  fs::last_write_time(agent_file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // A knowledge index in the workspace adds a "Knowledge" section to the prompt.
  testing_support::write_text(data_root_.workspace() / "knowledge" / "index.md", "- [A](a.md)");
  auto agent = make_agent({echo_tool()});
  const std::string first = agent->get_full_system_prompt();
  EXPECT_NE(first.find("Knowledge"), std::string::npos);
  // Nothing changed between the two calls, so the second prompt must be identical.
  EXPECT_EQ(agent->get_full_system_prompt(), first);

  testing_support::write_text(agent_file, "# Agent\n\nI am Zed, a patient helper.\n");
  const std::string edited = agent->get_full_system_prompt();
  EXPECT_NE(edited.find("patient helper"), std::string::npos);
  EXPECT_EQ(edited.find("careful helper"), std::string::npos);

  // A tool added after creation must appear in the next prompt's tool list as "- ping".
  agent->add_tools({echo_tool("ping")});
  EXPECT_NE(agent->get_full_system_prompt().find("- ping"), std::string::npos);

  // Switching knowledge off in the configuration removes the section even though the index file
  // still exists.
  conf().set("knowledge", false);
  EXPECT_EQ(agent->get_full_system_prompt().find("Knowledge"), std::string::npos);

  EXPECT_EQ(agent->apply_permission_mode("ro"), "read-only");
  const std::string read_only = agent->get_full_system_prompt();
  // Clearing the mode must change the prompt again, so the mode is part of what the prompt is
  // built from.
  agent->apply_permission_mode(std::nullopt);
  EXPECT_NE(agent->get_full_system_prompt(), read_only);
}

TEST_F(AgentTest, ProjectFolderAndPermissionMode) {
  auto tool = echo_tool();
  auto agent = make_agent({tool});
  const fs::path project = data_root_.root() / "project";
  fs::create_directories(project);
  // The folder is canonicalized. The agent's working directory, the tool's own `cwd` and the
  // tool's config "cwd" all take that path.
  auto applied = agent->apply_project_dir(project.string());
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(agent->effective_cwd(), fs::canonical(project).string());
  EXPECT_EQ(tool->cwd(), agent->effective_cwd());
  EXPECT_EQ(tool->config().value("cwd", ""), agent->effective_cwd());
  // Write roots are the project folder first, then the workspace.
  EXPECT_EQ(agent->write_roots(),
            (std::vector<std::string>{agent->effective_cwd(), data_root_.workspace().string()}));
  // The workspace itself counts as no project folder.
  EXPECT_FALSE(agent->apply_project_dir(data_root_.workspace().string()).has_value());
  // Applying the workspace returns no value and moves the tools back to the workspace.
  EXPECT_EQ(tool->cwd(), data_root_.workspace().string());

  // With no mode applied, the effective mode is "full-access". "ro" is normalized to "read-only",
  // and clearing it returns no value.
  EXPECT_EQ(agent->effective_permission_mode(), "full-access");
  EXPECT_EQ(agent->apply_permission_mode("ro"), "read-only");
  EXPECT_EQ(agent->effective_permission_mode(), "read-only");
  EXPECT_FALSE(agent->apply_permission_mode(std::nullopt).has_value());
}

TEST_F(AgentTest, ProtectedPathsNameConfigurationAndWorkspaceFiles) {
  auto agent = make_agent();
  auto paths = agent->protected_paths();
  auto has_suffix = [&](const std::string& suffix) {
    for (const auto& p : paths) {
      if (p.ends_with(suffix)) return true;
    }
    return false;
  };
  // Both files under the configuration folder and files inside the workspace are protected.
  EXPECT_TRUE(has_suffix("/config.json"));
  EXPECT_TRUE(has_suffix("/session_prefs.json"));
  EXPECT_TRUE(has_suffix("/projects.json"));
  EXPECT_TRUE(has_suffix("workspace/mcp.json"));
  EXPECT_TRUE(has_suffix("workspace/.env"));
}

// ---- compaction ----

class ScriptedMemory : public AgentMemory {
 public:
  bool flush_memory(const MessageList&, const std::optional<std::string>&, std::string_view, int,
                    ContextSummaryCallback) override {
    return false;
  }
  bool has_flush_manager() const override { return true; }
  std::optional<std::string> summarize_messages(const MessageList& messages, int) override {
    summarized = messages.size();
    if (during_summary) during_summary();
    return summary;
  }
  bool write_daily_summary(const std::string& text, const std::optional<std::string>&,
                           std::string_view reason) override {
    written = text + "|" + std::string(reason);
    return true;
  }
  std::optional<std::string> summary;
  std::function<void()> during_summary;
  size_t summarized = 0;
  std::string written;
};

// Builds `count` turns of q1/a1, q2/a2 and so on, which is 2 * count messages.
MessageList turns(int count) {
  MessageList out;
  for (int i = 1; i <= count; ++i) {
    out.push_back(make_user_text_message("q" + std::to_string(i)));
    out.push_back(make_message("assistant", {ContentBlock::make_text("a" + std::to_string(i))}));
  }
  return out;
}

TEST_F(AgentTest, CompactNothingToCompact) {
  auto agent = make_agent();
  agent->set_messages(turns(2));
  // Two turns are too few to compact, so the counts before and after stay at 4.
  CompactionResult result = agent->compact_context();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reason, "nothing_to_compact");
  EXPECT_EQ(result.before, 4);
  EXPECT_EQ(result.after, 4);
}

TEST_F(AgentTest, CompactWithPlainSummary) {
  auto agent = make_agent();
  agent->set_messages(turns(4));
  agent->set_last_usage(LastUsage{Usage{100, 1, 101, 0, 0, 1}, 10});
  // With 4 turns and 2 kept, 2 turns are compacted. The summary is folded into the first kept
  // question "q3", giving summary+q3, a3, q4, a4 = 4 messages.
  CompactionResult result = agent->compact_context(2);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.reason, "compacted");
  EXPECT_EQ(result.compacted_turns, 2);
  EXPECT_EQ(result.before, 8);
  EXPECT_EQ(result.after, 4);
  MessageList history = agent->messages();
  EXPECT_EQ(text_of(*history[0]), build_compaction_summary_text(
                                      "user: q1\nassistant: a1\nuser: q2\nassistant: a2", 2, "q3"));
  // The recorded usage no longer describes the shortened history, so compaction clears it.
  EXPECT_FALSE(agent->last_usage().has_value());
}

TEST_F(AgentTest, CompactWithModelSummaryAndAChangedHistory) {
  auto memory = std::make_shared<ScriptedMemory>();
  memory->summary = "they talked";
  AgentOptions options;
  options.model = model_;
  options.memory_manager = memory;
  options.enable_skills = false;
  auto agent = Agent::create(std::move(options));
  agent->set_messages(turns(3));
  // With 3 turns and 1 kept, the first 4 messages go to the memory summarizer, and its text is
  // written as a daily summary with the reason "trim".
  CompactionResult result = agent->compact_context(1);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(memory->summarized, 4u);
  EXPECT_EQ(memory->written, "they talked|trim");
  EXPECT_EQ(text_of(*agent->messages()[0]), build_compaction_summary_text("they talked", 2, "q3"));

  // A run stored a trimmed history while the summary was being written: nothing changes.
  agent->set_messages(turns(3));
  // The history is replaced mid-summary by a shorter one, so the summary no longer matches and
  // compaction leaves the new history of 4 messages alone.
  memory->during_summary = [&] { agent->set_messages(turns(2)); };
  CompactionResult changed = agent->compact_context(1);
  EXPECT_FALSE(changed.ok);
  EXPECT_EQ(changed.reason, "history_changed");
  EXPECT_EQ(agent->messages().size(), 4u);

  // Messages appended meanwhile follow the compacted history.
  agent->set_messages(turns(3));
  // Only an appended message arrives during the summary. The result is summary+q3, a3, then
  // "late": 3 messages.
  memory->during_summary = [&] {
    MessageList grown = agent->messages();
    grown.push_back(make_user_text_message("late"));
    agent->set_messages(grown);
  };
  CompactionResult appended = agent->compact_context(1);
  EXPECT_TRUE(appended.ok);
  MessageList history = agent->messages();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(text_of(*history.back()), "late");
}

// ---- pictures of the user's message ----

class VisionTool : public ClonableTool<VisionTool> {
 public:
  VisionTool() {
    set_name("vision");
    set_params_json(R"({"type":"object","properties":{"image":{"type":"string"}}})");
  }
  // The tool reports that it runs on the main model.
  std::optional<bool> runs_on_main_model() override { return true; }
  ToolResult execute(const nlohmann::json&) override { return ToolResult::success("seen"); }
};

// Base64 text decoded at the start of the test below and written as the image files.
constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

TEST_F(AgentTest, PictureMarkersAttachOnlyChannelImages) {
  auto tmp = tmp_dir();
  ASSERT_TRUE(tmp);
  const std::string png = *decode_base64(kOnePixelPng);
  testing_support::write_text(*tmp / "photo.png", png);
  testing_support::write_text(*tmp / "fake.png", "not an image");
  testing_support::write_text(data_root_.root() / "outside.png", png);
  auto agent = make_agent({std::make_shared<VisionTool>()});
  model_->push(text_reply({"a cat"}));
  // Four markers: a real PNG in the temporary folder, a non-image file there, the same PNG outside
  // it (quoted), and a system file. Only the first is expected to become an image block.
  const std::string text = "look [图片: " + (*tmp / "photo.png").string() +
                           "] [Image: " + (*tmp / "fake.png").string() + "] [Image: '" +
                           (data_root_.root() / "outside.png").string() + "'] [图片: /etc/passwd]";
  ASSERT_TRUE(agent->run_stream(text));
  auto request = model_->requests().front();
  const Message& sent = request.messages.back();
  int images = 0;
  for (const auto& block : sent.blocks) {
    if (block.type == BlockType::kImageUrl) {
      ++images;
      // The attached image travels as a PNG data URL.
      EXPECT_EQ(block.text.rfind("data:image/png;base64,", 0), 0u);
    }
  }
  EXPECT_EQ(images, 1);
  // The stored history holds the reference text only.
  for (const auto& message : agent->messages()) {
    for (const auto& block : message->blocks) EXPECT_NE(block.type, BlockType::kImageUrl);
  }
  // The first stored message is still the plain text naming the file, with no image data.
  EXPECT_NE(text_of(*agent->messages().front()).find("photo.png"), std::string::npos);
}

}  // namespace
}  // namespace kiv::runtime_test
