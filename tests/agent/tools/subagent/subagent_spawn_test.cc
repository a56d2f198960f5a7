// The subagent tool end to end: a parent agent and its sub-agents talk to the fake OpenAI server
// over real HTTP (streamed chat completions); answers are chosen by the task each request
// carries, since sibling sub-agents send theirs concurrently.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/protocol/agent_stream_model.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream.h"
#include "agent/tools/subagent/subagent_runner.h"
#include "agent/tools/subagent/subagent_tool.h"
#include "common/runtime_identity.h"
#include "common/utf8.h"
#include "config/config.h"
#include "support/fake_clock.h"
#include "support/fake_openai_server.h"
#include "support/fake_server_bot.h"
#include "support/test_env.h"

namespace kiv::subagent_spawn_test {
namespace {

using json = nlohmann::json;
using testing_support::FakeAnswer;
using testing_support::FakeClock;
using testing_support::FakeOpenAIServer;
using testing_support::FakeToolCall;
using testing_support::RecordedRequest;
using testing_support::TempDataRoot;

// The parent's model: the bot's streamed tool calling, with the fallback routing of the service's
// adapter reduced to a count of resets (a run nested in another must leave it alone).
class SpawnModel : public LLMModel, public ModelFallbackRouting {
 public:
  // The model name is fixed. The bot talks to the fake server at its base URL.
  explicit SpawnModel(const FakeOpenAIServer& server)
      : LLMModel(std::string("gpt-4o-mini")),
        bot_(std::make_shared<testing_support::FakeServerBot>(server.base_url())) {}

  // Copies the messages, the tools, the system prompt and the model name into a tool-calling
  // request. Each sub-agent's own system prompt therefore reaches the server, which lets the
  // responders tell the tasks apart.
  Result<ChunkStreamPtr> call_stream(const LLMRequest& request) override {
    ToolCallRequest call;
    call.messages = request.messages;
    call.tools = request.tools;
    call.model = model().value_or("");
    call.system = request.system;
    return bot_->stream_with_tools(call);
  }
  // Fallback is never offered. Only reset_fallback has an effect, which is to count calls so a
  // test can check that only the parent's run reset it.
  bool fallback_available() override { return false; }
  bool use_fallback() override { return false; }
  void reset_fallback() override { ++resets; }

  // Atomic because sub-agents run on worker threads while sharing this model.
  std::atomic<int> resets{0};

 private:
  std::shared_ptr<testing_support::FakeServerBot> bot_;
};

class SpawnEchoTool : public ClonableTool<SpawnEchoTool> {
 public:
  SpawnEchoTool() {
    set_name("echo");
    set_description("Echoes its arguments");
    set_params_json(R"({"type":"object","properties":{"x":{"type":"integer"}}})");
    // Marked parallel-safe. The schema's integer x makes a string argument fail before execute
    // runs.
    set_parallel_safe(true);
  }
  ToolResult execute(const json& args) override {
    return ToolResult::success("echo:" + args.dump());
  }
};

// What one request says about its sender.
struct SpawnRequestView {
  std::string system;
  std::string last_role;
  std::vector<std::string> tools;
  json last_message;
};

// Keeps the content of the last system message that carries a string, and ends with last_role and
// last_message set to the final message. A body that does not parse to an object gives an empty
// view.
SpawnRequestView view_of(const RecordedRequest& request) {
  SpawnRequestView view;
  const json body = request.json();
  if (!body.is_object()) return view;
  for (const json& message : body.value("messages", json::array())) {
    if (message.value("role", "") == "system" && message["content"].is_string())
      view.system = message["content"].get<std::string>();
    view.last_role = message.value("role", "");
    view.last_message = message;
  }
  for (const json& tool : body.value("tools", json::array()))
    view.tools.push_back(tool["function"].value("name", ""));
  return view;
}

// Matches the "YOUR TASK:" block that the sub-agent prompt ends with. The parent's prompt has
// none, so its requests never match.
bool is_task(const SpawnRequestView& view, const std::string& goal) {
  return view.system.find("YOUR TASK:\n" + goal) != std::string::npos;
}

// Collects the parent run's events, and lets a test wait for one.
class EventLog {
 public:
  void add(const std::string& type, const json& data) {
    std::lock_guard lock(mu_);
    events_.push_back({{"type", type}, {"data", data}});
    // Wakes every waiter so that wait_for can recount after each event.
    cv_.notify_all();
  }
  std::vector<json> of_type(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const json& e : events_)
      if (e["type"] == type) out.push_back(e["data"]);
    return out;
  }
  // Counts matching events under the lock each time it wakes. It returns false if the count is
  // still short after 30 seconds.
  bool wait_for(const std::string& type, size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t n = 0;
      for (const json& e : events_) n += e["type"] == type ? 1 : 0;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

class SubagentSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_shared<SpawnModel>(server);
    AgentOptions options;
    options.model = model;
    options.tools = {std::make_shared<SubagentTool>(clock), std::make_shared<SpawnEchoTool>()};
    options.workspace_dir = root.workspace().string();
    options.enable_skills = false;
    parent = Agent::create(std::move(options));
    // The agent and session ids set here are what the ledger records of the sub-agents are later
    // checked against.
    parent->set_agent_id("lead");
    parent->set_current_turn("s1", "lead");
  }
  void TearDown() override {
    // Hung answers are released first, so that workers blocked on the server can finish before the
    // wait for all workers.
    server.release_hangs();
    EXPECT_TRUE(wait_for_subagent_workers_for_test(std::chrono::seconds(30)));
  }

