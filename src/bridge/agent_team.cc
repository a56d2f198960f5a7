// The AgentBridge's team operations: who speaks a turn in a shared conversation, how the address
// and copied speaker labels are taken off the texts, how what a speaker wrote is tagged, and how a
// turn is handed to a teammate served by another process and its answer stored.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/memory/conversation_store.h"
#include "agent/peer_transport.h"
#include "agent/team_addressing.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/chat_service.h"
#include "bridge/history_restore.h"
#include "common/log.h"
#include "common/random.h"
#include "common/secrets.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {
namespace {

// Used by delegation_timeout whenever `agent_delegation.timeout_seconds` is missing, not a number,
// not finite or not above zero.
constexpr double kDefaultDelegationTimeout = 600.0;
// Accepted wherever an ASCII colon is; it is several UTF-8 bytes, and consume compares bytes, so
// it is matched as one literal.
constexpr std::string_view kFullWidthColon = "：";

// Moves `pos` past `literal` only on a match; on a mismatch `pos` is left as it was, so callers
// can try another literal from the same spot.
bool consume(std::string_view text, size_t& pos, std::string_view literal) {
  if (text.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

// The end of a speaker label prefix that starts at `pos` with the label already consumed (the
// "(@label)" part, the colon and the blanks after it), or npos. Tries the "(@label)" part with each
// label, longest first, before going without it, as a backtracking matcher would.
size_t finish_label_prefix(std::string_view text, size_t pos,
                           const std::vector<std::string>& labels) {
  // Skips blanks, takes an ASCII or full-width colon, and returns the offset after the blanks that
  // follow it. Example: "Ann : hi" with `p`=3 skips to 4, takes ":" to 5, skips to 6, and the
  // caller keeps "hi".
  auto colon_at = [&](size_t p) -> size_t {
    p = utf8::skip_spaces(text, p);
    if (consume(text, p, ":") || consume(text, p, kFullWidthColon))
      return utf8::skip_spaces(text, p);
    return std::string_view::npos;
  };
  pos = utf8::skip_spaces(text, pos);
  // `labels` arrives sorted longest first. If "(@label)" matches but no colon follows it, the next
  // label is tried, and only then the bare colon.
  for (const std::string& inner : labels) {
    size_t p = pos;
    if (!consume(text, p, "(@") || !consume(text, p, inner) || !consume(text, p, ")")) continue;
    if (size_t end = colon_at(p); end != std::string_view::npos) return end;
  }
  // No "(@label)" part matched: the colon alone decides, so "Ann hi" after "Ann" gives npos.
  return colon_at(pos);
}

// A number of seconds from a setting value: a JSON number or a numeric text; none for anything
// else.
std::optional<double> seconds_of(const nlohmann::json& value) {
  // Integer JSON values convert to double as well; booleans, null, arrays and objects give none.
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text(utf8::strip_space(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  // errno is cleared so that ERANGE reflects only this strtod. `end` must reach the end of the
  // text, so "90s" is rejected, and an overflowing "1e999" is rejected too. strtod still accepts
  // "inf" and "nan"; delegation_timeout rejects those with isfinite.
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return parsed;
}

}  // namespace

// ---- speakers -----------------------------------------------------------------------------------

std::string AgentBridge::resolve_speaker(std::string_view owner_id, const Context* context) const {
  // With no context, or no addressee, or one equal to the owner, the owner answers. An addressee
  // that is unknown or disabled (require_enabled) also falls back to the owner, with a warning.
  const std::string owner(owner_id);
  const std::string named =
      context ? context->keys()->speaker_agent_id.value_or("") : std::string();
  if (named.empty() || named == owner) return owner;
  auto speaker = agent_registry()->get(named, /*require_enabled=*/true);
  if (!speaker) {
    LOG_WARNING("[AgentBridge] Ignoring unknown addressee '{}', answering as {}", named, owner);
    return owner;
  }
  LOG_INFO("[AgentBridge] Turn addressed to {}; answering in {}'s conversation", speaker->id,
           owner);
  return speaker->id;
}

std::optional<PeerAgent> AgentBridge::peer_speaker(std::string_view addressed_id,
                                                   std::string_view owner_id) const {
  try {
    // The id is trimmed before it is compared with `owner_id`. An empty id or the owner's own id
    // has no peer, and any exception in the lookup gives none.
    const std::string id = strip_whitespace(addressed_id);
    if (id.empty() || id == owner_id) return std::nullopt;
    // A local agent, even a disabled one, is never answered by a peer of the same id.
    if (agent_registry()->get_addressed(id, /*require_enabled=*/false)) return std::nullopt;
    // Without an installed transport no peer can answer; otherwise the transport's get_peer
    // decides.
    auto transport = get_transport();
    if (!transport) return std::nullopt;
    return transport->get_peer(id);
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentBridge] peer lookup for '{}' failed: {}", addressed_id, e.what());
    return std::nullopt;
  }
}

std::vector<std::string> AgentBridge::session_members(std::string_view session_id,
                                                      std::string_view owner_id) const {
  // An empty session id gives no members without reading the prefs. Absent members or a failing
  // read also give an empty list.
  if (session_id.empty()) return {};
  try {
    auto members = session_prefs::get_prefs(session_id, owner_id).members;
    return members ? std::move(*members) : std::vector<std::string>{};
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentBridge] session members of '{}' unavailable: {}", session_id, e.what());
    return {};
  }
}

// ---- addresses ----------------------------------------------------------------------------------

std::string AgentBridge::strip_address(const std::string& query,
                                       std::string_view speaker_id) const {
  // The labels are the profile's name, when set, then its id. Disabled agents count; an unknown
  // speaker leaves the query unchanged.
  if (query.empty() || speaker_id.empty()) return query;
  auto profile = agent_registry()->get(speaker_id, /*require_enabled=*/false);
  if (!profile) return query;
  std::vector<std::string> labels;
  if (!profile->name.empty()) labels.push_back(profile->name);
  labels.push_back(profile->id);
  return kiv::strip_address(query, labels);
}

// Name and id are each optional here. With both empty, the free strip_address receives no labels.
std::string AgentBridge::strip_peer_address(const std::string& query, const PeerAgent& peer) {
  if (query.empty()) return query;
  std::vector<std::string> labels;
  if (!peer.name.empty()) labels.push_back(peer.name);
  if (!peer.id.empty()) labels.push_back(peer.id);
  return kiv::strip_address(query, labels);
}

// ---- attribution and copied labels --------------------------------------------------------------

MessageList AgentBridge::attribute_to_speaker(const MessageList& messages,
                                              std::string_view speaker_id) {
  // Null messages are dropped, so the result can be shorter than `messages`. Every kept message
  // becomes a copy tagged with `speaker_id`.
  MessageList tagged;
  tagged.reserve(messages.size());
  for (const MessagePtr& message : messages) {
    if (!message) continue;
    // A copy: the runtime's own record must stay as the model provider accepts it.
    auto copy = std::make_shared<Message>(*message);
    copy->extras.agent_id = std::string(speaker_id);
    tagged.push_back(std::move(copy));
  }
  return tagged;
}

// The labels cover every roster agent, disabled ones included, each as name then id. Any exception
// gives an empty list, and strip_speaker_prefix_from_messages then returns its messages untouched.
std::vector<std::string> AgentBridge::roster_speaker_labels() const {
  std::vector<std::string> labels;
  try {
    for (const AgentProfile& profile : agent_registry()->list(/*include_disabled=*/true)) {
      if (!profile.name.empty()) labels.push_back(profile.name);
      labels.push_back(profile.id);
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentBridge] roster labels unavailable: {}", e.what());
    return {};
  }
  return labels;
}

std::string AgentBridge::strip_speaker_prefix(const std::string& text,
                                              const std::vector<std::string>& labels) {
  if (text.empty() || labels.empty()) return text;
  // Empty and repeated labels are dropped, keeping the first order. The stable sort orders by
  // code-point length, longest first, so "Ann Lee" is tried before "Ann" and equal lengths keep
  // roster order.
  std::vector<std::string> distinct;
  for (const std::string& label : labels) {
    if (!label.empty() && std::find(distinct.begin(), distinct.end(), label) == distinct.end())
      distinct.push_back(label);
  }
  if (distinct.empty()) return text;
  std::stable_sort(
      distinct.begin(), distinct.end(),
      [](const std::string& a, const std::string& b) { return utf8::length(a) > utf8::length(b); });

  // The result starts at `end`, which also drops leading blanks. A text with no match is returned
  // whole, blanks included.
  const std::string_view view(text);
  const size_t start = utf8::skip_spaces(view, 0);
  // "[label]" is tried with every label before a bare label, longest label first in each.
  for (const bool bracketed : {true, false}) {
    for (const std::string& label : distinct) {
      size_t pos = start;
      if (bracketed) {
        if (!consume(view, pos, "[") || !consume(view, pos, label) || !consume(view, pos, "]"))
          continue;
      } else if (!consume(view, pos, label)) {
        continue;
      }
      size_t end = finish_label_prefix(view, pos, distinct);
      // "[label]" stands on its own; a bare label needs its colon.
      if (end == std::string_view::npos && bracketed) end = utf8::skip_spaces(view, pos);
      if (end != std::string_view::npos) return text.substr(end);
    }
  }
  return text;
}

// Only assistant messages are examined, through their plain text or their first text block. A
// message is copied only when stripping changed it, so untouched messages, nulls and other roles
// keep their original pointers.
MessageList AgentBridge::strip_speaker_prefix_from_messages(const MessageList& messages) const {
  const std::vector<std::string> labels = roster_speaker_labels();
  if (labels.empty()) return messages;
  MessageList cleaned;
  cleaned.reserve(messages.size());
  for (const MessagePtr& message : messages) {
    if (!message || message->role != "assistant") {
      cleaned.push_back(message);
      continue;
    }
    MessagePtr copy;
    if (message->plain_text) {
      std::string stripped = strip_speaker_prefix(message->text, labels);
      if (stripped != message->text) {
        copy = std::make_shared<Message>(*message);
        copy->text = std::move(stripped);
      }
    } else if (!message->blocks.empty() && message->blocks.front().type == BlockType::kText) {
      std::string stripped = strip_speaker_prefix(message->blocks.front().text, labels);
      if (stripped != message->blocks.front().text) {
        copy = std::make_shared<Message>(*message);
        copy->blocks.front().text = std::move(stripped);
      }
    }
    cleaned.push_back(copy ? std::move(copy) : message);
  }
  return cleaned;
}

// ---- turns answered by a peer -------------------------------------------------------------------

double AgentBridge::delegation_timeout() {
  // The setting is read live on every call. Example: {"timeout_seconds": "90"} gives 90.0, while
  // "0", "-5" or "abc" give 600.
  const std::optional<Json> setting = conf().get("agent_delegation");
  if (!setting || !setting->is_object()) return kDefaultDelegationTimeout;
  auto it = setting->find("timeout_seconds");
  if (it == setting->end()) return kDefaultDelegationTimeout;
  const std::optional<double> seconds = seconds_of(*it);
  // A negative, infinite or NaN time-out would end every hand-off at once or never.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return kDefaultDelegationTimeout;
  return *seconds;
}

std::vector<SharedHistoryEntry> AgentBridge::shared_history(const std::string& session_id,
                                                            const std::string& owner_id) const {
  // With persistence off, no history is sent. turns = agent_max_context_turns / 2, clamped to [3,
  // 2^20] on int64 before the cast. The default 30 gives 15, and 4 gives 2, raised to 3.
  if (!conf().get_bool("conversation_persistence", true)) return {};
  const int64_t configured = conf().get_int("agent_max_context_turns", 30);
  const int turns = static_cast<int>(std::clamp<int64_t>(configured / 2, 3, 1 << 20));

  MessageList messages;
  try {
    // The owner's workspace holds the conversation; disabled owners still count. A missing owner,
    // a failed load or an exception each give empty history with a warning.
    auto owner = agent_registry()->get(owner_id, /*require_enabled=*/false);
    if (!owner) {
      LOG_WARNING("[AgentBridge] shared history unavailable for {}: {}", session_id,
                  owner.error().message);
      return {};
    }
    auto loaded = kiv::get_conversation_store(owner->workspace)
                      ->load_messages(session_id, turns, /*with_authors=*/true);
    if (!loaded) {
      LOG_WARNING("[AgentBridge] shared history unavailable for {}: {}", session_id,
                  loaded.error().message);
      return {};
    }
    messages = std::move(*loaded);
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentBridge] shared history unavailable for {}: {}", session_id, e.what());
    return {};
  }

  std::vector<SharedHistoryEntry> history;
  // Only text-only messages are kept, their text taken from the plain text or the first text
  // block. Empty texts are skipped.
  for (const MessagePtr& message : history_restore::filter_text_only_messages(messages)) {
    if (!message) continue;
    std::string text;
    if (message->plain_text) {
      text = message->text;
    } else if (!message->blocks.empty() && message->blocks.front().type == BlockType::kText) {
      text = message->blocks.front().text;
    }
    if (text.empty()) continue;
    SharedHistoryEntry entry;
    entry.role = message->role;
    entry.text = std::move(text);
    if (message->role == "assistant") {
      const auto& author = message->extras.agent_id;
      // An assistant entry is credited to its stored author, or to the owner when none is
      // recorded. User entries carry no agent id.
      entry.agent_id = author && !author->empty() ? *author : owner_id;
    }
    history.push_back(std::move(entry));
  }
  return history;
}

Reply AgentBridge::speak_on_peer(const std::string& query, const std::string& session_id,
                                 const std::string& owner_id, const PeerAgent& peer,
                                 const std::string& channel_type) {
  const std::string peer_name = peer.name.empty() ? peer.id : peer.name;
  try {
    auto registry = agent_registry();
    auto owner = registry->get(owner_id, /*require_enabled=*/false);
    const std::string owner_name = owner && !owner->name.empty() ? owner->name : owner_id;

    // The list holds the owner first, then the other session members in order, without duplicates
    // and without the addressed peer. peers holds those members, the owner included, that
    // resolve_teammate can resolve.
    std::vector<std::string> members{owner_id};
    for (const std::string& member : session_members(session_id, owner_id)) {
      if (member == owner_id || member == peer.id) continue;
      if (std::find(members.begin(), members.end(), member) != members.end()) continue;
      members.push_back(member);
    }
    std::vector<PeerAgent> peers;
    for (const std::string& member : members) {
      if (auto teammate = resolve_teammate(member, registry.get())) peers.push_back(*teammate);
    }

    InvokeRequest request;
    request.request_id = random_hex(32);
    request.target_id = peer.id;
    // The peer receives the query with its own address removed, while the stored user message at
    // the end keeps the full query.
    request.task = strip_peer_address(query, peer);
    request.source_id = owner_id;
    request.source_name = owner_name;
    request.root_session_id = session_id;
    // The hand-off starts a new chain: the trace holds only the owner, the depth is 0, and the
    // permission mode is empty.
    request.trace = {owner_id};
    request.depth = 0;
    request.members = std::move(members);
    request.peers = std::move(peers);
    request.timeout_seconds = delegation_timeout();
    request.mode = std::string(MODE_SPEAK);
    request.history = shared_history(session_id, owner_id);
    request.permission_mode.clear();

    // A conversation deleted while the teammate answers stays deleted.
    const bool may_create = !conversation_exists(*this, session_id, owner_id);
    LOG_INFO("[AgentBridge] Turn addressed to peer {}; answering in {}'s conversation, session={}",
             peer.id, owner_id, session_id);
    auto transport = get_transport();
    // Without a transport, the call still yields a failed result, which becomes an error reply
    // naming the peer. Nothing is persisted on any failure.
    const InvokeResult result = transport ? transport->invoke(request, {})
                                          : InvokeResult::failed("no peer transport installed");
    if (!result.ok()) {
      return Reply(ReplyType::ERROR, fmt::format("{} could not answer: {}", peer_name,
                                                 scrub_for_display(result.error)));
    }

    const std::string& content = result.content;
    // Both messages go through attribute_to_speaker, so the user message is tagged with the peer's
    // id as well as the peer's answer.
    MessageList pair{make_message("user", {ContentBlock::make_text(query)}),
                     make_message("assistant", {ContentBlock::make_text(content)})};
    persist_messages(session_id, attribute_to_speaker(pair, peer.id), channel_type, owner_id,
                     /*create_if_missing=*/may_create);
    return Reply(ReplyType::TEXT, content);
  } catch (const std::exception& e) {
    // A transport that throws broke its contract; the turn fails the way any agent turn does.
    LOG_ERROR("[AgentBridge] hand-off to peer {} failed: {}", peer.id, e.what());
    // The message is prefixed "Agent error:", and its exception text is scrubbed before display;
    // no messages were stored.
    return Reply(ReplyType::ERROR, fmt::format("Agent error: {}", scrub_for_display(e.what())));
  }
}

}  // namespace kiv
