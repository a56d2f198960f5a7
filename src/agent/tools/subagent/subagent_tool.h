// The `subagent` tool: the agent running a turn hands one or more self-contained tasks to
// sub-agents (subagent_runner.h) and gets back only their conclusions, as JSON {"results": [...]}
// with one record per task (plus the `files` each reported). While the spawn runs, a person
// following the turn sees each sub-agent's tool steps as "subagent_step" events under the task's
// card, the files it produces as "artifact" events, and, with several tasks, one card per task
// (tool_execution_start / tool_execution_end named "subagent:{type}").
//
// Threading: parallel-safe; the loop runs concurrent calls on clones, each with its own spawn.
// The description is computed on every read (templates and settings are read afresh).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "agent/tools/base_tool.h"
#include "agent/tools/subagent/subagent_runner.h"
#include "common/clock.h"

namespace kiv {

// The static description used when the templates or settings cannot be read.
inline constexpr std::string_view kSubagentStaticDescription =
    "Hand a self-contained task to a sub agent that works in its own context and reports back "
    "with only its conclusion.";

// The tasks the arguments ask for: the non-empty goals of `tasks` when it is a non-empty list,
// else the top-level goal.
std::vector<SubagentTask> collect_subagent_tasks(const nlohmann::json& args);

class SubagentTool : public ClonableTool<SubagentTool> {
 public:
  // `clock` is borrowed and must outlive the tool, its clones and the tasks they start.
  explicit SubagentTool(const Clock& clock = system_clock());

  std::string description() const override;
  bool renders_own_cards(const nlohmann::json& args) const override;
  bool is_available() const override;
  ToolResult execute(const nlohmann::json& args) override;

 private:
  const Clock* clock_;
};

}  // namespace kiv
