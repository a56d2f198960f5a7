#include "channel/web/web_channel.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/memory/conversation_history.h"
#include "agent/memory/conversation_store.h"
#include "agent/protocol/cancel_registry.h"
#include "agent/protocol/steer_registry.h"
#include "agent/registry.h"
#include "agent/routing.h"
#include "agent/workspace/project_store.h"
#include "bridge/agent_bridge.h"
#include "bridge/bridge.h"
#include "channel/channel_factory.h"
#include "channel/web/core/json_answer.h"
#include "channel/web/api/auth_routes.h"
#include "channel/web/api/chat_routes.h"
#include "channel/web/api/file_routes.h"
#include "channel/web/api/pages.h"
#include "channel/web/api/session_routes.h"
#include "channel/web/api/upload_routes.h"
#include "channel/web/api/voice_routes.h"
#include "channel/web/core/auth.h"
#include "channel/web/core/roster.h"
#include "channel/web/core/run_event_mapping.h"
#include "common/no_destructor.h"
#include "common/text_util.h"
#include "common/environment.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/random.h"
#include "config/config.h"

extern char** environ;

namespace kiv::web {
namespace {

struct ServingEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

ServingEvent& serving() {
  static NoDestructor<ServingEvent> event;
  return *event;
}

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
  if (is_loopback_host(host)) return false;
  if (desktop_mode()) return true;
  // Only an address that no longer exists on this machine falls back; a busy port never does.
  return !can_bind(host, 0);
}

Result<int> configured_port() {
  std::string text = process_env().get_or_empty("KIV_WEB_PORT");
  if (text.empty()) text = conf().get_string("web_port", std::to_string(WebChannel::kDefaultPort));
  int port = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (ec != std::errc() || ptr != end)
    return fail(ErrorCode::kInvalidArgument, fmt::format("web_port is not an integer: '{}'", text));
  return port;
}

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
  if (process_env().get_or_empty("DISPLAY").empty() &&
      process_env().get_or_empty("WAYLAND_DISPLAY").empty()) {
    LOG_DEBUG("[WebChannel] browser not opened: no display");
    return;
  }
  std::vector<std::string> env = process_env().envp();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The opener runs in the background of a shell that ends at once: the channel never waits for
  // a browser, and no child of ours is left to reap. The address is ours (scheme, localhost and
  // a port number), never outside input.
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string command = "xdg-open '" + url + "' >/dev/null 2>&1 &";
  char* argv[] = {shell.data(), flag.data(), command.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    LOG_DEBUG("[WebChannel] browser not opened: the opener could not be started");
    return;
  }
  ::waitpid(pid, nullptr, 0);
}

// Files under the folder `static` of the working directory, with an ETag from the modification
// time (304 when the client has it). Nothing outside that folder is ever served.
void serve_static_file(HttpRequest& request, HttpResponse& response) {
  namespace fs = std::filesystem;
  const std::string rel = request.groups.empty() ? std::string() : request.groups.front();
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::current_path(ec) / "static", ec);
  if (ec || rel.empty() || fs::path(rel).is_absolute()) return set_not_found(response);
  const fs::path file = fs::weakly_canonical(root / rel, ec);
  const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (ec || end != root.end() || !fs::is_regular_file(file, ec)) return set_not_found(response);
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return set_not_found(response);
  const std::string etag =
      fmt::format("\"{:x}\"", static_cast<uint64_t>(mtime.time_since_epoch().count()));
  response.set_header("ETag", etag);
  if (request.header("If-None-Match") == etag) {
    response.status = 304;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return set_not_found(response);
  response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  response.content_type = std::string(guess_content_type(file.filename().string()));
}

}  // namespace

namespace {

using Json = nlohmann::json;

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string error_answer(std::string_view message) { return error_json(message); }

std::string trimmed(std::string_view text) { return std::string(trim_ascii(text)); }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A text field of a JSON object; nullopt when absent or not a text.
std::optional<std::string> text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_field(const Json& object, const char* key, bool def) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return def;
}

