/*
 * Holds the agent roster (a registry and a router, swapped together by set_roster under
 * roster_mu_) and a cache of agent runtimes: one default runtime per agent for calls without a
 * session, and one per (speaker agent, session) pair. get_agent resolves ids through the registry,
 * builds missing runtimes through the AgentInitializer and re-applies the host's project and
 * session preferences on every call. clear_session, clear_agent and retire_session_runtimes drop
 * cached entries so the next get_agent rebuilds them. Scheduler and evolution services start once
 * through the agent hooks and the destructor stops what was started; separate mutexes guard the
 * roster, the runtime cache and the scheduler ids.
 */
#include "bridge/agent_bridge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/memory/conversation_store.h"
#include "agent/protocol/artifacts.h"
#include "agent/tools/tool_manager.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_hooks.h"
#include "bridge/agent_initializer.h"
#include "bridge/agent_llm_model.h"
#include "bridge/bridge.h"
#include "common/log.h"

namespace kiv {

// The router is built from the freshly loaded registry; either failure is passed back and no
// bridge is made.
Result<std::shared_ptr<AgentBridge>> AgentBridge::create(Bridge& owner) {
  auto registry = get_agent_registry();
  if (!registry) return fail(registry.error());
  auto router = get_agent_router(*registry);
  if (!router) return fail(router.error());
  return std::make_shared<AgentBridge>(owner, std::move(*registry), std::move(*router));
}

// The initializer is handed both the owner and this bridge, so it must not outlive this object.
AgentBridge::AgentBridge(Bridge& owner, std::shared_ptr<const AgentRegistry> registry,
                         std::shared_ptr<const AgentRouter> router, const Clock& clock)
    : owner_(&owner),
      clock_(&clock),
      registry_(std::move(registry)),
      router_(std::move(router)),
      initializer_(std::make_unique<AgentInitializer>(owner, *this)) {}

// The evolution trigger is stopped only when start_background_services ran; its failure is logged
// so the remaining stop steps still run.
AgentBridge::~AgentBridge() {
  // Everything started for this object stops before it goes, so that a rebuilt bridge never
  // leaves the old one's threads at work.
  if (background_started_) {
    const auto hooks = agent_hooks();
    if (hooks->stop_evolution_trigger) {
      try {
        hooks->stop_evolution_trigger(*this);
      } catch (const std::exception& e) {
        LOG_WARNING("[AgentBridge] Evolution trigger stop failed: {}", e.what());
      }
    }
  }
  owner_->release_nightly_runner(*this);
  stop_daily_flush();
  join_background_for_test();
}

void AgentBridge::start_background_services() {
  const auto hooks_snapshot = agent_hooks();
  const AgentHooks& hooks = *hooks_snapshot;
  // The exchange makes every call after the first a no-op, even when two threads race.
  if (background_started_.exchange(true)) return;
  if (hooks.init_scheduler) {
    // Only enabled agents get a scheduler, and an agent joins the scheduler set only when
    // init_scheduler answers true; one agent throwing does not stop the others.
    for (const auto& profile : agent_registry()->list(/*include_disabled=*/false)) {
      try {
        if (hooks.init_scheduler(*this, profile.workspace, profile.id))
          add_scheduler_agent(profile.id);
      } catch (const std::exception& e) {
        LOG_WARNING("[AgentBridge] Eager scheduler init failed: {}", e.what());
      }
    }
  } else {
    LOG_DEBUG("[AgentBridge] No scheduler in this build; scheduled tasks are not run");
  }
  if (!hooks.start_evolution_trigger) {
    LOG_DEBUG("[AgentBridge] No self-evolution in this build");
  } else {
    try {
      if (auto started = hooks.start_evolution_trigger(*this); !started)
        LOG_WARNING("[AgentBridge] Evolution trigger init failed: {}", started.error().message);
    } catch (const std::exception& e) {
      LOG_WARNING("[AgentBridge] Evolution trigger init failed: {}", e.what());
    }
  }
}

// A copy of the shared pointer is answered, so a caller keeps a whole registry even if set_roster
// replaces it meanwhile.
std::shared_ptr<const AgentRegistry> AgentBridge::agent_registry() const {
  std::lock_guard lock(roster_mu_);
  return registry_;
}

std::shared_ptr<const AgentRouter> AgentBridge::agent_router() const {
  std::lock_guard lock(roster_mu_);
  return router_;
}

// Both pointers are replaced under one hold of the lock.
void AgentBridge::set_roster(std::shared_ptr<const AgentRegistry> registry,
                             std::shared_ptr<const AgentRouter> router) {
  std::lock_guard lock(roster_mu_);
  registry_ = std::move(registry);
  router_ = std::move(router);
}

// ---- routing and keys
// ----------------------------------------------------------------------------

Result<std::string> AgentBridge::route_context(Context& context) const {
  // The routed id is written back into the context keys only on success; on failure the keys stay
  // as they were.
  ContextKeys& keys = *context.keys();
  RouteRequest request{keys.agent_id.value_or(""), keys.bound_agent_id.value_or("")};
  auto routed = agent_router()->route(request);
  if (!routed) return routed;
  keys.agent_id = *routed;
  return routed;
}

Result<std::string> AgentBridge::resolve_agent_id(std::string_view agent_id) const {
  auto profile = agent_registry()->get(agent_id, /*require_enabled=*/true);
  if (!profile) return fail(profile.error());
  return profile->id;
}

// The default agent's key is the bare token. Example: with default agent "main" and token "s1",
// agent "main" gives "s1" and agent "ops" gives "ops::s1".
std::string AgentBridge::cancel_key(std::string_view agent_id, std::string_view token,
                                    std::string_view default_agent_id) {
  if (agent_id == default_agent_id) return std::string(token);
  return fmt::format("{}::{}", agent_id, token);
}

// The id is first resolved through the registry, so the key always uses the profile's id; disabled
// or unknown agents fail.
Result<std::string> AgentBridge::scoped_session_key(std::string_view session_id,
                                                    std::string_view agent_id) const {
  auto registry = agent_registry();
  auto profile = registry->get(agent_id, /*require_enabled=*/true);
  if (!profile) return fail(profile.error());
  return cancel_key(profile->id, session_id, registry->default_agent_id());
}

Result<SteerResult> AgentBridge::steer_session(std::string_view session_id,
                                               std::string_view instruction,
                                               std::string_view agent_id) const {
  LOG_INFO("[AgentBridge] steer new instruction: session={}, content={}", session_id, instruction);
  auto key = scoped_session_key(session_id, agent_id);
  if (!key) return fail(key.error());
  return get_steer_registry().submit(*key, instruction);
}

Result<std::shared_ptr<ConversationStore>> AgentBridge::get_conversation_store(
    std::string_view agent_id) const {
  auto profile = agent_registry()->get(agent_id, /*require_enabled=*/true);
  if (!profile) return fail(profile.error());
  return kiv::get_conversation_store(profile->workspace);
}

// ---- runtime cache
// -------------------------------------------------------------------------------

Result<AgentRuntime> AgentBridge::get_agent(const std::optional<std::string>& session_id,
                                            std::string_view agent_id,
                                            std::string_view host_agent_id,
                                            const std::optional<std::string>& permission_mode) {
  // The speaker is resolved before the cache lock is taken, so an unknown or disabled agent fails
  // without touching the cache.
  auto speaker = resolve_agent_id(agent_id);
  if (!speaker) return fail(speaker.error());
  std::lock_guard lock(cache_mu_);

  // Without a session the agent's default runtime is used, built once and then reused; no project
  // or preferences are applied to it.
  if (!session_id) {
    for (const auto& [id, runtime] : default_runtimes_)
      if (id == *speaker) return runtime;
    auto built = build_runtime(std::nullopt, *speaker, "");
    if (!built) return fail(built.error());
    default_runtimes_.emplace_back(*speaker, *built);
    return *built;
  }

  // The host defaults to the speaker when none is given.
  auto host = resolve_agent_id(host_agent_id.empty() ? std::string_view(*speaker) : host_agent_id);
  if (!host) return fail(host.error());
  AgentRuntime runtime;
  // The cache is keyed by speaker and session, not by host, so a teammate has its own runtime in
  // another agent's conversation.
  const Key key{*speaker, *session_id};
  for (const auto& [k, cached] : runtimes_) {
    if (k == key) {
      runtime = cached;
      break;
    }
  }
  // The build happens while cache_mu_ is held, so two calls for the same key cannot both build and
  // insert.
  if (!runtime) {
    auto built = build_runtime(*session_id, *speaker, *host);
    if (!built) return fail(built.error());
    runtime = *built;
    runtimes_.emplace_back(key, runtime);
  }

  // The conversation's project and preferences are always the host's, so a teammate answering in
  // the owner's conversation works in the owner's project under the conversation's permission.
  try {
    // Runs on every call, cached runtimes included, so a changed project reaches an existing
    // runtime; nullopt is passed when the conversation has no project.
    runtime->apply_project_dir([&]() -> std::optional<std::string> {
      auto dir = project_dir_for(*session_id, *host);
      if (!dir) return std::nullopt;
      return dir->string();
    }());
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentBridge] apply_session_project failed: {}", e.what());
  }
  // The speaker owns the conversation only when it is also the host.
  apply_session_prefs(runtime, *session_id, *host, /*owns_conversation=*/*speaker == *host,
                      permission_mode);
  return runtime;
}

