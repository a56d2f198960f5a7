// Channel: the root of every chat channel.
//
// A channel offers the rest of the system three things: start (`startup`, blocking while it serves
// the platform), stop and send. It also carries the identity of one configured channel instance
// (instance id, bound agent, credential overrides, teammates), reads every credential and channel
// setting through cfg() so that two instances of one type can hold different secrets, and lets
// whoever started it learn whether start-up succeeded (report_startup_* / wait_startup).
// Concrete channels derive from ChatChannel (chat_channel.h), which derives from Channel.
//
// How the channel manager drives a channel: build it through create_channel (channel_factory.h),
// call run() on a thread of its own (it prepares the framework's threads and then calls the
// blocking startup()), and call shutdown() to end it (stop(), then the framework's threads end).
// stop() alone ends the platform connection only.
//
// Context keys written by the framework: `channel_type`, `instance_id`, `bound_agent_id`,
// `members` (std::vector<std::string>), `peers` (std::vector<TeamPeer>), and `channel`, a borrowed
// InterimSender* (message/interim_sender.h) to the ChatChannel handling the request. The keys are
// typed fields of ContextKeys (message/context.h).
//
// Ownership: channels are shared (std::shared_ptr); a ChatChannel must be owned by one to run
// turns. Thread-safety: the instance identity is written once (apply_instance, set_channel_type)
// before the channel starts and only read afterwards; cfg, stamp_instance_context and
// build_reply_content run on many workers at once. The start-up signal and cloud_mode are safe for
// concurrent use.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "message/context.h"
#include "message/peer_agent.h"
#include "message/reply.h"

namespace kiv {

class Bridge;

// The failure of an operation a channel does not implement (the base startup and send). The send
// path gives up at once on it instead of retrying.
Error not_implemented_error(std::string_view what);
bool is_not_implemented(const Error& error);

// What a channel instance adds to a channel (all optional).
struct ChannelInstanceArgs {
  std::string instance_id;
  std::string bound_agent_id;
  std::map<std::string, std::string> credentials;   // configuration key -> value
  std::optional<std::vector<std::string>> members;  // given (even empty) replaces the field
  std::optional<std::vector<PeerAgent>> peers;      // given (even empty) replaces the field
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // ---- identity ----
  // The type id; set by the factory on every object it builds.
  const std::string& channel_type() const { return channel_type_; }
  void set_channel_type(std::string type) { channel_type_ = std::move(type); }
  // The reply kinds this channel cannot send; the base cannot send VOICE and IMAGE.
  virtual std::vector<ReplyType> not_support_reply_types() const;
  bool supports_reply_type(ReplyType type) const;

  bool cloud_mode() const { return cloud_mode_.load(); }
  void set_cloud_mode(bool on) { cloud_mode_.store(on); }

  const std::string& instance_id() const { return instance_id_; }
  const std::string& bound_agent_id() const { return bound_agent_id_; }
  const std::map<std::string, std::string>& credentials() const { return credentials_; }
  const std::vector<std::string>& members() const { return members_; }
  const std::vector<PeerAgent>& peers() const { return peers_; }

  // The value to use for a credential or channel setting: the instance's override when it has
  // one for the key, else the live configuration's value, else `def`.
  nlohmann::json cfg(std::string_view key, const nlohmann::json& def) const;
  std::string cfg_string(std::string_view key, std::string_view def = "") const;
  bool cfg_bool(std::string_view key, bool def) const;

  // Attaches an instance identity (only the factory's multi-instance path calls it); answers the
  // channel. Non-empty instance id / bound agent / credentials replace the fields; members and
  // peers replace them whenever given.
  Channel& apply_instance(const ChannelInstanceArgs& args);
  // Writes the instance's routing identity into an inbound context without overwriting keys the
  // channel already put there: bound_agent_id, instance_id, members (when non-empty), peers (when
  // non-empty).
  void stamp_instance_context(Context& context) const;
  // Writes `speaker_agent_id` when `text` starts by addressing one of the instance's teammates
  // other than its bound agent (agent/team_addressing.h); nothing for an instance without members.
  // Never fails.
  void stamp_speaker(Context& context, const std::string& text) const;

  // ---- lifecycle ----
  // Connects to the platform and serves it until stopped; blocks. Calls report_startup_success
  // once connected or report_startup_error on failure. The base fails (not implemented).
  virtual Result<void> startup();
  // Ends the platform connection so that startup returns; the base does nothing.
  virtual void stop() {}
  // The channel manager's entry points: run() prepares the framework and calls startup();
  // shutdown() calls stop() and ends the framework's threads of this channel.
  Result<void> run();
  void shutdown();

  void report_startup_success();
  void report_startup_error(std::string error);
  // Waits up to `timeout` for the start-up report: (true, "") after report_startup_success,
  // (false, error) after report_startup_error or when no report came in time.
  std::pair<bool, std::string> wait_startup(
      std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;

  // ---- sending ----
  // Delivers one reply for one context. The base fails (not implemented).
  virtual Result<void> send(const Reply& reply, Context& context);

  // ---- reply generation ----
  // The reply to a text query: with the setting `agent` (default true) the agent through the
  // Bridge, falling back to the plain chat bot on any failure of the agent path; else the chat
  // bot. A failure of the chat bot itself is returned.
  [[nodiscard]] Result<Reply> build_reply_content(const std::string& query, Context& context);
  [[nodiscard]] Result<std::optional<Reply>> build_voice_to_text(const std::string& audio_path);
  [[nodiscard]] Result<Reply> build_text_to_voice(const std::string& text);

  // The Bridge this channel uses (the process Bridge unless one was given at construction).
  Bridge& bridge() const;

 protected:
  // `bridge` null: the process Bridge.
  explicit Channel(Bridge* bridge = nullptr);

  // Framework hooks around the lifecycle (ChatChannel starts and ends its consumer here).
  virtual void on_run() {}
  virtual void on_shutdown() {}

 private:
  std::string channel_type_;
  std::atomic<bool> cloud_mode_{false};
  std::string instance_id_;
  std::string bound_agent_id_;
  std::map<std::string, std::string> credentials_;
  std::vector<std::string> members_;
  std::vector<PeerAgent> peers_;
  Bridge* bridge_;

  mutable std::mutex startup_mu_;
  mutable std::condition_variable startup_cv_;
  bool startup_signalled_ = false;
  std::optional<std::string> startup_error_;
};

// Whether channels take new messages in: true until a stopping process calls
// stop_accepting_messages (once, for good). Safe for concurrent use.
bool accepting_messages();
void stop_accepting_messages();
// Takes messages in again (tests that stopped taking them in, within one test program).
void resume_accepting_messages_for_test();

}  // namespace kiv