// A random version-4 UUID in its canonical lower-case text form.
std::string random_request_id() {
  std::string hex = random_hex(32);
  hex[12] = '4';
  const int nibble = std::stoi(hex.substr(16, 1), nullptr, 16);
  hex[16] = "89ab"[nibble & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool english(std::string_view lang) { return lang.starts_with("en"); }

std::string cancel_reply_text(int cancelled, std::string_view lang) {
  if (cancelled > 0) return english(lang) ? "🛑 Cancelled" : "🛑 已中止";
  return english(lang) ? "Nothing to cancel." : "当前没有可中止的任务。";
}

std::string steer_reply_text(SteerStatus status, const std::string& lang_in) {
  const bool en = english(lowered(lang_in));
  switch (status) {
    case SteerStatus::ACCEPTED:
      return en ? "↪️ Active task redirected." : "↪️ 已引导当前任务。";
    case SteerStatus::INACTIVE:
      return en ? "No active task to steer." : "当前没有可引导的任务。";
    case SteerStatus::CLOSING:
      return en ? "The active task is already finishing." : "当前任务已结束，无法再引导。";
    case SteerStatus::AMBIGUOUS:
      return en ? "Multiple tasks are active in this session; the steering target is ambiguous."
                : "当前会话有多个任务在运行，无法确定引导目标。";
    case SteerStatus::FULL:
      return en ? "Too many steering updates are pending; try again after the agent processes "
                  "them."
                : "引导指令过多，请等待当前任务处理后再试。";
    case SteerStatus::INVALID:
      return en ? "Usage: /steer <instruction>" : "用法：/steer <引导指令>";
  }
  return "";
}

std::vector<std::string> single_chat_prefixes() {
  std::optional<Json> value = conf().get("single_chat_prefix");
  if (!value) return {""};
  std::vector<std::string> prefixes;
  if (value->is_array()) {
    for (const Json& item : *value)
      if (item.is_string()) prefixes.push_back(item.get<std::string>());
  } else if (value->is_string()) {
    prefixes.push_back(value->get<std::string>());
  }
  return prefixes;
}

// The router's id of the agent (explicit id, else the default agent) and the default agent's id.
struct ResolvedAgent {
  std::string id;
  std::string default_id;
};

Result<ResolvedAgent> resolve_agent(const std::optional<std::string>& agent_id) {
  auto router = get_agent_router();
  if (!router) return fail(router.error());
  auto id = (*router)->resolve(agent_id.value_or(""));
  if (!id) return fail(id.error());
  return ResolvedAgent{*id, (*router)->registry()->default_agent_id()};
}

// The request's working folder: the conversation's project folder, else the agent's workspace.
Result<std::string> workspace_root(const std::string& session_id,
                                   const std::optional<std::string>& agent_id) {
  if (auto project = project_store::get_project_dir(session_id, agent_id.value_or("")))
    return project->string();
  auto registry = get_agent_registry();
  if (!registry) return fail(registry.error());
  auto profile = (*registry)->get(agent_id.value_or(""));
  if (!profile) return fail(profile.error());
  return profile->workspace.string();
}

Result<std::shared_ptr<ConversationStore>> conversation_store(
    Bridge* bridge, const std::optional<std::string>& agent_id) {
  auto agents = (bridge ? *bridge : get_bridge()).get_agent_bridge();
  if (!agents) return fail(agents.error());
  return (*agents)->get_conversation_store(agent_id.value_or(""));
}

ReplyServices reply_services(Bridge* bridge) {
  ReplyServices services;
  services.fetch_pair_seqs = [bridge](const std::string& session_id,
                                      const std::optional<std::string>& agent_id) -> Json {
    Json nulls{{"user_seq", nullptr}, {"bot_seq", nullptr}, {"usage", nullptr}};
    try {
      auto store = conversation_store(bridge, agent_id);
      if (!store) throw std::runtime_error(store.error().message);
      auto pair = (*store)->get_latest_pair_seqs(session_id);
      if (!pair) throw std::runtime_error(pair.error().message);
      return Json::parse(latest_pair_json(*pair).dump(), nullptr, false);
    } catch (const std::exception& e) {
      LOG_DEBUG("[WebChannel] _fetch_latest_pair_seqs failed: {}", e.what());
      return nulls;
    }
  };
  services.workspace_root = workspace_root;
  return services;
}

// A streamed request's run-event state, shared by the context's callback (tool threads call it,
// hence the mutex) and nothing else. The log is shared with the registry; once the registry drops
// it, it is closed and every event is ignored.
struct StreamRun {
  StreamRun(std::shared_ptr<SseEventLog> log_in, RunEventMapper::Options options)
      : log(std::move(log_in)), mapper(std::move(options)) {}
  std::shared_ptr<SseEventLog> log;
  std::mutex mu;
  RunEventMapper mapper;
};

// Records where the stored transcript and the event log describe the same moment. The store is
// read outside every lock.
void mark_stored_point(SseEventLog& log, Bridge* bridge, const std::string& session_id,
                       const std::string& agent_id, bool advance_only) {
  auto store = conversation_store(bridge, agent_id);
  Result<std::optional<int64_t>> latest = store
                                              ? (*store)->latest_seq(session_id)
                                              : Result<std::optional<int64_t>>(fail(store.error()));
  if (!latest) {
    LOG_DEBUG("[WebChannel] stored point skipped for {}: {}", log.request_id(),
              latest.error().message);
    return;
  }
  if (*latest) log.mark_stored_point(**latest, advance_only);
}

AgentEventCallback make_sse_callback(std::shared_ptr<StreamRun> run, Bridge* bridge,
                                     std::string session_id, std::string agent_id) {
  return [run = std::move(run), bridge, session_id = std::move(session_id),
          agent_id = std::move(agent_id)](const std::string& type, const Json& data) {
    try {
      if (run->log->status().closed) return;
      MappedRunEvent mapped;
      {
        // Held across publishing too, so that one run's events keep their order in the log.
        std::lock_guard lock(run->mu);
        mapped = run->mapper.map(type, data);
        for (const Json& event : mapped.events)
          run->log->publish(nlohmann::ordered_json::parse(dump_json(event), nullptr, false));
      }
      if (mapped.stored_point != StoredPointAction::kNone)
        mark_stored_point(*run->log, bridge, session_id, agent_id,
                          mapped.stored_point == StoredPointAction::kAdvance);
    } catch (const std::exception& e) {
      LOG_WARNING("[WebChannel] run event {} not published: {}", type, e.what());
    }
  };
}

}  // namespace

WebMessage::WebMessage(std::string msg_id, std::string content, ContextType ctype,
                       std::string from_user_id, std::string to_user_id,
                       std::string other_user_id) {
  this->msg_id = std::move(msg_id);
  this->ctype = ctype;
  this->content = std::move(content);
  this->from_user_id = std::move(from_user_id);
  this->to_user_id = std::move(to_user_id);
  this->other_user_id = std::move(other_user_id);
}

// The chat bookkeeping. `mu` guards the maps; it is never held while a log's own lock or the
// registry's lock is taken by code that may call back into us (the registry's drop callback runs
// outside its locks and takes `mu`).
struct WebChannel::Chat {
  struct RequestEntry {
    std::string session_id;
    std::optional<std::string> agent_id;  // absent for pushed requests
    bool streamed = false;                // removed with its log, else by age
    Clock::TimePoint last_used;
    std::list<std::string>::iterator order;
  };
  struct PollQueue {
    std::deque<std::string> items;  // JSON texts of poll items, oldest first
    Clock::TimePoint last_used;
  };

  Chat() : logs(system_clock(), [this](const std::string& id) { forget(id); }) {
    logs.start_janitor();
  }

  Clock::TimePoint now() const { return system_clock().now(); }

  void forget(const std::string& request_id) {
    std::lock_guard lock(mu);
    erase_locked(request_id);
  }
  void erase_locked(const std::string& request_id) {
    auto it = requests.find(request_id);
    if (it == requests.end()) return;
    order.erase(it->second.order);
    requests.erase(it);
  }
  // Expires what nobody used for kIdleEntryTtl: requests without a log and poll queues.
  void prune_locked(Clock::TimePoint at) {
    for (auto it = order.begin(); it != order.end();) {
      auto entry = requests.find(*it);
      ++it;
      if (entry != requests.end() && !entry->second.streamed &&
          at - entry->second.last_used >= kIdleEntryTtl)
        erase_locked(entry->first);
    }
    std::erase_if(queues, [&](const auto& q) { return at - q.second.last_used >= kIdleEntryTtl; });
  }
  void enter_locked(const std::string& request_id, std::string session_id,
                    std::optional<std::string> agent_id, bool streamed) {
    const auto at = now();
    prune_locked(at);
    erase_locked(request_id);
    order.push_back(request_id);
    requests[request_id] = RequestEntry{std::move(session_id), std::move(agent_id), streamed, at,
                                        std::prev(order.end())};
  }
  PollQueue& queue_locked(const std::string& key) {
    PollQueue& queue = queues[key];
    queue.last_used = now();
    return queue;
  }

  mutable std::mutex mu;
  std::list<std::string> order;  // request ids in insertion order
  std::map<std::string, RequestEntry> requests;
  std::map<std::string, PollQueue> queues;
  std::atomic<uint64_t> msg_id_counter{0};
  SseEventLogs logs;  // last: destroyed (janitor joined) before the maps its callback touches
};

bool wait_serving(std::chrono::milliseconds timeout) {
  std::unique_lock lock(serving().mu);
  return serving().cv.wait_for(lock, timeout, [] { return serving().set; });
}

WebChannel::WebChannel(ChatChannelOptions options)
    : ChatChannel(options),
      routes_(std::make_shared<RouteTable>()),
      bridge_(options.bridge),
      chat_(std::make_unique<Chat>()) {
  set_channel_type("web");
  register_auth_routes(*routes_);
  register_upload_routes(*routes_);
  register_file_routes(*routes_);
  register_chat_routes(*routes_, *this);
  register_session_routes(*routes_, *this);
  register_voice_routes(*routes_, bridge_);
  register_page_routes(*routes_, console_web_dir());
  HandlerClass static_files;
  static_files.methods["GET"] = serve_static_file;
  static_files.body = BodyMode::kNone;
  routes_->register_class(std::string(kStaticFileHandler), std::move(static_files));
}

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
  kiv::register_channel_type("web", cached_per_class<WebChannel>(/*multi_instance=*/false));
}

