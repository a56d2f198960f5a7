/*
 * Reads and writes the team roster, a JSON object kept at agents/team.json under the instance
 * root, and falls back to the same keys in the configuration whenever that file is absent or
 * unusable. Every writer takes one process-wide lock and goes through write_locked. write_locked
 * keeps only the TEAM_KEYS, folds legacy channel settings into channel_instances, copies a damaged
 * file aside, tightens the existing file's permissions and then replaces it atomically. migrate
 * and retire_legacy move the roster out of config.json, and only strip config.json after the new
 * file has been written. The channel-instance helpers turn the legacy channel_type list and its
 * flat credential keys into per-instance records.
 */
#include "agent/team.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/registry.h"
#include "common/atomic_write.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/text_util.h"
#include "config/config.h"
#include "config/config_json.h"
#include "net/client_headers.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using team::Roster;
namespace fs = std::filesystem;

// Mode for a newly created roster file, read and write for the owner only.
constexpr mode_t kOwnerOnly = 0600;

// Gives the string under `key`, or "" when the value is not an object, the key is missing or the
// value is not a string; {"id": 7} gives "". The overload below does the same lookup for the
// Roster type.
std::string text_of(const Json& value, const char* key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}
std::string text_of(const Roster& value, const char* key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

// Compact unless `indent` is given. Non-ASCII is kept as is, and invalid UTF-8 is replaced rather
// than thrown on.
template <typename J>
std::string dump(const J& value, int indent = -1) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

// The one writers' lock of the roster file. Public functions take it; the *_locked helpers they
// call (and update's change callback) run under it and never take it again.
Mutex& writers_lock() {
  static NoDestructor<Mutex> mu;
  return *mu;
}

// The roster keys the configuration itself holds.
Roster legacy_view(const Json& settings) {
  // Only keys present in the settings are copied, so a missing key stays missing rather than
  // becoming null. A non-object settings value gives {}.
  Roster out = Roster::object();
  if (!settings.is_object()) return out;
  for (auto key : team::TEAM_KEYS) {
    auto it = settings.find(std::string(key));
    if (it != settings.end()) out[std::string(key)] = Roster(*it);
  }
  return out;
}

// Uses symlink_status, so a dangling symbolic link counts as present where fs::status would say
// absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// How the file on disk stands, for readers and for writers.
struct FileState {
  enum class Kind { kAbsent, kUnreadable, kNotJson, kNotObject, kObject } kind;
  Roster value;       // the object (kObject)
  std::string error;  // why it is not usable
};

// Checks run in this order: status error, existence, directory, read, parse, object. Only a parsed
// object yields kObject, and an empty file fails to parse and so becomes kNotJson.
FileState inspect(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return {FileState::Kind::kUnreadable, {}, ec.message()};
  if (!fs::exists(status)) {
    // A dangling link is a file the user meant to be there: unreadable, not absent.
    if (file_exists(path)) return {FileState::Kind::kUnreadable, {}, "dangling symbolic link"};
    return {FileState::Kind::kAbsent, {}, {}};
  }
  if (fs::is_directory(status)) return {FileState::Kind::kUnreadable, {}, "is a directory"};
  auto text = read_file(path);
  if (!text) return {FileState::Kind::kUnreadable, {}, text.error().message};
  Roster parsed;
  try {
    parsed = Roster::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return {FileState::Kind::kNotJson, {}, e.what()};
  }
  if (!parsed.is_object()) return {FileState::Kind::kNotObject, {}, "not an object"};
  return {FileState::Kind::kObject, std::move(parsed), {}};
}

// A damaged file is copied aside before anything replaces it, so no hand-edited roster is ever
// lost. Fails (and the caller writes nothing) when the copy cannot be made.
Result<void> set_aside_if_damaged(const fs::path& path) {
  // Absent and well-formed files need no copy.
  FileState state = inspect(path);
  if (state.kind == FileState::Kind::kAbsent || state.kind == FileState::Kind::kObject) return {};
  std::string aside = corrupted_copy_name(path);
  std::error_code ec;
  // Tries the plain name, then "-2" up to "-99". If even "-99" exists, copy_file with
  // copy_options::none fails on the existing target, and the write is refused.
  for (int n = 2; file_exists(aside) && n < 100; ++n)
    aside = corrupted_copy_name(path) + "-" + std::to_string(n);
  fs::copy_file(path, aside, fs::copy_options::none, ec);
  if (ec) {
    return fail(
        errno_error("cannot set the damaged " + path.string() + " aside as " + aside, ec.value()));
  }
  // The copy holds the same channel secrets as the original.
  fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  LOG_ERROR("[Roster] {} is damaged ({}); kept a copy as {} before replacing it", path.string(),
            state.error, aside);
  return {};
}

// An existing file keeps its permission bits across a replacement: tighten them first, so the new
// content never lands in a file others can read.
void restrict_existing(const fs::path& path) {
  // Failure is only logged; the write still goes ahead.
  if (auto restricted = restrict_to_owner(path); !restricted)
    LOG_WARNING("[Roster] Cannot make {} private: {}", path.string(), restricted.error().message);
}

// Caller must hold writers_lock. Keys outside TEAM_KEYS are dropped, and a non-object roster
// writes {} plus any bootstrapped instances. The file is written with four-space indent and a
// trailing newline.
Result<fs::path> write_locked(const Json& settings, const Roster& roster) {
  const fs::path path = team::team_file(settings);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(errno_error("cannot create " + path.parent_path().string(), ec.value()));

  Roster payload = Roster::object();
  if (roster.is_object()) {
    for (auto key : team::TEAM_KEYS) {
      auto it = roster.find(std::string(key));
      if (it != roster.end()) payload[std::string(key)] = *it;
    }
  }
  // Keeps the payload's existing object records and appends records for legacy channels. The
  // Weixin login file may be copied as a side effect.
  Roster instances =
      team::bootstrap_legacy_instances(settings, payload, text_of(payload, "default_agent_id"));
  if (!instances.empty()) payload["channel_instances"] = std::move(instances);

  // Must precede the replacement, which would otherwise destroy the only copy of a hand-edited
  // file.
  if (auto aside = set_aside_if_damaged(path); !aside) return fail(aside.error());
  restrict_existing(path);
  auto written =
      write_text_atomic(path, dump(payload, 4) + "\n", WriteOptions{.new_file_mode = kOwnerOnly});
  if (!written) return fail(written.error());
  return path;
}

// Python's json.dumps(sort_keys=True, ensure_ascii=False) layout: the text the roster revision
// hashes, so that every installation derives the same revision from the same roster.
void canonical_dump(const Json& v, std::string& out) {
  // Example: {"b": 1, "a": [1, 2]} becomes {"a": [1, 2], "b": 1}. Keys stay sorted because Json
  // here is the map-backed nlohmann::json.
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: keys in code-point order
      if (!first) out += ", ";
      first = false;
      out += dump(Json(it.key()));
      out += ": ";
      canonical_dump(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      canonical_dump(v[i], out);
    }
    out += ']';
  } else {
    out += dump(v);
  }
}

}  // namespace

