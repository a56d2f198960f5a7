/*
 * Loads plugin shared libraries from the subfolders of a source directory, files the classes each
 * one registers, and keeps every class's enabled flag and priority in a plugins.json settings
 * document that is read at start, repaired and rewritten sorted. PluginManager forwards to an Impl
 * that is both the registrar a library calls while it loads and the host plugins use for their
 * configuration. A full load reads settings, scans folders, merges the shared config.json, then
 * activates: each enabled class's factory builds an instance, and the instance is subscribed to
 * the events its handlers name. emit_event copies the listener list under a shared lock and runs
 * handlers outside it, highest priority first. Management calls (priority, enable, disable,
 * reload, git install, update, uninstall) serialise on ops_mu and persist through save_pconf.
 */
#include "plugins/plugin_manager.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "common/atomic_write.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/text_util.h"
#include "config/config.h"
#include "plugins/package_installer.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using OJson = nlohmann::ordered_json;

// Upper bound handed to every git clone and pull run here.
constexpr auto kGitTimeout = std::chrono::minutes(5);
constexpr const char* kPluginsFile = "plugins.json";
constexpr const char* kConfigFile = "config.json";
constexpr const char* kSourceFile = "source.json";
constexpr const char* kRequirementsFile = "requirements.txt";

// Separator only between items: {"a","b"} gives "a, b", one item gives itself, and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// When the absolute form cannot be computed the path is used as given; normalising then dropping
// the empty trailing filename turns "plugins/" into ".../plugins", so the parent_path() comparison
// in uninstall_plugin matches. A root path stays as it is.
fs::path absolute_folder(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = dir;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Saturates at the int limits rather than converting an out-of-range double: 3e10 gives INT_MAX;
// values in range truncate toward zero, so 2.9 gives 2 and -2.9 gives -2.
int clamp_priority(double v) {
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// A missing or non-numeric priority counts as 0, both when sorting for writing and when the scan
// applies settings.
double entry_priority(const OJson& entry) {
  auto it = entry.find("priority");
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

// One copy of plugins.json, repaired entry by entry; nullopt when absent or unusable.
std::optional<OJson> read_plugins_json(const fs::path& path) {
  std::error_code ec;
  // A missing file is silent; an unreadable or unparsable one is logged and treated as absent, so
  // the caller falls back.
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = read_file(path);
  if (!text) {
    LOG_WARNING("Unreadable plugin config {}, ignoring it: {}", path.string(),
                text.error().message);
    return std::nullopt;
  }
  OJson doc;
  try {
    doc = OJson::parse(*text);
  } catch (const std::exception& e) {
    LOG_WARNING("Unreadable plugin config {}, ignoring it: {}", path.string(), e.what());
    return std::nullopt;
  }
  // The whole document is refused unless it is an object holding a "plugins" object; individual
  // bad entries are repaired or dropped instead.
  if (!doc.is_object() || !doc.contains("plugins") || !doc["plugins"].is_object()) {
    LOG_WARNING("Plugin config {} has no \"plugins\" mapping, ignoring it", path.string());
    return std::nullopt;
  }
  OJson& entries = doc["plugins"];
  // Keys of non-object entries are collected and erased after the loop, because erasing while
  // iterating would invalidate the iterator.
  std::vector<std::string> dropped;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->is_object()) {
      LOG_WARNING("Plugin entry {} in {} is not an object, ignoring it", it.key(), path.string());
      dropped.push_back(it.key());
      continue;
    }
    OJson& entry = *it;
    if (!entry.contains("priority") || !entry["priority"].is_number()) {
      LOG_WARNING("Plugin entry {} in {} has no numeric priority, using 0", it.key(),
                  path.string());
      // Repaired in place, so a priority of "5" (a string) becomes 0 in memory and in the next
      // file written.
      entry["priority"] = 0;
    }
    if (!entry.contains("enabled") || !entry["enabled"].is_boolean()) {
      LOG_WARNING("Plugin entry {} in {} has no enabled flag, using true", it.key(), path.string());
      entry["enabled"] = true;
    }
  }
  for (const auto& key : dropped) entries.erase(key);
  return doc;
}

// plugins.json as written: entries by priority, highest first (ties by name, descending).
OJson sorted_for_writing(OJson doc) {
  // A document without a "plugins" mapping is returned untouched.
  if (!doc.is_object() || !doc.contains("plugins") || !doc["plugins"].is_object()) return doc;
  // Entries are copied out because ordered_json keeps insertion order; rebuilding the object in
  // sorted order fixes the order written to disk.
  std::vector<std::pair<std::string, OJson>> entries;
  for (auto it = doc["plugins"].begin(); it != doc["plugins"].end(); ++it) {
    entries.emplace_back(it.key(), *it);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    double pa = entry_priority(a.second), pb = entry_priority(b.second);
    if (pa != pb) return pa > pb;
    // Equal priorities order by name descending, so B(0) is written before A(0), matching
    // ordered_names_locked.
    return a.first > b.first;
  });
  OJson sorted = OJson::object();
  for (auto& [key, entry] : entries) sorted[key] = std::move(entry);
  doc["plugins"] = std::move(sorted);
  return doc;
}

