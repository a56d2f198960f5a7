// The process-wide plugin manager: discovers plugin libraries in the plugins folder, keeps
// plugins.json, orders, activates and dispatches plugins, and installs, updates and removes
// plugin packages from git repositories.
//
// Thread-safety: every public function is safe for concurrent use. The registries (classes,
// listener lists, instances, stored settings) are guarded by one reader-writer lock: emit_event
// snapshots what it needs under the read side and calls handlers outside it, so a handler may
// call the management operations. Loading, scanning and the management operations are
// additionally serialised among themselves (they load libraries, build plugin objects and write
// files one at a time); dispatch never waits for them except for the short registry updates.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "plugins/event.h"
#include "plugins/plugin.h"

namespace kiv {

// Registered upper-case names of the plugin set installed with the service. No plugin ships with
// the service itself; these name the roles the manager treats specially.
// The command plugin: instantiated once per process and never reloaded.
inline constexpr const char* COMMAND_PLUGIN = "COMMAND";
// Switched off in desktop mode (KIV_DESKTOP=1), in memory only.
inline const std::vector<std::string>& DESKTOP_DISABLED_PLUGINS() {
  static const std::vector<std::string> names{COMMAND_PLUGIN};
  return names;
}
// Built-in plugins, updated with the service rather than from their own repositories.
inline const std::vector<std::string>& BUILTIN_PLUGINS() {
  static const std::vector<std::string> names{COMMAND_PLUGIN};
  return names;
}

struct PluginManagerOptions {
  // The folder of the plugin packages (one sub-folder each), the shared config.json, source.json
  // and a shipped default plugins.json. Relative paths are taken against the working directory
  // when the manager is built.
  std::filesystem::path source_dir = "./plugins";
  // The folder of the live plugins.json (created when missing). The same as source_dir outside
  // a packaged build.
  std::filesystem::path data_dir = "./plugins";
  std::string command_plugin = COMMAND_PLUGIN;
  std::vector<std::string> desktop_disabled = DESKTOP_DISABLED_PLUGINS();
  std::vector<std::string> builtin = BUILTIN_PLUGINS();
};

// Answer of the management operations that report to a user: success and a message to show.
struct PluginOpResult {
  bool ok = false;
  std::string message;
};

class PluginManager {
 public:
  explicit PluginManager(PluginManagerOptions options = {});
  // Drops every plugin object. Loaded libraries stay mapped (their code may still be referenced).
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Start-up load: stored settings, scan, shared config.json, desktop deny-list, activation.
  // Never fails: broken packages, files and constructors are logged and skipped.
  void load_plugins();

  // Loads the library of every plugin folder not loaded yet (a library is loaded once per
  // process: changed code takes effect after a restart), reconciles every class with
  // plugins.json and saves it when entries were added. Answers the classes registered by this
  // scan that were not registered before. A library that cannot be loaded, lacks
  // kPluginRegisterSymbol or whose registration throws is logged ("Failed to import plugin
  // {folder}: {reason}") and skipped.
  std::vector<PluginInfo> scan_plugins();
  // Builds an object of every enabled class, highest priority first, and subscribes it. Answers
  // the upper-case names whose construction failed (those are disabled and saved).
  std::vector<std::string> activate_plugins();

  // Dispatches one event to its listeners in order while the action is CONTINUE, skipping
  // disabled plugins; a plugin that stops the dispatch is named under kBreakedBy. An event
  // without listeners leaves the context untouched. A handler that throws ends the dispatch
  // with an error (kInternal "Plugin {name} failed on event {event}: {what}"); the emitting
  // channel step treats it as that step's failure. Everything a handler needs travels in the
  // context's data; there are no further arguments.
  [[nodiscard]] Result<void> emit_event(EventContext& context) const;

  // Management, by plugin name (matched upper-cased).
  bool set_plugin_priority(std::string_view name, int priority);
  PluginOpResult enable_plugin(std::string_view name);
  bool disable_plugin(std::string_view name);
  bool reload_plugin(std::string_view name);
  // `repo`: an "http(s)://host/owner/name.git", "git@host:owner/name.git" or
  // "file:///path/name.git" address, or a short name listed in source.json. The folder name is
  // the repository name, limited to letters, digits, ".", "_" and "-".
  PluginOpResult install_plugin(std::string_view repo);
  PluginOpResult update_plugin(std::string_view name);
  PluginOpResult uninstall_plugin(std::string_view name);

  // The registered classes in priority order (highest first; ties by name, descending).
  std::vector<PluginInfo> list_plugins() const;
  // The plugin object registered under `name` (upper-cased), or nullptr.
  std::shared_ptr<Plugin> find_instance(std::string_view name) const;
  // The upper-case names subscribed to `event`, in dispatch order.
  std::vector<std::string> listening_plugins(Event event) const;

  // The registrar handed to plugin libraries; registering through it outside a library load
  // fails with the warning "Plugin path not set".
  PluginRegistrar& registrar();
  PluginHost& host();

  const std::filesystem::path& source_dir() const;
  const std::filesystem::path& data_dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide manager over "./plugins", built on first use; never destroyed.
PluginManager& get_plugin_manager();

}  // namespace kiv
