/*
 * Implements the agent_delegate tool: the model names a teammate and a self-contained task, and
 * the tool hands the task over and returns the teammate's answer. execute reads the delegation
 * policy, resolves the source agent and its roster through team_members, checks target, trace,
 * cycle, permission and depth, then either sends an InvokeRequest through the peer transport or
 * runs a DelegatedTurn through the AgentBridge under a per-session relay lock and a deadline.
 * DelegateView forwards the teammate's streaming events to the delegating run inside one
 * peer_message_start/end card. attach must run before execute; register_agent_delegate_tool
 * installs the hook that does it.
 */
#include "agent/tools/delegate/agent_delegate_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/peer_transport.h"
#include "agent/protocol/team_reports.h"
#include "agent/permission/policy.h"
#include "agent/tools/tool_exports.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_hooks.h"
#include "bridge/delegation.h"
#include "common/cancel_event.h"
#include "common/log.h"
#include "common/random.h"
#include "common/runtime_identity.h"
#include "common/secrets.h"
#include "common/utf8.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using DelegateClock = std::chrono::steady_clock;

constexpr const char* kDelegateDescription =
    "Delegate a task to a teammate in this team conversation and wait for its result. The "
    "teammates you can delegate to, and their IDs, are the ones listed in the team conversation "
    "section of your context. The teammate works in its own workspace and returns a result to "
    "you.";

// Both fields are required; execute still rejects blank values itself.
constexpr const char* kDelegateParams =
    R"({"type": "object", "properties": {"agent_id": {"type": "string", "description": "The teammate's Agent ID (the @id shown for them in the team conversation section)."}, "task": {"type": "string", "description": "A self-contained task for the teammate, with everything it needs to act without seeing this conversation."}}, "required": ["agent_id", "task"]})";

// Only these event types from the teammate's run reach the delegating run; any other type is
// dropped by DelegateView::relay.
constexpr std::string_view kDelegateRelayedTypes[] = {
    "message_update", "reasoning_update", "tool_execution_start", "tool_execution_progress",
    "tool_execution_end"};

// Answers the trimmed string, or "" when args is not an object or the key is missing or not a
// string; execute treats "" as absent.
std::string delegate_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(utf8::strip_space(it->get_ref<const std::string&>()));
}

template <typename T>
const T* delegate_key(const ContextKeys& keys, std::string_view key) {
  return keys.find<T>(key);
}

// The live view of one delegation, as a person following the delegating run sees it.
class DelegateView {
 public:
  // Empty names fall back to ids; reading source_id_ in source_name_'s initialiser works because
  // source_id_ is declared, and so initialised, first.
  DelegateView(const BaseTool& tool, std::string card_id, std::string source_id,
               std::string source_name, std::string target_id, std::string target_name)
      : tool_(tool),
        card_id_(std::move(card_id)),
        source_id_(std::move(source_id)),
        source_name_(source_name.empty() ? source_id_ : std::move(source_name)),
        target_id_(std::move(target_id)),
        target_name_(target_name.empty() ? target_id_ : std::move(target_name)) {}

  void relay(const std::string& type, const Json& data) {
    // Card events from the teammate's own delegations pass through as they are and do not open
    // this card.
    if (type == "peer_message_start" || type == "peer_message_end") {
      tool_.emit_event(type, data);
      return;
    }
    if (std::find(std::begin(kDelegateRelayedTypes), std::end(kDelegateRelayedTypes), type) ==
        std::end(kDelegateRelayedTypes))
      return;
    {
      std::lock_guard lock(mu_);
      // The first relayed event opens the card exactly once; the lock keeps concurrent relay and
      // close calls from opening it twice or closing it half-open.
      if (!open_) {
        open_ = true;
        tool_.emit_event("peer_message_start", {{"card_id", card_id_},
                                                {"agent_id", target_id_},
                                                {"agent_name", target_name_},
                                                {"source_id", source_id_},
                                                {"source_name", source_name_}});
      }
    }
    tool_.emit_event(type, data);
  }

