// A console HTTP server over a route table, serving on 127.0.0.1 (a free port) on its own thread
// for the life of the object, for tests of route handlers without a whole console channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "channel/web/core/http_server.h"
#include "channel/web/core/route_table.h"

namespace kiv::web {

class RouteServer {
 public:
  // Check `ok()` (or ASSERT on it) before using the server.
  explicit RouteServer(std::shared_ptr<RouteTable> routes) {
    HttpServerOptions options;
    options.min_threads = 2;
    options.max_threads = 4;
    auto created = HttpServer::create(std::move(routes), nullptr, options);
    if (!created) {
      ADD_FAILURE() << created.error().message;
      return;
    }
    server_ = std::move(*created);
    if (!server_->bind("127.0.0.1", 0)) {
      ADD_FAILURE() << "bind failed";
      server_.reset();
      return;
    }
    port_ = server_->bound_address().port;
    thread_ = std::thread([this] {
      (void)server_->serve();
      served_.set_value();
    });
  }
  ~RouteServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) {
      EXPECT_EQ(served_.get_future().wait_for(std::chrono::seconds(30)),
                std::future_status::ready);
      thread_.join();
    }
  }
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  bool ok() const { return server_ != nullptr; }
  int port() const { return port_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::promise<void> served_;
  int port_ = 0;
};

}  // namespace kiv::web
