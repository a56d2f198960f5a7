/*
 * Runs a batch of sub-agent tasks for a parent agent. run_tasks builds a shared SpawnBatch with a
 * template, cancel event and steering inbox per task, queues the task indexes, and starts up to
 * max_concurrent workers on a process-wide pool. Each worker pops indexes and runs run_one_task,
 * which builds the sub-agent, records the run in the workspace's conversation ledger and forwards
 * hook callbacks. The caller's thread waits on the batch's condition variable, sends the wrap-up
 * instruction once, and at the deadline or a parent cancel cuts off unfinished tasks by setting
 * their cancel events and filling their records. The queue and records are guarded by the batch
 * mutex; once closed is set, later worker results are dropped, while the workers' shared_ptr keeps
 * the batch alive.
 */
#include "agent/tools/subagent/subagent_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "agent/memory/conversation_store.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream.h"
#include "agent/runtime/agent_stream_tools.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/on_demand_thread_pool.h"
#include "common/random.h"
#include "common/runtime_identity.h"
#include "common/utf8.h"

namespace kiv {

namespace {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Created on first use; NoDestructor keeps the pool from being torn down at exit while cut-off
// tasks may still run on it.
OnDemandThreadPool& subagent_pool() {
  static NoDestructor<OnDemandThreadPool> pool("subagent", "[SubAgent] task",
                                               std::chrono::seconds(30));
  return *pool;
}

// Example: 1.23456 seconds becomes 123.456, rounds to 123, and gives 1.23.
double round_to_hundredths(double seconds) { return std::nearbyint(seconds * 100.0) / 100.0; }

// The agent that serves a sub-agent task: the standard prompt of its workspace and tools, then
// the brief. When the standard prompt cannot be built the template's prompt alone serves.
class SubagentRuntime : public Agent {
 public:
  SubagentRuntime(AgentOptions options, std::string brief)
      : Agent(std::move(options)), brief_(std::move(brief)) {}

  // The brief is appended to the standard prompt only; when the standard prompt equals the
  // template prompt, the brief is left out.
  std::string get_full_system_prompt() override {
    std::string prompt = Agent::get_full_system_prompt();
    if (prompt == system_prompt()) return prompt;  // the build failed: the stored fallback
    return prompt + "\n\n" + brief_;
  }

 private:
  std::string brief_;
};

// One spawn's shared state; worker threads keep it alive past the call when tasks are cut off.
struct SpawnBatch {
  std::shared_ptr<Agent> parent;
  std::vector<SubagentTask> tasks;
  // chosen, cancels and inboxes are indexed like tasks and filled in run_tasks before any worker
  // starts, so workers read them without taking mu.
  std::vector<SubagentTemplate> chosen;
  std::vector<CancelEventPtr> cancels;
  std::vector<SteerInboxPtr> inboxes;
  SubagentRunHooks hooks;
  const Clock* clock = nullptr;

