// What agent initialisation and the agent turn use of the subsystems that sit above the bridge:
// long-term memory, the scheduler, delegation and self-evolution. Each subsystem installs its hooks
// at start-up (a table filled from above, like the channel and bot factories); a hook that is not
// installed means the subsystem is absent, and the bridge skips that step with a log line instead
// of pretending it ran.
//
// Thread-safety: install before the first agent turn; reads are safe for concurrent use.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/runtime/agent.h"
#include "agent/tools/base_tool.h"
#include "common/result.h"

namespace kiv {

class AgentBridge;
class Context;

// The memory settings a build reads (section `memory`).
struct MemorySettings {
  double hit_boost_weight = 0.0;
  double hit_boost_max = 1.25;
};

// What the memory subsystem gives a runtime build.
struct MemorySetup {
  std::shared_ptr<AgentMemory> manager;
  std::vector<ToolPtr> tools;  // memory_search, memory_get
  // What the file-writing tools mark dirty after writing a memory file; may be null.
  std::shared_ptr<MemoryIndexNotifier> index_notifier;
  // Runs the workspace's index sync to completion (started on a thread of its own); may be empty.
  std::function<void()> sync;
  // The key of the workspace for the one-sync-at-a-time rule; empty: none.
  std::string workspace_key;
  // Hands the runtime's model to the memory's flush manager.
  std::function<void(const std::shared_ptr<LLMModel>&)> set_flush_model;
};

struct AgentHooks {
  // ---- memory ----
  std::function<Result<MemorySetup>(const std::filesystem::path& workspace,
                                    const MemorySettings& settings)>
      setup_memory;
  // Starts a daily summary of `messages` for the runtime's memory; answers the summary's
  // completion to wait for, or none when nothing was started.
  std::function<Result<std::optional<std::shared_future<void>>>(AgentMemory& memory,
                                                                const MessageList& messages)>
      create_daily_summary;
  // The nightly memory rewrite of one agent's memory; a requested `stop` cuts its waits short.
  std::function<Result<void>(AgentMemory& memory, std::stop_token stop)> deep_dream;

  // ---- scheduler ----
  std::function<bool(AgentBridge& bridge, const std::filesystem::path& workspace,
                     const std::string& agent_id)>
      init_scheduler;
  // Gives a `scheduler` tool the task store, the service and its settings (channel type, agent).
  std::function<Result<void>(BaseTool& tool, const std::string& channel_type,
                             const std::string& agent_id)>
      wire_scheduler_tool;
  // Gives the `scheduler` tool the turn's context before a run.
  std::function<Result<void>(BaseTool& tool, const Context& context)> attach_scheduler_to_tool;

  // ---- delegation ----
  std::function<Result<void>(BaseTool& tool, AgentBridge& bridge, const Context& context)>
      attach_agent_delegate_to_tool;

  // ---- self-evolution ----
  std::function<bool()> evolution_enabled;
  std::function<Result<void>(AgentBridge& bridge)> start_evolution_trigger;
  std::function<void(Agent& runtime, const std::string& channel_type, const std::string& receiver)>
      note_user_turn;
  std::function<void(Agent& runtime, bool active)> mark_run_active;

  // ---- conditional tools ----
  // Whether a search provider is configured (the `web_search` tool's availability).
  std::function<bool()> web_search_available;
  // Stops what start_evolution_trigger started for this AgentBridge (called when it is destroyed).
  std::function<void(AgentBridge& bridge)> stop_evolution_trigger;

  // ---- self-evolution, continued ----
};

// The installed hooks (empty until a subsystem installs them), as an immutable snapshot: an update
// never changes a snapshot a caller holds.
std::shared_ptr<const AgentHooks> agent_hooks();
// Lets `edit` change the hooks (start-up, tests).
void update_agent_hooks(const std::function<void(AgentHooks&)>& edit);

}  // namespace kiv
