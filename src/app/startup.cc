/*
 * Holds the start-up steps the service runs before its channels take traffic. They write the pid
 * file, warn about data left in the default ~/kiv folder, copy built-in skills and seed sub-agent
 * files into each enabled agent's workspace, and start each agent's MCP tool load. They also run
 * the desktop watchdog for the web console and work out the list of channels to start. Each
 * per-agent step runs under an identity_scope, so that the path helpers and ToolManager::current
 * resolve to that agent. Most steps log a failure as a warning and let start-up go on.
 */
#include "app/startup.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "agent/registry.h"
#include "agent/team.h"
#include "agent/tools/tool_manager.h"
#include "channel/web/web_channel.h"
#include "common/exit_actions.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/pid_file.h"
#include "common/runtime_identity.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "config/config.h"
#include "message/channel_traits.h"

namespace kiv::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The enabled agents in id order; an unusable roster gives none (logged by the caller's step).
Result<std::vector<AgentProfile>> enabled_agents() {
  auto registry = get_agent_registry();
  if (!registry) return fail(registry.error());
  return (*registry)->list(/*include_disabled=*/false);
}

// Whether two paths name one folder: the same file-system object when both exist, else the same
// resolved, case-folded path.
bool same_location(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // fs::equivalent fails when either path does not exist. Only then does the check fall back to
  // lower-cased weakly canonical strings, so a folder not yet created can still match the
  // configured path.
  bool equivalent = fs::equivalent(a, b, ec);
  if (!ec) return equivalent;
  return ascii_lower(fs::weakly_canonical(a, ec).string()) ==
         ascii_lower(fs::weakly_canonical(b, ec).string());
}

}  // namespace

void register_pid_file(const fs::path& pid_file) {
  Result<bool> claimed = claim_pid_file(pid_file);
  if (!claimed) {
    LOG_DEBUG("[App] pid file not written: {}", claimed.error().message);
    return;
  }
  // The release is registered only when the claim answered true. A false answer leaves nothing to
  // do at exit.
  if (*claimed) add_exit_action([pid_file] { release_pid_file(pid_file); });
}

void warn_if_legacy_workspace_data_exists() {
  try {
    Result<std::string> workspace = state_root_str();
    if (!workspace) throw std::runtime_error(workspace.error().message);
    const fs::path legacy = expand_path("~/kiv");
    // A configured workspace that is the legacy folder itself has nothing to warn about.
    if (same_location(legacy, *workspace)) return;
    std::error_code ec;
    if (!fs::is_directory(legacy, ec)) return;
    bool visible = false;
    for (const auto& entry : fs::directory_iterator(legacy, ec)) {
      // rfind('.', 0) tests for a leading dot. A folder holding only hidden entries gets no
      // warning, and neither does one whose listing fails, because the iterator was given ec and
      // yields nothing on error.
      if (entry.path().filename().string().rfind('.', 0) != 0) {
        visible = true;
        break;
      }
    }
    if (!visible) return;
    LOG_WARNING(
        "[App] Found existing data at the default workspace ({}) that doesn't match your "
        "configured agent_workspace ({}). It is not migrated automatically - if it has session "
        "history, memory, or skills you want to keep, move it into {} manually.",
        legacy.string(), *workspace, *workspace);
  } catch (const std::exception& e) {
    LOG_WARNING("[App] Legacy workspace check failed: {}", e.what());
  }
}