bool is_safe_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Only ASCII letters, digits, '.', '_' and '-' are allowed, and "." and ".." are refused, so a
// name used as one path component holds no separator and cannot name the parent folder.
bool is_safe_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), is_safe_name_char);
}

// The folder name a repository address installs into, or nullopt when the address does not
// have one of the accepted forms.
std::optional<std::string> repo_folder_name(std::string_view url) {
  for (char c : url) {
    // Any space, control character or DEL anywhere in the address refuses it.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  constexpr std::string_view kSuffix = ".git";
  // The address must end in ".git" with something before it; ".git" alone is refused.
  if (url.size() <= kSuffix.size() || url.substr(url.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string_view body = url.substr(0, url.size() - kSuffix.size());
  // A repository on this machine: file:// and an absolute path.
  if (body.rfind("file://", 0) == 0) {
    std::string_view path = body.substr(7);
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (!is_safe_name(name)) return std::nullopt;
    return std::string(name);
  }
  std::string_view rest;
  // Only these three prefixes are accepted; anything else leaves rest empty and is refused below.
  for (std::string_view prefix : {"https://", "http://", "git@"}) {
    if (body.rfind(prefix, 0) == 0) {
      rest = body.substr(prefix.size());
      break;
    }
  }
  if (rest.empty()) return std::nullopt;
  // host, "/" or ":", owner, "/", name
  size_t sep = rest.find_first_of("/:");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, sep);
  std::string_view path = rest.substr(sep + 1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  if (!is_safe_name(host) || host.front() == '-' || !is_safe_name(owner) || !is_safe_name(name)) {
    return std::nullopt;
  }
  return std::string(name);
}

// Installs a freshly cloned or pulled plugin's requirements (which this build cannot do).
void install_folder_requirements(const fs::path& folder) {
  std::error_code ec;
  fs::path file = folder / kRequirementsFile;
  // Nothing happens without a requirements.txt; install_requirements's result is discarded, so
  // install and update report success either way.
  if (!fs::exists(file, ec)) return;
  LOG_INFO("detect requirements.txt，installing...");
  (void)install_requirements(file);
}

// A registered class: its info, whose path the registrar fills in, and the factory activation
// calls to build instances.
struct PluginClass {
  PluginInfo info;
  PluginFactory factory = nullptr;
};

}  // namespace

// Lock order: ops_mu, then mu (or reg_mu, or config_file_mu); mu is never held while a plugin's
// code runs, while files are written or while logging.
struct PluginManager::Impl final : PluginRegistrar, PluginHost {
  explicit Impl(PluginManagerOptions o) : options(std::move(o)) {
    // Folders are made absolute and normalised and names upper-cased once here, so later path
    // comparisons and upper-case map lookups agree with these options.
    options.source_dir = absolute_folder(options.source_dir);
    options.data_dir = absolute_folder(options.data_dir);
    options.command_plugin = ascii_upper(options.command_plugin);
    for (auto& n : options.desktop_disabled) n = ascii_upper(n);
    for (auto& n : options.builtin) n = ascii_upper(n);
    // Starts with an empty mapping so entry_locked and the orphan check find an object even before
    // load_settings runs.
    pconf["plugins"] = OJson::object();
  }

  PluginManagerOptions options;

  // Registries.
  mutable std::shared_mutex mu;
  // Upper-cased names make every lookup case-insensitive, while info.name keeps the registered
  // spelling.
  std::map<std::string, PluginClass> plugins;  // upper-case name -> class
  // Event to upper-case plugin names, kept in descending priority so dispatch can walk the list in
  // order.
  std::map<Event, std::vector<std::string>> listening;
  // One live instance per upper-case name; shared so that emit_event can keep an instance alive
  // after it is replaced or removed.
  std::map<std::string, std::shared_ptr<Plugin>> instances;
  // The parsed plugins.json; its entries are keyed by info.name as registered, not upper-cased.
  OJson pconf;

  // Serialises loading and the management operations; guards `loaded`.
  std::mutex ops_mu;
  std::map<std::string, void*> loaded;  // plugin folder -> library handle (never closed)

  // The library load in progress (registrar state).
  mutable std::mutex reg_mu;
  // current_path and loading_thread are set only while load_folder runs a library's registration
  // function; pending collects what that run registers.
  std::string current_path;
  std::thread::id loading_thread;
  std::vector<PluginClass> pending;

  // Serialises rewrites of the configuration files.
  std::mutex config_file_mu;

  // ---- registrar -------------------------------------------------------------------------

  bool register_plugin(const PluginInfo& info, PluginFactory factory) override {
    // Accepted classes only go to pending; load_folder moves them into plugins after the
    // registration function returns without throwing. Logging happens after reg_mu is released.
    PluginInfo copy = info;
    bool loading = false;
    const bool complete = !info.name.empty() && factory != nullptr;
    {
      std::lock_guard lock(reg_mu);
      // A call from any other thread, or outside a load, is refused even while a load is running.
      loading = !current_path.empty() && loading_thread == std::this_thread::get_id();
      if (loading && complete) {
        copy.path = current_path;
        // namecn defaults to the name when the plugin leaves it empty.
        if (copy.namecn.empty()) copy.namecn = copy.name;
        pending.push_back(PluginClass{copy, factory});
      }
    }
    if (!loading) {
      LOG_WARNING("Plugin path not set");
      return false;
    }
    if (!complete) {
      LOG_WARNING(
          "[PluginManager] A plugin without a name or a factory was registered, ignoring it");
      return false;
    }
    LOG_DEBUG("Plugin {}_v{} registered, path={}", copy.name, copy.version, copy.path);
    return true;
  }

  std::string plugin_path() const override {
    std::lock_guard lock(reg_mu);
    // Empty for any thread other than the one running the current load.
    return loading_thread == std::this_thread::get_id() ? current_path : std::string();
  }

  // ---- host ------------------------------------------------------------------------------

  bool load_plugin_config(const PluginInfo& info, json& out) override {
    // The store is asked first; otherwise the plugin's own config.json is read, must be a JSON
    // object, and is passed to write_plugin_config before being returned.
    if (auto stored = kiv::pconf(info.name)) {
      out = std::move(*stored);
      return true;
    }
    if (info.path.empty()) return false;
    fs::path file = fs::path(info.path) / kConfigFile;
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    auto text = read_file(file);
    if (!text) {
      LOG_WARNING("[PluginManager] Cannot read {}: {}", file.string(), text.error().message);
      return false;
    }
    // Parses without exceptions: bad JSON yields a discarded value, checked next.
    json config = json::parse(*text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
      LOG_WARNING("[PluginManager] {} is not a JSON object, ignoring it", file.string());
      return false;
    }
    write_plugin_config(json{{info.name, config}});
    out = std::move(config);
    return true;
  }

  void save_plugin_config(const PluginInfo& info, const json& config) override {
    // The store is updated first; then, under config_file_mu, the shared config.json and the
    // plugin's own config.json are rewritten only if they already exist, so neither file is
    // created here. Failures are only logged.
    write_plugin_config(json{{info.name, config}});
    std::lock_guard lock(config_file_mu);
    std::error_code ec;
    fs::path shared = options.source_dir / kConfigFile;
    if (fs::exists(shared, ec)) {
      if (auto r = rewrite_shared_config(shared, info.name); !r) {
        LOG_WARNING("save plugin config failed: {}", r.error().message);
      }
    }
    if (!info.path.empty()) {
      fs::path own = fs::path(info.path) / kConfigFile;
      if (fs::exists(own, ec)) {
        if (auto r = write_json_atomic(own, config, 4); !r) {
          LOG_WARNING("save plugin config failed: {}", r.error().message);
        }
      }
    }
  }

  // The shared file keeps its entries and their order; each takes the store's current value,
  // and the saving plugin is added when the file did not have it.
  Result<void> rewrite_shared_config(const fs::path& shared, const std::string& name) {
    auto text = read_file(shared);
    if (!text) return fail(text.error());
    // Read as ordered_json so entries are written back in the order the file had them.
    OJson doc = OJson::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return fail(ErrorCode::kInvalidArgument, shared.string() + " is not a JSON object");
    }
    bool present = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Key matching ignores ASCII case, so a "Foo" entry counts as present for a plugin named
      // "FOO".
      if (ascii_lower(it.key()) == ascii_lower(name)) present = true;
      // The dump with replacement and reparse turns the store's json into ordered_json, replacing
      // invalid UTF-8 instead of throwing.
      if (auto stored = kiv::pconf(it.key()))
        *it = OJson::parse(stored->dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (!present) {
      // A missing plugin is appended under its lower-cased name, and only when the store holds a
      // value for it.
      if (auto stored = kiv::pconf(name))
        doc[ascii_lower(name)] =
            OJson::parse(stored->dump(-1, ' ', false, json::error_handler_t::replace));
    }
    // Written atomically, so a failed write leaves the previous file in place.
    return write_json_atomic(shared, doc, 4);
  }

  // ---- plugins.json ----------------------------------------------------------------------

  fs::path data_file() const { return options.data_dir / kPluginsFile; }

  void save_pconf() {
    OJson doc;
    {
      // Copied under a shared lock so sorting and the file write happen without holding mu.
      std::shared_lock lock(mu);
      doc = pconf;
    }
    doc = sorted_for_writing(std::move(doc));
    std::error_code ec;
    // The directory error is ignored; a failure shows up as the write error logged below.
    fs::create_directories(options.data_dir, ec);
    if (auto r = write_json_atomic(data_file(), doc, 4); !r) {
      LOG_ERROR("[PluginManager] Cannot save {}: {}", data_file().string(), r.error().message);
    }
  }

  void load_settings() {
    fs::path source_file = options.source_dir / kPluginsFile;
    // The data-dir copy wins; the source-dir copy is read only when it is a different file; with
    // neither usable the settings start empty.
    std::optional<OJson> doc = read_plugins_json(data_file());
    bool from_data = doc.has_value();
    if (!doc && source_file != data_file()) doc = read_plugins_json(source_file);
    if (!doc) doc = OJson{{"plugins", OJson::object()}};
    {
      std::unique_lock lock(mu);
      pconf = std::move(*doc);
    }
    // Whenever the settings did not come from the data dir they are written there, so the first
    // start seeds it from the source copy, and an unusable data-dir file is replaced.
    if (!from_data) save_pconf();
  }

  // The class's entry, created from the class when missing. Call with mu held exclusively.
  OJson& entry_locked(const PluginClass& cls) {
    // Keyed by the registered spelling; a new entry takes the class's default enabled flag and
    // priority.
    OJson& entries = pconf["plugins"];
    if (!entries.contains(cls.info.name)) {
      entries[cls.info.name] =
          OJson{{"enabled", cls.info.enabled}, {"priority", cls.info.priority}};
    }
    return entries[cls.info.name];
  }

  // ---- ordering --------------------------------------------------------------------------

  // Call with mu held.
  std::vector<std::string> ordered_names_locked() const {
    std::vector<std::string> names;
    for (const auto& [name, cls] : plugins) names.push_back(name);
    // Descending priority, ties by upper-case name descending: A(5), B(0), C(0) gives A, C, B.
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      int pa = plugins.at(a).info.priority, pb = plugins.at(b).info.priority;
      if (pa != pb) return pa > pb;
      return a > b;
    });
    return names;
  }

  // Call with mu held exclusively.
  void resort_listeners_locked() {
    // Names that are no longer registered sort last; stable_sort keeps the existing order among
    // equal priorities.
    auto prio = [&](const std::string& name) {
      auto it = plugins.find(name);
      return it == plugins.end() ? INT_MIN : it->second.info.priority;
    };
    for (auto& [event, names] : listening) {
      std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return prio(a) > prio(b);
      });
    }
  }

  // Puts the name after every listener of the same or a higher priority, so that dispatch
  // never sees a list out of order. Call with mu held exclusively.
  void subscribe_locked(Event event, const std::string& name) {
    auto& names = listening[event];
    // A name already listed is left where it is, so a duplicate subscription never changes the
    // order.
    if (std::find(names.begin(), names.end(), name) != names.end()) return;
    const int own = plugins.count(name) != 0 ? plugins.at(name).info.priority : INT_MIN;
    // The first listener with strictly lower priority: for priorities [5, 3, 3, 1], a new 3 goes
    // before the 1, after both existing 3s.
    auto pos = std::find_if(names.begin(), names.end(), [&](const std::string& other) {
      auto it = plugins.find(other);
      return (it == plugins.end() ? INT_MIN : it->second.info.priority) < own;
    });
    names.insert(pos, name);
  }

  void unsubscribe_locked(const std::string& name) {
    for (auto& [event, names] : listening) {
      // Removes the name from every event; lists left empty stay in the map.
      names.erase(std::remove(names.begin(), names.end(), name), names.end());
    }
  }

  // ---- scanning --------------------------------------------------------------------------

  // Loads one plugin folder's library and files what it registered. Call with ops_mu held.
  // Answers the registered classes.
  std::vector<PluginClass> load_folder(const fs::path& folder) {
    // Keyed by the full folder path, so a second call for the same folder returns nothing and
    // registers nothing again.
    const std::string key = folder.string();
    const std::string label = folder.filename().string();
    if (loaded.count(key) != 0) {
      LOG_DEBUG("[PluginManager] {} is already loaded; code changes take effect after a restart",
                key);
      return {};
    }
    fs::path library = folder / kPluginLibraryName;
    ::dlerror();
    // RTLD_NOW resolves every symbol now, so unresolved ones fail here rather than on a later
    // call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* err = ::dlerror();
      LOG_WARNING("Failed to import plugin {}: {}", label, err ? err : "cannot load the library");
      return {};
    }
    ::dlerror();
    void* symbol = ::dlsym(handle, kPluginRegisterSymbol);
    if (symbol == nullptr) {
      const char* err = ::dlerror();
      std::string why = err ? err : fmt::format("{} is not exported", kPluginRegisterSymbol);
      LOG_WARNING("Failed to import plugin {}: {}", label, why);
      // Nothing of it was used: its registration function never ran.
      ::dlclose(handle);
      return {};
    }
    // The library stays loaded whatever happens next: its registration may have kept pointers.
    loaded[key] = handle;
    auto fn = reinterpret_cast<PluginRegisterFn>(symbol);
    {
      std::lock_guard lock(reg_mu);
      // Registrar state is set before the call so register_plugin accepts registrations from this
      // thread only.
      current_path = key;
      loading_thread = std::this_thread::get_id();
      pending.clear();
    }
    std::string error;
    try {
      fn(*this);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    std::vector<PluginClass> registered;
    {
      std::lock_guard lock(reg_mu);
      // The registrar state is reset even when the function threw; in that case everything it
      // registered is discarded, but the library stays in `loaded`.
      registered.swap(pending);
      current_path.clear();
      loading_thread = std::thread::id();
    }
    if (!error.empty()) {
      LOG_WARNING("Failed to import plugin {}: {}", label, error);
      return {};
    }
    std::unique_lock lock(mu);
    // A later folder registering the same upper-case name replaces the earlier class; folders are
    // loaded in sorted order, so the last one by path wins.
    for (const auto& cls : registered) plugins[ascii_upper(cls.info.name)] = cls;
    return registered;
  }

  std::vector<PluginInfo> scan_locked() {
    // Names known before the scan, so only names new to this scan are reported.
    std::set<std::string> before;
    {
      std::shared_lock lock(mu);
      for (const auto& [name, cls] : plugins) before.insert(name);
    }
    std::vector<fs::path> folders;
    std::error_code ec;
    // A listing error ends the loop quietly; only subfolders holding the library file are loaded.
    for (fs::directory_iterator it(options.source_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && fs::is_regular_file(it->path() / kPluginLibraryName, e2)) {
        folders.push_back(it->path());
      }
    }
    // Sorted so load order, and with it which duplicate wins, does not depend on directory order.
    std::sort(folders.begin(), folders.end());
    std::vector<PluginInfo> fresh;
    std::set<std::string> fresh_names;
    for (const auto& folder : folders) {
      for (const auto& cls : load_folder(folder)) {
        std::string name = ascii_upper(cls.info.name);
        // Each new name is reported once, even if several folders register it.
        if (before.count(name) == 0 && fresh_names.insert(name).second) fresh.push_back(cls.info);
      }
    }
    std::vector<std::string> added;
    {
      std::unique_lock lock(mu);
      OJson& entries = pconf["plugins"];
      // For classes with an entry, the stored flag and the clamped priority override the
      // registered values; classes without one get an entry from their defaults.
      for (auto& [name, cls] : plugins) {
        if (!entries.contains(cls.info.name)) {
          added.push_back(cls.info.name);
          entry_locked(cls);
          continue;
        }
        const OJson& entry = entries[cls.info.name];
        if (entry.contains("enabled") && entry["enabled"].is_boolean()) {
          cls.info.enabled = entry["enabled"].get<bool>();
        }
        cls.info.priority = clamp_priority(entry_priority(entry));
      }
      // Priorities may have changed, so every listener list is reordered.
      resort_listeners_locked();
    }
    for (const auto& name : added) {
      LOG_INFO("Plugin {} not found in pconfig, adding to pconfig...", name);
    }
    // The file is rewritten only when entries were added.
    if (!added.empty()) save_pconf();
    for (auto& info : fresh) {
      std::shared_lock lock(mu);
      auto it = plugins.find(ascii_upper(info.name));
      // The reported infos are refreshed so they show the settings applied above.
      if (it != plugins.end()) info = it->second.info;
    }
    return fresh;
  }

  void merge_shared_config() {
    // The whole shared object goes to write_plugin_config; a missing file is silent, a bad one is
    // logged and skipped.
    fs::path file = options.source_dir / kConfigFile;
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    auto text = read_file(file);
    if (!text) {
      LOG_ERROR("[PluginManager] Failed to load {}: {}", file.string(), text.error().message);
      return;
    }
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      LOG_ERROR("[PluginManager] Failed to load {}: not a JSON object", file.string());
      return;
    }
    std::vector<std::string> names;
    for (auto it = doc.begin(); it != doc.end(); ++it) names.push_back(it.key());
    write_plugin_config(doc);
    LOG_INFO("load all config from {}: {}", file.string(), join(names));
  }

  // ---- activation ------------------------------------------------------------------------

  // Sets enabled false in the class and its entry and saves. Call with ops_mu held.
  void disable_and_save(const std::string& name) {
    bool changed = false;
    {
      std::unique_lock lock(mu);
      auto it = plugins.find(name);
      // An unknown name is a no-op, and the file is saved only when something changed.
      if (it == plugins.end()) return;
      OJson& entry = entry_locked(it->second);
      // True when the class was enabled or its entry's flag is anything other than false,
      // including a non-boolean value.
      changed = it->second.info.enabled || entry["enabled"] != false;
      it->second.info.enabled = false;
      entry["enabled"] = false;
    }
    if (changed) save_pconf();
  }

  std::vector<std::string> activate_locked() {
    std::vector<PluginClass> jobs;
    {
      // Jobs are copied under a shared lock so factories run without mu held.
      std::shared_lock lock(mu);
      for (const auto& name : ordered_names_locked()) {
        const PluginClass& cls = plugins.at(name);
        if (!cls.info.enabled) continue;
        // The command plugin keeps an existing instance; every other enabled class gets a fresh
        // instance on each call, and disabled ones keep any instance they had.
        if (name == options.command_plugin && instances.count(name) != 0) continue;
        jobs.push_back(cls);
      }
    }
    std::vector<std::string> failed;
    for (const auto& job : jobs) {
      const std::string name = ascii_upper(job.info.name);
      std::unique_ptr<Plugin> built;
      std::string error;
      try {
        // A factory that throws or returns null is logged, disabled and persisted, and its
        // upper-case name goes into the returned list.
        built = job.factory(job.info, *this);
        if (!built) error = "the plugin factory built nothing";
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown error";
      }
      if (!built) {
        LOG_WARNING("Failed to init {}, diabled. {}", name, error);
        disable_and_save(name);
        failed.push_back(name);
        continue;
      }
      std::shared_ptr<Plugin> fresh(std::move(built));
      std::shared_ptr<Plugin> old;  // released after the lock, so its destructor runs outside
      std::unique_lock lock(mu);
      auto it = instances.find(name);
      if (it != instances.end()) {
        old = std::move(it->second);
        // The old handlers are cleared and fresh ones subscribed; events the old instance had but
        // the fresh one lacks stay listed, and emit_event skips them for lack of a handler.
        old->handlers.clear();
      }
      // `old` was declared before `lock`, so the lock is released before `old` is destroyed at the
      // end of the iteration.
      instances[name] = fresh;
      for (const auto& [event, handler] : fresh->handlers) subscribe_locked(event, name);
    }
    {
      std::unique_lock lock(mu);
      // Reordered once more after all insertions.
      resort_listeners_locked();
    }
    return failed;
  }
};

