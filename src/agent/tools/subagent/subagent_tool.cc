/*
 * Implements the `subagent` tool. It turns one goal, or a `tasks` array, into SubagentTask values
 * and checks them against the live settings and the known template types. It then hands them to
 * run_tasks with hooks that feed a SpawnView. SpawnView turns runner callbacks into UI events and
 * collects each task's artifact paths: each task gets its own card when several run, and step
 * events are sent either way. Once run_tasks returns, a scoped closer shuts the view so late
 * callbacks are dropped. execute then merges each task's record with its files into a JSON
 * `results` list and a formatted display.
 */
#include "agent/tools/subagent/subagent_tool.h"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "agent/protocol/team_reports.h"
#include "agent/runtime/agent.h"
#include "common/log.h"
#include "common/random.h"
#include "common/utf8.h"

namespace kiv {

namespace {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Counted in UTF-8 characters, not bytes.
constexpr size_t kStepErrorChars = 300;

// Nothing is required at schema level because either `goal` or `tasks` is enough; execute enforces
// that at least one goal exists.
constexpr const char* kSubagentParams = R"({
  "type": "object",
  "properties": {
    "goal": {"type": "string", "description": "What the sub agent should accomplish. Write it as a complete instruction to someone who has never seen this conversation."},
    "context": {"type": "string", "description": "Everything the sub agent needs and cannot look up: file paths, error text, decisions already made, what to leave alone. It cannot see your conversation, so anything you omit is lost."},
    "subagent_type": {"type": "string", "description": "Which kind of sub agent to use. See the list in this tool's description."},
    "tasks": {
      "type": "array",
      "description": "Run several tasks at once instead of one. Each entry takes the same goal / context / subagent_type fields, and every entry runs in parallel.",
      "items": {
        "type": "object",
        "properties": {
          "goal": {"type": "string"},
          "context": {"type": "string"},
          "subagent_type": {"type": "string"}
        },
        "required": ["goal"]
      }
    }
  },
  "required": []
})";

// A missing or non-string value gives "", so `goal: 5` counts as no goal.
std::string spawn_text_field(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The goal and type are trimmed, but the context is kept verbatim. A blank type leaves
// subagent_type empty, so choose_template later picks the default template.
std::optional<SubagentTask> task_from(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::string goal(utf8::strip_space(spawn_text_field(entry, "goal")));
  if (goal.empty()) return std::nullopt;
  SubagentTask task;
  task.goal = std::move(goal);
  task.context = spawn_text_field(entry, "context");
  std::string type(utf8::strip_space(spawn_text_field(entry, "subagent_type")));
  if (!type.empty()) task.subagent_type = std::move(type);
  return task;
}

// The same value as a plain JSON value (the report formatter reads those).
json plain_json(const OJson& value) {
  // Compact dump with invalid UTF-8 replaced, then reparsed without exceptions; the result's keys
  // come out sorted, not in insertion order.
  return json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, false);
}


// What a person following one spawn call sees: cards per task and the sub-agents' steps. Shared
// with the runner's callbacks, which may still arrive after the call returned (a cut-off task's
// end): once closed, nothing reaches the tool any more.
class SpawnView {
 public:
  // With several tasks, each gets a fresh random card id, which on_state announces. A single task
  // reuses the tool call's own id, or a random one when that id is empty. Its steps then attach to
  // the call's own card, and on_state emits nothing.
  SpawnView(const BaseTool* tool, std::vector<SubagentTask> tasks)
      : tool_(tool), tasks_(std::move(tasks)), own_cards_(tasks_.size() > 1) {
    files_.resize(tasks_.size());
    if (own_cards_) {
      for (size_t i = 0; i < tasks_.size(); ++i) card_ids_.push_back(random_hex(12));
    } else {
      const std::string& call_id = tool->tool_call_id();
      card_ids_.push_back(call_id.empty() ? random_hex(12) : call_id);
    }
  }

