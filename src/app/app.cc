#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/memory/conversation_migration.h"
#include "agent/memory/conversation_store.h"
#include "agent/memory/embedding/factory.h"
#include "agent/protocol/artifacts.h"
#include "agent/registry.h"
#include "agent/team.h"
#include "agent/tools/builtin/builtin_tools.h"
#include "agent/tools/delegate/agent_delegate_tool.h"
#include "agent/workspace/project_store.h"
#include "app/command_line.h"
#include "app/memory_setup.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "bridge/bridge.h"
#include "bridge/model_status.h"
#include "channel/channel_manager.h"
#include "channel/terminal/terminal_channel.h"
#include "channel/web/web_channel.h"
#include "common/environment.h"
#include "common/exit_actions.h"
#include "common/i18n.h"
#include "common/log.h"
#include "config/config.h"
#include "models/chatgpt/chat_gpt_bot.h"
#include "net/ssl_certs.h"
#include "plugins/plugin_manager.h"

namespace kiv::app {

namespace {

// What this program links in: bot types and channel types, registered before anything is built.
void register_components() {
  register_builtin_tools();
  // Hands tasks to teammates; bound to each turn of a team conversation.
  register_agent_delegate_tool();
  // One embedding factory for memory and tool retrieval alike.
  embedding::register_embedding_provider_factory();
  install_memory_setup();
  // A conversation's project folder, for the artifact index and the agent's working folder.
  set_project_dir_resolver([](const std::string& session_id, const std::string& agent_id) {
    return project_store::get_project_dir(session_id, agent_id);
  });
  register_openai_bot_types();
  TerminalChannel::register_channel_type();
  web::WebChannel::register_channel_type();
}

void migrate_team_roster(const nlohmann::json& settings) {
  try {
    team::migrate(settings, get_data_root() / "config.json");
  } catch (const std::exception& e) {
    LOG_WARNING("[App] Could not move the roster into its own file: {}", e.what());
  }
  try {
    team::adopt_legacy_channels(settings);
  } catch (const std::exception& e) {
    LOG_WARNING("[App] Could not add legacy channels to the roster: {}", e.what());
  }
}

// Brings the conversation store up to date before traffic flows; copying other agents' older
// files into the shared one goes on in the background.
void migrate_conversations() {
  Result<void> migrated = migrate_conversations_to_global(/*kickoff_async=*/true);
  if (!migrated) {
    LOG_WARNING("[App] Conversation global migration skipped: {}", migrated.error().message);
  }
}

// The runs an earlier process left marked running were cut off (it was killed): they are closed
// as interrupted before this process opens runs of its own.
void close_runs_left_running() {
  auto closed = get_conversation_store()->interrupt_running_runs(
      /*include_live=*/false, std::string(kStoppedRunError));
  if (!closed) {
    LOG_WARNING("[App] Could not close the runs an earlier process left running: {}",
                closed.error().message);
  } else if (*closed > 0) {
    LOG_INFO("[App] Closed {} run(s) an earlier process left running as interrupted", *closed);
  }
}

// Builds the process-wide bridge and its agent bridge now, so that per-agent background work
// (the scheduler, once present) is up before channels take traffic. The scheduler's own start
// belongs here once it exists.
void warmup_bridge() {
  Result<std::shared_ptr<AgentBridge>> agent_bridge = get_bridge().get_agent_bridge();
  if (!agent_bridge) LOG_WARNING("[App] Scheduler warmup failed: {}", agent_bridge.error().message);
}

// Desktop mode: the bridge's one-time set-up happens on the main thread, so that the background
// warm-up only builds objects and never initialises shared state while channels are created.
void preload_bridge() {
  try {
    (void)get_bridge();
  } catch (const std::exception& e) {
    LOG_WARNING("[App] Import preload failed (non-fatal): {}", e.what());
  }
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // Help, the version and a wrong option are answered before anything is loaded or written.
  const CommandLine command_line = parse_command_line(args);
  if (command_line.action != CommandLine::Action::kRun) {
    return answer_command_line(command_line, get_resource_root() / "VERSION");
  }
  const bool desktop = process_env().get_or_empty("KIV_DESKTOP") == "1";
  const bool terminal = command_line.terminal;

  // In the terminal the start-up's INFO lines would bury the prompt: only warnings and errors
  // reach it until terminal_log_level is known (run.log keeps everything).
  if (terminal) log::set_console_level(log::Level::kWarning);
  install_agent_registry();
  register_components();
  ensure_ca_bundle(get_resource_root() / "certs" / "ca-bundle.pem");
  if (Result<void> loaded = load_config(); !loaded) {
    LOG_ERROR("App startup failed! {}", loaded.error().message);
    if (desktop) exit_process(1);
    log::flush();
    return 1;
  }
  // No other thread exists yet: the one moment the exported values may reach the real
  // environment. Later changes stay in the in-process map.
  process_env().apply_to_process();
  if (command_line.rebuild_memory_index) {
    const int status = rebuild_memory_index_entry();
    log::flush();
    return status;
  }
  if (terminal) {
    log::set_console_level(std::min(TerminalChannel::configured_log_level(), log::Level::kWarning));
  }

  if (!desktop) register_pid_file(get_root() / ".kiv.pid");
  const std::shared_ptr<const nlohmann::json> settings = conf().snapshot();
  migrate_team_roster(*settings);
  migrate_conversations();
  close_runs_left_running();
  warn_if_legacy_workspace_data_exists();
  // Held for the life of the process (run never returns once the channels start).
  const std::unique_ptr<StopSignals> stop_signals = install_stop_signals(finish_turns_before_exit);

  const std::vector<ChannelEntry> channels = startup_channel_list(*conf().snapshot(), terminal);

  sync_builtin_skills(get_root() / "skills");
  scaffold_subagent_assets(get_root() / "agent" / "subagent" / "assets");
  // Desktop builds warm the bridge up in the background; the thread is joined only if run
  // returns (the process normally ends with quick_exit while it may still run).
  std::jthread bridge_warmup;
  std::jthread web_watchdog;
  if (desktop) {
    preload_bridge();
    web_watchdog = start_web_watchdog(kWebStartupTimeout);
    bridge_warmup = std::jthread(warmup_bridge);
  } else {
    warmup_mcp_tools();
    warmup_bridge();
  }
  log_chat_model_status(chat_model_status());

  LOG_INFO("[App] Starting channels: {}", describe_channels(channels));
  // Desktop builds load plugins in the background so the console comes up at once. Declared
  // before the manager, which calls on_first_start; it outlives every use.
  std::jthread plugin_loader;
  ChannelManagerOptions options;
  options.desktop = desktop;
  options.on_first_start = [desktop, &plugin_loader] {
    if (desktop) {
      if (plugin_loader.joinable()) return;
      plugin_loader = std::jthread([] {
        try {
          get_plugin_manager().load_plugins();
        } catch (const std::exception& e) {
          LOG_ERROR("[App] Plugin loading failed: {}", e.what());
        } catch (...) {
          LOG_ERROR("[App] Plugin loading failed");
        }
      });
    } else {
      get_plugin_manager().load_plugins();
    }
  };
  auto manager = std::make_shared<ChannelManager>(std::move(options));
  set_channel_manager(manager);
  manager->start(channels, /*first_start=*/true);

  // Every channel's thread ends when its start-up fails; a service with nothing to serve stops.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!manager->any_channel_running()) {
      LOG_ERROR("{}", i18n::t("[App] 没有任何通道在运行（原因见上方的错误），服务退出",
                              "[App] No channel is running (see the errors above); the service "
                              "stops"));
      exit_process(1);
    }
  }
}

}  // namespace kiv::app