PluginManager::PluginManager(PluginManagerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PluginManager::~PluginManager() = default;

// Both interfaces are the same Impl object.
PluginRegistrar& PluginManager::registrar() { return *impl_; }
PluginHost& PluginManager::host() { return *impl_; }
const std::filesystem::path& PluginManager::source_dir() const { return impl_->options.source_dir; }
const std::filesystem::path& PluginManager::data_dir() const { return impl_->options.data_dir; }

void PluginManager::load_plugins() {
  std::lock_guard ops(impl_->ops_mu);
  // Settings come before the scan so it applies stored flags and priorities; the shared config is
  // merged after, and activation runs last.
  impl_->load_settings();
  impl_->scan_locked();
  impl_->merge_shared_config();

  std::vector<std::string> orphans;
  std::vector<std::string> switched_off;
  {
    std::unique_lock lock(impl_->mu);
    const OJson& entries = impl_->pconf["plugins"];
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // Orphan entries are only reported; they stay in the settings and in the file.
      if (impl_->plugins.count(ascii_upper(it.key())) == 0) orphans.push_back(it.key());
    }
    // Only the exact value "1" switches the desktop list off.
    if (process_env().get_or_empty("KIV_DESKTOP") == "1") {
      for (const auto& name : impl_->options.desktop_disabled) {
        auto it = impl_->plugins.find(name);
        if (it == impl_->plugins.end() || !it->second.info.enabled) continue;
        it->second.info.enabled = false;  // in memory only: the stored setting stays
        switched_off.push_back(name);
      }
    }
  }
  for (const auto& name : orphans)
    LOG_ERROR("Plugin {} not found, but found in plugins.json", name);
  for (const auto& name : switched_off) {
    LOG_INFO("[desktop] plugin {} disabled (not needed in desktop client)", name);
  }
  impl_->activate_locked();
}

