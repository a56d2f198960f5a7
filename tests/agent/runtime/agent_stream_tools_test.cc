#include "agent/runtime/agent_stream_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/permission/policy.h"
#include "agent/runtime/runtime_fixtures.h"
#include "common/log.h"
#include "common/utf8.h"

namespace kiv::runtime_test {
namespace {

using testing_support::finish_chunk;
using testing_support::ScriptedReply;
using testing_support::text_reply;
using testing_support::tool_call_chunk;
using testing_support::tool_call_reply;

using ToolExecutionTest = RuntimeTest;

// The tool_result blocks of the first user message after the first assistant message.
std::vector<ContentBlock> first_step_results(const MessageList& history) {
  for (size_t i = 1; i < history.size(); ++i) {
    if (history[i]->role == "user" && has_tool_result(*history[i])) return results_of(*history[i]);
  }
  return {};
}

// A latch that never waits longer than its time-out.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ---- bad input from the model ----

struct BadInputCase {
  const char* name;
  ScriptedReply reply;
  std::string expected_prefix;
  bool tool_events;
};

TEST_F(ToolExecutionTest, BadInputFromTheModelEndsInErrorResults) {
  ScriptedReply no_id;
  no_id.chunks = {tool_call_chunk(0, "", "echo", R"({"x":1})"), finish_chunk("tool_calls")};
  std::vector<BadInputCase> cases = {
      {"not json", tool_call_reply("c1", "echo", "{x: 1}"),
       "Error: Invalid JSON in tool arguments: ", false},
      {"cut off", tool_call_reply("c1", "echo", R"({"x": )"),
       "Error: Your tool call was cut off by arguments ending mid-JSON", false},
      {"unknown tool", tool_call_reply("c1", "nope", "{}"),
       "Error: Tool 'nope' not found. Available tools: ['echo']", true},
      {"empty name", tool_call_reply("c1", "", "{}"), "Error: Tool '' not found.", true},
      {"no id", no_id, R"(echo:{"x":1})", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = std::make_shared<testing_support::ScriptedModel>();
    log_.clear();
    model_->push(c.reply);
    model_->push(text_reply({"ok"}));
    auto exec = executor({echo_tool()});
    auto answer = exec->run_stream("go");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "ok");
    auto results = first_step_results(exec->messages());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text.rfind(c.expected_prefix, 0), 0u) << results[0].text;
    EXPECT_FALSE(results[0].tool_use_id.empty());
    EXPECT_EQ(log_.of("tool_execution_start").size(), c.tool_events ? 1u : 0u);
  }
}

TEST_F(ToolExecutionTest, WriteWithoutArgumentsNamesTheRequiredOnesAndAdvises) {
  auto write = std::make_shared<FnTool>(
      "write", [](const json&, FnTool&) { return ToolResult::success("wrote"); }, false,
      R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})");
  model_->push(tool_call_reply("c1", "write", ""));
  model_->push(text_reply({"ok"}));
  auto exec = executor({write});
  ASSERT_TRUE(exec->run_stream("go"));
  auto results = first_step_results(exec->messages());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "Error: " + missing_arguments_text("write", {"path", "content"}));
  EXPECT_NE(results[0].text.find("It requires: path, content."), std::string::npos);
  EXPECT_NE(results[0].text.find(kSplitWriteAdvice), std::string::npos);
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(write->calls(), 0);
  EXPECT_TRUE(log_.of("tool_execution_start").empty());
}

TEST_F(ToolExecutionTest, ResultOfSixtyThousandCharactersIsCapped) {
  auto big = std::make_shared<FnTool>(
      "big", [](const json&, FnTool&) { return ToolResult::success(std::string(60000, 'a')); });
  model_->push(tool_call_reply("c1", "big", "{}"));
  model_->push(text_reply({"ok"}));
  auto exec = executor({big});
  ASSERT_TRUE(exec->run_stream("go"));
  auto results = first_step_results(exec->messages());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text,
            std::string(50000, 'a') +
                "\n\n[Output truncated: 60000 chars total, showing first 50000 chars]");
}

