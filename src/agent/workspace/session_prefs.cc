/*
 * Keeps each conversation's provider, model, permission and member list in one JSON document
 * behind a process-wide StoreFile. get_prefs and members_index read the StoreFile's cached
 * sessions object. Each change loads the file under the mutex, edits its "sessions" object, writes
 * it back with save_store and drops the cache, so the next read sees the write. set_prefs rebuilds
 * an entry through cleaned, which keeps only the set fields in kFields order and then adds a fresh
 * ts. set_prefs and forget_agent remove an entry that ends up with no field instead of storing it.
 */
#include "agent/workspace/session_prefs.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/workspace/store_file_io.h"
#include "common/clock.h"
#include "common/no_destructor.h"
#include "common/state_dir.h"
#include "common/utf8.h"

namespace kiv::session_prefs {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTag = "SessionPrefs";
// Fixed order of the stored fields; cleaned copies only these, so ts and any other key are dropped
// from an entry it rebuilds.
constexpr const char* kFields[] = {"provider", "model", "permission", "members"};

workspace_store::StoreFile& store() {
  static NoDestructor<workspace_store::StoreFile> file("session_prefs.json");
  return *file;
}

// The file's `sessions` object, made one when the stored value is of another kind.
OJson& sessions_of(OJson& doc) {
  OJson& sessions = doc["sessions"];
  // A value of another kind, such as a hand-edited list, is replaced by an empty object.
  if (!sessions.is_object()) sessions = OJson::object();
  return sessions;
}

// A stored field counts as set unless it is null, an empty text or an empty list.
bool is_set(const OJson& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // A number or boolean counts as set, so cleaned keeps it, though text_field reads it as absent.
  return true;
}

std::optional<std::string> text_field(const OJson& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> members_field(const OJson& entry) {
  auto it = entry.find("members");
  if (it == entry.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> members;
  for (const auto& m : *it) {
    // Non-text members are skipped: ["a", 3, "b"] gives {"a", "b"}, and [3] gives nullopt.
    if (m.is_string()) members.push_back(m.get<std::string>());
  }
  if (members.empty()) return std::nullopt;
  return members;
}

SessionPrefs prefs_of(const OJson& entry) {
  SessionPrefs prefs;
  // A stored entry that is not an object reads as no preferences.
  if (!entry.is_object()) return prefs;
  prefs.provider = text_field(entry, "provider");
  prefs.model = text_field(entry, "model");
  prefs.permission = text_field(entry, "permission");
  prefs.members = members_field(entry);
  return prefs;
}

void apply_text(OJson& entry, const char* name, const FieldChange<std::string>& change) {
  switch (change.kind) {
    case FieldChange<std::string>::Kind::kKeep:
      return;
    case FieldChange<std::string>::Kind::kClear:
      entry.erase(name);
      return;
    case FieldChange<std::string>::Kind::kSet: {
      std::string_view trimmed = utf8::strip_space(change.value);
      // A text made only of spaces clears the field, just like kClear.
      if (trimmed.empty()) {
        entry.erase(name);
      } else {
        entry[name] = std::string(trimmed);
      }
      return;
    }
  }
}

void apply_members(OJson& entry, const FieldChange<std::vector<std::string>>& change) {
  using Kind = FieldChange<std::vector<std::string>>::Kind;
  if (change.kind == Kind::kKeep) return;
  // An empty list clears like kClear. A non-empty list is stored as given, without trimming or
  // removing duplicates.
  if (change.kind == Kind::kClear || change.value.empty()) {
    entry.erase("members");
    return;
  }
  entry["members"] = change.value;
}

// Only the preference fields that are set, in their fixed order; nothing else survives a change.
OJson cleaned(const OJson& entry) {
  OJson out = OJson::object();
  for (const char* name : kFields) {
    auto it = entry.find(name);
    if (it != entry.end() && is_set(*it)) out[name] = *it;
  }
  return out;
}

// forget_agent uses this to decide whether an entry whose member list emptied still has anything
// left.
bool has_any_field(const OJson& entry) { return !cleaned(entry).empty(); }

}  // namespace

Result<fs::path> store_file() {
  std::lock_guard lock(store().mutex());
  return store().path_locked();
}

void set_store_file_for_test(fs::path file) {
  std::lock_guard lock(store().mutex());
  store().pin_locked(std::move(file));
}

SessionPrefs get_prefs(std::string_view session_id, std::string_view agent_id) {
  if (session_id.empty()) return {};
  std::lock_guard lock(store().mutex());
  const auto sessions = store().cached_sessions_locked(kTag);
  if (!sessions) return {};
  auto entry = sessions->find(workspace_store::session_key(session_id, agent_id));
  if (entry == sessions->end()) return {};
  return prefs_of(*entry);
}

Result<SessionPrefs> set_prefs(std::string_view session_id, std::string_view agent_id,
                               const PrefsChange& change) {
  if (session_id.empty()) return fail(ErrorCode::kInvalidArgument, "session_id is required");
  std::lock_guard lock(store().mutex());
  auto file = store().path_locked();
  if (!file) return fail(file.error());
  OJson doc;
  // The file is loaded afresh rather than from the cache, so the change merges into what is on
  // disk now.
  bool unusable = workspace_store::load_store(*file, kTag, doc);
  OJson& sessions = sessions_of(doc);
  std::string key = workspace_store::session_key(session_id, agent_id);

  OJson entry = OJson::object();
  // A stored entry that is not an object is discarded, and the change starts from empty.
  if (auto it = sessions.find(key); it != sessions.end() && it->is_object()) entry = *it;
  apply_text(entry, "provider", change.provider);
  apply_text(entry, "model", change.model);
  apply_text(entry, "permission", change.permission);
  apply_members(entry, change.members);

  OJson result = cleaned(entry);
  // Example: stored {"model":"m","ts":1} with the model cleared leaves cleaned empty, so the key
  // is erased rather than stored as {}.
  if (result.empty()) {
    sessions.erase(key);
  } else {
    result["ts"] = unix_now();
    sessions[key] = result;
  }
  auto saved = workspace_store::save_store(*file, doc, unusable, kTag);
  // The cache is dropped even when the save fails, so the next read goes back to the file.
  store().forget_cached_locked();
  if (!saved) return fail(saved.error());
  // prefs_of ignores ts, so the answer holds only the preference fields.
  return prefs_of(result);
}

std::map<std::pair<std::string, std::string>, std::vector<std::string>> members_index() {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> index;
  std::lock_guard lock(store().mutex());
  const auto sessions = store().cached_sessions_locked(kTag);
  if (!sessions) return index;
  for (const auto& [key, entry] : sessions->items()) {
    // The key is split at the first "::", so "work::s1" gives ("work", "s1"). A key without "::",
    // or with nothing after it, is skipped.
    size_t sep = key.find("::");
    if (sep == std::string::npos || sep + 2 == key.size()) continue;
    if (!entry.is_object()) continue;
    auto members = members_field(entry);
    if (!members) continue;
    index[{key.substr(0, sep), key.substr(sep + 2)}] = std::move(*members);
  }
  return index;
}

Result<void> forget_session(std::string_view session_id, std::string_view agent_id) {
  if (session_id.empty()) return {};
  std::lock_guard lock(store().mutex());
  auto file = store().path_locked();
  if (!file) return fail(file.error());
  OJson doc;
  bool unusable = workspace_store::load_store(*file, kTag, doc);
  auto sessions = doc.find("sessions");
  // With no sessions object there is nothing to drop, and no write happens.
  if (sessions == doc.end() || !sessions->is_object()) return {};
  if (sessions->erase(workspace_store::session_key(session_id, agent_id)) == 0) return {};
  store().forget_cached_locked();
  return workspace_store::save_store(*file, doc, unusable, kTag);
}

Result<void> forget_agent(std::string_view agent_id) {
  if (agent_id.empty()) return {};
  std::lock_guard lock(store().mutex());
  auto file = store().path_locked();
  if (!file) return fail(file.error());
  OJson doc;
  bool unusable = workspace_store::load_store(*file, kTag, doc);
  auto sessions = doc.find("sessions");
  if (sessions == doc.end() || !sessions->is_object()) return {};

  const std::string prefix = workspace_store::agent_key_prefix(agent_id);
  bool changed = false;
  OJson kept = OJson::object();
  for (auto& [key, entry] : sessions->items()) {
    if (key.starts_with(prefix)) {
      changed = true;
      continue;
    }
    // Surviving entries also lose agent_id from their member lists, compared with the raw agent id
    // rather than the key prefix.
    auto members = entry.is_object() ? entry.find("members") : entry.end();
    if (entry.is_object() && members != entry.end() && members->is_array()) {
      OJson remaining = OJson::array();
      for (const auto& m : *members) {
        if (!(m.is_string() && m.get_ref<const std::string&>() == agent_id)) remaining.push_back(m);
      }
      if (remaining.size() != members->size()) {
        changed = true;
        // Example: after forgetting x, {"members":["x"],"ts":5} keeps no set field, so it is
        // dropped. {"model":"m","members":["x","y"]} keeps model and ["y"].
        if (remaining.empty()) {
          entry.erase("members");
          if (!has_any_field(entry)) continue;
        } else {
          *members = std::move(remaining);
        }
      }
    }
    kept[key] = std::move(entry);
  }
  // No write when no key matched and no list changed.
  if (!changed) return {};
  *sessions = std::move(kept);
  store().forget_cached_locked();
  return workspace_store::save_store(*file, doc, unusable, kTag);
}

}  // namespace kiv::session_prefs