std::vector<PluginInfo> PluginManager::scan_plugins() {
  std::lock_guard ops(impl_->ops_mu);
  // Newly found classes are filed and given entries but not activated; the result lists only names
  // new to this scan.
  return impl_->scan_locked();
}

std::vector<std::string> PluginManager::activate_plugins() {
  std::lock_guard ops(impl_->ops_mu);
  return impl_->activate_locked();
}

Result<void> PluginManager::emit_event(EventContext& context) const {
  struct Step {
    std::string name;
    std::shared_ptr<Plugin> plugin;  // keeps the object alive while its handler runs
    EventHandler handler;
  };
  std::vector<Step> steps;
  {
    std::shared_lock lock(impl_->mu);
    auto listeners = impl_->listening.find(context.event);
    // No subscription list for the event means success with no handler run.
    if (listeners == impl_->listening.end()) return {};
    for (const auto& name : listeners->second) {
      auto cls = impl_->plugins.find(name);
      // Disabled plugins stay subscribed but are skipped here.
      if (cls == impl_->plugins.end() || !cls->second.info.enabled) continue;
      auto inst = impl_->instances.find(name);
      if (inst == impl_->instances.end() || !inst->second) continue;
      auto handler = inst->second->handlers.find(context.event);
      if (handler == inst->second->handlers.end() || !handler->second) continue;
      steps.push_back(Step{name, inst->second, handler->second});
    }
  }
  const std::string_view event = event_name(context.event);
  for (auto& step : steps) {
    // Checked before each handler, so a context whose action is not CONTINUE on entry runs no
    // handler at all.
    if (context.action != EventAction::CONTINUE) break;
    LOG_DEBUG("Plugin {} triggered by event {}", step.name, event);
    try {
      step.handler(context);
    } catch (const std::exception& e) {
      // The first handler that throws ends dispatch with an error, and later handlers do not run.
      return fail(ErrorCode::kInternal,
                  fmt::format("Plugin {} failed on event {}: {}", step.name, event, e.what()));
    } catch (...) {
      return fail(ErrorCode::kInternal,
                  fmt::format("Plugin {} failed on event {}: unknown error", step.name, event));
    }
    // The breaking plugin's name is recorded in the context; the check at the top of the loop then
    // stops dispatch.
    if (context.is_break()) {
      context[kBreakedBy] = step.name;
      LOG_DEBUG("Plugin {} breaked event {}", step.name, event);
    }
  }
  return {};
}