  // Start events may repeat. Any status other than "running" counts as the end, and closed_cards_
  // lets each task's end through only once, so a late duplicate is dropped.
  void on_state(size_t index, const OJson& state) {
    if (!own_cards_ || index >= card_ids_.size()) return;
    const std::string status = state.value("status", std::string());
    std::string type = state.value("subagent_type", std::string());
    if (type.empty()) type = "unknown";
    const std::string tool_name = "subagent:" + type;
    if (status == "running") {
      emit("tool_execution_start", json{{"tool_call_id", card_ids_[index]},
                                        {"tool_name", tool_name},
                                        {"arguments", {{"goal", tasks_[index].goal}}}});
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (!closed_cards_.insert(index).second) return;
    }
    // The summary is shown when there is one, else the error.
    std::string result = state.value("summary", std::string());
    if (result.empty()) result = state.value("error", std::string());
    double seconds = 0;
    if (auto it = state.find("duration_seconds"); it != state.end() && it->is_number())
      seconds = it->get<double>();
    // Only "completed" shows as success; "cancelled" and every other status show as an error.
    emit("tool_execution_end", json{{"tool_call_id", card_ids_[index]},
                                    {"tool_name", tool_name},
                                    {"status", status == "completed" ? "success" : "error"},
                                    {"result", result},
                                    {"display", format_results(json::array({plain_json(state)}))},
                                    {"execution_time", seconds}});
  }

  void on_event(size_t index, const std::string& type, const json& data) {
    if (index >= files_.size()) return;
    // With a single shared card, every step goes under card 0.
    const std::string& card_id = card_ids_[own_cards_ ? index : 0];
    if (type == "artifact") {
      if (data.is_object()) {
        auto path = data.find("path");
        if (path != data.end() && path->is_string()) {
          // The path is stored under mu_ for files_for, while the event itself is forwarded
          // unchanged and outside that lock.
          std::lock_guard lock(mu_);
          files_[index].push_back(path->get<std::string>());
        }
      }
      emit("artifact", data);
      return;
    }
    // Other event types from the sub-agent never reach the tool.
    if (type != "tool_execution_start" && type != "tool_execution_end") return;
    std::string call_id = data.is_object() ? spawn_text_field(data, "tool_call_id") : "";
    // Without a call id, each event gets its own random one, so such a start and end get different
    // step_ids.
    if (call_id.empty()) call_id = random_hex(8);
    std::string tool_name = data.is_object() ? spawn_text_field(data, "tool_name") : "";
    if (tool_name.empty()) tool_name = "tool";
    // step_id is "<card id>:<call id>", which ties each step to its card.
    json step{{"card_id", card_id},
              {"step_id", card_id + ":" + call_id},
              {"phase", type == "tool_execution_start" ? "start" : "end"},
              {"tool_name", tool_name}};
    if (type == "tool_execution_start") {
      auto arguments = data.is_object() ? data.find("arguments") : data.end();
      step["arguments"] =
          arguments != data.end() && !arguments->is_null() ? *arguments : json::object();
    } else {
      std::string status = data.is_object() ? spawn_text_field(data, "status") : "";
      // A missing status means success; only a failing end carries error text.
      if (status.empty()) status = "success";
      double seconds = 0;
      if (data.is_object()) {
        auto it = data.find("execution_time");
        if (it != data.end() && it->is_number()) seconds = it->get<double>();
      }
      step["status"] = status;
      step["execution_time"] = round_to_hundredths(seconds);
      if (status != "success") step["error"] = step_error_text(data);
    }
    emit("subagent_step", step);
  }

  std::vector<std::string> files_for(size_t index) const {
    std::lock_guard lock(mu_);
    return index < files_.size() ? files_[index] : std::vector<std::string>{};
  }

  // Stops every later event from reaching the tool; waits for one being delivered now.
  void close() {
    // emit checks open_ and increments delivering_ under this same mutex. So once the wait ends,
    // no delivery is running and none can start.
    std::unique_lock lock(gate_mu_);
    open_ = false;
    gate_cv_.wait(lock, [this] { return delivering_ == 0; });
  }

 private:
  // An object or array result is dumped as compact JSON, a string is used as is, another scalar is
  // dumped, and null or missing gives "".
  static std::string step_error_text(const json& data) {
    std::string text;
    auto it = data.find("result");
    if (it != data.end()) {
      if (it->is_object() || it->is_array()) {
        text = it->dump(-1, ' ', false, json::error_handler_t::replace);
      } else if (it->is_string()) {
        text = it->get<std::string>();
      } else if (!it->is_null()) {
        text = it->dump();
      }
    }
    // A 400-character text becomes its first 300 characters plus "…".
    if (utf8::length(text) > kStepErrorChars)
      text = std::string(utf8::prefix(text, kStepErrorChars)) + "…";
    return text;
  }