  // Runs the tool directly (as the loop does) on its own thread.
  std::thread execute_async(SubagentTool& tool, const json& args, ToolResult& out) {
    tool.set_context(parent.get());
    // "call_spawn" becomes the card id when only one task runs.
    tool.set_tool_call_id("call_spawn");
    tool.set_event_callback(
        [this](const std::string& type, const json& data) { log.add(type, data); });
    // The thread holds tool and out by reference, so the caller must join it before either goes
    // out of scope.
    return std::thread([&tool, args, &out] { out = tool.execute_tool(args); });
  }

  TempDataRoot root;
  FakeOpenAIServer server;
  FakeClock clock;
  std::shared_ptr<SpawnModel> model;
  std::shared_ptr<Agent> parent;
  EventLog log;
};

TEST_F(SubagentSpawnTest, TwoTasksRunInParallelUnderTwoCards) {
  std::mutex seen_mu;
  std::vector<std::string> beta_tools, alpha_tools;
  json parent_result;
  // Routes by sender. The alpha task first calls echo, then summarizes once it sees the tool
  // result. The beta task answers at once. The parent's second request, which follows the tool
  // result, is saved. Any other request is the parent's first turn, which spawns both tasks.
  server.respond_with([&](const RecordedRequest& request) -> std::optional<FakeAnswer> {
    const SpawnRequestView view = view_of(request);
    std::lock_guard lock(seen_mu);
    if (is_task(view, "alpha goal")) {
      alpha_tools = view.tools;
      if (view.last_role == "tool") return FakeAnswer::streamed_text("alpha summary");
      return FakeAnswer::streamed_tool_calls({FakeToolCall{"call_alpha", "echo", {R"({"x":1})"}}});
    }
    if (is_task(view, "beta goal")) {
      beta_tools = view.tools;
      return FakeAnswer::streamed_text("beta summary");
    }
    if (view.last_role == "tool") {
      parent_result = view.last_message;
      return FakeAnswer::streamed_text("parent done");
    }
    json args{{"tasks",
               {{{"goal", "alpha goal"}, {"context", "look in /tmp"}},
                {{"goal", "beta goal"}, {"subagent_type", "explore"}}}}};
    return FakeAnswer::streamed_tool_calls({FakeToolCall{"call_spawn", "subagent", {args.dump()}}});
  });

  AgentRunOptions run;
  run.on_event = [this](const RunEvent& event) { log.add(event.type, event.data); };
  Result<std::string> answer = parent->run_stream("Research both", run);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "parent done");

