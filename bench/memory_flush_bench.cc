// What a memory flush costs the turn that triggers it. Every turn of a conversation capped at one
// turn of context drops the previous turn, which is handed to long-term memory: with flushing on
// (a memory manager on the agent) its summary is written to the daily note by the agent's model,
// which here takes 20 ms per summary; with flushing off (no memory manager) the turn drops the
// same history without handing it over. Reported: the median and 90th percentile of the turns'
// times with flushing off and on (one round is 200 turns each; rounds alternate), and how much
// slower the median is with flushing on; it must stay within a few percent, since the summary
// runs on a background worker. The turn's own model is a streamed call to a loopback host that
// answers at once (host_delay_us 0: a turn then costs only the loop and its connection, some
// 100 us, against which the hand-over itself, hashing and copying the dropped turn and queueing
// it, is measurable) or after 1 ms (still far quicker than any real model).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/index/memory_manager.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream.h"
#include "bench_workspace.h"
#include "support/fake_server_bot.h"
#include "support/raw_http_server.h"

namespace {

namespace fs = std::filesystem;
constexpr int kTurns = 200;
constexpr auto kSummaryLatency = std::chrono::milliseconds(20);

// How long the turns' model host thinks before it answers (microseconds).
std::atomic<int64_t> g_host_delay_us{0};

// Every request on a kept connection is answered, after the delay above, with a short chunked
// event stream, as a model streams an answer.
bool stream_an_answer(const std::string& request_line,
                      const kiv::testing_support::RawHttpServer::Send& send) {
  if (const int64_t delay = g_host_delay_us.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
  return kiv::testing_support::stream_like_a_model(request_line, send);
}

// The turn's model: a streamed chat call to the loopback host, as the service's adapter makes.
class LoopbackTurnModel : public kiv::LLMModel {
 public:
  explicit LoopbackTurnModel(std::string base)
      : LLMModel(std::string("bench-model")),
        bot_(std::make_shared<kiv::testing_support::FakeServerBot>(std::move(base))) {}
  kiv::Result<kiv::ChunkStreamPtr> call_stream(const kiv::LLMRequest& request) override {
    kiv::ToolCallRequest call;
    call.messages = request.messages;
    call.model = "bench-model";
    call.system = request.system;
    return bot_->stream_with_tools(call);
  }

 private:
  std::shared_ptr<kiv::testing_support::FakeServerBot> bot_;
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
  kiv::testing_support::RawHttpServer host{&stream_an_answer};
  std::shared_ptr<LoopbackTurnModel> model = std::make_shared<LoopbackTurnModel>(host.url("/v1"));
  std::shared_ptr<kiv::memory::MemoryManager> memory;
  std::shared_ptr<kiv::Agent> with_memory;
  std::shared_ptr<kiv::Agent> without_memory;

  FlushWorld() {
    root = kiv::bench::make_bench_data_root("memory-flush-bench");
    const fs::path ws = root / "workspace";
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

// 200 turns of one conversation on `agent`; appends each turn's time (microseconds).
void run_conversation(FlushWorld& w, const std::shared_ptr<kiv::Agent>& agent, int round,
                      std::vector<double>& turn_us, benchmark::State& state) {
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
    turn_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count());
    if (!answer) state.SkipWithError(answer.error().message.c_str());
    history = executor.messages();
  }
}

// Rounds of 200 turns with flushing off and on, alternating so that the machine's drift touches
// both alike; the summaries of a round finish before the next round starts.
void BM_TurnsWithAndWithoutFlush(benchmark::State& state) {
  FlushWorld& w = flush_world();
  g_host_delay_us = state.range(1);
  std::vector<double> off_us;
  std::vector<double> on_us;
  int round = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < static_cast<int>(state.range(0)); ++pair) {
      run_conversation(w, w.without_memory, round++, off_us, state);
      run_conversation(w, w.with_memory, round++, on_us, state);
      auto last = w.memory->flush_manager().last_flush();
      if (last.valid()) last.wait();
      std::this_thread::sleep_for(5 * kSummaryLatency);  // the other workers end too
    }
  }
  const double off = percentile_of(off_us, 0.5);
  const double on = percentile_of(on_us, 0.5);
  state.counters["turns_each"] = static_cast<double>(on_us.size());
  state.counters["off_median_us"] = off;
  state.counters["on_median_us"] = on;
  state.counters["on_vs_off_pct"] = (on - off) / off * 100.0;
  state.counters["off_p90_us"] = percentile_of(off_us, 0.9);
  state.counters["on_p90_us"] = percentile_of(on_us, 0.9);
}
BENCHMARK(BM_TurnsWithAndWithoutFlush)
    ->ArgNames({"rounds", "host_delay_us"})
    ->Args({10, 0})
    ->Args({10, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The hand-over alone, as the turn pays it: one dropped turn (a question and its answer) given to
// the memory manager, which claims the texts, copies them and queues the summary. The summaries
// are rule-based here (no model), so the queue drains as fast as it fills; the workers then share
// the cores and the locks with the caller, which a real turn, handing over one turn now and then,
// never meets.
void BM_HandOverOneDroppedTurn(benchmark::State& state) {
  FlushWorld& w = flush_world();
  w.memory->flush_manager().set_llm_model(nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    const kiv::MessageList dropped = {
        kiv::make_user_text_message("Hand-over " + std::to_string(n) +
                                    ": shall we keep the sidebar layout?"),
        kiv::make_message("assistant", {kiv::ContentBlock::make_text(
                                           "Noted, the layout stays as decided in round " +
                                           std::to_string(n) + ".")})};
    ++n;
    benchmark::DoNotOptimize(w.memory->flush_memory(dropped, std::nullopt, "trim", 0, nullptr));
  }
  auto last = w.memory->flush_manager().last_flush();  // (the timing ended with the loop)
  if (last.valid()) last.wait();
  w.memory->flush_manager().set_llm_model(std::make_shared<SlowSummaryModel>());
}
BENCHMARK(BM_HandOverOneDroppedTurn)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
