#include "agent/tools/builtin_tools.h"

#include <utility>
#include <vector>

#include "agent/tools/bash/bash_tool.h"
#include "agent/tools/env_config/env_config.h"
#include "agent/tools/time/time_tool.h"
#include "agent/tools/tool_exports.h"

namespace kiv {

void register_builtin_tools() {
  // The export list's order: Read, Write, Edit, Bash, Ls, Send, SearchFiles, MemorySearchTool,
  // MemoryGetTool, EvolutionUndoTool, SubagentTool, AgentDelegateTool, EnvConfig, SchedulerTool,
  // WebSearch, WebFetch, Vision, BrowserTool, McpTool, TimeTool.
  std::vector<ToolClass> classes;
  classes.push_back(tool_class<Bash>("Bash"));
  classes.push_back(tool_class<EnvConfig>("EnvConfig"));
  classes.push_back(tool_class<TimeTool>("TimeTool"));
  set_tool_exports(std::move(classes));
}

}  // namespace kiv
