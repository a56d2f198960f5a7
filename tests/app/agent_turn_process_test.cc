// The agent turn end to end: the real service on the terminal channel, a scripted model server,
// the conversation store read back with the sqlite3 command.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "service_fixture.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeToolCall;
using testing_support::kChatEndpoint;

// The rows of `sql` over the service's conversation database, through the sqlite3 command.
json query(const fs::path& root, const std::string& sql) {
  // The conversation database under the data root; each row comes back as a JSON object keyed by
  // column name, as the tests read row["run_id"].
  return sqlite_rows(root / "workspace" / "memory" / "long-term" / "index.db", sql);
}

// The text of every message the model was sent in `request`, in order.
std::string request_history(const testing_support::RecordedRequest& request) {
  // A request with no "messages" yields "[]" instead of failing, so the searches below simply find
  // nothing.
  return request.json().value("messages", json::array()).dump();
}

// The scripted model, data roots and process helpers all come from ServiceProcessTest.
struct AgentTurnProcessTest : ServiceProcessTest {};

TEST_F(AgentTurnProcessTest, ToolsRunEveryStepIsStoredAndTheHistorySurvivesARestart) {
  const fs::path root = data_root("tools");
  // Answers are served in the order they were queued: first one turn calling time and bash, then
  // the final text.
  model.enqueue(kChatEndpoint,
                FakeAnswer::streamed_tool_calls(
                    {{"call_time", "time", {"{}"}},
                     {"call_bash", "bash", {R"j({"command": "echo kiv-$((6*7))"})j"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("It is late and the shell said kiv-42."));
  {
    auto service = start(root, {"--cmd"});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
    service->type("what time is it?");
    ASSERT_TRUE(service->wait_output("the shell said kiv-42.\n\n\nUser: ")) << service->output();
    const std::string& out = service->output();
    EXPECT_NE(out.find("🔧 time"), std::string::npos) << out;
    EXPECT_NE(out.find("🔧 bash"), std::string::npos) << out;
    // The first "kiv-42" in the output must come before the answer, which shows that the tool's
    // result was printed on its own.
    EXPECT_NE(out.find("kiv-42"), out.find("the shell said kiv-42")) << out;
    service->close_input();
    // Closing standard input ends the terminal channel, and the service must exit with 0.
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
  }

  // The user message, both tool steps and the answer, each with the run id; the answer carries
  // the run's usage; the ledger row is closed as done.
  const json runs = query(root, "select run_id, status, session_id from runs");
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "done");
  const std::string run_id = runs[0]["run_id"];
  const json rows = query(root, "select role, content, extras, run_id from messages order by seq");
  // There are four rows although two tools ran, so both calls share one tool_use message and both
  // results share one tool_result message.
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  for (const auto& row : rows) EXPECT_EQ(row["run_id"], run_id) << row.dump();
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_NE(rows[0]["content"].get<std::string>().find("what time is it?"), std::string::npos);
  EXPECT_NE(rows[1]["content"].get<std::string>().find("\"tool_use\""), std::string::npos);
  EXPECT_NE(rows[2]["content"].get<std::string>().find("\"tool_result\""), std::string::npos);
  EXPECT_NE(rows[2]["content"].get<std::string>().find("kiv-42"), std::string::npos);
  EXPECT_EQ(rows[3]["role"], "assistant");
  EXPECT_NE(rows[3]["extras"].get<std::string>().find("\"usage\""), std::string::npos);

  // A restarted service hands the model the stored turn, tool calls included.
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Still here."));
  {
    auto service = start(root, {"--cmd"});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
    // Counting first makes requests()[before] the first model call of the new turn.
    const size_t before = model.request_count();
    service->type("and now?");
    ASSERT_TRUE(service->wait_output("Still here.\n\n\nUser: ")) << service->output();
    ASSERT_GT(model.request_count(), before);
    const std::string history = request_history(model.requests()[before]);
    EXPECT_NE(history.find("what time is it?"), std::string::npos) << history;
    EXPECT_NE(history.find("call_bash"), std::string::npos) << history;
    EXPECT_NE(history.find("the shell said kiv-42."), std::string::npos) << history;
    service->close_input();
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
  }
}

TEST_F(AgentTurnProcessTest, ARunKilledMidwayIsClosedWithTheInterruptionNoteAfterRestart) {
  const fs::path root = data_root("killed");
  model.enqueue(kChatEndpoint,
                FakeAnswer::streamed_tool_calls(
                    {{"call_1", "bash", {R"({"command": "echo first-step-done"})"}}}));
  FakeAnswer hang = FakeAnswer::streamed_text("never");
  // The second model call never answers, which keeps the turn running until the process is killed.
  hang.hang = true;
  model.enqueue(kChatEndpoint, hang);
  {
    auto service = start(root, {"--cmd"});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
    service->type("do the long job");
    // The second model call is in flight: the tool step is stored by then.
    ASSERT_TRUE(model.wait_for_requests(2, kDeadline, kChatEndpoint));
    ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
    // A process ended by a signal has no exit code to report.
    EXPECT_EQ(service->wait_exit(), std::nullopt);
  }
  // Releasing the held answer ends the fake server's open stream, since the client that was
  // waiting on it is gone.
  model.release_hangs();
  const json runs = query(root, "select status from runs");
  ASSERT_EQ(runs.size(), 1u);

  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Picking up."));
  auto service = start(root, {"--cmd"});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
  const size_t before = model.requests(kChatEndpoint).size();
  service->type("go on");
  ASSERT_TRUE(service->wait_output("Picking up.\n\n\nUser: ")) << service->output();
  const std::string history = request_history(model.requests(kChatEndpoint)[before]);
  // On restart, the interrupted turn reaches the model with a note that it stopped early and a
  // one-line summary of the tool step it ran.
  EXPECT_NE(history.find("_(Interrupted: this reply stopped before it finished"), std::string::npos)
      << history;
  EXPECT_NE(history.find("- bash(command=echo first-step-done)"), std::string::npos) << history;
  // The killed run's row was closed as interrupted when the service started again.
  const json statuses = query(root, "select status, error from runs order by started_at");
  ASSERT_GE(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"], "interrupted") << statuses.dump();
  EXPECT_EQ(statuses[0]["error"], "the service stopped before the turn finished")
      << statuses.dump();
  service->close_input();
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

TEST_F(AgentTurnProcessTest, CancelKeepsThePartialAnswerAndSteerReachesTheLoop) {
  const fs::path root = data_root("cancel");
  // A stream that sends a first piece and then stalls until the run is cancelled.
  FakeChatTurn slow;
  slow.content = {"Partial ", "answer ", "so far"};
  FakeAnswer stalled = FakeAnswer::chat(slow, /*stream=*/true);
  stalled.hang = true;
  // The stream stalls after three events, so the first pieces are printed while the run is still
  // active and can be cancelled.
  stalled.hang_after_events = 3;
  model.enqueue(kChatEndpoint, stalled);

  auto service = start(root, {"--cmd"});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
  service->type("write a long essay");
  ASSERT_TRUE(service->wait_output("Partial answer ")) << service->output();
  service->type("/cancel");
  ASSERT_TRUE(service->wait_output("🛑 Cancelled")) << service->output();
  ASSERT_TRUE(service->wait_output("\nUser: ")) << service->output();
  // The cancelled stream is still held open on the fake server until it is released here.
  model.release_hangs();

  // A bash step that waits for a file the test creates once the steering was accepted.
  const fs::path go = root / "go";
  // The bash loop polls every 0.05 seconds until the file "go" exists, which keeps the tool step
  // running while the steer is sent.
  model.enqueue(kChatEndpoint,
                FakeAnswer::streamed_tool_calls({{"call_wait",
                                                  "bash",
                                                  {R"({"command": "while [ ! -f )" + go.string() +
                                                   R"( ]; do sleep 0.05; done; echo waited"})"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Steered answer."));
  const size_t before = model.request_count();
  service->type("run the waiting step");
  ASSERT_TRUE(service->wait_output("🔧 bash")) << service->output();
  service->type("/steer answer in French");
  ASSERT_TRUE(service->wait_output("Active task redirected.")) << service->output();
  // The file is created only after the steer was accepted, so the steer is already waiting when
  // the tool step ends.
  write_text(go, "");
  ASSERT_TRUE(service->wait_output("Steered answer.\n\n\nUser: ")) << service->output();
  ASSERT_GE(model.request_count(), before + 2);
  // Request before+1 is the model call after the tool step, and it must carry the steering text.
  EXPECT_NE(request_history(model.requests()[before + 1]).find("answer in French"),
            std::string::npos);

  service->close_input();
  EXPECT_EQ(service->wait_exit(), 0) << service->output();

  const json runs = query(root, "select status from runs order by started_at");
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "cancelled");
  // The cancelled turn and the steered turn each leave their own run row, closed in order as
  // cancelled and done.
  EXPECT_EQ(runs[1]["status"], "done");
  const json answers =
      query(root, "select content from messages where role = 'assistant' order by seq");
  ASSERT_FALSE(answers.empty());
  // The answer of the cancelled run is stored with the text streamed before the cancel.
  EXPECT_NE(answers[0]["content"].get<std::string>().find("Partial answer"), std::string::npos)
      << answers.dump();
}

}  // namespace
}  // namespace kiv::app
