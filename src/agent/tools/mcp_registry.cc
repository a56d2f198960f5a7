/*
 * Pools running MCP clients by server definition and indexes the latest client filed under each
 * server name, with each map under its own mutex. get_or_boot_shared takes a per-key boot mutex,
 * created on the first request, so only one thread boots a definition. Threads that waited then
 * find that client in the pool. The boot itself runs with neither map lock held.
 */
#include "agent/tools/mcp_registry.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/no_destructor.h"

namespace kiv {

McpPoolKey McpClientRegistry::shared_key(const std::string& config_path,
                                         const std::string& server_name,
                                         const nlohmann::json& entry) {
  // nlohmann::json keeps object members sorted, so dump() is canonical.
  return McpPoolKey{config_path, server_name,
                    entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

McpClientRegistry::Shared McpClientRegistry::get_or_boot_shared(const McpPoolKey& key,
                                                                const BootFn& boot) {
  std::shared_ptr<std::mutex> boot_lock;
  {
    std::lock_guard lock(pool_mu_);
    if (auto it = pool_.find(key); it != pool_.end()) return {it->second, true};
    // The boot mutex is held through a shared_ptr so it stays valid after the pool lock is
    // released. Entries in boot_locks_ are never removed here.
    auto& slot = boot_locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    boot_lock = slot;
  }
  std::lock_guard booting(*boot_lock);
  {
    // Another thread may have booted this definition while we waited.
    std::lock_guard lock(pool_mu_);
    // A thread that waited on the boot mutex finds the client the first thread pooled, and it is
    // reported as reused.
    if (auto it = pool_.find(key); it != pool_.end()) return {it->second, true};
  }
  McpClientPtr client = boot();
  // A null boot pools nothing, so the next caller of this key tries the boot again.
  if (!client) return {};
  std::lock_guard lock(pool_mu_);
  pool_[key] = client;
  return {std::move(client), false};
}

void McpClientRegistry::index_client(const std::string& server_name, McpClientPtr client) {
  std::lock_guard lock(index_mu_);
  index_[server_name] = std::move(client);
}

McpClientPtr McpClientRegistry::indexed_client(const std::string& server_name) const {
  std::lock_guard lock(index_mu_);
  auto it = index_.find(server_name);
  return it == index_.end() ? nullptr : it->second;
}

bool McpClientRegistry::unindex_client(const std::string& server_name, const McpClientPtr& client) {
  std::lock_guard lock(index_mu_);
  auto it = index_.find(server_name);
  // The entry is erased only when it holds this client, so a newer client filed under the same
  // name is kept.
  if (it == index_.end() || it->second != client) return false;
  index_.erase(it);
  return true;
}

size_t McpClientRegistry::drop_pooled(const McpClientPtr& client) {
  std::lock_guard lock(pool_mu_);
  // Entries are compared by pointer, so every key whose entry holds this client is removed.
  return std::erase_if(pool_, [&](const auto& entry) { return entry.second == client; });
}

size_t McpClientRegistry::pool_size() const {
  std::lock_guard lock(pool_mu_);
  return pool_.size();
}

void McpClientRegistry::clear_for_test() {
  {
    std::lock_guard lock(index_mu_);
    index_.clear();
  }
  std::lock_guard lock(pool_mu_);
  pool_.clear();
}

McpClientRegistry& mcp_client_registry() {
  static NoDestructor<McpClientRegistry> registry;
  return *registry;
}

}  // namespace kiv
