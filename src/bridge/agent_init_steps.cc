/*
 * Reads the settings an agent build needs and carries out the start-up steps around them. Those
 * steps sync API keys from the configuration into the credentials file and the process
 * environment, load a workspace's env file as an overlay, parse the memory boost and runtime
 * limits, and pick the channel type. Memory index syncs run on threads tracked in one
 * never-destroyed registry. The registry allows one running sync per non-empty workspace key and
 * joins finished workers on the next start or test wait. The nightly flush time is drawn at random
 * between 23:50 and 23:55:59 local time, and moves to the next day when it has passed or has
 * already run.
 */
#include "bridge/agent_init_steps.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/tools/credentials.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/runtime_identity.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Weight used when memory.hit_boost is switched on without an explicit hit_boost_weight.
constexpr double kDefaultHitBoostWeight = 0.05;
// Cap used when hit_boost_max is absent, and also when either boost value is invalid.
constexpr double kDefaultHitBoostMax = 1.25;

// The explicit length 3 keeps the NUL in the set; a string_view built from the literal alone would
// stop before it.
bool has_line_break_or_nul(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A switch as the configuration writes it: a boolean, a number (non-zero is on) or a text
// ("true", "1", "yes", "on" in any case); anything else is off.
bool switch_value(const Json& value) {
  // Examples: " Yes " and the number 2 are on; "no", the text "2" and null are off.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    std::string text = ascii_lower(trim_ascii(value.get_ref<const std::string&>()));
    return text == "true" || text == "1" || text == "yes" || text == "on";
  }
  return false;
}

