/*
 * Runs hand-offs from another installation on a local agent and encodes the payload and result
 * chunks a transport carries. serve_invoke reads the payload, checks the caller, target, policy,
 * trace and depth, then runs one of three modes: clear a context, take a speaking turn, or run a
 * delegated turn. Every mode reports through one HandOffReport, which stamps each chunk with the
 * request id and ends the hand-off with a result chunk. LoopbackPeerTransport joins both sides
 * inside one process: it turns the request into payload text, runs serve_invoke on the calling
 * thread, keeps chunks whose request id matches, forwards events until the first result, and
 * returns that result as an InvokeResult.
 */
#include "bridge/peer_serving.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/permission/policy.h"
#include "bridge/agent_bridge.h"
#include "bridge/chat_service.h"
#include "bridge/delegation.h"
#include "bridge/history_restore.h"
#include "common/log.h"
#include "common/random.h"
#include "common/runtime_identity.h"
#include "common/secrets.h"
#include "common/utf8.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// The event types a delegated turn relays to the caller.
constexpr std::string_view kServedRelayTypes[] = {
    "message_update",     "reasoning_update",   "tool_execution_start", "tool_execution_progress",
    "tool_execution_end", "peer_message_start", "peer_message_end"};

// A payload field as trimmed text; empty when absent, null or not a scalar.
std::string hand_text(const Json& payload, const char* key) {
  // Numbers and booleans come back as their JSON text, so a `timeout` of 30 reads "30" and true
  // reads "true". Strings are trimmed, and objects, arrays and null read as empty.
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null() || it->is_object() || it->is_array()) return {};
  if (it->is_string()) return std::string(utf8::strip_space(it->get_ref<const std::string&>()));
  return it->dump();
}

// Non-string items are skipped. Trimmed strings that end up empty are kept, so each caller filters
// them out itself.
std::vector<std::string> hand_list(const Json& payload, const char* key) {
  std::vector<std::string> out;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (!item.is_string()) continue;
    out.emplace_back(utf8::strip_space(item.get_ref<const std::string&>()));
  }
  return out;
}