// run.log names a tool, its time and the size of its result, never the result (keys, files the
// agent read); what is logged of a call passes through the masking.
TEST(ToolRunLog, NamesTheToolAndSizeNotTheResult) {
  struct RestoreLogOutputs {
    ~RestoreLogOutputs() { log::reset_outputs(); }
  } restore;
  testing_support::TempDataRoot root;
  log::reset_outputs();
  const std::string result = "OPENAI_API_KEY=sk-from-a-file-0123\nweb_password: hunter2221";
  auto reader = std::make_shared<FnTool>(
      "read", [&](const json&, FnTool&) { return ToolResult::success(result); }, false,
      R"({"type":"object","properties":{"path":{"type":"string"},"password":{"type":"string"}}})");
  auto model = std::make_shared<testing_support::ScriptedModel>();
  model->push(tool_call_reply(
      "c1", "read", R"({"path":"https://u:pw@h.test/x?token=abc","password":"hunter2221"})"));
  model->push(text_reply({"done"}));
  AgentStreamOptions options;
  options.model = model;
  options.system_prompt = "You are a test agent.";
  options.tools = {reader};
  options.cancel_event = std::make_shared<CancelEvent>();
  options.model_call_settings.sleep = [](std::chrono::milliseconds) {};
  AgentStreamExecutor exec(std::move(options));
  ASSERT_TRUE(exec.run_stream("go"));
  log::flush();

  const std::string run_log = testing_support::read_text(root.root() / "run.log");
  for (const char* leak : {"sk-from-a-file", "hunter2221", "hun*****221", "u:pw@", "token=abc"}) {
    EXPECT_EQ(run_log.find(leak), std::string::npos) << leak << "\n" << run_log;
  }
  EXPECT_NE(run_log.find("✅ read ("), std::string::npos) << run_log;
  EXPECT_NE(run_log.find("s, " + std::to_string(utf8::length(result)) + " chars)"),
            std::string::npos)
      << run_log;
  // The masking runs a parameter's value up to the next blank, the comma included.
  EXPECT_NE(run_log.find("read(path=https://u:*****@h.test/x?token=*** password=***)"),
            std::string::npos)
      << run_log;
}

TEST(ToolResultCap, CountsCodePoints) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "汉";
  EXPECT_EQ(cap_tool_result(text, "t"), text);
  std::string longer = text + "汉";
  std::string capped = cap_tool_result(longer, "t");
  EXPECT_EQ(capped.rfind(text + "\n\n[Output truncated: 50001 chars total", 0), 0u);
}

TEST(ToolResultText, Forms) {
  EXPECT_EQ(tool_result_text({"error", "", false, 0, std::nullopt}), "Error: Unknown error");
  EXPECT_EQ(tool_result_text({"error", "boom", false, 0, std::nullopt}), "Error: boom");
  EXPECT_EQ(tool_result_text({"success", "plain", false, 0, std::nullopt}), "plain");
  EXPECT_EQ(tool_result_text({"success", R"({"a":"é"})", true, 0, std::nullopt}), R"({"a":"é"})");
  EXPECT_EQ(tool_result_text({"success", "[1,2]", true, 0.5, std::nullopt}),
            R"({"execution_time":0.5,"result":[1,2],"status":"success"})");
}

// ---- the loop guard ----

TEST(LoopGuard, Thresholds) {
  ToolFailureHistory history;
  for (int i = 0; i < 5; ++i) history.record("read", "h1", true);
  LoopGuardDecision identical = history.check("read", "h1");
  EXPECT_TRUE(identical.stop);
  EXPECT_FALSE(identical.critical);
  EXPECT_NE(identical.reason.find("使用相同参数已被调用 5 次"), std::string::npos);
  EXPECT_FALSE(history.check("read", "h2").stop);

  ToolFailureHistory failures;
  for (int i = 0; i < 3; ++i) failures.record("read", "h1", false);
  LoopGuardDecision same_failures = failures.check("read", "h1");
  EXPECT_TRUE(same_failures.stop);
  EXPECT_NE(same_failures.reason.find("使用相同参数连续失败 3 次"), std::string::npos);

  ToolFailureHistory varied;
  for (int i = 0; i < 6; ++i) varied.record("bash", "h" + std::to_string(i), false);
  LoopGuardDecision six = varied.check("bash", "new");
  EXPECT_TRUE(six.stop);
  EXPECT_FALSE(six.critical);
  EXPECT_NE(six.reason.find("连续失败 6 次（使用不同参数）"), std::string::npos);
  varied.record("bash", "h6", false);
  varied.record("bash", "h7", false);
  LoopGuardDecision eight = varied.check("bash", "new");
  EXPECT_TRUE(eight.stop);
  EXPECT_TRUE(eight.critical);
  EXPECT_EQ(eight.reason, loop_guard_critical_text());
  // A success of the tool ends the count.
  varied.record("bash", "h8", true);
  EXPECT_FALSE(varied.check("bash", "new").stop);
}

TEST(LoopGuard, HistoryKeepsTheNewestFifty) {
  ToolFailureHistory history;
  for (int i = 0; i < 60; ++i) history.record("t", std::to_string(i), true);
  auto entries = history.entries();
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front().args_hash, "10");
}

