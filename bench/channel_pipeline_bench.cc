// Every chat message passes through context composition, produce, its conversation's queue, the
// consumer and the shared worker pool before the bot is asked, and through decoration and the
// send path afterwards. With an instant bot, what remains is the framework's own cost: it must
// add well under a millisecond per message.
//
// Throughput: a burst of 10,000 private messages over 100 conversations, timed until the last
// reply is sent ("items_per_second"). Latency: 10,000 messages one after another, each timed from
// submission to its reply ("latency_us", the mean added latency per message).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/bridge.h"
#include "channel/chat_channel.h"
#include "common/environment.h"
#include "common/log.h"
#include "config/config.h"
#include "message/chat_message.h"
#include "models/bot_factory.h"

namespace {

using namespace kiv;

constexpr int kMessages = 10000;
constexpr int kSessions = 100;

class InstantBot : public Bot {
 public:
  Reply reply(const std::string& query, Context& /*context*/) override {
    return Reply(ReplyType::TEXT, query);
  }
};

class CountingChannel : public ChatChannel {
 public:
  CountingChannel() { set_channel_type("bench"); }
  Result<void> startup() override { return {}; }
  Result<void> send(const Reply& /*reply*/, Context& /*context*/) override {
    {
      std::lock_guard lock(mu_);
      ++sent_;
    }
    cv_.notify_all();
    return {};
  }
  // Waits until `n` replies were sent in total; false after a minute.
  bool wait_sent(long n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return sent_ >= n; });
  }
  long sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long sent_ = 0;
};

void set_up_process() {
  static bool done = [] {
    std::string root = (std::filesystem::temp_directory_path() / "kiv-channel-bench").string();
    std::filesystem::create_directories(root);
    process_env().set("KIV_DATA_DIR", root);
    log::reset_outputs();
    log::set_level(log::Level::kWarning);
    install_config(std::make_unique<Config>(nlohmann::json{
        {"agent_workspace", root + "/workspace"}, {"bot_type", "instant"}, {"agent", false}}));
    register_bot_type(
        "instant",
        [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
          return std::make_unique<InstantBot>();
        });
    get_bridge().reset_bot();
    return true;
  }();
  (void)done;
}

ContextKeys private_keys(const std::string& user, const std::string& text) {
  auto msg = std::make_shared<ChatMessage>();
  msg->ctype = ContextType::TEXT;
  msg->content = text;
  msg->from_user_id = user;
  msg->to_user_id = "bot";
  msg->other_user_id = user;
  ContextKeys keys;
  keys.set("msg", std::any(msg));
  keys.set("isgroup", std::any(false));
  return keys;
}

void BM_PipelineThroughput(benchmark::State& state) {
  set_up_process();
  auto channel = std::make_shared<CountingChannel>();
  std::vector<std::string> users;
  for (int s = 0; s < kSessions; ++s) users.push_back("user-" + std::to_string(s));
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      const std::string& user = users[i % kSessions];
      channel->submit(ContextType::TEXT, "hello", private_keys(user, "hello"));
    }
    expected += kMessages;
    if (!channel->wait_sent(expected)) state.SkipWithError("replies missing");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_PipelineThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelineLatency(benchmark::State& state) {
  set_up_process();
  auto channel = std::make_shared<CountingChannel>();
  long expected = channel->sent();
  double total_us = 0;
  long measured = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      auto start = std::chrono::steady_clock::now();
      channel->submit(ContextType::TEXT, "ping", private_keys("latency-user", "ping"));
      if (!channel->wait_sent(++expected)) {
        state.SkipWithError("reply missing");
        return;
      }
      total_us +=
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      ++measured;
    }
  }
  state.SetItemsProcessed(measured);
  state.counters["latency_us"] = measured ? total_us / measured : 0;
}
BENCHMARK(BM_PipelineLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