// Rounds to milliseconds for the result chunk: 1.23456 becomes 1.235.
double hand_round3(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// What one hand-off reports, with its log lines.
class HandOffReport {
 public:
  // The sink is held by reference, so the caller's sink must outlive the report. Every chunk
  // carries the request id, which lets the receiver tell concurrent hand-offs apart.
  HandOffReport(const PeerChunkSink& sink, std::string request_id)
      : sink_(sink), request_id_(std::move(request_id)) {}

  const std::string& request_id() const { return request_id_; }
  // An empty request id logs as "?" so log lines stay readable.
  std::string log_id() const { return request_id_.empty() ? "?" : request_id_; }

  void event(const std::string& type, const Json& data) {
    send({{"chunk_type", "event"},
          {"request_id", request_id_},
          {"event", {{"type", type}, {"data", data}}}});
  }

  // `log` is false where the caller has already logged the failure or the refusal is routine,
  // which avoids a second warning. An empty error is sent as "unknown error", so the result never
  // has a blank reason.
  void failed(const std::string& error, const std::string& agent_id, const std::string& agent_name,
              bool log = true) {
    if (log) LOG_WARNING("[MultiAgent] hand-off {} refused: {}", log_id(), error);
    send({{"chunk_type", "result"},
          {"request_id", request_id_},
          {"status", "failed"},
          {"error", error.empty() ? "unknown error" : error},
          {"agent_id", agent_id},
          {"agent_name", agent_name}});
  }

  // A clear passes no content and no duration, and the result chunk then has no such fields. The
  // duration is rounded to milliseconds before it is sent.
  void done(std::optional<std::string> content, const std::string& agent_id,
            const std::string& agent_name, std::optional<double> duration) {
    Json chunk = {{"chunk_type", "result"}, {"request_id", request_id_}, {"status", "done"}};
    if (content) chunk["content"] = *content;
    chunk["agent_id"] = agent_id;
    chunk["agent_name"] = agent_name;
    if (duration) chunk["duration"] = hand_round3(*duration);
    send(chunk);
  }

 private:
  // A missing sink drops the chunk. A throwing sink is logged at debug level only, so a broken
  // receiver cannot abort the turn or skip the result chunk.
  void send(const Json& chunk) {
    if (!sink_) return;
    try {
      sink_(chunk);
    } catch (const std::exception& e) {
      LOG_DEBUG("[MultiAgent] chunk forward failed: {}", e.what());
    } catch (...) {
      LOG_DEBUG("[MultiAgent] chunk forward failed");
    }
  }

  const PeerChunkSink& sink_;
  std::string request_id_;
};

// The stricter of the caller's mode and this process's global mode; none when the caller sent
// none.
std::optional<std::string> hand_permission(const std::string& caller_mode) {
  // The caller's mode is first normalized against the global mode, and then the stricter of the
  // two is taken. A caller can tighten permissions this way but never loosen them below the
  // process's own mode.
  if (caller_mode.empty()) return std::nullopt;
  const std::string global = permission::global_mode();
  return permission::stricter_mode(permission::normalize_mode(caller_mode, global), global);
}

// The time budget: the payload's `timeout`, else the policy's, clamped to [0, policy].
double hand_budget(const Json& payload, const DelegationPolicy& policy) {
  // Worked cases with a policy of 300: " 45 " gives 45; "45s" stops parsing after 2 of 3
  // characters and is ignored, giving 300; 900 is clamped to 300; -5 is clamped to 0.
  double budget = policy.timeout_seconds;
  if (auto it = payload.find("timeout"); it != payload.end()) {
    if (it->is_number()) {
      budget = it->get<double>();
    } else if (it->is_string()) {
      try {
        size_t used = 0;
        const std::string text(utf8::strip_space(it->get_ref<const std::string&>()));
        const double parsed = std::stod(text, &used);
        // Only text that parses in full replaces the budget. Trailing garbage leaves the policy's
        // value in place.
        if (used == text.size()) budget = parsed;
      } catch (const std::exception&) {
      }
    }
  }
  // A string such as "inf" parses in full, so a non-finite result falls back to the policy's value
  // before the clamp.
  if (!std::isfinite(budget)) budget = policy.timeout_seconds;
  return std::clamp(budget, 0.0, policy.timeout_seconds);
}

// The served agent under its canonical id and display name. `aliases` holds every name the caller
// may use for it, and map() rewrites any alias to the canonical id so trace and member lists
// compare against one id.
struct ServedTarget {
  std::string id;
  std::string name;
  std::string default_id;
  std::set<std::string> aliases;

  // Ids that are not aliases pass through unchanged.
  std::string map(const std::string& id_in) const { return aliases.count(id_in) ? id : id_in; }
};

// A clear needs the root conversation, because the team session is derived from it. Store and
// session errors are turned into exceptions so one handler reports them all, without a warning
// log.
void serve_clear(AgentBridge& bridge, const ServedTarget& target, const std::string& root,
                 HandOffReport& report) {
  if (root.empty()) {
    report.failed("root_session_id is required", target.id, target.name, /*log=*/false);
    return;
  }
  try {
    const std::string session = team_session_id(root);
    auto store = bridge.get_conversation_store(target.id);
    if (!store) throw std::runtime_error(store.error().message);
    // The stored context is cleared first, then the bridge's live session is dropped, so a clear
    // that fails here leaves the session alone.
    if (auto cleared = (*store)->clear_context(session); !cleared)
      throw std::runtime_error(cleared.error().message);
    if (auto dropped = bridge.clear_session(session, target.id); !dropped)
      throw std::runtime_error(dropped.error().message);
    LOG_INFO("[MultiAgent] cleared {}'s context for conversation {}", target.id, root);
    // Success sends a done result with no content and no duration.
    report.done(std::nullopt, target.id, target.name, std::nullopt);
  } catch (const std::exception& e) {
    report.failed(e.what(), target.id, target.name, /*log=*/false);
  }
}

void serve_speak(AgentBridge& bridge, const Json& payload, const ServedTarget& target,
                 const std::string& source_id, const std::string& root,
                 const std::vector<std::string>& members, const DelegationPolicy& policy,
                 HandOffReport& report) {
  // The team session is derived from the root, so every speaking turn of one conversation shares a
  // session.
  const std::string session = team_session_id(root);
  // The caller's history is its word, not ours: every entry is replayed as a user message naming
  // its author, never as the target's own assistant message.
  MessageList transcript;
  if (auto history = payload.find("history"); history != payload.end() && history->is_array()) {
    for (const Json& entry : *history) {
      // Entries are skipped when they are not objects, when their role is neither user nor
      // assistant, or when their text is missing, not a string or empty.
      if (!entry.is_object()) continue;
      const std::string role = hand_text(entry, "role");
      auto text_it = entry.find("text");
      if ((role != "user" && role != "assistant") || text_it == entry.end() ||
          !text_it->is_string() || text_it->get_ref<const std::string&>().empty())
        continue;
      MessagePtr message =
          make_message(role, {ContentBlock::make_text(text_it->get<std::string>())});
      if (role == "assistant") {
        // The author id goes through the alias map, and an entry without an author is credited to
        // the hand-off's source agent.
        std::string author = target.map(hand_text(entry, "agent_id"));
        message->extras.agent_id = author.empty() ? source_id : author;
      }
      transcript.push_back(std::move(message));
    }
  }
  auto registry = bridge.agent_registry();
  // An id that resolves to no teammate is used as its own display name.
  auto name_of = [&registry](const std::string& id) -> std::string {
    if (auto teammate = resolve_teammate(id, registry.get())) return teammate->name;
    return id;
  };
  // No reader matches, so every authored reply is replayed with its author's label.
  transcript = history_restore::attribute_history(transcript, std::string(), name_of);
  LOG_INFO("[MultiAgent] speaking turn {}: {} answers in conversation {} ({} messages of history)",
           report.log_id(), target.id, root, transcript.size());

  // The caller's request id becomes a cancel key of the target's: kept apart from the keys of its
  // local conversations and requests, which the deadline could otherwise set and unregister.
  const std::string request_key =
      report.request_id().empty() ? std::string() : "handoff:" + report.request_id();
  // The turn runs on the agent channel, as the target agent, with the caller's members list and
  // the rebuilt transcript.
  ChatRunOptions options;
  options.channel_type = "agent";
  options.agent_id = target.id;
  if (!request_key.empty()) options.request_id = request_key;
  options.members = members;
  options.transcript = std::move(transcript);
  options.permission_mode = hand_permission(hand_text(payload, "permission_mode"));

  const std::string default_id = registry->default_agent_id();
  // With no request id the run cancels under its session-scoped key. Otherwise it cancels under
  // the key built from the hand-off id.
  const std::string scoped_session = AgentBridge::cancel_key(target.id, session, default_id);
  const std::string cancel_key = request_key.empty()
                                     ? scoped_session
                                     : AgentBridge::cancel_key(target.id, request_key, default_id);
  const double budget = hand_budget(payload, policy);

  std::string collected;
  // Guards `collected`, so chunk callbacks append their deltas one at a time.
  std::mutex collected_mu;
  const auto started = SteadyClock::now();
  Result<std::optional<Usage>> outcome;
  bool expired = false;
  {
    // Other callers' turns of this conversation may run or wait on the same session: the
    // deadline stops this request's run only (the service registers the same key).
    DelegationDeadline deadline(cancel_key, scoped_session, budget,
                                DelegationDeadline::SessionReach::kOwnEvent);
    // A zero budget expires the deadline before the run starts, so the turn ends as timed out.
    if (!(budget > 0)) deadline.expire_now();
    ChatService service(bridge);
    outcome = service.run(
        hand_text(payload, "task"), session,
        [&](const Json& chunk) {
          // Only content chunks add their `delta` text to the answer. Every chunk, content or not,
          // is still relayed to the caller as a "chunk" event.
          if (chunk.is_object() && chunk.value("chunk_type", "") == "content") {
            std::lock_guard lock(collected_mu);
            auto delta = chunk.find("delta");
            if (delta != chunk.end() && delta->is_string()) collected += delta->get<std::string>();
          }
          report.event("chunk", chunk);
        },
        options);
    // settle() reports whether the deadline fired during the run.
    expired = deadline.settle();
  }
  const double duration = std::chrono::duration<double>(SteadyClock::now() - started).count();
  // A run that failed reports its own error, even when the budget also ran out.
  if (!outcome) {
    const std::string error = scrub_for_display(outcome.error().message);
    LOG_WARNING("[MultiAgent] speaking turn {} failed: {}", report.log_id(), error);
    report.failed(error, target.id, target.name, /*log=*/false);
    return;
  }
  if (expired) {
    const std::string error =
        fmt::format("the speaking turn exceeded its {}s time budget", shortest_number(budget));
    LOG_WARNING("[MultiAgent] speaking turn {} failed: {}", report.log_id(), error);
    report.failed(error, target.id, target.name, /*log=*/false);
    return;
  }
  // The collected text is sent even when empty, so a speaking turn always answers with a content
  // field.
  report.done(collected, target.id, target.name, duration);
}

void serve_delegate(AgentBridge& bridge, const Json& payload, const ServedTarget& target,
                    const std::string& source_id, const std::string& source_name,
                    const std::string& root, int depth, const std::vector<std::string>& trace,
                    const std::vector<std::string>& members, const DelegationPolicy& policy,
                    HandOffReport& report) {
  // The same budget also limits the wait for the relay lock below, so a busy teammate cannot hold
  // the caller past its timeout.
  const double budget = hand_budget(payload, policy);
  DelegatedTurn turn;
  turn.source_id = source_id;
  turn.target_id = target.id;
  turn.task = hand_text(payload, "task");
  // The session comes from source, target and root together, so each pair of agents in a
  // conversation keeps its own delegated history.
  turn.session_id = delegated_session_id(source_id, target.id, root);
  // A hand-off without a request id gets a fresh "delegate_" id, so the turn is always
  // addressable.
  turn.request_id =
      report.request_id().empty() ? "delegate_" + random_hex(32) : report.request_id();
  turn.run_id = random_hex(32);
  // The parent run is whatever run id is ambient on this thread, which links the served run to the
  // run that carried it.
  turn.parent_run_id = current_agent_run_id();
  turn.depth = depth;
  turn.trace = trace;
  turn.root_session_id = root;
  turn.members = members;
  turn.permission_mode = hand_permission(hand_text(payload, "permission_mode"));
  Context context = make_delegated_context(turn);

  // Hand-offs into the same delegated session run one at a time. lock_within waits at most the
  // budget, and the lock_guard adopts the lock so it is released on every return.
  auto relay = delegation_relay_lock(turn.session_id);
  if (!lock_within(*relay, budget)) {
    report.failed("timed out waiting for the teammate to be free", target.id, target.name);
    return;
  }
  std::lock_guard held(*relay, std::adopt_lock);
  const auto started = SteadyClock::now();
  LOG_INFO("[MultiAgent] serving hand-off {}: {} -> {}, depth={}", report.log_id(), source_id,
           target.id, depth);
  // Only the event types listed in kServedRelayTypes cross back to the caller. A failing forward
  // is logged and does not interrupt the reply.
  AgentEventCallback forward = [&report](const std::string& type, const Json& data) {
    try {
      if (std::find(std::begin(kServedRelayTypes), std::end(kServedRelayTypes), type) ==
          std::end(kServedRelayTypes))
        return;
      report.event(type, data);
    } catch (const std::exception& e) {
      LOG_DEBUG("[MultiAgent] event forward failed: {}", e.what());
    }
  };
  Reply reply =
      bridge.agent_reply(delegated_prompt(source_name, source_id, turn.task), context, forward);
  const double duration = std::chrono::duration<double>(SteadyClock::now() - started).count();
  // An error reply becomes a failed result, which also logs a warning.
  if (reply.type == ReplyType::ERROR) {
    report.failed(reply.content.value_or(""), target.id, target.name);
    return;
  }
  report.done(delegated_result_text(&reply), target.id, target.name, duration);
}

}  // namespace

