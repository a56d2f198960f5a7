// Operations over every live runtime of an AgentBridge: runtime limits, skill and environment
// refreshes, history reloads from the store, and the nightly memory flush.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "agent/memory/conversation_store.h"
#include "agent/tools/tool_manager.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_hooks.h"
#include "bridge/agent_init_steps.h"
#include "bridge/history_restore.h"
#include "common/log.h"
#include "config/config.h"

namespace kiv {

// Reads the limits once from the configuration and sets them on each live runtime. The returned
// count is the number of runtimes touched, and an unset token limit shows as None in the log.
int AgentBridge::apply_runtime_limits() {
  const auto limits = configured_runtime_limits(conf());
  int count = 0;
  for (const auto& instance : iter_agent_instances()) {
    instance.runtime->set_max_steps(limits.max_steps);
    instance.runtime->set_max_context_tokens(limits.max_context_tokens);
    ++count;
  }
  LOG_INFO(
      "[AgentBridge] Applied runtime limits to {} agent(s): max_steps={}, max_context_tokens={}",
      count, limits.max_steps,
      limits.max_context_tokens ? std::to_string(*limits.max_context_tokens) : "None");
  return count;
}

// For each live runtime, reloads its workspace's environment (once per workspace, with each file
// logged once via loaded_files), refreshes its skills, then adds or removes web_search to match
// the hook's answer. A failed environment reload or a throwing skill refresh returns an error at
// once, leaving later runtimes untouched; a failure in the tool step is only logged. On success
// the result is the number of runtimes processed.
Result<int> AgentBridge::refresh_all_skills() {
  std::set<std::string> loaded_files;
  std::set<std::string> done_workspaces;
  int count = 0;
  // One snapshot serves the whole loop, so a hook update during the refresh cannot give runtimes
  // different answers.
  const auto hooks_snapshot = agent_hooks();
  const AgentHooks& hooks = *hooks_snapshot;
  for (const auto& instance : iter_agent_instances()) {
    Agent& runtime = *instance.runtime;
    if (const auto& workspace = runtime.workspace_dir();
        workspace && done_workspaces.insert(*workspace).second) {
      // The workspace's variables reach that workspace's tools and skills, never the whole
      // process: the agent's own tools can write that file.
      if (auto applied = reload_workspace_env(*workspace, &loaded_files); !applied)
        return fail(applied.error());
    }
    try {
      runtime.refresh_skills();
    } catch (const std::exception& e) {
      return fail(ErrorCode::kInternal, e.what());
    }
    try {
      // A hook that is not installed counts as unavailable, so an existing web_search tool is then
      // removed.
      const bool available = hooks.web_search_available && hooks.web_search_available();
      std::vector<ToolPtr> current;
      for (const auto& tool : runtime.tools())
        if (tool->name() == "web_search") current.push_back(tool);
      if (available && current.empty()) {
        auto manager = ToolManager::current();
        if (!manager) throw std::runtime_error(manager.error().message);
        // A null tool from the manager leaves the runtime without web_search until a later
        // refresh.
        if (ToolPtr tool = (*manager)->create_tool("web_search")) {
          runtime.add_tool(tool);
          LOG_INFO("[AgentBridge] web_search tool added (API key now available)");
        }
      } else if (!available && !current.empty()) {
        runtime.remove_tools(current);
        LOG_INFO("[AgentBridge] web_search tool removed (API key no longer available)");
      }
    } catch (const std::exception& e) {
      LOG_DEBUG("[AgentBridge] Failed to refresh conditional tools: {}", e.what());
    }
    ++count;
  }
  if (count > 0) LOG_INFO("[AgentBridge] Refreshed skills & tools in {} agent instance(s)", count);
  return count;
}

// Replaces the cached runtime's history for this session with what the store holds. Answers -1 for
// an empty session id, no cached runtime, or a store that cannot be reached or read; otherwise
// answers the number of messages installed.
int AgentBridge::sync_session_messages_from_store(std::string_view session_id,
                                                  std::string_view agent_id) {
  if (session_id.empty()) return -1;
  auto cached = get_cached_agent(session_id, agent_id);
  if (!cached || !*cached) return -1;
  const std::string session(session_id);
  auto store = get_conversation_store(agent_id);
  Result<MessageList> loaded =
      store ? (*store)->load_messages(session, 1000000) : Result<MessageList>(fail(store.error()));
  if (!loaded) {
    LOG_WARNING("[AgentBridge] Failed to load messages for sync (session={}): {}", session,
                loaded.error().message);
    return -1;
  }
  // No cut-off closing: a turn of this conversation may be running right now.
  auto rebuilt = history_restore::restored_history(*loaded, /*close_cut_off=*/false);
  MessageList messages;
  if (rebuilt) {
    messages = std::move(*rebuilt);
  } else {
    LOG_WARNING("[AgentBridge] Replaying tool calls failed for session={}, syncing text only: {}",
                session, rebuilt.error().message);
    // Tool-call replay failed, so only the text messages are kept and the runtime still sees the
    // conversation's words.
    messages = history_restore::filter_text_only_messages(*loaded);
  }
  // Role and content only: authors and other stored annotations stay out of the model's view.
  MessageList plain;
  plain.reserve(messages.size());
  for (const auto& message : messages) {
    // Each message is copied before its extras are cleared, so the loaded objects themselves are
    // not changed.
    auto copy = std::make_shared<Message>(*message);
    copy->extras = {};
    plain.push_back(std::move(copy));
  }
  const int count = static_cast<int>(plain.size());
  (*cached)->set_messages(std::move(plain));
  LOG_INFO("[AgentBridge] Synced agent memory for session={}, messages={}", session, count);
  return count;
}

// ---- the nightly memory flush ------------------------------------------------------------------

void AgentBridge::start_daily_flush_timer() {
  // Only a caller that wins the claim hands a runner over. The runner checks the stop flag under
  // its mutex, so a stop that came first leaves no thread started.
  if (!claim_daily_flush()) return;
  owner_->take_nightly_runner(*this, [this] {
    std::lock_guard lock(daily_flush_stop_mu_);
    if (daily_flush_stopped_) return;
    daily_flush_thread_ = std::jthread([this](std::stop_token stop) { daily_flush_loop(stop); });
  });
}

// Marks the flush stopped, asks the thread to stop, wakes its wait and joins it; when no thread
// was started, only the flags are set.
void AgentBridge::stop_daily_flush() {
  // A stop is final: a request still holding this (replaced) AgentBridge cannot start its runner
  // afterwards and take the nightly flush away from the current one.
  daily_flush_claimed_ = true;
  std::lock_guard lock(daily_flush_stop_mu_);
  daily_flush_stopped_ = true;
  daily_flush_thread_.request_stop();
  {
    // Under the wait's lock, so the notification cannot slip between its test and its sleep.
    std::lock_guard wake(bg_mu_);
  }
  bg_cv_.notify_all();
  if (daily_flush_thread_.joinable()) daily_flush_thread_.join();
}

// Loops through picking the next target, sleeping until it, flushing every agent and remembering
// the local date that ran. An exception is logged and the loop retries after an hour; a stop
// request ends it.
void AgentBridge::daily_flush_loop(std::stop_token stop) {
  std::mt19937 rng(std::random_device{}());
  // The local date of the last completed flush, so a flush that ends before midnight is not
  // scheduled again for the same day.
  std::optional<std::chrono::year_month_day> last_run;
  auto wait_until = [&](std::chrono::system_clock::time_point target) {
    // Sleeps in bounded steps on the injected clock, so a stop request ends the wait at once.
    std::unique_lock lock(bg_mu_);
    while (!stop.stop_requested()) {
      const auto now = clock_->wall_now();
      if (now >= target) return true;
      // Steps are at most 30 seconds, so a target two hours away takes about 240 waits and a jump
      // of the injected clock is seen within one step.
      const auto step =
          std::min<std::chrono::system_clock::duration>(target - now, std::chrono::seconds(30));
      // With a predicate that is never true, the wait returns only on the stop request or when the
      // step elapses; the loop then rechecks the clock.
      bg_cv_.wait_for(lock, stop, step, [] { return false; });
    }
    return false;
  };
  while (!stop.stop_requested()) {
    try {
      const auto now = clock_->wall_now();
      const DailyFlushTarget next = next_daily_flush(now, last_run, rng);
      LOG_INFO("{}", format_flush_log(next.at, now));
      // False means a stop was requested during the wait.
      if (!wait_until(next.at)) return;
      flush_all_agents(stop);
      last_run = next.local_date;
    } catch (const std::exception& e) {
      LOG_ERROR("[DailyFlush] Error in daily flush loop: {}", e.what());
      if (!wait_until(clock_->wall_now() + std::chrono::hours(1))) return;
    }
  }
}

// Starts a daily summary of each runtime's history, waits up to 60 seconds for each, then runs
// deep_dream once per agent id. A stop request ends the work between steps; a failure for one
// session or agent is logged and the rest go on.
void AgentBridge::flush_all_agents(std::stop_token stop) {
  const auto hooks_snapshot = agent_hooks();
  const AgentHooks& hooks = *hooks_snapshot;
  const auto instances = iter_agent_instances();
  if (instances.empty()) return;
  std::map<std::string, AgentMemory*> candidates;  // the first runtime of each agent wins
  std::vector<std::shared_future<void>> workers;
  // Keeps a copy of each runtime handle whose memory pointer is stored, held until the flush
  // returns.
  std::vector<AgentRuntime> keep_alive;
  int started = 0;
  for (const auto& instance : instances) {
    if (stop.stop_requested()) return;
    AgentMemory* memory = instance.runtime->memory_manager();
    if (!memory) continue;
    // An agent gets a deep_dream candidate even when its history is empty or its summary fails.
    candidates.emplace(instance.agent_id, memory);
    keep_alive.push_back(instance.runtime);
    const std::string label =
        fmt::format("{}:{}", instance.agent_id, instance.session_id.value_or("default"));
    try {
      const MessageList copy = instance.runtime->messages();
      // An empty history or an uninstalled summary hook starts nothing for this runtime.
      if (copy.empty() || !hooks.create_daily_summary) continue;
      auto summary = hooks.create_daily_summary(*memory, copy);
      if (!summary) throw std::runtime_error(summary.error().message);
      // An empty optional means the hook started nothing, so there is no completion to wait for.
      if (*summary) {
        ++started;
        workers.push_back(**summary);
      }
    } catch (const std::exception& e) {
      LOG_WARNING("[DailyFlush] Failed for session {}: {}", label, e.what());
    }
  }
  // The log compares started summaries against all instances, including those without memory.
  if (started > 0)
    LOG_INFO("[DailyFlush] Flushed {}/{} agent session(s)", started, instances.size());
  for (auto& worker : workers)
    if (worker.valid() && !stop.stop_requested()) worker.wait_for(std::chrono::seconds(60));
  for (const auto& [agent, memory] : candidates) {
    // An uninstalled deep_dream hook or a stop request skips all remaining agents.
    if (!hooks.deep_dream || stop.stop_requested()) break;
    try {
      if (auto dreamt = hooks.deep_dream(*memory, stop); !dreamt)
        throw std::runtime_error(dreamt.error().message);
      LOG_INFO("[DeepDream] Memory distillation completed for agent={}", agent);
    } catch (const std::exception& e) {
      LOG_WARNING("[DeepDream] Failed for agent={}: {}", agent, e.what());
    }
  }
}

}  // namespace kiv