  // Two cards named after their types, each opened and closed once; no generic card.
  std::map<std::string, std::string> cards;  // tool name -> card id
  // The parent's subagent call opens no card of its own. Each task gets one named
  // "subagent:<type>", and echo starts are skipped.
  for (const json& start : log.of_type("tool_execution_start")) {
    EXPECT_NE(start["tool_name"], "subagent");
    if (start["tool_name"] == "echo") continue;
    cards[start["tool_name"]] = start["tool_call_id"];
  }
  ASSERT_EQ(cards.size(), 2u);
  ASSERT_TRUE(cards.count("subagent:general-purpose"));
  ASSERT_TRUE(cards.count("subagent:explore"));
  EXPECT_EQ(cards["subagent:general-purpose"].size(), 12u);
  std::vector<json> ends;
  for (const json& end : log.of_type("tool_execution_end"))
    if (end["tool_name"] != "subagent") ends.push_back(end);
  ASSERT_EQ(ends.size(), 2u);
  for (const json& end : ends) {
    EXPECT_EQ(end["status"], "success");
    const std::string display = end["display"];
    // substr(9) drops the nine-character "subagent:" prefix, so each display must open with "###
    // general-purpose" or "### explore".
    EXPECT_EQ(display.rfind("### " + end["tool_name"].get<std::string>().substr(9), 0), 0u)
        << display;
  }

  // The sub-agent's tool steps, under its task's card.
  const std::string alpha_card = cards["subagent:general-purpose"];
  std::vector<json> steps = log.of_type("subagent_step");
  // Only alpha called a tool, so there is one start and one end, and both are keyed by its card.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["card_id"], alpha_card);
  EXPECT_EQ(steps[0]["step_id"], alpha_card + ":call_alpha");
  EXPECT_EQ(steps[0]["phase"], "start");
  EXPECT_EQ(steps[0]["tool_name"], "echo");
  EXPECT_EQ(steps[0]["arguments"], (json{{"x", 1}}));
  EXPECT_EQ(steps[1]["phase"], "end");
  EXPECT_EQ(steps[1]["status"], "success");
  EXPECT_FALSE(steps[1].contains("error"));
  EXPECT_TRUE(steps[1]["execution_time"].is_number());

