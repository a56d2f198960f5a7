/*
 * Turns the stored channel configuration into a uniform list of ChannelInstance values, and edits
 * the roster's `channel_instances` records. Reading goes through instance_of, which trims every
 * field, drops the owner and repeats from member and peer lists, and keeps only the type's
 * credential keys. resolve_channel_instances falls back to one bare legacy instance per listed
 * type when no stored record survives. Writing goes through team::update: upsert_instance and
 * remove_instance rebuild the whole record array inside its callback, and remove_instance answers
 * false from it when no record matched. Ids are made by new_instance_id and recognised by
 * is_local_instance_id, which accepts exactly that shape or the bare type.
 */
#include "channel/channel_instances.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/random.h"
#include "common/text_util.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using team::Roster;

// Reads a string field leniently: a non-object value, a missing key or a non-string value all give
// the empty string, so callers treat absent and malformed fields alike.
template <typename J>
std::string text_of(const J& value, const char* key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->template get<std::string>() : "";
}

// True for the empty string too; is_local_instance_id checks the length before calling it.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A stored credential in the text form channels read.
template <typename J>
std::string credential_text(const J& value) {
  // Strings pass unchanged; any other value is serialised compactly with no indentation, so a
  // stored 42 becomes "42" and true becomes "true". Invalid UTF-8 is replaced rather than thrown
  // on.
  return value.is_string() ? value.template get<std::string>()
                           : value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Member ids: trimmed, without empty ones, the owner and repeats, order kept.
std::vector<std::string> clean_members(const std::vector<std::string>& members,
                                       std::string_view owner) {
  // Example: [" a ", "bot", "a", ""] with owner "bot" gives ["a"]; the repeat is found by
  // searching the output built so far.
  std::vector<std::string> out;
  for (const auto& m : members) {
    std::string id = trimmed(m);
    if (id.empty() || id == owner || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Same cleaning for peers, keyed by trimmed id: the first occurrence of an id wins, a blank name
// falls back to the id, and the description is trimmed. Names are not compared, so two peers may
// share one.
std::vector<ChannelPeer> clean_peers(const std::vector<ChannelPeer>& peers,
                                     std::string_view owner) {
  std::vector<ChannelPeer> out;
  for (const auto& p : peers) {
    std::string id = trimmed(p.id);
    if (id.empty() || id == owner) continue;
    if (std::any_of(out.begin(), out.end(), [&](const ChannelPeer& q) { return q.id == id; }))
      continue;
    std::string name = trimmed(p.name);
    out.push_back({id, name.empty() ? id : name, trimmed(p.description)});
  }
  return out;
}

template <typename J>
std::vector<std::string> members_of(const J& record) {
  // Collects the string elements of `members` untrimmed and skips other values; trimming and
  // deduplication happen in clean_members.
  std::vector<std::string> out;
  auto it = record.find("members");
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& m : *it)
    if (m.is_string()) out.push_back(m.template get<std::string>());
  return out;
}

template <typename J>
std::vector<ChannelPeer> peers_of(const J& record) {
  // Non-object elements are skipped, and an id missing under `id` is taken from `agent_id`.
  // Entries with no id at all are still returned; clean_peers drops them.
  std::vector<ChannelPeer> out;
  auto it = record.find("peers");
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    std::string id = trimmed(text_of(p, "id"));
    if (id.empty()) id = trimmed(text_of(p, "agent_id"));
    out.push_back({id, text_of(p, "name"), text_of(p, "description")});
  }
  return out;
}

Roster members_json(const std::vector<std::string>& members) {
  // Serialises cleaned members back into the stored array form.
  Roster out = Roster::array();
  for (const auto& m : members) out.push_back(m);
  return out;
}

Roster peers_json(const std::vector<ChannelPeer>& peers) {
  Roster out = Roster::array();
  for (const auto& p : peers) {
    Roster peer = Roster::object();
    peer["id"] = p.id;
    peer["name"] = p.name;
    // `description` is written only when non-empty, matching the record shape peers_of reads back.
    if (!p.description.empty()) peer["description"] = p.description;
    out.push_back(std::move(peer));
  }
  return out;
}

// One stored record as an instance; the caller has checked that it has a type.
template <typename J>
ChannelInstance instance_of(const J& record, const std::string& type, bool legacy) {
  ChannelInstance inst;
  inst.channel_type = type;
  inst.instance_id = trimmed(text_of(record, "instance_id"));
  // A record without its own id takes the type as its id, which is the same id a legacy channel of
  // that type gets.
  if (inst.instance_id.empty()) inst.instance_id = type;
  inst.agent_id = trimmed(text_of(record, "agent_id"));
  inst.name = trimmed(text_of(record, "name"));
  // Members and peers are cleaned against the trimmed binding, so the bound agent never lists
  // itself.
  inst.members = clean_members(members_of(record), inst.agent_id);
  inst.peers = clean_peers(peers_of(record), inst.agent_id);
  auto creds = record.find("credentials");
  // A `credentials` object wins over flat keys entirely: when it exists, flat keys beside
  // `instance_id` are ignored, even for keys the object lacks.
  const J& source = creds != record.end() && creds->is_object() ? *creds : record;
  for (const auto& key : team::channel_credential_keys(type)) {
    auto it = source.find(key);
    // Only the type's credential keys are copied, and a null value counts as absent.
    if (it != source.end() && !it->is_null()) inst.credentials[key] = credential_text(*it);
  }
  inst.legacy = legacy;
  return inst;
}

}  // namespace

const std::string* ChannelInstance::credential(std::string_view key) const {
  auto it = credentials.find(std::string(key));
  // The pointer points into `credentials`, so it is valid only while this instance lives and the
  // map is unchanged.
  return it == credentials.end() ? nullptr : &it->second;
}

std::string new_instance_id(std::string_view channel_type, const std::set<std::string>& taken) {
  std::string type = team::normalize_channel_type(trimmed(channel_type));
  if (type.empty()) type = "channel";
  for (;;) {
    // Example: type "feishu" gives "feishu-" plus the first 10 of 12 random hex characters. The
    // loop draws again until the id is not in `taken`.
    std::string id = type + "-" + random_hex(12).substr(0, 10);
    if (!taken.count(id)) return id;
  }
}

bool is_local_instance_id(std::string_view instance_id, std::string_view channel_type) {
  std::string id = trimmed(instance_id);
  std::string given = trimmed(channel_type);
  std::string type = team::normalize_channel_type(given);
  if (id.empty() || type.empty()) return false;
  // The bare type matches in both its normalised and its given spelling.
  if (id == type || id == given) return true;
  const std::string prefix = type + "-";
  // Otherwise the id must be the normalised prefix plus exactly 10 characters; for "weixin" that
  // is 17 characters in all. The tail must be lowercase hex, so an uppercase or longer console id
  // is not local.
  if (id.size() != prefix.size() + 10 || id.compare(0, prefix.size(), prefix) != 0) return false;
  return is_lower_hex(std::string_view(id).substr(prefix.size()));
}

std::vector<ChannelInstance> resolve_channel_instances(const Json& settings) {
  std::vector<ChannelInstance> out;
  const Json none;
  // `contains` is checked first because the const operator[] of nlohmann::json must not be used
  // with a missing key. `none` is a null, which fails the array test below.
  const Json& list = settings.is_object() && settings.contains("channel_instances")
                         ? settings["channel_instances"]
                         : none;
  // An empty array is treated like an absent one and goes straight to the legacy path.
  if (list.is_array() && !list.empty()) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& record = list[i];
      if (!record.is_object()) {
        LOG_WARNING("[ChannelInstances] entry #{} is not an object, skipping", i);
        continue;
      }
      std::string type = team::normalize_channel_type(trimmed(text_of(record, "channel_type")));
      if (type.empty()) {
        LOG_WARNING("[ChannelInstances] entry #{} has no channel_type, skipping", i);
        continue;
      }
      ChannelInstance inst = instance_of(record, type, /*legacy=*/false);
      // The first record with an id wins; a later duplicate is dropped whole, credentials
      // included.
      if (std::any_of(out.begin(), out.end(), [&](const ChannelInstance& o) {
            return o.instance_id == inst.instance_id;
          })) {
        LOG_WARNING("[ChannelInstances] duplicate instance_id '{}', skipping", inst.instance_id);
        continue;
      }
      // A type not ready for several instances is still kept; only a warning is logged.
      if (!team::is_multi_instance_ready(type)) {
        LOG_WARNING(
            "[ChannelInstances] '{}' does not support multiple instances yet; '{}' will run as a "
            "single instance",
            type, inst.instance_id);
      }
      out.push_back(std::move(inst));
    }
    // Records were present but all were skipped. Only then does the legacy list serve, and `out`
    // is empty at that point.
    if (!out.empty()) return out;
    LOG_WARNING(
        "[ChannelInstances] channel_instances present but yielded nothing; falling back to legacy "
        "channel_type");
  }
  // Legacy types come from the `channel_type` setting. Non-object settings or a missing key give a
  // null, which parse_legacy_channel_types receives as it is.
  const Json channel_type = settings.is_object() ? settings.value("channel_type", Json()) : Json();
  for (const auto& listed : team::parse_legacy_channel_types(channel_type)) {
    std::string type = team::normalize_channel_type(listed);
    // A type listed twice collapses into one instance, since the id is the type. These instances
    // keep the default `legacy` true and carry no binding, members or credentials.
    if (std::any_of(out.begin(), out.end(),
                    [&](const ChannelInstance& o) { return o.instance_id == type; }))
      continue;
    ChannelInstance inst;
    inst.instance_id = type;
    inst.channel_type = type;
    out.push_back(std::move(inst));
  }
  return out;
}

