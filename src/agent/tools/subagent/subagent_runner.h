// The sub-agent runner: runs a batch of self-contained tasks for a parent agent, each on a fresh
// agent built from the parent (its model, workspace, project folder and permission mode) and a
// template (system prompt and tool allow-list), concurrently, under one time budget.
//
// Each task gets its own cancel event, steering inbox and tool instances; the model object and
// what the tools hold open are shared with the parent and the siblings (the service's model
// adapter guards its route, bot cache and fallback state, and a run nested in another leaves the
// fallback of the shared model alone). A run is recorded in the runs ledger under the parent's
// run.
//
// Time: the wrap-up instruction goes to every unfinished task shortly before the deadline
// (deadline minus the smaller of 60 seconds and a fifth of the budget); at the deadline unfinished
// tasks are cut off: their cancel events are set and they are reported "timeout". A cut-off task
// keeps running until its sub-agent reaches its next safe point (a tool call in progress may
// still finish); its late result is dropped. A parent cancel reports every unfinished task
// "cancelled" the same way.
//
// Threads: tasks run on the process-wide "subagent" pool, at most `max_concurrent` of one batch
// at a time; the caller's thread only waits. Callbacks arrive from those threads, concurrently,
// and may still arrive (end reports of cut-off tasks) after run_tasks returned: whatever they
// capture must stay valid, so capture shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/subagent/subagent_settings.h"
#include "agent/tools/subagent/subagent_templates.h"
#include "common/cancel_event.h"
#include "common/clock.h"

namespace kiv {

class Agent;

struct SubagentTask {
  std::string goal;
  std::string context;
  std::optional<std::string> subagent_type;  // absent: the default template
};

inline constexpr std::string_view kParentCancelledText = "The parent run was cancelled.";
inline constexpr std::string_view kWrapUpInstruction =
    "Your time budget is almost used up. Stop calling tools and reply now with what you have so "
    "far, noting anything left unfinished.";

struct SubagentRunHooks {
  // (task index, state): {status "running", subagent_type} when a task starts, then its result
  // record when it settles. Failures are logged and dropped.
  std::function<void(size_t, const nlohmann::ordered_json&)> on_state;
  // (task index, event type, event data): the sub-agent's own run events as they happen.
  std::function<void(size_t, const std::string&, const nlohmann::json&)> on_event;
  // The parent run's cancel event.
  CancelEventPtr cancel_event;
  // Deadlines and durations; borrowed, must outlive the tasks (the system clock by default).
  const Clock* clock = nullptr;
};

// The brief a sub-agent gets after its standard prompt: the template's prompt, an empty line,
// "YOUR TASK:", the trimmed goal, and (when the trimmed context is not empty) an empty line,
// "CONTEXT:" and the context.
std::string build_subagent_brief(const SubagentTemplate& tmpl, const SubagentTask& task);

// The sub-agent of one task, beside `parent` (see the top).
std::shared_ptr<Agent> build_subagent(const std::shared_ptr<Agent>& parent,
                                      const SubagentTemplate& tmpl, const SubagentTask& task);

// Runs the tasks and answers one result record per task, in input order: `task_index`,
// `subagent_type`, `status` ("completed", "cancelled", "failed" or "timeout"), and `summary`,
// `error`, `duration_seconds` as they apply. Never throws for a failing task.
std::vector<nlohmann::ordered_json> run_tasks(const std::shared_ptr<Agent>& parent,
                                              const std::vector<SubagentTask>& tasks,
                                              const SubagentTemplateMap& templates,
                                              const SubagentSettings& settings,
                                              const SubagentRunHooks& hooks = {});

// The wrap-up moment's distance from the start: the budget minus the smaller of 60 seconds and a
// fifth of the budget.
std::chrono::duration<double> wrap_up_after(double timeout_seconds);

// Waits until no sub-agent task runs any more (cut-off tasks included); false after `timeout`.
bool wait_for_subagent_workers_for_test(std::chrono::milliseconds timeout);

}  // namespace kiv