void serve_invoke(const Json& payload_in, AgentBridge* agent_bridge,
                  const PeerChunkSink& send_chunk, const PeerCaller& caller) {
  static const Json kEmptyPayload = Json::object();
  // A non-object payload is read as an empty object, so every field reads empty and the hand-off
  // is refused rather than thrown on.
  const Json& payload = payload_in.is_object() ? payload_in : kEmptyPayload;
  HandOffReport report(send_chunk, hand_text(payload, "request_id"));
  try {
    const std::string mode = hand_text(payload, "mode");
    std::string source_id = hand_text(payload, "source_agent_id");
    // An unnamed source reads "unknown", which then fails the caller check unless the transport
    // vouches for that id. A missing display name falls back to the id.
    if (source_id.empty()) source_id = "unknown";
    std::string source_name = hand_text(payload, "source_name");
    if (source_name.empty()) source_name = source_id;
    const std::string addressed = hand_text(payload, "target_agent_id");
    const std::string task = hand_text(payload, "task");

    if (!agent_bridge) return report.failed("agent runtime not available", addressed, "");
    AgentBridge& bridge = *agent_bridge;
    // A clear is the only mode that may come without a task.
    if (addressed.empty() || (task.empty() && mode != MODE_CLEAR))
      return report.failed("target_agent_id and task are required", addressed, "");
    // The source is whoever the transport says sent the hand-off.
    if (!caller.agent_ids.count(source_id)) {
      // The payload's claimed source must be one of the agents the transport says the sending
      // installation serves.
      return report.failed(
          fmt::format("Source Agent '{}' is not served by the calling installation", source_id),
          addressed, "");
    }
    auto registry = bridge.agent_registry();
    // The addressed name may be an alias the registry resolves. A disabled target counts as
    // unavailable.
    auto profile = registry->get_addressed(addressed, /*require_enabled=*/true);
    if (!profile)
      return report.failed(fmt::format("Target Agent '{}' is not available", addressed), addressed,
                           "");
    ServedTarget target;
    target.id = profile->id;
    target.name = profile->name.empty() ? profile->id : profile->name;
    // Kept so the target can also answer to "default" when it is the default agent.
    target.default_id = registry->default_agent_id();

    // The policy is read again for every hand-off, so changes apply without a restart. An
    // unreadable policy refuses the hand-off.
    auto policy = read_delegation_policy();
    if (!policy)
      return report.failed("Invalid delegation policy: " + policy.error().message, target.id,
                           target.name);
    if (!policy->enabled)
      return report.failed("Agent delegation is disabled", target.id, target.name);
    if (!policy->allows(source_id, target.id)) {
      return report.failed(
          fmt::format("Agent '{}' is not allowed to delegate to '{}'", source_id, target.id),
          target.id, target.name);
    }

    std::string root = hand_text(payload, "root_session_id");
    // A clear returns before a root is generated, so a clear without a root is refused. Other
    // modes without one start a new conversation under a fresh UUID.
    if (mode == MODE_CLEAR) return serve_clear(bridge, target, root, report);
    if (root.empty()) root = random_uuid_text();

    // The length limit applies to speak and delegate only. A clear has already returned above.
    if (static_cast<int64_t>(utf8::length(task)) > policy->max_message_chars) {
      return report.failed(
          fmt::format("Delegated task exceeds {} characters", policy->max_message_chars), target.id,
          target.name);
    }

    // The aliases are the addressed name, the caller's `target_aliases`, and "default" when the
    // target is the default agent.
    target.aliases.insert(addressed);
    for (const std::string& alias : hand_list(payload, "target_aliases"))
      if (!alias.empty()) target.aliases.insert(alias);
    if (target.id == target.default_id) target.aliases.insert("default");

    std::vector<std::string> trace;
    for (const std::string& entry : hand_list(payload, "trace"))
      if (!entry.empty()) trace.push_back(target.map(entry));
    // The target is appended unless the trace already ends with it. With trace [a, b] and target c
    // the result is [a, b, c], depth 2. With trace [a, c] it stays [a, c], depth 1.
    if (trace.empty() || trace.back() != target.id) trace.push_back(target.id);
    // A cycle is the target appearing anywhere before the last position. [c, b] with target c
    // becomes [c, b, c] and is rejected.
    if (std::find(trace.begin(), trace.end() - 1, target.id) != trace.end() - 1) {
      return report.failed(fmt::format("Delegation cycle rejected: {}", fmt::join(trace, " -> ")),
                           target.id, target.name);
    }
    // Depth is derived from the checked trace. The payload's own `depth` field is not read.
    const int depth = static_cast<int>(trace.size()) - 1;
    if (depth > policy->max_depth) {
      return report.failed(
          fmt::format("Delegation depth {} exceeds the maximum {}", depth, policy->max_depth),
          target.id, target.name);
    }

    // The caller's list may be long: repeats are found through a set, not by scanning.
    std::vector<std::string> members;
    std::unordered_set<std::string> listed;
    for (const std::string& entry : hand_list(payload, "members")) {
      std::string id = target.map(entry);
      // Members are mapped to canonical ids, and empty ids, the target itself and repeats are
      // dropped, keeping first-seen order.
      if (id.empty() || id == target.id || !listed.insert(id).second) continue;
      members.push_back(std::move(id));
    }

    if (auto transport = get_transport()) {
      auto peers = payload.find("peers");
      if (peers != payload.end() && peers->is_array()) {
        std::vector<PeerAgent> usable;
        for (const Json& raw : *peers) {
          if (!raw.is_object()) continue;
          auto peer = PeerAgent::from_any(raw);
          // Peers that name the target or any of its aliases are left out, so the target never
          // registers itself as a remote peer. Entries that from_any cannot read are skipped.
          if (peer && !target.aliases.count(peer->id) && peer->id != target.id)
            usable.push_back(*peer);
        }
        // Registering happens only when a transport exists. An empty usable list is still
        // registered.
        transport->register_peers(usable);
      }
    }

    if (mode == MODE_SPEAK)
      return serve_speak(bridge, payload, target, source_id, root, members, *policy, report);
    // Every mode other than speak and clear, including an empty one, runs as a delegated turn.
    serve_delegate(bridge, payload, target, source_id, source_name, root, depth, trace, members,
                   *policy, report);
  } catch (const std::exception& e) {
    // Whatever escapes the modes still ends the hand-off with a failed result, as the header
    // promises. The error text is scrubbed before the caller sees it.
    report.failed(scrub_for_display(e.what()), hand_text(payload, "target_agent_id"), "");
  } catch (...) {
    report.failed("unknown error", hand_text(payload, "target_agent_id"), "");
  }
}