Roster read_raw_instances(const Json& settings) {
  Roster out = Roster::array();
  // team::read hands back a local roster, so its objects can be moved out; non-object elements are
  // left behind.
  Roster roster = team::read(settings);
  auto it = roster.find("channel_instances");
  if (it == roster.end() || !it->is_array()) return out;
  for (auto& record : *it)
    if (record.is_object()) out.push_back(std::move(record));
  return out;
}

std::string default_instance_name(std::string_view channel_type, const Roster& records) {
  const std::string type = team::normalize_channel_type(trimmed(channel_type));
  // Counts the existing records of the same normalised type. Example: with one record of that type
  // the answer is the label plus " 2"; with none it is the bare label.
  size_t count = 0;
  if (records.is_array()) {
    for (const auto& r : records)
      if (team::normalize_channel_type(trimmed(text_of(r, "channel_type"))) == type) ++count;
  }
  std::string label = team::channel_type_label(type);
  return count == 0 ? label : label + " " + std::to_string(count + 1);
}

Result<ChannelInstance> upsert_instance(const Json& settings, std::string_view channel_type,
                                        const InstanceFields& fields) {
  const std::string type = team::normalize_channel_type(trimmed(channel_type));
  // Credentials outside the type's key list are filtered out once, before the writers' lock is
  // taken.
  const auto& keys = team::channel_credential_keys(type);
  Roster credentials = Roster::object();
  for (const auto& [key, value] : fields.credentials)
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) credentials[key] = value;

  Roster result;
  auto updated = team::update(settings, [&](Roster& roster) -> Result<bool> {
    // The callback rebuilds the array from the roster it is handed. Non-object elements are not
    // carried over, so they vanish on write.
    Roster records = Roster::array();
    std::set<std::string> taken;
    if (auto it = roster.find("channel_instances"); it != roster.end() && it->is_array()) {
      for (const auto& r : *it) {
        if (!r.is_object()) continue;
        records.push_back(r);
        taken.insert(trimmed(text_of(r, "instance_id")));
      }
    }
    std::string id = fields.instance_id ? trimmed(*fields.instance_id) : "";
    // A new id is drawn against every stored id, not only the ids of this type.
    if (id.empty()) id = new_instance_id(type, taken);

    // Only the first record with this id is updated; any later duplicates stay as they are.
    auto existing = std::find_if(records.begin(), records.end(), [&](const Roster& r) {
      return trimmed(text_of(r, "instance_id")) == id;
    });
    if (existing != records.end()) {
      Roster& record = *existing;
      // The record takes the requested type even if it held another, which changes which
      // credential keys are read back.
      record["channel_type"] = type;
      if (fields.agent_id) record["agent_id"] = trimmed(*fields.agent_id);
      if (fields.name) {
        std::string name = trimmed(*fields.name);
        if (name.empty()) {
          record.erase("name");
        } else {
          record["name"] = name;
        }
      }
      // An empty `fields.credentials` leaves the record's credentials untouched. Otherwise the
      // stored values that `fields` does not mention are kept.
      if (!credentials.empty()) {
        auto stored = record.find("credentials");
        Roster merged = Roster::object();
        if (stored != record.end() && stored->is_object()) {
          merged = *stored;
        } else {
          // Flat keys were this record's credentials: keep them in the object that now wins.
          for (const auto& key : keys)
            if (auto flat = record.find(key); flat != record.end() && !flat->is_null())
              merged[key] = *flat;
        }
        // Values given in `fields` overwrite stored ones key by key.
        for (auto it = credentials.begin(); it != credentials.end(); ++it)
          merged[it.key()] = it.value();
        record["credentials"] = std::move(merged);
      }
      // The owner is read after the binding may have changed, so the lists are cleaned against the
      // new agent.
      const std::string owner = trimmed(text_of(record, "agent_id"));
      if (fields.members) {
        auto members = clean_members(*fields.members, owner);
        if (members.empty()) {
          record.erase("members");
        } else {
          record["members"] = members_json(members);
        }
      }
      if (fields.peers) {
        auto peers = clean_peers(*fields.peers, owner);
        if (peers.empty()) {
          record.erase("peers");
        } else {
          record["peers"] = peers_json(peers);
        }
      }
      result = record;
    } else {
      // For a new record, the five base fields are always written, `credentials` even when empty.
      // A blank name takes default_instance_name, counted over the records before this one is
      // added.
      const std::string owner = fields.agent_id ? trimmed(*fields.agent_id) : "";
      std::string name = fields.name ? trimmed(*fields.name) : "";
      if (name.empty()) name = default_instance_name(type, records);
      Roster record = Roster::object();
      record["instance_id"] = id;
      record["channel_type"] = type;
      record["agent_id"] = owner;
      record["name"] = name;
      record["credentials"] = credentials;
      if (fields.members) {
        auto members = clean_members(*fields.members, owner);
        if (!members.empty()) record["members"] = members_json(members);
      }
      if (fields.peers) {
        auto peers = clean_peers(*fields.peers, owner);
        if (!peers.empty()) record["peers"] = peers_json(peers);
      }
      result = record;
      records.push_back(std::move(record));
    }
    // The whole array is written back, and the callback answers true so that team::update writes
    // the change.
    roster["channel_instances"] = std::move(records);
    return true;
  });
  if (!updated) return fail(updated.error());
  // The answer is rebuilt from the record as written, so the caller sees the trimmed and cleaned
  // values.
  return instance_of(result, type, /*legacy=*/false);
}