// Exceptions from the initializer become a kInternal error, and the caller adds nothing to the
// cache on error.
Result<AgentRuntime> AgentBridge::build_runtime(const std::optional<std::string>& session_id,
                                                const std::string& agent_id,
                                                const std::string& host_agent_id) {
  // A build must never throw out of get_agent: nothing is cached and the caller gets the error.
  try {
    return initializer_->initialize_agent(session_id, agent_id, host_agent_id);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal,
                fmt::format("agent runtime could not be built: {}", e.what()));
  }
}

Result<AgentRuntime> AgentBridge::peek_agent(std::string_view session_id,
                                             std::string_view agent_id) const {
  return get_cached_agent(session_id, agent_id);
}

// Never builds: an empty session or a cache miss answers a null runtime, not an error; only an
// unknown or disabled agent fails.
Result<AgentRuntime> AgentBridge::get_cached_agent(std::string_view session_id,
                                                   std::string_view agent_id) const {
  auto id = resolve_agent_id(agent_id);
  if (!id) return fail(id.error());
  if (session_id.empty()) return AgentRuntime{};
  std::lock_guard lock(cache_mu_);
  for (const auto& [k, runtime] : runtimes_)
    if (k.first == *id && k.second == session_id) return runtime;
  return AgentRuntime{};
}

