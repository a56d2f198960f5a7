/*
 * Adapts one tool that an MCP server lists into a framework tool, which forwards each call to the
 * shared client under the server's own name. The file also installs the builder that makes these
 * adapters.
 */
#include "agent/tools/mcp/mcp_tool.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace kiv {

McpTool::McpTool(McpClientPtr client, const McpToolInfo& info, std::string server_name,
                 const std::string& name_prefix)
    : client_(std::move(client)), server_name_(std::move(server_name)), remote_name_(info.name) {
  set_name(name_prefix + info.name);
  set_description(info.description);
  // An empty schema text becomes "{}", so the tool always has a parameter object.
  set_params_json(info.input_schema_json.empty() ? "{}" : info.input_schema_json);
}

ToolResult McpTool::execute(const nlohmann::json& args) {
  return client_->call_tool(remote_name_, args);
}

void register_mcp_tool() {
  set_mcp_tool_builder([](const McpClientPtr& client, const McpToolInfo& info,
                          const std::string& server_name, const std::string& name_prefix) {
    return std::make_shared<McpTool>(client, info, server_name, name_prefix);
  });
}

}  // namespace kiv