uint64_t WebChannel::server_generation_for_test() const {
  std::lock_guard lock(mu_);
  return server_generation_;
}

void WebChannel::break_listener_for_test() {
  std::lock_guard lock(mu_);
  if (server_) server_->break_listener_for_test();
}

BoundAddress WebChannel::bound_address() const {
  std::lock_guard lock(mu_);
  if (!server_ || !server_->listening()) return {};
  return server_->bound_address();
}

bool WebChannel::guard(HttpRequest& request, HttpResponse& response,
                       const RouteMatch& match) const {
  GuardInfo info;
  info.auth_exempt = match.auth_exempt;
  info.json_body = match.body == BodyMode::kWhole;
  info.console_port = console_port_.load();
  info.state_changing = match.state_changing;
  return request_guard(request, response, info);
}

Result<std::unique_ptr<HttpServer>> WebChannel::build_server(
    const std::optional<TlsFiles>& tls) const {
  HttpServerOptions options;
  options.tls = tls;
  return HttpServer::create(
      routes_,
      [this](HttpRequest& request, HttpResponse& response, const RouteMatch& match) {
        return guard(request, response, match);
      },
      options);
}

Result<void> WebChannel::startup() {
  std::string host = conf().get_string("web_host", "");
  if (host.empty()) host = is_password_enabled() ? "0.0.0.0" : "127.0.0.1";
  auto port = configured_port();
  if (!port) return fail(port.error());
  cleanup_default_agent_voice_recordings(system_clock(), nullptr);
  ensure_static_folder(console_web_dir());

  const bool https = conf().get_bool("web_https_enabled", false) && !desktop_mode();
  auto tls = resolve_tls_config(https, conf().get_string("web_ssl_certfile", ""),
                                conf().get_string("web_ssl_keyfile", ""));
  if (!tls) {
    LOG_ERROR("[WebChannel] HTTPS misconfigured: {}", tls.error().message);
    return fail(tls.error());
  }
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
  int bound_port = server->bound_address().port;
  console_port_ = bound_port;
  {
    std::lock_guard lock(mu_);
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
    stop_loopback();
    std::optional<Target> target;
    {
      std::lock_guard lock(mu_);
      target.swap(rebind_to_);
      if (server_ != server) return {};
      if (!target) {
        if (served) return {};
        quick_failures = std::chrono::steady_clock::now() - serving_since < std::chrono::minutes(1)
                             ? quick_failures + 1
                             : 1;
        if (quick_failures > kMaxQuickRestarts) {
          LOG_ERROR("[WebChannel] The console server keeps failing; giving up until a restart");
          return fail(served.error());
        }
        LOG_WARNING("[WebChannel] Restarting the console server on {}:{}", host, bound_port);
        target = Target{host, bound_port, {}};
      }
    }
    for (int i = 0; i < 100 && server->listening(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto next = bind_again(*tls, *target, host, bound_port);
    if (!next) return {};  // the console is unavailable (logged) until the channel is restarted
    server = next;
    host = server->bound_address().host;
    bound_port = server->bound_address().port;
    console_port_ = bound_port;
    serve_loopback(*tls, host, bound_port);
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
    stopped_ = true;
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
          if (server_ != remembered || rebind_to_) return;
          rebind_to_ = target;
        }
        remembered->stop();
      });
}