bool PluginManager::set_plugin_priority(std::string_view name, int priority) {
  std::lock_guard ops(impl_->ops_mu);
  const std::string key = ascii_upper(name);
  {
    std::unique_lock lock(impl_->mu);
    auto it = impl_->plugins.find(key);
    // Unknown names give false; an unchanged priority gives true without saving.
    if (it == impl_->plugins.end()) return false;
    if (it->second.info.priority == priority) return true;
    it->second.info.priority = priority;
    impl_->entry_locked(it->second)["priority"] = priority;
    // Listener lists are reordered at once, so the next emit_event uses the new priority.
    impl_->resort_listeners_locked();
  }
  impl_->save_pconf();
  return true;
}

PluginOpResult PluginManager::enable_plugin(std::string_view name) {
  std::lock_guard ops(impl_->ops_mu);
  const std::string key = ascii_upper(name);
  {
    std::unique_lock lock(impl_->mu);
    auto it = impl_->plugins.find(key);
    if (it == impl_->plugins.end()) return {false, "插件不存在"};
    if (it->second.info.enabled) return {true, "插件已开启"};
    it->second.info.enabled = true;
    impl_->entry_locked(it->second)["enabled"] = true;
  }
  impl_->save_pconf();
  // Activation rebuilds every enabled plugin, not only this one; failure is recognised by the key
  // in the returned list.
  auto failed = impl_->activate_locked();
  if (std::find(failed.begin(), failed.end(), key) != failed.end()) {
    return {false, "插件开启失败"};
  }
  return {true, "插件已开启"};
}

