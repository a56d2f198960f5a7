// What a local delegation (the agent_delegate tool) and a hand-off served for another process
// (peer_serving.h) share: the delegation policy, the delegated session id, the prompt the teammate
// receives, the result text, the delegated-turn context, the per-session relay locks and the run
// deadline.
//
// Thread-safety: the free functions are safe for concurrent use; a DelegationDeadline belongs to
// the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/protocol/cancel_registry.h"
#include "common/result.h"
#include "message/context.h"
#include "message/reply.h"

namespace kiv {

// The runs ledger's task source of a delegated turn.
inline constexpr std::string_view TASK_SOURCE = "delegation";

// Context keys of a delegated turn (beyond the known keys).
inline constexpr std::string_view kDelegatedByKey = "delegated_by";
inline constexpr std::string_view kDelegationDepthKey = "delegation_depth";        // int
inline constexpr std::string_view kDelegationTraceKey = "delegation_trace";        // vector<string>
inline constexpr std::string_view kDelegationRootKey = "delegation_root_session";  // string
inline constexpr std::string_view kDelegationMembersKey = "delegation_members";    // vector<string>

// The `agent_delegation` section (or the tool's own settings), validated.
struct DelegationPolicy {
  bool enabled = true;
  // None: any agent may delegate to any teammate but itself. Else a source may delegate only to
  // the ids of its own list, or to anyone when the list holds "*"; a missing source to nobody.
  std::optional<std::map<std::string, std::vector<std::string>>> allowed_targets;
  int max_depth = 3;               // 1..8
  double timeout_seconds = 600.0;  // 0.01..3600
  int max_message_chars = 8000;    // 1..100000

  // false: disabled; null or true: defaults; a mapping: its keys over the defaults. Anything else,
  // or a key out of range or of the wrong type, is a kInvalidArgument error with the reason.
  [[nodiscard]] static Result<DelegationPolicy> from_config(const nlohmann::json& raw);
  bool allows(std::string_view source_id, std::string_view target_id) const;
};

// from_config of the configuration's `agent_delegation` section (absent: defaults).
[[nodiscard]] Result<DelegationPolicy> read_delegation_policy();

// "delegate_{source}_{target}_{first 16 hex digits of SHA-256(root session id)}".
std::string delegated_session_id(std::string_view source_id, std::string_view target_id,
                                 std::string_view root_session_id);
// "team_{first 16 hex digits of SHA-256(root session id)}": where a teammate answers speaking
// turns of a conversation kept in another process.
std::string team_session_id(std::string_view root_session_id);

// The teammate's user message: who delegated, the task, and how to answer.
std::string delegated_prompt(std::string_view source_name, std::string_view source_id,
                             std::string_view task);
// The teammate's reply as text for the delegating agent: its content, or for a file or image reply
// the prose followed by each file's URL or path (web images as Markdown images), joined by blank
// lines. Empty for no reply.
std::string delegated_result_text(const Reply* reply);
// A number in its shortest form: 600 as "600", 0.5 as "0.5".
std::string shortest_number(double value);
// A random UUID in its hyphenated text form.
std::string random_uuid_text();

// The relay lock of a delegated session: one per session id for the life of the process.
std::shared_ptr<std::timed_mutex> delegation_relay_lock(const std::string& session_id);
// try_lock_for with a budget in seconds; a budget of 0 or less makes one immediate attempt.
bool lock_within(std::timed_mutex& lock, double seconds);

// The fields of a delegated turn's context.
struct DelegatedTurn {
  std::string source_id;
  std::string target_id;
  std::string task;
  std::string session_id;  // delegated_session_id
  std::string request_id;
  std::string run_id;
  std::string parent_run_id;
  int depth = 1;
  std::vector<std::string> trace;
  std::string root_session_id;
  std::vector<std::string> members;
  std::optional<std::string> permission_mode;
};
// The delegated turn's Context (type TEXT, the task as content) with its keys.
Context make_delegated_context(const DelegatedTurn& turn);

// A run deadline: after `seconds` it sets the cancel event registered under `cancel_key` and, with
// SessionReach::kWholeSession, every event grouped under `session_key` (the run's scoped session,
// which the caller holds alone), unless the run was settled first. With SessionReach::kOwnEvent the
// event is only grouped under `session_key` (a cancel of the session still reaches it) and the
// deadline stops nothing but its own request: for a session other turns may share, whose run
// registers the same `cancel_key` with register_request. Destruction stops the timer, waits for it
// and removes the event from the registry when it is still the one registered there.
class DelegationDeadline {
 public:
  enum class SessionReach { kWholeSession, kOwnEvent };

  DelegationDeadline(std::string cancel_key, const std::string& session_key, double seconds,
                     SessionReach reach = SessionReach::kWholeSession);
  ~DelegationDeadline();
  DelegationDeadline(const DelegationDeadline&) = delete;
  DelegationDeadline& operator=(const DelegationDeadline&) = delete;

  // Marks the run as answered; true when the deadline had already expired (an answer that came
  // first is never turned into a time-budget failure).
  bool settle();
  bool expired() const;
  // Expires the deadline now (as the timer does).
  void expire_now();
  // Stops the run now without expiring the deadline (the caller gave up: it was cancelled).
  void stop_run();

 private:
  void run(std::stop_token stop, double seconds);
  void stop_the_run();

  std::string cancel_key_;
  std::string session_key_;
  SessionReach reach_;
  CancelEventPtr event_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool settled_ = false;
  bool expired_ = false;
  std::jthread timer_;
};

}  // namespace kiv