  // The counter lets close wait for deliveries without holding gate_mu_ during emit_event, so
  // workers on several threads can deliver at the same time.
  void emit(const std::string& type, const json& data) {
    {
      std::lock_guard lock(gate_mu_);
      if (!open_) return;
      ++delivering_;
    }
    tool_->emit_event(type, data);  // never throws: failures are logged by the base
    std::lock_guard lock(gate_mu_);
    --delivering_;
    gate_cv_.notify_all();
  }

  // Dereferenced only in emit while open_ is true, and close clears open_ before execute returns.
  const BaseTool* tool_;
  const std::vector<SubagentTask> tasks_;
  const bool own_cards_;
  std::vector<std::string> card_ids_;

  // Separate from gate_mu_, so recording files never waits on a slow delivery.
  mutable std::mutex mu_;
  std::set<size_t> closed_cards_;                // guarded by mu_
  std::vector<std::vector<std::string>> files_;  // guarded by mu_

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool open_ = true;    // guarded by gate_mu_
  int delivering_ = 0;  // guarded by gate_mu_
};

// Closes the view on every way out of execute.
class SpawnViewCloser {
 public:
  explicit SpawnViewCloser(std::shared_ptr<SpawnView> view) : view_(std::move(view)) {}
  // Runs on every way out of the scope, including when run_tasks throws.
  ~SpawnViewCloser() { view_->close(); }
  SpawnViewCloser(const SpawnViewCloser&) = delete;
  SpawnViewCloser& operator=(const SpawnViewCloser&) = delete;

 private:
  std::shared_ptr<SpawnView> view_;
};

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

ToolResult spawn_result(bool ok, std::string text, std::string display) {
  ToolResult result = ok ? ToolResult::success(std::move(text)) : ToolResult::fail(std::move(text));
  // Marks the text as JSON for consumers of the result.
  result.result_is_json = true;
  result.display = std::move(display);
  return result;
}

}  // namespace

// A non-empty `tasks` array takes over, and the top-level goal is ignored. Entries that are not
// objects or that lack a goal are dropped, so {tasks:[{},{goal:"x"}]} yields one task. An empty or
// non-array `tasks` falls back to the top-level fields.
std::vector<SubagentTask> collect_subagent_tasks(const json& args) {
  std::vector<SubagentTask> out;
  if (!args.is_object()) return out;
  auto tasks = args.find("tasks");
  if (tasks != args.end() && tasks->is_array() && !tasks->empty()) {
    for (const json& entry : *tasks) {
      if (std::optional<SubagentTask> task = task_from(entry)) out.push_back(std::move(*task));
    }
    return out;
  }
  if (std::optional<SubagentTask> task = task_from(args)) out.push_back(std::move(*task));
  return out;
}

// The clock is kept by address, so it must outlive the tool.
SubagentTool::SubagentTool(const Clock& clock) : clock_(&clock) {
  set_name("subagent");
  set_description(std::string(kSubagentStaticDescription));
  set_params_json(kSubagentParams);
  set_parallel_safe(true);
}

// Rebuilt on each call from live config and templates, so the type list and the task limit follow
// edits. Any exception gives the static text instead.
std::string SubagentTool::description() const {
  try {
    const SubagentSettings settings = SubagentSettings::from_config();
    const SubagentTemplateMap templates =
        load_templates(cwd().empty() ? std::nullopt : std::optional<std::string>(cwd()));
    std::string text =
        "Hand a self-contained task to a sub agent that runs in its own context and returns only "
        "its conclusion, keeping everything it reads or runs out of yours.\n\n";
    text += fmt::format(
        "Reach for it on substantial research, investigation or data gathering — one task, or "
        "several at once via `tasks` (up to {}) which run in parallel. A sub agent takes more "
        "time and costs more than working directly, so use it only when needed; do simple work "
        "you can finish yourself directly instead.\n\n",
        settings.max_concurrent);
    text +=
        "The sub agent starts with no history and cannot reach you or the user mid-task, so "
        "state the goal in full and put every path, identifier and constraint it needs into "
        "`context`; a vague goal comes back as a vague answer. Its reply is not shown to the "
        "user, so read it and say what matters in your own words.\n\n";
    text += "Available sub agent types:";
    // Types are listed in the map's key order, e.g. "explore" before "general-purpose".
    for (const auto& [name, tmpl] : templates) text += "\n- " + name + ": " + tmpl.description;
    return text;
  } catch (const std::exception& e) {
    LOG_DEBUG("[SubagentTool] Falling back to static description: {}", e.what());
    return std::string(kSubagentStaticDescription);
  }
}

