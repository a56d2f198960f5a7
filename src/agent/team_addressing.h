// Teammate addressing: who is reachable in a team conversation, whether and whom a message names,
// and how the address is taken off the text the answering agent reads.
//
// Only a leading mention counts: "@" right at the start (after white space), one teammate's name
// or id compared without regard to letter case, then a separator or the end of the text.
// Separators: white space and , ， : ： 、 。 ！ ？ ； ! ? ; -- but not ".", "-", "_" or "@".
// The full-width "＠" is not an at sign. Naming someone mid-sentence is talking about them, not
// handing them the turn.
//
// None of these functions fails or throws: look-ups skip what they cannot resolve, and the
// context writers log at debug level and leave the context as it was. Safe for concurrent use
// (the registry and the peer directory are; the Context belongs to the caller's turn).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message/context.h"

namespace kiv {

class AgentRegistry;

// One agent a conversation can address: its real id and its display name (the id when the
// profile has no name).
struct RosterEntry {
  std::string id;
  std::string name;
  bool operator==(const RosterEntry&) const = default;
};

// The conversation roster: the host first, then the members in order, each agent once. An empty
// member list gives an empty roster (a solo conversation names nobody, not even its host). Each
// id is looked up in `registry` (the process registry when null) by get_addressed with disabled
// agents included, so "default" becomes the default agent's real id; then in the installed peer
// transport's directory; an id neither knows is left out.
std::vector<RosterEntry> roster_from_members(std::string_view host_agent_id,
                                             const std::vector<std::string>& member_ids,
                                             const AgentRegistry* registry = nullptr);

// The id of the roster entry the text addresses at its start, or "" when it addresses nobody.
// Labels are every entry's name and id; the longest label wins, equal lengths keep roster order.
std::string addressed_agent_id(std::string_view text, const std::vector<RosterEntry>& roster);

// Writes the addressed teammate's id to the context's `speaker_agent_id` when `text` names a
// roster member other than the owner (`bound_agent_id`). Does nothing without members. The
// roster is built from the channel instance's own members, so it works on the first message of a
// conversation.
void stamp_speaker_from_channel(const std::vector<std::string>& members,
                                std::string_view bound_agent_id, Context& context,
                                std::string_view text, const AgentRegistry* registry = nullptr);

// The id of the teammate `query` addresses, using the teammates stored on the conversation
// (the `members` preference of the context's `session_id` for the host agent); "" without a
// session id, a team or an address.
std::string resolve_addressed_from_context(const Context& context, std::string_view host_agent_id,
                                           std::string_view query,
                                           const AgentRegistry* registry = nullptr);

// The query without one leading address made of "@" and one of `labels` (longest first, letter
// case ignored), optional white space before it and any run of separators after it. The query
// comes back unchanged when it does not start with such an address, when no label is given, or
// when nothing but white space would remain (a message that is only an address stays as typed).
// No separator is required after the label: callers strip only an address matching has found.
std::string strip_address(std::string_view query, const std::vector<std::string>& labels);

}  // namespace kiv
