// A tool of an MCP server, published by the tool manager and shared by every agent of the
// workspace (and by concurrent calls: the per-call fields of BaseTool are only set on clones when
// calls run in parallel). Its name is the server entry's `tool_name_prefix` followed by the remote
// name, its description the remote description and its parameters the remote `inputSchema`.
//
// The tool manager builds these through the builder that register_mcp_tool() installs.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/tools/mcp_client.h"

namespace kiv {

class McpTool : public ClonableTool<McpTool, McpServerTool> {
 public:
  // `client` must not be null; it is shared with the server's other tools.
  McpTool(McpClientPtr client, const McpToolInfo& info, std::string server_name,
          const std::string& name_prefix);

  const std::string& server_name() const override { return server_name_; }
  const std::string& remote_name() const { return remote_name_; }
  const McpClientPtr& client() const override { return client_; }

  // Forwards the call to the server under the remote name.
  ToolResult execute(const nlohmann::json& args) override;

 private:
  McpClientPtr client_;
  std::string server_name_;
  std::string remote_name_;
};

// Installs the MCP tool builder (set_mcp_tool_builder) that makes McpTools. Call at start-up,
// before any tool manager boots a server; safe to call more than once.
void register_mcp_tool();

}  // namespace kiv