// ---- the wire forms -----------------------------------------------------------------------------

Json invoke_payload(const InvokeRequest& request) {
  // `trace`, `depth`, `members`, `peers` and `timeout` are always sent. `target_aliases` is never
  // set here.
  Json peers = Json::array();
  for (const PeerAgent& peer : request.peers) peers.push_back(peer.as_dict());
  Json payload = {{"request_id", request.request_id},
                  {"source_agent_id", request.source_id},
                  {"source_name", request.source_name},
                  {"target_agent_id", request.target_id},
                  {"task", request.task},
                  {"root_session_id", request.root_session_id},
                  {"trace", request.trace},
                  {"depth", request.depth},
                  {"members", request.members},
                  {"peers", std::move(peers)},
                  {"timeout", request.timeout_seconds},
                  {"mode", request.mode}};
  if (!request.history.empty()) {
    Json history = Json::array();
    for (const PeerHistoryEntry& entry : request.history) {
      Json item = {{"role", entry.role}, {"text", entry.text}};
      // A history entry carries an author only when it has one. The serving side then credits
      // authorless assistant entries to the source.
      if (!entry.agent_id.empty()) item["agent_id"] = entry.agent_id;
      history.push_back(std::move(item));
    }
    payload["history"] = std::move(history);
  }
  if (!request.permission_mode.empty()) payload["permission_mode"] = request.permission_mode;
  return payload;
}