bool PluginManager::disable_plugin(std::string_view name) {
  std::lock_guard ops(impl_->ops_mu);
  const std::string key = ascii_upper(name);
  bool changed = false;
  {
    std::unique_lock lock(impl_->mu);
    auto it = impl_->plugins.find(key);
    if (it == impl_->plugins.end()) return false;
    // The instance and its subscriptions stay; emit_event skips the plugin while its flag is
    // false.
    if (it->second.info.enabled) {
      it->second.info.enabled = false;
      impl_->entry_locked(it->second)["enabled"] = false;
      changed = true;
    }
  }
  if (changed) impl_->save_pconf();
  return true;
}

bool PluginManager::reload_plugin(std::string_view name) {
  std::lock_guard ops(impl_->ops_mu);
  const std::string key = ascii_upper(name);
  std::shared_ptr<Plugin> old;
  {
    std::unique_lock lock(impl_->mu);
    auto it = impl_->instances.find(key);
    // Only a plugin with an instance can be reloaded; the library is not loaded again, the same
    // factory builds the new instance.
    if (it == impl_->instances.end()) return false;
    impl_->unsubscribe_locked(key);
    old = std::move(it->second);
    if (old) old->handlers.clear();
    impl_->instances.erase(it);
  }
  // The old instance is released before activation, so its destructor runs before the replacement
  // is built, unless emit_event still holds a copy.
  old.reset();
  impl_->activate_locked();
  return true;
}

