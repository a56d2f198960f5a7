// Tool-call execution within one step of the agent loop: the refusals a call passes before its
// tool runs (damaged arguments, missing arguments, the permission policy, the loop guard), the
// call itself with its run events, the size cap of results, and the pieces the loop shares with
// the worker threads of parallel calls (the guarded event channel and the failure history).
//
// The step itself (ordering, parallel collection, steering and cancellation between calls, files
// and artifacts, the result message, the loop hint) is AgentStreamExecutor::run_tool_calls,
// implemented beside these helpers.
//
// Ownership across threads: a parallel call runs on a worker thread with a ToolCallEnv that holds
// shared ownership of everything it touches (Agent, model, cancel event, event channel, failure
// history, its own clone of the tool). A call abandoned by cancellation keeps running to its own
// time-out on that thread; its late outcome and its events are dropped, and nothing it uses can
// be freed under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/agent_stream_assembly.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream.h"
#include "agent/tools/tool_manager.h"
#include "common/cancel_event.h"

namespace kiv {

class Agent;

// Cap of one tool result in the step that produced it.
inline constexpr size_t MAX_CURRENT_TURN_RESULT_CHARS = 50000;
// Wait slice while parallel calls run; the cancel event is tested between slices.
inline constexpr std::chrono::milliseconds PARALLEL_POLL_INTERVAL{500};
inline constexpr size_t kFailureHistoryLength = 50;
// Loop-guard thresholds.
inline constexpr int kIdenticalCallLimit = 5;
inline constexpr int kIdenticalFailureLimit = 3;
inline constexpr int kToolFailureLimit = 6;
inline constexpr int kToolFailureCriticalLimit = 8;
// Loop hint: from this step on, this many successes among the newest entries.
inline constexpr int kLoopHintFromTurn = 3;
inline constexpr int kLoopHintSuccesses = 3;
inline constexpr size_t kLoopHintWindow = 10;

inline constexpr std::string_view kParallelAbandonedText =
    "This call was still running when the turn was cancelled; its result was discarded.";
inline constexpr std::string_view kLoopGuardSuffix =
    "\n\n当前方法行不通，请尝试完全不同的方法或向用户询问更多信息。";

std::string loop_hint_text();
std::string loop_guard_critical_text();
// "Your {tool} call arrived with no arguments at all, ..." plus the split-write advice for write
// and edit.
std::string missing_arguments_text(std::string_view tool_name,
                                   const std::vector<std::string>& required);
// "['a', 'b']".
std::string quoted_tool_list(const std::vector<std::string>& names);
// The unknown-tool text; the skill form when `skill` is given (its file text read, else its
// description quoted).
std::string unknown_tool_text(std::string_view tool_name, const std::vector<std::string>& names,
                              const std::optional<SkillInfo>& skill);

// The first 8 hexadecimal digits of the MD5 of the arguments as canonical JSON (keys sorted,
// non-ASCII kept).
std::string tool_args_hash(const nlohmann::json& arguments);

// A result text of more than MAX_CURRENT_TURN_RESULT_CHARS code points cut to that many, an empty
// line and "[Output truncated: {n} chars total, showing first 50000 chars]"; others unchanged.
std::string cap_tool_result(std::string text, std::string_view tool_name);

struct LoopGuardDecision {
  bool stop = false;
  std::string reason;
  bool critical = false;
};

// The run's record of tool calls for loop detection: (tool name, argument hash, success), the
// newest kFailureHistoryLength kept. Safe for concurrent use (parallel calls record from their
// threads).
class ToolFailureHistory {
 public:
  struct Entry {
    std::string tool_name;
    std::string args_hash;
    bool success = false;
  };

  void record(const std::string& tool_name, const std::string& args_hash, bool success);
  // The loop guard for a call about to run.
  LoopGuardDecision check(const std::string& tool_name, const std::string& args_hash) const;
  // How many of the newest `window` entries are successes of this name and hash.
  int recent_successes(const std::string& tool_name, const std::string& args_hash,
                       size_t window = kLoopHintWindow) const;
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

// The run's event callback, shared with worker threads. emit() runs the callback under a shared
// lock; close() takes the lock exclusively, so once close() returned no callback is running or
// will run: the caller's callback may then be destroyed.
class RunEventChannel {
 public:
  explicit RunEventChannel(RunEventCallback callback);
  // Delivers {type, now, data}; failures of the callback are logged and swallowed.
  void emit(const std::string& type, const nlohmann::json& data);
  void close();
  bool has_callback() const { return static_cast<bool>(callback_); }

 private:
  std::shared_mutex mu_;
  bool open_ = true;
  RunEventCallback callback_;
};

// The outcome of one call.
struct ToolOutcome {
  std::string status = "success";  // "success", "error" or "critical_error"
  std::string result;              // text, or JSON text when result_is_json
  bool result_is_json = false;
  double execution_time = 0;
  std::optional<std::string> display;
};

// The text that goes into the tool_result block: "Error: {result}" ("Unknown error" when empty)
// for an error, the JSON text of a mapping, a text as it is, and for any other JSON value the
// JSON text of the whole outcome record {status, result, execution_time}.
std::string tool_result_text(const ToolOutcome& outcome);

// What executing one call needs; shared with the worker thread of a parallel call.
struct ToolCallEnv {
  std::shared_ptr<Agent> agent;  // may be null
  std::shared_ptr<LLMModel> model;
  CancelEventPtr cancel;
  std::shared_ptr<RunEventChannel> events;
  std::shared_ptr<ToolFailureHistory> failures;
  std::vector<std::string> tool_names;  // the executor's map, for the unknown-tool text
  // Set when the call was abandoned: its later events are dropped.
  std::shared_ptr<std::atomic<bool>> silenced;
};

// Executes one call on `tool` (null: unknown tool) through the refusals and the tool itself.
// Never fails: every failure becomes an outcome. Safe to run on any thread with its own `env`.
ToolOutcome execute_tool_call(const ToolCallEnv& env, const AssembledToolCall& call,
                              const ToolPtr& tool);

// The model objects of the runs in progress on this thread of work. A run started inside another
// run (a sub-agent) that finds its model here shares it with the outer run and leaves its fallback
// state alone. Work handed to another thread carries the set along (parallel tool calls do).
std::set<const LLMModel*> active_run_models();
// Installs `models` as the thread's set for the scope; restores the previous set on exit.
class ActiveRunModelsScope {
 public:
  explicit ActiveRunModelsScope(std::set<const LLMModel*> models);
  ~ActiveRunModelsScope();
  ActiveRunModelsScope(const ActiveRunModelsScope&) = delete;
  ActiveRunModelsScope& operator=(const ActiveRunModelsScope&) = delete;

 private:
  std::set<const LLMModel*> previous_;
};

// Runs `task` on a thread of the process-wide tool pool (names beginning "parallel-tool"). Each
// submitted task gets a thread of its own at once: idle threads are reused and new ones started as
// needed, so the tasks of one step always run at the same time. Threads live for the process and
// idle ones end after a while.
void run_on_tool_thread(std::function<void()> task);

}  // namespace kiv