  // Closing is idempotent and emits nothing when no event ever opened the card.
  void close(const std::string& status = "done") {
    std::lock_guard lock(mu_);
    if (!open_) return;
    open_ = false;
    tool_.emit_event("peer_message_end",
                     {{"card_id", card_id_}, {"agent_id", target_id_}, {"status", status}});
  }

 private:
  const BaseTool& tool_;
  std::string card_id_;
  std::string source_id_;
  std::string source_name_;
  std::string target_id_;
  std::string target_name_;
  std::mutex mu_;
  bool open_ = false;
};

// What a hand-off carries whether the teammate runs here or in another process.
struct HandOff {
  // Every member is a reference, so a HandOff must not outlive the locals of execute it binds.
  const std::string& source_id;
  const std::string& target_id;
  const std::string& task;
  const std::string& root_session_id;
  const std::vector<std::string>& trace;  // without the target
  int depth;
  const std::vector<std::string>& members;
  const std::string& permission_mode;
};

// Fills the fields an InvokeRequest and a DelegatedTurn share, with a new request id.
template <typename Request>
void fill_hand_off(Request& out, const HandOff& hand_off) {
  // Each filled request gets a fresh id, so the InvokeRequest and DelegatedTurn paths never share
  // one.
  out.request_id = "delegate_" + random_hex(32);
  out.source_id = hand_off.source_id;
  out.target_id = hand_off.target_id;
  out.task = hand_off.task;
  out.root_session_id = hand_off.root_session_id;
  out.trace = hand_off.trace;
  // The target is appended here, so the carried trace ends with the agent that receives it.
  out.trace.push_back(hand_off.target_id);
  out.depth = hand_off.depth;
  out.members = hand_off.members;
  out.permission_mode = hand_off.permission_mode;
}

// Appended to a rejection so the model can retry with a valid id, e.g. "Teammates you can delegate
// to: Writer (w1), r2 (r2)."
std::string delegate_roster_hint(const std::vector<AgentDelegateTool::RosterEntry>& roster) {
  if (roster.empty()) return "There are no teammates you can delegate to in this conversation.";
  std::vector<std::string> names;
  for (const auto& entry : roster) names.push_back(fmt::format("{} ({})", entry.name, entry.id));
  return fmt::format("Teammates you can delegate to: {}.", fmt::join(names, ", "));
}

}  // namespace

AgentDelegateTool::AgentDelegateTool() {
  set_name("agent_delegate");
  set_description(kDelegateDescription);
  set_params_json(kDelegateParams);
  set_parallel_safe(false);
}

// Copies the attachment under the other tool's lock so a concurrent attach cannot be seen
// half-done; the mutex itself is not copied.
AgentDelegateTool::AgentDelegateTool(const AgentDelegateTool& other) : ClonableTool(other) {
  std::lock_guard lock(other.mu_);
  agent_bridge_ = other.agent_bridge_;
  context_keys_ = other.context_keys_;
}

// Keeps a raw pointer to the bridge, so the bridge must outlive every execute of this tool; the
// keys are a snapshot taken now.
void AgentDelegateTool::attach(AgentBridge& agent_bridge, const Context& context) {
  std::lock_guard lock(mu_);
  agent_bridge_ = &agent_bridge;
  context_keys_ = context.copy_keys();
}