  // The parent model reads only the results.
  ASSERT_TRUE(parent_result.is_object());
  // Parsing without exceptions turns malformed content into a discarded value, which the next
  // check catches.
  const json results = json::parse(parent_result["content"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(results.is_object()) << parent_result.dump();
  ASSERT_EQ(results["results"].size(), 2u);
  EXPECT_EQ(results["results"][0]["task_index"], 0);
  EXPECT_EQ(results["results"][0]["subagent_type"], "general-purpose");
  EXPECT_EQ(results["results"][0]["status"], "completed");
  EXPECT_EQ(results["results"][0]["summary"], "alpha summary");
  EXPECT_TRUE(results["results"][0]["duration_seconds"].is_number());
  EXPECT_EQ(results["results"][1]["subagent_type"], "explore");
  EXPECT_EQ(results["results"][1]["summary"], "beta summary");

  // Tools: the explore type is read-only; nobody gets the subagent tool again.
  EXPECT_EQ(std::count(alpha_tools.begin(), alpha_tools.end(), "echo"), 1);
  EXPECT_EQ(std::count(alpha_tools.begin(), alpha_tools.end(), "subagent"), 0);
  // The explore task was offered no tools at all.
  EXPECT_TRUE(beta_tools.empty());

  // Only the parent's run reset the shared model's fallback.
  EXPECT_EQ(model->resets.load(), 1);

  // Both runs are in the ledger under the parent's run.
  auto store = get_conversation_store(root.workspace());
  auto runs = store->list_runs(RunFilter{});
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  for (const RunRecord& record : *runs) {
    EXPECT_EQ(record.agent_id, "lead");
    EXPECT_EQ(record.session_id, "s1");
    EXPECT_EQ(record.status, "done");
    EXPECT_EQ(record.run_id.size(), 12u);
    EXPECT_FALSE(record.parent_run_id.empty());
    EXPECT_NE(record.extras_json.find("subagent_type"), std::string::npos);
  }
}

TEST_F(SubagentSpawnTest, OneTaskReportsUnderTheCallsOwnCard) {
  server.respond_with([&](const RecordedRequest& request) -> std::optional<FakeAnswer> {
    const SpawnRequestView view = view_of(request);
    if (view.last_role == "tool") return FakeAnswer::streamed_text("done");
    // A string x fails the echo schema, so the step's end reports an error while the task itself
    // still finishes.
    return FakeAnswer::streamed_tool_calls({FakeToolCall{"c1", "echo", {R"({"x":"bad"})"}}});
  });
  SubagentTool tool(clock);
  ToolResult result;
  execute_async(tool, json{{"goal", "alpha goal"}}, result).join();
  ASSERT_TRUE(result.ok()) << result.result;
  // A single task reports under the call's own id, so no extra card is opened or closed.
  EXPECT_TRUE(log.of_type("tool_execution_start").empty());
  EXPECT_TRUE(log.of_type("tool_execution_end").empty());
  std::vector<json> steps = log.of_type("subagent_step");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["card_id"], "call_spawn");
  EXPECT_EQ(steps[1]["step_id"], "call_spawn:c1");
  EXPECT_EQ(steps[1]["status"], "error");
  EXPECT_NE(steps[1]["error"].get<std::string>().find("x must be an integer"), std::string::npos)
      << steps[1].dump();
  // With one task the heading has no number, unlike the "### 2." headings of a multi-task call.
  EXPECT_EQ(result.display.value_or("").rfind("### general-purpose", 0), 0u);
}

// Writes the file it is given, as the file tools answer: {"path": ...}.
class SpawnWriteTool : public ClonableTool<SpawnWriteTool> {
 public:
  SpawnWriteTool() {
    set_name("write");
    set_description("Writes a file");
    set_params_json(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  }
  // Answers with a {"path": ...} record. The test expects the runner to read it both as an
  // artifact event and as an entry in the task's files.
  ToolResult execute(const json& args) override {
    const std::string path = args.value("path", "");
    testing_support::write_text(path, "# notes\n");
    nlohmann::ordered_json record{{"path", path}};
    return ToolResult::success_ordered(record);
  }
};

TEST_F(SubagentSpawnTest, FilesASubAgentWritesAreReportedAndListed) {
  parent->add_tools({std::make_shared<SpawnWriteTool>()});
  const std::string written = (root.workspace() / "notes.md").string();
  server.respond_with([&](const RecordedRequest& request) -> std::optional<FakeAnswer> {
    const SpawnRequestView view = view_of(request);
    if (view.last_role == "tool") return FakeAnswer::streamed_text("wrote the notes");
    return FakeAnswer::streamed_tool_calls(
        {FakeToolCall{"call_write", "write", {json{{"path", written}}.dump()}}});
  });
  SubagentTool tool(clock);
  ToolResult result;
  execute_async(tool, json{{"goal", "alpha goal"}}, result).join();
  ASSERT_TRUE(result.ok()) << result.result;
  const std::vector<json> artifacts = log.of_type("artifact");
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0]["path"], written);
  EXPECT_EQ(artifacts[0]["file_name"], "notes.md");
  const json record = json::parse(result.result)["results"][0];
  EXPECT_EQ(record["files"], json::array({written}));
}

