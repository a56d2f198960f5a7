/*
 * Holds the configuration as immutable JSON snapshots. Each write copies the current object,
 * changes one key, gives the copy a fresh process-wide stamp and swaps it in under write_mu_;
 * readers use a per-thread cache that is refreshed only when the stamp changes. The typed getters
 * coerce stored values leniently and fall back to the caller's default. A separate per-user map,
 * guarded by user_mu_, is loaded from and saved to the appdata folder. conf() returns the
 * installed configuration, which is never freed, and the credentials of the current configuration
 * are published whenever it changes.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "common/atomic_write.h"
#include "common/environment.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/secrets.h"
#include "common/text_util.h"
#include "config/config_loader.h"

namespace kiv {

struct Config::Snapshot {
  Json data;
  // Unique across every Config; view() compares it with the thread's cached stamp to tell whether
  // its pointer is stale.
  uint64_t stamp;
};

namespace {

// Starts at 1, so no snapshot matches the cache's initial stamp of 0, and each thread's first
// view() loads.
std::atomic<uint64_t> g_next_stamp{1};

// Each thread keeps the snapshot it last read; it re-reads the shared pointer (under the writers'
// mutex) only when the stamp says a newer snapshot was installed. Stamps are unique across all
// Config objects, so one cache slot serves any of them.
struct ReadCache {
  uint64_t stamp = 0;
  // Keeps the cached snapshot alive after a writer replaces current_. It is type-erased, so one
  // slot fits any Config.
  std::shared_ptr<const void> keep;
  const Json* data = nullptr;
};
thread_local ReadCache t_cache;

}  // namespace

Config::Config() : Config(Json::object()) {}

Config::Config(const Json& data) {
  auto snap = std::make_shared<Snapshot>();
  // A non-object is replaced by an empty object, so every lookup below can call find on an object.
  snap->data = data.is_object() ? data : Json::object();
  snap->stamp = g_next_stamp.fetch_add(1);
  stamp_.store(snap->stamp, std::memory_order_release);
  current_ = std::move(snap);
  user_datas_ = std::make_unique<Json>(Json::object());
}

Config::~Config() = default;

// Lock-free while the thread's cached stamp matches. The returned reference lasts only until this
// thread next refreshes its cache, for this or any other Config, so callers use it right away.
const Json& Config::view() const {
  uint64_t stamp = stamp_.load(std::memory_order_acquire);
  if (t_cache.stamp != stamp) {
    std::lock_guard lock(write_mu_);
    t_cache.keep = current_;
    t_cache.data = &current_->data;
    // Copies the stamp from current_ rather than the loaded value, since a writer may have
    // installed a newer snapshot between the load and the lock.
    t_cache.stamp = current_->stamp;
  }
  return *t_cache.data;
}

std::optional<Json> Config::get(std::string_view key) const {
  const Json& data = view();
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  // Returns a copy; a key holding null still counts as present.
  return *it;
}

Json Config::get(std::string_view key, const Json& def) const {
  const Json& data = view();
  auto it = data.find(key);
  return it == data.end() ? def : *it;
}

bool Config::contains(std::string_view key) const { return view().contains(key); }

// Booleans render as "True" or "False", null as "", and other non-strings as their JSON text, e.g.
// 3 becomes "3" and [1] becomes "[1]".
std::string Config::get_string(std::string_view key, std::string_view def) const {
  const Json& data = view();
  auto it = data.find(key);
  if (it == data.end()) return std::string(def);
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return "";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump();
}

bool Config::get_bool(std::string_view key, bool def) const {
  const Json& data = view();
  auto it = data.find(key);
  if (it == data.end()) return def;
  if (it->is_boolean()) return it->get<bool>();
  // Any nonzero number is true, including 0.5.
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    auto v = ascii_lower(trim_ascii(it->get<std::string>()));
    // Strings are compared after ASCII trimming and lowercasing; anything else, e.g. "no" or "2",
    // is false.
    return v == "true" || v == "1" || v == "yes" || v == "on";
  }
  if (it->is_null()) return false;
  // Objects and arrays are true when non-empty.
  return !it->empty();
}

int64_t Config::get_int(std::string_view key, int64_t def) const {
  const Json& data = view();
  auto it = data.find(key);
  if (it == data.end()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // Out-of-range and non-finite values have no integer: the caller's default stands.
    double v = it->get<double>();
    // 9.2233720368547758e18 is 2^63, just above INT64_MAX, while -2^63 is still accepted. The cast
    // truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(v) || v >= 9.2233720368547758e18 || v < -9.2233720368547758e18) return def;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? def : static_cast<int64_t>(v);
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    try {
      size_t used = 0;
      std::string s(trim_ascii(it->get<std::string>()));
      // used must reach the end, so "12abc" falls back to the default; overflow and text without
      // digits throw and also fall back.
      int64_t v = std::stoll(s, &used);
      if (used == s.size()) return v;
    } catch (...) {
    }
  }
  return def;
}

double Config::get_double(std::string_view key, double def) const {
  const Json& data = view();
  auto it = data.find(key);
  if (it == data.end()) return def;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      size_t used = 0;
      std::string s(trim_ascii(it->get<std::string>()));
      // Follows get_int's whole-string rule, but stod also accepts forms such as "1e3", "inf" and
      // "nan".
      double v = std::stod(s, &used);
      if (used == s.size()) return v;
    } catch (...) {
    }
  }
  return def;
}

std::shared_ptr<const Json> Config::snapshot() const {
  std::lock_guard lock(write_mu_);
  // Aliasing constructor: the pointer shares ownership of the whole snapshot but points at its
  // data, so the JSON outlives later writes.
  return std::shared_ptr<const Json>(current_, &current_->data);
}

namespace {

// Every text under a credential key of `value` (also inside lists and nested mappings, such as a
// custom provider's or an MCP server's settings), with its key name.
void collect_config_secrets(const Json& value, std::string_view key, bool secret,
                            std::vector<std::pair<std::string, std::string>>* out) {
  // A string is collected only under a credential key. Once a key is secret, everything beneath it
  // is reported under that outer key's name.
  if (value.is_string()) {
    if (secret) out->emplace_back(std::string(key), value.get<std::string>());
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool inner = secret || is_secret_key(it.key());
      // Example: if is_secret_key accepts "token", {"p": {"token": ["a", 1]}} yields the single
      // pair ("token", "a"), and the number is skipped.
      collect_config_secrets(*it, secret ? key : std::string_view(it.key()), inner, out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_config_secrets(item, key, secret, out);
  }
}

void publish_config_secrets_if_current(const Config* config, const Json& data);

}  // namespace

void Config::set(const std::string& key, const Json& value) {
  std::lock_guard lock(write_mu_);
  auto next = std::make_shared<Snapshot>();
  // Every write copies the whole object, so a reader holding the old snapshot never sees a partial
  // change.
  next->data = current_->data;
  next->data[key] = value;
  next->stamp = g_next_stamp.fetch_add(1);
  // current_ is swapped before the stamp is released, so a reader that sees the new stamp and then
  // takes write_mu_ finds a snapshot at least that new.
  current_ = next;
  stamp_.store(next->stamp, std::memory_order_release);
  // Publishes only when this object is the installed configuration; a Config prepared before
  // install publishes nothing here.
  publish_config_secrets_if_current(this, next->data);
}

void Config::erase(std::string_view key) {
  std::lock_guard lock(write_mu_);
  // Erasing an absent key makes no new snapshot, so readers' caches stay valid.
  if (!current_->data.contains(key)) return;
  auto next = std::make_shared<Snapshot>();
  next->data = current_->data;
  next->data.erase(std::string(key));
  next->stamp = g_next_stamp.fetch_add(1);
  current_ = next;
  stamp_.store(next->stamp, std::memory_order_release);
  publish_config_secrets_if_current(this, next->data);
}

Json Config::get_user_data(const std::string& user_id) const {
  std::lock_guard lock(user_mu_);
  auto it = user_datas_->find(user_id);
  // A missing id and a non-object entry both read as an empty object.
  if (it == user_datas_->end() || !it->is_object()) return Json::object();
  return *it;
}

// Non-object data is stored as an empty object, which keeps get_user_data's object rule.
void Config::set_user_data(const std::string& user_id, const Json& data) {
  std::lock_guard lock(user_mu_);
  (*user_datas_)[user_id] = data.is_object() ? data : Json::object();
}

Json Config::user_datas() const {
  std::lock_guard lock(user_mu_);
  // Copies the whole map under the lock; save_user_datas relies on this to write the file without
  // holding user_mu_.
  return *user_datas_;
}

namespace {

std::filesystem::path appdata_dir_of(const Config& config) {
  // An unset appdata_dir yields the data root itself, while an absolute one replaces the root.
  // Creation errors are ignored, and the path is returned either way.
  auto dir = get_data_root() / config.get_string("appdata_dir", "");
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    LOG_INFO("[INIT] data path not exists, create it: {}", dir.string());
    std::filesystem::create_directories(dir, ec);
  }
  return dir;
}

}  // namespace

void Config::load_user_datas() {
  // A missing file is not an error and leaves the current map untouched.
  auto file = appdata_dir_of(*this) / "user_datas";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    LOG_DEBUG("[Config] User datas file not found, ignore.");
    return;
  }
  restrict_secret_file(file);
  auto text = read_file(file);
  // Parsing without exceptions: bad JSON becomes a discarded value rather than a throw.
  Json parsed = text ? Json::parse(*text, nullptr, false) : Json();
  // The lock is taken only after the file is read, so readers are not held during file I/O.
  std::lock_guard lock(user_mu_);
  if (!text || parsed.is_discarded() || !parsed.is_object()) {
    LOG_WARNING("[Config] User datas error: {}",
                text ? std::string("not a JSON object") : text.error().message);
    *user_datas_ = Json::object();
    // The next save would replace every user's stored values with an empty map: set the
    // unreadable file aside first, and never overwrite it when that is impossible.
    auto aside = corrupted_copy_name(file);
    std::filesystem::rename(file, aside, ec);
    if (ec) {
      // Once set, every later save_user_datas on this Config returns without writing.
      user_datas_unsaved_ = true;
      LOG_WARNING("[Config] User datas file kept as it is, saving disabled: {}", ec.message());
    } else {
      LOG_WARNING("[Config] Unreadable user datas moved to {}", aside);
    }
    return;
  }
  *user_datas_ = std::move(parsed);
  LOG_DEBUG("[Config] User datas loaded.");
}

void Config::save_user_datas() const {
  if (user_datas_unsaved_) {
    LOG_INFO("[Config] User datas error: {}", "the stored file could not be read; not replaced");
    return;
  }
  // A set_user_data that runs after this copy is left out of this save.
  Json data = user_datas();
  // Per-user data can hold personal API keys: owner-only.
  auto written = write_json_atomic(appdata_dir_of(*this) / "user_datas", data, 4, false,
                                   WriteOptions{.new_file_mode = 0600});
  if (!written) {
    LOG_INFO("[Config] User datas error: {}", written.error().message);
    return;
  }
  LOG_INFO("[Config] User datas saved.");
}

// ---- the current configuration ---------------------------------------------------------------

namespace {

std::mutex g_install_mu;
// Loaded without a lock by conf() and stored only under g_install_mu.
std::atomic<Config*> g_current{nullptr};

// Every configuration ever installed stays alive: references handed out by conf() before a reload
// must remain valid for the life of the process.
std::vector<std::unique_ptr<Config>>& graveyard() {
  static NoDestructor<std::vector<std::unique_ptr<Config>>> g;
  return *g;
}

// The credentials of the current configuration are masked in every log line and error shown
// (common/secrets.h).
void publish_config_secrets(const Json& data) {
  std::vector<std::pair<std::string, std::string>> values;
  // Starts outside any credential key with an empty name, so only values under credential keys are
  // published.
  collect_config_secrets(data, "", false, &values);
  set_secret_values("config", values);
}

void publish_config_secrets_if_current(const Config* config, const Json& data) {
  if (g_current.load(std::memory_order_acquire) == config) publish_config_secrets(data);
}

}  // namespace

Config& conf() {
  // Double-checked: once a configuration is installed, no lock is needed; the second load under
  // g_install_mu keeps two threads from each creating a default.
  Config* c = g_current.load(std::memory_order_acquire);
  if (c) return *c;
  std::lock_guard lock(g_install_mu);
  c = g_current.load(std::memory_order_acquire);
  if (!c) {
    graveyard().push_back(std::make_unique<Config>());
    c = graveyard().back().get();
    g_current.store(c, std::memory_order_release);
  }
  return *c;
}

// Takes no ownership, so the caller must keep config alive while conf() may return it;
// install_config instead moves its Config into the graveyard.
void reinstall_config(Config& config) {
  std::lock_guard lock(g_install_mu);
  g_current.store(&config, std::memory_order_release);
  publish_config_secrets(*config.snapshot());
}

void install_config(std::unique_ptr<Config> config) {
  std::lock_guard lock(g_install_mu);
  graveyard().push_back(std::move(config));
  g_current.store(graveyard().back().get(), std::memory_order_release);
  publish_config_secrets(*graveyard().back()->snapshot());
}

// ---- roots and files -------------------------------------------------------------------------

std::filesystem::path get_root() {
  std::error_code ec;
  // Uses the folder of the running executable. If /proc/self/exe cannot be read, it uses the
  // working directory, or an empty path if that also fails.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path get_resource_root() { return get_root(); }

std::filesystem::path get_data_root() {
  // An unset or empty KIV_DATA_DIR means the program folder. Otherwise the expanded folder is
  // created if needed and made absolute, with errors ignored.
  auto dir = process_env().get_or_empty("KIV_DATA_DIR");
  if (dir.empty()) return get_root();
  std::filesystem::path p = expand_path(dir);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return std::filesystem::absolute(p, ec);
}

std::filesystem::path get_appdata_dir() { return appdata_dir_of(conf()); }

std::filesystem::path get_config_template_path() {
  auto p = get_resource_root() / "config-template.json";
  std::error_code ec;
  if (std::filesystem::exists(p, ec)) return p;
  // Falls back to a path relative to the working directory; if that is missing too, read_file
  // reports the failure.
  return std::filesystem::path(".") / "config-template.json";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // When the stream fails and errno is 0, ENOENT is reported; the read check below uses EIO.
  if (!in) return fail(errno_error("cannot read " + path.string(), errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(errno_error("cannot read " + path.string(), errno ? errno : EIO));
  std::string text = ss.str();
  // A leading UTF-8 byte-order mark is removed so that JSON parsing does not fail on it.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

Json read_config_template() {
  auto text = read_file(get_config_template_path());
  if (!text) {
    LOG_WARNING("[Config] failed to read config template: {}", text.error().message);
    return Json::object();
  }
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    LOG_WARNING("[Config] failed to read config template: {}", "not a JSON object");
    return Json::object();
  }
  return parsed;
}

std::string get_weixin_credentials_path(std::string_view instance_id) {
  std::string base;
  // The configured path wins, then a file in KIV_DATA_DIR's folder, then a file in the home
  // folder.
  auto configured = conf().get_string("weixin_credentials_path", "");
  if (!configured.empty()) {
    base = expand_path(configured);
  } else if (!process_env().get_or_empty("KIV_DATA_DIR").empty()) {
    base = (get_data_root() / "weixin_credentials.json").string();
  } else {
    base = expand_path("~/.weixin_kiv_credentials.json");
  }
  if (instance_id.empty()) return base;
  std::filesystem::path p(base);
  std::string ext = p.extension().string();
  if (ext.empty()) ext = ".json";
  // Example: base "/d/cred.json" and id "a/b" give "/d/cred.a_b.json"; a base without an extension
  // gains ".json".
  p.replace_extension();
  // Instance ids may come from outside (the cloud console): only letters, digits, "-" and "_"
  // reach the file name, so an id can never lead out of the folder.
  std::string safe_id;
  for (char c : instance_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    // Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own '_'.
    safe_id += plain ? c : '_';
  }
  return p.string() + "." + safe_id + ext;
}

// ---- masking ---------------------------------------------------------------------------------

namespace {

// Every text under the credential key `key` is masked (mask_secret_of: a password whole), also
// inside lists and mappings. Numbers stay: keys such as "agent_max_context_tokens" name a count,
// not a credential.
Json mask_all(std::string_view key, const Json& value) {
  if (value.is_string()) return mask_secret_of(key, value.get<std::string>());
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = mask_all(key, *it);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(mask_all(key, item));
    return out;
  }
  return value;
}

Json mask_value(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A credential key's whole subtree goes through mask_all with that key; other keys recurse,
      // so credentials nested at any depth are masked.
      out[it.key()] = is_secret_key(it.key()) ? mask_all(it.key(), *it) : mask_value(*it);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(mask_value(item));
    return out;
  }
  // Strings under ordinary keys are passed through mask_url_credentials and then scrub_secrets.
  if (value.is_string()) return scrub_secrets(mask_url_credentials(value.get<std::string>()));
  return value;
}

}  // namespace

Json drag_sensitive(const Json& config) { return mask_value(config); }

std::optional<std::string> drag_sensitive_text(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  // Reformats with a four-space indent and ASCII escapes, and replaces invalid UTF-8 instead of
  // throwing; text that is not JSON returns nullopt.
  return mask_value(parsed).dump(4, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// ---- exports ---------------------------------------------------------------------------------

int sync_image_generation_custom_provider_env(const Json& config, bool overwrite) {
  return sync_image_generation_custom_provider_env(config, overwrite, process_env());
}

int sync_image_generation_custom_provider_env(const Json& config, bool overwrite,
                                              Environment& env) {
  static constexpr const char* kVar = "SKILL_IMAGE_GENERATION_CUSTOM_PROVIDER";
  std::string provider;
  if (config.is_object()) {
    auto skills = config.find("skills");
    if (skills != config.end() && skills->is_object()) {
      auto ig = skills->find("image-generation");
      if (ig != skills->end() && ig->is_object()) {
        auto p = ig->find("provider");
        if (p != ig->end() && p->is_string()) provider = p->get<std::string>();
      }
    }
  }
  const Json* found = nullptr;
  // Only a provider written as "custom:<id>" is exported. Example: "custom:abc" takes the first
  // custom_providers entry whose id equals the string "abc", so a numeric id never matches.
  if (provider.rfind("custom:", 0) == 0) {
    std::string id = provider.substr(7);
    auto list = config.find("custom_providers");
    if (list != config.end() && list->is_array()) {
      for (const auto& entry : *list) {
        if (entry.is_object() && entry.contains("id") && entry["id"] == id) {
          found = &entry;
          break;
        }
      }
    }
  }
  if (!found) {
    // With overwrite, a missing provider clears any earlier export; without it, the variable is
    // left alone.
    if (overwrite) env.unset(kVar);
    return 0;
  }
  // Without overwrite, an existing value is kept, so 1 is returned only when the variable is
  // written.
  if (!overwrite && env.contains(kVar)) return 0;
  // ordered_json keeps the fields in the listed order, and absent or null fields are left out.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* field : {"id", "name", "api_key", "api_base", "model"}) {
    auto it = found->find(field);
    if (it != found->end() && !it->is_null()) out[field] = *it;
  }
  env.set(kVar, out.dump(-1, ' ', false, Json::error_handler_t::replace));
  return 1;
}

// ---- plugin configuration --------------------------------------------------------------------

namespace {
std::mutex g_plugin_mu;
Json& plugin_store() {
  static NoDestructor<Json> store(Json::object());
  return *store;
}
}  // namespace

void write_plugin_config(const Json& configs) {
  if (!configs.is_object()) return;
  std::lock_guard lock(g_plugin_mu);
  for (auto it = configs.begin(); it != configs.end(); ++it) {
    // Names are lowercased on write and on read, so lookups ignore ASCII case; a later write of
    // the same name replaces the earlier value whole.
    plugin_store()[ascii_lower(it.key())] = *it;
  }
}

std::optional<Json> pconf(std::string_view name) {
  std::lock_guard lock(g_plugin_mu);
  auto it = plugin_store().find(ascii_lower(name));
  if (it == plugin_store().end()) return std::nullopt;
  // Returns a copy, so the caller holds no reference into the store once the lock is released.
  return *it;
}

}  // namespace kiv
