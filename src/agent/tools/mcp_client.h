// The MCP seam of the tool framework: what the tool manager needs of an MCP client (one
// connection to one MCP server, built from a server entry of `mcp.json` through a factory that the
// MCP client library installs at start-up), and what the manager, the agent builder and the loop
// need of the tools such a server lists (McpServerTool, built through a builder that the MCP tool
// library installs at start-up). Nothing here names the concrete tool.
//
// Until a client factory is installed, create_mcp_client fails and every configured server ends
// up "failed"; the built-in tools work without MCP.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "agent/tools/base_tool.h"
#include "common/result.h"

namespace kiv {

// A tool as an MCP server lists it.
struct McpToolInfo {
  std::string name;
  std::string description;
  std::string input_schema_json = "{}";  // the tool's `inputSchema` as JSON text
};

// One connection to one MCP server (a standard-input process, an SSE server or a
// streamable-HTTP server).
//
// Threading: initialize, list_tools and shutdown are called by one thread at a time (a loader
// thread, or the thread tearing the server down). Once its tools are published, call_tool is
// called by every agent of the workspace, concurrently, and must be safe for that.
// A client whose initialize answered false is dropped without shutdown: whatever it started must
// be released by its destructor.
class McpClient {
 public:
  virtual ~McpClient() = default;

  // Connects and performs the handshake. Never throws; false on any failure.
  virtual bool initialize() = 0;
  // After initialize answered false: whether the server waits for an OAuth authorization.
  virtual bool needs_auth() const = 0;
  // The server's tools over all pages; empty on failure. Never throws.
  virtual std::vector<McpToolInfo> list_tools() = 0;
  // Runs the remote tool `name` with the argument mapping and answers its outcome as the model
  // should read it.
  virtual ToolResult call_tool(const std::string& name, const nlohmann::json& arguments) = 0;
  // Closes a standard-input server's pipe and terminates the process (5 seconds, then kills it),
  // or ends a streamable-HTTP session. May be called more than once (a client shared by the
  // managers of two agents is shut down by each); may throw, and callers log the failure.
  virtual void shutdown() = 0;
};

using McpClientPtr = std::shared_ptr<McpClient>;

// Builds a client (not yet initialised) for a server entry; the entry is the whole mapping of
// `mcp.json`, `name` included. Installed by the MCP client library.
using McpClientFactory = std::function<Result<McpClientPtr>(const nlohmann::json& entry)>;

// Installs (or, with an empty function, removes) the process-wide factory. Safe for concurrent
// use.
void set_mcp_client_factory(McpClientFactory factory);

// A new client for `entry` from the installed factory. Fails without a factory, when the factory
// fails or throws, or when it answers no client.
[[nodiscard]] Result<McpClientPtr> create_mcp_client(const nlohmann::json& entry);

// The function the MCP client calls with a server name after that server's OAuth flow
// succeeded. Process-wide: the last one installed receives the calls.
using McpReloadCallback = std::function<void(const std::string& server_name)>;
void set_reload_callback(McpReloadCallback callback);

// Called by the MCP client once a server's authorization completed: runs the installed reload
// callback on the calling thread; nothing without one. A failing callback is logged. Never call
// it from McpClient::shutdown (the tool manager shuts clients down under the lock the callback
// takes).
void notify_mcp_authorized(const std::string& server_name);

// A tool of an MCP server as the framework sees it: a BaseTool that also names the server it
// belongs to. The loop tells MCP tools apart from built-in ones by this type (tool retrieval).
// Implemented by the MCP tool library; instances are shared as BaseTool describes.
class McpServerTool : public BaseTool {
 public:
  // The name of the server entry that published the tool.
  virtual const std::string& server_name() const = 0;
  // The connection the tool's calls go through (shared with the server's other tools).
  virtual const McpClientPtr& client() const = 0;
};

// Builds the tool for one entry of a server's tool list; `client` is shared with the server's
// other tools and is never null. Installed by the MCP tool library.
using McpToolBuilder = std::function<std::shared_ptr<McpServerTool>(
    const McpClientPtr& client, const McpToolInfo& info, const std::string& server_name,
    const std::string& name_prefix)>;

// Installs (or, with an empty function, removes) the process-wide builder. Safe for concurrent
// use.
void set_mcp_tool_builder(McpToolBuilder builder);

// The tool of the installed builder; null without a builder (a server's tools are then not
// published). Failures of the builder propagate.
std::shared_ptr<McpServerTool> build_mcp_tool(const McpClientPtr& client, const McpToolInfo& info,
                                              const std::string& server_name,
                                              const std::string& name_prefix);

// True when the entry's `disabled` member is true, or a text that reads "1", "on", "yes" or
// "true" after trimming and lower-casing.
bool mcp_is_disabled(const nlohmann::json& entry);

}  // namespace kiv