TEST(ToolArgsHash, CanonicalAndShort) {
  EXPECT_EQ(tool_args_hash(json::parse(R"({"b":1,"a":"é"})")),
            tool_args_hash(json::parse(R"({"a":"é","b":1})")));
  EXPECT_NE(tool_args_hash(json::parse(R"({"a":1})")), tool_args_hash(json::parse(R"({"a":2})")));
  EXPECT_EQ(tool_args_hash(json::object()).size(), 8u);
}

TEST_F(ToolExecutionTest, SixthIdenticalCallIsRefusedAndRecorded) {
  for (int i = 0; i < 6; ++i)
    model_->push(tool_call_reply("c" + std::to_string(i), "echo", R"({"x":1})"));
  model_->push(text_reply({"stopped"}));
  auto tool = echo_tool();
  auto exec = executor({tool});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "stopped");
  EXPECT_EQ(tool->calls(), 5);
  // The sixth step's result message is the last user message with results.
  const MessageList& history = exec->messages();
  const Message* last_results = nullptr;
  for (const auto& m : history) {
    if (m->role == "user" && has_tool_result(*m)) last_results = m.get();
  }
  ASSERT_NE(last_results, nullptr);
  auto results = results_of(*last_results);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].text.find("使用相同参数已被调用 5 次"), std::string::npos);
  EXPECT_NE(results[0].text.find("当前方法行不通"), std::string::npos);
  EXPECT_TRUE(results[0].is_error);
}

TEST_F(ToolExecutionTest, EightFailuresOfOneToolEndTheRunWithTheCriticalText) {
  auto failing = std::make_shared<FnTool>(
      "flaky", [](const json&, FnTool&) { return ToolResult::fail("nope"); });
  for (int i = 0; i < 9; ++i) {
    model_->push(
        tool_call_reply("c" + std::to_string(i), "flaky", "{\"x\":" + std::to_string(i) + "}"));
  }
  auto exec = executor({failing});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, strip_whitespace(loop_guard_critical_text()));
  // Six ran; the seventh and eighth were refused (refusals count); the ninth is critical.
  EXPECT_EQ(failing->calls(), 6);
  EXPECT_EQ(model_->call_count(), 9u);
  auto ends = log_.of("turn_end");
  EXPECT_EQ(ends.size(), 8u);
  EXPECT_EQ(log_.types().back(), "agent_end");
}

// A model that keeps sending one identical call: the refusals count as failures of that
// call, so they grow into the critical stop instead of running until the step limit.
struct RepeatedCallCase {
  const char* name;
  bool tool_succeeds;
  int tool_runs;        // calls that reached the tool before the guard refused
  size_t model_calls;   // the last one is answered by the critical stop
};

class RepeatedIdenticalCallTest : public RuntimeTest,
                                  public testing::WithParamInterface<RepeatedCallCase> {};

