// The `agent_delegate` tool: an agent in a team conversation hands one bounded task to a teammate
// (in this process, or in another one through the peer transport) and waits for its result. The
// teammate works in a private delegated session of its own; the delegating run sees the
// teammate's turn relayed live between "peer_message_start" and "peer_message_end" events.
//
// The tool is part of a runtime only in a conversation with teammates while delegation is enabled
// (agent set-up decides); before every turn the AgentBridge and the chat service bind the turn to
// it through the hook register_agent_delegate_tool() installs.
//
// Threading: not parallel-safe; one turn runs its delegations one after another. execute() blocks
// the calling tool thread for the whole delegation. A sub-agent gets its own copy (clone()) bound
// to its parent's turn; the teammate's turn then runs on the sub-agent's thread and keeps its
// sub-agent depth, so the teammate cannot nest sub-agents deeper than the limit allows.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/base_tool.h"
#include "common/result.h"
#include "message/context.h"

namespace kiv {

class AgentBridge;
struct DelegationPolicy;

class AgentDelegateTool : public ClonableTool<AgentDelegateTool> {
 public:
  AgentDelegateTool();
  // A copy bound to the same turn (for clone()).
  AgentDelegateTool(const AgentDelegateTool& other);
  AgentDelegateTool& operator=(const AgentDelegateTool&) = delete;

  // Binds the turn: the AgentBridge (borrowed; it owns the runtime holding this tool and so
  // outlives it) and a copy of the turn's context keys.
  void attach(AgentBridge& agent_bridge, const Context& context);

  ToolResult execute(const nlohmann::json& args) override;

  // One teammate the source may delegate to.
  struct RosterEntry {
    std::string id;
    std::string name;
  };

 private:
  std::vector<RosterEntry> team_members(const ContextKeys& keys, const std::string& source,
                                        const std::optional<DelegationPolicy>& policy) const;

  mutable std::mutex mu_;  // guards the two fields below
  AgentBridge* agent_bridge_ = nullptr;
  std::shared_ptr<const ContextKeys> context_keys_;
};

// Enters the tool into the tool export list (as "AgentDelegateTool", before "EnvConfig") and
// installs the hook that binds it to each turn. Call after register_builtin_tools().
void register_agent_delegate_tool();

}  // namespace kiv
