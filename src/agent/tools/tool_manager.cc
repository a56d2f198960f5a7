/*
 * Manages, for each resolved workspace root, the tools an agent can use: built-in classes from the
 * export list, their `tools` settings, and tools published by MCP servers listed in mcp.json or in
 * the `mcp_servers` setting. load_tools registers classes, reads their settings and starts a
 * background MCP load, in that order; refresh_mcp_if_changed later diffs the server list against
 * the active configs and tears down or reboots only the servers that differ. Each boot carries a
 * generation number, so a boot overtaken by a teardown or restart publishes nothing. Loader
 * threads are jthreads joined on destruction, and separate mutexes guard classes, MCP tools,
 * statuses, vectors, loaders and the MCP lifecycle. Agents pick up published MCP tools through
 * sync_mcp_into_agent, and tool embeddings are built lazily on request.
 */
#include "agent/tools/tool_manager.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/tools/mcp_registry.h"
#include "agent/tools/tool_exports.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/runtime_identity.h"
#include "common/sha256.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One server to boot: its name, its full config entry and the generation mark_pending gave it.
// read_server_list leaves the generation at 0 until a boot is actually scheduled.
struct ToolManager::ServerEntry {
  std::string name;
  Json config;              // the whole entry, handed to the MCP client
  uint64_t generation = 0;  // the start this boot belongs to
};

// The server configs currently in force, by name. They are compared entry by entry with a re-read
// list to decide what to add, remove or restart, and are only touched under mcp_mu_.
struct ToolManager::ActiveConfigs {
  std::map<std::string, Json> by_name;
};

// One background boot thread. The thread sets `done` itself at its very end, so that start_loader
// can erase (and so join) finished entries.
struct ToolManager::Loader {
  std::jthread thread;
  bool done = false;  // under loaders_mu_
};

// Display names for statuses; a value outside the enum falls through to "failed".
std::string_view mcp_status_name(McpStatus status) {
  switch (status) {
    case McpStatus::kPending:
      return "pending";
    case McpStatus::kReady:
      return "ready";
    case McpStatus::kFailed:
      return "failed";
    case McpStatus::kNeedsAuth:
      return "needs_auth";
  }
  return "failed";
}