// Candidates come from the hand-off's member list inside a delegated task, otherwise from the
// stored session preferences of the root (or current) session with the host agent put first; they
// are then filtered by the source, the policy and whether they resolve.
std::vector<AgentDelegateTool::RosterEntry> AgentDelegateTool::team_members(
    const ContextKeys& keys, const std::string& source,
    const std::optional<DelegationPolicy>& policy) const {
  std::vector<std::string> candidates;
  try {
    if (keys.is_delegated_task.value_or(false)) {
      if (auto* members = delegate_key<std::vector<std::string>>(keys, kDelegationMembersKey))
        candidates = *members;
    } else {
      std::string session;
      if (auto* root = delegate_key<std::string>(keys, kDelegationRootKey)) session = *root;
      if (session.empty()) session = keys.session_id.value_or("");
      // Without any session there is no roster, so every target is rejected.
      if (session.empty()) return {};
      std::string host = keys.agent_id.value_or("");
      if (host.empty()) host = source;
      auto stored = session_prefs::get_prefs(session, host).members;
      if (stored) candidates = *stored;
      // The host always belongs to its own team even when the stored list omits it.
      if (std::find(candidates.begin(), candidates.end(), host) == candidates.end())
        candidates.insert(candidates.begin(), host);
    }
  } catch (const std::exception& e) {
    // A failed read gives an empty roster, which rejects every delegation rather than guessing a
    // team.
    LOG_WARNING("[AgentDelegate] Could not read team members: {}", e.what());
    return {};
  }
  std::vector<RosterEntry> roster;
  auto registry = agent_bridge_->agent_registry();
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || candidate == source) continue;
    if (policy && !policy->allows(source, candidate)) continue;
    auto teammate = resolve_teammate(candidate, registry.get());
    if (!teammate) continue;
    // Different candidate spellings may resolve to one teammate; only the first is kept.
    if (std::any_of(roster.begin(), roster.end(),
                    [&](const RosterEntry& e) { return e.id == teammate->id; }))
      continue;
    roster.push_back({teammate->id, teammate->name.empty() ? teammate->id : teammate->name});
  }
  return roster;
}

