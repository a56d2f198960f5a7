// The process-wide pool of running MCP clients.
//
// Identical server definitions (same `mcp.json` file, same server name, same settings) share one
// running client, so the per-session agent builds of one workspace and the managers of several
// agents that read the same file never start a second copy of a server. Boots are serialised per
// definition: two loader threads asking for the same definition start it once.
//
// Beside the pool the registry keeps a client index, server name -> the client filed last under
// that name, for the MCP service's status and control operations.
//
// Locking: the client index has its own lock (the registry lock) and the pool another (the pool
// lock); each is held only for map updates and snapshots, never while a client boots or shuts
// down. Callers that hold locks of their own take them before these. Safe for concurrent use.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/tools/mcp_client.h"

namespace kiv {

// Identifies one server definition: the `mcp.json` path (empty when none), the server name and
// the server entry as canonical JSON (sorted keys, compact).
struct McpPoolKey {
  std::string config_path;
  std::string server_name;
  std::string entry_json;

  auto operator<=>(const McpPoolKey&) const = default;
  bool operator==(const McpPoolKey&) const = default;
};

class McpClientRegistry {
 public:
  struct Shared {
    McpClientPtr client;  // null when the boot gave none
    bool reused = false;  // true when the pool handed back a running client
  };
  // Boots a client: answers a live, initialised client or null. Runs without registry locks.
  using BootFn = std::function<McpClientPtr()>;

  static McpPoolKey shared_key(const std::string& config_path, const std::string& server_name,
                               const nlohmann::json& entry);

  // The pooled client of `key`, or the client `boot` gives (pooled when it gives one). Boots of
  // one key are serialised; a failure of `boot` propagates and pools nothing.
  Shared get_or_boot_shared(const McpPoolKey& key, const BootFn& boot);

  // Client index (registry lock).
  void index_client(const std::string& server_name, McpClientPtr client);
  McpClientPtr indexed_client(const std::string& server_name) const;
  // Removes the entry of `server_name` when it is `client`; answers whether it did.
  bool unindex_client(const std::string& server_name, const McpClientPtr& client);

  // Removes every pool entry that holds `client` (pool lock); answers how many.
  size_t drop_pooled(const McpClientPtr& client);
  size_t pool_size() const;

  // Forgets every pooled and indexed client without shutting any down.
  void clear_for_test();

 private:
  mutable std::mutex index_mu_;
  std::map<std::string, McpClientPtr> index_;

  mutable std::mutex pool_mu_;
  std::map<McpPoolKey, McpClientPtr> pool_;
  std::map<McpPoolKey, std::shared_ptr<std::mutex>> boot_locks_;
};

// The one registry of the process (never destroyed).
McpClientRegistry& mcp_client_registry();

}  // namespace kiv