InvokeResult invoke_result_from_chunk(const Json& chunk) {
  InvokeResult result;
  // Fields that are missing or not strings read as empty.
  auto text = [&chunk](const char* key) {
    auto it = chunk.find(key);
    return it != chunk.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Any status other than "done", including a missing one, counts as failed.
  result.status = text("status") == "done" ? "done" : "failed";
  result.content = text("content");
  result.error = text("error");
  result.agent_id = text("agent_id");
  result.agent_name = text("agent_name");
  auto duration = chunk.find("duration");
  result.duration_seconds =
      duration != chunk.end() && duration->is_number() ? duration->get<double>() : 0.0;
  // A failed result never has an empty error.
  if (!result.ok() && result.error.empty()) result.error = "unknown error";
  return result;
}

// ---- the loopback transport ---------------------------------------------------------------------

LoopbackPeerTransport::LoopbackPeerTransport(PeerCaller sender, std::weak_ptr<AgentBridge> serving)
    : sender_(std::move(sender)), serving_(std::move(serving)) {}

// The serving bridge is only weakly held. If it is gone, the hand-off fails at once without
// building a payload.
InvokeResult LoopbackPeerTransport::invoke(const InvokeRequest& request,
                                           const PeerEventCallback& on_event) {
  try {
    auto serving = serving_.lock();
    if (!serving)
      return InvokeResult::failed("console unreachable: the serving installation is gone",
                                  request.target_id);
    // Both directions go through the wire's text form, as they would between processes.
    const Json payload =
        Json::parse(invoke_payload(request).dump(-1, ' ', false, Json::error_handler_t::replace),
                    nullptr, false);
    // Only the first result chunk is kept. Later result chunks for the same request are ignored.
    std::optional<InvokeResult> result;
    // The served turn runs on this thread, under the serving installation's own identity.
    RunContextScope clean_context(RunContext{});
    // The sender given at construction is the caller identity, so serve_invoke checks the source
    // against the agents of the sending installation.
    serve_invoke(
        payload, serving.get(),
        [&](const Json& chunk_in) {
          // Each chunk goes through the same text round trip as the payload. Text that is not
          // valid UTF-8 is replaced rather than thrown on, and a chunk that cannot be parsed
          // becomes a non-object and is dropped.
          const Json chunk = Json::parse(
              chunk_in.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr, false);
          if (!chunk.is_object()) return;
          auto id = chunk.find("request_id");
          // Chunks whose request id is missing or different belong to another hand-off and are
          // dropped.
          if (id == chunk.end() || !id->is_string() || *id != request.request_id) return;
          const std::string kind = chunk.value("chunk_type", "");
          if (kind == "result") {
            if (!result) result = invoke_result_from_chunk(chunk);
            return;
          }
          // Events stop once the result is in, and nothing is forwarded without a callback.
          if (kind != "event" || !on_event || result) return;
          auto event = chunk.find("event");
          if (event == chunk.end() || !event->is_object()) return;
          try {
            // An event without `data` is delivered with an empty object.
            const Json data = event->contains("data") ? (*event)["data"] : Json::object();
            on_event(event->value("type", ""), data);
          } catch (const std::exception& e) {
            LOG_DEBUG("[MultiAgent] event callback failed: {}", e.what());
          }
        },
        sender_);
    // A served turn that sent no result chunk still yields a failed result.
    if (!result) return InvokeResult::failed("no result received", request.target_id);
    return *result;
  } catch (const std::exception& e) {
    // Any exception becomes a failed result, so invoke does not throw.
    return InvokeResult::failed(e.what(), request.target_id);
  }
}

}  // namespace kiv
