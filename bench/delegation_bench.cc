// What a delegation costs beyond its model call: a home installation hands a task to a teammate
// served by another AgentBridge of the process through the loopback transport (payload and chunks
// through their JSON text, the hand-off served, the teammate's turn run and stored), against a
// model host on 127.0.0.1 that answers at once. The model call alone is measured over the same
// HTTP client; the difference of the medians is the delegation's own overhead.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/peer_transport.h"
#include "agent/registry.h"
#include "bridge/agent_bridge.h"
#include "bridge/bridge.h"
#include "bridge/peer_serving.h"
#include "common/environment.h"
#include "common/log.h"
#include "config/config.h"
#include "models/chatgpt/chat_gpt_bot.h"
#include "models/openai/openai_http_client.h"
#include "streamed_model_host.h"
#include "support/raw_http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const kiv::AgentRegistry> bench_registry(const std::string& id,
                                                         const fs::path& workspace) {
  std::vector<kiv::AgentProfile> profiles(1);
  profiles[0].id = id;
  profiles[0].name = id;
  profiles[0].workspace = workspace;
  auto registry = kiv::AgentRegistry::create(profiles, id);
  if (!registry) std::abort();
  return *registry;
}

struct DelegationWorld {
  kiv::testing_support::RawHttpServer server{&kiv::bench::stream_like_a_model};
  fs::path root;
  std::unique_ptr<kiv::Bridge> home_owner = std::make_unique<kiv::Bridge>();
  std::unique_ptr<kiv::Bridge> remote_owner;
  std::shared_ptr<kiv::AgentBridge> home;
  std::shared_ptr<kiv::AgentBridge> remote;
  std::shared_ptr<kiv::LoopbackPeerTransport> transport;

  DelegationWorld() {
    std::string pattern = (fs::temp_directory_path() / "kiv-delegation-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    kiv::process_env().set("KIV_DATA_DIR", root.string());
    kiv::process_env().set("HOME", root.string());
    kiv::log::reset_outputs();
    kiv::log::set_level(kiv::log::Level::kWarning);
    kiv::install_config(std::make_unique<kiv::Config>(
        nlohmann::json{{"agent_workspace", (root / "workspace").string()},
                       {"open_ai_api_key", "sk-bench"},
                       {"open_ai_api_base", server.url("/v1")},
                       {"model", "gpt-4o-mini"},
                       {"kiv_lang", "en"}}));
    kiv::install_agent_registry();
    kiv::register_openai_bot_types();
    auto home_registry = bench_registry("lead", root / "workspace");
    auto remote_registry = bench_registry("ops", root / "remote");
    // Process-wide services (the tool manager, the data layout) know both installations' agents;
    // each AgentBridge keeps its own roster.
    std::vector<kiv::AgentProfile> both = home_registry->list();
    both.push_back(remote_registry->list().front());
    auto process_registry = kiv::AgentRegistry::create(both, "lead");
    if (!process_registry) std::abort();
    kiv::set_agent_registry(*process_registry);
    remote_owner = std::make_unique<kiv::Bridge>();
    home = std::make_shared<kiv::AgentBridge>(*home_owner, home_registry,
                                              std::make_shared<kiv::AgentRouter>(home_registry));
    remote = std::make_shared<kiv::AgentBridge>(
        *remote_owner, remote_registry, std::make_shared<kiv::AgentRouter>(remote_registry));
    transport =
        std::make_shared<kiv::LoopbackPeerTransport>(kiv::PeerCaller{"home", {"lead"}}, remote);
    kiv::set_transport(transport);
  }
  ~DelegationWorld() {
    kiv::set_transport(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  kiv::InvokeRequest request(const std::string& root_session) const {
    kiv::InvokeRequest r;
    r.request_id = "delegate_bench";
    r.target_id = "ops";
    r.task = "Check the disks";
    r.source_id = "lead";
    r.source_name = "Lead";
    r.root_session_id = root_session;
    r.trace = {"lead", "ops"};
    r.depth = 1;
    r.members = {"lead", "ops"};
    r.mode = "delegate";
    return r;
  }
};

void report_median(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
}

// Times one delegation per iteration; `root_of(n)` names the conversation of the n-th.
template <typename RootOf>
void time_delegations(benchmark::State& state, RootOf root_of) {
  DelegationWorld world;
  if (!world.transport->invoke(world.request("warm-up"), {}).ok())
    state.SkipWithError("warm-up failed");
  std::vector<double> micros;
  long n = 0;
  for (auto _ : state) {
    const kiv::InvokeRequest request = world.request(root_of(n++));
    const auto start = Clock::now();
    const kiv::InvokeResult result = world.transport->invoke(request, {});
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result.ok()) {
      state.SkipWithError(result.error.c_str());
      break;
    }
  }
  report_median(state, micros);
}

// Every delegation in one conversation: the teammate's runtime is cached and its delegated
// transcript grows (bounded by the context-turn cap).
void BM_DelegationOverLoopback_SameConversation(benchmark::State& state) {
  time_delegations(state, [](long) { return std::string("warm-up"); });
}
BENCHMARK(BM_DelegationOverLoopback_SameConversation)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// Each delegation in a new conversation: the teammate's runtime for it is built first.
void BM_DelegationOverLoopback_NewConversation(benchmark::State& state) {
  time_delegations(state, [](long n) { return "conv-" + std::to_string(n); });
}
BENCHMARK(BM_DelegationOverLoopback_NewConversation)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// The model call alone, over the same client and host.
void BM_ModelCallAlone(benchmark::State& state) {
  kiv::testing_support::RawHttpServer server(&kiv::bench::stream_like_a_model);
  const kiv::OpenAIHTTPClient client(kiv::bench::model_host_settings(server));
  const nlohmann::ordered_json payload = {
      {"model", "gpt-4o-mini"},
      {"stream", true},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Check the disks"}}})}};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    kiv::OpenAIStream stream = client.chat_completions_stream(payload);
    nlohmann::json event;
    while (stream.next(event)) {
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_median(state, micros);
}
BENCHMARK(BM_ModelCallAlone)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
