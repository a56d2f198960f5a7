// Request-scoped helpers shared by the console's handlers: which agent a request is about, an
// agent's badge, who takes part in a console conversation, whom a message hands the turn to, and
// the running channel manager.
//
// None of these fails or throws: look-ups that fail yield none or an empty result, and what
// cannot be resolved is left out. Every function is safe for concurrent use (the registry, the
// peer directory, the conversation preferences and the channel-manager cell are).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/web/core/http_types.h"

namespace kiv {
class AgentRegistry;
class ChannelManager;
struct AgentProfile;
}  // namespace kiv

namespace kiv::web {

// A request's parameters (query or form fields) by name, each with every value it was sent with,
// in order. A handler that declares a field with an empty default adds it as {""} when the
// request did not send it; such a field is then present, and hides `agent` from
// request_agent_id.
using RequestFields = std::map<std::string, std::vector<std::string>, std::less<>>;

// The query parameters of the request as fields, blank values kept, nothing declared.
RequestFields query_fields(const HttpRequest& request);

// The agent id the fields name, or none: `agent_id` when the field is present, else `agent`; the
// first of several values; an empty value (or no value) is none.
std::optional<std::string> request_agent_id(const RequestFields& fields);
// The same for a JSON object (a request body): `agent_id` counts only when present and not empty
// (null, "", [], {}, false and 0 are empty), else `agent`; a list gives its first element; only a
// non-empty text is an id. Anything but an object names no agent.
std::optional<std::string> request_agent_id(const nlohmann::json& object);

// request_agent_id of the source, else of the request's URL query (blank values left out, the
// first value counts). Multipart clients put `agent_id` in the URL and not in the body.
std::optional<std::string> scoped_agent_id(const HttpRequest& request, const RequestFields& fields);
std::optional<std::string> scoped_agent_id(const HttpRequest& request,
                                           const nlohmann::json& object);

// How the console shows an agent: its id, display name and avatar reference ("" when none).
struct AgentBadge {
  std::string id;
  std::string name;
  std::string avatar;

  // {"id", "name", "avatar"}.
  nlohmann::json to_json() const;
  bool operator==(const AgentBadge&) const = default;
};

AgentBadge agent_badge(const AgentProfile& profile);

// The roster of a team conversation: the host first, then the members in order, each agent once
// (compared by resolved id, so "default" and the default agent's own id are one entry). Each id is
// looked up with get_addressed in `registry` (the process registry when null; an empty id or
// "default" is the default agent), enabled agents only; an id the registry does not give is taken
// from the peer directory (name: the peer's, else its id; no avatar); an id neither knows is left
// out. Empty when there are no members. A call passing a registry names this one as
// web::roster_from_members: argument-dependent lookup also finds the agent layer's roster rule.
std::vector<AgentBadge> roster_from_members(std::string_view host_agent_id,
                                            const std::vector<std::string>& members,
                                            const AgentRegistry* registry = nullptr);

// The roster of a console conversation from the members stored in its preferences for the host
// agent; empty when nobody was invited or the preferences cannot be read (logged at debug level).
std::vector<AgentBadge> session_roster(std::string_view session_id, std::string_view host_agent_id,
                                       const AgentRegistry* registry = nullptr);

// The id of the roster entry the text hands the turn to ("@" and an entry's name or id at its
// start, longest label first, letter case ignored, then a separator or the end), or "".
std::string addressed_agent_id(std::string_view text, const std::vector<AgentBadge>& roster);

// The running channel manager, or null before start-up registered one. Never fails.
std::shared_ptr<ChannelManager> live_channel_manager();

}  // namespace kiv::web
