/*
 * Builds and serves the agent roster. AgentProfile::from_entry checks one roster entry field by
 * field. AgentRegistry::from_config turns a settings mapping into profiles, choosing the default
 * and the fallback workspaces, and hands them to create, which enforces valid unique ids, absolute
 * distinct workspaces and an enabled default. Registry members take mu_ and work through the
 * *_locked helpers, which expect it held. A process-wide Cache holds the current registry:
 * get_agent_registry rebuilds it only when the roster signature changes, set_agent_registry pins
 * or unpins one, and RegistryDirectory exposes it to lower layers once install_agent_registry
 * registers it.
 */
#include "agent/registry.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/routing.h"
#include "agent/team.h"
#include "common/environment.h"
#include "common/file_stamp.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Plain ASCII ranges, so the id rule does not depend on the locale as std::isalnum does.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

tl::unexpected<Error> invalid(std::string message) {
  return fail(ErrorCode::kInvalidArgument, std::move(message));
}

tl::unexpected<Error> not_found(std::string_view agent_id) {
  return fail(ErrorCode::kNotFound, "'" + std::string(agent_id) + "'");
}

// "/a/b/", "/a/b/." and "/a/c/../b" all name the folder "/a/b": one spelling, so that equal
// workspaces compare equal and joined paths never carry a doubled separator.
fs::path normalize_dir(const fs::path& p) {
  auto n = p.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename ("/a/b/" stays "/a/b/");
  // parent_path turns that into "/a/b". A bare root such as "/" has no relative path and is kept.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Names of a `skills` / `knowledge` list: trimmed, empty and repeated names dropped, order kept.
std::vector<std::string> clean_names(const Json& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : list) {
    // get<std::string> throws on a non-string; from_entry checks that every item is a string
    // before calling this.
    std::string name = trimmed(item.get<std::string>());
    // insert reports false for a repeat, so [" a", "a", "", "b"] becomes ["a", "b"].
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// A null value counts as absent, so "description": null leaves the field empty instead of failing.
bool present(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

std::string setting_text(const Json& settings, const char* key) {
  if (!settings.is_object()) return "";
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool is_valid_agent_id(std::string_view id) {
  // Example: "my-agent_2" passes; "", "-x", "a.b" and any 65-character id fail.
  if (id.empty() || id.size() > 64 || !is_ascii_alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

fs::path normalize_workspace(std::string_view configured) {
  fs::path p = expand_path(configured);
  std::error_code ec;
  // If absolute fails, the expanded path is kept as it is.
  fs::path abs = fs::absolute(p, ec);
  if (!ec) p = abs;
  // weakly_canonical resolves links along the existing prefix of the path only, so a folder not
  // yet created still normalises; on error the absolute path is used.
  fs::path canonical = fs::weakly_canonical(p, ec);
  return normalize_dir(ec ? p : canonical);
}

// ---- AgentProfile ------------------------------------------------------------------------------

nlohmann::ordered_json AgentProfile::to_dict() const {
  // ordered_json keeps insertion order, so keys come out in the order written here.
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["id"] = id;
  d["name"] = name;
  d["workspace"] = workspace.string();
  d["enabled"] = enabled;
  if (!description.empty()) d["description"] = description;
  if (!model.empty()) d["model"] = model;
  if (!bot_type.empty()) d["bot_type"] = bot_type;
  if (!avatar.empty()) d["avatar"] = avatar;
  // An engaged but empty list is still written, keeping "explicitly none" apart from "absent".
  if (skills) d["skills"] = *skills;
  if (knowledge) d["knowledge"] = *knowledge;
  return d;
}

Result<AgentProfile> AgentProfile::from_entry(const Json& entry,
                                              const fs::path& fallback_workspace) {
  // The id is checked first and its message names no agent, because the id may be missing.
  if (!entry.is_object()) return invalid("agent entry must be an object");
  auto id_it = entry.find("id");
  if (id_it == entry.end() || !id_it->is_string() || !is_valid_agent_id(id_it->get<std::string>()))
    return invalid(std::string(kInvalidAgentIdMessage));
  AgentProfile p;
  p.id = id_it->get<std::string>();
  const std::string who = "agent '" + p.id + "' ";

  p.name = p.id;
  // Only find is used here, not present, so "name": null is a fault, while a null description is
  // skipped.
  if (auto it = entry.find("name"); it != entry.end()) {
    if (!it->is_string() || trim_ascii(it->get<std::string>()).empty())
      return invalid(who + "name must be a non-empty string");
    p.name = trimmed(it->get<std::string>());
  }
  if (auto it = entry.find("enabled"); it != entry.end()) {
    if (!it->is_boolean()) return invalid(who + "enabled must be a boolean");
    p.enabled = it->get<bool>();
  }
  if (present(entry, "description")) {
    const Json& d = entry["description"];
    if (!d.is_string()) return invalid(who + "description must be a string");
    p.description = trimmed(d.get<std::string>());
  }
  for (const char* key : {"model", "bot_type"}) {
    if (!present(entry, key)) continue;
    const Json& v = entry[key];
    if (!v.is_string() || trim_ascii(v.get<std::string>()).empty())
      return invalid(who + key + " must be a non-empty string when set");
    (std::string_view(key) == "model" ? p.model : p.bot_type) = trimmed(v.get<std::string>());
  }
  // A workspace that is present but empty is a mistake, not a request for the standard place.
  const bool has_workspace = entry.contains("workspace");
  // The avatar is checked before the workspace's value, so an entry with both faults reports the
  // avatar.
  if (present(entry, "avatar")) {
    const Json& a = entry["avatar"];
    if (!a.is_string()) return invalid(who + "avatar must be a string");
    p.avatar = trimmed(a.get<std::string>());
  }
  // Uses contains, not present, so "workspace": null is also refused as not a non-empty string.
  if (has_workspace) {
    const Json& w = entry["workspace"];
    if (!w.is_string() || trim_ascii(w.get<std::string>()).empty())
      return invalid("agent workspace must be a non-empty string");
    p.workspace = normalize_workspace(trim_ascii(w.get<std::string>()));
  } else {
    // The fallback is only lexically normalised, not made absolute; create refuses it if it is
    // relative.
    p.workspace = normalize_dir(fallback_workspace);
  }
  for (const char* key : {"skills", "knowledge"}) {
    if (!present(entry, key)) continue;
    const Json& list = entry[key];
    // This check is what lets clean_names call get<std::string> on every item.
    bool ok = list.is_array() &&
              std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_string(); });
    if (!ok) return invalid(who + key + " must be a list of strings when set");
    (std::string_view(key) == "skills" ? p.skills : p.knowledge) = clean_names(list);
  }
  return p;
}

// ---- AgentRegistry -----------------------------------------------------------------------------

Result<std::shared_ptr<AgentRegistry>> AgentRegistry::create(std::vector<AgentProfile> profiles,
                                                             std::string default_agent_id,
                                                             fs::path instance_root) {
  std::set<std::string> ids;
  for (size_t i = 0; i < profiles.size(); ++i) {
    AgentProfile& p = profiles[i];
    // Profiles may reach create without from_entry (e.g. from callers building them directly), so
    // ids are checked again here.
    if (!is_valid_agent_id(p.id)) return invalid(std::string(kInvalidAgentIdMessage));
    if (!ids.insert(p.id).second) return invalid("duplicate agent id: " + p.id);
    // Every path of the layout is joined onto a workspace: a relative one would follow the
    // working directory.
    if (!p.workspace.is_absolute())
      return invalid("agent '" + p.id + "' workspace must be an absolute path");
    // Normalising before the comparison below makes "/a/b/" and "/a/b" count as the same
    // workspace.
    p.workspace = normalize_dir(p.workspace);
    if (trim_ascii(p.name).empty()) p.name = p.id;
    // Each profile is compared with every earlier one, so the message names the earlier owner
    // first.
    for (size_t j = 0; j < i; ++j) {
      if (profiles[j].workspace == p.workspace)
        return invalid("agents '" + profiles[j].id + "' and '" + p.id + "' share workspace '" +
                       p.workspace.string() + "'");
    }
  }
  // Checked after the loop: with an empty list the loop does nothing and this is the fault
  // reported.
  if (profiles.empty()) return invalid("at least one agent profile is required");
  auto reg = std::shared_ptr<AgentRegistry>(new AgentRegistry());
  MutexLock lock(reg->mu_);  // not shared yet; taken for the analysis
  reg->profiles_ = std::move(profiles);
  // profiles_ must be set first, because the default check looks the id up there.
  auto checked = reg->check_default_locked(default_agent_id);
  if (!checked) return fail(checked.error());
  reg->default_id_ = std::move(default_agent_id);
  // find_locked cannot return null here: check_default_locked just confirmed the default is on the
  // roster.
  if (instance_root.empty()) instance_root = reg->find_locked(reg->default_id_)->workspace;
  reg->instance_root_ = normalize_dir(instance_root);
  return reg;
}

Result<std::shared_ptr<AgentRegistry>> AgentRegistry::from_config(const Json& settings) {
  std::string configured_root = setting_text(settings, "agent_workspace");
  if (configured_root.empty()) configured_root = "~/kiv";
  const fs::path root = normalize_workspace(configured_root);
  const Json empty = Json::object();
  // Settings that are not a mapping are read as an empty one, giving the single built-in agent.
  const Json& s = settings.is_object() ? settings : empty;

  auto agents_it = s.find("agents");
  const bool no_agents =
      agents_it == s.end() || agents_it->is_null() || (agents_it->is_array() && agents_it->empty());
  if (no_agents) {
    AgentProfile def;
    std::string id = trimmed(setting_text(s, "default_agent_id"));
    // An invalid configured default id is replaced by "default" without an error.
    def.id = is_valid_agent_id(id) ? id : std::string(DEFAULT_AGENT_ID);
    def.name = trimmed(setting_text(s, "default_agent_name"));
    if (def.name.empty()) def.name = std::string(DEFAULT_AGENT_NAME);
    def.description = trimmed(setting_text(s, "default_agent_description"));
    def.workspace = root;
    std::string default_id = def.id;
    return create({std::move(def)}, std::move(default_id), root);
  }
  const Json& agents = *agents_it;
  if (!agents.is_array()) return invalid("agents must be a list");
  for (size_t i = 0; i < agents.size(); ++i) {
    if (!agents[i].is_object())
      return invalid("agents[" + std::to_string(i) + "] must be an object");
  }
  std::string default_id;
  // A null default_agent_id counts as absent; any other non-string is a fault.
  if (auto it = s.find("default_agent_id"); it != s.end() && !it->is_null()) {
    if (!it->is_string()) return invalid("default_agent_id must be a string");
    default_id = trimmed(it->get<std::string>());
  }
  auto entry_id = [](const Json& entry) {
    auto it = entry.find("id");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // With no default configured, it is the first entry whose enabled is missing or true. A
  // non-boolean enabled skips the entry here, and from_entry rejects it later.
  if (default_id.empty()) {
    for (const auto& entry : agents) {
      auto en = entry.find("enabled");
      if (en == entry.end() || (en->is_boolean() && en->get<bool>())) {
        default_id = entry_id(entry);
        break;
      }
    }
    // If every entry is disabled, the first entry's id is chosen, and create then fails with
    // "default agent '{id}' is disabled".
    if (default_id.empty()) default_id = entry_id(agents[0]);
  }
  std::vector<AgentProfile> profiles;
  for (const auto& entry : agents) {
    const std::string id = entry_id(entry);
    // Example: with root "/home/u/kiv", a non-default id "bob" falls back to
    // "/home/u/kiv/agents/bob".
    fs::path fallback = id == default_id ? root : root / "agents" / id;
    auto profile = AgentProfile::from_entry(entry, fallback);
    if (!profile) return fail(profile.error());
    profiles.push_back(std::move(*profile));
  }
  return create(std::move(profiles), std::move(default_id), root);
}

std::shared_ptr<AgentRegistry> AgentRegistry::clone() const {
  MutexLock lock(mu_);
  auto copy = std::shared_ptr<AgentRegistry>(new AgentRegistry());
  // The copy starts with the same default and instance root; later edits to either registry do not
  // affect the other.
  MutexLock copy_lock(copy->mu_);  // not shared yet; taken for the analysis
  copy->profiles_ = profiles_;
  copy->default_id_ = default_id_;
  copy->instance_root_ = instance_root_;
  return copy;
}

const AgentProfile* AgentRegistry::find_locked(std::string_view id) const {
  // Linear search; ids are unique, as create and upsert enforce, so the first match is the only
  // one.
  for (const auto& p : profiles_)
    if (p.id == id) return &p;
  return nullptr;
}

Result<void> AgentRegistry::check_default_locked(const std::string& id) const {
  const AgentProfile* p = find_locked(id);
  if (p == nullptr) return invalid("default agent '" + id + "' is not configured");
  if (!p->enabled) return invalid("default agent '" + id + "' is disabled");
  return {};
}

std::string AgentRegistry::default_agent_id() const {
  MutexLock lock(mu_);
  return default_id_;
}

size_t AgentRegistry::size() const {
  MutexLock lock(mu_);
  return profiles_.size();
}

Result<AgentProfile> AgentRegistry::get(std::string_view agent_id, bool require_enabled) const {
  MutexLock lock(mu_);
  return get_locked(agent_id, require_enabled);
}

Result<AgentProfile> AgentRegistry::get_locked(std::string_view agent_id,
                                               bool require_enabled) const {
  // An empty id means the default agent; "default" is not an alias here.
  std::string_view id = agent_id.empty() ? std::string_view(default_id_) : agent_id;
  const AgentProfile* p = find_locked(id);
  if (p == nullptr) return not_found(id);
  if (require_enabled && !p->enabled) return invalid("agent '" + p->id + "' is disabled");
  return *p;
}

Result<AgentProfile> AgentRegistry::get_addressed(std::string_view agent_id,
                                                  bool require_enabled) const {
  MutexLock lock(mu_);
  // Example: " default " trims to "default" and resolves to the real default id, e.g. "main".
  std::string_view id = trim_ascii(agent_id);
  if (id == DEFAULT_AGENT_ALIAS) id = default_id_;
  return get_locked(id, require_enabled);
}

AgentProfile AgentRegistry::get_or_default(std::string_view agent_id) const {
  MutexLock lock(mu_);
  const AgentProfile* p = agent_id.empty() ? nullptr : find_locked(agent_id);
  if (p != nullptr && p->enabled) return *p;
  // The dereference relies on the registry's invariant: create and upsert keep the default on the
  // roster and enabled, and set_enabled and remove refuse to break it.
  return *find_locked(default_id_);
}

std::vector<AgentProfile> AgentRegistry::list(bool include_disabled) const {
  std::vector<AgentProfile> out;
  {
    MutexLock lock(mu_);
    // Profiles are copied under the lock; the sort runs after it is released.
    for (const auto& p : profiles_)
      if (include_disabled || p.enabled) out.push_back(p);
  }
  std::sort(out.begin(), out.end(),
            [](const AgentProfile& a, const AgentProfile& b) { return a.id < b.id; });
  return out;
}

Result<void> AgentRegistry::upsert(AgentProfile profile) {
  // Validation and normalisation happen before taking the lock; only the workspace clash and the
  // default check need the roster.
  if (!is_valid_agent_id(profile.id)) return invalid(std::string(kInvalidAgentIdMessage));
  if (!profile.workspace.is_absolute())
    return invalid("agent '" + profile.id + "' workspace must be an absolute path");
  profile.workspace = normalize_dir(profile.workspace);
  if (trim_ascii(profile.name).empty()) profile.name = profile.id;
  MutexLock lock(mu_);
  for (const auto& p : profiles_) {
    if (p.id != profile.id && p.workspace == profile.workspace)
      return invalid("agents '" + p.id + "' and '" + profile.id + "' share workspace '" +
                     profile.workspace.string() + "'");
  }
  // Snapshot for the rollback below, so a failed upsert leaves the roster unchanged.
  auto saved = profiles_;
  auto it = std::find_if(profiles_.begin(), profiles_.end(),
                         [&](const AgentProfile& p) { return p.id == profile.id; });
  if (it != profiles_.end()) {
    *it = std::move(profile);
  } else {
    profiles_.push_back(std::move(profile));
  }
  // Replacing the default agent's profile with a disabled one fails here and restores the
  // snapshot.
  auto checked = check_default_locked(default_id_);
  if (!checked) {
    profiles_ = std::move(saved);
    return checked;
  }
  return {};
}

Result<AgentProfile> AgentRegistry::set_enabled(std::string_view agent_id, bool enabled) {
  MutexLock lock(mu_);
  // get_locked maps an empty id to the default, so set_enabled("", false) is refused as disabling
  // the default.
  auto current = get_locked(agent_id, /*require_enabled=*/false);
  if (!current) return current;
  if (!enabled && current->id == default_id_)
    return invalid("the default agent cannot be disabled");
  for (auto& p : profiles_) {
    if (p.id == current->id) {
      p.enabled = enabled;
      return p;
    }
  }
  return not_found(agent_id);
}

Result<void> AgentRegistry::set_default(std::string_view agent_id) {
  MutexLock lock(mu_);
  // Requiring enabled keeps the invariant that the default agent is never disabled.
  auto profile = get_locked(agent_id, /*require_enabled=*/true);
  if (!profile) return fail(profile.error());
  default_id_ = profile->id;
  return {};
}

Result<AgentProfile> AgentRegistry::remove(std::string_view agent_id) {
  MutexLock lock(mu_);
  auto current = get_locked(agent_id, /*require_enabled=*/false);
  if (!current) return current;
  if (current->id == default_id_) return invalid("the default agent cannot be removed");
  // Erases by the resolved id, so an empty agent_id would name the default, which is refused just
  // above.
  std::erase_if(profiles_, [&](const AgentProfile& p) { return p.id == current->id; });
  return current;
}

// ---- process-wide accessor ---------------------------------------------------------------------

namespace {

struct Cache {
  std::mutex mu;
  std::shared_ptr<const AgentRegistry> registry;
  std::string signature;  // empty: nothing cached (or pinned)
  // A pinned registry is returned as is, whatever the configuration says.
  bool pinned = false;
  // The quick check of a call: with the same settings snapshot and home folder, the roster file's
  // path and the legacy view are the same, so an unchanged file status means the same signature.
  std::shared_ptr<const Json> settings;
  std::string home;
  std::filesystem::path team_path;
  // Compared with a fresh stamp of team_path; equality means the roster file is unchanged.
  FileStamp team_stamp;  // taken before the registry (or the signature it matched) was built
};

Cache& cache() {
  static NoDestructor<Cache> c;  // never destroyed: threads may read it until the process ends
  return *c;
}

// Only the exact value "1" selects the desktop behaviour.
bool desktop_build() { return process_env().get_or_empty("KIV_DESKTOP") == "1"; }

AgentEntry to_entry(const AgentProfile& p) {
  return AgentEntry{p.id, p.name, p.workspace, p.enabled};
}

// The registry seen through the lower layers' interface. Ids resolve like requests do, so an
// identity that names "default" lands in the default agent's workspace.
class RegistryDirectory final : public AgentDirectory {
 public:
  Result<AgentEntry> find(std::string_view agent_id) const override {
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    // Disabled agents still resolve, and "default" names the default agent.
    auto profile = (*reg)->get_addressed(agent_id, /*require_enabled=*/false);
    if (!profile) return fail(profile.error());
    return to_entry(*profile);
  }
  Result<std::string> default_agent_id() const override {
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    return (*reg)->default_agent_id();
  }
  Result<std::filesystem::path> instance_root() const override {
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    return (*reg)->instance_root();
  }
  Result<std::vector<AgentEntry>> list(bool include_disabled) const override {
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    std::vector<AgentEntry> out;
    for (const auto& p : (*reg)->list(include_disabled)) out.push_back(to_entry(p));
    return out;
  }
  Result<void> follow_config() override {
    // Unpins first, so the rebuild below reads the live configuration.
    set_agent_registry(nullptr);
    // A router pinned for the old roster would keep routing to it.
    set_agent_router(nullptr);
    // Building once here makes a bad roster fail this call instead of a later lookup.
    auto reg = get_agent_registry();
    if (!reg) return fail(reg.error());
    return {};
  }
};

}  // namespace

Result<std::shared_ptr<const AgentRegistry>> get_agent_registry() {
  std::shared_ptr<const Json> snapshot = conf().snapshot();
  const Json& settings = *snapshot;
  std::string home = home_dir();
  Cache& c = cache();

  // Called many times per message: while the settings are the same, one file-status query of the
  // roster file answers, taken outside the lock.
  std::filesystem::path known_path;
  {
    std::lock_guard lock(c.mu);
    if (c.pinned) return c.registry;
    // The quick path needs the very same settings snapshot (pointer identity) and home folder as
    // the cached build.
    if (c.registry && c.settings == snapshot && c.home == home) known_path = c.team_path;
  }
  std::optional<FileStamp> team_stamp;
  if (!known_path.empty()) {
    // The file status is taken outside the lock. The cache is then checked again under the lock,
    // because another thread may have replaced it meanwhile.
    team_stamp = stamp_file(known_path);
    std::lock_guard lock(c.mu);
    if (c.pinned) return c.registry;
    if (team_stamp && c.registry && c.settings == snapshot && c.home == home &&
        c.team_path == known_path && c.team_stamp == *team_stamp)
      return c.registry;
  }

  std::filesystem::path team_path = team::team_file(settings);
  // The stamp from the quick path is reused when the roster path has not changed.
  if (team_path != known_path) team_stamp = stamp_file(team_path);
  // Taken before the lock: one file-status query.
  std::string signature = team::stamp(settings);
  signature += '\n';
  signature += setting_text(settings, "agent_workspace");

  std::lock_guard lock(c.mu);
  if (c.pinned) return c.registry;
  auto remember_quick_check = [&] {
    // Without a file stamp the quick check is disabled (settings reset), so the next call takes
    // the full path.
    if (team_stamp) {
      c.settings = std::move(snapshot);
      c.home = std::move(home);
      c.team_path = std::move(team_path);
      c.team_stamp = *team_stamp;
    } else {
      c.settings.reset();
    }
  };
  // Same roster signature: the cached registry stands, and only the quick-check state is
  // refreshed.
  if (c.registry && c.signature == signature) {
    remember_quick_check();
    return c.registry;
  }

  Json resolved = team::resolve(settings);
  auto built = AgentRegistry::from_config(resolved);
  if (!built) {
    // Outside the desktop build the error is returned and nothing is cached, so every call retries
    // the build.
    if (!desktop_build()) return fail(built.error());
    // The console must stay reachable to repair the roster.
    LOG_ERROR(
        "[AgentRegistry] invalid 'agents' config; ignoring it and starting with the default "
        "agent. Fix it in the console. ({})",
        built.error().message);
    // Dropping both keys makes from_config fall back to the single built-in agent.
    resolved.erase("agents");
    resolved.erase("default_agent_id");
    built = AgentRegistry::from_config(resolved);
    if (!built) return fail(built.error());
  }
  c.registry = std::move(*built);
  c.signature = std::move(signature);
  remember_quick_check();
  return c.registry;
}

void set_agent_registry(std::shared_ptr<const AgentRegistry> registry) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  // Clearing the signature and settings makes the first unpinned call rebuild from the
  // configuration.
  c.pinned = registry != nullptr;
  c.registry = std::move(registry);
  c.signature.clear();
  c.settings.reset();
}

void install_agent_registry() {
  // A static never-destroyed directory, so the pointer handed to set_agent_directory stays valid
  // until exit; calling again registers the same object.
  static NoDestructor<RegistryDirectory> directory;
  set_agent_directory(directory.get());
}

}  // namespace kiv
