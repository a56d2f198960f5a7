// The self-contained steps of building an agent runtime: the API-key sync into the credentials
// file and its load, the workspace environment overlay, the memory settings and the one-sync-per-
// workspace rule of the memory index, the settings a build reads, and the nightly flush schedule.
// AgentInitializer (agent_initializer.h) calls them in its build order; none of them needs the
// AgentBridge.
//
// Every step is best-effort: a failure is logged with its "[AgentInitializer]" line and the build
// goes on. Values of credentials are never logged.
//
// Thread-safety: the functions are safe for concurrent use. The credentials file is changed only
// through update_credentials (one process-wide lock around read, change and replacement); the
// process environment and the workspace overlays are process-wide maps with their own locks; the
// memory-sync bookkeeping is process-wide under its own mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "bridge/agent_hooks.h"
#include "common/result.h"
#include "common/workspace_env.h"

namespace kiv {

class Config;

// ---- API keys and the credentials file ----

// A configuration key and the environment variable it is synced into.
struct KeySyncRow {
  std::string_view config_key;
  std::string_view env_name;
};

// The key sync table, in the order it is applied.
inline constexpr std::array<KeySyncRow, 5> kKeySyncTable = {{
    {"open_ai_api_key", "OPENAI_API_KEY"},
    {"open_ai_api_base", "OPENAI_API_BASE"},
    {"gemini_api_key", "GEMINI_API_KEY"},
    {"claude_api_key", "CLAUDE_API_KEY"},
    {"zentik_api_key", "ZENTIK_API_KEY"},
}};

// Makes the configuration the source of truth for the key sync table's variables in
// `credentials_file` (normally credentials_file() of env_config/credentials.h) and in the process
// environment: a non-empty configured value (stripped) that differs from the file's is written to
// both; an empty one removes the variable from both when the file had it. Only when something
// changed is the file replaced (crash-safely, mode 0600, folder created): the sync header, then
// every entry sorted by key; other keys survive, comment lines do not. A configured value holding
// a line break or NUL is ignored with a warning (it would add lines to the file). When the file
// cannot be read it is left alone (rewriting it from nothing would lose its other keys) and only
// the process environment takes the configured values. Answers whether the file was rewritten.
bool migrate_config_to_env(const Config& config, const std::filesystem::path& credentials_file);

// Loads the variables of `credentials_file` (environment reading) into the process environment,
// replacing values already set. A missing file loads nothing; a failure is logged.
void load_env_file(const std::filesystem::path& credentials_file);

// ---- Workspace environment overlay ----

// Reads `env_file` (environment reading; a missing file reads as empty, keys without a value are
// left out) and makes its variables the overlay of `workspace_root` (workspace_env(), replacing the
// previous one). The process environment is never touched. On failure the previous overlay stays.
[[nodiscard]] Result<void> load_workspace_env(const std::filesystem::path& workspace_root,
                                              const std::filesystem::path& env_file);

// Brings the overlay of `workspace_root` up to date from its environment file (workspace_env_file);
// without a file the overlay is emptied. With `logged`, logs "[AgentBridge] Reloaded environment
// variables from {path}" once per file path recorded there (which it updates).
[[nodiscard]] Result<void> reload_workspace_env(const std::filesystem::path& workspace_root,
                                                std::set<std::string>* logged = nullptr);

// The environment file of a workspace: its own `.env` when that exists, else the shared root's;
// nullopt when neither exists.
std::optional<std::filesystem::path> workspace_env_file(
    const std::filesystem::path& workspace_root);

// ---- Long-term memory ----

struct MemorySettingsRead {
  MemorySettings settings;
  // hit_boost_weight or hit_boost_max was not a number: the boost is off (weight 0, cap 1.25).
  bool invalid = false;
};

// The `memory` section (anything but an object counts as empty): `hit_boost` only chooses the
// default weight (0.05 on, 0.0 off), `hit_boost_weight` (a number or numeric text),
// `hit_boost_max` (default 1.25). Non-numbers (null and non-finite values included) give weight 0,
// cap 1.25 and the warning "[AgentInitializer] Invalid memory.hit_boost_* values, boost disabled".
MemorySettingsRead read_memory_settings(const Config& config);

// Starts `sync` (a memory index sync, run to completion) on a thread named "memory-sync" that
// carries the caller's run context, unless a sync of `workspace_key` is still running. An empty
// key has no such rule: every call starts one. A failure of `sync` logs "[AgentInitializer] Memory
// sync failed: {e}"; the key is released when the thread ends, whatever happened. Threads are kept
// (never detached) in a process-wide list; finished ones are joined by the next call. Answers
// whether a sync was started.
bool start_memory_sync(const std::string& workspace_key, std::function<void()> sync);

// Waits up to `timeout` until every started sync has ended and joins the ended ones. Answers
// whether all had ended.
bool wait_memory_syncs_for_test(std::chrono::milliseconds timeout = std::chrono::seconds(30));

// ---- Settings a build reads ----

struct RuntimeLimits {
  int max_steps = 100;
  // None: the runtime derives its context budget from the model's context window.
  std::optional<int64_t> max_context_tokens;
};

// `agent_max_steps` (default 100, passed on as configured) and `agent_max_context_tokens` (a
// positive integer is the ceiling; zero, less, or not a number: none).
RuntimeLimits configured_runtime_limits(const Config& config);

// False when `agent_delegation` is false or an object whose `enabled` is false; else true.
bool delegation_enabled(const Config& config);

// The `scheduler` tool's channel type from `channel_type`: the first element of a list ("unknown"
// for an empty one), the part of a text before its first comma (stripped), any other value as
// configured, "unknown" when missing.
std::string first_channel_type(const Config& config);

// The runtime info's `channel` from `channel_type`: a list joined with ", ", any other value as
// configured, "unknown" when missing.
std::string runtime_info_channel(const Config& config);

// ---- Nightly memory flush schedule ----

struct DailyFlushTarget {
  std::chrono::system_clock::time_point at;
  std::chrono::year_month_day local_date;  // the target's date in local time
};

// The next nightly flush: a minute drawn from 50..55 and a second from 0..59 (both inclusive, from
// `rng`), today at 23:minute:second local time; the next day when that is not later than `now` or
// a flush already ran today (`last_run_local_date`). Local time is the process's time zone.
DailyFlushTarget next_daily_flush(
    std::chrono::system_clock::time_point now,
    const std::optional<std::chrono::year_month_day>& last_run_local_date, std::mt19937& rng);

// "[DailyFlush] Next flush at YYYY-MM-DD HH:MM:SS (X.Y h)": the target in local time and the hours
// from `now` until then, one decimal.
std::string format_flush_log(std::chrono::system_clock::time_point target,
                             std::chrono::system_clock::time_point now);

}  // namespace kiv
