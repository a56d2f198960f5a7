// Per-conversation preferences: the model and permission pins and the teammate roster of one
// conversation, kept in session_prefs.json in the shared root (the default agent's workspace).
//
// Entries are keyed "<agent id, or default>::<session id>". A field that is absent or empty means
// "follow the global setting". Reads parse the file again only when it changed on disk (its
// identity, size or modification time), so a change made by hand is seen by the next call; the
// file is always replaced whole, crash-safely.
//
// Thread-safety: every function is safe for concurrent use; one process-wide lock covers each read
// and each read-change-write.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kiv::session_prefs {

// The preferences of one conversation; only fields that are set and not empty are present.
struct SessionPrefs {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> permission;
  std::optional<std::vector<std::string>> members;  // present only when non-empty

  bool empty() const { return !provider && !model && !permission && !members; }
  bool operator==(const SessionPrefs&) const = default;
};

// A change for set_prefs: a field left as nullopt is untouched; Clear (or a blank text, or an
// empty member list) removes it; a text is stored trimmed.
template <typename T>
struct FieldChange {
  enum class Kind { kKeep, kClear, kSet };
  Kind kind = Kind::kKeep;
  T value{};

  static FieldChange keep() { return {}; }
  static FieldChange clear() { return {Kind::kClear, {}}; }
  static FieldChange set(T v) { return {Kind::kSet, std::move(v)}; }
};

struct PrefsChange {
  FieldChange<std::string> provider;
  FieldChange<std::string> model;
  FieldChange<std::string> permission;
  FieldChange<std::vector<std::string>> members;
};

// The file (session_prefs.json in the shared root); fails when the shared root cannot be resolved.
[[nodiscard]] Result<std::filesystem::path> store_file();
// Pins the file for tests (an empty path unpins).
void set_store_file_for_test(std::filesystem::path file);

// The preferences of (session, agent); empty for an empty session id, a missing entry or an
// unreadable file. An empty agent id stands for "default".
SessionPrefs get_prefs(std::string_view session_id, std::string_view agent_id = "");

// Merges the change and answers the resulting preferences. Fails with kInvalidArgument
// "session_id is required" for an empty session id, or with the write error.
[[nodiscard]] Result<SessionPrefs> set_prefs(std::string_view session_id, std::string_view agent_id,
                                             const PrefsChange& change);

// Every non-empty member list, keyed by (agent part of the key, session id).
std::map<std::pair<std::string, std::string>, std::vector<std::string>> members_index();

// Drops the conversation's entry (nothing for an empty session id).
[[nodiscard]] Result<void> forget_session(std::string_view session_id, std::string_view agent_id);
// Drops every entry of the agent and removes it from other rosters (nothing for an empty id).
[[nodiscard]] Result<void> forget_agent(std::string_view agent_id);

}  // namespace kiv::session_prefs
