// The built-in tool families, entered into the tool framework at start-up: the tool classes go into
// the tool export list (tool_exports.h) and the MCP tool builder into the MCP seam
// (mcp_client.h). This is the one place that names the concrete tools; the framework, the bridge
// and the run engine reach them only through those tables.
#pragma once

namespace kiv {

// Replaces the tool export list with the built-in classes, in the list's fixed order, and installs
// the MCP tool builder. Call once at start-up, before any tool manager loads its tools; classes
// that live in libraries above the tools are added by their own registration afterwards. Safe for
// concurrent use (the export list has its own lock).
void register_builtin_tools();

}  // namespace kiv