void WebChannel::log_startup_banner(const std::string& scheme, const std::string& host,
                                    int port) const {
  LOG_INFO(
      "[WebChannel] Available channels (edit `channel_type` in config.json to switch, separate "
      "multiple with commas):");
  const bool english = i18n::get_language() == "en";
  std::vector<const ChannelLabel*> order;
  for (const auto& label : kChannelLabels) order.push_back(&label);
  std::sort(order.begin(), order.end(), [english](const ChannelLabel* a, const ChannelLabel* b) {
    return english ? a->en < b->en : a->zh < b->zh;
  });
  for (const ChannelLabel* label : order)
    LOG_INFO("[WebChannel]  {:>2}. {:<16} - {}", english ? label->en : label->zh, label->type,
             label->label);
  LOG_INFO("[WebChannel] ✅ Web console is running");
  LOG_INFO("[WebChannel] 🌐 Local access: {}://localhost:{}", scheme, port);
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
  if (!desktop_mode()) open_browser(fmt::format("{}://localhost:{}", scheme, port));
}

// ---- chat ----

SseEventLogs& WebChannel::event_logs() { return chat_->logs; }

Result<std::string> WebChannel::session_queue_key(const std::string& session_id,
                                                  const std::string& agent_id) {
  auto registry = get_agent_registry();
  if (!registry) return fail(registry.error());
  auto profile = (*registry)->get(agent_id);
  if (!profile) return fail(profile.error());
  if (profile->id == (*registry)->default_agent_id()) return session_id;
  return profile->id + "::" + session_id;
}

