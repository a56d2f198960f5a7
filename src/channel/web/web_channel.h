// WebChannel: the console's channel. Its startup() runs the console's HTTP server on the channel
// thread until the server is stopped for good: it reads the listen settings, builds the server
// over the console's route table and request guard (sign-in and cross-site checks), binds with
// the loopback fall-back, announces itself, and serves, moving to another address when rebind()
// asks. In desktop mode (KIV_DESKTOP=1) it also serves a loopback companion beside a specific LAN
// address.
//
// The chat side of the console (posting, the event log and stream, poll, cancel, spoken replies)
// is not part of this class yet: send() refuses, and the chat routes answer "404 Not Found".
//
// One object per process (the channel factory caches it per class). Thread-safety: startup() runs
// on the channel thread; stop() and rebind() may be called from any thread (a route handler asks
// for a move); the route table is shared with the server's worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/chat_channel.h"
#include "channel/web/core/http_server.h"
#include "channel/web/core/route_table.h"

namespace kiv::web {

class WebChannel : public ChatChannel {
 public:
  static constexpr int kDefaultPort = 9899;

  explicit WebChannel(ChatChannelOptions options = {});
  ~WebChannel() override;

  std::vector<ReplyType> not_support_reply_types() const override { return {ReplyType::VOICE}; }
  // Serves until stop(); fails when HTTPS is misconfigured, when the port setting is not an
  // integer, or when binding fails and no fall-back applies.
  Result<void> startup() override;
  void stop() override;
  Result<void> send(const Reply& reply, Context& context) override;

  // Moves the running server to (host, port) without a restart and returns at once; `on_bound`
  // runs on the channel thread once exactly that address is bound. Nothing without a server.
  void rebind(std::string host, int port, std::function<void()> on_bound = {});

  // The route table the server dispatches through (handlers of later subsystems register here).
  RouteTable& routes() { return *routes_; }
  // The address the console listens on now; port 0 when not listening.
  BoundAddress bound_address() const;
  // How many servers were installed so far (each bind, fall-back and move counts one).
  uint64_t server_generation_for_test() const;

  // Registers "web" with the process channel factory (one cached object).
  static void register_channel_type();

 private:
  struct Target {
    std::string host;
    int port = 0;
    std::function<void()> on_bound;
  };

  Result<std::unique_ptr<HttpServer>> build_server(const std::optional<TlsFiles>& tls) const;
  void serve_loopback(const std::optional<TlsFiles>& tls, const std::string& host, int port);
  void stop_loopback();
  std::shared_ptr<HttpServer> bind_again(const std::optional<TlsFiles>& tls, const Target& target,
                                         const std::string& previous_host, int previous_port);
  void log_startup_banner(const std::string& scheme, const std::string& host, int port) const;
  bool guard(HttpRequest& request, HttpResponse& response, const RouteMatch& match) const;

  std::shared_ptr<RouteTable> routes_;
  std::atomic<int> console_port_{0};

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<HttpServer> server_;
  uint64_t server_generation_ = 0;
  std::optional<Target> rebind_to_;
  std::shared_ptr<HttpServer> loopback_server_;
  std::jthread loopback_thread_;
  std::vector<std::jthread> rebind_threads_;
  bool stopped_ = false;
};

// Set the first time the console's socket is bound, never cleared: waits up to `timeout` for it.
bool wait_serving(std::chrono::milliseconds timeout);

}  // namespace kiv::web