// A finite real from a JSON number or a numeric text; nullopt for anything else.
std::optional<double> real_value(const Json& value) {
  double out = 0.0;
  if (value.is_number()) {
    out = value.get<double>();
  } else if (value.is_string()) {
    std::string_view text = trim_ascii(value.get_ref<const std::string&>());
    // from_chars rejects a leading plus, so it is removed here: " +1.5 " reads as 1.5, while
    // "1.5x" fails because the parse must consume the whole text.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Infinity and NaN, which from_chars accepts from text such as "inf", are refused.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// A list element or setting as text: texts as they are, other values in their JSON form.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 is replaced during the dump instead of making it throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- memory-sync bookkeeping ----

struct SyncWorker {
  std::jthread thread;
  bool done = false;  // guarded by SyncState::mu
};

// Registry of memory-sync threads: running holds the workspace keys with a sync in progress, and
// workers holds the threads not yet joined.
struct SyncState {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string, std::less<>> running;
  std::list<std::shared_ptr<SyncWorker>> workers;
};

// Never destroyed: a sync may still be running while the process ends.
SyncState& sync_state() {
  static NoDestructor<SyncState> state;
  return *state;
}

// Takes the ended workers out of the list (under the lock); the caller joins them outside it.
std::list<std::shared_ptr<SyncWorker>> take_ended(SyncState& state) {
  std::list<std::shared_ptr<SyncWorker>> ended;
  // next is taken before the splice, because a spliced iterator then walks the ended list instead
  // of this one.
  for (auto it = state.workers.begin(); it != state.workers.end();) {
    auto next = std::next(it);
    if ((*it)->done) ended.splice(ended.end(), state.workers, it);
    it = next;
  }
  return ended;
}

void join_all(std::list<std::shared_ptr<SyncWorker>>& workers) {
  // A worker marks itself done as its last step, so these joins return at once.
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

// ---- local time ----

std::tm local_tm(std::time_t t) {
  // localtime_r fills a caller-owned struct, so concurrent callers do not share localtime's static
  // buffer.
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::chrono::year_month_day date_of(const std::tm& tm) {
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

}  // namespace

// ---- API keys and the credentials file ----

bool migrate_config_to_env(const Config& config, const fs::path& credentials_file) {
  // Each sync-table key with its trimmed configured value; an empty value means the credentials
  // entry is removed and the variable unset.
  struct Wanted {
    std::string name;
    std::string value;  // empty: the variable must not be set
  };
  std::vector<Wanted> wanted;
  for (const KeySyncRow& row : kKeySyncTable) {
    std::string value(trim_ascii(config.get_string(row.config_key)));
    // A value with a line break or NUL is left out entirely, so that key's file entry and variable
    // stay as they were.
    if (has_line_break_or_nul(value)) {
      LOG_WARNING("[AgentInitializer] Ignoring {}: its value holds a line break", row.config_key);
      continue;
    }
    wanted.push_back(Wanted{std::string(row.env_name), std::move(value)});
  }

  // Environment changes are collected inside the locked change and applied afterwards, so the
  // credentials lock never waits on the environment's.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  bool was_read = false;
  // Runs inside update_credentials on the file's entries and returns whether they changed; it
  // rebuilds env_changes from scratch, so if it runs more than once only its latest run is
  // applied.
  auto change = [&](CredentialEntries& entries) {
    was_read = true;
    env_changes.clear();
    bool changed = false;
    for (const Wanted& w : wanted) {
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const CredentialEntry& e) { return e.key == w.name; });
      if (!w.value.empty()) {
        // The entry already holds this value: there is nothing to write or export.
        if (it != entries.end() && it->value == w.value) continue;
        if (it == entries.end()) {
          entries.push_back(CredentialEntry{w.name, w.value});
        } else {
          it->value = w.value;
        }
        env_changes.emplace_back(w.name, w.value);
        changed = true;
      } else if (it != entries.end()) {
        entries.erase(it);
        env_changes.emplace_back(w.name, std::nullopt);
        changed = true;
      }
    }
    if (changed && credentials_file.has_parent_path()) {
      std::error_code ec;  // a folder that cannot be made fails the write, which reports it
      fs::create_directories(credentials_file.parent_path(), ec);
    }
    return changed;
  };
  Result<bool> written = update_credentials(credentials_file, change, kCredentialsSyncHeader);

  // The change never ran, so the file could not be read. Non-empty values are still exported to
  // this process, but nothing is unset and false is returned.
  if (!was_read) {
    LOG_WARNING("[AgentInitializer] Failed to read .env file: {}", written.error().message);
    for (const Wanted& w : wanted) {
      if (!w.value.empty()) process_env().set(w.name, w.value);
    }
    return false;
  }
  // The environment follows the intended entries even when the write below failed.
  for (auto& [name, value] : env_changes) {
    if (value) {
      process_env().set(name, std::move(*value));
    } else {
      process_env().unset(name);
    }
  }
  if (!written) {
    LOG_WARNING("[AgentInitializer] Failed to sync API keys: {}", written.error().message);
    return false;
  }
  if (*written) LOG_INFO("[AgentInitializer] Synced API keys from config.json to .env");
  // True only when the entries changed and the file was written.
  return *written;
}

// A file that cannot be read is logged and leaves the environment as it was.
void load_env_file(const fs::path& credentials_file) {
  auto entries = read_credential_env(credentials_file);
  if (!entries) {
    LOG_WARNING("[AgentInitializer] Failed to load .env file: {}", entries.error().message);
    return;
  }
  load_credentials_into(process_env(), *entries);
}

// ---- Workspace environment overlay ----

Result<void> load_workspace_env(const fs::path& workspace_root, const fs::path& env_file) {
  // Only entries that carry a value become overlay variables.
  auto entries = read_credential_env(env_file);
  if (!entries) return fail(entries.error());
  Environment::Map vars;
  for (CredentialEnvEntry& e : *entries) {
    if (e.value) vars[std::move(e.key)] = std::move(*e.value);
  }
  set_workspace_env(workspace_root, std::move(vars));
  return {};
}

std::optional<fs::path> workspace_env_file(const fs::path& workspace_root) {
  std::error_code ec;
  fs::path own = workspace_root / ".env";
  // The workspace's own .env wins; an error from exists counts as absent.
  if (fs::exists(own, ec)) return own;
  auto chosen = env_file(PathQuery{.base = workspace_root});
  if (!chosen || !fs::exists(*chosen, ec)) return std::nullopt;
  return *chosen;
}

// ---- Long-term memory ----

MemorySettingsRead read_memory_settings(const Config& config) {
  // A memory section that is not an object is read as empty, which gives the defaults.
  Json memory = config.get("memory", Json::object());
  if (!memory.is_object()) memory = Json::object();

  const bool hit_boost = memory.contains("hit_boost") && switch_value(memory["hit_boost"]);
  // Examples: hit_boost "on" alone gives weight 0.05 and cap 1.25; hit_boost_weight "0.2" gives
  // 0.2 whether or not hit_boost is on; hit_boost_max "abc" disables the boost and sets invalid.
  std::optional<double> weight = hit_boost ? kDefaultHitBoostWeight : 0.0;
  std::optional<double> cap = kDefaultHitBoostMax;
  if (memory.contains("hit_boost_weight")) weight = real_value(memory["hit_boost_weight"]);
  if (memory.contains("hit_boost_max")) cap = real_value(memory["hit_boost_max"]);

  MemorySettingsRead out;
  if (!weight || !cap) {
    LOG_WARNING("[AgentInitializer] Invalid memory.hit_boost_* values, boost disabled");
    out.settings.hit_boost_weight = 0.0;
    out.settings.hit_boost_max = kDefaultHitBoostMax;
    out.invalid = true;
    return out;
  }
  out.settings.hit_boost_weight = *weight;
  out.settings.hit_boost_max = *cap;
  return out;
}

// Starts sync on a thread of its own unless sync is empty or a sync for the same non-empty key is
// still running; an empty key never blocks. Each call first takes out the finished workers and
// joins them after releasing the lock. Answers whether a thread started.
bool start_memory_sync(const std::string& workspace_key, std::function<void()> sync) {
  if (!sync) return false;
  SyncState& state = sync_state();
  std::list<std::shared_ptr<SyncWorker>> ended;
  bool started = false;
  {
    std::lock_guard lock(state.mu);
    ended = take_ended(state);
    if (workspace_key.empty() || state.running.insert(workspace_key).second) {
      auto worker = std::make_shared<SyncWorker>();
      // The worker holds itself only through the list; the thread reaches its flag by pointer,
      // which stays valid because the list entry outlives the thread (joined before removal).
      SyncWorker* self = worker.get();
      auto body = [&state, self, key = workspace_key,
                   run = wrap(std::move(sync))]() mutable noexcept {
        pthread_setname_np(pthread_self(), "memory-sync");
        try {
          run();
        } catch (const std::exception& e) {
          LOG_WARNING("[AgentInitializer] Memory sync failed: {}", e.what());
        } catch (...) {
          LOG_WARNING("[AgentInitializer] Memory sync failed: unknown error");
        }
        // Releasing the key and setting done under the lock are the thread's last steps, so a
        // later start for the key can begin and the join of this worker returns promptly.
        std::lock_guard done_lock(state.mu);
        if (!key.empty()) state.running.erase(key);
        self->done = true;
        state.cv.notify_all();
      };
      try {
        worker->thread = std::jthread(std::move(body));
        state.workers.push_back(std::move(worker));
        started = true;
      } catch (const std::exception& e) {
        // Thread creation failed: the key is released so a later call can try again.
        if (!workspace_key.empty()) state.running.erase(workspace_key);
        LOG_WARNING("[AgentInitializer] Memory sync failed: {}", e.what());
      }
    }
  }
  join_all(ended);
  return started;
}

// Waits up to timeout for every worker to be done, joins those that are, and answers whether all
// had ended.
bool wait_memory_syncs_for_test(std::chrono::milliseconds timeout) {
  SyncState& state = sync_state();
  std::list<std::shared_ptr<SyncWorker>> ended;
  bool all_ended = false;
  {
    std::unique_lock lock(state.mu);
    all_ended = state.cv.wait_for(lock, timeout, [&] {
      return std::all_of(state.workers.begin(), state.workers.end(),
                         [](const auto& w) { return w->done; });
    });
    ended = take_ended(state);
  }
  join_all(ended);
  return all_ended;
}

// ---- Settings a build reads ----

RuntimeLimits configured_runtime_limits(const Config& config) {
  RuntimeLimits limits;
  int64_t steps = config.get_int("agent_max_steps", 100);
  // Zero or fewer steps would end every turn before the model is asked (warned at load).
  if (steps < 1) steps = 100;
  // Clamped to the int range: 5000000000 steps becomes 2147483647.
  limits.max_steps = static_cast<int>(
      std::clamp<int64_t>(steps, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const int64_t tokens = config.get_int("agent_max_context_tokens", 0);
  // Zero or a negative value leaves the token limit unset.
  if (tokens > 0) limits.max_context_tokens = tokens;
  return limits;
}

// A missing or malformed setting leaves delegation on. Only an explicit false, or an object whose
// enabled is false, turns it off.
bool delegation_enabled(const Config& config) {
  std::optional<Json> value = config.get("agent_delegation");
  if (!value) return true;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_object()) {
    auto it = value->find("enabled");
    if (it != value->end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

std::string first_channel_type(const Config& config) {
  std::optional<Json> value = config.get("channel_type");
  if (!value || value->is_null()) return "unknown";
  // An array gives its first element, and a text such as "a, b" gives the trimmed part before the
  // first comma, "a". A missing or null value or an empty array gives unknown.
  if (value->is_array()) return value->empty() ? "unknown" : value_text(value->front());
  std::string text = config.get_string("channel_type");
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return text;
  return std::string(trim_ascii(std::string_view(text).substr(0, comma)));
}

// Lists every channel: the array ["a", "b"] becomes "a, b", and a text is returned as configured.
std::string runtime_info_channel(const Config& config) {
  std::optional<Json> value = config.get("channel_type");
  if (!value || value->is_null()) return "unknown";
  if (!value->is_array()) return config.get_string("channel_type");
  std::string out;
  for (const Json& item : *value) {
    if (!out.empty()) out += ", ";
    out += value_text(item);
  }
  return out;
}

// ---- Nightly memory flush schedule ----

DailyFlushTarget next_daily_flush(
    std::chrono::system_clock::time_point now,
    const std::optional<std::chrono::year_month_day>& last_run_local_date, std::mt19937& rng) {
  // The target falls at a random time between 23:50:00 and 23:55:59 local time.
  std::uniform_int_distribution<int> minute_dist(50, 55);
  std::uniform_int_distribution<int> second_dist(0, 59);
  const int minute = minute_dist(rng);
  const int second = second_dist(rng);

  const std::tm today = local_tm(std::chrono::system_clock::to_time_t(now));
  auto at_day = [&](int day_offset) {
    std::tm tm = today;
    tm.tm_mday += day_offset;  // mktime normalises the end of a month or year
    tm.tm_hour = 23;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;  // let the time zone decide summer time for that day
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
      // Outside what the platform can represent: a day from now keeps the loop going.
      const auto later = now + std::chrono::hours(24 * day_offset);
      return DailyFlushTarget{later,
                              date_of(local_tm(std::chrono::system_clock::to_time_t(later)))};
    }
    return DailyFlushTarget{std::chrono::system_clock::from_time_t(t), date_of(tm)};
  };

  DailyFlushTarget target = at_day(0);
  // Tomorrow is chosen when today's time has passed or a flush already ran today. For example,
  // with now at 23:52 and a draw of 23:51:10, the target moves to tomorrow.
  if (target.at <= now || (last_run_local_date && *last_run_local_date == date_of(today))) {
    target = at_day(1);
  }
  return target;
}

std::string format_flush_log(std::chrono::system_clock::time_point target,
                             std::chrono::system_clock::time_point now) {
  const std::tm tm = local_tm(std::chrono::system_clock::to_time_t(target));
  // Example: a target 5400 seconds ahead logs as 1.5 h.
  const double hours = std::chrono::duration<double>(target - now).count() / 3600.0;
  return fmt::format(
      "[DailyFlush] Next flush at {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} ({:.1f} h)",
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, hours);
}

Result<void> reload_workspace_env(const std::filesystem::path& workspace_root,
                                  std::set<std::string>* logged) {
  // With no env file the workspace overlay is set empty, so variables from a removed file stop
  // applying.
  const auto file = workspace_env_file(workspace_root);
  if (!file) {
    set_workspace_env(workspace_root, {});
    return {};
  }
  if (auto applied = load_workspace_env(workspace_root, *file); !applied) return applied;
  // The logged set lets a caller log each file once across many workspaces; a null set logs
  // nothing.
  if (logged && logged->insert(file->string()).second)
    LOG_INFO("[AgentBridge] Reloaded environment variables from {}", file->string());
  return {};
}

}  // namespace kiv
