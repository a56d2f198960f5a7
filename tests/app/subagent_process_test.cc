// Sub-agents end to end: the real service with its console, a model (the fake server) that has
// the agent spawn two sub-agents, the console's event stream of that turn, and the conversation's
// history as the console reloads it.
#include <map>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "service_fixture.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;
using testing_support::FakeAnswer;
using testing_support::FakeToolCall;
using testing_support::RecordedRequest;

// Adds the running service and its console port to the base fixture. start_console must run before
// get, because get builds its URL from port.
struct SubagentProcessTest : ServiceProcessTest {
  int port = 0;
  std::unique_ptr<Service> service;

  void start_console() {
    // A web_port of 0 lets the service choose a free port. The real port is read from the banner
    // once kBannerEnd has appeared in the output.
    const fs::path root = data_root("subagents", {{"web_console", true},
                                                  {"channel_type", "web"},
                                                  {"web_host", "127.0.0.1"},
                                                  {"web_port", 0}});
    service = start(root, {});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kBannerEnd)) << service->output();
    port = banner_port(service->output());
    ASSERT_GT(port, 0);
  }

  json get(const std::string& path) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.total_timeout = kDeadline;
    auto answer = http::fetch(request);
    // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value. A
    // failed fetch gives null, and callers see either one as a non-object.
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }
};

// Which sub-agent (or the parent) sent a request: the task in its system prompt.
std::string spawn_role(const json& body) {
  // Only system messages are searched. A sub-agent's prompt holds its goal after "YOUR TASK:", and
  // a request that matches neither goal is treated as the parent's. Content that is not a string
  // is dumped so the search still covers it.
  for (const json& message : body.value("messages", json::array())) {
    if (message.value("role", "") != "system") continue;
    const std::string text = message["content"].is_string() ? message["content"].get<std::string>()
                                                            : message["content"].dump();
    if (text.find("YOUR TASK:\nCount the files") != std::string::npos) return "alpha";
    if (text.find("YOUR TASK:\nRead the notes") != std::string::npos) return "beta";
  }
  return "parent";
}

TEST_F(SubagentProcessTest, TwoTasksShowAsTwoCardsLiveAndAfterReload) {
  // The fake model scripts the turn. A request without tools gets no answer (nullopt). alpha runs
  // ls once and then reports, and beta reports at once. The parent first calls the subagent tool
  // with two tasks, the second typed explore, and after the tool result it gives its closing text.
  model.respond_with([](const RecordedRequest& request) -> std::optional<FakeAnswer> {
    const json body = request.json();
    if (!body.is_object() || !body.contains("tools")) return std::nullopt;
    const json& messages = body["messages"];
    // after_tools is true when the last message is a tool result. Each role uses it to tell its
    // first request from its follow-up.
    const bool after_tools = !messages.empty() && messages.back().value("role", "") == "tool";
    const std::string role = spawn_role(body);
    if (role == "alpha") {
      if (after_tools) return FakeAnswer::streamed_text("There are 2 files.");
      return FakeAnswer::streamed_tool_calls({FakeToolCall{"call_ls", "ls", {"{}"}}});
    }
    if (role == "beta") return FakeAnswer::streamed_text("The notes are empty.");
    if (after_tools) return FakeAnswer::streamed_text("Both sub agents reported.");
    const json args = {{"tasks",
                        {{{"goal", "Count the files"}},
                         {{"goal", "Read the notes"}, {"subagent_type", "explore"}}}}};
    return FakeAnswer::streamed_tool_calls({FakeToolCall{"call_spawn", "subagent", {args.dump()}}});
  });
  start_console();

  const std::string request_id = post_console_message(port, "spawn", "Look around", true);
  ASSERT_FALSE(request_id.empty());
  const std::string body = read_console_stream(port, request_id);
  const std::vector<json> events = stream_events(body);

  // Cards are keyed by tool name, so two cards of the same sub-agent type would collapse into one
  // entry and fail the size check below.
  std::map<std::string, std::string> cards;  // tool -> card id
  std::vector<json> steps;
  int card_ends = 0;
  for (const json& event : events) {
    const std::string type = event.value("type", "");
    const std::string tool = event.value("tool", "");
    if (type == "tool_start") {
      EXPECT_NE(tool, "subagent") << body;  // the tool draws its own cards
      cards[tool] = event.value("tool_call_id", "");
    }
    // Sub-agent cards are named "subagent:<type>". The first task has no subagent_type and shows
    // as general-purpose.
    if (type == "tool_end" && tool.rfind("subagent:", 0) == 0) ++card_ends;
    if (type == "subagent_step") steps.push_back(event);
  }
  ASSERT_EQ(cards.size(), 2u) << body;
  ASSERT_TRUE(cards.count("subagent:general-purpose")) << body;
  ASSERT_TRUE(cards.count("subagent:explore")) << body;
  EXPECT_EQ(card_ends, 2) << body;
  // Only alpha calls a tool, so exactly two step events are expected: the start and the end of its
  // ls, both tied to the general-purpose card.
  ASSERT_EQ(steps.size(), 2u) << body;
  EXPECT_EQ(steps[0].value("card_id", ""), cards["subagent:general-purpose"]);
  EXPECT_EQ(steps[0].value("tool", ""), "ls");
  EXPECT_EQ(steps[0].value("phase", ""), "start");
  EXPECT_EQ(steps[1].value("phase", ""), "end");
  EXPECT_NE(body.find("Both sub agents reported."), std::string::npos) << body;

  // The parent model read the results of both tasks.
  bool saw_results = false;
  // Searches every recorded chat request for the tool result that answers call_spawn. Its content
  // is a JSON string whose results array follows the order of the tasks.
  for (const RecordedRequest& request : model.requests("chat/completions")) {
    for (const json& message : request.json().value("messages", json::array())) {
      if (message.value("role", "") != "tool" || message.value("tool_call_id", "") != "call_spawn")
        continue;
      const json results = json::parse(message["content"].get<std::string>(), nullptr, false);
      ASSERT_TRUE(results.is_object()) << message.dump();
      ASSERT_EQ(results["results"].size(), 2u);
      EXPECT_EQ(results["results"][0]["summary"], "There are 2 files.");
      EXPECT_EQ(results["results"][1]["summary"], "The notes are empty.");
      saw_results = true;
    }
  }
  EXPECT_TRUE(saw_results);

  // Reloaded, the spawn's step carries the report the chat view shows in its card.
  const json page = get("/api/history?session_id=spawn");
  ASSERT_EQ(page.value("status", ""), "success") << page.dump();
  std::string display;
  // If several subagent steps are present, the last one's display is kept. It must start with the
  // first task's heading and also hold the second task's heading.
  for (const json& message : page["messages"])
    for (const json& step : message.value("steps", json::array()))
      if (step.value("name", "") == "subagent") display = step.value("display", "");
  EXPECT_EQ(display.rfind("### 1. general-purpose", 0), 0u) << page.dump();
  EXPECT_NE(display.find("There are 2 files."), std::string::npos) << display;
  EXPECT_NE(display.find("### 2. explore"), std::string::npos) << display;
}

}  // namespace
}  // namespace kiv::app