TEST_P(RepeatedIdenticalCallTest, RefusalsGrowIntoTheCriticalStop) {
  const RepeatedCallCase& c = GetParam();
  bool succeeds = c.tool_succeeds;
  auto tool = std::make_shared<FnTool>("same", [succeeds](const json&, FnTool&) {
    return succeeds ? ToolResult::success("fine") : ToolResult::fail("nope");
  });
  for (int i = 0; i < 40; ++i)
    model_->push(tool_call_reply("c" + std::to_string(i), "same", R"({"x":1})"));
  auto exec = executor({tool}, 100);
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, strip_whitespace(loop_guard_critical_text()));
  EXPECT_EQ(tool->calls(), c.tool_runs);
  EXPECT_EQ(model_->call_count(), c.model_calls);
  EXPECT_EQ(log_.types().back(), "agent_end");
}

INSTANTIATE_TEST_SUITE_P(
    LoopGuard, RepeatedIdenticalCallTest,
    testing::Values(
        // Three failures run, five refusals follow; the ninth call is the eighth failure in a row.
        RepeatedCallCase{"FailingCall", false, 3, 9u},
        // Five successes run, eight refusals follow; the fourteenth call is critical.
        RepeatedCallCase{"SucceedingCall", true, 5, 14u}),
    [](const testing::TestParamInfo<RepeatedCallCase>& info) { return info.param.name; });

TEST_F(ToolExecutionTest, LoopHintReachesExactlyOneRequest) {
  for (int i = 0; i < 3; ++i)
    model_->push(tool_call_reply("c" + std::to_string(i), "echo", R"({"q":"same"})"));
  model_->push(text_reply({"final"}));
  auto exec = executor({echo_tool()});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 4u);
  auto has_hint = [](const std::vector<Message>& messages) {
    for (const auto& m : messages) {
      if (text_of(m) == loop_hint_text()) return true;
    }
    return false;
  };
  EXPECT_FALSE(has_hint(requests[0].messages));
  EXPECT_FALSE(has_hint(requests[1].messages));
  EXPECT_FALSE(has_hint(requests[2].messages));
  EXPECT_TRUE(has_hint(requests[3].messages));
  for (const auto& m : exec->messages()) EXPECT_NE(text_of(*m), loop_hint_text());
}

// ---- permission ----

TEST_F(ToolExecutionTest, PermissionRefusalEmitsStartAndEndAndIsNotRecorded) {
  AgentOptions agent_options;
  agent_options.model = model_;
  agent_options.workspace_dir = data_root_.workspace().string();
  agent_options.enable_skills = false;
  auto write = std::make_shared<FnTool>(
      "write", [](const json&, FnTool&) { return ToolResult::success("wrote"); }, false,
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  agent_options.tools = {write};
  auto agent = Agent::create(agent_options);
  agent->apply_permission_mode("read-only");
  model_->push(tool_call_reply("c1", "write", R"({"path":"notes.md","content":"x"})"));
  model_->push(text_reply({"could not write"}));
  AgentRunOptions run;
  run.on_event = log_.callback();
  auto answer = agent->run_stream("write notes", run);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(write->calls(), 0);
  auto ends = log_.of("tool_execution_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["permission_denied"], true);
  EXPECT_EQ(ends[0]["permission_mode"], "read-only");
  EXPECT_EQ(ends[0]["status"], "error");
  EXPECT_EQ(log_.of("tool_execution_start").size(), 1u);
  auto results = first_step_results(agent->messages());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(results[0].text.rfind("Error: ", 0), 0u);
}

// ---- parallel calls ----

TEST_F(ToolExecutionTest, ParallelSafeCallsRunTogetherBeforeTheOthers) {
  auto both_started = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto order = std::make_shared<std::vector<std::string>>();
  auto order_mu = std::make_shared<std::mutex>();
  auto fetch = std::make_shared<FnTool>(
      "fetch",
      [=](const json& args, FnTool&) {
        if (++*started == 2) both_started->open();
        // Each call waits for the other: only calls running at the same time get past this.
        bool together = both_started->wait();
        std::lock_guard<std::mutex> lock(*order_mu);
        order->push_back("fetch");
        return ToolResult::success(std::string(together ? "together:" : "alone:") + args.dump());
      },
      /*parallel=*/true);
  auto slow = std::make_shared<FnTool>("note", [=](const json&, FnTool&) {
    std::lock_guard<std::mutex> lock(*order_mu);
    order->push_back("note");
    return ToolResult::success("noted");
  });
  ScriptedReply reply;
  reply.chunks = {tool_call_chunk(0, "a", "fetch", R"({"u":1})"),
                  tool_call_chunk(1, "b", "note", "{}"),
                  tool_call_chunk(2, "c", "fetch", R"({"u":2})"), finish_chunk("tool_calls")};
  model_->push(std::move(reply));
  model_->push(text_reply({"ok"}));
  auto exec = executor({fetch, slow});
  ASSERT_TRUE(exec->run_stream("go"));
  auto results = first_step_results(exec->messages());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].tool_use_id, "a");
  EXPECT_EQ(results[0].text, R"(together:{"u":1})");
  EXPECT_EQ(results[1].tool_use_id, "b");
  EXPECT_EQ(results[1].text, "noted");
  EXPECT_EQ(results[2].text, R"(together:{"u":2})");
  EXPECT_EQ(*order, (std::vector<std::string>{"fetch", "fetch", "note"}));
  EXPECT_EQ(fetch->calls(), 2);
}

