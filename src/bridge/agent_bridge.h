// AgentBridge: the process's single owner of agent runtimes, and the rules that key per-session
// state by agent.
//
// This form holds the roster (AgentRegistry) and router it was built over, routes inbound
// contexts to their agent, forms the scoped keys of the cancel, steering and queue registries,
// steers the active run of a session, and answers agent_reply. The agent turn itself is not wired
// into this build yet: agent_reply fails, so channels answer with the plain chat bot.
//
// Scoped keys: for the default agent the token (a session id or a request id) itself, for any
// other agent "<agent id>::<token>". Session ids are unique only within one agent; the default
// agent keeps bare keys so that single-agent installations keep their keys.
//
// Ownership: built and owned by the Bridge (shared, so that a caller keeps the object it was given
// after a reset of the Bridge). The owner Bridge is borrowed and outlives it.
// Thread-safety: safe for concurrent use; the roster slot is guarded by a small lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agent/protocol/steer_registry.h"
#include "agent/registry.h"
#include "agent/routing.h"
#include "bridge/types/context.h"
#include "bridge/types/reply.h"
#include "common/result.h"

namespace kiv {

class Bridge;

// A teammate served by another process, as a channel instance lists it. The context key `peers`
// holds a std::vector<TeamPeer>.
struct TeamPeer {
  std::string id;
  std::string name;
  std::string description;  // empty when none
  bool operator==(const TeamPeer&) const = default;
};

// Receives the run events of one agent turn: the event type and its data mapping. May be called
// from tool worker threads. The context key `on_event` holds one.
using AgentEventCallback = std::function<void(const std::string& type, const nlohmann::json& data)>;

class AgentBridge {
 public:
  // Over the process roster (get_agent_registry) and its router; fails with the roster's error.
  [[nodiscard]] static Result<std::shared_ptr<AgentBridge>> create(Bridge& owner);
  // Over the given roster and router (neither null).
  AgentBridge(Bridge& owner, std::shared_ptr<const AgentRegistry> registry,
              std::shared_ptr<const AgentRouter> router);
  AgentBridge(const AgentBridge&) = delete;
  AgentBridge& operator=(const AgentBridge&) = delete;

  Bridge& owner() const { return *owner_; }
  std::shared_ptr<const AgentRegistry> agent_registry() const;
  std::shared_ptr<const AgentRouter> agent_router() const;
  // Replaces the roster and its router together (the console, after it reloaded the roster).
  void set_roster(std::shared_ptr<const AgentRegistry> registry,
                  std::shared_ptr<const AgentRouter> router);

  // Routes the context (explicit `agent_id`, else `bound_agent_id`, else the default agent),
  // writes the serving agent's id into its `agent_id` and answers it. Fails only with the
  // router's AgentUnavailableError (is_agent_unavailable) for an explicit agent that is missing
  // or disabled.
  [[nodiscard]] Result<std::string> route_context(Context& context) const;

  // The roster id of the agent (the default agent for an empty id). The agent must exist and be
  // enabled; the alias "default" is not translated here.
  [[nodiscard]] Result<std::string> resolve_agent_id(std::string_view agent_id = "") const;

  // The scoped-key rule.
  static std::string cancel_key(std::string_view agent_id, std::string_view token,
                                std::string_view default_agent_id);
  // cancel_key of the resolved agent and the session id.
  [[nodiscard]] Result<std::string> scoped_session_key(std::string_view session_id,
                                                       std::string_view agent_id = "") const;

  // Submits a steering instruction to the session's active run (the process steering registry,
  // under the scoped session key). Fails when the agent id cannot be resolved.
  [[nodiscard]] Result<SteerResult> steer_session(std::string_view session_id,
                                                  std::string_view instruction,
                                                  std::string_view agent_id = "") const;

  // One agent turn for the query. Not available in this build: always fails, and the channel
  // falls back to the plain chat bot.
  [[nodiscard]] Result<Reply> agent_reply(const std::string& query, Context* context,
                                          const AgentEventCallback& on_event,
                                          bool clear_history = false);

 private:
  Bridge* owner_;
  mutable std::mutex mu_;  // guards the two roster pointers only
  std::shared_ptr<const AgentRegistry> registry_;
  std::shared_ptr<const AgentRouter> router_;
};

}  // namespace kiv
