// Sub-agent templates: the kinds of worker a parent agent can spawn, each a system prompt and a
// tool allow-list. Two are built in ("general-purpose" and "explore"); more are Markdown files in
// the workspace's `subagents` folder (a front matter with `name`, `description` and `tools`, then
// the prompt), and a file may replace a built-in by reusing its name.
//
// Pure data and functions over files; safe for concurrent use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/base_tool.h"
#include "agent/tools/tool_manager.h"

namespace kiv {

// Never given to a sub-agent: it cannot spawn sub-agents, send files to the user, schedule tasks,
// change credentials or undo self-evolution.
inline constexpr std::string_view BLOCKED_TOOLS[] = {"send", "subagent", "scheduler", "env_config",
                                                     "evolution_undo"};
inline constexpr std::string_view READ_ONLY_TOOLS[] = {
    "read",          "ls",         "search_files", "web_search", "web_fetch", "vision",
    "memory_search", "memory_get", "time"};
inline constexpr std::string_view DEFAULT_TEMPLATE_NAME = "general-purpose";

struct SubagentTemplate {
  std::string name;
  std::string description;
  std::string prompt;
  std::vector<std::string> tools = {"*"};  // "*" = every tool
  std::string source = "builtin";          // or the path of the file it came from

  bool allows_all_tools() const;
  // A template with the full tool set gets the parent's skills; a narrower one none.
  bool inherits_skills() const { return allows_all_tools(); }
  // The parent's tools, in their order, without BLOCKED_TOOLS; all of the rest when the template
  // allows all tools, else those it names. Names the parent lacks are ignored.
  std::vector<ToolPtr> select_tools(const std::vector<ToolPtr>& available) const;
};

using SubagentTemplateMap = std::map<std::string, SubagentTemplate>;

// The built-in templates, in order: "general-purpose", then "explore".
const std::vector<SubagentTemplate>& builtin_templates();

// A template from one file's text, or nothing when the description or the body is missing. The
// name falls back to `fallback_name`; name, description and body are trimmed.
std::optional<SubagentTemplate> parse_template(std::string_view text,
                                               const std::string& fallback_name,
                                               const std::string& source);

// The built-ins, then every usable ".md" file (not readme.md in any case) of the `subagents`
// folder of `workspace_dir` (the ambient agent's when absent), in sorted name order; unusable and
// unreadable files are skipped with a warning. Never fails.
SubagentTemplateMap load_templates(const std::optional<std::string>& workspace_dir = std::nullopt);

// The task's template: its type when the map holds it, else "general-purpose", else the map's
// first. The map must not be empty.
const SubagentTemplate& choose_template(const SubagentTemplateMap& templates,
                                        const std::optional<std::string>& type);

}  // namespace kiv