TEST_F(ToolExecutionTest, SingleParallelSafeCallRunsInOrder) {
  auto fetch = echo_tool("fetch", /*parallel=*/true);
  model_->push(tool_call_reply("a", "fetch", "{}"));
  model_->push(text_reply({"ok"}));
  auto exec = executor({fetch});
  ASSERT_TRUE(exec->run_stream("go"));
  EXPECT_EQ(first_step_results(exec->messages()).size(), 1u);
}

TEST_F(ToolExecutionTest, CancellationAbandonsAStuckParallelCall) {
  auto release = std::make_shared<Gate>();
  auto finished = std::make_shared<Gate>();
  auto late_events = std::make_shared<std::atomic<int>>(0);
  auto stuck = std::make_shared<FnTool>(
      "stuck",
      [=, cancel = cancel_](const json& args, FnTool& self) {
        if (args.value("n", 0) == 1) return ToolResult::success("quick");
        cancel->set();
        release->wait();
        self.report_progress("still here");  // after the run ended: must reach nobody
        finished->open();
        return ToolResult::success("late");
      },
      /*parallel=*/true, R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  model_->push(two_calls_reply("stuck", R"({"n":1})", "stuck", R"({"n":2})"));
  auto exec = executor({stuck});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kCancelledAnswer);
  EXPECT_EQ(log_.of("agent_end").front()["cancelled"], true);
  const MessageList& history = exec->messages();
  auto results = first_step_results(history);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, kInterruptedToolText);
  EXPECT_EQ(results[1].text, kInterruptedToolText);
  EXPECT_EQ(text_of(*history.back()), kCancelledMarker);
  const size_t events_at_end = log_.events().size();
  exec.reset();  // the executor is gone; the abandoned call still holds what it uses
  release->open();
  ASSERT_TRUE(finished->wait());
  EXPECT_EQ(log_.events().size(), events_at_end);
  (void)late_events;
}

// ---- files and artifacts ----

