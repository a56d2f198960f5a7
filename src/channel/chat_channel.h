// ChatChannel: the base of every concrete channel (the terminal, the console, the platforms).
//
// Inbound: a channel turns what its platform delivered into a Context (compose_context applies
// the group and private-chat rules: prefixes, keywords, @-mentions, white and black lists, voice
// preferences) and hands it to produce(), which routes it to its agent, answers "/cancel" and
// "/steer" at once, and files every other context on the queue of its conversation. submit() does
// both and tells the caller what became of the message.
//
// Queues: one queue per conversation, keyed by the AgentBridge's scoped session key. One consumer
// thread per channel visits the queues and hands each turn to the worker pool shared by all
// channels (8 threads); a bounded semaphore per queue (`concurrency_in_session` permits, default
// 1) lets one conversation run one turn at a time while conversations run side by side. A permit
// is taken at dispatch, so a turn waiting for a free worker already counts. A text starting with
// "#" jumps to the front of its queue.
//
// Outbound (on a pool worker, under the identity of the routed agent and session): handle() runs
// one turn: the reply is generated (the agent for texts, transcription and a second pass for
// voice, parking for pictures), decorated (prefixes, the @-mention of the sender, speech) and sent
// through the concrete channel's send(), together with the text of a media reply, the media found
// in a text answer and the reply's extra replies, with retries after 3 and 6 seconds.
//
// Plugins see each stage through the events ON_RECEIVE_MESSAGE, ON_HANDLE_CONTEXT,
// ON_DECORATE_REPLY and ON_SEND_REPLY. Event data: "channel" a borrowed ChatChannel*, "context" a
// std::shared_ptr<Context>, "reply" a std::shared_ptr<Reply>; a plugin replaces the pointed-to
// object or the pointer (a null context drops the message).
//
// What a concrete channel does: derive, set the bot's name and user id when known, implement
// startup() (serve the platform; call report_startup_success/error), send() and usually stop();
// in its event handlers call submit(type, content, keys) with at least `msg` (a
// std::shared_ptr<ChatMessage>) and usually `isgroup` among the keys, or compose_context() and
// produce() separately. Settings are read from the live configuration at the moment of use; a
// channel that needs group rules of its own sets them with set_local_setting(), never by changing
// the process configuration, so it cannot widen or disable another channel's rules.
//
// Ownership and threads: a ChatChannel must be owned by a std::shared_ptr (the factory builds them
// so); each dispatched turn keeps the channel alive while it runs. The consumer thread starts at
// construction, ends at shutdown() and at destruction (cooperatively; it waits with a time-out of
// the poll interval), and starts again with run(). The queue lock is held only for map and queue
// operations, never across a turn, a plugin event, a send or a model call. compose_context,
// produce, submit and the cancel operations may be called from any thread; send() of a concrete
// channel is called from several workers at once, for different sessions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/agent_event_handler.h"
#include "channel/channel.h"
#include "common/result.h"
#include "common/runtime_identity.h"
#include "message/context.h"
#include "message/reply.h"

namespace kiv {

class EventContext;
class WorkerPool;

// Dispatches one plugin event (the process plugin manager unless a channel is given another).
using PluginEmitter = std::function<Result<void>(EventContext&)>;
// Waits between deliveries and before send retries.
using SleepFn = std::function<void(std::chrono::milliseconds)>;

struct ChatChannelOptions {
  WorkerPool* pool = nullptr;  // null: channel_worker_pool(), shared by all channels
  Bridge* bridge = nullptr;    // null: get_bridge()
  PluginEmitter emit;          // null: get_plugin_manager().emit_event
  SleepFn sleep;               // null: a real sleep
  // Upper bound of the consumer's wait between passes; filing a context or finishing a turn wakes
  // it at once.
  std::chrono::milliseconds poll_interval{200};
};

// What became of an inbound message.
enum class ProduceResult {
  kQueued,    // filed on its conversation's queue
  kAnswered,  // answered at once ("/cancel", "/steer", the disabled-agent notice)
  kDropped,   // not to be answered (a composition rule, a plugin, or a broken context)
};

class ChatChannel : public Channel, public InterimSender {
 public:
  ~ChatChannel() override;

  // The bot's own display name on the platform (used to strip @-mentions) and user id (used to
  // recognise its own messages). Set before the channel starts.
  const std::string& bot_name() const { return bot_name_; }
  void set_bot_name(std::string name) { bot_name_ = std::move(name); }
  const std::optional<std::string>& bot_user_id() const { return bot_user_id_; }
  void set_bot_user_id(std::optional<std::string> id) { bot_user_id_ = std::move(id); }

  // A list setting of the composition rules (group_name_white_list, group_chat_prefix, ...) that
  // applies to this channel only, in place of the configuration's value. Set before the channel
  // starts.
  void set_local_setting(std::string key, std::vector<std::string> values);

