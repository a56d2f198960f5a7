/*
 * Runs each configured channel on its own thread, and keeps a registry of running channels by
 * name, a primary channel and a Running record per thread. Every public operation holds ops_mu_
 * for its whole length and calls a *_locked variant, so start, stop, restart, add and remove never
 * interleave. mu_ guards only the registry and is released before blocking work such as shutdown,
 * joining or sleeping. A channel's thread marks its Running record done when run() returns or
 * throws. Stopping waits for that up to a bound and parks threads that outlive it in `lingering_`,
 * which later starts reap; a process-wide cell holds the current manager.
 */
#include "channel/channel_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "common/exit_actions.h"
#include "common/log.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv {

namespace {

ChannelRequest request_of(const ChannelEntry& entry) {
  ChannelRequest request;
  // A plain type string yields an empty request, with no instance id, binding, credentials or
  // teammates, so the factory gets only the type.
  if (const ChannelInstance* instance = std::get_if<ChannelInstance>(&entry)) {
    request.instance_id = instance->instance_id;
    request.bound_agent_id = instance->agent_id;
    request.credentials = instance->credentials;
    request.members = instance->members;
    request.peers = instance->peers;
  }
  return request;
}

std::string type_of(const ChannelEntry& entry) {
  if (const ChannelInstance* instance = std::get_if<ChannelInstance>(&entry)) {
    return instance->channel_type;
  }
  // Strings are trimmed, so " feishu " and "feishu" build the same type.
  return std::string(trim_ascii(std::get<std::string>(entry)));
}

}  // namespace

std::string channel_entry_name(const ChannelEntry& entry) {
  if (const ChannelInstance* instance = std::get_if<ChannelInstance>(&entry)) {
    return instance->instance_id;
  }
  // This is the registry key: an instance's id, or a trimmed plain type.
  return std::string(trim_ascii(std::get<std::string>(entry)));
}

// The thread of one channel and the signal that it ended.
struct ChannelManager::Running {
  std::string name;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  // The channel's thread sets `done` under `mu` as its last step, so once it is true, join only
  // waits for the thread to return.
  bool done = false;

  // True when the thread finished within `timeout`. The predicate also covers a notify that was
  // sent before the wait began.
  bool wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return done; });
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
};

ChannelManager::ChannelManager(ChannelManagerOptions options) : options_(std::move(options)) {}

ChannelManager::~ChannelManager() {
  // Only tests destroy a manager; every thread must be gone before the objects it uses.
  stop();
  // stop() has moved slow threads here, and joining them blocks until each run() returns.
  MutexLock lock(mu_);
  for (auto& running : lingering_) {
    if (running->thread.joinable()) running->thread.join();
  }
}

const ChannelFactoryTable& ChannelManager::factory() const {
  // A factory given in the options overrides the process-wide table.
  return options_.factory != nullptr ? *options_.factory : channel_factory_table();
}

std::shared_ptr<Channel> ChannelManager::channel() const {
  // Answers null while no primary is set, for example after the primary was stopped and before the
  // next start.
  MutexLock lock(mu_);
  for (const auto& [name, channel] : channels_) {
    if (name == primary_) return channel;
  }
  return nullptr;
}