ToolResult AgentDelegateTool::execute(const Json& args) {
  AgentBridge* bridge = nullptr;
  std::shared_ptr<const ContextKeys> keys_ptr;
  {
    std::lock_guard lock(mu_);
    bridge = agent_bridge_;
    keys_ptr = context_keys_;
  }
  if (!bridge || !keys_ptr)
    return ToolResult::fail("Agent delegation is not attached to this turn");
  const ContextKeys& keys = *keys_ptr;

  // The tool's own settings win over the top-level section.
  Result<DelegationPolicy> policy = config().is_object() && !config().empty()
                                        ? DelegationPolicy::from_config(config())
                                        : read_delegation_policy();
  if (!policy) return ToolResult::fail("Invalid delegation policy: " + policy.error().message);
  if (!policy->enabled) return ToolResult::fail("Agent delegation is disabled");

  // The speaking agent, when set, is the source ahead of the session's agent.
  std::string source_id = keys.speaker_agent_id.value_or("");
  if (source_id.empty()) source_id = keys.agent_id.value_or("");
  if (source_id.empty()) return ToolResult::fail("Source Agent could not be resolved");
  auto registry = bridge->agent_registry();
  auto source = registry->get(source_id, /*require_enabled=*/true);
  if (!source)
    return ToolResult::fail(fmt::format("Source Agent '{}' is not available", source_id));
  // The registry's id replaces the looked-up one so later comparisons use the canonical form.
  source_id = source->id;
  const std::string source_name = source->name.empty() ? source->id : source->name;
  const std::vector<RosterEntry> roster = team_members(keys, source_id, *policy);

  // ---- the delegation ----
  std::string target_id = delegate_arg(args, "agent_id");
  // Strips all leading '@': "@@w1" becomes "w1"; a value of only '@' becomes "" and is rejected
  // below.
  target_id.erase(0, target_id.find_first_not_of('@') == std::string::npos
                         ? target_id.size()
                         : target_id.find_first_not_of('@'));
  const std::string task = delegate_arg(args, "task");
  if (target_id.empty() || task.empty())
    return ToolResult::fail("agent_id and task are required for delegation");
  // The limit counts code points, not bytes.
  if (static_cast<int64_t>(utf8::length(task)) > policy->max_message_chars)
    return ToolResult::fail(
        fmt::format("Delegated task exceeds {} characters", policy->max_message_chars));
  if (std::none_of(roster.begin(), roster.end(),
                   [&](const RosterEntry& e) { return e.id == target_id; })) {
    return ToolResult::fail(
        fmt::format("'{}' is not a teammate you can delegate to in this conversation. {}",
                    target_id, delegate_roster_hint(roster)));
  }
  std::string target_name;
  std::optional<PeerAgent> remote;
  // A local agent wins; the remote peer lookup runs only when a transport exists.
  if (auto local = registry->get(target_id, /*require_enabled=*/true)) {
    target_id = local->id;
    target_name = local->name.empty() ? local->id : local->name;
  } else if (get_transport() && (remote = peer(target_id))) {
    target_name = remote->name.empty() ? remote->id : remote->name;
  } else {
    return ToolResult::fail(fmt::format("Target Agent '{}' is not available", target_id));
  }

  std::vector<std::string> trace;
  // A trace of the wrong type fails the call instead of silently starting a fresh one.
  if (auto* raw = keys.extras.find(kDelegationTraceKey)) {
    const auto* list = std::any_cast<std::vector<std::string>>(raw);
    if (!list) return ToolResult::fail("Delegation trace is invalid");
    trace = *list;
  } else {
    trace = {source_id};
  }
  // The trace must end at the source: trace [a, b] allows only b to delegate onward.
  if (trace.empty() || trace.back() != source_id)
    return ToolResult::fail("Delegation trace does not match the source Agent");
  // Rejects revisiting any agent already on the chain: trace [a, b] with target a reports "a -> b
  // -> a".
  if (std::find(trace.begin(), trace.end(), target_id) != trace.end()) {
    std::vector<std::string> chain = trace;
    chain.push_back(target_id);
    return ToolResult::fail(fmt::format("Delegation cycle rejected: {}", fmt::join(chain, " -> ")));
  }
  if (!policy->allows(source_id, target_id))
    return ToolResult::fail(
        fmt::format("Agent '{}' is not allowed to delegate to '{}'", source_id, target_id));
  // Depth defaults to the hops already in the trace and a carried depth overrides it; a top-level
  // call has trace [a], so 0 becomes depth 1, which a max_depth of 1 still allows.
  int depth = static_cast<int>(trace.size()) - 1;
  if (auto* given = delegate_key<int>(keys, kDelegationDepthKey)) depth = *given;
  depth += 1;
  if (depth > policy->max_depth)
    return ToolResult::fail(
        fmt::format("Delegation depth {} exceeds the maximum {}", depth, policy->max_depth));

  // The root ties the whole chain together: the carried root, else this session, else a new UUID.
  std::string root;
  if (auto* given = delegate_key<std::string>(keys, kDelegationRootKey)) root = *given;
  if (root.empty()) root = keys.session_id.value_or("");
  if (root.empty()) root = random_uuid_text();

  // The member list is the source, its roster and any onward members, minus anyone on the trace.
  std::vector<std::string> members{source_id};
  for (const auto& entry : roster) members.push_back(entry.id);
  if (auto* onward = delegate_key<std::vector<std::string>>(keys, kDelegationMembersKey))
    members.insert(members.end(), onward->begin(), onward->end());
  std::erase_if(members, [&](const std::string& id) {
    return id.empty() || std::find(trace.begin(), trace.end(), id) != trace.end();
  });
  // std::unique removes only adjacent repeats, so the sort must come first.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());

  const std::string run_id = random_hex(32);
  const std::string parent_run_id = current_agent_run_id();
  // The tool call id, when present, names the card so it matches the call it belongs to.
  const std::string card_id = tool_call_id().empty() ? run_id : tool_call_id();
  DelegateView view(*this, card_id, source_id, source_name, target_id, target_name);

  // The source's permission mode narrows the teammate's; when it cannot be read the teammate runs
  // read-only.
  std::string inherited(permission::READ_ONLY);
  // Any failure to read the source's mode leaves the teammate read-only.
  try {
    const std::string session = keys.session_id.value_or("");
    if (!session.empty()) {
      auto runtime = bridge->peek_agent(session, source_id);
      if (runtime && *runtime) inherited = (*runtime)->effective_permission_mode();
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentDelegate] could not read the source's mode: {}", e.what());
  }

  const HandOff hand_off{source_id, target_id, task, root, trace, depth, members, inherited};

  auto failed_display = [&](const std::string& content, double seconds = 0) {
    return format_delegate_result(source_name, target_name, content, "failed", seconds);
  };
  // A hand-off the teammate answered: the record the model reads (`session_id` only for a
  // teammate of this process) and the report a person sees.
  auto answered = [&](const std::string& name, const std::string* session_id,
                      const std::string& content, double seconds) {
    OrderedJson record;
    record["run_id"] = run_id;
    record["agent_id"] = target_id;
    record["agent_name"] = name;
    record["delegated_by"] = source_id;
    record["depth"] = depth;
    if (session_id) record["session_id"] = *session_id;
    record["status"] = "done";
    record["content"] = content;
    ToolResult ok = ToolResult::success_ordered(record);
    ok.display = format_delegate_result(source_name, name, content, "done", seconds);
    return ok;
  };

  if (remote) {
    // ---- a teammate in another process ----
    auto transport = get_transport();
    // The transport is fetched again and may be gone by now.
    if (!transport)
      return ToolResult::fail(fmt::format("Target Agent '{}' is not available", target_id));
    std::vector<PeerAgent> peers;
    // Members that no longer resolve are left out of the peers sent along.
    for (const std::string& member : members)
      if (auto teammate = resolve_teammate(member, registry.get())) peers.push_back(*teammate);
    InvokeRequest request;
    fill_hand_off(request, hand_off);
    request.source_name = source_name;
    request.peers = std::move(peers);
    request.timeout_seconds = policy->timeout_seconds;
    request.mode = std::string(MODE_DELEGATE);
    const auto started = DelegateClock::now();
    InvokeResult result;
    try {
      // invoke blocks while the callback relays the remote teammate's events into this run's card.
      result = transport->invoke(
          request, [&view](const std::string& type, const Json& data) { view.relay(type, data); });
    } catch (const std::exception& e) {
      view.close("done");
      const std::string error = scrub_for_display(e.what());
      return ToolResult::fail(fmt::format("Delegation to '{}' failed: {}", target_id, error), {},
                              failed_display(error));
    }
    view.close("done");
    // The transport's measured duration is preferred; otherwise the locally measured time is used.
    const double seconds =
        result.duration_seconds > 0
            ? result.duration_seconds
            : std::chrono::duration<double>(DelegateClock::now() - started).count();
    if (!result.ok()) {
      // The error is scrubbed before it reaches the model or the report.
      const std::string error = scrub_for_display(result.error);
      return ToolResult::fail(fmt::format("Delegation to '{}' failed: {}", target_id, error), {},
                              failed_display(error));
    }
    const std::string name = result.agent_name.empty() ? target_name : result.agent_name;
    return answered(name, nullptr, result.content, seconds);
  }

  // ---- a teammate of this process ----
  const std::string session_id = delegated_session_id(source_id, target_id, root);
  DelegatedTurn turn;
  fill_hand_off(turn, hand_off);
  turn.session_id = session_id;
  turn.run_id = run_id;
  turn.parent_run_id = parent_run_id;
  Context context = make_delegated_context(turn);

  auto relay_lock = delegation_relay_lock(session_id);
  // Delegations into the same teammate session run one at a time; waiting longer than the policy's
  // timeout fails without running the teammate.
  if (!lock_within(*relay_lock, policy->timeout_seconds)) {
    return ToolResult::fail(
        fmt::format("Delegation to '{}' timed out waiting for the target to be free", target_id),
        {}, failed_display("timed out waiting for the teammate to be free"));
  }
  const auto started = DelegateClock::now();
  Reply reply;
  std::optional<std::string> raised;
  bool expired = false;
  {
    // adopt_lock takes over the lock already held, so it is released when this block ends, even if
    // agent_reply throws.
    std::lock_guard held(*relay_lock, std::adopt_lock);
    const std::string default_id = registry->default_agent_id();
    // The deadline cancels the teammate's run by either its request key or its session key once
    // the timeout passes.
    DelegationDeadline deadline(AgentBridge::cancel_key(target_id, turn.request_id, default_id),
                                AgentBridge::cancel_key(target_id, session_id, default_id),
                                policy->timeout_seconds);
    // A cancelled delegating run stops the teammate's turn too, instead of waiting out its
    // answer or the deadline.
    CancelListener stop_with_caller(cancel_event().get(), [&deadline] { deadline.stop_run(); });
    try {
      // The teammate's run has its answer once it ends: a deadline firing later changes nothing.
      reply = bridge->agent_reply(delegated_prompt(source_name, source_id, task), context,
                                  [&view, &deadline](const std::string& type, const Json& data) {
                                    // Settling on agent_end makes a deadline that fires afterwards
                                    // leave the answer intact.
                                    if (type == "agent_end") deadline.settle();
                                    view.relay(type, data);
                                  });
    } catch (const std::exception& e) {
      raised = e.what();
    }
    // An answer that came back before the deadline stays an answer.
    expired = deadline.settle();
    view.close(expired ? "failed" : "done");
  }
  const double seconds = std::chrono::duration<double>(DelegateClock::now() - started).count();
  // Outcomes are checked in order: a thrown error, then an expired deadline, then an error reply,
  // and only then success.
  if (raised)
    return ToolResult::fail(fmt::format("Delegation to '{}' failed: {}", target_id, *raised), {},
                            failed_display(*raised));
  if (expired) {
    const std::string text = fmt::format("Delegation to '{}' exceeded its {}s time budget",
                                         target_id, shortest_number(policy->timeout_seconds));
    return ToolResult::fail(text, {}, failed_display(text, seconds));
  }
  if (reply.type == ReplyType::ERROR) {
    const std::string error = reply.content.value_or("");
    return ToolResult::fail(fmt::format("Delegation to '{}' failed: {}", target_id, error), {},
                            failed_display(error, seconds));
  }
  // Only a teammate of this process has a session id to report.
  return answered(target_name, &session_id, delegated_result_text(&reply), seconds);
}

