// The roster file team.json: which agents exist, which is the default, which channel instances
// reach whom.
//
// Location: "<instance root>/agents/team.json", the instance root being the setting
// `agent_workspace` (default "~/kiv") with "~" expanded, symbolic links kept. Content: one JSON
// object with the keys TEAM_KEYS (other keys are ignored and never written), UTF-8, indented by 4,
// non-ASCII verbatim, one final newline. The file holds channel credentials, so it is written
// owner-only (0600), and a looser existing file is tightened before new content goes in.
//
// When the file is absent (a single-agent installation, or one that still keeps its roster in
// config.json) the same keys of the configuration are used: the "legacy view". Once the file
// exists it is authoritative for every key it holds.
//
// A damaged file (unreadable, not JSON, not an object) never stops the service: reading logs
// why and uses the legacy view; a writer first copies the damaged file aside (file_util.h
// corrupted_copy_name) and refuses to write when it cannot.
//
// Every writer takes one process-wide lock: write() under it, and update() re-reads the roster
// under it, so two read-change-write sequences of this process never lose each other's change.
// The lock is held across the local file read and write only. Readers take no lock: the file is
// replaced by a rename, so they see the old or the new roster, never a mix.
//
// All functions take the settings mapping (the live configuration, or one a caller loaded) that
// says where the file is. None throws.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::team {

// Ordered: entries are written back with their keys in the order they were read or built.
using Roster = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 3> TEAM_KEYS = {"agents", "default_agent_id",
                                                              "channel_instances"};

// `agent_workspace` (default "~/kiv"), "~" expanded, made absolute; links not resolved.
std::filesystem::path instance_root(const nlohmann::json& settings);
// instance_root / "agents" / "team.json".
std::filesystem::path team_file(const nlohmann::json& settings);

// The roster keys (only those): from the file when it holds a JSON object (a leading byte-order
// mark allowed), else the legacy view. A missing file is silent; "[Roster] Cannot read {path},
// using config.json: {e}" (warning), "[Roster] {path} is not valid JSON, using config.json: {e}"
// and "[Roster] {path} must contain an object, using config.json" (errors) otherwise.
Roster read(const nlohmann::json& settings);
// A copy of the settings with read() laid over them: what the registry, the channel instances and
// the console build from.
nlohmann::json resolve(const nlohmann::json& settings);
// A cheap identity of the current roster: the file's path, modification time (ns), size and
// inode, or, when the file cannot be examined, the path and a rendering of the legacy view. One
// file-status query; the content is not read.
std::string stamp(const nlohmann::json& settings);

// Copies of the agent entries without `workspace` where it names the
// standard place: the instance root for `default_agent_id`, "<instance root>/agents/<id>" for
// every other id; compared with "~" expanded and links resolved on both sides. An empty
// default id treats no entry as the default.
Roster compact(const Roster& agents, const nlohmann::json& settings,
               std::string_view default_agent_id);

// Replaces the file with the roster keys of `roster` (in TEAM_KEYS order), after folding legacy
// channels into `channel_instances` (bootstrap_legacy_instances). Creates the folder. Answers the
// path; a file-system failure goes to the caller and leaves the old file as it was.
[[nodiscard]] Result<std::filesystem::path> write(const nlohmann::json& settings,
                                                  const Roster& roster);

// Changes the roster: under the writers' lock, reads it afresh (read()), calls `change` on it and
// writes it when `change` answers true. Answers whether it wrote. A failing `change` writes
// nothing and its error is answered. `change` runs under the lock: keep it quick and never let it
// wait for another thread.
using RosterChange = std::function<Result<bool>(Roster& roster)>;
[[nodiscard]] Result<bool> update(const nlohmann::json& settings, const RosterChange& change);

// One-time move of the roster keys out of config.json: only when the file does not exist and the
// legacy view holds a non-empty `agents` list. Writes the compacted legacy roster, then removes
// the keys from `config_path` (retire_legacy). Answers the written path, or nothing (also when
// the write failed: "[Team] Could not move the roster to {path}: {e}").
std::optional<std::filesystem::path> migrate(const nlohmann::json& settings,
                                             const std::filesystem::path& config_path = {});
// Adds records for legacy channels (flat credentials in the settings) that an existing, parsable
// file lacks; never touches a file it cannot parse. Answers the written path, or nothing.
std::optional<std::filesystem::path> adopt_legacy_channels(const nlohmann::json& settings);
// Removes the roster keys from config.json (crash-safe, indented by 4, key order kept). Best
// effort: "[Roster] Left the old roster in {config_path}: {e}" on failure.
void retire_legacy(const std::filesystem::path& config_path);

// The roster revision: lowercase hexadecimal SHA-256 of the canonical JSON text of the three
// roster keys of `settings` (a missing key as null; keys sorted, ", " and ": " separators,
// non-ASCII verbatim). Pass resolved settings (resolve()) to cover the file.
std::string roster_revision(const nlohmann::json& settings);

// ---- Channel-instance records, as far as the roster file needs them ----------------------------
// (The operations on records are in channel/channel_instances.h.)

// "wx" and "weixin" become "weixin"; every other id stays as it is (not trimmed here).
std::string normalize_channel_type(std::string_view channel_type);
// The configuration keys an instance of the type may override, in table order; empty for types
// without credentials.
const std::vector<std::string>& channel_credential_keys(std::string_view channel_type);
// Whether several instances of the type may run at once.
bool is_multi_instance_ready(std::string_view channel_type);
// The default label of the type ("飞书", "Telegram", ...); the type itself for other types.
std::string channel_type_label(std::string_view channel_type);
// The legacy `channel_type` setting as a list of types: a list gives its trimmed texts, a text is
// split at commas; empty parts dropped; other values give nothing.
std::vector<std::string> parse_legacy_channel_types(const nlohmann::json& value);

// The roster's `channel_instances` records that are objects, extended by one record per legacy
// channel (a multi-instance type named in the settings' `channel_type` with flat credentials and
// no record yet; "weixin" also without credentials when a legacy login file exists) bound to
// `default_agent_id` (else the roster's `default_agent_id`). Idempotent. Writes nothing except the
// personal-WeChat login carried over to the new instance (an existing one is never overwritten).
Roster bootstrap_legacy_instances(const nlohmann::json& settings, const Roster& roster,
                                  std::string_view default_agent_id = "");

}  // namespace kiv::team