PluginOpResult PluginManager::install_plugin(std::string_view repo) {
  // Held across the clone: a scan must never load a library git is still writing.
  std::lock_guard ops(impl_->ops_mu);
  if (auto git = check_git(); !git) {
    LOG_ERROR("Failed to install plugin, {}", git.error().message);
    return {false, "无法运行git命令，安装插件失败"};
  }
  std::string url(repo);
  std::optional<std::string> folder = repo_folder_name(url);
  // An address of no accepted form is looked up as a key in source.json's "repo" mapping, whose
  // "url" must then pass the same check.
  if (!folder) {
    fs::path source = impl_->options.source_dir / kSourceFile;
    auto text = read_file(source);
    // Parsed without exceptions; a read failure leaves an empty json so the checks below report
    // it.
    json doc = text ? json::parse(*text, nullptr, false) : json();
    std::string problem;
    if (!text) {
      problem = text.error().message;
    } else if (doc.is_discarded() || !doc.is_object() || !doc.contains("repo") ||
               !doc["repo"].is_object()) {
      problem = source.string() + " has no \"repo\" mapping";
    }
    if (!problem.empty()) {
      LOG_ERROR("Failed to install plugin, {}", problem);
      return {false, "安装插件失败，请检查仓库地址是否正确"};
    }
    const json& repos = doc["repo"];
    auto it = repos.find(url);
    if (it == repos.end()) return {false, "安装插件失败，仓库地址不合法"};
    if (!it->is_object() || !it->contains("url") || !(*it)["url"].is_string()) {
      LOG_ERROR("Failed to install plugin, {} has no url for {}", source.string(), url);
      return {false, "安装插件失败，请检查仓库地址是否正确"};
    }
    url = (*it)["url"].get<std::string>();
    folder = repo_folder_name(url);
    if (!folder) return {false, "安装插件失败，source中的仓库地址不合法"};
  }
  fs::path dest = impl_->options.source_dir / *folder;
  LOG_INFO("clone git repo: {}", url);
  // "--" ends git's options, so the address and destination are taken as arguments only.
  auto cloned = run_git({"clone", "--", url, dest.string()}, kGitTimeout);
  if (!cloned) {
    LOG_ERROR("Failed to install plugin, {}", cloned.error().message);
    return {false, "安装插件失败，" + cloned.error().message};
  }
  install_folder_requirements(dest);
  // The clone is not loaded here; a scan or restart picks it up.
  return {true, "安装插件成功，请使用 #scanp 命令扫描插件或重启程序，开启前请检查插件是否需要配置"};
}

