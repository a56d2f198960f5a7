/*
 * Keeps three process-wide MCP hooks in one record guarded by a mutex: the client factory, the
 * authorization reload callback and the tool builder. Each setter replaces its hook under the
 * lock. Each user copies the hook under the lock and runs the copy without it, so a running hook
 * can install hooks without deadlocking. Exceptions from the factory become a failed Result, and
 * exceptions from the reload callback become a log line.
 */
#include "agent/tools/mcp_client.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/text_util.h"

namespace kiv {

namespace {

struct Hooks {
  std::mutex mu;
  McpClientFactory factory;
  McpReloadCallback reload;
  McpToolBuilder tool_builder;
};

Hooks& hooks() {
  static NoDestructor<Hooks> h;  // never destroyed: loader threads may still use it at exit
  return *h;
}

template <typename T>
void install(T Hooks::*slot, T value) {
  std::lock_guard lock(hooks().mu);
  hooks().*slot = std::move(value);
}

// A copy, so that the hook runs without the lock.
template <typename T>
T installed(T Hooks::*slot) {
  std::lock_guard lock(hooks().mu);
  return hooks().*slot;
}

}  // namespace

void set_mcp_client_factory(McpClientFactory factory) {
  install(&Hooks::factory, std::move(factory));
}

Result<McpClientPtr> create_mcp_client(const nlohmann::json& entry) {
  McpClientFactory factory = installed(&Hooks::factory);
  if (!factory) return fail(ErrorCode::kNotFound, "no MCP client is available in this build");
  try {
    auto client = factory(entry);
    // A failed Result from the factory is passed on unchanged; only a success that holds a null
    // pointer is turned into an error.
    if (!client) return client;
    if (!*client) return fail(ErrorCode::kInternal, "the MCP client factory gave no client");
    return client;
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  } catch (...) {
    return fail(ErrorCode::kInternal, "unknown failure");
  }
}

void set_reload_callback(McpReloadCallback callback) {
  install(&Hooks::reload, std::move(callback));
}

void notify_mcp_authorized(const std::string& server_name) {
  McpReloadCallback callback = installed(&Hooks::reload);
  if (!callback) return;
  try {
    callback(server_name);
  } catch (const std::exception& e) {
    LOG_WARNING("[MCP] reload callback failed for '{}': {}", server_name, e.what());
  } catch (...) {
    LOG_WARNING("[MCP] reload callback failed for '{}'", server_name);
  }
}

void set_mcp_tool_builder(McpToolBuilder builder) {
  install(&Hooks::tool_builder, std::move(builder));
}

std::shared_ptr<McpServerTool> build_mcp_tool(const McpClientPtr& client, const McpToolInfo& info,
                                              const std::string& server_name,
                                              const std::string& name_prefix) {
  McpToolBuilder builder = installed(&Hooks::tool_builder);
  // Unlike the factory and the reload callback, an exception from the builder is not caught here.
  if (!builder) return nullptr;
  return builder(client, info, server_name, name_prefix);
}

bool mcp_is_disabled(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("disabled");
  if (it == entry.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return false;
  // Surrounding ASCII blanks and letter case are ignored, so " Yes " disables the server. Any
  // other text, a number or null leaves it enabled.
  std::string value = ascii_lower(trim_ascii(it->get<std::string>()));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

}  // namespace kiv