std::shared_ptr<Channel> ChannelManager::get_channel(const std::string& name) const {
  MutexLock lock(mu_);
  for (const auto& [registered, channel] : channels_) {
    if (registered == name) return channel;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<Channel>>> ChannelManager::find_channels_by_type(
    const std::string& type) const {
  const std::string wanted(trim_ascii(type));
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> found;
  MutexLock lock(mu_);
  for (const auto& [name, channel] : channels_) {
    // channel_type() is called on each channel while mu_ is held.
    if (channel->channel_type() == wanted) found.emplace_back(name, channel);
  }
  return found;
}

std::vector<std::string> ChannelManager::channel_names() const {
  MutexLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& entry : channels_) names.push_back(entry.first);
  return names;
}

bool ChannelManager::is_console(const std::string& name) const {
  return factory().traits_of(name).is_console;
}

bool ChannelManager::cloud_mode() const {
  MutexLock lock(mu_);
  return cloud_mode_;
}

void ChannelManager::set_cloud_mode(bool on) {
  MutexLock lock(mu_);
  cloud_mode_ = on;
  // Console channels are left alone; channels built later take the current flag in start_locked.
  for (const auto& [name, channel] : channels_) {
    if (!is_console(name)) channel->set_cloud_mode(on);
  }
}

bool ChannelManager::any_channel_running() {
  // If another operation holds ops_mu_, a start or stop is under way, and the answer is true
  // without waiting. Only registered threads are counted, not lingering ones.
  std::unique_lock ops(ops_mu_, std::try_to_lock);
  if (!ops.owns_lock()) return true;
  MutexLock lock(mu_);
  return std::any_of(threads_.begin(), threads_.end(),
                     [](const auto& item) { return !item.second->finished(); });
}

bool ChannelManager::thread_running_for_test(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = threads_.find(name);
  if (it != threads_.end()) return !it->second->finished();
  for (const auto& running : lingering_) {
    if (running->name == name && !running->finished()) return true;
  }
  return false;
}

void ChannelManager::reap_finished_locked() {
  // Takes mu_ itself; callers hold only ops_mu_. Finished lingering threads are joined and
  // dropped, and unfinished ones stay.
  MutexLock lock(mu_);
  auto finished = std::remove_if(lingering_.begin(), lingering_.end(), [](const auto& running) {
    if (!running->finished()) return false;
    if (running->thread.joinable()) running->thread.join();
    return true;
  });
  lingering_.erase(finished, lingering_.end());
}

void ChannelManager::start(const std::vector<ChannelEntry>& entries, bool first_start) {
  std::lock_guard ops(ops_mu_);
  start_locked(entries, first_start);
}

void ChannelManager::start_locked(const std::vector<ChannelEntry>& entries, bool first_start) {
  // Phase one stops every listed name that is already registered, so the new channel replaces the
  // old one rather than running beside it.
  reap_finished_locked();
  for (const ChannelEntry& entry : entries) {
    const std::string name = channel_entry_name(entry);
    if (get_channel(name)) {
      LOG_WARNING("[ChannelManager] Channel '{}' is already running, stopping it first", name);
      stop_locked(name);
    }
  }

  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> built;
  for (const ChannelEntry& entry : entries) {
    const std::string name = channel_entry_name(entry);
    // One registry name runs one thread: a name listed twice (a repeated `channel_type` entry)
    // would run the channel twice and orphan the first thread's handle.
    if (std::any_of(built.begin(), built.end(), [&](const auto& b) { return b.first == name; })) {
      LOG_WARNING("[ChannelManager] Channel '{}' is listed more than once, starting it once", name);
      continue;
    }
    // A factory failure skips only this entry; the other entries still start.
    Result<std::shared_ptr<Channel>> channel =
        factory().create_channel(type_of(entry), request_of(entry));
    if (!channel) {
      LOG_ERROR("[ChannelManager] Failed to create channel '{}', skipping it: {}", name,
                channel.error().message);
      continue;
    }
    // Channels are registered before any thread starts, so get_channel finds them during
    // on_first_start. The primary is the first non-console channel registered while none is set.
    MutexLock lock(mu_);
    (*channel)->set_cloud_mode(cloud_mode_);
    channels_.emplace_back(name, *channel);
    if (primary_.empty() && !is_console(name)) primary_ = name;
    built.emplace_back(name, *channel);
  }
  {
    MutexLock lock(mu_);
    // When only consoles were built, the first of them becomes the primary.
    if (primary_.empty() && !built.empty()) primary_ = built.front().first;
  }

  // The first-start hook runs after building and before launching. An exception from it is logged,
  // and launching goes on.
  if (first_start && options_.on_first_start) {
    try {
      options_.on_first_start();
    } catch (const std::exception& e) {
      LOG_ERROR("[ChannelManager] first-start work failed: {}", e.what());
    } catch (...) {
      LOG_ERROR("[ChannelManager] first-start work failed");
    }
  }

  // Consoles launch first, and stable_partition keeps the listed order within each group.
  std::stable_partition(built.begin(), built.end(),
                        [this](const auto& item) { return is_console(item.first); });
  bool first = true;
  for (const auto& [name, channel] : built) {
    // The gap is slept between launches, never before the first, and with ops_mu_ held, so a long
    // gap delays other operations.
    if (!first && options_.launch_gap.count() > 0) std::this_thread::sleep_for(options_.launch_gap);
    first = false;
    if (options_.on_launch) options_.on_launch(name);
    auto running = std::make_shared<Running>();
    running->name = name;
    const bool desktop_console = options_.desktop && is_console(name);
    // The thread holds its own references to the Running record and the channel, so both outlive
    // the registry entries if the thread is parked. A desktop console whose run() fails ends the
    // process with status 1.
    running->thread = std::thread([running, channel = channel, name = name, desktop_console] {
      try {
        Result<void> ran = channel->run();
        if (!ran) {
          LOG_ERROR("[ChannelManager] Channel '{}' startup error: {}", name, ran.error().message);
          if (desktop_console) exit_process(1);
        }
      } catch (const std::exception& e) {
        LOG_ERROR("[ChannelManager] Channel '{}' startup error: {}", name, e.what());
        if (desktop_console) exit_process(1);
      } catch (...) {
        LOG_ERROR("[ChannelManager] Channel '{}' startup error: unknown failure", name);
        if (desktop_console) exit_process(1);
      }
      // Reached after success, error and exception alike, so a waiting stop sees the end of the
      // thread.
      std::lock_guard lock(running->mu);
      running->done = true;
      running->cv.notify_all();
    });
    MutexLock lock(mu_);
    threads_[name] = running;
    LOG_DEBUG("[ChannelManager] Channel '{}' started in sub-thread", name);
  }
}

void ChannelManager::stop(const std::optional<std::string>& name) {
  std::lock_guard ops(ops_mu_);
  stop_locked(name);
}

void ChannelManager::stop_locked(const std::optional<std::string>& name) {
  std::vector<std::string> names;
  std::map<std::string, std::shared_ptr<Channel>> stopping;
  std::map<std::string, std::shared_ptr<Running>> threads;
  {
    // Phase one runs under mu_. With no name, every registered channel is stopped; entries leave
    // both maps at once, and a stopped primary is cleared, not replaced.
    MutexLock lock(mu_);
    if (name) {
      names.push_back(*name);
    } else {
      for (const auto& entry : channels_) names.push_back(entry.first);
    }
    for (const std::string& n : names) {
      auto it = std::find_if(channels_.begin(), channels_.end(),
                             [&](const auto& entry) { return entry.first == n; });
      if (it != channels_.end()) {
        stopping[n] = it->second;
        channels_.erase(it);
      }
      if (auto t = threads_.find(n); t != threads_.end()) {
        threads[n] = t->second;
        threads_.erase(t);
      }
      if (primary_ == n) primary_.clear();
    }
  }

  // Phase two runs without mu_, since shutdown and waiting can block. A shutdown error is logged
  // and does not prevent waiting for the thread.
  for (const std::string& n : names) {
    std::shared_ptr<Running> running = threads.count(n) ? threads[n] : nullptr;
    auto channel = stopping.find(n);
    if (channel == stopping.end()) {
      LOG_WARNING("[ChannelManager] Channel '{}' not found in managed channels", n);
    } else {
      LOG_INFO("[ChannelManager] Stopping channel '{}'...", n);
      try {
        channel->second->shutdown();
      } catch (const std::exception& e) {
        LOG_WARNING("[ChannelManager] Error during channel '{}' stop: {}", n, e.what());
      } catch (...) {
        LOG_WARNING("[ChannelManager] Error during channel '{}' stop: unknown failure", n);
      }
    }
    if (!running) continue;
    // Waits up to stop_wait. A thread that ends in time is joined; otherwise it moves to
    // lingering_, and a later start or the destructor joins it.
    if (running->wait_done(options_.stop_wait)) {
      running->thread.join();
      continue;
    }
    LOG_INFO(
        "[ChannelManager] Channel '{}' thread still alive after stop(), leaving daemon thread to "
        "finish on its own",
        n);
    MutexLock lock(mu_);
    lingering_.push_back(std::move(running));
  }
}

void ChannelManager::clear_singleton_cache(const std::string& name) const {
  // Only plain type ids name a cached class; instance ids and the terminal change nothing.
  const std::string type = normalize_channel_type(name);
  if (!factory().has_cached_object(type)) return;
  if (factory().clear_cached(type)) {
    LOG_DEBUG("[ChannelManager] Cleared singleton cache for {}", type);
  }
}

void ChannelManager::restart(const ChannelEntry& entry) {
  std::lock_guard ops(ops_mu_);
  restart_locked(entry);
}

void ChannelManager::restart_locked(const ChannelEntry& given) {
  ChannelEntry entry = given;
  // A plain string is first looked up as a stored instance in a configuration snapshot, so
  // restarting by id keeps the instance's credentials and binding. Any exception falls back to
  // restarting the string as a plain type.
  if (const std::string* text = std::get_if<std::string>(&given)) {
    try {
      std::shared_ptr<const nlohmann::json> settings = conf().snapshot();
      if (auto instance = get_instance(*settings, trim_ascii(*text))) entry = *instance;
    } catch (const std::exception&) {
      // no stored instance: restart the plain type
    }
  }
  const std::string name = channel_entry_name(entry);
  LOG_INFO("[ChannelManager] Restarting channel '{}'...", name);
  stop_locked(name);
  clear_singleton_cache(name);
  // The pause between stop and start is slept with ops_mu_ held.
  if (options_.restart_pause.count() > 0) std::this_thread::sleep_for(options_.restart_pause);
  // first_start is false, so the first-start hook does not run again.
  start_locked({entry}, false);
  LOG_INFO("[ChannelManager] Channel '{}' restarted successfully", name);
}

void ChannelManager::add_channel(const ChannelEntry& entry) {
  std::lock_guard ops(ops_mu_);
  const std::string name = channel_entry_name(entry);
  // An already registered name is restarted by its name alone, so an instance passed in is read
  // again from the configuration rather than used as given.
  if (get_channel(name)) {
    LOG_INFO("[ChannelManager] Channel '{}' already exists, restarting", name);
    restart_locked(name);
    return;
  }
  LOG_INFO("[ChannelManager] Adding channel '{}'...", name);
  // A cached object of the type is cleared first, so the channel is built afresh.
  clear_singleton_cache(name);
  start_locked({entry}, false);
  LOG_INFO("[ChannelManager] Channel '{}' added successfully", name);
}

void ChannelManager::remove_channel(const std::string& name) {
  std::lock_guard ops(ops_mu_);
  // Only a registered name is stopped; any other name just logs a warning.
  if (!get_channel(name)) {
    LOG_WARNING("[ChannelManager] Channel '{}' not found, nothing to remove", name);
    return;
  }
  LOG_INFO("[ChannelManager] Removing channel '{}'...", name);
  stop_locked(name);
  LOG_INFO("[ChannelManager] Channel '{}' removed successfully", name);
}

namespace {

// A function-local static, set up once on first use. The atomic shared_ptr lets readers take a
// counted reference while another thread swaps the manager.
std::atomic<std::shared_ptr<ChannelManager>>& manager_cell() {
  static std::atomic<std::shared_ptr<ChannelManager>> value;
  return value;
}

}  // namespace

void set_channel_manager(std::shared_ptr<ChannelManager> manager) {
  // The release store pairs with the acquire load in get_channel_manager, so a reader sees the
  // manager as it was when stored.
  manager_cell().store(std::move(manager), std::memory_order_release);
}

std::shared_ptr<ChannelManager> get_channel_manager() {
  return manager_cell().load(std::memory_order_acquire);
}

}  // namespace kiv
