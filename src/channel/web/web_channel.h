// WebChannel: the console's channel. Its startup() runs the console's HTTP server on the channel
// thread until the server is stopped for good: it reads the listen settings, builds the server
// over the console's route table and request guard (sign-in and cross-site checks), binds with
// the loopback fall-back, announces itself, and serves, moving to another address when rebind()
// asks. In desktop mode (KIV_DESKTOP=1) it also serves a loopback companion beside a specific LAN
// address.
//
// The chat side (ConsoleChat, the interface the console's routes use): a post (/message) becomes
// a request with a random id whose Context goes through the channel framework
// (web_channel_post.cc); a streamed request publishes its run events and its final reply into the
// request's replayable event log (read by /stream), a polled one puts its reply on the
// conversation's poll queue (read by /poll) (web_channel_relay.cc); /cancel stops a request or a
// conversation's runs. Event logs are reclaimed by a janitor; poll queues and the bookkeeping of
// requests without a log are bounded and expire some time after their last use. The server's
// lifecycle (start-up, moves, the loopback companion, stop) is in web_channel.cc; the routes it
// serves are listed by console_routes().
//
// Spoken replies (tts_reply.cc): when the voice-reply settings ask for it and a speech provider is
// usable, a streamed text reply is synthesised after its `done` on a thread the channel owns; that
// thread publishes `voice_attach` and then ends the stream itself. The destructor joins those
// threads (a synthesis is not interrupted: it ends when its provider call returns).
//
// One object per process (the channel factory caches it per class). Thread-safety: startup() runs
// on the channel thread; stop() and rebind() may be called from any thread (a route handler asks
// for a move); the route table is shared with the server's worker threads. The chat operations
// (post_message, poll_response, cancel_request, stream_response, send) are safe for concurrent
// use from server workers, pool workers and pushers.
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
#include "channel/web/core/console_chat.h"
#include "channel/web/core/event_log.h"
#include "channel/web/core/http_server.h"
#include "channel/web/core/route_table.h"
#include "message/chat_message.h"

namespace kiv::web {

struct MessagePost;

// The console's inbound message: the message id and the text; the sender is set by the poster.
class WebMessage : public ChatMessage {
 public:
  static constexpr std::string_view kBotId = "Chatgpt";

  WebMessage(std::string msg_id, std::string content, ContextType ctype = ContextType::TEXT,
             std::string from_user_id = "User", std::string to_user_id = std::string(kBotId),
             std::string other_user_id = std::string(kBotId));
};

class WebChannel : public ChatChannel, public ConsoleChat {
 public:
  static constexpr int kDefaultPort = 9899;
  // How many times in a row a server that ended by itself within a minute is started again.
  static constexpr int kMaxQuickRestarts = 5;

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

  // The route table the server dispatches through (later subsystems add their routes here).
  RouteTable& routes() { return *routes_; }
  // The address the console listens on now; port 0 when not listening.
  BoundAddress bound_address() const;
  // How many servers were installed so far (each bind, fall-back and move counts one).
  uint64_t server_generation_for_test() const;
  // Breaks the running server's listening socket as a failing accept would (the server ends on
  // its own).
  void break_listener_for_test();

  // Registers "web" with the process channel factory (one cached object).
  static void register_channel_type();

  // ---- chat ----
  // How many items a poll queue keeps (the oldest go first), and how long a poll queue or the
  // bookkeeping of a request without an event log lives after its last use.
  static constexpr size_t kPollQueueCap = 256;
  static constexpr std::chrono::hours kIdleEntryTtl{6};