int sync_builtin_skills(const fs::path& builtin_dir) {
  std::error_code ec;
  if (!fs::is_directory(builtin_dir, ec)) return 0;
  int total = 0;
  try {
    auto agents = enabled_agents();
    if (!agents) throw std::runtime_error(agents.error().message);
    for (const AgentProfile& agent : *agents) {
      // The scope makes skills_dir answer this agent's folder. It ends when the loop moves on to
      // the next agent.
      identity_scope scope(IdentityOverrides{.agent_id = agent.id});
      PathQuery query;
      query.ensure = true;
      Result<fs::path> target = skills_dir(query);
      if (!target) throw std::runtime_error(target.error().message);
      int copied = 0;
      // This listing takes no error code, so a failure while listing throws. The catch below then
      // ends the whole sync, but the counts already added to total are kept.
      for (const auto& skill : fs::directory_iterator(builtin_dir)) {
        const std::string name = skill.path().filename().string();
        // Only subfolders that hold a SKILL.md count as skills. Loose files and other folders are
        // ignored.
        if (!skill.is_directory(ec) || !fs::is_regular_file(skill.path() / "SKILL.md", ec)) {
          continue;
        }
        std::error_code op;
        // The agent's copy is removed first, so each start replaces it whole and drops local edits
        // and files the built-in lacks. When the removal fails, the copy is not tried and the
        // skill is logged as failed.
        fs::remove_all(*target / name, op);
        if (!op) {
          fs::copy(skill.path(), *target / name,
                   fs::copy_options::recursive | fs::copy_options::copy_symlinks, op);
        }
        if (op) {
          LOG_WARNING("[App] Failed to sync builtin skill '{}': {}", name, op.message());
          continue;
        }
        ++copied;
      }
      if (copied > 0) {
        LOG_INFO("[App] Synced {} builtin skill(s) to workspace of agent '{}'", copied, agent.id);
      }
      total += copied;
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[App] Builtin skills sync failed: {}", e.what());
  }
  return total;
}

int scaffold_subagent_assets(const fs::path& assets_dir) {
  std::error_code ec;
  const json section = conf().get("subagent", json::object());
  // Scaffolding is on unless the subagent section is an object whose enabled is exactly false. A
  // missing or non-object section, or an enabled of 0 or "no", leaves it on.
  const bool enabled = !section.is_object() || section.value("enabled", json(true)) != json(false);
  if (!enabled || !fs::is_directory(assets_dir, ec)) return 0;
  int total = 0;
  try {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(assets_dir)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    // Sorting gives every agent the files in the same name order.
    std::sort(files.begin(), files.end());
    auto agents = enabled_agents();
    if (!agents) throw std::runtime_error(agents.error().message);
    for (const AgentProfile& agent : *agents) {
      identity_scope scope(IdentityOverrides{.agent_id = agent.id});
      PathQuery query;
      query.ensure = true;
      Result<fs::path> target = subagents_dir(query);
      if (!target) throw std::runtime_error(target.error().message);
      int written = 0;
      for (const fs::path& file : files) {
        const fs::path destination = *target / file.filename();
        // An existing file is never overwritten, so an agent's edited sub-agent file survives
        // every start. Only missing files are seeded.
        if (fs::exists(destination, ec)) continue;
        std::error_code op;
        fs::copy_file(file, destination, op);
        if (op) {
          LOG_WARNING("[App] Failed to write sub agent asset '{}': {}", file.filename().string(),
                      op.message());
          continue;
        }
        ++written;
      }
      if (written > 0) {
        LOG_INFO("[App] Seeded {} sub agent file(s) in workspace of agent '{}'", written, agent.id);
      }
      total += written;
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[App] Sub agent scaffold failed: {}", e.what());
  }
  return total;
}

std::vector<std::string> warmup_mcp_tools() {
  std::vector<std::string> started;
  auto agents = enabled_agents();
  if (!agents) {
    LOG_WARNING("[App] MCP warmup failed (non-fatal): {}", agents.error().message);
    return started;
  }
  for (const AgentProfile& agent : *agents) {
    // Each agent has its own try, so one agent's failure does not stop the others. The returned
    // ids name only the agents whose load was started.
    try {
      identity_scope scope(IdentityOverrides{.agent_id = agent.id});
      Result<std::shared_ptr<ToolManager>> manager = ToolManager::current();
      if (!manager) throw std::runtime_error(manager.error().message);
      (*manager)->start_mcp_load();
      started.push_back(agent.id);
    } catch (const std::exception& e) {
      LOG_WARNING("[App] MCP warmup failed for '{}' (non-fatal): {}", agent.id, e.what());
    }
  }
  return started;
}

std::jthread start_web_watchdog(std::chrono::milliseconds timeout, ServingWait wait_serving) {
  // An empty callback falls back to the web channel's own wait_serving.
  if (!wait_serving) wait_serving = web::wait_serving;
  return std::jthread([timeout, wait = std::move(wait_serving)] {
    // A true answer from wait means the console came up in time, and the thread simply ends.
    // Otherwise the log is flushed and std::_Exit ends the process with status 1 at once, running
    // no atexit handlers or static destructors. A timeout of 30000 ms is logged as "30s".
    if (wait(timeout)) return;
    LOG_ERROR("[App] Web console did not start within {:g}s, exiting.",
              static_cast<double>(timeout.count()) / 1000.0);
    log::flush();
    std::_Exit(1);
  });
}

std::vector<ChannelEntry> resolve_startup_channels(const json& settings) {
  // The flat channel_type is parsed even when settings is not an object; it is then parsed from
  // null.
  std::vector<std::string> names = team::parse_legacy_channel_types(
      settings.is_object() ? settings.value("channel_type", json()) : json());
  std::vector<ChannelInstance> records;
  try {
    json resolved = team::resolve(settings);
    auto list = resolved.find("channel_instances");
    // Records are resolved only when the resolved settings hold a non-empty channel_instances
    // array. Any exception falls back to the flat names alone.
    if (list != resolved.end() && list->is_array() && !list->empty()) {
      records = resolve_channel_instances(resolved);
    }
  } catch (const std::exception& e) {
    LOG_WARNING(
        "[App] Failed to resolve channel_instances, using config.json channel_type only: {}",
        e.what());
    records.clear();
  }
  std::set<std::string> managed;
  for (const ChannelInstance& record : records) {
    // Only types ready for several instances count as managed. A flat name of such a type is
    // dropped below whether or not its record is legacy.
    if (team::is_multi_instance_ready(record.channel_type)) managed.insert(record.channel_type);
  }
  std::vector<ChannelEntry> entries;
  for (const std::string& name : names) {
    // Flat names are normalised before the check. Record types are compared as they stand.
    if (managed.count(team::normalize_channel_type(name)) > 0) {
      LOG_INFO(
          "[App] channel_type '{}' is managed by channel_instances; skipping the flat config.json "
          "entry to avoid a duplicate bot",
          name);
      continue;
    }
    entries.emplace_back(name);
  }
  if (!records.empty()) {
    std::vector<ChannelEntry> as_entries(records.begin(), records.end());
    LOG_INFO("[App] Starting channel_instances: {}", describe_channels(as_entries));
    // A type named both plainly and by an instance record starts once: the record wins.
    for (const ChannelInstance& record : records) {
      // For a type that is not managed, a flat name is removed only when its record is marked
      // legacy. A non-legacy record leaves the flat name in place, so both start.
      std::erase_if(entries, [&](const ChannelEntry& entry) {
        const std::string* name = std::get_if<std::string>(&entry);
        return name != nullptr && team::normalize_channel_type(*name) == record.channel_type &&
               record.legacy;
      });
      // Every record is appended after the remaining flat names, in record order.
      entries.emplace_back(record);
    }
  }
  if (entries.empty()) {
    // When nothing is left to start, the console channel type is started alone, if there is one.
    if (auto console = console_channel_type()) entries.emplace_back(*console);
  }
  return entries;
}

bool has_console_entry(const std::vector<ChannelEntry>& entries) {
  for (const ChannelEntry& entry : entries) {
    if (const std::string* name = std::get_if<std::string>(&entry)) {
      if (channel_traits(*name).is_console) return true;
    } else if (channel_traits(std::get<ChannelInstance>(entry).channel_type).is_console) {
      return true;
    }
  }
  return false;
}

std::vector<ChannelEntry> startup_channel_list(const json& settings, bool terminal) {
  std::vector<ChannelEntry> entries = terminal ? std::vector<ChannelEntry>{std::string("terminal")}
                                               : resolve_startup_channels(settings);
  // web_console defaults to on: only an explicit false in an object turns off the added console.
  // Under --cmd the terminal replaces the resolved channels, but the console is still added.
  const bool console = !settings.is_object() || settings.value("web_console", json(true)) != false;
  if (console && !has_console_entry(entries)) {
    if (auto type = console_channel_type()) entries.emplace_back(*type);
  }
  return entries;
}

std::string describe_channels(const std::vector<ChannelEntry>& entries) {
  std::string out = "[";
  for (const ChannelEntry& entry : entries) {
    // out holds only "[" until the first entry, so the separator goes before every later entry.
    // Two entries give ['a', ('id', 'type', 'agent')].
    if (out.size() > 1) out += ", ";
    if (const std::string* name = std::get_if<std::string>(&entry)) {
      out += "'" + *name + "'";
    } else {
      const ChannelInstance& instance = std::get<ChannelInstance>(entry);
      out += "('" + instance.instance_id + "', '" + instance.channel_type + "', '" +
             instance.agent_id + "')";
    }
  }
  return out + "]";
}

}  // namespace kiv::app