PluginOpResult PluginManager::update_plugin(std::string_view name) {
  std::lock_guard ops(impl_->ops_mu);
  if (auto git = check_git(); !git) {
    LOG_ERROR("Failed to update plugin, {}", git.error().message);
    return {false, "无法运行git命令，更新插件失败"};
  }
  const std::string key = ascii_upper(name);
  std::string path;
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->plugins.find(key);
    if (it == impl_->plugins.end()) return {false, "插件不存在"};
    path = it->second.info.path;
  }
  const auto& builtin = impl_->options.builtin;
  // The built-in names were upper-cased in the constructor, so they compare with the key; note git
  // is checked before the name is looked up.
  if (std::find(builtin.begin(), builtin.end(), key) != builtin.end()) {
    return {false, "预置插件无法更新，请更新主程序仓库"};
  }
  // Fast-forward only, in the plugin's own folder; the loaded library is not replaced, so the new
  // code needs a restart.
  auto pulled = run_git({"-C", path, "pull", "--ff-only", "origin"}, kGitTimeout);
  if (!pulled) {
    LOG_ERROR("Failed to update plugin, {}", pulled.error().message);
    return {false, "更新插件失败，" + pulled.error().message};
  }
  install_folder_requirements(path);
  return {true, "更新插件成功，请重新运行程序"};
}

PluginOpResult PluginManager::uninstall_plugin(std::string_view name) {
  std::lock_guard ops(impl_->ops_mu);
  const std::string key = ascii_upper(name);
  std::string path;
  std::string raw_name;
  bool has_instance = false;
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->plugins.find(key);
    if (it == impl_->plugins.end()) return {false, "插件不存在"};
    path = it->second.info.path;
    raw_name = it->second.info.name;
    has_instance = impl_->instances.count(key) != 0;
  }
  // Only a plugin with an instance is disabled and saved before deletion.
  if (has_instance) impl_->disable_and_save(key);
  // Only a folder directly inside the plugins folder is ever deleted.
  fs::path folder(path);
  std::string error;
  // info.path comes from iterating the normalised source_dir, so a folder loaded from it compares
  // equal to its parent here.
  if (path.empty() || folder.parent_path() != impl_->options.source_dir) {
    error = fmt::format("{} is not a folder of {}", path, impl_->options.source_dir.string());
  } else {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) error = ec.message();
  }
  // On failure the plugin stays registered, disabled if it had an instance.
  if (!error.empty()) {
    LOG_ERROR("Failed to uninstall plugin, {}", error);
    return {false, "卸载插件失败，请手动删除文件夹完成卸载，" + error};
  }
  std::shared_ptr<Plugin> old;
  {
    std::unique_lock lock(impl_->mu);
    impl_->unsubscribe_locked(key);
    impl_->plugins.erase(key);
    // The entry is erased by the registered spelling, the key the settings use.
    impl_->pconf["plugins"].erase(raw_name);
    auto it = impl_->instances.find(key);
    if (it != impl_->instances.end()) {
      old = std::move(it->second);
      if (old) old->handlers.clear();
      impl_->instances.erase(it);
    }
  }
  // Released outside mu, so the instance's destructor runs without the lock unless emit_event
  // still holds a copy.
  old.reset();
  // The library stays mapped (and stays in `loaded`): the loader would hand back the old code for
  // a reinstalled plugin at the same path, so new code takes effect only after a restart.
  impl_->save_pconf();
  return {true, "卸载插件成功"};
}

std::vector<PluginInfo> PluginManager::list_plugins() const {
  std::shared_lock lock(impl_->mu);
  std::vector<PluginInfo> out;
  for (const auto& name : impl_->ordered_names_locked())
    out.push_back(impl_->plugins.at(name).info);
  return out;
}

std::shared_ptr<Plugin> PluginManager::find_instance(std::string_view name) const {
  std::shared_lock lock(impl_->mu);
  // Lookup ignores ASCII case; unknown names give nullptr.
  auto it = impl_->instances.find(ascii_upper(name));
  return it == impl_->instances.end() ? nullptr : it->second;
}

std::vector<std::string> PluginManager::listening_plugins(Event event) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->listening.find(event);
  // A copy, so the caller can read it without holding mu.
  return it == impl_->listening.end() ? std::vector<std::string>{} : it->second;
}

PluginManager& get_plugin_manager() {
  // Built with default options on first call; C++ makes that initialisation thread-safe.
  static NoDestructor<PluginManager> manager;
  return *manager;
}

}  // namespace kiv
