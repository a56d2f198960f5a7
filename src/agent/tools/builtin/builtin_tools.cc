/*
 * Collects ten built-in tool classes, keeping the relative order of the export list, and hands
 * them to set_tool_exports in one move. It then installs the MCP tool builder. The classes named
 * in the order comment but not pushed here are left for other registrations.
 */
#include "agent/tools/builtin/builtin_tools.h"

#include <utility>
#include <vector>

#include "agent/tools/bash/bash_tool.h"
#include "agent/tools/env_config/env_config.h"
#include "agent/tools/file/edit_tool.h"
#include "agent/tools/file/ls_tool.h"
#include "agent/tools/file/read_tool.h"
#include "agent/tools/file/search_files_tool.h"
#include "agent/tools/file/send_tool.h"
#include "agent/tools/file/write_tool.h"
#include "agent/tools/mcp/mcp_tool.h"
#include "agent/tools/subagent/subagent_tool.h"
#include "agent/tools/time/time_tool.h"
#include "agent/tools/tool_exports.h"

namespace kiv {

void register_builtin_tools() {
  // The export list's order: Read, Write, Edit, Bash, Ls, Send, SearchFiles, MemorySearchTool,
  // MemoryGetTool, EvolutionUndoTool, SubagentTool, AgentDelegateTool, EnvConfig, SchedulerTool,
  // WebSearch, WebFetch, Vision, BrowserTool, McpTool, TimeTool.
  std::vector<ToolClass> classes;
  classes.push_back(tool_class<Read>("Read"));
  classes.push_back(tool_class<Write>("Write"));
  classes.push_back(tool_class<Edit>("Edit"));
  classes.push_back(tool_class<Bash>("Bash"));
  classes.push_back(tool_class<Ls>("Ls"));
  classes.push_back(tool_class<Send>("Send"));
  classes.push_back(tool_class<SearchFiles>("SearchFiles"));
  classes.push_back(tool_class<SubagentTool>("SubagentTool"));
  classes.push_back(tool_class<EnvConfig>("EnvConfig"));
  classes.push_back(tool_class<TimeTool>("TimeTool"));
  // The list is passed as a whole, so the export list gets all ten classes at once rather than one
  // at a time.
  set_tool_exports(std::move(classes));
  // Runs only after the export list has been set.
  register_mcp_tool();
}

}  // namespace kiv
