/*
 * Builds one agent runtime. It looks up the agent's profile and the conversation host, syncs
 * credentials and the workspace environment, and sets up memory. It then assembles and configures
 * the tools, starts and wires the scheduler, and fills the runtime info the system prompt reads.
 * Finally it creates the runtime through the AgentBridge, pins its model and restores the stored
 * history. Only the profile lookup returns a failure; every later step catches and logs, and the
 * runtime goes on without that piece. The shared-conversation test decides both whether
 * `agent_delegate` is offered and whether restored history carries authors. RestoreSkipsRun sets a
 * thread-local run id that the restore hands to the conversation store.
 */
#include "bridge/agent_initializer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "agent/memory/conversation_store.h"
#include "agent/peer_transport.h"
#include "agent/prompt/workspace.h"
#include "agent/tools/current_time.h"
#include "agent/tools/tool_manager.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_hooks.h"
#include "bridge/agent_init_steps.h"
#include "bridge/agent_llm_model.h"
#include "bridge/bridge.h"
#include "bridge/history_restore.h"
#include "common/log.h"
#include "common/runtime_identity.h"
#include "common/state_dir.h"
#include "config/config.h"
#include "message/channel_traits.h"

namespace kiv {
namespace {

// Tools that work in the agent's workspace (or the conversation's project folder).
bool takes_workspace_settings(std::string_view name) {
  // Tools in this list get the agent's workspace as their `cwd` and, when memory provides one, the
  // memory index notifier.
  static constexpr std::string_view kNames[] = {
      "read", "write", "edit", "bash", "search_files", "ls", "web_fetch", "send", "browser"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// An unset model reads as "unknown"; the runtime info uses this both for its initial model and as
// the fallback answer of `get_model`.
std::string model_setting() {
  std::string model = conf().get_string("model", "");
  return model.empty() ? "unknown" : model;
}

}  // namespace

// Shared means that at least one roster member, once stripped, is non-empty, is not the host, and
// resolves locally or through `peer`. For example, members {" bob ", "host"} with host "host"
// check only "bob". Any exception, including one from reading the preferences, answers false, so
// the conversation is treated as private.
bool AgentInitializer::is_shared_conversation(std::string_view session_id,
                                              std::string_view host_agent_id) const {
  if (session_id.empty()) return false;
  try {
    const auto members = session_prefs::get_prefs(session_id, host_agent_id).members;
    // A conversation without a stored roster has only its host.
    if (!members) return false;
    auto registry = agent_bridge_->agent_registry();
    for (const auto& raw : *members) {
      const std::string member = strip_whitespace(raw);
      if (member.empty() || member == host_agent_id) continue;
      // Disabled local agents still count, so turning off a teammate does not make the
      // conversation private.
      if (registry->get_addressed(member, /*require_enabled=*/false)) return true;
      if (peer(member)) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {
// One value per thread, so concurrent turns on different threads each skip only their own run.
thread_local std::string restore_skipped_run_id;
}  // namespace

// `std::exchange` installs the new id and keeps the outer one, so nested scopes put the outer id
// back when they end, innermost first.
RestoreSkipsRun::RestoreSkipsRun(std::string run_id)
    : previous_(std::exchange(restore_skipped_run_id, std::move(run_id))) {}

RestoreSkipsRun::~RestoreSkipsRun() { restore_skipped_run_id = std::move(previous_); }

void AgentInitializer::restore_conversation_history(
    Agent& runtime, const std::string& session_id,
    const std::optional<std::filesystem::path>& transcript_workspace,
    std::string_view host_agent_id) {
  // With persistence off, the runtime keeps whatever messages it already has.
  if (!conf().get_bool("conversation_persistence", true)) return;
  try {
    const std::string reader = runtime.agent_id();
    // Without a host the reader is its own host, which makes the shared test look at the reader's
    // own roster.
    const std::string host = host_agent_id.empty() ? reader : std::string(host_agent_id);
    const bool shared = is_shared_conversation(session_id, host);
    std::optional<std::filesystem::path> workspace = transcript_workspace;
    // The transcript workspace comes first, then the runtime's own; when neither exists, nullopt
    // goes to the store.
    if (!workspace && runtime.workspace_dir()) workspace = *runtime.workspace_dir();
    auto store = get_conversation_store(workspace);
    // `agent_max_context_turns` defaults to 30. `restore_window` turns it into the number of
    // stored messages to load for this session and kind of conversation.
    const int window = history_restore::restore_window(
        session_id, shared, static_cast<int>(conf().get_int("agent_max_context_turns", 30)));
    // Authors are loaded only for shared conversations, where each message must be attributed to
    // its writer; the thread's skipped run id is passed along.
    auto loaded = store->load_messages(session_id, window, /*with_authors=*/shared,
                                       restore_skipped_run_id);
    // A load error becomes an exception, so the single catch below logs it like any other failure.
    if (!loaded) throw std::runtime_error(loaded.error().message);
    if (loaded->empty()) return;

    auto registry = agent_bridge_->agent_registry();
    // Resolves an id to a display name: a non-empty local profile name first, then a non-empty
    // peer name, else the id itself.
    history_restore::NameOf name_of = [registry](const std::string& id) {
      if (auto profile = registry->get_addressed(id, /*require_enabled=*/false);
          profile && !profile->name.empty())
        return profile->name;
      if (auto remote = peer(id); remote && !remote->name.empty()) return remote->name;
      return id;
    };
    // A shared conversation is rebuilt from the reader's point of view with names; a private one
    // goes through `restored_history`.
    Result<MessageList> rebuilt = shared ? history_restore::shared_history(*loaded, reader, name_of)
                                         : history_restore::restored_history(*loaded, true);
    MessageList result;
    if (rebuilt) {
      result = std::move(*rebuilt);
    } else {
      // When tool calls cannot be replayed, only the text messages survive, and shared ones are
      // still attributed to their authors.
      LOG_WARNING(
          "[AgentInitializer] Replaying tool calls failed for session={}, restoring text only: {}",
          session_id, rebuilt.error().message);
      result = history_restore::filter_text_only_messages(*loaded);
      if (shared) result = history_restore::attribute_history(result, reader, name_of);
    }
    // An empty result leaves the runtime's current messages untouched instead of clearing them.
    if (result.empty()) return;
    runtime.set_messages(std::move(result));
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentInitializer] Failed to restore conversation history for session={}: {}",
                session_id, e.what());
  }
}

Result<std::shared_ptr<Agent>> AgentInitializer::initialize_agent(
    const std::optional<std::string>& session_id, std::string_view agent_id,
    std::string_view host_agent_id) {
  auto registry = agent_bridge_->agent_registry();
  // An empty agent id falls back to the ambient identity's agent.
  const std::string wanted = agent_id.empty() ? current_agent_id() : std::string(agent_id);
  auto found = registry->get(wanted, /*require_enabled=*/true);
  // The one step whose failure ends the build: an unknown or disabled agent.
  if (!found) return fail(found.error());
  const AgentProfile profile = *found;
  AgentProfile host = profile;
  // An unknown host only logs; `host` stays the agent itself, so the history and roster come from
  // the agent's own conversation.
  if (!host_agent_id.empty() && host_agent_id != profile.id) {
    if (auto resolved = registry->get(host_agent_id, /*require_enabled=*/false)) {
      host = *resolved;
    } else {
      LOG_WARNING("[AgentInitializer] Unknown conversation host '{}', falling back to {}: {}",
                  host_agent_id, profile.id, resolved.error().message);
    }
  }
  // Informational log lines below are written only for the session-less build, so per-conversation
  // builds stay quiet apart from warnings.
  const bool session_less = !session_id.has_value();
  const std::string workspace = profile.workspace.string();
  // Tools, MCP servers and skills belong to the agent being built, whoever's turn builds it.
  identity_scope building(IdentityOverrides{.agent_id = profile.id});
  // The snapshot is kept in a local because `hooks` refers into it for the whole build.
  const auto hooks_snapshot = agent_hooks();
  const AgentHooks& hooks = *hooks_snapshot;
  Config& config = conf();

  // The credentials file, then the workspace.
  const auto credentials = credentials_file_path();
  // The configured keys are written into the credentials file before it is loaded. As a result,
  // the process environment ends up with the configured values plus the file's other keys. The
  // boolean result is not needed here.
  migrate_config_to_env(config, credentials);
  load_env_file(credentials);
  // The workspace's own variables, for its shell commands and skills (never the whole process).
  if (auto overlay = reload_workspace_env(profile.workspace); !overlay)
    LOG_WARNING("[AgentInitializer] Failed to load .env file: {}", overlay.error().message);
  if (auto ensured = prompt::ensure_workspace(workspace, /*create_templates=*/true); !ensured)
    LOG_WARNING("[AgentInitializer] Workspace set-up failed at {}: {}", workspace,
                ensured.error().message);
  else if (session_less)
    LOG_INFO("[AgentInitializer] Workspace initialized at: {}", workspace);

  // Long-term memory.
  MemorySetup memory;
  // Any failure while reading settings, building or syncing resets `memory` to empty, so later
  // steps see no manager, tools, notifier or flush hook.
  if (hooks.setup_memory) {
    try {
      auto settings = read_memory_settings(config);
      auto built = hooks.setup_memory(profile.workspace, settings.settings);
      if (!built) throw std::runtime_error(built.error().message);
      memory = std::move(*built);
      // At most one index sync runs per workspace key; a build that finds one running starts none.
      if (memory.sync) start_memory_sync(memory.workspace_key, memory.sync);
      if (session_less) LOG_INFO("[AgentInitializer] Memory system initialized");
    } catch (const std::exception& e) {
      LOG_WARNING("[AgentInitializer] Memory system not available: {}", e.what());
      memory = {};
    }
  } else if (session_less) {
    LOG_INFO("[AgentInitializer] Memory system not available: no memory subsystem in this build");
  }

  // The tool list, in the tool manager's registration order.
  std::vector<ToolPtr> tools;
  size_t mcp_count = 0;
  if (auto manager = ToolManager::current()) {
    (*manager)->load_tools();
    // Computed once per build, and only when there is a session.
    const bool shared = session_id && is_shared_conversation(*session_id, host.id);
    for (const auto& name : (*manager)->tool_names()) {
      try {
        // Optional tools are dropped unless their condition holds. `evolution_undo` needs the
        // evolution hook to answer true, and `agent_delegate` needs delegation enabled in a shared
        // conversation. `web_search` needs the availability hook.
        if (name == "evolution_undo" && !(hooks.evolution_enabled && hooks.evolution_enabled()))
          continue;
        if (name == "agent_delegate" && !(delegation_enabled(config) && shared)) continue;
        if (name == "web_search" && !(hooks.web_search_available && hooks.web_search_available()))
          continue;
        ToolPtr tool = (*manager)->create_tool(name);
        if (!tool) throw std::runtime_error("the tool could not be created");
        if (name == "env_config") {
          // A weak pointer, so the tool does not keep the bridge alive; after the bridge is gone a
          // refresh answers kCancelled.
          std::weak_ptr<AgentBridge> weak = agent_bridge_->weak_from_this();
          tool->set_skill_refresher([weak]() -> Result<int> {
            auto bridge = weak.lock();
            if (!bridge) return fail(ErrorCode::kCancelled, "the agent bridge is gone");
            return bridge->refresh_all_skills();
          });
        }
        // For example, a tool configured {"cwd":"/tmp","timeout":30,"safety_mode":"on"} ends with
        // cwd set to the workspace and timeout 30. Its safety mode is left unset because only a
        // JSON boolean is accepted.
        if (takes_workspace_settings(name)) {
          // The workspace always wins over a configured `cwd`.
          nlohmann::json settings =
              tool->config().is_object() ? tool->config() : nlohmann::json::object();
          settings["cwd"] = workspace;
          tool->set_config(settings);
          tool->set_cwd(workspace);
          if (auto timeout = settings.find("timeout");
              timeout != settings.end() && timeout->is_number())
            tool->set_timeout(timeout->get<double>());
          if (auto safety = settings.find("safety_mode");
              safety != settings.end() && safety->is_boolean())
            tool->set_safety_mode(safety->get<bool>());
          if (memory.index_notifier) tool->set_memory_index(memory.index_notifier);
        }
        if (name == "scheduler" && !agent_bridge_->has_scheduler_agent(profile.id) &&
            !hooks.init_scheduler && session_less) {
          LOG_INFO("[AgentInitializer] Scheduler not available: no scheduler in this build");
        }
        // A tool whose creation or set-up throws is skipped with a warning; the rest keep the
        // manager's order.
        tools.push_back(std::move(tool));
      } catch (const std::exception& e) {
        LOG_WARNING("[AgentInitializer] Failed to load tool {}: {}", name, e.what());
      }
    }
    // MCP tools follow the built-in ones, and memory tools come last.
    for (const auto& mcp : (*manager)->mcp_tools()) {
      tools.push_back(mcp);
      ++mcp_count;
    }
  } else {
    LOG_WARNING("[AgentInitializer] Failed to load tools: {}", manager.error().message);
  }
  for (const auto& tool : memory.tools) tools.push_back(tool);
  if (session_less) {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool->name());
    LOG_INFO("[AgentInitializer] Loaded {} MCP tool(s) and {} memory tool(s); tools: {}", mcp_count,
             memory.tools.size(), names);
  }

  // The scheduler: started once per process, wired into every `scheduler` tool.
  if (hooks.init_scheduler && !agent_bridge_->has_scheduler_agent(profile.id)) {
    // Double-checked: concurrent builds of the same agent start its scheduler once. When
    // `init_scheduler` answers false, nothing is recorded and the next build tries again.
    static std::mutex scheduler_start_mu;
    std::lock_guard lock(scheduler_start_mu);
    if (!agent_bridge_->has_scheduler_agent(profile.id)) {
      try {
        if (hooks.init_scheduler(*agent_bridge_, profile.workspace, profile.id)) {
          agent_bridge_->add_scheduler_agent(profile.id);
          if (session_less)
            LOG_INFO("[AgentInitializer] Scheduler initialized for agent={}", profile.id);
        }
      } catch (const std::exception& e) {
        LOG_WARNING("[AgentInitializer] Failed to initialize scheduler: {}", e.what());
      }
    }
  }
  // Each `scheduler` tool is wired separately; one failing logs and leaves the others wired.
  if (hooks.wire_scheduler_tool && agent_bridge_->has_scheduler_agent(profile.id)) {
    for (const auto& tool : tools) {
      if (tool->name() != "scheduler") continue;
      try {
        if (auto wired = hooks.wire_scheduler_tool(*tool, first_channel_type(config), profile.id);
            !wired)
          throw std::runtime_error(wired.error().message);
      } catch (const std::exception& e) {
        LOG_WARNING("[AgentInitializer] Failed to inject scheduler dependencies: {}", e.what());
      }
    }
  }

  // What the system prompt reads at every build.
  prompt::RuntimeInfo info;
  info.model = model_setting();
  info.workspace = workspace;
  info.channel = runtime_info_channel(config);
  // An empty text when there is no console channel.
  info.console_channel = console_channel_type().value_or("");
  // The time is read each time the prompt asks, not frozen at build time.
  info.get_current_time = []() -> Result<prompt::CurrentTime> {
    const auto now = current_time_info();
    return prompt::CurrentTime{now.date, now.weekday, now.timezone};
  };
  info.agent_id = profile.id;
  info.agent_name = profile.name;
  {
    std::weak_ptr<AgentBridge> weak = agent_bridge_->weak_from_this();
    const std::string session = session_id.value_or("");
    const std::string self = profile.id;
    const std::string owner = host.id;
    // Runs later, at prompt time, on copies captured now. It walks the host first, then the
    // roster, and skips the agent itself and repeats. For example, self "b", owner "a" and members
    // {"b","c","a"} give a and c. Any exception empties the list, and a vanished bridge passes a
    // null registry to `resolve_teammate`.
    info.get_teammates = [weak, session, self, owner]() -> Result<std::vector<prompt::Teammate>> {
      std::vector<prompt::Teammate> out;
      if (session.empty()) return out;
      try {
        const auto members = session_prefs::get_prefs(session, owner).members;
        if (!members) return out;
        auto bridge = weak.lock();
        auto registry = bridge ? bridge->agent_registry() : nullptr;
        std::vector<std::string> seen{self};
        std::vector<std::string> ids{owner};
        ids.insert(ids.end(), members->begin(), members->end());
        for (const auto& id : ids) {
          if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
          seen.push_back(id);
          if (auto mate = resolve_teammate(id, registry.get()))
            out.push_back({mate->id, mate->name, mate->description});
        }
      } catch (const std::exception& e) {
        LOG_WARNING("[AgentInitializer] Failed to resolve teammates: {}", e.what());
        out.clear();
      }
      return out;
    };
  }

  const auto limits = configured_runtime_limits(config);
  CreateAgentOptions options;
  options.tools = std::move(tools);
  options.max_steps = limits.max_steps;
  options.max_context_tokens = limits.max_context_tokens;
  options.workspace_dir = workspace;
  options.enable_skills = true;
  options.memory_manager = memory.manager;
  options.runtime_info = info;
  AgentRuntime runtime = agent_bridge_->create_agent("", std::move(options));
  if (!runtime->skill_manager() && session_less)
    LOG_INFO("[AgentInitializer] Skills not available: no skill manager for {}", workspace);

  // The memory flush uses the runtime's model only when the manager, the hook and the model all
  // exist.
  if (memory.manager && memory.set_flush_model && runtime->model())
    memory.set_flush_model(runtime->model());
  runtime->set_agent_id(profile.id);

  // Pins apply only to an AgentLLMModel; an empty profile field leaves that part unpinned, so it
  // follows the configuration.
  if (auto* model = dynamic_cast<AgentLLMModel*>(runtime->model().get())) {
    // The default agent follows the global model settings; every other agent its own profile.
    if (profile.id == registry->default_agent_id())
      model->set_agent_default(std::nullopt, std::nullopt);
    else
      model->set_agent_default(
          profile.bot_type.empty() ? std::nullopt : std::optional(profile.bot_type),
          profile.model.empty() ? std::nullopt : std::optional(profile.model));
    // The getter lives inside the runtime's own info, so it holds the runtime weakly; a strong
    // capture would keep the runtime alive through itself.
    std::weak_ptr<Agent> weak_runtime = runtime;
    prompt::RuntimeInfo updated = *runtime->runtime_info();
    updated.get_model = [weak_runtime]() -> Result<std::string> {
      if (auto agent = weak_runtime.lock()) {
        if (auto* m = dynamic_cast<AgentLLMModel*>(agent->model().get())) {
          std::string name = m->effective_model();
          if (!name.empty()) return name;
        }
      }
      return model_setting();
    };
    runtime->set_runtime_info(std::move(updated));
  }
  // The prompt is rendered only after the runtime info gained `get_model`, so it sees the agent's
  // effective model.
  runtime->set_system_prompt(runtime->get_full_system_prompt());

  // History is read with the host's workspace and id, so a teammate answering in a conversation
  // reads the host's transcript.
  if (session_id) restore_conversation_history(*runtime, *session_id, host.workspace, host.id);
  agent_bridge_->start_daily_flush_timer();
  return runtime;
}

}  // namespace kiv