void WebChannel::register_pushed_request(const std::string& request_id,
                                         const std::string& session_id) {
  std::lock_guard lock(chat_->mu);
  chat_->enter_locked(request_id, session_id, std::nullopt, false);
}

std::optional<WebChannel::ResumeRecord> WebChannel::resumable_stream(
    const std::string& session_id, const std::string& agent_id) const {
  std::string owner = agent_id;
  if (auto registry = get_agent_registry()) {
    if (auto profile = (*registry)->get(agent_id)) owner = profile->id;
  }
  std::vector<std::string> candidates;  // newest first
  {
    std::lock_guard lock(chat_->mu);
    for (auto it = chat_->order.rbegin(); it != chat_->order.rend(); ++it) {
      auto entry = chat_->requests.find(*it);
      if (entry == chat_->requests.end() || entry->second.session_id != session_id ||
          entry->second.agent_id != owner)
        continue;
      candidates.push_back(*it);
    }
  }
  for (const std::string& request_id : candidates) {
    auto log = chat_->logs.get(request_id);
    if (!log) continue;
    const SseLogStatus status = log->status();
    if (status.closed || status.main_done || status.stream_complete) return std::nullopt;
    return ResumeRecord{request_id, status.stored_seq, status.stored_event_seq};
  }
  return std::nullopt;
}

bool WebChannel::drop_poll_queue(const std::string& key) {
  std::lock_guard lock(chat_->mu);
  return chat_->queues.erase(key) > 0;
}

size_t WebChannel::poll_queue_size_for_test(const std::string& key) const {
  std::lock_guard lock(chat_->mu);
  auto it = chat_->queues.find(key);
  return it == chat_->queues.end() ? 0 : it->second.items.size();
}

bool WebChannel::knows_request_for_test(const std::string& request_id) const {
  std::lock_guard lock(chat_->mu);
  return chat_->requests.count(request_id) > 0;
}