  std::mutex mu;
  std::condition_variable cv;  // a task settled
  std::deque<size_t> queue;    // not started yet, in input order
  // One slot per task, empty until settled; whoever fills it first wins, the worker or the
  // cut-off, and the other record is dropped.
  std::vector<std::optional<OJson>> records;
  bool closed = false;  // the caller left: late results are dropped
};

// Callback exceptions are logged and swallowed, so a faulty hook cannot fail a task or run_tasks.
void report_state(const SpawnBatch& batch, size_t index, const OJson& state) {
  if (!batch.hooks.on_state) return;
  try {
    batch.hooks.on_state(index, state);
  } catch (const std::exception& e) {
    LOG_DEBUG("[SubAgent] state callback failed: {}", e.what());
  } catch (...) {
    LOG_DEBUG("[SubAgent] state callback failed: unknown error");
  }
}

// The record of a task that never produces its own result: no summary and no duration.
OJson unfinished_record(const SpawnBatch& batch, size_t index, std::string_view status,
                        std::string_view error) {
  return OJson{{"task_index", index},
               {"subagent_type", batch.chosen[index].name},
               {"status", status},
               {"error", error}};
}

// run_one_task yields completed, cancelled or failed; completed is recorded as "done".
std::string ledger_status(const std::string& status) {
  if (status == "cancelled" || status == "failed") return status;
  return "done";
}

OJson run_one_task(SpawnBatch& batch, size_t index) {
  const SubagentTemplate& tmpl = batch.chosen[index];
  const SubagentTask& task = batch.tasks[index];
  const CancelEventPtr& cancel = batch.cancels[index];
  // A task cancelled before it starts returns at once without building an agent; when the cut-off
  // already filled its slot, this record is dropped.
  if (cancel->is_set()) {
    OJson record = unfinished_record(batch, index, "cancelled", kParentCancelledText);
    report_state(batch, index, record);
    return record;
  }

  const Clock::TimePoint started = batch.clock->now();
  const std::string run_id = random_hex(12);
  std::shared_ptr<ConversationStore> ledger;
  // Runs are recorded only when the parent has a workspace.
  if (const std::optional<std::string>& workspace = batch.parent->workspace_dir()) {
    try {
      ledger = get_conversation_store(std::filesystem::path(*workspace));
      RunOptions options;
      options.agent_id = batch.parent->agent_id();
      options.session_id = batch.parent->current_session_id();
      options.parent_run_id = current_agent_run_id();
      options.extras_json = json{{"subagent_type", tmpl.name}}.dump();
      const Result<bool> opened = ledger->create_run(run_id, options);
      // A ledger that cannot open the run does not fail the task; resetting it skips finish_run
      // below.
      if (!opened) {
        LOG_DEBUG("[SubAgent] could not record run {}: {}", run_id, opened.error().message);
        ledger.reset();
      }
    } catch (const std::exception& e) {
      LOG_DEBUG("[SubAgent] could not record run {}: {}", run_id, e.what());
      ledger.reset();
    }
  }

  report_state(batch, index, OJson{{"status", "running"}, {"subagent_type", tmpl.name}});

  OJson record{{"task_index", index}, {"subagent_type", tmpl.name}};
  std::string error_text;
  try {
    // A copy of the current context, with this run's id and one more level of sub-agent depth, is
    // held by the scope while the sub-agent runs.
    RunContext context = current_run_context();
    context.identity.run_id = run_id;
    context.subagent_depth += 1;
    RunContextScope scope(std::move(context));
    std::shared_ptr<Agent> agent = build_subagent(batch.parent, tmpl, task);
    AgentRunOptions options;
    // Each task starts with no history.
    options.clear_history = true;
    options.cancel_event = cancel;
    options.steer_inbox = batch.inboxes[index];
    if (batch.hooks.on_event) {
      // The hook is copied into the lambda, so the per-event callback owns it.
      auto on_event = batch.hooks.on_event;
      options.on_event = [on_event, index](const RunEvent& event) {
        try {
          on_event(index, event.type, event.data);
        } catch (const std::exception& e) {
          LOG_DEBUG("[SubAgent] event callback failed: {}", e.what());
        } catch (...) {
          LOG_DEBUG("[SubAgent] event callback failed: unknown error");
        }
      };
    }
    Result<std::string> answer = agent->run_stream(task.goal, std::move(options));
    // A failed run is turned into an exception, so one catch sets the failed status and error.
    if (!answer) throw std::runtime_error(answer.error().message);
    // A run that returns after its cancel event was set counts as cancelled, though its answer is
    // kept as the summary.
    record["status"] = cancel->is_set() ? "cancelled" : "completed";
    record["summary"] = *answer;
  } catch (const std::exception& e) {
    LOG_WARNING("[SubAgent] task {} ({}) failed: {}", index, tmpl.name, e.what());
    record["status"] = "failed";
    record["error"] = e.what();
    error_text = e.what();
  }
  // Measured on the batch clock, so a test clock governs durations as well as deadlines.
  const double seconds = std::chrono::duration<double>(batch.clock->now() - started).count();
  record["duration_seconds"] = round_to_hundredths(seconds);

  if (ledger) {
    const Result<bool> closed =
        ledger->finish_run(run_id, ledger_status(record["status"].get<std::string>()), error_text);
    if (!closed) LOG_DEBUG("[SubAgent] could not close run {}: {}", run_id, closed.error().message);
  }
  // The final state is reported after the ledger is closed; for a cut-off task it may arrive after
  // run_tasks returned.
  report_state(batch, index, record);
  return record;
}

// One worker of a spawn: takes the next task not started yet until none is left.
void run_spawn_worker(const std::shared_ptr<SpawnBatch>& batch) {
  for (;;) {
    size_t index = 0;
    {
      std::lock_guard lock(batch->mu);
      // Cut-off empties the queue of unstarted tasks, so workers stop after their current task.
      if (batch->queue.empty()) return;
      index = batch->queue.front();
      batch->queue.pop_front();
    }
    OJson record = run_one_task(*batch, index);
    std::lock_guard lock(batch->mu);
    // Stored only while the caller still waits and the slot is empty; a cut-off record is never
    // overwritten.
    if (!batch->closed && !batch->records[index]) batch->records[index] = std::move(record);
    // Wakes the caller to recheck whether all records are in.
    batch->cv.notify_all();
  }
}

// fmt prints a double in its shortest form: 600.0 as "600", 90.5 as "90.5".
std::string subagent_budget_text(double value) { return fmt::format("{}", value); }

}  // namespace

std::string build_subagent_brief(const SubagentTemplate& tmpl, const SubagentTask& task) {
  std::string brief = tmpl.prompt + "\n\nYOUR TASK:\n" + std::string(utf8::strip_space(task.goal));
  const std::string_view context = utf8::strip_space(task.context);
  if (!context.empty()) brief += "\n\nCONTEXT:\n" + std::string(context);
  return brief;
}

std::shared_ptr<Agent> build_subagent(const std::shared_ptr<Agent>& parent,
                                      const SubagentTemplate& tmpl, const SubagentTask& task) {
  AgentOptions options;
  options.system_prompt = tmpl.prompt;
  options.description = "sub agent (" + tmpl.name + ")";
  options.name = "subagent:" + tmpl.name;
  // The model object is shared with the parent.
  options.model = parent->model();
  options.max_context_tokens = parent->max_context_tokens();
  options.workspace_dir = parent->workspace_dir();
  options.runtime_info = parent->runtime_info();
  // Own instances: the loop sets a tool's per-call slots (cancel event, callbacks) around each
  // call, and two runs on one instance would clear each other's.
  for (const ToolPtr& tool : tmpl.select_tools(parent->tools())) {
    std::unique_ptr<BaseTool> copy = tool->clone();
    if (copy) {
      options.tools.emplace_back(std::move(copy));
    } else {
      LOG_DEBUG("[SubAgent] tool {} cannot be copied; left out", tool->name());
    }
  }
  // Half the parent's steps, at least one: 25 gives 12, 1 gives 0 and so 1.
  options.max_steps = std::max(1, parent->max_steps() / 2);
  options.skip_context_files = true;
  // The skill manager is shared only when the template inherits skills; otherwise skills are
  // turned off.
  if (tmpl.inherits_skills()) {
    options.skill_manager = parent->shared_skill_manager();
    options.enable_skills = parent->skills_enabled();
  } else {
    options.enable_skills = false;
  }
  auto agent =
      std::make_shared<SubagentRuntime>(std::move(options), build_subagent_brief(tmpl, task));
  agent->set_agent_id(parent->agent_id());
  agent->apply_project_dir(parent->project_dir());
  // The mode the parent works under now (its own override or the instance default, or whatever
  // a derived parent answers): a sub-agent never gets more rights than the agent that spawned it.
  agent->apply_permission_mode(parent->effective_permission_mode());
  return agent;
}

std::chrono::duration<double> wrap_up_after(double timeout_seconds) {
  // Example: a budget of 600 takes off min(60, 120) = 60 and wraps up at 540; a budget of 100
  // takes off min(60, 20) = 20 and wraps up at 80.
  return std::chrono::duration<double>(timeout_seconds - std::min(60.0, timeout_seconds / 5.0));
}

std::vector<OJson> run_tasks(const std::shared_ptr<Agent>& parent,
                             const std::vector<SubagentTask>& tasks,
                             const SubagentTemplateMap& templates, const SubagentSettings& settings,
                             const SubagentRunHooks& hooks) {
  // Held by shared_ptr so workers keep the batch alive after run_tasks returns.
  auto batch = std::make_shared<SpawnBatch>();
  batch->parent = parent;
  batch->tasks = tasks;
  batch->hooks = hooks;
  batch->clock = hooks.clock ? hooks.clock : &system_clock();
  batch->records.resize(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    batch->chosen.push_back(choose_template(templates, tasks[i].subagent_type));
    batch->cancels.push_back(std::make_shared<CancelEvent>());
    batch->inboxes.push_back(std::make_shared<SteerInbox>());
  }
  const CancelEventPtr& parent_cancel = hooks.cancel_event;
  // A parent already cancelled: every task is reported cancelled and nothing starts.
  if (parent_cancel && parent_cancel->is_set()) {
    std::vector<OJson> out;
    for (size_t i = 0; i < tasks.size(); ++i) {
      out.push_back(unfinished_record(*batch, i, "cancelled", kParentCancelledText));
      report_state(*batch, i, out.back());
    }
    return out;
  }
  // An empty batch answers an empty list; this comes after the cancel check, which also answers
  // empty then.
  if (tasks.empty()) return {};

  const Clock& clock = *batch->clock;
  const Clock::TimePoint start = clock.now();
  const auto budget = std::chrono::duration_cast<Clock::Duration>(
      std::chrono::duration<double>(settings.timeout_seconds));
  const Clock::TimePoint deadline = start + budget;
  const Clock::TimePoint wrap_up =
      start + std::chrono::duration_cast<Clock::Duration>(wrap_up_after(settings.timeout_seconds));

  // Example: 5 tasks with max_concurrent 0 give 1 worker; 2 tasks with max_concurrent 8 give 2.
  const size_t workers =
      std::min(tasks.size(), static_cast<size_t>(std::max(1, settings.max_concurrent)));
  {
    std::lock_guard lock(batch->mu);
    // Every index is queued before any worker is submitted, so no worker finds the queue empty too
    // early.
    for (size_t i = 0; i < tasks.size(); ++i) batch->queue.push_back(i);
  }
  // Read on the caller's thread and set again by each worker's scope.
  const std::set<const LLMModel*> models = active_run_models();
  size_t started_workers = 0;
  for (size_t w = 0; w < workers; ++w) {
    try {
      subagent_pool().submit(wrap([batch, models] {
        ActiveRunModelsScope scope(models);
        run_spawn_worker(batch);
      }));
      ++started_workers;
    } catch (const std::exception& e) {
      LOG_WARNING("[SubAgent] could not start a worker: {}", e.what());
    }
  }
  if (started_workers == 0) {
    // No thread to run on: every task fails now rather than at the deadline.
    std::vector<OJson> out;
    for (size_t i = 0; i < tasks.size(); ++i) {
      out.push_back(unfinished_record(*batch, i, "failed", "No worker thread could be started."));
      report_state(*batch, i, out.back());
    }
    return out;
  }

  // A parent cancel wakes the wait at once instead of at the next poll.
  CancelListener wake_on_cancel(parent_cancel.get(), [batch] {
    std::lock_guard wake_lock(batch->mu);
    batch->cv.notify_all();
  });
  bool wrapped = false;
  std::vector<std::pair<size_t, OJson>> cut_off;
  std::unique_lock lock(batch->mu);
  for (;;) {
    const bool all_done = std::all_of(batch->records.begin(), batch->records.end(),
                                      [](const std::optional<OJson>& r) { return r.has_value(); });
    if (all_done) break;
    const bool stopped = parent_cancel && parent_cancel->is_set();
    const Clock::TimePoint now = clock.now();
    // Wrap-up happens at most once and not after a parent cancel.
    if (!stopped && !wrapped && now >= wrap_up) {
      wrapped = true;
      std::vector<size_t> pending;
      for (size_t i = 0; i < batch->records.size(); ++i)
        if (!batch->records[i]) pending.push_back(i);
      // Unlocked while sending, so workers can store records meanwhile; the pending list was taken
      // under the lock.
      lock.unlock();
      for (size_t i : pending) batch->inboxes[i]->submit(kWrapUpInstruction);
      LOG_INFO("[SubAgent] Asked {} task(s) to wrap up before the time budget runs out",
               pending.size());
      lock.lock();
      continue;
    }
    if (stopped || now >= deadline) {
      const std::string timeout_text = fmt::format(
          "Exceeded the {}s sub agent budget. Split the task or raise subagent.timeout_seconds.",
          subagent_budget_text(settings.timeout_seconds));
      for (size_t i = 0; i < batch->records.size(); ++i) {
        if (batch->records[i]) continue;
        // Queued tasks are removed so no worker starts them; running ones stop at their next safe
        // point once the cancel event is set.
        auto queued = std::find(batch->queue.begin(), batch->queue.end(), i);
        if (queued != batch->queue.end()) batch->queue.erase(queued);
        batch->cancels[i]->set();
        OJson record = stopped ? unfinished_record(*batch, i, "cancelled", kParentCancelledText)
                               : unfinished_record(*batch, i, "timeout", timeout_text);
        // Filled now, so the worker's late result finds the slot taken.
        batch->records[i] = record;
        cut_off.emplace_back(i, std::move(record));
      }
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (wrapped ? deadline : std::min(deadline, wrap_up)) - now);
    // Sleeps until the nearer of wrap-up and deadline, but at most 100 ms, so a parent cancel or a
    // test clock's time is seen soon; a negative remainder becomes zero.
    batch->cv.wait_for(lock, std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100),
                                                                std::max(left, {})));
  }
  // Set under mu, so no worker stores into the records while they are moved out.
  batch->closed = true;
  std::vector<OJson> out;
  out.reserve(batch->records.size());
  // Every slot is filled here: either all settled or the cut-off filled the rest.
  for (auto& record : batch->records) out.push_back(std::move(*record));
  lock.unlock();
  // Reported after unlocking, so the hooks do not run under mu.
  for (const auto& [index, record] : cut_off) report_state(*batch, index, record);
  return out;
}

// True once the shared pool is idle, cut-off tasks of earlier batches included.
bool wait_for_subagent_workers_for_test(std::chrono::milliseconds timeout) {
  return subagent_pool().wait_idle(timeout);
}

}  // namespace kiv