namespace {

// Given to an array entry without a string `name`; several such entries all share this one name,
// so later ones override earlier ones in the reload diff.
constexpr const char* kUnnamedServer = "<unnamed>";

// ['a', 'b']: how name lists appear in log lines.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// Plain comma-separated names, used in the per-server ready line.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// For example "mcp-reload-" followed by a long server name keeps only its first 15 characters.
void name_this_thread(const std::string& name) {
  // Linux keeps at most 15 characters of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// by_root finds the single manager for a root; order keeps every manager in creation order for
// instances().
struct Instances {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ToolManager>> by_root;
  std::vector<std::shared_ptr<ToolManager>> order;
};

Instances& instances_state() {
  static NoDestructor<Instances> state;  // never destroyed: loader threads may outlive main
  return *state;
}

}  // namespace

// ---- Obtaining managers ----

ToolManager::ToolManager(Key, std::string resolved_root)
    : workspace_root_(std::move(resolved_root)),
      tool_configs_(std::make_shared<const Json>(Json::object())),
      active_configs_(std::make_unique<ActiveConfigs>()) {}

// Loaders are swapped out under the lock and joined outside it, because each finishing thread
// takes loaders_mu_ to mark itself done; joining while holding the lock would deadlock.
ToolManager::~ToolManager() {
  std::vector<std::unique_ptr<Loader>> loaders;
  {
    std::lock_guard lock(loaders_mu_);
    loaders.swap(loaders_);
  }
  // A stop request only takes effect between servers: boot_servers checks the token before each
  // boot, never during one.
  for (auto& loader : loaders) loader->thread.request_stop();
  loaders.clear();  // joins: each loader ends after the server it is booting
}

// Fails only when the state root cannot be resolved; otherwise returns the shared manager for that
// root.
Result<std::shared_ptr<ToolManager>> ToolManager::current() {
  auto root = real_state_root();
  if (!root) return fail(root.error());
  return for_root(*root);
}

// Creates the manager on the first request for a root and returns that same instance afterwards.
// The key is compared as a string, so two spellings of one directory would get two managers.
std::shared_ptr<ToolManager> ToolManager::for_root(const std::string& resolved_root) {
  Instances& state = instances_state();
  std::lock_guard lock(state.mu);
  auto& slot = state.by_root[resolved_root];
  if (!slot) {
    slot = std::make_shared<ToolManager>(Key(), resolved_root);
    state.order.push_back(slot);
  }
  return slot;
}

std::vector<std::shared_ptr<ToolManager>> ToolManager::instances() {
  Instances& state = instances_state();
  std::lock_guard lock(state.mu);
  return state.order;
}

// Empties both indexes; a manager still held elsewhere lives on until its last owner releases it.
void ToolManager::forget_all_for_test() {
  std::vector<std::shared_ptr<ToolManager>> doomed;
  {
    Instances& state = instances_state();
    std::lock_guard lock(state.mu);
    doomed.swap(state.order);
    state.by_root.clear();
  }
  doomed.clear();  // outside the class lock: destruction joins loader threads
}

// ---- Built-in tools ----

void ToolManager::load_tools() {
  // Classes must be registered first, because load_tool_configs warns about configured names that
  // match no registered tool.
  register_tool_classes();
  load_tool_configs();
  start_mcp_load();
}

// Builds each exported class once only to learn the tool name it answers to, then keeps just the
// factory and discards the probe instance. A later class answering to an already seen name
// replaces that factory in place, keeping the first position. Errors are logged per class and that
// class is skipped.
void ToolManager::register_tool_classes() {
  std::vector<std::pair<std::string, ToolFactory>> classes;
  try {
    for (const ToolClass& cls : tool_exports()) {
      if (!cls.create) continue;  // exported as absent
      if (cls.class_name == "MemorySearchTool" || cls.class_name == "MemoryGetTool") {
        LOG_DEBUG("Skipped tool {} (requires memory_manager)", cls.class_name);
        continue;
      }
      if (cls.class_name == "McpTool") {
        LOG_DEBUG("Skipped tool {} (registered dynamically via mcp_servers config)",
                  cls.class_name);
        continue;
      }
      try {
        auto tool = cls.create();
        if (!tool) {
          const std::string& message = tool.error().message;
          // kNotFound means a missing dependency and is only warned about, with install advice for
          // the HTML-to-Markdown converter; any other error code is logged as an initialisation
          // failure.
          if (tool.error().code != ErrorCode::kNotFound) {
            LOG_ERROR("Error initializing tool class {}: {}", cls.class_name, message);
          } else if (message.find(kHtmlToMarkdownConverter) != std::string::npos) {
            LOG_WARNING("[ToolManager] {} not loaded: the {} is missing", cls.class_name,
                        kHtmlToMarkdownConverter);
            LOG_WARNING(
                "[ToolManager] Install the {} (see the install script) and restart to enable "
                "{}",
                kHtmlToMarkdownConverter, cls.class_name);
          } else {
            LOG_WARNING("[ToolManager] {} not loaded due to missing dependency: {}", cls.class_name,
                        message);
          }
          continue;
        }
        // A success holding a null pointer is treated as a failed initialisation.
        if (!*tool) {
          LOG_ERROR("Error initializing tool class {}: no instance", cls.class_name);
          continue;
        }
        std::string name = (*tool)->name();
        auto same = std::find_if(classes.begin(), classes.end(),
                                 [&](const auto& entry) { return entry.first == name; });
        if (same != classes.end()) {
          same->second = cls.create;
        } else {
          classes.emplace_back(name, cls.create);
        }
        LOG_DEBUG("Loaded tool: {} from class {}", name, cls.class_name);
      } catch (const std::exception& e) {
        LOG_ERROR("Error initializing tool class {}: {}", cls.class_name, e.what());
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR("[ToolManager] Error registering tool classes: {}", e.what());
  }
  // The new list replaces the old one wholesale, so re-running this drops classes no longer
  // exported.
  std::lock_guard lock(classes_mu_);
  tool_classes_ = std::move(classes);
}

// Publishes the `tools` settings section as an immutable shared object, which create_tool copies
// by pointer under the lock and then reads without it. A non-object section becomes empty.
// Configured names without a registered class are only warned about and stay in the section. On an
// exception the previous section stays in force.
void ToolManager::load_tool_configs() {
  try {
    Json section = conf().get("tools", Json::object());
    if (!section.is_object()) section = Json::object();
    std::set<std::string> registered;
    {
      std::lock_guard lock(classes_mu_);
      for (const auto& entry : tool_classes_) registered.insert(entry.first);
    }
    for (const auto& item : section.items()) {
      if (registered.count(item.key())) continue;
      if (item.key() == "google_search") {
        LOG_WARNING("[ToolManager] Google Search tool is configured but may need API key.");
        LOG_WARNING("  Get an API key from your search-API provider's console.");
        LOG_WARNING("  Configure in config.json: tools.google_search.api_key");
      } else {
        LOG_WARNING("[ToolManager] Tool '{}' is configured but could not be loaded.", item.key());
      }
    }
    // Built before taking the lock, so the work under classes_mu_ is only a pointer move.
    auto configs = std::make_shared<const Json>(std::move(section));
    std::lock_guard lock(classes_mu_);
    tool_configs_ = std::move(configs);
  } catch (const std::exception& e) {
    LOG_ERROR("Error configuring tools from config: {}", e.what());
  }
}

std::vector<std::string> ToolManager::tool_names() const {
  std::lock_guard lock(classes_mu_);
  std::vector<std::string> names;
  names.reserve(tool_classes_.size());
  for (const auto& entry : tool_classes_) names.push_back(entry.first);
  return names;
}

// A built-in name gets a fresh instance with its `tools.<name>` settings applied; any other name
// gets the published MCP tool instance itself, shared with every other caller. Returns null when
// nothing matches or building fails.
ToolPtr ToolManager::create_tool(const std::string& name) const {
  ToolFactory factory;
  std::shared_ptr<const Json> configs;
  {
    std::lock_guard lock(classes_mu_);
    for (const auto& entry : tool_classes_) {
      if (entry.first == name) factory = entry.second;
    }
    configs = tool_configs_;
  }
  if (factory) {
    try {
      auto tool = factory();
      if (!tool || !*tool) {
        LOG_ERROR("[ToolManager] Failed to create tool {}: {}", name,
                  tool ? std::string("no instance") : tool.error().message);
        return nullptr;
      }
      ToolPtr instance(std::move(*tool));
      // Settings are applied only when the section has a key exactly equal to the tool name.
      if (auto it = configs->find(name); it != configs->end()) instance->set_config(*it);
      return instance;
    } catch (const std::exception& e) {
      LOG_ERROR("[ToolManager] Failed to create tool {}: {}", name, e.what());
      return nullptr;
    }
  }
  std::lock_guard lock(tools_mu_);
  for (const auto& tool : mcp_tools_) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

std::vector<std::shared_ptr<McpServerTool>> ToolManager::mcp_tools() const {
  std::lock_guard lock(tools_mu_);
  return mcp_tools_;
}

// ---- The server list and its signature ----

Result<std::filesystem::path> ToolManager::mcp_config_path() const {
  PathQuery query;
  query.base = std::filesystem::path(workspace_root_);
  return mcp_config_file(query);
}

namespace {

// The server entries of an mcp.json document (or of the `mcp_servers` setting), in file order,
// without the switched-off ones.
std::vector<std::pair<std::string, Json>> servers_from_document(const OrderedJson& doc) {
  // Accepts a bare array or object, or an object wrapping one under `mcpServers` (checked first)
  // or `mcp_servers`; a null under either key is ignored. An object with neither key is itself
  // read as the name-to-entry map.
  const OrderedJson* list = &doc;
  if (doc.is_object()) {
    if (auto it = doc.find("mcpServers"); it != doc.end() && !it->is_null()) {
      list = &*it;
    } else if (auto it2 = doc.find("mcp_servers"); it2 != doc.end() && !it2->is_null()) {
      list = &*it2;
    }
  }
  std::vector<std::pair<std::string, Json>> servers;
  // Array form: each object keeps its own `name` or the placeholder; non-object items are skipped.
  if (list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      auto name = item.find("name");
      servers.emplace_back(
          name != item.end() && name->is_string() ? name->get<std::string>() : kUnnamedServer,
          Json(item));
    }
  } else if (list->is_object()) {
    // Object form: the key becomes `name`, and a missing `type` is inferred, e.g. {"x": {"url":
    // ...}} gets "sse" and an entry without `url` gets "stdio".
    for (const auto& item : list->items()) {
      if (!item.value().is_object()) continue;
      Json entry(item.value());
      entry["name"] = item.key();
      if (!entry.contains("type")) entry["type"] = entry.contains("url") ? "sse" : "stdio";
      servers.emplace_back(item.key(), std::move(entry));
    }
  }
  // Disabled entries are dropped last, so switching a running server off makes it count as removed
  // in the reload diff.
  std::erase_if(servers, [](const auto& server) { return mcp_is_disabled(server.second); });
  return servers;
}

}  // namespace

// Prefers mcp.json. If the file exists but cannot be read or parsed, it falls back to the
// `mcp_servers` setting with a warning; a missing file falls back silently. Fails only when the
// file path cannot be resolved.
Result<std::vector<ToolManager::ServerEntry>> ToolManager::read_server_list() const {
  auto path = mcp_config_path();
  if (!path) return fail(path.error());
  std::vector<std::pair<std::string, Json>> servers;
  bool from_file = false;
  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) {
    std::string error;
    if (auto text = read_file(*path)) {
      auto doc = OrderedJson::parse(*text, nullptr, false);
      if (!doc.is_discarded()) {
        servers = servers_from_document(doc);
        from_file = true;
      } else {
        error = "invalid JSON";
      }
    } else {
      error = text.error().message;
    }
    if (!from_file) {
      LOG_WARNING("[ToolManager] Failed to read {}: {}, falling back to config.json",
                  path->string(), error);
    }
  }
  if (!from_file)
    servers = servers_from_document(OrderedJson(conf().get("mcp_servers", Json::array())));
  std::vector<ServerEntry> entries;
  entries.reserve(servers.size());
  // Generation stays 0 here; callers assign real ones through mark_pending, and only for entries
  // they boot.
  for (auto& [name, config] : servers) entries.push_back(ServerEntry{name, std::move(config), 0});
  return entries;
}

// The signature is the modification time in nanoseconds plus the SHA-256 of the file bytes, so a
// rewrite with the same content but a new time still differs. A missing or unreadable file leaves
// the fields unset or only the time set. `taken` receives the status seen before reading, for
// set_signature_locked.
McpSignature ToolManager::compute_signature(std::optional<McpFileStatus>* taken) const {
  McpSignature signature;
  auto path = mcp_config_path();
  if (!path) return signature;
  const std::optional<FileStamp> stamp = stamp_file(*path);
  if (taken != nullptr && stamp) *taken = McpFileStatus{*path, *stamp};
  if (!stamp || !stamp->exists) return signature;
  // e.g. mtime_sec 12 and mtime_nsec 500 give 12000000500.
  signature.mtime_ns = stamp->mtime_sec * 1000000000 + stamp->mtime_nsec;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return signature;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return signature;
  if (std::string digest = sha256_hex(bytes); !digest.empty()) signature.sha256 = digest;
  return signature;
}

// Called with mcp_mu_ held. Records the signature and remembers the file status only when the file
// was read whole (or is absent) and stamp_settled accepts its stamp; otherwise the remembered
// status is cleared so no quick check can vouch for it.
void ToolManager::set_signature_locked(McpSignature signature,
                                       const std::optional<McpFileStatus>& taken) {
  // A file that could not be read has no digest: it may become readable without a new status.
  const bool read_whole = taken && (!taken->stamp.exists || signature.sha256.has_value());
  mcp_signature_ = std::move(signature);
  std::lock_guard lock(settled_mu_);
  if (read_whole && stamp_settled(taken->stamp)) {
    settled_status_ = taken;
  } else {
    settled_status_.reset();
  }
}

// Quick check without hashing: true only if a status is remembered, the path still resolves to the
// same file, and its current stamp equals the remembered one. Any doubt, including an unresolvable
// path, answers false.
bool ToolManager::mcp_config_unchanged() const {
  std::optional<McpFileStatus> settled;
  {
    std::lock_guard lock(settled_mu_);
    settled = settled_status_;
  }
  if (!settled) return false;
  auto path = mcp_config_path();
  if (!path || *path != settled->file) return false;
  const std::optional<FileStamp> stamp = stamp_file(*path);
  return stamp && *stamp == settled->stamp;
}

// ---- Loading ----

uint64_t ToolManager::mark_pending(const std::string& server_name) {
  // Each call issues a new, strictly increasing generation and resets the server to pending; a
  // boot still running with an older generation then finds itself stale in boot_one.
  std::lock_guard lock(status_mu_);
  uint64_t generation = ++next_generation_;
  generations_[server_name] = generation;
  mcp_status_[server_name] = McpStatus::kPending;
  return generation;
}

// Runs its load at most once, and not at all after a refresh has set mcp_loaded_. The signature
// and active configs are recorded before booting, so a later refresh diffs against what this load
// started. A failed list read returns before setting mcp_loaded_, so a later call can retry.
void ToolManager::start_mcp_load() {
  std::lock_guard lock(mcp_mu_);
  if (mcp_loaded_) return;
  auto servers = read_server_list();
  if (!servers) {
    LOG_WARNING("[ToolManager] MCP loading skipped: {}", servers.error().message);
    return;
  }
  std::optional<McpFileStatus> taken;
  McpSignature signature = compute_signature(&taken);
  set_signature_locked(std::move(signature), taken);
  active_configs_->by_name.clear();
  for (const auto& entry : *servers) active_configs_->by_name[entry.name] = entry.config;
  mcp_loaded_ = true;
  // An empty list still counts as loaded; no thread is started.
  if (servers->empty()) return;
  for (auto& entry : *servers) entry.generation = mark_pending(entry.name);
  LOG_DEBUG("[ToolManager] MCP loading started in background ({} server(s) configured)",
            servers->size());
  start_loader("mcp-loader", std::move(*servers));
}

// Starts one jthread booting `entries` and tracks it in loaders_; active_loaders_ counts
// unfinished threads for the idle wait.
void ToolManager::start_loader(std::string thread_name, std::vector<ServerEntry> entries) {
  // Known from the first load on, so that a teardown racing a loader finds it.
  registry_.store(&mcp_client_registry());
  std::lock_guard lock(loaders_mu_);
  std::erase_if(loaders_, [](const auto& loader) { return loader->done; });  // joins finished ones
  ++active_loaders_;
  auto loader = std::make_unique<Loader>();
  // The raw pointer stays valid for the thread's life: the Loader is only erased after the thread
  // has set `done`, or by the destructor, and both paths join the thread first.
  Loader* self = loader.get();
  loader->thread = std::jthread(wrap([this, self, thread_name = std::move(thread_name),
                                      entries = std::move(entries)](std::stop_token stop) {
    name_this_thread(thread_name);
    try {
      boot_servers(entries, stop);
    } catch (...) {
      LOG_WARNING("[ToolManager] MCP background loader crashed");
    }
    // `done` is set and the count lowered under the lock, then waiters in
    // wait_for_mcp_idle_for_test are woken.
    std::lock_guard done_lock(loaders_mu_);
    --active_loaders_;
    self->done = true;
    loaders_cv_.notify_all();
  }));
  loaders_.push_back(std::move(loader));
}

// Installs a reload callback holding only a weak pointer, so a callback fired after the manager is
// gone does nothing. Servers boot one at a time; only newly started clients count as booted, and
// the summary is logged at info level only when at least one started.
void ToolManager::boot_servers(const std::vector<ServerEntry>& entries, std::stop_token stop) {
  try {
    std::weak_ptr<ToolManager> weak = weak_from_this();
    set_reload_callback([weak](const std::string& server_name) {
      if (auto manager = weak.lock()) manager->reload_mcp_server(server_name);
    });
    int booted = 0;
    for (const auto& entry : entries) {
      if (stop.stop_requested()) break;
      if (boot_one(entry)) ++booted;
    }
    size_t ready = 0;
    size_t total = 0;
    {
      std::lock_guard lock(status_mu_);
      // The totals cover every server that has a status, not just this batch.
      total = mcp_status_.size();
      for (const auto& [name, status] : mcp_status_) ready += status == McpStatus::kReady;
    }
    size_t tools = mcp_tools().size();
    if (booted > 0) {
      LOG_INFO("[ToolManager] MCP loading complete: {}/{} server(s) ready, {} tool(s) available",
               ready, total, tools);
    } else {
      LOG_DEBUG("[ToolManager] MCP loading complete: {}/{} server(s) ready, {} tool(s) available",
                ready, total, tools);
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[ToolManager] MCP background loader crashed: {}", e.what());
  }
}

// Gets a client from the shared registry or boots a new one, lists its tools, and publishes them
// only if this boot's generation is still current. Returns true only for a newly started client
// that was published; a reused client, a stale boot or any failure returns false.
bool ToolManager::boot_one(const ServerEntry& entry) {
  const std::string& name = entry.name;
  // A boot whose server was torn down or restarted meanwhile must not publish anything.
  auto current = [&] {
    std::lock_guard lock(status_mu_);
    auto it = generations_.find(name);
    return it != generations_.end() && it->second == entry.generation;
  };
  auto set_final_status = [&](McpStatus status) {
    std::lock_guard lock(status_mu_);
    auto it = generations_.find(name);
    if (it != generations_.end() && it->second == entry.generation) mcp_status_[name] = status;
  };
  try {
    McpClientRegistry& registry = mcp_client_registry();
    auto path = mcp_config_path();
    // The key combines config path, server name and config; a matching key may hand back an
    // already running client, marked by shared.reused.
    auto key =
        McpClientRegistry::shared_key(path ? path->string() : std::string(), name, entry.config);
    bool needs_auth = false;
    auto shared = registry.get_or_boot_shared(key, [&]() -> McpClientPtr {
      auto client = create_mcp_client(entry.config);
      if (!client) {
        LOG_DEBUG("[MCP] Server '{}' has no client: {}", name, client.error().message);
        return nullptr;
      }
      if ((*client)->initialize()) return *client;
      // Captured by reference; it stays false unless the boot lambda ran and initialize failed.
      needs_auth = (*client)->needs_auth();
      return nullptr;
    });
    if (!shared.client) {
      if (needs_auth) {
        set_final_status(McpStatus::kNeedsAuth);
        LOG_INFO(
            "[MCP] Server '{}' needs authorization — waiting for the user to complete the OAuth "
            "flow",
            name);
      } else {
        set_final_status(McpStatus::kFailed);
        LOG_WARNING("[MCP] Server '{}' failed to initialize — skipping", name);
      }
      return false;
    }

    std::string prefix;
    if (auto it = entry.config.find("tool_name_prefix");
        it != entry.config.end() && it->is_string()) {
      prefix = it->get<std::string>();
    }
    std::vector<std::shared_ptr<McpServerTool>> tools;
    std::vector<std::string> names;
    for (const McpToolInfo& info : shared.client->list_tools()) {
      if (info.name.empty()) continue;
      auto tool = build_mcp_tool(shared.client, info, name, prefix);
      if (!tool) continue;
      names.push_back(tool->name());
      tools.push_back(std::move(tool));
    }

    bool published = false;
    {
      std::lock_guard lock(mcp_mu_);  // against a teardown of this server
      // Checked while holding mcp_mu_, so a teardown cannot slip in between the generation check
      // and publication.
      if (current()) {
        {
          std::lock_guard tools_lock(tools_mu_);
          for (auto& tool : tools) {
            // A tool whose name is already published, even by another server, is replaced rather
            // than duplicated.
            auto same = std::find_if(mcp_tools_.begin(), mcp_tools_.end(),
                                     [&](const auto& t) { return t->name() == tool->name(); });
            if (same != mcp_tools_.end()) {
              *same = tool;
            } else {
              mcp_tools_.push_back(tool);
            }
          }
        }
        registry.index_client(name, shared.client);
        own_clients_[name] = shared.client;
        set_final_status(McpStatus::kReady);
        published = true;
      }
    }
    if (!published) {
      LOG_DEBUG("[MCP] Server '{}' was restarted while booting — this boot is dropped", name);
      // A stale boot shuts down only a client it started itself and that the pool still held; a
      // reused client stays up for its other users.
      if (!shared.reused && registry.drop_pooled(shared.client) > 0) {
        try {
          shared.client->shutdown();
        } catch (const std::exception& e) {
          LOG_WARNING("[MCP] Error shutting down '{}': {}", name, e.what());
        }
      }
      return false;
    }
    if (shared.reused) {
      LOG_DEBUG("[MCP] Server '{}' reused — {} tool(s) attached", name, tools.size());
    } else {
      LOG_INFO("[MCP] Server '{}' ready — {} tool(s): {}", name, tools.size(), join_names(names));
    }
    return !shared.reused;
  } catch (const std::exception& e) {
    // set_final_status also checks the generation, so a stale boot cannot mark a restarted server
    // failed.
    set_final_status(McpStatus::kFailed);
    LOG_WARNING("[MCP] Server '{}' load failed: {}", name, e.what());
    return false;
  }
}

// ---- Reloading ----

void ToolManager::teardown_server(const std::string& server_name) {
  // Called with mcp_mu_ held, which also guards own_clients_. A null registry means no loader ever
  // started, so there is nothing to tear down.
  McpClientRegistry* registry = registry_.load();
  if (registry == nullptr) return;
  McpClientPtr client;
  if (auto it = own_clients_.find(server_name); it != own_clients_.end()) {
    client = std::move(it->second);
    own_clients_.erase(it);
  }
  if (client) {
    registry->unindex_client(server_name, client);
    registry->drop_pooled(client);
    try {
      client->shutdown();
    } catch (const std::exception& e) {
      LOG_WARNING("[MCP] Error shutting down '{}': {}", server_name, e.what());
    }
  }
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(tools_mu_);
    std::erase_if(mcp_tools_, [&](const auto& tool) {
      if (tool->server_name() != server_name) return false;
      dropped.push_back(tool->name());
      return true;
    });
  }
  {
    std::lock_guard lock(vector_mu_);
    for (const auto& name : dropped) tool_vectors_.erase(name);
  }
  std::lock_guard lock(status_mu_);
  // Erasing the generation makes any boot still running for this server stale, so it publishes
  // nothing.
  mcp_status_.erase(server_name);
  generations_.erase(server_name);
}

// Full compare under mcp_mu_, so it cannot interleave with the initial load or a single-server
// reload. An equal signature only refreshes the remembered status. Otherwise the list is re-read
// and diffed by name: new names boot, missing ones are torn down, and ones whose config differs
// are torn down and rebooted. A failed read keeps everything as it was.
void ToolManager::refresh_mcp_if_changed() {
  std::lock_guard lock(mcp_mu_);
  std::optional<McpFileStatus> taken;
  McpSignature signature = compute_signature(&taken);
  if (signature == mcp_signature_) {
    // The same definitions, read from this status: a later quick check may vouch for them.
    set_signature_locked(std::move(signature), taken);
    return;
  }
  auto servers = read_server_list();
  if (!servers) {
    LOG_WARNING("[ToolManager] MCP reload — failed to parse config: {}", servers.error().message);
    return;
  }
  std::map<std::string, Json> next;
  std::vector<std::string> order;  // file order, each name once
  for (const auto& entry : *servers) {
    // A repeated name overrides the earlier entry but keeps its first position, e.g. [a, b, a2]
    // gives order [a, b] with a2's config under "a".
    if (!next.count(entry.name)) order.push_back(entry.name);
    next[entry.name] = entry.config;
  }
  std::vector<std::string> added, removed, changed;
  for (const auto& name : order) {
    auto old = active_configs_->by_name.find(name);
    if (old == active_configs_->by_name.end()) {
      added.push_back(name);
    } else if (old->second != next[name]) {
      changed.push_back(name);
    }
  }
  for (const auto& [name, config] : active_configs_->by_name) {
    if (!next.count(name)) removed.push_back(name);
  }
  // The definitions now in force are the file's: a later initial load has nothing to add.
  mcp_loaded_ = true;
  // The signature moved but no entry differs, e.g. only formatting changed: nothing restarts.
  if (added.empty() && removed.empty() && changed.empty()) {
    set_signature_locked(std::move(signature), taken);
    return;
  }
  LOG_INFO("[ToolManager] mcp.json changed — adding={}, removing={}, restarting={}",
           name_list(added), name_list(removed), name_list(changed));
  // Changed servers are torn down before mark_pending gives them a new generation, so their old
  // boot cannot publish.
  for (const auto& name : removed) teardown_server(name);
  for (const auto& name : changed) teardown_server(name);
  std::vector<ServerEntry> boot;
  // Added servers boot before changed ones, each group in file order.
  for (const auto* group : {&added, &changed}) {
    for (const auto& name : *group)
      boot.push_back(ServerEntry{name, next[name], mark_pending(name)});
  }
  start_loader("mcp-loader-reload", std::move(boot));
  // The new configs take effect before the loader finishes, so a server whose boot fails is still
  // active and is not retried until its entry changes or it is reloaded.
  active_configs_->by_name = std::move(next);
  set_signature_locked(std::move(signature), taken);
}

// Tears down and reboots one server with its current active config; unknown names are ignored with
// a warning.
void ToolManager::reload_mcp_server(const std::string& server_name) {
  std::lock_guard lock(mcp_mu_);
  auto it = active_configs_->by_name.find(server_name);
  if (it == active_configs_->by_name.end()) {
    LOG_WARNING("[MCP] reload requested for unknown server '{}'", server_name);
    return;
  }
  LOG_INFO("[MCP] Reloading server '{}' after authorization", server_name);
  teardown_server(server_name);
  // mark_pending runs after teardown erased the old generation, so this boot is the only current
  // one.
  std::vector<ServerEntry> boot{ServerEntry{server_name, it->second, mark_pending(server_name)}};
  start_loader("mcp-reload-" + server_name, std::move(boot));
}

std::map<std::string, McpStatus> ToolManager::list_mcp_status() const {
  std::lock_guard lock(status_mu_);
  return mcp_status_;
}

// Returns false if loaders are still running when the timeout expires.
bool ToolManager::wait_for_mcp_idle_for_test(std::chrono::milliseconds timeout) {
  std::unique_lock lock(loaders_mu_);
  return loaders_cv_.wait_for(lock, timeout, [&] { return active_loaders_ == 0; });
}

// ---- Agents ----

McpSyncResult ToolManager::sync_mcp_into_agent(McpSyncTarget* agent) const {
  // Brings an agent's MCP tools in line with the published set: held MCP tools whose name is gone,
  // or whose published instance is a different object, are removed, and published tools the agent
  // lacks or just lost are added, each name once. An agent with no tools at all, or with evolution
  // restricted, is left untouched.
  if (agent == nullptr || agent->evolution_restricted()) return {};
  std::vector<ToolPtr> held = agent->held_tools();
  if (held.empty()) return {};
  std::vector<std::shared_ptr<McpServerTool>> published = mcp_tools();
  std::map<std::string, const McpServerTool*> current;
  for (const auto& tool : published) current[tool->name()] = tool.get();

  std::set<std::string> held_names;
  std::set<std::string> removed_names;
  std::vector<ToolPtr> removed;
  for (const auto& tool : held) {
    const auto* mcp = dynamic_cast<const McpServerTool*>(tool.get());
    if (mcp == nullptr) continue;
    held_names.insert(mcp->name());
    auto it = current.find(mcp->name());
    // Identity, not name: a restarted server publishes new instances, so the agent swaps old for
    // new even under the same name.
    if (it == current.end() || it->second != mcp) {
      removed_names.insert(mcp->name());
      removed.push_back(tool);
    }
  }
  std::set<std::string> added_names;
  std::vector<ToolPtr> added;
  for (const auto& tool : published) {
    if (held_names.count(tool->name()) && !removed_names.count(tool->name())) continue;
    if (!added_names.insert(tool->name()).second) continue;
    added.push_back(tool);
  }
  if (added.empty() && removed.empty()) return {};
  // Removals go first, so the old and new instance of one name are never held together.
  if (!removed.empty()) agent->remove_tools(removed);
  if (!added.empty()) agent->add_tools(added);
  return McpSyncResult{{added_names.begin(), added_names.end()},
                       {removed_names.begin(), removed_names.end()}};
}

// ---- Tool vectors ----

std::shared_ptr<EmbeddingProvider> ToolManager::embedding_provider() {
  // Resolved once; a failed creation is remembered, so later calls return null without retrying.
  std::lock_guard lock(provider_mu_);
  if (!provider_resolved_) {
    provider_resolved_ = true;
    auto provider = create_default_embedding_provider();
    if (provider) {
      provider_ = *provider;
    } else {
      LOG_WARNING("[ToolManager] embedding provider init failed: {}", provider.error().message);
    }
  }
  return provider_;
}

namespace {

}  // namespace

// Brings tool_vectors_ in line with the published MCP tools: vectors of tools no longer published
// are pruned, and tools without one are embedded in a single batch. The missing set is computed
// before and again after taking embed_mu_, so a caller that waited on another build usually finds
// nothing left to do.
void ToolManager::update_vectors() {
  std::vector<std::shared_ptr<McpServerTool>> tools = mcp_tools();
  auto missing_now = [&] {
    std::set<std::string> present;
    for (const auto& tool : tools) present.insert(tool->name());
    std::lock_guard lock(vector_mu_);
    std::erase_if(tool_vectors_, [&](const auto& entry) { return !present.count(entry.first); });
    std::vector<std::shared_ptr<McpServerTool>> missing;
    for (const auto& tool : tools) {
      if (!tool_vectors_.count(tool->name())) missing.push_back(tool);
    }
    return missing;
  };
  if (missing_now().empty()) return;
  std::shared_ptr<EmbeddingProvider> provider = embedding_provider();
  if (!provider) return;
  // One build at a time, so that two agents never embed the same tools twice; the vector lock
  // itself is not held across the provider call.
  std::lock_guard build(embed_mu_);
  std::vector<std::shared_ptr<McpServerTool>> missing = missing_now();
  if (missing.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(missing.size());
  for (const auto& tool : missing) {
    // e.g. a tool "search" described as "Find pages" is embedded from "search: Find pages".
    texts.push_back(trimmed(tool->name() + ": " + tool->description()));
  }
  auto vectors = provider->embed_batch(texts);
  if (!vectors) {
    LOG_DEBUG("[ToolManager] MCP tool vector build skipped: {}", vectors.error().message);
    return;
  }
  // A count mismatch would misalign vectors and tools, so nothing is stored; the tools stay
  // missing and the next call tries again.
  if (vectors->size() != missing.size()) {
    LOG_DEBUG("[ToolManager] MCP tool vector build skipped: {} vector(s) for {} tool(s)",
              vectors->size(), missing.size());
    return;
  }
  std::lock_guard lock(vector_mu_);
  for (size_t i = 0; i < missing.size(); ++i) {
    // A tool torn down during the provider call still gets its vector here; the next update prunes
    // it.
    tool_vectors_[missing[i]->name()] = std::move((*vectors)[i]);
  }
}

// Builds missing vectors first; if that throws, the failure is logged and the vectors already held
// are returned.
std::map<std::string, EmbeddingVector> ToolManager::get_mcp_tool_vectors() {
  try {
    update_vectors();
  } catch (const std::exception& e) {
    LOG_DEBUG("[ToolManager] MCP tool vector build skipped: {}", e.what());
  }
  std::lock_guard lock(vector_mu_);
  return tool_vectors_;
}

std::optional<EmbeddingVector> ToolManager::embed_query(const std::string& text) {
  // Empty text, no provider, a failed embedding or an exception all yield nullopt.
  if (text.empty()) return std::nullopt;
  std::shared_ptr<EmbeddingProvider> provider = embedding_provider();
  if (!provider) return std::nullopt;
  try {
    auto vector = provider->embed_query(text);
    if (vector) return std::move(*vector);
    LOG_DEBUG("[ToolManager] query embedding failed: {}", vector.error().message);
  } catch (const std::exception& e) {
    LOG_DEBUG("[ToolManager] query embedding failed: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace kiv