TEST_F(ToolExecutionTest, FileToSendIsQueuedAndArtifactsReportedOnce) {
  const auto workspace = data_root_.workspace();
  testing_support::write_text(workspace / "report.md", "# r");
  testing_support::write_text(workspace / "chart.png", "png");
  AgentOptions agent_options;
  agent_options.model = model_;
  agent_options.workspace_dir = workspace.string();
  agent_options.enable_skills = false;
  auto write = std::make_shared<FnTool>("write", [&](const json&, FnTool&) {
    return ToolResult::success(json{{"path", (workspace / "report.md").string()}});
  });
  auto bash = std::make_shared<FnTool>("bash", [&](const json&, FnTool&) {
    return ToolResult::success(json{
        {"files_written", {(workspace / "report.md").string(), (workspace / "chart.png").string()}},
        {"output", ""}});
  });
  auto send = std::make_shared<FnTool>("send", [&](const json&, FnTool&) {
    return ToolResult::success(json{{"type", "file_to_send"},
                                    {"path", (workspace / "chart.png").string()},
                                    {"file_name", "chart.png"},
                                    {"file_type", "image"}});
  });
  agent_options.tools = {write, bash, send};
  auto agent = Agent::create(agent_options);
  model_->push(tool_call_reply("c1", "write", R"({"path":"report.md"})"));
  model_->push(tool_call_reply("c2", "bash", R"({"command":"make"})"));
  model_->push(tool_call_reply("c3", "send", R"({"path":"chart.png"})"));
  model_->push(text_reply({"sent"}));
  AgentRunOptions run;
  run.on_event = log_.callback();
  ASSERT_TRUE(agent->run_stream("go", run));
  auto artifacts = log_.of("artifact");
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts[0]["rel_path"], "report.md");
  EXPECT_EQ(artifacts[1]["rel_path"], "chart.png");
  auto sent = log_.of("file_to_send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rel_path"], "chart.png");
  EXPECT_EQ(sent[0]["kind"], "image");
  ASSERT_EQ(agent->stream_executor()->files_to_send().size(), 1u);
}

}  // namespace
}  // namespace kiv::runtime_test

namespace kiv::runtime_test {
namespace {

class CardTool : public ClonableTool<CardTool> {
 public:
  explicit CardTool(bool emits_start) : emits_start_(emits_start) {
    set_name("cards");
    set_params_json(R"({"type":"object","properties":{}})");
  }
  bool renders_own_cards(const nlohmann::json&) const override { return true; }
  ToolResult execute(const nlohmann::json&) override {
    if (emits_start_) emit_event("tool_execution_start", {{"card_id", "own"}});
    return ToolResult::success("carded");
  }

 private:
  bool emits_start_;
};

TEST_F(ToolExecutionTest, OwnCardToolsAppearOnce) {
  for (bool emits_start : {true, false}) {
    SCOPED_TRACE(emits_start);
    model_ = std::make_shared<testing_support::ScriptedModel>();
    log_.clear();
    model_->push(tool_call_reply("c1", "cards", "{}"));
    model_->push(text_reply({"ok"}));
    auto exec = executor({std::make_shared<CardTool>(emits_start)});
    ASSERT_TRUE(exec->run_stream("go"));
    auto starts = log_.of("tool_execution_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].contains("card_id"), emits_start);
    EXPECT_EQ(log_.of("tool_execution_end").size(), emits_start ? 0u : 1u);
  }
}

class OneSkill : public AgentSkillManager {
 public:
  explicit OneSkill(std::string file) : file_(std::move(file)) {}
  Result<std::string> build_skills_prompt() const override { return std::string(); }
  void refresh_skills(bool) override { ++refreshed; }
  size_t skill_count() const override { return 1; }
  std::optional<SkillInfo> get_skill(const std::string& name) const override {
    if (name != "pdf-tools") return std::nullopt;
    return SkillInfo{"pdf-tools", file_, "Work with PDF files"};
  }
  int refreshed = 0;

 private:
  std::string file_;
};

TEST_F(ToolExecutionTest, UnknownToolNamedLikeASkillQuotesTheSkill) {
  auto skill_file = data_root_.root() / "skills" / "pdf-tools" / "SKILL.md";
  testing_support::write_text(skill_file, "Use pdftotext for text.");
  AgentOptions options;
  options.model = model_;
  options.skill_manager = std::make_shared<OneSkill>(skill_file.string());
  options.tools = {echo_tool()};
  auto agent = Agent::create(std::move(options));
  model_->push(tool_call_reply("c1", "pdf-tools", "{}"));
  model_->push(text_reply({"ok"}));
  ASSERT_TRUE(agent->run_stream("read the pdf"));
  auto results = first_step_results(agent->messages());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].text.find("--- SKILL: pdf-tools (path: " + skill_file.string() +
                                 ") ---\nUse pdftotext for text.\n--- END SKILL ---"),
            std::string::npos);
  EXPECT_NE(results[0].text.find("Available tools: ['echo']"), std::string::npos);
}

}  // namespace
}  // namespace kiv::runtime_test
