// AgentInitializer: builds the agent runtime that the AgentBridge caches per (agent, session) and
// hands it the conversation's stored history.
//
// A build runs, in order: profile lookup (the only step that can fail), the credentials-file key
// sync and load, the workspace, long-term memory, the tool list, the scheduler wiring, context
// files, skills, the system prompt, the runtime object, the agent's own model pin, the history
// restore and the nightly memory flush. Every step but the first is best-effort: it logs and the
// runtime goes on without what it would have produced. Subsystems not present in this build
// (memory, scheduler, delegation, self-evolution) are reached through agent_hooks.h and skipped
// with a log line when absent.
//
// Ownership: one per AgentBridge, which owns it; it borrows the Bridge and the AgentBridge.
// Thread-safety: builds run under the AgentBridge's cache lock; the restore and the shared-
// conversation test are safe to call from any turn thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/runtime/agent.h"
#include "common/result.h"

namespace kiv {

class AgentBridge;
class Bridge;

// While alive, history restored on this thread leaves out the messages of `run_id`: a turn whose
// question was stored when it was accepted adds that question to the runtime itself. Nests.
class RestoreSkipsRun {
 public:
  explicit RestoreSkipsRun(std::string run_id);
  ~RestoreSkipsRun();
  RestoreSkipsRun(const RestoreSkipsRun&) = delete;
  RestoreSkipsRun& operator=(const RestoreSkipsRun&) = delete;

 private:
  std::string previous_;
};

class AgentInitializer {
 public:
  AgentInitializer(Bridge& bridge, AgentBridge& agent_bridge)
      : bridge_(&bridge), agent_bridge_(&agent_bridge) {}

  // Builds one runtime. No session id: the agent's session-less default runtime. An empty agent
  // id means the agent of the ambient identity, else the default agent. `host_agent_id` names the
  // agent that owns the conversation when a teammate answers in it. Fails for an unknown or
  // disabled agent.
  [[nodiscard]] Result<std::shared_ptr<Agent>> initialize_agent(
      const std::optional<std::string>& session_id, std::string_view agent_id = "",
      std::string_view host_agent_id = "");

  // Replaces the runtime's history with the rebuilt stored conversation of the transcript
  // workspace (the runtime's own when none), less the run a RestoreSkipsRun on this thread names.
  // Never fails.
  void restore_conversation_history(
      Agent& runtime, const std::string& session_id,
      const std::optional<std::filesystem::path>& transcript_workspace,
      std::string_view host_agent_id = "");

  // True when the conversation's stored roster names an agent other than the owner that still
  // exists locally or through the peer transport.
  bool is_shared_conversation(std::string_view session_id, std::string_view host_agent_id) const;

 private:
  Bridge* bridge_;
  AgentBridge* agent_bridge_;
};

}  // namespace kiv
