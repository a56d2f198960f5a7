#include "channel/web/web_channel.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <utility>

#include "channel/channel_factory.h"
#include "channel/web/api/pages.h"
#include "channel/web/api/upload_routes.h"
#include "channel/web/console_routes.h"
#include "channel/web/core/auth.h"
#include "channel/web/web_channel_chat.h"
#include "channel/web/core/roster.h"
#include "channel/web/core/run_event_mapping.h"
#include "common/no_destructor.h"
#include "common/text_util.h"
#include "common/environment.h"
#include "common/i18n.h"
#include "common/log.h"
#include "config/config.h"

extern char** environ;

namespace kiv::web {
namespace {

// A one-shot latch: `set` only goes from false to true, and wait_serving blocks on cv until it
// does or the time runs out.
struct ServingEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

ServingEvent& serving() {
  // One latch for the whole process, shared by every caller of set_serving and wait_serving.
  static NoDestructor<ServingEvent> event;
  return *event;
}

// The flag is set under the mutex before notifying, so a waiter checking the predicate cannot miss
// it.
void set_serving() {
  {
    std::lock_guard lock(serving().mu);
    serving().set = true;
  }
  serving().cv.notify_all();
}

bool desktop_mode() { return process_env().get_or_empty("KIV_DESKTOP") == "1"; }

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

bool is_wildcard_host(std::string_view host) { return host == "0.0.0.0" || host == "::"; }

// Whether a failed bind on `host` may retry on 127.0.0.1 at the same port.
bool can_fall_back(const std::string& host) {
  // A loopback host gains nothing from a retry on 127.0.0.1.
  if (is_loopback_host(host)) return false;
  // In desktop mode any failed non-loopback bind falls back.
  if (desktop_mode()) return true;
  // Only an address that no longer exists on this machine falls back; a busy port never does.
  return !can_bind(host, 0);
}

// KIV_WEB_PORT overrides web_port, which defaults to kDefaultPort. The whole text must parse as a
// decimal integer: "8080" passes, while " 8080" or "8080x" fails with kInvalidArgument.
Result<int> configured_port() {
  const std::string configured =
      conf().get_string("web_port", std::to_string(WebChannel::kDefaultPort));
  std::string text = process_env().get_or_empty("KIV_WEB_PORT");
  if (text.empty()) {
    text = configured;
  } else if (text != configured) {
    // The settings summary shows web_port; say which of the two the console listens on.
    LOG_INFO("[WebChannel] Port {} from KIV_WEB_PORT is used instead of web_port {}", text,
             configured);
  }
  int port = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (ec != std::errc() || ptr != end)
    return fail(ErrorCode::kInvalidArgument, fmt::format("web_port is not an integer: '{}'", text));
  return port;
}

// en and zh are a channel's positions in the startup list, for English and for any other language;
// log_startup_banner sorts by one of them.
struct ChannelLabel {
  std::string_view type;
  std::string_view label;
  int en;
  int zh;
};

constexpr std::array<ChannelLabel, 13> kChannelLabels = {{
    {"web", "Web", 1, 1},
    {"terminal", "Terminal", 2, 2},
    {"telegram", "Telegram", 3, 11},
    {"slack", "Slack", 4, 12},
    {"discord", "Discord", 5, 13},
    {"weixin", "WeChat", 6, 3},
    {"feishu", "Feishu", 7, 4},
    {"dingtalk", "DingTalk", 8, 5},
    {"wecom_bot", "WeCom Bot", 9, 6},
    {"wechatcom_app", "WeCom App", 10, 7},
    {"wechat_kf", "WeChat Customer Service", 11, 8},
    {"wechatmp", "WeChat Official Account", 12, 9},
    {"wechatmp_service", "WeChat Official Account (Service)", 13, 10},
}};

// Opens the system's browser at `url` when there is a display to show it on; never fails.
void open_browser(const std::string& url) {
  // With neither an X11 nor a Wayland display there is nothing to show a browser on.
  if (process_env().get_or_empty("DISPLAY").empty() &&
      process_env().get_or_empty("WAYLAND_DISPLAY").empty()) {
    LOG_DEBUG("[WebChannel] browser not opened: no display");
    return;
  }
  std::vector<std::string> env = process_env().envp();
  // envp points into env's strings, so env must stay alive until the spawn has returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The opener runs in the background of a shell that ends at once: the channel never waits for
  // a browser, and no child of ours is left to reap. The address is ours (scheme, localhost and
  // a port number), never outside input.
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  // The URL is single-quoted for the shell, and the trailing & lets the shell exit at once so
  // waitpid returns promptly.
  std::string command = "xdg-open '" + url + "' >/dev/null 2>&1 &";
  char* argv[] = {shell.data(), flag.data(), command.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    LOG_DEBUG("[WebChannel] browser not opened: the opener could not be started");
    return;
  }
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

// Returns true once some startup has bound and begun serving, or false after the timeout. The
// latch never resets, so later calls return true at once.
bool wait_serving(std::chrono::milliseconds timeout) {
  std::unique_lock lock(serving().mu);
  return serving().cv.wait_for(lock, timeout, [] { return serving().set; });
}

// Routes are registered once here; every server built later shares this table through routes_.
WebChannel::WebChannel(ChatChannelOptions options)
    : ChatChannel(options),
      routes_(std::make_shared<RouteTable>()),
      bridge_(options.bridge),
      chat_(std::make_unique<Chat>()) {
  set_channel_type("web");
  routes_->add_or_log(console_routes(*this, bridge_));
}

// Both servers are stopped first so the serve calls return. The rebind threads are taken out under
// mu_ and joined after it is released, because a pending rebind thread locks mu_ itself.
WebChannel::~WebChannel() {
  stop();
  stop_loopback();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(rebind_threads_);
  }
  threads.clear();  // joined
}

void WebChannel::register_channel_type() {
  ChannelTypeEntry entry = cached_per_class<WebChannel>(/*multi_instance=*/false);
  entry.traits =
      ChannelTraits{.is_console = true, .keeps_sessions = true, .renders_media_links = true};
  kiv::register_channel_type("web", std::move(entry));
}

uint64_t WebChannel::server_generation_for_test() const {
  std::lock_guard lock(mu_);
  return server_generation_;
}

void WebChannel::break_listener_for_test() {
  std::lock_guard lock(mu_);
  if (server_) server_->break_listener_for_test();
}

// Gives a default BoundAddress when no server is published or it is not listening, for example
// between a stop and the next bind.
BoundAddress WebChannel::bound_address() const {
  std::lock_guard lock(mu_);
  if (!server_ || !server_->listening()) return {};
  return server_->bound_address();
}

// Collects the route's facts for request_guard. console_port_ is read atomically because a rebind
// can change it while handlers run.
bool WebChannel::guard(HttpRequest& request, HttpResponse& response,
                       const RouteMatch& match) const {
  GuardInfo info;
  info.auth_exempt = match.auth_exempt;
  info.json_body = match.body == BodyMode::kWhole;
  info.console_port = console_port_.load();
  info.state_changing = match.state_changing;
  return request_guard(request, response, info);
}

// Each call makes a fresh, unbound server on the shared routes_. A connection cap of 0 is passed
// through as 0.
Result<std::unique_ptr<HttpServer>> WebChannel::build_server(
    const std::optional<TlsFiles>& tls) const {
  HttpServerOptions options;
  options.tls = tls;
  // A head time-out below a second, or a negative cap, makes no sense: the default stands.
  const int64_t head_seconds =
      conf().get_int("web_head_timeout_seconds", kDefaultHeadTimeout.count());
  if (head_seconds >= 1) options.head_timeout = std::chrono::seconds(head_seconds);
  const int64_t body_seconds =
      conf().get_int("web_body_timeout_seconds", kDefaultBodyTimeout.count());
  if (body_seconds >= 1) options.body_timeout = std::chrono::seconds(body_seconds);
  const int64_t per_address = conf().get_int(
      "web_max_connections_per_ip", static_cast<int64_t>(kDefaultMaxConnectionsPerAddress));
  if (per_address >= 0) options.max_connections_per_address = static_cast<size_t>(per_address);
  return HttpServer::create(
      routes_,
      [this](HttpRequest& request, HttpResponse& response, const RouteMatch& match) {
        return guard(request, response, match);
      },
      options);
}

// Runs for the channel's life. It returns on a configuration or bind error, on a stop, when a
// rebind cannot bind anywhere, when the server keeps failing, or when the server ends cleanly with
// no move pending.
Result<void> WebChannel::startup() {
  std::string host = conf().get_string("web_host", "");
  // With a password set, the console listens on all addresses; without one, only on this machine.
  if (host.empty()) host = is_password_enabled() ? "0.0.0.0" : "127.0.0.1";
  auto port = configured_port();
  if (!port) return fail(port.error());
  cleanup_default_agent_voice_recordings(system_clock(), nullptr);
  ensure_static_folder(console_web_dir());

  // Desktop mode always serves plain HTTP, whatever web_https_enabled says.
  const bool https = conf().get_bool("web_https_enabled", false) && !desktop_mode();
  auto tls = resolve_tls_config(https, conf().get_string("web_ssl_certfile", ""),
                                conf().get_string("web_ssl_keyfile", ""));
  if (!tls) {
    LOG_ERROR("[WebChannel] HTTPS misconfigured: {}", tls.error().message);
    return fail(tls.error());
  }
  // *tls is empty when HTTPS is off; that sets the scheme of every printed address.
  const std::string scheme = *tls ? "https" : "http";
  if (*tls) LOG_INFO("[WebChannel] 🔒 Serving the web console over HTTPS");

  auto built = build_server(*tls);
  if (!built) return fail(built.error());
  std::shared_ptr<HttpServer> server = std::move(*built);
  if (auto bound = server->bind(host, *port); !bound) {
    log_bind_failure(host, *port, bound.error());
    if (!can_fall_back(host)) return fail(bound.error());
    LOG_WARNING("[WebChannel] Falling back to 127.0.0.1:{}", *port);
    host = "127.0.0.1";
    auto again = build_server(*tls);
    if (!again) return fail(again.error());
    server = std::move(*again);
    if (auto rebound = server->bind(host, *port); !rebound) {
      log_bind_failure(host, *port, rebound.error());
      return fail(rebound.error());
    }
  }
  // The port is read back from the server rather than from the setting, so a configured 0 shows
  // the port actually bound.
  int bound_port = server->bound_address().port;
  console_port_ = bound_port;
  {
    std::lock_guard lock(mu_);
    // A stop that arrived while binding wins: the bound server is never published or served, and
    // startup reports success.
    if (stopped_) return {};
    server_ = server;
    ++server_generation_;
  }
  serve_loopback(*tls, host, bound_port);
  set_serving();
  log_startup_banner(scheme, host, bound_port);

  // A server that ends by itself (the accept loop gives up on an unusual accept error) is bound
  // again on the same address, unless it keeps failing right after each restart.
  int quick_failures = 0;
  while (true) {
    const auto serving_since = std::chrono::steady_clock::now();
    auto served = server->serve();
    if (!served) LOG_WARNING("[WebChannel] server ended: {}", served.error().message);
    // The companion goes down whenever the main server ends; it is started again only after a new
    // bind.
    stop_loopback();
    std::optional<Target> target;
    {
      std::lock_guard lock(mu_);
      // Taking rebind_to_ clears it, which lets a later rebind call schedule a new move.
      target.swap(rebind_to_);
      // stop() moves server_ out, so a server_ that no longer matches means the channel was
      // stopped and the loop ends.
      if (server_ != server) return {};
      if (!target) {
        if (served) return {};
        // A failure counts as quick only within a minute of the last start. For example, three
        // failures each seconds after starting give a count of 3, while one after an hour resets
        // the count to 1.
        quick_failures = std::chrono::steady_clock::now() - serving_since < std::chrono::minutes(1)
                             ? quick_failures + 1
                             : 1;
        if (quick_failures > kMaxQuickRestarts) {
          LOG_ERROR("[WebChannel] The console server keeps failing; giving up until a restart");
          return fail(served.error());
        }
        LOG_WARNING("[WebChannel] Restarting the console server on {}:{}", host, bound_port);
        // A server that ended by itself is bound again on its own address, with no on_bound
        // callback.
        target = Target{host, bound_port, {}};
      }
    }
    // Waits up to 5 seconds (100 × 50 ms) for the old listener to close before binding, possibly
    // on the same address.
    for (int i = 0; i < 100 && server->listening(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto next = bind_again(*tls, *target, host, bound_port);
    if (!next) return {};  // the console is unavailable (logged) until the channel is restarted
    server = next;
    host = server->bound_address().host;
    bound_port = server->bound_address().port;
    console_port_ = bound_port;
    serve_loopback(*tls, host, bound_port);
    // on_bound runs only when the exact target was bound, so a fallback address is never passed on
    // as the new one.
    if (host == target->host && bound_port == target->port && target->on_bound) {
      try {
        target->on_bound();
      } catch (const std::exception& e) {
        LOG_WARNING("[WebChannel] Could not save the new address: {}", e.what());
      }
    }
  }
}

std::shared_ptr<HttpServer> WebChannel::bind_again(const std::optional<TlsFiles>& tls,
                                                   const Target& target,
                                                   const std::string& previous_host,
                                                   int previous_port) {
  std::vector<std::pair<std::string, int>> candidates = {
      {target.host, target.port}, {previous_host, previous_port}, {"127.0.0.1", previous_port}};
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (attempt == 1) candidates.erase(candidates.begin());  // the target is tried once only
    for (const auto& [host, port] : candidates) {
      auto built = build_server(tls);
      if (!built) continue;
      std::shared_ptr<HttpServer> server = std::move(*built);
      if (auto bound = server->bind(host, port); !bound) {
        if (attempt == 0) log_bind_failure(host, port, bound.error());
        continue;
      }
      {
        std::lock_guard lock(mu_);
        if (stopped_) return nullptr;
        server_ = server;
        ++server_generation_;
      }
      LOG_INFO("[WebChannel] Now listening on {}:{}", host, server->bound_address().port);
      return server;
    }
    // Checking stopped_ between rounds lets stop() end the retries within about a second.
    std::unique_lock lock(mu_);
    if (stopped_) return nullptr;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  LOG_ERROR("[WebChannel] Could not listen on any address, the console is unavailable");
  std::lock_guard lock(mu_);
  server_.reset();
  return nullptr;
}

void WebChannel::serve_loopback(const std::optional<TlsFiles>& tls, const std::string& host,
                                int port) {
  if (!desktop_mode() || is_wildcard_host(host) || is_loopback_host(host)) return;
  auto built = build_server(tls);
  if (!built) return;
  std::shared_ptr<HttpServer> server = std::move(*built);
  if (auto bound = server->bind("127.0.0.1", port); !bound) {
    log_bind_failure("127.0.0.1", port, bound.error());
    return;
  }
  std::lock_guard lock(mu_);
  if (stopped_) return;
  loopback_server_ = server;
  loopback_thread_ = std::jthread([server] {
    if (auto served = server->serve(); !served)
      LOG_WARNING("[WebChannel] loopback server ended: {}", served.error().message);
  });
}

// Moves the companion out under mu_ and stops it. The local jthread, destroyed first on return,
// joins it after the lock is released.
void WebChannel::stop_loopback() {
  std::shared_ptr<HttpServer> server;
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    server = std::move(loopback_server_);
    thread = std::move(loopback_thread_);
  }
  if (server) server->stop();
}

void WebChannel::stop() {
  // The companion is stopped, not joined: stop() may come from one of its own workers (a handler
  // that restarts the console); the channel thread or the destructor joins it.
  std::shared_ptr<HttpServer> loopback;
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    // Set before the servers are stopped, so a bind in progress sees it and does not publish its
    // server.
    stopped_ = true;
    // Moving server_ out lets the serve loop in startup see a changed server_ and return.
    server = std::move(server_);
    loopback = loopback_server_;
  }
  if (loopback) loopback->stop();
  if (!server) return;
  try {
    server->stop();
    LOG_INFO("[WebChannel] HTTP server stopped");
  } catch (const std::exception& e) {
    LOG_WARNING("[WebChannel] Error stopping HTTP server: {}", e.what());
  }
}

// Schedules a move of the console to host:port. A stored thread waits, records the target under
// mu_ and stops the current server, and the serve loop in startup then binds the target. Does
// nothing when no server is published.
void WebChannel::rebind(std::string host, int port, std::function<void()> on_bound) {
  std::vector<std::jthread> finished;
  std::lock_guard lock(mu_);
  if (!server_) return;
  // Moves are rare; the threads of earlier ones have ended once no move is pending.
  if (!rebind_to_) finished.swap(rebind_threads_);
  std::shared_ptr<HttpServer> remembered = server_;
  rebind_threads_.emplace_back(
      [this, remembered, target = Target{std::move(host), port, std::move(on_bound)}]() {
        // Let the answer to the request that asked for the move go out first: stopping the server
        // closes its connections.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        {
          std::lock_guard inner(mu_);
          // The move is dropped when the server changed meanwhile (a stop or another move) or when
          // a move is already pending.
          if (server_ != remembered || rebind_to_) return;
          rebind_to_ = target;
        }
        remembered->stop();
      });
}

void WebChannel::log_startup_banner(const std::string& scheme, const std::string& host,
                                    int port) const {
  // Only the channels this program has; the settings file is named as it is, or as it would be.
  const std::filesystem::path settings = get_data_root() / "config.json";
  std::error_code missing;
  LOG_INFO(
      "[WebChannel] Available channels (set `channel_type` in {}{} to switch, separate multiple "
      "with commas):",
      settings.string(),
      std::filesystem::exists(settings, missing) ? "" : ", a file that does not exist yet");
  // Any language other than English uses the zh order.
  const bool english = i18n::get_language() == "en";
  std::vector<const ChannelLabel*> order;
  for (const auto& label : kChannelLabels) {
    if (channel_factory_table().has_channel_type(label.type)) order.push_back(&label);
  }
  std::sort(order.begin(), order.end(), [english](const ChannelLabel* a, const ChannelLabel* b) {
    return english ? a->en < b->en : a->zh < b->zh;
  });
  // For example, with only web and telegram available and a non-English language, web (zh 1)
  // prints as 1 and telegram (zh 11) as 2.
  int number = 0;
  for (const ChannelLabel* label : order)
    LOG_INFO("[WebChannel]  {:>2}. {:<16} - {}", ++number, label->type, label->label);
  LOG_INFO("[WebChannel] ✅ Web console is running");
  LOG_INFO("[WebChannel] 🌐 Local access: {}://localhost:{}", scheme, port);
  // A wildcard listener is reachable from other machines, hence the server-address line and the
  // warning when no password is set.
  if (is_wildcard_host(host)) {
    LOG_INFO("[WebChannel] 🌍 Server access: {}://YOUR_IP:{} (replace YOUR_IP with your server IP)",
             scheme, port);
    if (!is_password_enabled())
      LOG_WARNING(
          "[WebChannel] ⚠️  Listening on 0.0.0.0 without web_password set; set an access "
          "password in config.json for public deployment");
  } else {
    LOG_INFO(
        "[WebChannel] 🔒 Listening on {} only (local access). For public access, set web_host to "
        "0.0.0.0 and configure web_password",
        host);
  }
  // Outside desktop mode the local address is opened in a browser once the console is up.
  if (!desktop_mode()) open_browser(fmt::format("{}://localhost:{}", scheme, port));
}

}  // namespace kiv::web