// Agrees with SpawnView: only calls with more than one task get per-task cards.
bool SubagentTool::renders_own_cards(const json& args) const {
  return collect_subagent_tasks(args).size() > 1;
}

bool SubagentTool::is_available() const { return SubagentSettings::from_config().enabled; }

ToolResult SubagentTool::execute(const json& args) {
  // Read once, so every check and the run itself use the same snapshot of the settings.
  const SubagentSettings settings = SubagentSettings::from_config();
  if (!settings.enabled)
    return ToolResult::fail("Sub agents are disabled. Set subagent.enabled in config.json.");
  // Fails when the tool has no agent context, or when that agent is already being destroyed.
  std::shared_ptr<Agent> parent = context() ? context()->weak_from_this().lock() : nullptr;
  if (!parent) return ToolResult::fail("No parent agent available to spawn from.");
  const int depth = current_depth();
  // With the default max_depth 1, a top-level run (depth 0) may spawn, but a sub-agent at depth 1
  // may not.
  if (depth >= settings.max_depth) {
    return ToolResult::fail(fmt::format(
        "Already {} level(s) deep, and subagent.max_depth is {}. Do this task yourself instead "
        "of delegating it.",
        depth, settings.max_depth));
  }
  std::vector<SubagentTask> tasks = collect_subagent_tasks(args);
  if (tasks.empty()) return ToolResult::fail("Provide 'goal', or 'tasks' with at least one goal.");
  // Excess tasks are refused, not queued: 4 tasks with max_concurrent 3 fail before any of them
  // runs.
  if (tasks.size() > static_cast<size_t>(settings.max_concurrent)) {
    return ToolResult::fail(fmt::format(
        "{} tasks requested but subagent.max_concurrent is {}. Send fewer, or split across turns.",
        tasks.size(), settings.max_concurrent));
  }
  std::optional<std::string> folder = parent->workspace_dir();
  if (!folder) folder = working_folder();
  const SubagentTemplateMap templates = load_templates(folder);
  // One unknown type fails the whole call before anything runs; the set removes duplicates and
  // sorts the names for the message.
  std::set<std::string> unknown;
  for (const SubagentTask& task : tasks) {
    if (task.subagent_type && !templates.count(*task.subagent_type))
      unknown.insert(*task.subagent_type);
  }
  if (!unknown.empty()) {
    std::vector<std::string> available;
    for (const auto& entry : templates) available.push_back(entry.first);
    return ToolResult::fail(fmt::format("Unknown sub agent type(s): {}. Available: {}.",
                                        join_names({unknown.begin(), unknown.end()}),
                                        join_names(available)));
  }

  LOG_INFO("[SubagentTool] Running {} task(s) at depth {}", tasks.size(), depth + 1);
  // Shared with the hooks, which may still be held by runner threads after this call returns.
  auto view = std::make_shared<SpawnView>(this, tasks);
  std::vector<OJson> records;
  {
    // The view closes as soon as run_tasks returns, so no artifact can be added while files are
    // gathered below.
    SpawnViewCloser closer(view);
    SubagentRunHooks hooks;
    hooks.on_state = [view](size_t index, const OJson& state) { view->on_state(index, state); };
    hooks.on_event = [view](size_t index, const std::string& type, const json& data) {
      view->on_event(index, type, data);
    };
    hooks.cancel_event = cancel_event();
    hooks.clock = clock_;
    records = run_tasks(parent, tasks, templates, settings, hooks);
  }

  // The call fails only when no record is "completed" or "cancelled", e.g. when every task errored
  // or timed out.
  bool any_settled = false;
  OJson list = OJson::array();
  for (size_t i = 0; i < records.size(); ++i) {
    OJson record = std::move(records[i]);
    const std::string status = record.value("status", std::string());
    if (status == "completed" || status == "cancelled") any_settled = true;
    // Files are matched by position, so the i-th record is paired with the artifacts of the i-th
    // task.
    const std::vector<std::string> files = view->files_for(i);
    if (!files.empty()) record["files"] = files;
    list.push_back(std::move(record));
  }
  const std::string display = format_results(plain_json(list));
  // The model gets compact {"results":[...]} JSON with each record's key order kept; the display
  // is built from the re-sorted plain copy.
  const std::string text =
      OJson{{"results", std::move(list)}}.dump(-1, ' ', false, json::error_handler_t::replace);
  return spawn_result(any_settled, text, display);
}

}  // namespace kiv
