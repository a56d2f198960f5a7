// The agent loop's own cost with an instant model: one run of one tool step (answer assembly, the
// permission check, a no-op tool, the history update) and the closing answer, over histories of
// growing length. The model answers from memory, so what is measured is the loop alone; the cost
// must grow linearly with the history (repair, trimming and request preparation are single passes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream.h"
#include "agent/tools/base_tool.h"
#include "bench_workspace.h"

namespace {

namespace fs = std::filesystem;

// Answers a tool call to "read" first, then, once the request ends with tool results, a text.
class InstantModel : public kiv::LLMModel {
 public:
  InstantModel() : LLMModel(std::string("bench-model")) {}

  kiv::Result<kiv::ChunkStreamPtr> call_stream(const kiv::LLMRequest& request) override {
    std::vector<kiv::StreamChunk> chunks;
    const bool after_tools =
        !request.messages.empty() && kiv::has_tool_result(*request.messages.back());
    if (after_tools) {
      kiv::StreamChunk text;
      text.content = "Here is what the file says.";
      chunks.push_back(text);
      kiv::StreamChunk finish;
      finish.finish_reason = "stop";
      chunks.push_back(finish);
    } else {
      kiv::StreamChunk call;
      call.tool_calls.push_back({0, "call_1", "read", R"({"path":"notes.md"})"});
      call.finish_reason = "tool_calls";
      chunks.push_back(call);
    }
    return kiv::make_chunk_stream(std::move(chunks));
  }
};

class NoopRead : public kiv::ClonableTool<NoopRead> {
 public:
  NoopRead() {
    set_name("read");
    set_description("Reads a file");
    set_params_json(
        R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  }
  kiv::ToolResult execute(const nlohmann::json&) override {
    return kiv::ToolResult::success("notes");
  }
};

struct World {
  fs::path root;
  std::shared_ptr<InstantModel> model = std::make_shared<InstantModel>();
  std::shared_ptr<kiv::Agent> agent;

  World() {
    root = kiv::bench::make_bench_data_root("agent-loop-bench");
    const fs::path ws = root / "workspace";
    kiv::AgentOptions options;
    options.model = model;
    options.workspace_dir = ws.string();
    options.enable_skills = false;
    agent = kiv::Agent::create(std::move(options));
    // A restricted mode, so that every call goes through the permission check.
    agent->apply_permission_mode("workspace-write");
  }

  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

kiv::MessageList history_of(size_t length) {
  kiv::MessageList history;
  for (size_t i = 0; history.size() < length; ++i) {
    history.push_back(kiv::make_user_text_message("Question number " + std::to_string(i) +
                                                  ": what did we decide about the layout?"));
    history.push_back(kiv::make_message(
        "assistant", {kiv::ContentBlock::make_text(
                         "We decided to keep the sidebar and move the search box to the top.")}));
  }
  history.resize(length);
  return history;
}

void BM_OneToolStep(benchmark::State& state) {
  World& w = world();
  const kiv::MessageList history = history_of(static_cast<size_t>(state.range(0)));
  auto tool = std::make_shared<NoopRead>();
  std::atomic<int64_t> events{0};
  for (auto _ : state) {
    kiv::AgentStreamOptions options;
    options.agent = w.agent;
    options.model = w.model;
    options.system_prompt = "You are a benchmark agent.";
    options.tools = {tool};
    options.messages = history;
    options.max_context_turns = 1000000;  // measure the loop, not the dropping of turns
    options.on_event = [&events](const kiv::RunEvent&) { ++events; };
    kiv::AgentStreamExecutor executor(std::move(options));
    auto answer = executor.run_stream("What does notes.md say?");
    if (!answer) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(executor.messages().size());
  }
  state.SetComplexityN(state.range(0));
  state.counters["events/run"] = benchmark::Counter(static_cast<double>(events.load()) /
                                                    static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OneToolStep)->Arg(200)->RangeMultiplier(2)->Range(50, 3200)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
