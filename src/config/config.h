// The live configuration: every setting of the service, read through conf() at the moment of use.
//
// A Config is a mapping from text keys to JSON values. It keeps no table defaults: a missing key
// yields the caller's default, a key stored as null yields null. Reads take no lock: the mapping
// is an immutable snapshot, and each write installs a new snapshot with one key replaced whole
// (copy on write; writes are rare: console saves and reloads). Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

using Json = nlohmann::json;

class Config {
 public:
  Config();
  // `data` must be a JSON object; anything else gives an empty configuration.
  explicit Config(const Json& data);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The value under `key`; nullopt when absent.
  std::optional<Json> get(std::string_view key) const;
  // The value under `key`, or `def` when absent (a stored null is returned as null).
  Json get(std::string_view key, const Json& def) const;
  bool contains(std::string_view key) const;

  // Typed reads. Absent -> def. A stored value of another type is converted the forgiving way:
  // get_string gives a number or boolean in its text form ("True"/"False"), null as "";
  // get_bool reads "true"/"1"/"yes"/"on" (any case) as true and other texts as false, numbers as
  // non-zero, null as false; get_int/get_double parse numeric texts and fall back to def.
  std::string get_string(std::string_view key, std::string_view def = "") const;
  bool get_bool(std::string_view key, bool def) const;
  int64_t get_int(std::string_view key, int64_t def) const;
  double get_double(std::string_view key, double def) const;

  // The whole mapping as one immutable snapshot; stays valid while held.
  std::shared_ptr<const Json> snapshot() const;

  // Replaces (or adds) one key's value whole.
  void set(const std::string& key, const Json& value);
  void erase(std::string_view key);

  // Per-user data: user id -> mapping of text keys. get_user_data answers a copy of the user's
  // mapping (an empty object when there is none, or the stored entry is null); set_user_data
  // replaces it.
  Json get_user_data(const std::string& user_id) const;
  void set_user_data(const std::string& user_id, const Json& data);
  Json user_datas() const;
  // Reads / writes the file `user_datas` in the app-data directory. Never fatal (logged).
  void load_user_datas();
  void save_user_datas() const;

 private:
  const Json& view() const;  // the current snapshot through a per-thread cache

  struct Snapshot;
  mutable std::mutex write_mu_;  // serialises writers; readers never take it
  std::shared_ptr<const Snapshot> current_;
  std::atomic<uint64_t> stamp_{0};

  mutable std::mutex user_mu_;
  std::unique_ptr<Json> user_datas_;
  bool user_datas_unsaved_ = false;  // the stored file was unreadable and could not be set aside
};

// The current live configuration. Before the first load_config it is an empty configuration.
// A reference obtained before a reload keeps its old content (old objects are never destroyed).
Config& conf();
// Makes `config` the current one (load_config and tests).
void install_config(std::unique_ptr<Config> config);
// Makes an earlier installed configuration current again (a reload that failed).
void reinstall_config(Config& config);

// Loads config.json (or the template), folds legacy keys, applies environment overrides, logs
// the summary, exports selected values to the in-process environment and loads the per-user
// data; installs the result as conf(). Fails when neither file can be read, when the text is not
// JSON (outside desktop mode), or when the agent roster is invalid.
Result<void> load_config();

// Root directories (absolute).
std::filesystem::path get_root();           // the program's own folder
std::filesystem::path get_resource_root();  // read-only resources (the program folder here)
std::filesystem::path get_data_root();      // KIV_DATA_DIR (created) or the program folder
std::filesystem::path get_appdata_dir();    // data root / `appdata_dir` (created)

std::filesystem::path get_config_template_path();
// The template as a mapping; an empty mapping (and a warning) when unreadable.
Json read_config_template();
// A whole text file as UTF-8, a leading byte-order mark dropped.
Result<std::string> read_file(const std::filesystem::path& path);

// Path of the personal-WeChat login-token file for an instance.
std::string get_weixin_credentials_path(std::string_view instance_id = "");

// Masked copy of a configuration mapping: text values under credential-like keys become
// "abc*****xyz" (longer than 8 characters) or "*****", and always "*****" under a password key;
// user:password in URLs is masked.
Json drag_sensitive(const Json& config);
// The same for JSON text: the masked document, indented by 4, non-ASCII escaped; nullopt when
// the text is not JSON (so nothing unmasked is ever logged).
std::optional<std::string> drag_sensitive_text(std::string_view text);

// Exports the image-generation custom provider (see the config loader). Returns 0 or 1.
int sync_image_generation_custom_provider_env(const Json& config, bool overwrite = false);

// Plugin configuration store, keyed by lower-cased plugin name.
void write_plugin_config(const Json& configs);
std::optional<Json> pconf(std::string_view name);

}  // namespace kiv
