// ToolManager: the registry from which agents get their tools.
//
// It knows every built-in tool class by its tool name (from the export list, tool_exports.h),
// keeps the per-tool settings of config.json (the `tools` section), and owns the tools of the MCP
// servers configured for one workspace: it boots those servers on background threads, publishes
// their tools as they come online, reloads only the servers whose definition changed, reboots a
// server after its authorization completed, and keeps embedding vectors of the MCP tools for
// tool retrieval.
//
// There is one manager per resolved state root, because a workspace may have its own mcp.json and
// the servers booted for it (and the credentials in their settings) must not leak into another
// workspace. Managers live for the process; nothing shuts their servers down at exit.
//
// How an agent gets its tools (done by the agent builder above this library):
//   auto manager = ToolManager::current();  // the ambient identity's workspace
//   (*manager)->load_tools();               // classes, settings; MCP servers boot in background
//   for (const auto& name : (*manager)->tool_names())
//     tools.push_back((*manager)->create_tool(name));
//   for (auto& mcp : (*manager)->mcp_tools())  // the MCP tools online at this moment
//     tools.push_back(mcp);
// and before every model call the loop calls sync_mcp_into_agent to pick up servers that came
// online (or went away) since.
//
// Nothing here fails its caller: loading, refreshing, synchronising and embedding log and
// degrade. Every public member is safe for concurrent use. Locks: the MCP lock serialises starting
// loads, refreshes and reboots (teardowns run under it) and is taken before the MCP registry's
// locks; the tool map, the status map, the vector cache and the class table each have a lock of
// their own, held only for copies and single-entry writes; readers work on snapshots.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/tools/base_tool.h"
#include "agent/tools/embedding_provider.h"
#include "agent/tools/mcp_client.h"
#include "common/file_stamp.h"
#include "common/result.h"

namespace kiv {

class McpClientRegistry;

using ToolPtr = std::shared_ptr<BaseTool>;

enum class McpStatus { kPending, kReady, kFailed, kNeedsAuth };
// "pending", "ready", "failed", "needs_auth".
std::string_view mcp_status_name(McpStatus status);

// What sync_mcp_into_agent needs of an agent (or of the loop's executor, which holds the same
// tools by name). The implementation guards its own tool collection: the sync may run on the
// bridge's hot-reload thread while the agent is idle.
class McpSyncTarget {
 public:
  virtual ~McpSyncTarget() = default;
  // True for the agent of a self-evolution run (its own mark or that of the agent it wraps):
  // such an agent never gains MCP tools.
  virtual bool evolution_restricted() const = 0;
  // The tools the agent holds now, built-in and MCP alike.
  virtual std::vector<ToolPtr> held_tools() const = 0;
  // Takes out exactly these instances (compared by identity).
  virtual void remove_tools(const std::vector<ToolPtr>& tools) = 0;
  // Adds tools after the ones held (a list appends them, a name map inserts them).
  virtual void add_tools(const std::vector<ToolPtr>& tools) = 0;
};

// Names changed by one synchronisation, each sorted. A name in both lists had its instance
// replaced (its server restarted since the agent took it).
struct McpSyncResult {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  bool empty() const { return added.empty() && removed.empty(); }
};

// Fingerprint of mcp.json: modification time and SHA-256 (hex) of its bytes; both absent when
// the file cannot be examined, the digest absent when it cannot be read.
struct McpSignature {
  std::optional<int64_t> mtime_ns;
  std::optional<std::string> sha256;
  bool operator==(const McpSignature&) const = default;
};

class ToolManager : public std::enable_shared_from_this<ToolManager> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The manager of the ambient identity's resolved state root (real_state_root), created on
  // first use. Fails only when the identity names an unknown agent.
  [[nodiscard]] static Result<std::shared_ptr<ToolManager>> current();
  // The manager of an already resolved state root, created on first use; repeated calls answer
  // the same instance and leave its state alone.
  static std::shared_ptr<ToolManager> for_root(const std::string& resolved_root);
  // Every manager built so far, in creation order (for process-wide operations: refresh after a
  // save, the MCP status listing).
  static std::vector<std::shared_ptr<ToolManager>> instances();

  // Joins this manager's loader threads (each ends after the server it is booting).
  ~ToolManager();
  ToolManager(const ToolManager&) = delete;
  ToolManager& operator=(const ToolManager&) = delete;

  const std::string& workspace_root() const { return workspace_root_; }

  // Registers the built-in tool classes, re-reads the per-tool settings and starts the initial
  // MCP load; called on every agent build.
  void load_tools();
  // The initial MCP load on its own (the start-up warm-up): reads the server list and boots the
  // servers on a background thread ("mcp-loader"); returns at once. Only the first call does
  // anything.
  void start_mcp_load();

  // The registered built-in tool names, in registration order.
  std::vector<std::string> tool_names() const;
  // A new instance of the built-in class registered under `name`, given its settings as config
  // when the `tools` section has an entry for it; else the shared MCP tool of that name; else
  // null (also when building the instance failed, which is logged).
  ToolPtr create_tool(const std::string& name) const;
  // The MCP tools online now, in the order they were published.
  std::vector<std::shared_ptr<McpServerTool>> mcp_tools() const;

