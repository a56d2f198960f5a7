/*
 * Implements the base Channel that concrete channels override. Settings are read first from the
 * instance's credential overrides and then from the live configuration. Inbound contexts are
 * stamped with the instance identity, and reply generation is handed to a Bridge. run() calls
 * on_run before the blocking startup(), and shutdown() calls stop() before on_shutdown(), so the
 * framework's hooks bracket the platform connection. Start-up success or failure passes from the
 * serving thread to a waiter through a mutex and condition variable. A process-wide atomic flag
 * says whether any channel should take new messages in.
 */
#include "channel/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "agent/team_addressing.h"
#include "bridge/bridge.h"
#include "common/log.h"
#include "config/config.h"

namespace kiv {

// Setting sys_errno to ENOSYS marks the error so is_not_implemented can tell it apart from other
// kInternal failures.
Error not_implemented_error(std::string_view what) {
  Error error{ErrorCode::kInternal, fmt::format("{} is not implemented", what)};
  error.sys_errno = ENOSYS;
  return error;
}

// Both parts must match: a kInternal error with another errno, or ENOSYS under another code, does
// not count as not implemented.
bool is_not_implemented(const Error& error) {
  return error.code == ErrorCode::kInternal && error.sys_errno == ENOSYS;
}

Channel::Channel(Bridge* bridge) : bridge_(bridge) {}

Channel::~Channel() = default;

std::vector<ReplyType> Channel::not_support_reply_types() const {
  return {ReplyType::VOICE, ReplyType::IMAGE};
}

bool Channel::supports_reply_type(ReplyType type) const {
  // The virtual list is rebuilt on every call, so an override changes the answer: with the base
  // list, TEXT gives true and VOICE gives false.
  auto unsupported = not_support_reply_types();
  return std::find(unsupported.begin(), unsupported.end(), type) == unsupported.end();
}

nlohmann::json Channel::cfg(std::string_view key, const nlohmann::json& def) const {
  // Override values are strings, so cfg returns a JSON string for an overridden key even where the
  // configuration holds a number or bool.
  if (!credentials_.empty()) {
    auto it = credentials_.find(std::string(key));
    if (it != credentials_.end()) return it->second;
  }
  return conf().get(key, def);
}

std::string Channel::cfg_string(std::string_view key, std::string_view def) const {
  if (!credentials_.empty()) {
    auto it = credentials_.find(std::string(key));
    if (it != credentials_.end()) return it->second;
  }
  return conf().get_string(key, def);
}

bool Channel::cfg_bool(std::string_view key, bool def) const {
  if (!credentials_.empty()) {
    auto it = credentials_.find(std::string(key));
    if (it != credentials_.end()) {
      // The override text is wrapped in a one-key Config so that it goes through the same get_bool
      // conversion as configuration values, with def as the fallback.
      Config one(nlohmann::json{{"v", it->second}});
      return one.get_bool("v", def);
    }
  }
  return conf().get_bool(key, def);
}

// Empty strings and an empty credential map leave earlier values in place, but a given members or
// peers list replaces the field even when empty, clearing it.
Channel& Channel::apply_instance(const ChannelInstanceArgs& args) {
  if (!args.instance_id.empty()) instance_id_ = args.instance_id;
  if (!args.bound_agent_id.empty()) bound_agent_id_ = args.bound_agent_id;
  if (!args.credentials.empty()) credentials_ = args.credentials;
  if (args.members) members_ = *args.members;
  if (args.peers) peers_ = *args.peers;
  return *this;
}

// Each key is filled only while it is still unset, so values the concrete channel already wrote
// win over the instance's.
void Channel::stamp_instance_context(Context& context) const {
  ContextKeys& keys = *context.keys();
  if (!bound_agent_id_.empty() && !keys.bound_agent_id) keys.bound_agent_id = bound_agent_id_;
  if (!instance_id_.empty() && !keys.instance_id) keys.instance_id = instance_id_;
  if (!members_.empty() && !keys.members) keys.members = members_;
  if (!peers_.empty() && !keys.peers) keys.peers = peers_;
}

void Channel::stamp_speaker(Context& context, const std::string& text) const {
  stamp_speaker_from_channel(members_, bound_agent_id_, context, text);
}

Result<void> Channel::startup() { return fail(not_implemented_error("startup")); }

// on_run must come first because startup() blocks until the channel is stopped.
Result<void> Channel::run() {
  on_run();
  return startup();
}

// stop() first makes startup() return before on_shutdown ends the threads serving this channel.
void Channel::shutdown() {
  stop();
  on_shutdown();
}

void Channel::report_startup_success() {
  {
    // Flag and error change together under the lock, so a waiter never sees the flag without the
    // matching error; a later report overwrites an earlier one.
    std::lock_guard lock(startup_mu_);
    startup_error_.reset();
    startup_signalled_ = true;
  }
  startup_cv_.notify_all();
}

void Channel::report_startup_error(std::string error) {
  {
    std::lock_guard lock(startup_mu_);
    startup_error_ = std::move(error);
    startup_signalled_ = true;
  }
  startup_cv_.notify_all();
}

std::pair<bool, std::string> Channel::wait_startup(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(startup_mu_);
  // A channel that has not reported in time has not started: never report that as success.
  if (!startup_cv_.wait_for(lock, timeout, [this] { return startup_signalled_; }))
    return {false, "channel did not report its start-up in time"};
  if (startup_error_) return {false, *startup_error_};
  return {true, ""};
}

Result<void> Channel::send(const Reply& /*reply*/, Context& /*context*/) {
  return fail(not_implemented_error("send"));
}

// Without a Bridge from construction, the process Bridge is looked up on each call.
Bridge& Channel::bridge() const { return bridge_ ? *bridge_ : get_bridge(); }

namespace {
// Shared by all channels; it starts true.
std::atomic<bool> g_accepting_messages{true};
}  // namespace

bool accepting_messages() { return g_accepting_messages.load(); }
void stop_accepting_messages() { g_accepting_messages.store(false); }
void resume_accepting_messages_for_test() { g_accepting_messages.store(true); }

Result<Reply> Channel::build_reply_content(const std::string& query, Context& context) {
  if (conf().get_bool("agent", true)) {
    LOG_INFO("[Channel] Using agent mode");
    // The channel's type is filled only when the context has none, so the agent learns which
    // channel asked.
    if (!context.keys()->channel_type) context.keys()->channel_type = channel_type_;
    AgentEventCallback on_event = context.keys()->on_event;
    auto reply = bridge().fetch_agent_reply(query, &context, on_event, /*clear_history=*/false);
    // Example: when the agent path fails with "timeout", the error is logged and the same query
    // goes to fetch_reply_content, whose own result or error is returned.
    if (reply) return reply;
    LOG_ERROR("[Channel] Agent mode failed, fallback to normal mode: {}", reply.error().message);
  }
  return bridge().fetch_reply_content(query, context);
}

Result<std::optional<Reply>> Channel::build_voice_to_text(const std::string& audio_path) {
  return bridge().fetch_voice_to_text(audio_path);
}

Result<Reply> Channel::build_text_to_voice(const std::string& text) {
  return bridge().fetch_text_to_voice(text);
}

}  // namespace kiv
