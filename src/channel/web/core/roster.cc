/*
 * Works out which agent a request names and who takes part in a conversation. The request_agent_id
 * overloads read agent_id, then agent, from form fields or a JSON body, and scoped_agent_id falls
 * back to the URL query. Rosters come from build_roster, which resolves each id through the agent
 * registry or the peer directory and drops repeats. roster_from_members and session_roster wrap it
 * so a std::exception becomes an empty roster with a debug log. addressed_agent_id and
 * live_channel_manager adapt the agent layer's addressing and channel-manager lookup to this
 * layer's types.
 */
#include "channel/web/core/roster.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/peer_transport.h"
#include "agent/registry.h"
#include "agent/team_addressing.h"
#include "agent/workspace/session_prefs.h"
#include "channel/channel_manager.h"
#include "common/log.h"

namespace kiv::web {
namespace {

using nlohmann::json;

// Turns an empty text into none, so every caller treats "" as no id.
std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// Whether a body value counts as given: null, false, 0 and empty texts, lists and objects do not.
bool is_given(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // All three number kinds are compared as double, so 0, 0u and 0.0 are not given while 0.5
      // is.
      return value.get<double>() != 0.0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
    case json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

// The badge of `id` when the registry holds it enabled, else the peer directory's, else none.
std::optional<AgentBadge> resolve_badge(const std::string& id, const AgentRegistry* registry) {
  if (registry) {
    // require_enabled keeps disabled agents out even when the registry knows them, so such an id
    // falls through to the peer lookup.
    if (auto profile = registry->get_addressed(id, /*require_enabled=*/true)) {
      return agent_badge(*profile);
    }
  }
  if (auto remote = peer(id)) {
    // A peer badge carries no avatar, and an unnamed peer shows its id. For example, id "p1" with
    // name "" gives {"p1", "p1", ""}.
    return AgentBadge{remote->id, remote->name.empty() ? remote->id : remote->name, ""};
  }
  return std::nullopt;
}

std::vector<AgentBadge> build_roster(std::string_view host_agent_id,
                                     const std::vector<std::string>& members,
                                     const AgentRegistry* registry) {
  std::vector<AgentBadge> roster;
  // No members means a solo conversation. The roster is empty, not the host alone.
  if (members.empty()) return roster;

  // Keeps the process registry alive while its pointer is borrowed below.
  std::shared_ptr<const AgentRegistry> held;
  // When get_agent_registry fails, registry stays null and every id is resolved through the peer
  // directory only.
  if (!registry) {
    auto got = get_agent_registry();
    if (got) {
      held = std::move(*got);
      registry = held.get();
    } else {
      LOG_DEBUG("[WebChannel] agent registry unavailable for the roster: {}", got.error().message);
    }
  }

  // Compares resolved ids, keeping the first badge for each and the order of first appearance. For
  // example, host "default" resolving to "a1" makes a later member "a1" a no-op.
  auto add = [&](const std::string& id) {
    auto badge = resolve_badge(id, registry);
    if (!badge) return;
    // An alias and the id it resolves to name one teammate.
    const bool listed = std::any_of(roster.begin(), roster.end(),
                                    [&](const AgentBadge& b) { return b.id == badge->id; });
    if (!listed) roster.push_back(std::move(*badge));
  };
  // The host goes first even when it is also among the members; its later repeat is dropped by
  // add.
  add(std::string(host_agent_id));
  for (const std::string& id : members) add(id);
  return roster;
}

}  // namespace

RequestFields query_fields(const HttpRequest& request) {
  RequestFields fields;
  // Repeated names keep every value in query order. For example, ?agent=a&agent= gives {"agent":
  // {"a", ""}}.
  for (const auto& [name, value] : request.query) fields[name].push_back(value);
  return fields;
}

std::optional<std::string> request_agent_id(const RequestFields& fields) {
  auto it = fields.find("agent_id");
  // agent is consulted only when agent_id is absent altogether. An agent_id field whose value is
  // empty answers none even when agent is set.
  if (it == fields.end()) it = fields.find("agent");
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  return non_empty(it->second.front());
}

std::optional<std::string> request_agent_id(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const json* value = nullptr;
  // Unlike the field form, an agent_id that is not given is skipped here and agent is tried next.
  for (const char* key : {"agent_id", "agent"}) {
    auto it = object.find(key);
    if (it != object.end() && is_given(*it)) {
      value = &*it;
      break;
    }
  }
  if (!value) return std::nullopt;
  if (value->is_array()) value = &value->front();  // not empty: is_given
  // A non-text value names none without trying the other key. For example, {"agent_id": 5} gives
  // none, and so does ["", "b"], because only the first element is read.
  if (!value->is_string()) return std::nullopt;
  return non_empty(value->get<std::string>());
}

std::optional<std::string> scoped_agent_id(const HttpRequest& request,
                                           const RequestFields& fields) {
  if (auto id = request_agent_id(fields)) return id;
  RequestFields query;
  for (const auto& [name, value] : request.query) {
    // Blank values are dropped, so ?agent_id=&agent=x still finds x, where the field form would
    // stop at the empty agent_id.
    if (!value.empty()) query[name].push_back(value);
  }
  return request_agent_id(query);
}

std::optional<std::string> scoped_agent_id(const HttpRequest& request, const json& object) {
  if (auto id = request_agent_id(object)) return id;
  // Empty fields make the first lookup miss, so only the URL query is read.
  return scoped_agent_id(request, RequestFields{});
}

json AgentBadge::to_json() const { return json{{"id", id}, {"name", name}, {"avatar", avatar}}; }

AgentBadge agent_badge(const AgentProfile& profile) {
  return AgentBadge{profile.id, profile.name, profile.avatar};
}

std::vector<AgentBadge> roster_from_members(std::string_view host_agent_id,
                                            const std::vector<std::string>& members,
                                            const AgentRegistry* registry) {
  // Any std::exception from the registry, the peer lookup or badge building gives an empty roster.
  try {
    return build_roster(host_agent_id, members, registry);
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] roster build failed: {}", e.what());
    return {};
  }
}

std::vector<AgentBadge> session_roster(std::string_view session_id, std::string_view host_agent_id,
                                       const AgentRegistry* registry) {
  // An empty session id answers empty without touching the preference store.
  if (session_id.empty()) return {};
  try {
    // get_prefs answers an unreadable store as "no preferences"; ask for the store first so that
    // a store that cannot be found is logged rather than looking like a solo conversation.
    if (auto file = session_prefs::store_file(); !file) {
      LOG_DEBUG("[WebChannel] roster lookup failed for {}: {}", session_id, file.error().message);
      return {};
    }
    const session_prefs::SessionPrefs prefs = session_prefs::get_prefs(session_id, host_agent_id);
    // No stored members list means nobody was invited, so the roster is empty rather than the host
    // alone.
    if (!prefs.members) return {};
    return web::roster_from_members(host_agent_id, *prefs.members, registry);
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] roster lookup failed for {}: {}", session_id, e.what());
    return {};
  }
}

std::string addressed_agent_id(std::string_view text, const std::vector<AgentBadge>& roster) {
  std::vector<RosterEntry> entries;
  entries.reserve(roster.size());
  // Only id and name are passed on; the avatar plays no part in addressing.
  for (const AgentBadge& badge : roster) entries.push_back(RosterEntry{badge.id, badge.name});
  return kiv::addressed_agent_id(text, entries);
}

// A std::exception from the lookup is logged at debug level and reads as null.
std::shared_ptr<ChannelManager> live_channel_manager() {
  try {
    return get_channel_manager();
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] channel manager lookup failed: {}", e.what());
    return nullptr;
  }
}

}  // namespace kiv::web