Result<bool> AgentBridge::has_runtime(std::string_view agent_id,
                                      std::string_view session_id) const {
  auto cached = get_cached_agent(session_id, agent_id);
  if (!cached) return fail(cached.error());
  return *cached != nullptr;
}

// Entries are copied under the lock, default runtimes first with no session id, so callers can
// iterate without holding cache_mu_.
std::vector<AgentInstance> AgentBridge::iter_agent_instances(bool include_defaults) const {
  std::vector<AgentInstance> out;
  std::lock_guard lock(cache_mu_);
  if (include_defaults)
    for (const auto& [id, runtime] : default_runtimes_) out.push_back({id, std::nullopt, runtime});
  for (const auto& [k, runtime] : runtimes_) out.push_back({k.first, k.second, runtime});
  return out;
}

// An empty session id is a successful no-op; only the first matching entry is erased, and
// get_agent never inserts a second one for the same key.
Result<void> AgentBridge::clear_session(std::string_view session_id, std::string_view agent_id) {
  if (session_id.empty()) return {};
  auto id = resolve_agent_id(agent_id);
  if (!id) return fail(id.error());
  std::lock_guard lock(cache_mu_);
  auto it = std::find_if(runtimes_.begin(), runtimes_.end(), [&](const auto& entry) {
    return entry.first.first == *id && entry.first.second == session_id;
  });
  if (it != runtimes_.end()) {
    runtimes_.erase(it);
    LOG_INFO("[AgentBridge] Clearing session: agent={}, session={}", *id, session_id);
  }
  return {};
}

// Drops the agent's session runtimes and its default runtime, but the count answered covers
// session runtimes only. Example: three sessions plus a default runtime answers 3.
Result<int> AgentBridge::clear_agent(std::string_view agent_id) {
  auto id = resolve_agent_id(agent_id);
  if (!id) return fail(id.error());
  std::lock_guard lock(cache_mu_);
  const auto before = runtimes_.size();
  std::erase_if(runtimes_, [&](const auto& entry) { return entry.first.first == *id; });
  std::erase_if(default_runtimes_, [&](const auto& entry) { return entry.first == *id; });
  return static_cast<int>(before - runtimes_.size());
}