  // ---- inbound ----
  // A Context ready for produce(), or null when the message is not to be answered. Fails when a
  // first pass lacks `msg` ("key not found: msg") or a plugin failed.
  [[nodiscard]] virtual Result<std::shared_ptr<Context>> compose_context(
      ContextType type, std::optional<std::string> content, ContextKeys keys);
  // Routes and files the context, or answers it at once. A context without `session_id` is
  // dropped with an error log.
  ProduceResult produce(std::shared_ptr<Context> context);
  // compose_context, then produce; a composition that drops or fails gives kDropped.
  ProduceResult submit(ContextType type, std::optional<std::string> content, ContextKeys keys);

  // ---- queues ----
  // The queue key of a session: the scoped session key, or the bare id (with a warning) when the
  // agent scope is unavailable.
  std::string queue_key(std::string_view session_id, std::string_view agent_id = "") const;
  // Withdraws a message: removes its queued contexts (matching `msg_id` of their `msg`) and signals
  // its running turn through the cancel registry. Answers (removed count, active run signalled).
  std::pair<int, bool> cancel_message(const std::string& session_id, const std::string& msg_id,
                                      const std::string& agent_id = "");
  // Drops the session's queued contexts and its dispatched turns that have not started.
  void cancel_session(const std::string& session_id, const std::string& agent_id = "");
  void cancel_all_session();

  // ---- one turn (pool worker) ----
  // Runs one turn; a failure is reported to the completion step.
  [[nodiscard]] Result<void> handle(std::shared_ptr<Context> context);
  // The identity a turn runs under: the context's agent_id and session_id.
  static RuntimeIdentity identity_for(const Context& context);
  // The reply, or nullopt when nothing is to be sent.
  [[nodiscard]] Result<std::optional<Reply>> generate_reply(std::shared_ptr<Context> context);
  // The reply to send, or nullopt.
  [[nodiscard]] Result<std::optional<Reply>> decorate_reply(std::shared_ptr<Context> context,
                                                            Reply reply);
  // Sends a reply (after ON_SEND_REPLY): media extraction for texts, a media reply's text first,
  // then the extra replies. Never fails.
  void send_reply(std::shared_ptr<Context> context, Reply reply);
  // One delivery through send(), retried after 3 and 6 seconds; never fails. A send that is not
  // implemented is not retried.
  void send_once(const Reply& reply, Context& context);
  // InterimSender: an agent run's interim message, delivered by send_once. Never fails.
  Result<void> send_interim(const Reply& reply, Context& context) override;

  // ---- inspection for tests ----
  size_t session_count_for_test() const;
  size_t queued_for_test(const std::string& queue_key) const;

 protected:
  explicit ChatChannel(ChatChannelOptions options = {});

  // Completion hooks run after each turn; the base ones log.
  virtual void success_callback(const std::string& queue_key, Context& context);
  virtual void fail_callback(const std::string& queue_key, const Error& error, Context& context);
  // Closes the run the bridge opened when the context's message was accepted, when no turn
  // closed it (the turn never ran, or ended without the agent); `status` as in the runs ledger.
  void close_accepted_run(Context& context, const std::string& status);
  // Called on every path of produce() that answers without queueing; the base does nothing.
  virtual void release_passive_claim(Context& context, const std::string& session_id);

  void sleep_for(std::chrono::milliseconds duration) const;
  [[nodiscard]] Result<void> emit(EventContext& event) const;

 private:
  struct Queues;

  void on_run() override;
  void on_shutdown() override;
  void start_consumer();
  void stop_consumer();
  static void consume(std::stop_token stop, std::shared_ptr<Queues> queues);
  static Result<void> consume_session(Queues& queues, const std::shared_ptr<Queues>& shared,
                                      const std::string& key, bool& dispatched);
  // Files the context under the key, at the front or the back.
  bool file_context(const std::string& key, std::shared_ptr<Context> context, bool front);

  void handle_cancel_command(const std::shared_ptr<Context>& context,
                             const std::string& session_id);
  void handle_steer_command(const std::shared_ptr<Context>& context, const std::string& session_id,
                            const std::string& instruction);

  std::optional<Reply> safe_voice_to_text(const std::string& audio_path);
  std::optional<Reply> safe_text_to_voice(const std::string& text);
  void extract_and_send_images(const Reply& reply, Context& context);

  std::optional<std::vector<std::string>> setting_list(std::string_view key) const;

  ChatChannelOptions options_;
  std::string bot_name_;
  std::optional<std::string> bot_user_id_;
  std::vector<std::pair<std::string, std::vector<std::string>>> local_settings_;
  std::shared_ptr<Queues> queues_;
  std::mutex consumer_mu_;  // guards consumer_ (start and stop)
  std::jthread consumer_;
};

}  // namespace kiv
