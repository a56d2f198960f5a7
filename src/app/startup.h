// The start-up steps of the service process that prepare the machine and the agents' folders
// before any channel runs. Each step contains its own failures (logged warnings); none throws.
// Called on the main thread before channel threads exist.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_manager.h"

namespace kiv::app {

// Claims the process id file and registers its removal as an exit action; a file naming another
// live process is left alone. Failures are logged at debug level.
void register_pid_file(const std::filesystem::path& pid_file);

// Warns when ~/kiv holds visible entries but is not the default agent's workspace.
void warn_if_legacy_workspace_data_exists();

// Copies each skill folder (one holding SKILL.md) of `builtin_dir` over the same-named folder in
// every enabled agent's skills folder. Answers the number of folders copied in all.
int sync_builtin_skills(const std::filesystem::path& builtin_dir);

// Copies the plain files of `assets_dir` into every enabled agent's sub-agent folder, never over
// an existing file; only when sub-agents are enabled. Answers the number of files written.
int scaffold_subagent_assets(const std::filesystem::path& assets_dir);

// Starts loading every enabled agent's MCP servers, in id order, each under its agent's identity:
// the agent's tool manager boots them on its own background thread, so servers are up before the
// first message. A failure for one agent is logged and the next goes on. Answers the ids of the
// agents whose load was started, in the order started.
std::vector<std::string> warmup_mcp_tools();

// How long the console has to bind its socket in desktop mode.
inline constexpr std::chrono::milliseconds kWebStartupTimeout = std::chrono::seconds(25);

// Waits up to a time for the console's serving signal; true when it came.
using ServingWait = std::function<bool(std::chrono::milliseconds)>;

// Desktop mode: a thread waits up to `timeout` with `wait_serving` (the console's own signal when
// empty). When the signal does not come in time it logs the error, flushes the log and ends the
// process at once with status 1, without the exit actions. The caller holds the thread (joined
// when it goes, once the wait has ended).
[[nodiscard]] std::jthread start_web_watchdog(std::chrono::milliseconds timeout,
                                              ServingWait wait_serving = {});

// The channels to start from the settings: the names of `channel_type` whose type is not managed
// by a multi-instance-ready channel instance of the roster, then every instance record; the
// console alone when that leaves nothing. `settings` is the live configuration (the roster is laid
// over it).
std::vector<ChannelEntry> resolve_startup_channels(const nlohmann::json& settings);

// Whether the list holds the console: a type id, or an instance of a type, whose traits say
// is_console.
bool has_console_entry(const std::vector<ChannelEntry>& entries);

// The start-up list: ["terminal"] with `--cmd`, else resolve_startup_channels; the console
// appended when `web_console` (default true) is on and the list has no console entry.
std::vector<ChannelEntry> startup_channel_list(const nlohmann::json& settings, bool terminal);

// "[terminal, web]" / "[('feishu-1', 'feishu', 'ops'), web]": the list as the start-up log shows
// it.
std::string describe_channels(const std::vector<ChannelEntry>& entries);

}  // namespace kiv::app