void AgentBridge::apply_session_prefs(const AgentRuntime& runtime, std::string_view session_id,
                                      std::string_view agent_id, bool owns_conversation,
                                      const std::optional<std::string>& permission_mode) {
  // Nothing is applied to a null runtime or outside a session; any failure below is logged at
  // debug and the runtime keeps its previous settings.
  if (!runtime || session_id.empty()) return;
  try {
    const session_prefs::SessionPrefs prefs = session_prefs::get_prefs(session_id, agent_id);
    if (auto* model = dynamic_cast<AgentLLMModel*>(runtime->model().get())) {
      // An invited teammate keeps its own model, and in a team conversation nobody follows the
      // conversation's pin, the owner included.
      if (owns_conversation && !prefs.members)
        model->set_session_override(prefs.provider, prefs.model);
      else
        model->set_session_override(std::nullopt, std::nullopt);
    }
    // An explicit permission mode from the caller wins over the one stored in the conversation's
    // preferences.
    runtime->apply_permission_mode(permission_mode ? permission_mode : prefs.permission);
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentBridge] apply_session_prefs failed: {}", e.what());
  }
}

// Each name is trimmed, then resolved as an enabled local agent or else a known peer; unknown
// names, the host and repeats are dropped and the first-seen order is kept. Example: [" ops ",
// "ops", "main"] with host "main" gives ["ops"].
std::vector<std::string> AgentBridge::clean_team_members(const std::vector<std::string>& members,
                                                         std::string_view host) const {
  auto registry = agent_registry();
  std::vector<std::string> out;
  for (const auto& raw : members) {
    std::string member = strip_whitespace(raw);
    if (member.empty()) continue;
    std::string id;
    if (auto profile = registry->get_addressed(member, /*require_enabled=*/true)) {
      id = profile->id;
    } else if (auto remote = peer(member)) {
      id = remote->id;
    } else {
      continue;
    }
    if (id == host || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Drops every agent's runtime for this session, so each member is rebuilt against the new roster.
void AgentBridge::retire_session_runtimes(std::string_view session_id) {
  std::lock_guard lock(cache_mu_);
  const auto before = runtimes_.size();
  std::erase_if(runtimes_, [&](const auto& entry) { return entry.first.second == session_id; });
  if (const auto count = before - runtimes_.size(); count > 0)
    LOG_INFO("[AgentBridge] Retired {} runtime(s) of session '{}' after its roster changed", count,
             session_id);
}

void AgentBridge::seed_team_members(std::string_view session_id, std::string_view host_agent_id,
                                    const Context* context) {
  if (session_id.empty() || !context) return;
  const std::string host(host_agent_id);
  // Peers carried by the context are registered with the transport first, whether or not a roster
  // is reconciled below.
  if (const auto& peers = context->keys()->peers; peers && !peers->empty()) {
    if (auto transport = get_transport()) {
      try {
        transport->register_peers(*peers);
      } catch (const std::exception& e) {
        LOG_DEBUG("[AgentBridge] register_peers failed: {}", e.what());
      }
    }
  }
  try {
    const auto* instance_members = context->get<std::vector<std::string>>("members");
    const auto* delegation = context->get<std::vector<std::string>>("delegation_members");
    // Without a roster from the instance or a delegation there is nothing to reconcile.
    if (!instance_members && !delegation) return;
    const auto stored = session_prefs::get_prefs(session_id, host).members;
    const std::vector<std::string> stored_list = stored ? *stored : std::vector<std::string>{};

    if (instance_members) {
      // A channel instance's roster is authoritative.
      std::vector<std::string> cleaned = clean_team_members(*instance_members, host);
      // An unchanged roster leaves both the preferences and the cached runtimes alone.
      if (stored_list == cleaned) return;
      session_prefs::PrefsChange change;
      // An empty cleaned roster clears the stored one, turning the conversation back into a
      // single-agent one.
      if (!cleaned.empty()) {
        change.members = session_prefs::FieldChange<std::vector<std::string>>::set(cleaned);
        if (auto saved = session_prefs::set_prefs(session_id, host, change); !saved)
          throw std::runtime_error(saved.error().message);
        LOG_INFO("[AgentBridge] Reconciled team roster {} onto session '{}' owned by {}", cleaned,
                 session_id, host);
      } else {
        change.members = session_prefs::FieldChange<std::vector<std::string>>::clear();
        if (auto saved = session_prefs::set_prefs(session_id, host, change); !saved)
          throw std::runtime_error(saved.error().message);
        LOG_INFO(
            "[AgentBridge] Cleared stale team roster from session '{}' owned by {} (instance is "
            "single-Agent)",
            session_id, host);
      }
      // Cached runtimes were built for the old roster, so they are dropped.
      retire_session_runtimes(session_id);
      return;
    }

    // A delegation roster only seeds a conversation that has no stored roster yet.
    if (!delegation || !stored_list.empty()) return;  // a stored roster is never overwritten
    std::vector<std::string> cleaned = clean_team_members(*delegation, host);
    if (cleaned.empty()) return;
    session_prefs::PrefsChange change;
    change.members = session_prefs::FieldChange<std::vector<std::string>>::set(cleaned);
    if (auto saved = session_prefs::set_prefs(session_id, host, change); !saved)
      throw std::runtime_error(saved.error().message);
    LOG_INFO("[AgentBridge] Seeded team roster {} onto session '{}' owned by {}", cleaned,
             session_id, host);
    retire_session_runtimes(session_id);
  } catch (const std::exception& e) {
    // A failed save, thrown above as runtime_error, ends here and is only logged at debug.
    LOG_DEBUG("[AgentBridge] _seed_team_members failed: {}", e.what());
  }
}

// Only shared conversations are synced; the history is restored from the host's workspace, even
// when the host agent is disabled.
void AgentBridge::sync_shared_transcript(const AgentRuntime& runtime, std::string_view session_id,
                                         std::string_view host_agent_id) {
  if (!runtime || session_id.empty()) return;
  if (!initializer_->is_shared_conversation(session_id, host_agent_id)) return;
  auto host = agent_registry()->get(host_agent_id, /*require_enabled=*/false);
  if (!host) return;
  initializer_->restore_conversation_history(*runtime, std::string(session_id), host->workspace,
                                             host->id);
}

// Only models whose fallback is engaged are reset and counted; a runtime that throws is skipped.
int AgentBridge::clear_all_model_fallbacks() {
  int count = 0;
  for (const auto& instance : iter_agent_instances()) {
    try {
      auto* model = dynamic_cast<AgentLLMModel*>(instance.runtime->model().get());
      if (!model || !model->engaged_fallback()) continue;
      model->reset_fallback();
      ++count;
    } catch (const std::exception& e) {
      LOG_DEBUG("[AgentBridge] clear fallback skipped: {}", e.what());
    }
  }
  if (count > 0) LOG_INFO("[AgentBridge] cleared engaged fallback on {} model(s)", count);
  return count;
}

AgentRuntime AgentBridge::create_agent(const std::string& system_prompt,
                                       CreateAgentOptions options) {
  AgentOptions agent;
  agent.system_prompt = system_prompt;
  agent.description = std::move(options.description);
  agent.model = std::make_shared<AgentLLMModel>(owner_->bot_table());
  agent.max_steps = options.max_steps;
  agent.max_context_tokens = options.max_context_tokens;
  agent.memory_manager = std::move(options.memory_manager);
  agent.workspace_dir = options.workspace_dir;
  agent.skill_manager = std::move(options.skill_manager);
  agent.enable_skills = options.enable_skills;
  agent.runtime_info = std::move(options.runtime_info);
  // Explicit tools are used as given; otherwise every tool of the current tool manager is created,
  // failures are skipped, and each gets the workspace as its working directory when one is set.
  if (options.tools) {
    agent.tools = std::move(*options.tools);
  } else if (auto manager = ToolManager::current()) {
    for (const auto& name : (*manager)->tool_names()) {
      ToolPtr tool = (*manager)->create_tool(name);
      if (!tool) {
        LOG_WARNING("[AgentBridge] Failed to load tool {}: could not be created", name);
        continue;
      }
      if (options.workspace_dir) tool->set_cwd(*options.workspace_dir);
      agent.tools.push_back(std::move(tool));
    }
  }
  return Agent::create(std::move(agent));
}

// ---- bookkeeping
// ---------------------------------------------------------------------------------

bool AgentBridge::scheduler_initialized() const {
  std::lock_guard lock(sched_mu_);
  // True as soon as any agent has been added to the scheduler set.
  return !scheduler_agent_ids_.empty();
}

bool AgentBridge::has_scheduler_agent(const std::string& agent_id) const {
  std::lock_guard lock(sched_mu_);
  return scheduler_agent_ids_.count(agent_id) > 0;
}

void AgentBridge::add_scheduler_agent(const std::string& agent_id) {
  std::lock_guard lock(sched_mu_);
  scheduler_agent_ids_.insert(agent_id);
}

void AgentBridge::remove_scheduler_agent(const std::string& agent_id) {
  std::lock_guard lock(sched_mu_);
  scheduler_agent_ids_.erase(agent_id);
}

// The first caller gets true and every later caller false.
bool AgentBridge::claim_daily_flush() { return !daily_flush_claimed_.exchange(true); }

// Waits for the queued MCP reloads to drain; the destructor relies on this to leave no reload
// running.
void AgentBridge::join_background_for_test() { mcp_reloads_.drain(); }

}  // namespace kiv
