// conf() is read on every request and every model call: a key lookup must stay far below a
// microsecond and must not contend between threads.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "config/available_setting.h"
#include "config/config.h"

namespace {

// A configuration the size of a real one: every known key with its default.
void install_full_config() {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& row : kiv::available_setting())
    data[std::string(row.key)] = kiv::setting_default(row);
  data["model"] = "gpt-5";
  kiv::install_config(std::make_unique<kiv::Config>(data));
}

void BM_ConfGetString(benchmark::State& state) {
  if (state.thread_index() == 0) install_full_config();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::conf().get_string("model", "unknown"));
}
BENCHMARK(BM_ConfGetString)->Threads(1)->Threads(4);

void BM_ConfGetBool(benchmark::State& state) {
  if (state.thread_index() == 0) install_full_config();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::conf().get_bool("agent", true));
}
BENCHMARK(BM_ConfGetBool)->Threads(1)->Threads(4);

void BM_ConfGetInt(benchmark::State& state) {
  if (state.thread_index() == 0) install_full_config();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::conf().get_int("agent_max_steps", 100));
}
BENCHMARK(BM_ConfGetInt);

// A write installs a new snapshot; readers pick it up on their next read.
void BM_ConfSetThenGet(benchmark::State& state) {
  install_full_config();
  int64_t i = 0;
  for (auto _ : state) {
    kiv::conf().set("agent_max_steps", ++i);
    benchmark::DoNotOptimize(kiv::conf().get_int("agent_max_steps", 0));
  }
}
BENCHMARK(BM_ConfSetThenGet);

}  // namespace

BENCHMARK_MAIN();
