// After every agent turn the MCP servers' configuration is checked for changes, off the turn's
// thread. A thread started per turn for that costs its creation and join on every turn; the
// bridge's one long-lived reload worker costs a queue hand-off; a check run on the turn's own
// thread (mcp.json unchanged) costs neither. Every case runs an empty check.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bridge/mcp_reload_worker.h"

namespace {

void BM_ThreadPerCheck(benchmark::State& state) {
  std::atomic<long> runs{0};
  for (auto _ : state) {
    std::jthread check([&] { runs.fetch_add(1); });
    check.join();
  }
  benchmark::DoNotOptimize(runs.load());
}
BENCHMARK(BM_ThreadPerCheck)->Unit(benchmark::kMicrosecond);

void BM_ReloadWorker(benchmark::State& state) {
  kiv::McpReloadWorker worker;
  std::atomic<long> runs{0};
  int runtime = 0;
  for (auto _ : state) {
    worker.schedule(&runtime, [&]() noexcept { runs.fetch_add(1); });
    worker.drain();
  }
  benchmark::DoNotOptimize(runs.load());
}
BENCHMARK(BM_ReloadWorker)->Unit(benchmark::kMicrosecond);

// While mcp.json is unchanged the check runs on the turn's thread, under the worker's rule.
void BM_ReloadWorkerRunHere(benchmark::State& state) {
  kiv::McpReloadWorker worker;
  std::atomic<long> runs{0};
  int runtime = 0;
  for (auto _ : state) worker.run_here(&runtime, [&]() noexcept { runs.fetch_add(1); });
  benchmark::DoNotOptimize(runs.load());
}
BENCHMARK(BM_ReloadWorkerRunHere)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