std::string WebChannel::post_message(const std::string& body) {
  try {
    const Json data = Json::parse(body, nullptr, false);
    if (data.is_discarded() || !data.is_object())
      throw std::runtime_error("the request body is not a JSON object");
    const std::string session_id =
        text_field(data, "session_id")
            .value_or(fmt::format("session_{}", static_cast<int64_t>(unix_now())));
    if (session_id.empty()) throw std::runtime_error("session_id is empty");
    std::optional<std::string> agent_field = text_field(data, "agent_id");
    std::string message = text_field(data, "message").value_or("");
    const bool stream = bool_field(data, "stream", true);
    const std::string lang = lowered(text_field(data, "lang").value_or("zh"));

    auto agent = resolve_agent(agent_field);
    if (!agent) throw std::runtime_error(agent.error().message);

    const std::string command = lowered(trimmed(message));
    if (command == "/cancel") {
      const int cancelled = get_cancel_registry().cancel_session(
          AgentBridge::cancel_key(agent->id, session_id, agent->default_id));
      LOG_INFO("[WebChannel] /cancel fast-path: session={}, cancelled={}, lang={}", session_id,
               cancelled, lang);
      return dump_json(Json{{"status", "success"},
                            {"request_id", ""},
                            {"stream", false},
                            {"inline_reply", cancel_reply_text(cancelled, lang)}});
    }
    const bool steer_command =
        command.starts_with("/steer") &&
        (command.size() == 6 || std::isspace(static_cast<unsigned char>(command[6])));
    if (steer_command || bool_field(data, "steer", false)) {
      const std::string typed = trimmed(message);
      const std::string instruction = steer_command ? trimmed(typed.substr(6)) : typed;
      auto agents = (bridge_ ? *bridge_ : get_bridge()).get_agent_bridge();
      if (!agents) throw std::runtime_error(agents.error().message);
      auto steered = (*agents)->steer_session(session_id, instruction, agent->id);
      if (!steered) throw std::runtime_error(steered.error().message);
      LOG_INFO("[WebChannel] steer fast-path: session={}, status={}, lang={}", session_id,
               to_string(steered->status), lang);
      return dump_json(Json{{"status", "success"},
                            {"request_id", ""},
                            {"stream", false},
                            {"steered", steered->accepted()},
                            {"inline_reply", steer_reply_text(steered->status, lang)}});
    }

    const std::string typed_message = message;
    std::vector<std::string> references;
    if (auto it = data.find("attachments"); it != data.end() && it->is_array()) {
      for (const Json& item : *it) {
        if (!item.is_object()) continue;
        const std::string path = text_field(item, "file_path").value_or("");
        if (path.empty()) continue;
        const std::string file_type = text_field(item, "file_type").value_or("file");
        std::string label;
        if (file_type == "workspace_ref") {
          bool directory = false;
          if (auto root = workspace_root(session_id, agent->id)) {
            std::error_code ec;
            directory = std::filesystem::is_directory(std::filesystem::path(*root) / path, ec);
          }
          label = directory ? i18n::t("工作空间目录", "Workspace directory")
                            : i18n::t("工作空间文件", "Workspace file");
        } else if (file_type == "image") {
          label = i18n::t("图片", "Image");
        } else if (file_type == "video") {
          label = i18n::t("视频", "Video");
        } else if (file_type == "directory") {
          label = i18n::t("目录", "Directory");
        } else {
          label = i18n::t("文件", "File");
        }
        references.push_back(fmt::format("[{}: {}]", label, path));
      }
    }
    if (!references.empty()) {
      message += "\n";
      for (size_t i = 0; i < references.size(); ++i) message += (i ? "\n" : "") + references[i];
      LOG_INFO("[WebChannel] Attached {} file(s) to message", references.size());
    }

    const std::string request_id = random_request_id();
    auto queue_key = session_queue_key(session_id, agent->id);
    if (!queue_key) throw std::runtime_error(queue_key.error().message);
    std::shared_ptr<SseEventLog> log;
    {
      std::lock_guard lock(chat_->mu);
      chat_->enter_locked(request_id, session_id, agent->id, stream);
      chat_->queue_locked(*queue_key);
    }
    if (stream) log = chat_->logs.open(request_id);

    const std::vector<std::string> prefixes = single_chat_prefixes();
    if (!prefixes.empty() &&
        std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return message.starts_with(p); }))
      message = prefixes.front() + message;

    const std::string msg_id =
        fmt::format("{}{}", static_cast<int64_t>(unix_now()), ++chat_->msg_id_counter);
    auto msg = std::make_shared<WebMessage>(msg_id, message);
    msg->from_user_id = session_id;
    ContextKeys keys;
    keys.set("msg", std::shared_ptr<ChatMessage>(msg));
    keys.set("isgroup", false);
    auto composed = compose_context(ContextType::TEXT, message, std::move(keys));
    if (!composed) throw std::runtime_error(composed.error().message);
    std::shared_ptr<Context> context = *composed;
    auto filtered = [&] {
      chat_->logs.drop(request_id);
      chat_->forget(request_id);
      return error_answer("Message was filtered");
    };
    if (!context) {
      LOG_WARNING("[WebChannel] Context is None for session {}, message may be filtered",
                  session_id);
      return filtered();
    }
    context->set("session_id", session_id);
    context->set("receiver", session_id);
    context->set("request_id", request_id);
    context->set("agent_id", agent->id);

    std::string speaker;
    const std::vector<AgentBadge> roster = session_roster(session_id, agent->id);
    const std::string wanted = trimmed(text_field(data, "speaker_agent_id").value_or(""));
    if (!wanted.empty() && std::any_of(roster.begin(), roster.end(),
                                       [&](const AgentBadge& b) { return b.id == wanted; }))
      speaker = wanted;
    else
      speaker = addressed_agent_id(typed_message, roster);
    if (speaker == agent->id) speaker.clear();
    if (!speaker.empty()) context->set("speaker_agent_id", speaker);

    if (bool_field(data, "is_voice", false)) context->set("is_voice_input", true);
    if (auto display = text_field(data, "display"); display && !trimmed(*display).empty())
      context->set("display", trimmed(*display));
    if (log) {
      RunEventMapper::Options options;
      options.request_id = request_id;
      options.preview_url = [](const std::string& path) { return build_preview_url(path); };
      auto run = std::make_shared<StreamRun>(log, std::move(options));
      context->set("on_event", make_sse_callback(std::move(run), bridge_, session_id, agent->id));
    }

    // produce() only routes and files the context; the run happens later on the worker pool.
    if (produce(context) == ProduceResult::kDropped) {
      LOG_WARNING("[WebChannel] Context is None for session {}, message may be filtered",
                  session_id);
      return filtered();
    }
    return dump_json(Json{{"status", "success"},
                          {"request_id", request_id},
                          {"stream", stream},
                          {"speaker", speaker}});
  } catch (const std::exception& e) {
    LOG_ERROR("Error processing message: {}", e.what());
    return error_answer(e.what());
  }
}

