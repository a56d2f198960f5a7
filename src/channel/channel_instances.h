// Channel instances: one configured bot on one platform, which agent it answers for, its own
// credentials and its teammates.
//
// Two configuration styles give the same uniform list. The old style names channel types in the
// setting `channel_type` and keeps their credentials as flat configuration keys: each listed type
// runs as one channel bound to no agent (`legacy` true). A multi-agent installation keeps a list
// `channel_instances` in the roster file team.json (agent/team.h), where several records may share
// a type.
//
// Stored record (one element of `channel_instances`): `instance_id`, `channel_type`, `agent_id`,
// `name`, `credentials` (an object of credential keys), plus `members` (ids) and `peers` (objects
// `id`, `name`, optional `description`) only when non-empty. Reading also accepts credential keys
// flat beside `instance_id`, and a peer's id under `agent_id`.
//
// Instance ids made here are the bare type (a folded legacy channel) or the type, "-" and 10
// lowercase hexadecimal digits ("feishu-a3f9c2e1b7"); an id from outside (the cloud console) is
// kept exactly as given.
//
// The per-type tables (team::channel_credential_keys, team::is_multi_instance_ready,
// team::channel_type_label, team::normalize_channel_type) and the folding of legacy channels into
// the roster (team::bootstrap_legacy_instances) live with the roster file in agent/team.h, which
// runs the folding on every write.
//
// Functions take the settings mapping explicitly (the live configuration in practice); the roster
// file's place follows from it. Changes go through the roster's writers' lock (team::update), so
// concurrent upserts and removals never lose each other's record. Safe for concurrent use; none
// throws.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/team.h"
#include "bridge/agent_bridge.h"
#include "common/result.h"

namespace kiv {

// A teammate served by another process.
// (`name` is the id when the stored name is empty.)
using ChannelPeer = TeamPeer;

// One instance, a plain value.
struct ChannelInstance {
  std::string instance_id;   // unique; also the channel manager's registry name
  std::string channel_type;  // normalised ("wx" becomes "weixin")
  std::string agent_id;      // the bound agent; empty leaves routing to the default agent
  std::string name;          // label shown in the console
  // The instance's own values for the credential keys of its type (other keys never appear).
  // Values in their text form (a number stored in the file becomes its digits).
  std::map<std::string, std::string> credentials;
  std::vector<std::string> members;  // teammate ids; never agent_id, no repeats, order kept
  std::vector<ChannelPeer> peers;    // never agent_id, no repeated id, order kept
  bool legacy = true;  // synthesised from `channel_type` rather than read from a record

  // The credential value of `key`, or null when the instance has none.
  const std::string* credential(std::string_view key) const;
};

// A new local id for the type (trimmed, normalised; "channel" when empty): type, "-" and 10
// lowercase hex digits from a cryptographically secure source, never one of `taken`.
std::string new_instance_id(std::string_view channel_type, const std::set<std::string>& taken);

// Whether `instance_id` was made on this machine for `channel_type` (so it may take over state
// written without an id, such as the personal-WeChat login file): the bare type, or type-"-"-10
// lowercase hex digits. False when either value is empty.
bool is_local_instance_id(std::string_view instance_id, std::string_view channel_type);

// The instances to run. A non-empty `channel_instances` list in `settings` is read as stored
// records (malformed and repeated ones skipped with a warning, stored order kept); when it is
// absent, empty or yields nothing, one legacy instance per type named in `channel_type`. Pass
// settings with the roster laid over them (team::resolve).
std::vector<ChannelInstance> resolve_channel_instances(const nlohmann::json& settings);

// The stored records as the roster holds them (objects only), or an empty array.
team::Roster read_raw_instances(const nlohmann::json& settings);

// The label for a new record of the type: the type's label when `records` hold none of that type,
// else the label, a blank and the count plus one ("微信 2").
std::string default_instance_name(std::string_view channel_type, const team::Roster& records);

// What upsert_instance changes. An absent field leaves the stored value alone.
struct InstanceFields {
  // Target record; absent or empty (after trimming) makes a new id.
  std::optional<std::string> instance_id;
  // Replaces the binding, even with an empty id.
  std::optional<std::string> agent_id;
  // A non-empty name replaces the stored one; a blank name removes it.
  std::optional<std::string> name;
  // Merged over the stored credentials; keys that are not credential keys of the type are
  // dropped. Absent and empty change nothing.
  std::map<std::string, std::string> credentials;
  // Replace the stored lists (cleaned against the binding); an empty list removes the key.
  std::optional<std::vector<std::string>> members;
  std::optional<std::vector<ChannelPeer>> peers;
};

// Creates or changes one record and writes the roster (which also folds legacy channels).
// Answers the resulting instance (`legacy` false). A write failure goes to the caller and leaves
// the file as it was.
[[nodiscard]] Result<ChannelInstance> upsert_instance(const nlohmann::json& settings,
                                                      std::string_view channel_type,
                                                      const InstanceFields& fields = {});

// Removes the records with that id (trimmed) and writes the roster; answers whether one was
// removed (nothing is written otherwise).
[[nodiscard]] Result<bool> remove_instance(const nlohmann::json& settings,
                                           std::string_view instance_id);

// The instance with that id among those resolve_channel_instances derives from the settings with
// the roster laid over them, or nothing. Works with the bare live configuration.
std::optional<ChannelInstance> get_instance(const nlohmann::json& settings,
                                            std::string_view instance_id);

}  // namespace kiv
