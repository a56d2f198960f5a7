// Wall time of one `subagent` call with 1, 2 and 3 tasks against a model that takes 500 ms to
// answer (the fake OpenAI server on 127.0.0.1, streamed chat completions). The tasks of a call
// run in parallel, so every row should take about the time of one task: one model answer plus
// the loop's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/protocol/agent_stream_model.h"
#include "agent/runtime/agent.h"
#include "agent/tools/subagent/subagent_runner.h"
#include "agent/tools/subagent/subagent_tool.h"
#include "common/log.h"
#include "config/config.h"
#include "support/fake_openai_server.h"
#include "support/fake_server_bot.h"
#include "support/test_env.h"

namespace {

using kiv::testing_support::FakeAnswer;
using kiv::testing_support::FakeOpenAIServer;

constexpr std::chrono::milliseconds kModelLatency{500};

class LateModel : public kiv::LLMModel {
 public:
  explicit LateModel(std::string base)
      : LLMModel(std::string("gpt-4o-mini")),
        bot_(std::make_shared<kiv::testing_support::FakeServerBot>(base)) {}
  kiv::Result<kiv::ChunkStreamPtr> call_stream(const kiv::LLMRequest& request) override {
    kiv::ToolCallRequest call;
    call.messages = request.messages;
    call.tools = request.tools;
    call.model = model().value_or("");
    call.system = request.system;
    return bot_->stream_with_tools(call);
  }

 private:
  std::shared_ptr<kiv::testing_support::FakeServerBot> bot_;
};

void BM_SubagentTasksAgainstALateModel(benchmark::State& state) {
  kiv::testing_support::TempDataRoot root;
  kiv::log::set_level(kiv::log::Level::kWarning);
  FakeOpenAIServer server;
  server.keep_requests(false);
  server.respond_with([](const kiv::testing_support::RecordedRequest&) {
    FakeAnswer answer = FakeAnswer::streamed_text("Found what was asked.");
    answer.delay = kModelLatency;
    return std::optional<FakeAnswer>(std::move(answer));
  });
  kiv::AgentOptions options;
  options.model = std::make_shared<LateModel>(server.base_url());
  options.workspace_dir = root.workspace().string();
  options.enable_skills = false;
  std::shared_ptr<kiv::Agent> parent = kiv::Agent::create(std::move(options));

  nlohmann::json tasks = nlohmann::json::array();
  for (int64_t i = 0; i < state.range(0); ++i)
    tasks.push_back({{"goal", "Find fact number " + std::to_string(i)}});
  const nlohmann::json args{{"tasks", tasks}};
  for (auto _ : state) {
    kiv::SubagentTool tool;
    tool.set_context(parent.get());
    kiv::ToolResult result = tool.execute_tool(args);
    if (!result.ok()) state.SkipWithError(result.result.c_str());
  }
  kiv::wait_for_subagent_workers_for_test(std::chrono::seconds(10));
  state.counters["model_ms"] = static_cast<double>(kModelLatency.count());
}
BENCHMARK(BM_SubagentTasksAgainstALateModel)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