Result<bool> remove_instance(const Json& settings, std::string_view instance_id) {
  const std::string id = trimmed(instance_id);
  // A blank id answers false without touching the roster.
  if (id.empty()) return false;
  return team::update(settings, [&](Roster& roster) -> Result<bool> {
    auto it = roster.find("channel_instances");
    if (it == roster.end() || !it->is_array()) return false;
    Roster kept = Roster::array();
    for (const auto& r : *it) {
      if (!r.is_object()) continue;
      if (trimmed(text_of(r, "instance_id")) != id) kept.push_back(r);
    }
    // The comparison uses the count of object entries, because `kept` never holds non-objects.
    // Equal counts mean no record matched, so false is answered and the array is left as it was.
    const size_t stored =
        std::count_if(it->begin(), it->end(), [](const Roster& r) { return r.is_object(); });
    if (kept.size() == stored) return false;
    roster["channel_instances"] = std::move(kept);
    return true;
  });
}

std::optional<ChannelInstance> get_instance(const Json& settings, std::string_view instance_id) {
  const std::string id = trimmed(instance_id);
  // team::resolve lays the roster over the bare settings, so both stored records and legacy
  // instances can be found. The id is matched exactly after trimming.
  for (auto& inst : resolve_channel_instances(team::resolve(settings)))
    if (inst.instance_id == id) return std::move(inst);
  return std::nullopt;
}

}  // namespace kiv