std::string WebChannel::poll_response(const std::string& body) {
  try {
    Json data = Json::parse(body, nullptr, false);
    if (data.is_discarded() || !data.is_object()) data = Json::object();
    auto agent = resolve_agent(text_field(data, "agent_id"));
    if (!agent)
      return dump_json(
          Json{{"status", "success"}, {"has_content", false}, {"agent_unavailable", true}});
    const std::string session_id = text_field(data, "session_id").value_or("");
    if (session_id.empty()) return error_answer("Invalid session ID");
    auto key = session_queue_key(session_id, agent->id);
    if (!key) throw std::runtime_error(key.error().message);
    std::string item_text;
    {
      std::lock_guard lock(chat_->mu);
      chat_->prune_locked(chat_->now());
      Chat::PollQueue& queue = chat_->queue_locked(*key);
      if (!queue.items.empty()) {
        item_text = std::move(queue.items.front());
        queue.items.pop_front();
      }
    }
    if (item_text.empty()) return dump_json(Json{{"status", "success"}, {"has_content", false}});
    const Json item = Json::parse(item_text, nullptr, false);
    return dump_json(Json{{"status", "success"},
                          {"has_content", true},
                          {"content", item.value("content", Json())},
                          {"request_id", item.value("request_id", Json())},
                          {"timestamp", item.value("timestamp", Json())}});
  } catch (const std::exception& e) {
    LOG_ERROR("Error polling response: {}", e.what());
    return error_answer(e.what());
  }
}

std::string WebChannel::cancel_request(const std::string& body) {
  try {
    Json data = Json::parse(body, nullptr, false);
    if (data.is_discarded() || !data.is_object()) data = Json::object();
    const std::string request_id = trimmed(text_field(data, "request_id").value_or(""));
    const std::string session_id = trimmed(text_field(data, "session_id").value_or(""));
    const std::string lang = lowered(text_field(data, "lang").value_or("zh"));

    std::optional<std::string> agent_id;
    if (!request_id.empty()) {
      std::lock_guard lock(chat_->mu);
      auto it = chat_->requests.find(request_id);
      if (it != chat_->requests.end()) agent_id = it->second.agent_id;
    }
    auto agent = resolve_agent(agent_id ? agent_id : text_field(data, "agent_id"));
    if (!agent) return dump_json(Json{{"status", "success"}, {"cancelled", 0}});

    int cancelled = 0;
    if (!request_id.empty() && get_cancel_registry().cancel_request(AgentBridge::cancel_key(
                                   agent->id, request_id, agent->default_id)))
      cancelled = 1;
    if (cancelled == 0 && !session_id.empty())
      cancelled = get_cancel_registry().cancel_session(
          AgentBridge::cancel_key(agent->id, session_id, agent->default_id));
    if (!request_id.empty()) {
      if (auto log = chat_->logs.get(request_id)) {
        nlohmann::ordered_json event;
        event["type"] = "cancelled";
        event["content"] = english(lang) ? "🛑 Cancelled" : "🛑 已中止";
        event["request_id"] = request_id;
        event["timestamp"] = unix_now();
        log->publish(event);
      }
    }
    LOG_INFO("[WebChannel] cancel request: request_id='{}', session_id='{}', cancelled={}",
             request_id, session_id, cancelled);
    return dump_json(Json{{"status", "success"}, {"cancelled", cancelled}});
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] cancel_request error: {}", e.what());
    return error_answer(e.what());
  }
}