TEST_F(SubagentSpawnTest, ASubAgentIsBuiltBesideItsParent) {
  const SubagentTemplateMap templates = load_templates(root.workspace().string());
  parent->apply_permission_mode(std::string("read-only"));
  struct Case {
    int parent_steps;
    int expected;
  } cases[] = {{1, 1}, {100, 50}, {7, 3}};
  for (const Case& c : cases) {
    parent->set_max_steps(c.parent_steps);
    auto agent = build_subagent(parent, templates.at("explore"), {"find it", "", std::nullopt});
    EXPECT_EQ(agent->max_steps(), c.expected);
  }
  auto agent =
      build_subagent(parent, templates.at("general-purpose"), {"find it", "in /srv", std::nullopt});
  EXPECT_EQ(agent->name(), "subagent:general-purpose");
  EXPECT_EQ(agent->description(), "sub agent (general-purpose)");
  EXPECT_EQ(agent->model(), parent->model());
  EXPECT_EQ(agent->workspace_dir(), parent->workspace_dir());
  EXPECT_EQ(agent->permission_mode(), std::optional<std::string>("read-only"));
  // With no mode set, the sub-agent takes the parent's effective mode at the moment it is built.
  parent->apply_permission_mode(std::nullopt);  // the instance default, taken at build
  EXPECT_EQ(
      build_subagent(parent, templates.at("explore"), {"x", "", std::nullopt})->permission_mode(),
      parent->effective_permission_mode());
  std::vector<std::string> tools;
  for (const ToolPtr& t : agent->tools()) tools.push_back(t->name());
  EXPECT_EQ(tools, std::vector<std::string>{"echo"});            // never the subagent tool
  // Index 1 is the parent's echo (index 0 is the subagent tool). The sub-agent holds a separate
  // clone.
  EXPECT_NE(agent->tools()[0].get(), parent->tools()[1].get());  // its own instance
  const std::string prompt = agent->get_full_system_prompt();
  EXPECT_TRUE(prompt.ends_with("\n\nYOUR TASK:\nfind it\n\nCONTEXT:\nin /srv")) << prompt;
  EXPECT_NE(prompt.find("You are a focused sub agent."), std::string::npos);
  // The full prompt wraps the brief with more text, so it must be longer than the brief alone.
  EXPECT_GT(prompt.size(), build_subagent_brief(templates.at("general-purpose"),
                                                {"find it", "in /srv", std::nullopt})
                               .size());
}

// Fails with a long text.
class SpawnFailingTool : public ClonableTool<SpawnFailingTool> {
 public:
  SpawnFailingTool() {
    set_name("fail_long");
    set_description("Fails");
    set_params_json(R"({"type":"object","properties":{}})");
  }
  ToolResult execute(const json&) override {
    std::string text;
    // 1000 two-byte characters, so the byte and character counts differ.
    for (int i = 0; i < 1000; ++i) text += "é";
    return ToolResult::fail(text);
  }
};

TEST_F(SubagentSpawnTest, AFailingStepShowsTheStartOfItsError) {
  parent->add_tools({std::make_shared<SpawnFailingTool>()});
  server.respond_with([&](const RecordedRequest& request) -> std::optional<FakeAnswer> {
    if (view_of(request).last_role == "tool") return FakeAnswer::streamed_text("gave up");
    return FakeAnswer::streamed_tool_calls({FakeToolCall{"call_f", "fail_long", {"{}"}}});
  });
  SubagentTool tool(clock);
  ToolResult result;
  execute_async(tool, json{{"goal", "alpha goal"}}, result).join();
  ASSERT_TRUE(result.ok()) << result.result;
  const std::vector<json> steps = log.of_type("subagent_step");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1]["status"], "error");
  const std::string error = steps[1]["error"];
  // utf8::length counts code points: 300 kept characters plus the ellipsis make 301, and no
  // character is split.
  EXPECT_EQ(utf8::length(error), 301u);
  EXPECT_TRUE(error.ends_with("é…")) << error;
}

