// The agent loop end to end over real HTTP: the OpenAI-compatible bot streams server-sent events
// from the fake model server, and a tool call goes round once before the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream.h"
#include "agent/tools/base_tool.h"
#include "common/i18n.h"
#include "config/config.h"
#include "models/openai/openai_compatible_bot.h"
#include "support/fake_openai_server.h"
#include "support/fake_server_bot.h"
#include "support/test_env.h"

namespace kiv::runtime_test {
namespace {

class EchoTool : public ClonableTool<EchoTool> {
 public:
  EchoTool() {
    set_name("echo");
    set_description("Echoes its arguments");
    set_params_json(R"({"type":"object","properties":{"x":{"type":"integer"}}})");
  }
  ToolResult execute(const nlohmann::json& args) override {
    return ToolResult::success("echo:" + args.dump());
  }
};

using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeOpenAIServer;
using testing_support::FakeServerBot;
using testing_support::FakeToolCall;

// The model adapter the loop drives: requests go to the bot's streamed tool calling.
class BotModel : public LLMModel {
 public:
  explicit BotModel(std::shared_ptr<FakeServerBot> bot)
      : LLMModel(std::string("gpt-4o-mini")), bot_(std::move(bot)) {}

  Result<ChunkStreamPtr> call_stream(const LLMRequest& request) override {
    ToolCallRequest call;
    call.messages = request.messages;
    call.tools = request.tools;
    call.model = model().value_or("");
    call.max_tokens = request.max_tokens;
    call.system = request.system;
    return bot_->stream_with_tools(call);
  }

 private:
  std::shared_ptr<FakeServerBot> bot_;
};

// An agent whose model is the OpenAI-compatible bot talking to `server`.
std::shared_ptr<Agent> agent_over(const FakeOpenAIServer& server,
                                  const testing_support::TempDataRoot& data_root,
                                  std::vector<ToolPtr> tools = {}) {
  AgentOptions options;
  options.model = std::make_shared<BotModel>(std::make_shared<FakeServerBot>(server.base_url()));
  options.tools = std::move(tools);
  options.workspace_dir = data_root.workspace().string();
  options.enable_skills = false;
  return Agent::create(std::move(options));
}

TEST(AgentOverHttp, ToolCallRoundTripThroughTheOpenAICompatibleBot) {
  testing_support::TempDataRoot data_root;
  FakeOpenAIServer server;
  FakeChatTurn call_turn;
  call_turn.tool_calls = {FakeToolCall{"call_1", "echo", {R"({"x":)", R"( 41})"}}};
  server.enqueue(testing_support::kChatEndpoint, FakeAnswer::chat(call_turn, /*stream=*/true));
  FakeChatTurn answer_turn;
  answer_turn.content = {"The tool ", "said 41."};
  server.enqueue(testing_support::kChatEndpoint, FakeAnswer::chat(answer_turn, /*stream=*/true));

  auto agent = agent_over(server, data_root, {std::make_shared<EchoTool>()});
  std::mutex mu;
  std::vector<nlohmann::json> tool_ends;
  AgentRunOptions run;
  run.on_event = [&](const RunEvent& event) {
    std::lock_guard<std::mutex> lock(mu);
    if (event.type == "tool_execution_end") tool_ends.push_back(event.data);
  };
  auto answer = agent->run_stream("What does the tool say?", run);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "The tool said 41.");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  nlohmann::json second = requests[1].json();
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["stream"], true);
  bool saw_result = false;
  for (const auto& message : second["messages"]) {
    if (message.value("role", "") == "tool") {
      EXPECT_EQ(message["tool_call_id"], "call_1");
      EXPECT_EQ(message["content"], R"(echo:{"x":41})");
      saw_result = true;
    }
  }
  EXPECT_TRUE(saw_result);
  EXPECT_EQ(second["tools"][0]["function"]["name"], "echo");
  ASSERT_EQ(tool_ends.size(), 1u);
  EXPECT_EQ(tool_ends[0]["status"], "success");
  // The run usage of both calls was summed.
  ASSERT_TRUE(agent->stream_executor()->run_usage().has_value());
  EXPECT_EQ(agent->stream_executor()->run_usage()->calls, 2);
}