StreamProducer WebChannel::stream_response(const std::string& request_id, uint64_t cursor) {
  struct State {
    std::shared_ptr<SseEventLog> log;
    uint64_t cursor = 0;
    std::chrono::steady_clock::time_point deadline;
    bool after_cancel = false;
  };
  auto state = std::make_shared<State>();
  state->log = chat_->logs.get(request_id);
  state->cursor = cursor;
  state->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  return [state](const std::function<bool(const char*, size_t)>& write) -> bool {
    auto send = [&](const std::string& frame) { return write(frame.data(), frame.size()); };
    if (!state->log) {
      send(
          "data: {\"type\": \"error\", \"message\": \"invalid request_id\", \"reason\": "
          "\"unknown_request\"}\n\n");
      return false;
    }
    if (std::chrono::steady_clock::now() >= state->deadline) return false;
    SseReadResult read = state->log->read_from(state->cursor, std::chrono::seconds(1));
    if (read.resync) {
      send("data: " + encode_resync(*read.resync) + "\n\n");
      return false;
    }
    if (read.events.empty()) {
      if (read.complete || read.closed) return false;
      return send(": keepalive\n\n");
    }
    for (const SseEvent& event : read.events) {
      const auto now = std::chrono::steady_clock::now();
      state->deadline =
          now + (state->after_cancel ? std::chrono::seconds(60) : std::chrono::seconds(600));
      if (!send(fmt::format("id: {}\ndata: {}\n\n", event.seq, event.json))) return false;
      state->cursor = event.seq;
      if (event.type == "cancelled") {
        state->after_cancel = true;
        state->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      }
      if (event.type == "stream_end") return false;
    }
    return true;
  };
}

Result<void> WebChannel::send(const Reply& reply, Context& context) {
  try {
    const ReplyType type = reply.type.value_or(ReplyType::TEXT);
    if (type == ReplyType::VOICE) {
      LOG_WARNING("Web channel doesn't support {} yet", to_string(type));
      return {};
    }
    // A picture link can reach us before the file behind it is fully written.
    if (type == ReplyType::IMAGE_URL) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string request_id = context.get("request_id", "");
    if (request_id.empty()) {
      LOG_ERROR("No request_id found in context, cannot send message");
      return {};
    }
    std::string session_id;
    std::optional<std::string> entry_agent;
    {
      std::lock_guard lock(chat_->mu);
      auto it = chat_->requests.find(request_id);
      if (it != chat_->requests.end()) {
        session_id = it->second.session_id;
        entry_agent = it->second.agent_id;
        it->second.last_used = chat_->now();
      }
    }
    if (session_id.empty()) {
      LOG_ERROR("No session_id found for request {}", request_id);
      return {};
    }
    std::optional<std::string> context_agent;
    if (const auto* a = context.get<std::string>("agent_id"); a && !a->empty()) context_agent = *a;
    const std::optional<std::string> agent = context_agent ? context_agent : entry_agent;

    ReplyFacts facts;
    facts.request_id = request_id;
    facts.session_id = session_id;
    facts.context_agent_id = context_agent;
    facts.agent_id = agent;
    facts.sse_phase = context.get("sse_phase", false);
    facts.timestamp = unix_now();
    const ReplyServices services = reply_services(bridge_);

    if (auto log = chat_->logs.get(request_id)) {
      StreamReplyPlan plan = map_stream_reply(reply, facts, log->status().main_done, services);
      bool done_published = false;
      for (const Json& event : plan.events) {
        auto seq = log->publish(nlohmann::ordered_json::parse(dump_json(event), nullptr, false));
        if (seq && event.value("type", "") == "done") done_published = true;
      }
      // A spoken reply takes the end of the stream over (its synthesis publishes `stream_end`);
      // a reply whose `done` the log refused is not spoken.
      if (plan.end == StreamEnd::kUnlessSpoken && done_published && !plan.spoken_text.empty() &&
          maybe_dispatch_auto_tts(request_id, session_id, plan.spoken_text, context))
        return {};
      if (plan.end == StreamEnd::kUnlessSpoken ||
          (plan.end == StreamEnd::kIfPublished && done_published))
        log->publish(nlohmann::ordered_json{{"type", "stream_end"}});
      return {};
    }

    auto key = session_queue_key(session_id, agent.value_or(""));
    if (!key) throw std::runtime_error(key.error().message);
    {
      std::lock_guard lock(chat_->mu);
      if (chat_->queues.count(*key) == 0) {
        LOG_WARNING("No response queue found for session {}, response dropped", session_id);
        return {};
      }
    }
    const Json item = map_poll_reply(reply, facts, context.contains("on_event"), services);
    if (item.is_null()) return {};
    std::lock_guard lock(chat_->mu);
    auto it = chat_->queues.find(*key);
    if (it == chat_->queues.end()) {
      LOG_WARNING("No response queue found for session {}, response dropped", session_id);
      return {};
    }
    it->second.last_used = chat_->now();
    it->second.items.push_back(dump_json(item));
    while (it->second.items.size() > kPollQueueCap) it->second.items.pop_front();
    return {};
  } catch (const std::exception& e) {
    LOG_ERROR("Error in send method: {}", e.what());
    return {};
  }
}

}  // namespace kiv::web