TEST_F(SubagentSpawnTest, ATaskPastTheBudgetTimesOutWhileTheOtherCompletes) {
  conf().set("subagent", json{{"timeout_seconds", 10}});
  server.respond_with([&](const RecordedRequest& request) -> std::optional<FakeAnswer> {
    const SpawnRequestView view = view_of(request);
    if (is_task(view, "alpha goal")) return FakeAnswer::streamed_text("alpha summary");
    FakeAnswer hang = FakeAnswer::streamed_text("never");
    hang.hang = true;
    return hang;
  });
  SubagentTool tool(clock);
  ToolResult result;
  std::thread worker = execute_async(
      tool, json{{"tasks", {{{"goal", "alpha goal"}}, {{"goal", "beta goal"}}}}}, result);
  // Both tasks must have sent their requests and alpha must have ended before time moves, or the
  // jump could cut off alpha too.
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(30)));
  ASSERT_TRUE(log.wait_for("tool_execution_end", 1));  // alpha settled
  // Eleven seconds passes the ten-second budget, so only beta, still hanging, times out.
  clock.advance(std::chrono::seconds(11));
  worker.join();

  ASSERT_TRUE(result.ok()) << result.result;
  const json results = json::parse(result.result)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "completed");
  EXPECT_EQ(results[1]["status"], "timeout");
  EXPECT_EQ(results[1]["error"],
            "Exceeded the 10s sub agent budget. Split the task or raise "
            "subagent.timeout_seconds.");
  // A timed-out task reports an error but no duration.
  EXPECT_FALSE(results[1].contains("duration_seconds"));
  EXPECT_NE(result.display->find("### 2. general-purpose\n\n**timeout** — Exceeded"),
            std::string::npos)
      << *result.display;

  // The cut-off task stops at its next safe point; its late end never reaches the parent.
  server.release_hangs();
  ASSERT_TRUE(wait_for_subagent_workers_for_test(std::chrono::seconds(30)));
  // The two ends are alpha's and beta's end at cut-off. Beta's later finish adds none.
  EXPECT_EQ(log.of_type("tool_execution_end").size(), 2u);
}

TEST_F(SubagentSpawnTest, TasksPastTheBudgetAllTimingOutFailTheCall) {
  // A fractional budget is kept, and it appears as "12.5s" in the error.
  conf().set("subagent", json{{"timeout_seconds", 12.5}});
  server.respond_with([&](const RecordedRequest&) -> std::optional<FakeAnswer> {
    FakeAnswer hang = FakeAnswer::streamed_text("never");
    hang.hang = true;
    return hang;
  });
  SubagentTool tool(clock);
  ToolResult result;
  std::thread worker = execute_async(tool, json{{"goal", "alpha goal"}}, result);
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(13));
  worker.join();
  // When every task times out the call fails, but its text still holds the JSON results.
  EXPECT_FALSE(result.ok());
  const json results = json::parse(result.result)["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "timeout");
  EXPECT_NE(results[0]["error"].get<std::string>().find("the 12.5s sub agent budget"),
            std::string::npos);
}

TEST_F(SubagentSpawnTest, CancellingTheParentCancelsBothTasks) {
  server.respond_with([&](const RecordedRequest&) -> std::optional<FakeAnswer> {
    FakeAnswer hang = FakeAnswer::streamed_text("never");
    hang.hang = true;
    return hang;
  });
  auto cancel = std::make_shared<CancelEvent>();
  SubagentTool tool(clock);
  tool.set_cancel_event(cancel);
  ToolResult result;
  std::thread worker = execute_async(
      tool, json{{"tasks", {{{"goal", "alpha goal"}}, {{"goal", "beta goal"}}}}}, result);
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(30)));
  // Waiting for both cards makes sure both tasks are running when the cancel arrives.
  ASSERT_TRUE(log.wait_for("tool_execution_start", 2));
  cancel->set();
  worker.join();

  ASSERT_TRUE(result.ok()) << result.result;
  const json results = json::parse(result.result)["results"];
  ASSERT_EQ(results.size(), 2u);
  for (const json& record : results) {
    EXPECT_EQ(record["status"], "cancelled");
    EXPECT_EQ(record["error"], "The parent run was cancelled.");
  }
  std::vector<json> ends = log.of_type("tool_execution_end");
  ASSERT_EQ(ends.size(), 2u);
  // A cancelled task's card closes with error status, while the call itself stays ok.
  EXPECT_EQ(ends[0]["status"], "error");
  // Both sub-agents stop: their own cancel events were set.
  server.release_hangs();
  ASSERT_TRUE(wait_for_subagent_workers_for_test(std::chrono::seconds(30)));
  EXPECT_EQ(log.of_type("tool_execution_end").size(), 2u);
}

