// The contract between the service and a plugin library.
//
// A plugin package is a sub-folder of the plugins folder that holds a shared library named
// `plugin.so` (kPluginLibraryName) and, optionally, the plugin's `config.json`. The manager loads
// the library with the platform's dynamic loader and calls its one exported registration
// function:
//
//   extern "C" void kiv_plugin_register(kiv::PluginRegistrar& registrar) {
//     registrar.register_plugin({.name = "Echo", .priority = 5, .desc = "echoes"},
//                               [](const kiv::PluginInfo& info, kiv::PluginHost& host)
//                                   -> std::unique_ptr<kiv::Plugin> {
//                                 return std::make_unique<EchoPlugin>(info, host);
//                               });
//   }
//
// Everything here is header-only (inline or pure virtual): a plugin library needs no symbol of
// the service's executable, and the service reaches the library only through this function, the
// factories it registers and the virtual functions of Plugin. The types cross the boundary as
// they are, so a plugin library must be built with the same compiler, standard library and
// headers as the service. Loaded libraries are never unloaded: code changes in a plugin take
// effect after the service restarts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "plugins/event.h"

namespace kiv {

// Name of the library file in a plugin folder, and of the function it must export.
inline constexpr const char* kPluginLibraryName = "plugin.so";
inline constexpr const char* kPluginRegisterSymbol = "kiv_plugin_register";

// The attributes a plugin class is registered with.
struct PluginInfo {
  std::string name;  // as registered; the manager files the class under its upper-case form
  int priority = 0;  // higher runs first; plugins.json overrides the registered value
  std::string desc;
  std::string author;
  std::string path;  // the plugin's folder; set by the manager, ignored at registration
  std::string version = "1.0";
  std::string namecn;  // display name; empty means `name`
  bool hidden = false;
  bool enabled = true;  // plugins.json overrides the registered value
};

// What the service offers a plugin object: its configuration. Implemented by the plugin manager,
// which outlives every plugin object. Safe for concurrent use.
class PluginHost {
 public:
  // The plugin's configuration from the plugin configuration store; when the store has none,
  // the `config.json` in the plugin's folder, which is then added to the store. False (and `out`
  // untouched) when neither exists or the file is not a JSON object.
  virtual bool load_plugin_config(const PluginInfo& info, nlohmann::json& out) = 0;
  // Puts the configuration into the store and rewrites the shared plugins/config.json and the
  // plugin's own config.json where they exist. Failures are logged, never raised.
  virtual void save_plugin_config(const PluginInfo& info, const nlohmann::json& config) = 0;

 protected:
  ~PluginHost() = default;
};

// Called with the dispatch's event context; signals its wish through `action`.
using EventHandler = std::function<void(EventContext&)>;

// Base of plugin classes. A plugin fills `handlers` in its constructor and leaves it alone
// afterwards (the manager copies handlers under its lock and clears them when it drops the
// object). Handlers run on the channels' worker threads, several at once: they must be safe for
// concurrent calls. A constructor may throw to refuse to start; the manager then disables the
// plugin. Constructors and the registration function must not call the manager's management
// operations (they run while the manager is loading).
class Plugin {
 public:
  Plugin(const PluginInfo& info, PluginHost& host) : info_(info), host_(&host) {}
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  std::map<Event, EventHandler> handlers;

  // The class's attributes as they were when this object was built.
  const PluginInfo& info() const { return info_; }

  [[nodiscard]] bool load_config(nlohmann::json& out) const {
    return host_->load_plugin_config(info_, out);
  }
  void save_config(const nlohmann::json& config) const { host_->save_plugin_config(info_, config); }

  virtual std::string get_help_text() const { return "暂无帮助信息"; }
  virtual void reload() {}

 private:
  PluginInfo info_;
  PluginHost* host_;
};

// Builds one plugin object; may throw or answer nullptr to refuse.
using PluginFactory = std::unique_ptr<Plugin> (*)(const PluginInfo& info, PluginHost& host);

// Handed to a library's registration function. Valid only during that call.
class PluginRegistrar {
 public:
  // Files a plugin class under the upper-cased `info.name`, with `path` set to the folder being
  // loaded. False (with a warning) outside a library load, for an empty name or a null factory.
  virtual bool register_plugin(const PluginInfo& info, PluginFactory factory) = 0;
  // The folder of the library being loaded; empty outside a load.
  virtual std::string plugin_path() const = 0;

 protected:
  ~PluginRegistrar() = default;
};

// The registration function a plugin library exports under kPluginRegisterSymbol, with C
// linkage. It may throw; the manager then discards what it registered and reports the library.
using PluginRegisterFn = void (*)(PluginRegistrar& registrar);

}  // namespace kiv