// Registers the tool class once, placed before EnvConfig (or last when EnvConfig is absent), so
// repeated calls do not duplicate it; the attach hook is set each time.
void register_agent_delegate_tool() {
  std::vector<ToolClass> classes = tool_exports();
  auto already = std::find_if(classes.begin(), classes.end(), [](const ToolClass& c) {
    return c.class_name == "AgentDelegateTool";
  });
  if (already == classes.end()) {
    auto before = std::find_if(classes.begin(), classes.end(),
                               [](const ToolClass& c) { return c.class_name == "EnvConfig"; });
    classes.insert(before, tool_class<AgentDelegateTool>("AgentDelegateTool"));
    set_tool_exports(std::move(classes));
  }
  update_agent_hooks([](AgentHooks& hooks) {
    hooks.attach_agent_delegate_to_tool = [](BaseTool& tool, AgentBridge& bridge,
                                             const Context& context) -> Result<void> {
      // The hook refuses any tool that is not an AgentDelegateTool instead of attaching it.
      auto* delegate = dynamic_cast<AgentDelegateTool*>(&tool);
      if (!delegate) return fail(ErrorCode::kInvalidArgument, "not an agent_delegate tool");
      delegate->attach(bridge, context);
      return {};
    };
  });
}

}  // namespace kiv