TEST_F(SubagentSpawnTest, AnAlreadyCancelledParentStartsNothing) {
  auto cancel = std::make_shared<CancelEvent>();
  cancel->set();
  SubagentTool tool(clock);
  tool.set_cancel_event(cancel);
  ToolResult result;
  execute_async(tool, json{{"tasks", {{{"goal", "a"}}, {{"goal", "b"}}}}}, result).join();
  EXPECT_TRUE(result.ok());
  // Cancellation is seen before any task starts, so no request is sent and no card opens. Each
  // task still gets one end event.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(json::parse(result.result)["results"][1]["status"], "cancelled");
  EXPECT_TRUE(log.of_type("tool_execution_start").empty());
  EXPECT_EQ(log.of_type("tool_execution_end").size(), 2u);
}

// The fake clock, with a count of its readings a test can wait for: the runner reads the clock
// once per pass of its wait loop, so two readings after a change of time mean that the pass which
// saw the new time has finished.
class CountedClock final : public Clock {
 public:
  explicit CountedClock(const FakeClock& base) : base_(base) {}
  // The base is read outside the lock. Only the count and the wake-up are guarded.
  TimePoint now() const override {
    const TimePoint t = base_.now();
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    return t;
  }
  std::chrono::system_clock::time_point wall_now() const override { return base_.wall_now(); }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  bool wait_reads(int count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reads_ >= count; });
  }

 private:
  // A reference, so the FakeClock must outlive this clock.
  const FakeClock& base_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Mutable because now() is const yet must count.
  mutable int reads_ = 0;
};

// Holds its call until the test opens the gate.
struct SpawnGate {
  std::mutex mu;
  std::condition_variable cv;
  // entered is set by the tool and open by the test, both under mu.
  bool entered = false;
  bool open = false;
};

class SpawnGateTool : public ClonableTool<SpawnGateTool> {
 public:
  explicit SpawnGateTool(std::shared_ptr<SpawnGate> gate) : gate_(std::move(gate)) {
    set_name("wait_here");
    set_description("Waits");
    set_params_json(R"({"type":"object","properties":{}})");
  }
  // Flags entry and waits up to 30 seconds for the gate. It returns success even if the wait timed
  // out.
  ToolResult execute(const json&) override {
    std::unique_lock lock(gate_->mu);
    gate_->entered = true;
    gate_->cv.notify_all();
    gate_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate_->open; });
    return ToolResult::success("waited");
  }

 private:
  std::shared_ptr<SpawnGate> gate_;
};

TEST_F(SubagentSpawnTest, ATaskIsAskedToWrapUpBeforeTheDeadline) {
  conf().set("subagent", json{{"timeout_seconds", 10}});
  auto gate = std::make_shared<SpawnGate>();
  parent->add_tools({std::make_shared<SpawnGateTool>(gate)});
  std::mutex seen_mu;
  std::string last_body;
  server.respond_with([&](const RecordedRequest& request) -> std::optional<FakeAnswer> {
    const SpawnRequestView view = view_of(request);
    // Only the task's first request, whose last message is the user goal, calls the gate tool.
    // Every later request is recorded and answered with text.
    if (view.last_role == "user" &&
        view.last_message.dump().find("alpha goal") != std::string::npos)
      return FakeAnswer::streamed_tool_calls({FakeToolCall{"call_wait", "wait_here", {"{}"}}});
    std::lock_guard lock(seen_mu);
    last_body = request.body;
    return FakeAnswer::streamed_text("partial findings");
  });
  CountedClock counted(clock);
  SubagentTool tool(counted);
  ToolResult result;
  std::thread worker = execute_async(tool, json{{"goal", "alpha goal"}}, result);
  {
    std::unique_lock lock(gate->mu);
    // The tool call must be in progress before time moves, so that the instruction arrives while
    // the task is busy.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->entered; }));
  }
  // Eight seconds into a ten-second budget: the runner's next pass sends the instruction, which
  // the task reads once its tool call is over.
  clock.advance(std::chrono::seconds(8));
  ASSERT_TRUE(counted.wait_reads(counted.reads() + 2));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  worker.join();
  ASSERT_TRUE(result.ok()) << result.result;
  EXPECT_EQ(json::parse(result.result)["results"][0]["summary"], "partial findings");
  std::lock_guard lock(seen_mu);
  EXPECT_NE(last_body.find("Your time budget is almost used up. Stop calling tools and reply now"),
            std::string::npos)
      << last_body;
}