// A provider that answers with a web page (a login wall, a wrong address) is reported as such,
// with its status, instead of as an empty reply the user should rephrase.
TEST(AgentOverHttp, AWebPageInsteadOfAnAnswerIsReportedWithItsStatus) {
  testing_support::TempDataRoot data_root;
  FakeOpenAIServer server;
  server.enqueue(testing_support::kChatEndpoint,
                 FakeAnswer::text(200, "<html><body>Please sign in</body></html>", "text/html"));

  auto agent = agent_over(server, data_root);
  std::mutex mu;
  std::vector<std::string> errors;
  AgentRunOptions run;
  run.on_event = [&](const RunEvent& event) {
    std::lock_guard<std::mutex> lock(mu);
    if (event.type == "error") errors.push_back(event.data.value("error", ""));
  };
  auto answer = agent->run_stream("hello", run);
  std::string shown = answer ? *answer : answer.error().message;
  for (const std::string& e : errors) shown += "\n" + e;
  EXPECT_NE(shown.find("not an API answer (HTTP 200, text/html): <html><body>Please sign in"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("rephras"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Code: ,"), std::string::npos) << shown;
}

// A stream the connection drops in the middle (curl: "transfer closed with outstanding read data
// remaining") is a transport failure: the turn is retried after the usual wait and answers.
TEST(AgentOverHttp, StreamCutInTheMiddleIsRetried) {
  testing_support::TempDataRoot data_root;
  FakeOpenAIServer server;
  FakeChatTurn cut_turn;
  cut_turn.content = {"Partial ", "answer ", "never ", "finished"};
  FakeAnswer cut = FakeAnswer::chat(cut_turn, /*stream=*/true);
  cut.cut_after = 2;
  server.enqueue(testing_support::kChatEndpoint, cut);
  FakeChatTurn answer_turn;
  answer_turn.content = {"Whole ", "answer."};
  server.enqueue(testing_support::kChatEndpoint, FakeAnswer::chat(answer_turn, /*stream=*/true));

  AgentStreamOptions options;
  options.model = std::make_shared<BotModel>(std::make_shared<FakeServerBot>(server.base_url()));
  std::vector<std::chrono::milliseconds> waits;
  options.model_call_settings.sleep = [&](std::chrono::milliseconds wait) {
    waits.push_back(wait);
  };
  AgentStreamExecutor executor(std::move(options));
  auto answer = executor.run_stream("Say something whole.");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "Whole answer.");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
}

// What a run over a misbehaving provider shows: its retry notices, its error events and its
// outcome. The time-outs come from the settings, set small here (the defaults are tens of
// seconds); the retry waits are recorded, not slept.
struct MisbehavingProviderRun {
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> notices;  // the `message` of every model_retry event
  std::vector<std::string> errors;   // the `error` of every error event
  Result<std::string> outcome = std::string();
};

MisbehavingProviderRun run_against(const std::string& base_url) {
  i18n::resolve_language("en");
  conf().set("model_first_byte_timeout", 0.3);
  conf().set("model_idle_timeout", 0.3);
  MisbehavingProviderRun run;
  std::mutex mu;
  AgentStreamOptions options;
  options.model = std::make_shared<BotModel>(std::make_shared<FakeServerBot>(base_url));
  options.model_call_settings.sleep = [&](std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(mu);
    run.waits.push_back(wait);
  };
  options.on_event = [&](const RunEvent& event) {
    std::lock_guard<std::mutex> lock(mu);
    if (event.type == "model_retry") run.notices.push_back(event.data.value("message", ""));
    if (event.type == "error") run.errors.push_back(event.data.value("error", ""));
  };
  AgentStreamExecutor executor(std::move(options));
  run.outcome = executor.run_stream("hello");
  i18n::reset_language_for_test();
  return run;
}

std::string everything_shown(const MisbehavingProviderRun& run) {
  std::string shown = run.outcome ? *run.outcome : run.outcome.error().message;
  for (const std::string& e : run.errors) shown += "\n" + e;
  return shown;
}

// A provider that accepts the request and sends nothing: every attempt fails at the first-byte
// time-out, is retried after the usual waits, and the user is told why at each step.
TEST(AgentOverHttp, AHungProviderFailsTheTurnWithinTheConfiguredTimes) {
  testing_support::TempDataRoot data_root;
  FakeOpenAIServer server;
  for (int i = 0; i < 4; ++i) {
    FakeAnswer hung;
    hung.hang = true;
    server.enqueue(testing_support::kChatEndpoint, hung);
  }
  MisbehavingProviderRun run = run_against(server.base_url());
  server.release_hangs();
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(run.waits,
            (std::vector<std::chrono::milliseconds>{
                std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(6)}));
  ASSERT_EQ(run.notices.size(), 3u);
  EXPECT_NE(run.notices[0].find("no answer within 300 ms"), std::string::npos) << run.notices[0];
  EXPECT_NE(run.notices[0].find("retrying in 2 s (retry 1 of 3)"), std::string::npos)
      << run.notices[0];
  EXPECT_NE(everything_shown(run).find("no answer within 300 ms"), std::string::npos)
      << everything_shown(run);
}

// A provider that stalls after some text, and one that sends only comment lines: both meet the
// idle time-out (comments are no progress); the retry reaches a healthy answer.
TEST(AgentOverHttp, AStalledOrChatteringStreamIsCutAndRetried) {
  testing_support::TempDataRoot data_root;
  FakeChatTurn partial;
  partial.content = {"Half ", "an answer"};
  FakeAnswer stalled = FakeAnswer::chat(partial, /*stream=*/true);
  stalled.hang = true;
  stalled.hang_after_events = 1;
  struct Case {
    const char* name;
    bool comments_only;
  } cases[] = {{"stalls after some text", false}, {"sends only comment lines", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAIServer server;
    if (c.comments_only) {
      // The first request gets comment lines for as long as the client listens.
      auto served = std::make_shared<std::atomic<int>>(0);
      server.http().route(
          "POST", "/v1/chat/completions",
          [served, healthy = FakeChatTurn{}](const testing_support::HttpRequest&,
                                             testing_support::HttpResponse& out) mutable {
            out.headers.emplace_back("Content-Type", "text/event-stream");
            if (served->fetch_add(1) > 0) {
              healthy.content = {"Whole ", "answer."};
              std::string body;
              for (const std::string& chunk : healthy.chunks()) body += "data: " + chunk + "\n\n";
              out.body = body + "data: [DONE]\n\n";
              return;
            }
            out.stream = [](testing_support::BodyWriter& writer) {
              for (int i = 0; i < 3000; ++i) {  // 60 s at most: a guard, never reached
                if (!writer.write(": keep-alive\n\n")) return;
                if (!writer.wait(std::chrono::milliseconds(20))) return;
              }
            };
          });
    } else {
      server.enqueue(testing_support::kChatEndpoint, stalled);
      FakeChatTurn whole;
      whole.content = {"Whole ", "answer."};
      server.enqueue(testing_support::kChatEndpoint, FakeAnswer::chat(whole, /*stream=*/true));
    }
    MisbehavingProviderRun run = run_against(server.base_url());
    server.release_hangs();
    ASSERT_TRUE(run.outcome) << everything_shown(run);
    EXPECT_EQ(*run.outcome, "Whole answer.");
    EXPECT_EQ(run.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
    ASSERT_EQ(run.notices.size(), 1u);
    EXPECT_NE(run.notices[0].find("no data for 300 ms"), std::string::npos) << run.notices[0];
  }
}

// A rate limit with Retry-After: 1 waits one second, not thirty, and says so.
TEST(AgentOverHttp, RetryAfterIsHonouredAndShown) {
  testing_support::TempDataRoot data_root;
  FakeOpenAIServer server;
  FakeAnswer limited =
      FakeAnswer::error(429, "Rate limit reached for requests", "requests", "rate_limit_exceeded");
  limited.headers.emplace_back("Retry-After", "1");
  server.enqueue(testing_support::kChatEndpoint, limited);
  FakeChatTurn whole;
  whole.content = {"Fine ", "now."};
  server.enqueue(testing_support::kChatEndpoint, FakeAnswer::chat(whole, /*stream=*/true));
  MisbehavingProviderRun run = run_against(server.base_url());
  ASSERT_TRUE(run.outcome) << everything_shown(run);
  EXPECT_EQ(*run.outcome, "Fine now.");
  EXPECT_EQ(run.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  ASSERT_EQ(run.notices.size(), 1u);
  EXPECT_EQ(run.notices[0],
            "The model provider is rate limiting requests; retrying in 1 s (retry 1 of 3).");
}

}  // namespace
}  // namespace kiv::runtime_test