namespace team {

// A blank or missing agent_workspace falls back to "~/kiv". If making the path absolute fails, the
// expanded path is kept as it is. The result is lexically normalised, so "a/./b/../c" becomes
// "a/c".
fs::path instance_root(const Json& settings) {
  std::string configured = text_of(settings, "agent_workspace");
  if (trim_ascii(configured).empty()) configured = "~/kiv";
  fs::path p = expand_path(configured);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

fs::path team_file(const Json& settings) {
  return instance_root(settings) / "agents" / "team.json";
}

// A usable file wins completely: an object file lacking "agents" returns no agents, and
// config.json is not consulted key by key. Every other state falls back to the configuration's
// keys.
Roster read(const Json& settings) {
  const fs::path path = team_file(settings);
  FileState state = inspect(path);
  switch (state.kind) {
    case FileState::Kind::kAbsent:
      break;
    case FileState::Kind::kUnreadable:
      LOG_WARNING("[Roster] Cannot read {}, using config.json: {}", path.string(), state.error);
      break;
    case FileState::Kind::kNotJson:
      LOG_ERROR("[Roster] {} is not valid JSON, using config.json: {}", path.string(), state.error);
      break;
    case FileState::Kind::kNotObject:
      LOG_ERROR("[Roster] {} must contain an object, using config.json", path.string());
      break;
    case FileState::Kind::kObject: {
      Roster out = Roster::object();
      for (auto key : TEAM_KEYS) {
        auto it = state.value.find(std::string(key));
        if (it != state.value.end()) out[std::string(key)] = std::move(*it);
      }
      return out;
    }
  }
  return legacy_view(settings);
}

// Roster keys overwrite same-named settings keys. A non-object settings value starts from {}.
Json resolve(const Json& settings) {
  Json out = settings.is_object() ? settings : Json::object();
  Roster roster = read(settings);
  for (auto it = roster.begin(); it != roster.end(); ++it) out[it.key()] = Json(it.value());
  return out;
}

// A change token built from path, mtime in nanoseconds, size and inode, e.g.
// "…/team.json|5000000007|512|42". Without a file, the token is the path plus the configuration's
// roster keys, so edits to config.json change it too.
std::string stamp(const Json& settings) {
  const fs::path path = team_file(settings);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const long long ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return path.string() + "|" + std::to_string(ns) + "|" + std::to_string(st.st_size) + "|" +
           std::to_string(st.st_ino);
  }
  return path.string() + "|" + dump(legacy_view(settings));
}

// Drops a workspace only when it names the standard place after normalize_workspace on both sides.
// The default agent's standard place is the root itself; any other agent's is root/agents/<id>.
// With root /home/u/kiv, agent "bob" with workspace /home/u/kiv/agents/bob loses the key. Entries
// without an id and non-object entries are kept unchanged, and a non-array input gives [].
Roster compact(const Roster& agents, const Json& settings, std::string_view default_agent_id) {
  Roster out = Roster::array();
  if (!agents.is_array()) return out;
  const fs::path root = normalize_workspace(instance_root(settings).string());
  for (const auto& entry : agents) {
    Roster copy = entry;
    auto ws = copy.is_object() ? copy.find("workspace") : copy.end();
    if (copy.is_object() && ws != copy.end() && ws->is_string()) {
      const std::string id = text_of(copy, "id");
      fs::path standard = !default_agent_id.empty() && id == default_agent_id
                              ? root
                              : normalize_workspace((root / "agents" / id).string());
      if (!id.empty() && normalize_workspace(ws->get<std::string>()) == standard)
        copy.erase("workspace");
    }
    out.push_back(std::move(copy));
  }
  return out;
}

Result<fs::path> write(const Json& settings, const Roster& roster) {
  MutexLock lock(writers_lock());
  return write_locked(settings, roster);
}

// The change callback sees a fresh read taken under the lock, so concurrent updates cannot lose
// each other's edits. A callback error or a false result writes nothing.
Result<bool> update(const Json& settings, const RosterChange& change) {
  MutexLock lock(writers_lock());
  Roster roster = read(settings);
  auto changed = change(roster);
  if (!changed) return fail(changed.error());
  if (!*changed) return false;
  auto written = write_locked(settings, roster);
  if (!written) return fail(written.error());
  return true;
}

// Does nothing when a roster file exists, even as a dangling link, or when the configuration has
// no non-empty agents array. config.json is stripped only after the new file is written, so a
// failed write leaves the roster where it was.
std::optional<fs::path> migrate(const Json& settings, const fs::path& config_path) {
  MutexLock lock(writers_lock());
  const fs::path path = team_file(settings);
  if (file_exists(path)) return std::nullopt;
  Roster legacy = legacy_view(settings);
  auto agents = legacy.find("agents");
  if (agents == legacy.end() || !agents->is_array() || agents->empty()) return std::nullopt;
  legacy["agents"] = compact(*agents, settings, text_of(legacy, "default_agent_id"));
  auto written = write_locked(settings, legacy);
  if (!written) {
    LOG_WARNING("[Team] Could not move the roster to {}: {}", path.string(),
                written.error().message);
    return std::nullopt;
  }
  retire_legacy(config_path);
  LOG_INFO("[Team] Roster moved out of config.json into {}", written->string());
  return *written;
}

// Only a well-formed file is extended. The write happens only when bootstrapping added records.
// Example: 2 records already there and channel_type "telegram" with telegram_token but no telegram
// record gives 3 > 2, so the file is written.
std::optional<fs::path> adopt_legacy_channels(const Json& settings) {
  MutexLock lock(writers_lock());
  const fs::path path = team_file(settings);
  FileState state = inspect(path);
  if (state.kind != FileState::Kind::kObject) return std::nullopt;
  Roster& roster = state.value;
  auto existing = roster.find("channel_instances");
  const size_t before =
      existing != roster.end() && existing->is_array() ? existing->size() : size_t{0};
  Roster instances =
      bootstrap_legacy_instances(settings, roster, text_of(roster, "default_agent_id"));
  if (instances.size() <= before) return std::nullopt;
  roster["channel_instances"] = std::move(instances);
  auto written = write_locked(settings, roster);
  if (!written) {
    LOG_WARNING("[Team] Could not add legacy channels to {}: {}", path.string(),
                written.error().message);
    return std::nullopt;
  }
  LOG_INFO("[Team] Added legacy channels to {}", written->string());
  return *written;
}

// An empty path is a no-op. A read failure is logged only when the file exists.
void retire_legacy(const fs::path& config_path) {
  if (config_path.empty()) return;
  auto text = read_file(config_path);
  if (!text) {
    if (file_exists(config_path))
      LOG_WARNING("[Roster] Left the old roster in {}: {}", config_path.string(),
                  text.error().message);
    return;
  }
  auto parsed = parse_ordered_json_merging_duplicates(*text);
  if (!parsed) {
    LOG_WARNING("[Roster] Left the old roster in {}: {}", config_path.string(),
                parsed.error().message);
    return;
  }
  Roster& config = *parsed;
  if (!config.is_object()) return;
  bool any = false;
  // erase runs before `|| any` is tested, so every key is removed, not just the first one found.
  for (auto key : TEAM_KEYS) any = config.erase(std::string(key)) > 0 || any;
  if (!any) return;
  // Written only when something was removed, and with default write options.
  auto written = write_text_atomic(config_path, dump(config, 4) + "\n");
  if (!written) {
    LOG_WARNING("[Roster] Left the old roster in {}: {}", config_path.string(),
                written.error().message);
  }
}

// Hashes the settings' own keys, not the file. A missing key and an explicit null both become null
// and hash alike.
std::string roster_revision(const Json& settings) {
  Json keys = Json::object();
  for (auto key : TEAM_KEYS) {
    std::string k(key);
    keys[k] = settings.is_object() && settings.contains(k) ? settings[k] : Json();
  }
  std::string text;
  canonical_dump(keys, text);
  return sha256_hex(text);
}

// ---- channel-instance records ------------------------------------------------------------------

namespace {

// Maps each normalised channel type to the flat settings keys that hold its credentials.
// bootstrap_legacy_instances copies those keys into an instance's credentials.
const std::map<std::string, std::vector<std::string>, std::less<>>& credential_table() {
  using Table = std::map<std::string, std::vector<std::string>, std::less<>>;
  static const NoDestructor<Table> table(Table{
      {"feishu", {"feishu_app_id", "feishu_app_secret", "feishu_token", "feishu_bot_name"}},
      {"dingtalk", {"dingtalk_client_id", "dingtalk_client_secret", "dingtalk_robot_code"}},
      {"wecom_bot",
       {"wecom_bot_id", "wecom_bot_secret", "wecom_bot_token", "wecom_bot_encoding_aes_key"}},
      {"weixin", {"weixin_token", "weixin_base_url"}},
      {"qq", {"qq_app_id", "qq_app_secret"}},
      {"telegram", {"telegram_token"}},
      {"slack", {"slack_bot_token", "slack_app_token"}},
      {"discord", {"discord_token"}},
  });
  return *table;
}

// A personal-WeChat login saved before instances existed (never on a cloud deployment).
bool legacy_weixin_login_exists() {
  // The saved file must parse (without exceptions) to an object with a non-empty "token" string.
  if (is_cloud_deployment()) return false;
  auto text = read_file(get_weixin_credentials_path());
  if (!text) return false;
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  return !text_of(parsed, "token").empty();
}

// The folded instance inherits the login so the bot stays logged in; an existing per-instance
// file is never overwritten.
void carry_weixin_login(const std::string& instance_id) {
  // Skips when the per-instance path equals the shared one, when there is no source, or when a
  // target exists. The modification time is copied too. Any exception, such as a target created in
  // the meantime, is logged and the bootstrap continues.
  try {
    const fs::path source = get_weixin_credentials_path();
    const fs::path target = get_weixin_credentials_path(instance_id);
    if (source == target) return;
    std::error_code ec;
    if (!fs::exists(source, ec) || file_exists(target)) return;
    fs::copy_file(source, target, fs::copy_options::none);
    fs::last_write_time(target, fs::last_write_time(source));
    LOG_INFO(
        "[ChannelInstances] carried Weixin credentials '{}' -> '{}' so the bootstrapped instance "
        "stays logged in",
        source.string(), target.string());
  } catch (const std::exception& e) {
    LOG_WARNING("[ChannelInstances] Weixin credentials carry-over skipped: {}", e.what());
  }
}

}  // namespace

std::string normalize_channel_type(std::string_view channel_type) {
  // "wx" is the only alias; every other type passes through unchanged.
  if (channel_type == "wx") return "weixin";
  return std::string(channel_type);
}

const std::vector<std::string>& channel_credential_keys(std::string_view channel_type) {
  // Unknown types get this static empty list, so the returned reference stays valid.
  static const std::vector<std::string> kNone;
  const auto& table = credential_table();
  auto it = table.find(normalize_channel_type(channel_type));
  return it == table.end() ? kNone : it->second;
}

bool is_multi_instance_ready(std::string_view channel_type) {
  static const std::set<std::string, std::less<>> kReady = {
      "feishu", "dingtalk", "qq", "telegram", "slack", "discord", "weixin", "wecom_bot"};
  return kReady.count(normalize_channel_type(channel_type)) > 0;
}

std::string channel_type_label(std::string_view channel_type) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"feishu", "飞书"}, {"dingtalk", "钉钉"},   {"wecom_bot", "企微机器人"},
      {"weixin", "微信"}, {"qq", "QQ"},           {"telegram", "Telegram"},
      {"slack", "Slack"}, {"discord", "Discord"},
  };
  std::string type = normalize_channel_type(channel_type);
  auto it = kLabels.find(type);
  return it == kLabels.end() ? type : it->second;
}

