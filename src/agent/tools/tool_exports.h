// The tools package's export list: every built-in tool class, in a fixed order, filled from above
// at start-up (the tools themselves live in libraries above this one). The tool manager walks it
// to learn which tool name each class answers to.
//
// An optional tool whose dependency is missing in this build is exported as absent (an entry
// without a factory) and skipped. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/tools/base_tool.h"
#include "common/result.h"

namespace kiv {

// The name under which a tool reports that the HTML-to-Markdown converter is missing (see
// ToolClass::create); the manager then prints how to install it.
inline constexpr const char* kHtmlToMarkdownConverter = "HTML-to-Markdown converter";

struct ToolClass {
  // The class name as the export list knows it ("Read", "Bash", "MemorySearchTool", ...). The
  // manager skips "MemorySearchTool" and "MemoryGetTool" (built per agent with its memory) and
  // "McpTool" (built per MCP server).
  std::string class_name;
  // Builds an instance with no settings. Empty for a class exported as absent. A class that
  // cannot be built because a dependency is missing answers a kNotFound error naming the missing
  // piece (kHtmlToMarkdownConverter for that converter); any other error, or an exception, is an
  // initialisation failure.
  std::function<Result<std::unique_ptr<BaseTool>>()> create;
};

// A ToolClass that builds `T` with its default constructor.
template <typename T>
ToolClass tool_class(std::string class_name) {
  return ToolClass{std::move(class_name),
                   []() -> Result<std::unique_ptr<BaseTool>> { return std::make_unique<T>(); }};
}

// Replaces the whole export list.
void set_tool_exports(std::vector<ToolClass> classes);
// Appends one class to the export list.
void add_tool_export(ToolClass cls);
// A copy of the export list, in order.
std::vector<ToolClass> tool_exports();

}  // namespace kiv
