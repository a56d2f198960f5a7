// The console channel started in-process on 127.0.0.1 (a free port) over the channel test
// fixture, for tests that talk to it over real HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "channel/fake_channel.h"
#include "channel/web/web_channel.h"
#include "config/config.h"

namespace kiv::web {

struct ConsoleFixture : testing_support::ChannelFixture {
  std::shared_ptr<WebChannel> channel;
  std::future<Result<void>> running;
  int port = 0;

  // Starts the console with the fixture's options and waits until it listens.
  void start_console() {
    conf().set("web_host", nlohmann::json("127.0.0.1"));
    conf().set("web_port", nlohmann::json(0));
    channel = std::make_shared<WebChannel>(options());
    running = std::async(std::launch::async, [this] { return channel->startup(); });
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kWait;
    while (channel->bound_address().port == 0 &&
           running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
    port = channel->bound_address().port;
    ASSERT_NE(port, 0);
  }

  // Lets held turns go, stops the console and waits for its thread.
  void stop_console() {
    release_all();
    if (channel) channel->stop();
    if (running.valid()) running.wait();
    channel.reset();
    for (const char* key : {"web_host", "web_port"}) conf().erase(key);
  }
};

}  // namespace kiv::web