// An array contributes its string items, and a string is split on commas. Every piece is trimmed
// and empties are skipped, so "feishu, ,qq," gives ["feishu", "qq"]. Any other value gives [].
std::vector<std::string> parse_legacy_channel_types(const Json& value) {
  std::vector<std::string> out;
  auto add = [&](std::string_view part) {
    std::string t = trimmed(part);
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string()) add(item.get<std::string>());
  } else if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    size_t start = 0;
    // Using <= runs one last piece after the final comma, and start then passes size, which ends
    // the loop.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      add(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return out;
}

// Keeps the existing object records and appends one record per listed ready type not yet present.
// Each new record's instance_id is the type itself. The `types` set also dedupes the list, so
// "qq,qq" yields one record.
Roster bootstrap_legacy_instances(const Json& settings, const Roster& roster,
                                  std::string_view default_agent_id) {
  Roster records = Roster::array();
  std::set<std::string> types;
  if (roster.is_object()) {
    auto it = roster.find("channel_instances");
    if (it != roster.end() && it->is_array()) {
      for (const auto& record : *it) {
        if (!record.is_object()) continue;
        records.push_back(record);
        types.insert(normalize_channel_type(trimmed(text_of(record, "channel_type"))));
      }
    }
  }
  std::string agent = trimmed(default_agent_id);
  // The explicit argument wins; the roster's own default_agent_id is the fallback, and an empty
  // agent is logged as "default".
  if (agent.empty()) agent = trimmed(text_of(roster, "default_agent_id"));

  // A non-object settings value lists no types, so the settings.find below never runs on one.
  const Json channel_type = settings.is_object() ? settings.value("channel_type", Json()) : Json();
  for (const auto& listed : parse_legacy_channel_types(channel_type)) {
    const std::string type = normalize_channel_type(listed);
    if (!is_multi_instance_ready(type) || types.count(type)) continue;
    Roster credentials = Roster::object();
    for (const auto& key : channel_credential_keys(type)) {
      auto it = settings.find(key);
      if (it != settings.end() && !it->is_null()) credentials[key] = Roster(*it);
    }
    // A type with no non-null credential key is skipped, except Weixin with a saved login, which
    // gets a record with empty credentials.
    if (credentials.empty() && !(type == "weixin" && legacy_weixin_login_exists())) continue;
    Roster record = Roster::object();
    record["instance_id"] = type;
    record["channel_type"] = type;
    record["agent_id"] = agent;
    record["name"] = channel_type_label(type);
    record["credentials"] = std::move(credentials);
    records.push_back(std::move(record));
    types.insert(type);
    if (type == "weixin") carry_weixin_login(type);
    LOG_INFO(
        "[ChannelInstances] bootstrapped legacy '{}' credentials into a channel_instances record "
        "bound to '{}'",
        type, agent.empty() ? "default" : agent);
  }
  return records;
}

}  // namespace team
}  // namespace kiv
