// What a memory flush costs the turn that triggers it. Every turn of a conversation capped at one
// turn of context drops the previous turn, which is handed to long-term memory: with flushing on
// (a memory manager on the agent) its summary is written to the daily note by the agent's model,
// which here takes 20 ms per summary; with flushing off (no memory manager) the turn drops the
// same history without handing it over. The turn's own model answers from memory. Reported: the
// median and 90th percentile of 200 turns' times; they must stay within a few percent of each
// other, since the summary runs on a background worker.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/index/memory_manager.h"
#include "agent/registry.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream.h"
#include "common/environment.h"
#include "common/log.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;
constexpr int kTurns = 200;
constexpr auto kSummaryLatency = std::chrono::milliseconds(20);

// The turn's model: one streamed text answer at once.
class InstantTurnModel : public kiv::LLMModel {
 public:
  InstantTurnModel() : LLMModel(std::string("bench-model")) {}
  kiv::Result<kiv::ChunkStreamPtr> call_stream(const kiv::LLMRequest&) override {
    std::vector<kiv::StreamChunk> chunks(2);
    chunks[0].content = "Noted, the layout stays as decided.";
    chunks[1].finish_reason = "stop";
    return kiv::make_chunk_stream(std::move(chunks));
  }
};

// The summaries' model: a whole answer after the latency of a real model.
class SlowSummaryModel : public kiv::LLMModel {
 public:
  SlowSummaryModel() : LLMModel(std::string("bench-summary")) {}
  kiv::Result<kiv::LLMResponse> call(const kiv::LLMRequest&) override {
    std::this_thread::sleep_for(kSummaryLatency);
    kiv::LLMResponse response;
    response.content = "- The user confirmed the layout decision";
    return response;
  }
};

struct FlushWorld {
  fs::path root;
  std::shared_ptr<InstantTurnModel> model = std::make_shared<InstantTurnModel>();
  std::shared_ptr<kiv::memory::MemoryManager> memory;
  std::shared_ptr<kiv::Agent> with_memory;
  std::shared_ptr<kiv::Agent> without_memory;

  FlushWorld() {
    std::string pattern = (fs::temp_directory_path() / "kiv-memory-flush-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    const fs::path ws = root / "workspace";
    fs::create_directories(ws);
    kiv::process_env().set("KIV_DATA_DIR", root.string());
    kiv::process_env().set("HOME", root.string());
    kiv::log::reset_outputs();
    kiv::log::set_level(kiv::log::Level::kWarning);
    kiv::install_config(
        std::make_unique<kiv::Config>(nlohmann::json{{"agent_workspace", ws.string()}}));
    kiv::install_agent_registry();
    auto created = kiv::memory::MemoryManager::create(
        kiv::memory::MemoryConfig::for_workspace(ws.string()), {});
    if (!created) std::abort();
    memory = *created;
    memory->flush_manager().set_llm_model(std::make_shared<SlowSummaryModel>());
    with_memory = make_agent(ws, memory);
    without_memory = make_agent(ws, nullptr);
  }

  std::shared_ptr<kiv::Agent> make_agent(const fs::path& ws,
                                         std::shared_ptr<kiv::AgentMemory> memory_manager) {
    kiv::AgentOptions options;
    options.model = model;
    options.workspace_dir = ws.string();
    options.enable_skills = false;
    options.memory_manager = std::move(memory_manager);
    return kiv::Agent::create(std::move(options));
  }

  ~FlushWorld() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

FlushWorld& flush_world() {
  static FlushWorld w;
  return w;
}

double percentile_of(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_TurnsWithTrimFlush(benchmark::State& state) {
  const bool flushing = state.range(0) == 1;
  FlushWorld& w = flush_world();
  const auto& agent = flushing ? w.with_memory : w.without_memory;
  std::vector<double> turn_us;
  int round = 0;
  for (auto _ : state) {
    kiv::MessageList history;
    for (int i = 0; i < kTurns; ++i) {
      kiv::AgentStreamOptions options;
      options.agent = agent;
      options.model = w.model;
      options.system_prompt = "You are a benchmark agent.";
      options.messages = history;
      options.max_context_turns = 1;  // every turn drops the one before
      kiv::AgentStreamExecutor executor(std::move(options));
      const auto started = std::chrono::steady_clock::now();
      auto answer = executor.run_stream("Round " + std::to_string(round) + ", turn " +
                                        std::to_string(i) + ": shall we keep the sidebar layout?");
      turn_us.push_back(std::chrono::duration<double, std::micro>(
                            std::chrono::steady_clock::now() - started)
                            .count());
      if (!answer) state.SkipWithError(answer.error().message.c_str());
      history = executor.messages();
    }
    ++round;
    // The summaries finish before the next round (not timed).
    state.PauseTiming();
    if (flushing) {
      auto last = w.memory->flush_manager().last_flush();
      if (last.valid()) last.wait();
      std::this_thread::sleep_for(2 * kSummaryLatency);
    }
    state.ResumeTiming();
  }
  state.counters["turns"] = static_cast<double>(turn_us.size());
  state.counters["median_turn_us"] = percentile_of(turn_us, 0.5);
  state.counters["p90_turn_us"] = percentile_of(turn_us, 0.9);
}
BENCHMARK(BM_TurnsWithTrimFlush)
    ->ArgName("flushing")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
