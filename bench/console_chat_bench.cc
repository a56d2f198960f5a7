// The console's chat bookkeeping on every posted message: a request is entered (its id, its
// conversation) and what idled out is expired, under the chat lock that every post, reply and
// stream look-up takes. Entering must cost the same whether few or many requests are known (the
// console keeps every streamed request of the last minute: tens of thousands under load).
//
// Each case first enters `range(0)` requests, then times entering one more per iteration
// (pushed requests take exactly the path a posted one does: prune, then enter).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "channel/web/web_channel.h"
#include "common/environment.h"
#include "common/log.h"

namespace {

using namespace kiv;

void set_up_console_chat_bench() {
  static bool done = [] {
    std::string root = (std::filesystem::temp_directory_path() / "kiv-console-chat-bench").string();
    std::filesystem::create_directories(root);
    process_env().set("KIV_DATA_DIR", root);
    log::reset_outputs();
    log::set_level(log::Level::kWarning);
    return true;
  }();
  (void)done;
}

void BM_EnterRequest(benchmark::State& state) {
  set_up_console_chat_bench();
  auto channel = std::make_unique<web::WebChannel>();
  const long known = state.range(0);
  for (long i = 0; i < known; ++i)
    channel->register_pushed_request("known-" + std::to_string(i),
                                     "session-" + std::to_string(i % 100));
  long next = 0;
  for (auto _ : state)
    channel->register_pushed_request("new-" + std::to_string(next++), "session-0");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnterRequest)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