  // Reloads the servers whose definition changed since the last load (when mcp.json changed):
  // removed and changed servers are torn down, added and changed ones boot on a background
  // thread ("mcp-loader-reload"); servers that did not change keep running.
  void refresh_mcp_if_changed();
  // True when refresh_mcp_if_changed is sure to find nothing to do: mcp.json (the same file) still
  // has the status it had when the servers in force were read, and that status was old enough to
  // show any later change. False when unsure. Costs a few file-status queries.
  bool mcp_config_unchanged() const;
  // Reboots one server (after its OAuth flow completed) on a background thread ("mcp-reload-"
  // and the name). Installed as the MCP client's reload callback.
  void reload_mcp_server(const std::string& server_name);
  // A copy of the server status map.
  std::map<std::string, McpStatus> list_mcp_status() const;

  // Brings a live agent's MCP tools in line with this manager's: adds the published tools it
  // lacks, takes out those whose server went away, and swaps an instance whose server restarted
  // since the agent took it. Built-in tools are never touched. No agent, an agent without tools,
  // or one restricted for self-evolution: nothing.
  McpSyncResult sync_mcp_into_agent(McpSyncTarget* agent) const;

  // The embedding vectors of the MCP tools (built for the tools that have none yet); empty when
  // there is no embedding provider.
  std::map<std::string, EmbeddingVector> get_mcp_tool_vectors();
  // The vector of a retrieval query; nothing for an empty text, without a provider, or when the
  // provider failed (logged at debug level).
  std::optional<EmbeddingVector> embed_query(const std::string& text);

  // The mcp.json this manager reads: the workspace's own copy when it has one, else the shared
  // one. Fails when the shared root cannot be resolved.
  Result<std::filesystem::path> mcp_config_path() const;

  // Waits until no loader thread of this manager is running; false on time-out.
  bool wait_for_mcp_idle_for_test(std::chrono::milliseconds timeout);
  // Forgets every manager (each is destroyed when its last holder lets go).
  static void forget_all_for_test();

  // Only for_root builds managers (the key cannot be made elsewhere).
  ToolManager(Key, std::string resolved_root);

 private:
  struct ServerEntry;
  struct Loader;
  using ToolFactory = std::function<Result<std::unique_ptr<BaseTool>>()>;

  void register_tool_classes();
  void load_tool_configs();

  Result<std::vector<ServerEntry>> read_server_list() const;
  // The file whose status (`taken`) the signature was computed from.
  struct McpFileStatus {
    std::filesystem::path file;
    FileStamp stamp;
  };
  McpSignature compute_signature(std::optional<McpFileStatus>* taken = nullptr) const;
  // Under mcp_mu_: the servers in force were read with this signature, from this file status.
  void set_signature_locked(McpSignature signature, const std::optional<McpFileStatus>& taken);

  void start_loader(std::string thread_name, std::vector<ServerEntry> entries);
  void boot_servers(const std::vector<ServerEntry>& entries, std::stop_token stop);
  bool boot_one(const ServerEntry& entry);
  void teardown_server(const std::string& server_name);
  uint64_t mark_pending(const std::string& server_name);

  void update_vectors();
  std::shared_ptr<EmbeddingProvider> embedding_provider();

  const std::string workspace_root_;

  // Built-in classes and per-tool settings.
  mutable std::mutex classes_mu_;
  std::vector<std::pair<std::string, ToolFactory>> tool_classes_;  // registration order
  std::shared_ptr<const nlohmann::json> tool_configs_;             // the `tools` section

  // MCP lock: start of loads, refreshes, reboots and their teardowns.
  mutable std::mutex mcp_mu_;
  bool mcp_loaded_ = false;
  McpSignature mcp_signature_;
  // The file status mcp_signature_ was computed from, kept only when it was settled then (its own
  // lock, so that the quick check never waits for a reload under mcp_mu_).
  mutable std::mutex settled_mu_;
  std::optional<McpFileStatus> settled_status_;
  struct ActiveConfigs;  // server name -> entry as last loaded
  std::unique_ptr<ActiveConfigs> active_configs_;
  std::map<std::string, McpClientPtr> own_clients_;  // server name -> the client this manager filed
  std::atomic<McpClientRegistry*> registry_{nullptr};

  mutable std::mutex tools_mu_;
  std::vector<std::shared_ptr<McpServerTool>> mcp_tools_;  // publication order, unique names

  mutable std::mutex status_mu_;
  std::map<std::string, McpStatus> mcp_status_;
  std::map<std::string, uint64_t> generations_;  // bumped whenever a server is (re)started
  uint64_t next_generation_ = 0;

  std::mutex vector_mu_;
  std::map<std::string, EmbeddingVector> tool_vectors_;
  std::mutex embed_mu_;  // one vector build at a time; held across the provider call
  std::mutex provider_mu_;
  bool provider_resolved_ = false;
  std::shared_ptr<EmbeddingProvider> provider_;

  std::mutex loaders_mu_;
  std::condition_variable loaders_cv_;
  int active_loaders_ = 0;
  std::vector<std::unique_ptr<Loader>> loaders_;
};

}  // namespace kiv