TEST_F(SubagentSpawnTest, AQueuedTaskStillWaitingAtTheDeadlineNeverStarts) {
  server.respond_with([&](const RecordedRequest&) -> std::optional<FakeAnswer> {
    FakeAnswer hang = FakeAnswer::streamed_text("never");
    hang.hang = true;
    return hang;
  });
  // Two slots for three tasks keep "three" queued behind the two hanging ones.
  SubagentSettings settings;
  settings.max_concurrent = 2;
  settings.timeout_seconds = 10;
  std::mutex states_mu;
  std::vector<std::pair<size_t, std::string>> states;
  SubagentRunHooks hooks;
  // The fake clock must be passed in the hooks, or the deadline below would never be reached.
  hooks.clock = &clock;
  hooks.on_state = [&](size_t index, const nlohmann::ordered_json& state) {
    std::lock_guard lock(states_mu);
    states.emplace_back(index, state.value("status", ""));
  };
  std::vector<nlohmann::ordered_json> records;
  std::thread worker([&] {
    records = run_tasks(
        parent, {{"one", "", std::nullopt}, {"two", "", std::nullopt}, {"three", "", std::nullopt}},
        load_templates(root.workspace().string()), settings, hooks);
  });
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(30)));
  // Past the ten-second budget while "three" still waits for a slot, so all three time out.
  clock.advance(std::chrono::seconds(11));
  worker.join();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) EXPECT_EQ(record["status"], "timeout");
  server.release_hangs();
  ASSERT_TRUE(wait_for_subagent_workers_for_test(std::chrono::seconds(30)));
  // Still two after release: the queued task never sent a request.
  EXPECT_EQ(server.request_count(), 2u);
  std::lock_guard lock(states_mu);
  for (const auto& [index, status] : states) {
    // Index 2 is the queued task, which must never be reported as running.
    if (index == 2) EXPECT_NE(status, "running");
  }
}

TEST_F(SubagentSpawnTest, RefusesBeforeRunningAnything) {
  struct Case {
    const char* name;
    json settings;
    json args;
    bool with_parent;
    int depth;
    const char* text;
  } cases[] = {
      {"disabled", json{{"enabled", false}}, json{{"goal", "g"}}, true, 0,
       "Sub agents are disabled. Set subagent.enabled in config.json."},
      {"no parent", json::object(), json{{"goal", "g"}}, false, 0,
       "No parent agent available to spawn from."},
      {"too deep", json::object(), json{{"goal", "g"}}, true, 1,
       "Already 1 level(s) deep, and subagent.max_depth is 1. Do this task yourself instead of "
       "delegating it."},
      {"no goal", json::object(), json{{"goal", "top"}, {"tasks", {{{"context", "c"}}}}}, true, 0,
       "Provide 'goal', or 'tasks' with at least one goal."},
      {"too many", json::object(),
       json{{"tasks", {{{"goal", "1"}}, {{"goal", "2"}}, {{"goal", "3"}}, {{"goal", "4"}}}}}, true,
       0, "4 tasks requested but subagent.max_concurrent is 3. Send fewer, or split across turns."},
      {"unknown types", json{{"max_concurrent", 4}},
       json::parse(R"({"tasks": [{"goal": "1", "subagent_type": "explore"},
                                 {"goal": "2", "subagent_type": "explore"},
                                 {"goal": "3", "subagent_type": "wizard"},
                                 {"goal": "4", "subagent_type": "wizard"}]})"),
       true, 0, "Unknown sub agent type(s): wizard. Available: explore, general-purpose."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf().set("subagent", c.settings);
    SubagentTool tool(clock);
    if (c.with_parent) tool.set_context(parent.get());
    // A copy of the current context with only the depth changed. The scope installs it on this
    // thread for the call.
    RunContext context = current_run_context();
    context.subagent_depth = c.depth;
    RunContextScope scope(context);
    ToolResult result = tool.execute_tool(c.args);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.result, c.text);
  }
  // Every refusal happens before any sub-agent reaches the server.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace kiv::subagent_spawn_test