  Bridge& bridge() const override { return ChatChannel::bridge(); }
  // Serves a POST to /message (the raw body): the JSON answer text; never throws.
  std::string post_message(const std::string& body) override;
  // Serves a POST to /poll: the JSON answer text; never throws.
  std::string poll_response(const std::string& body) override;
  // Serves a POST to /cancel: the JSON answer text; never throws.
  std::string cancel_request(const std::string& body) override;
  // The frames of the request's event log after `cursor`, as a stream producer that ends after
  // `stream_end`, a resynchronisation, the unknown-request frame, a complete or closed log, or
  // the quiet limit. Each call but the first waits at most about a second for an event; a call
  // whose wait found none sends a keep-alive. The quiet limit (kStreamQuietLimit without an event, 60 s after `cancelled`)
  // applies only once the request's run has ended: a run still going keeps its stream open.
  StreamProducer stream_response(const std::string& request_id, uint64_t cursor) override;
  // The same frames as an event stream the server serves without a thread of its own.
  EventStream event_stream(const std::string& request_id, uint64_t cursor) override;
  static constexpr std::chrono::seconds kStreamQuietLimit{600};
  // Replaces kStreamQuietLimit for the streams opened afterwards.
  void set_stream_quiet_limit_for_test(std::chrono::milliseconds limit);
  void cancel_conversation(const std::string& session_id, const std::string& agent_id) override;
  Result<void> drop_conversation_replies(const std::string& session_id,
                                         const std::string& agent_id) override;
  // The poll-queue key of (session, agent): the bare session id for the default agent, else
  // "<agent>::<session>". Fails for an unknown or disabled agent.
  static Result<std::string> session_queue_key(const std::string& session_id,
                                               const std::string& agent_id);
  // The newest streamed request of (session, agent) when it is still unfinished; nothing when
  // that request is done, complete or closed (older requests are not looked at) or there is none.
  std::optional<ResumeRecord> resumable_stream(const std::string& session_id,
                                               const std::string& agent_id) const override;
  // Forgets the replies waiting on a poll queue (a deleted conversation). False when none was kept.
  bool drop_poll_queue(const std::string& key);
  // Enters a request pushed into a console conversation (scheduler, notifier) so send() finds it.
  void register_pushed_request(const std::string& request_id, const std::string& session_id);
  // The registry of event logs (readers, tests).
  SseEventLogs& event_logs();
  // How many items wait on the poll queue of that key (0 when there is none).
  size_t poll_queue_size_for_test(const std::string& key) const;
  bool knows_request_for_test(const std::string& request_id) const;

  // ---- spoken replies ----
  // How many syntheses may run at once; a reply beyond that is not spoken.
  static constexpr size_t kMaxTtsThreads = 8;
  // "always", "voice_if_voice" or "off", from the settings `always_reply_voice` and
  // `voice_reply_voice`.
  static std::string resolve_voice_reply_mode();
  // Whether a speech provider is usable: `text_to_voice` is set, or one of the suggested speech
  // vendors has a real (non-placeholder) API key.
  static bool tts_provider_ready();
  // Moves the audio file at `audio_path` into the upload folder of `agent_id` ("" the default
  // agent) under a fresh "voice_reply_" name and answers its /uploads/ link; "" on failure
  // (logged). Safe for concurrent use.
  static std::string publish_tts_audio(const std::string& audio_path, const std::string& agent_id);
  // Offers a streamed text reply whose `done` was published for speaking. True when a synthesis
  // thread was started: it then owns the request's `stream_end`. Never throws.
  bool maybe_dispatch_auto_tts(const std::string& request_id, const std::string& session_id,
                               const std::string& text, const Context& context);

 protected:
  // A turn that failed before it was answered (a bot that cannot be built, say) still ends: its
  // stream or poll queue gets the failure as the answer.
  void fail_callback(const std::string& queue_key, const Error& error, Context& context) override;

 private:
  struct Chat;

  // The part of post_message after the body was read: the fast paths, or the filed request.
  Result<std::string> post_chat_message(const MessagePost& post);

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
  // The body of a synthesis thread: speak, publish, store the link, announce, end the stream.
  void synthesize_tts_async(const std::string& request_id, const std::string& session_id,
                            const std::string& text, const std::string& agent_id);
  bool guard(HttpRequest& request, HttpResponse& response, const RouteMatch& match) const;

  std::shared_ptr<RouteTable> routes_;
  std::atomic<int> console_port_{0};
  std::atomic<std::chrono::milliseconds> stream_quiet_limit_{kStreamQuietLimit};
  Bridge* bridge_ = nullptr;  // borrowed; null: the process bridge
  std::unique_ptr<Chat>
      chat_;  // the chat bookkeeping; its event-log janitor runs from construction

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<HttpServer> server_;
  uint64_t server_generation_ = 0;
  std::optional<Target> rebind_to_;
  std::shared_ptr<HttpServer> loopback_server_;
  std::jthread loopback_thread_;
  std::vector<std::jthread> rebind_threads_;
  bool stopped_ = false;

  // The synthesis threads. Last: joined before anything they use (the logs in chat_) goes.
  struct TtsThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tts_mu_;                   // guards tts_threads_
  std::vector<TtsThread> tts_threads_;  // finished ones are joined by the next dispatch
};

// Set the first time the console's socket is bound, never cleared: waits up to `timeout` for it.
bool wait_serving(std::chrono::milliseconds timeout);

}  // namespace kiv::web
