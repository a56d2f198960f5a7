// ChannelManager: runs the channels of the process.
//
// It builds each configured channel through the channel factory, from a plain type id or from a
// ChannelInstance, runs each channel (Channel::run, which blocks in the channel's startup) on a
// thread of its own, keeps the registry of running channels by registry name (the instance id,
// or the type id for a plain entry), and stops, restarts, adds and removes single channels at run
// time for the console and the cloud client. The first start also loads the plugins.
//
// Stopping is cooperative: Channel::shutdown (the channel's stop, then the framework's threads)
// ends what the channel's thread blocks on; the manager then waits up to 5 seconds for the thread.
// A thread that outlives the wait is kept (never detached) and joined once it has ended.
//
// The process builds one manager at start-up and registers it with set_channel_manager; it lives
// until the process ends. Every operation may be called from any thread; starts, stops, restarts,
// additions and removals are serialised among themselves (two operations on one name never
// interleave), lookups never wait for them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "channel/channel.h"
#include "channel/channel_factory.h"
#include "channel/channel_instances.h"
#include "common/mutex.h"

namespace kiv {

// One channel to start: a type id ("web", "feishu", "terminal") or a channel instance.
using ChannelEntry = std::variant<std::string, ChannelInstance>;

// The registry name of an entry: the instance id, or the trimmed type id.
std::string channel_entry_name(const ChannelEntry& entry);

struct ChannelManagerOptions {
  // The table channels are built from (borrowed; null: the process table).
  const ChannelFactoryTable* factory = nullptr;
  // Pauses between launches and before a restart; tests pass zero.
  std::chrono::milliseconds launch_gap{100};
  std::chrono::milliseconds restart_pause{1000};
  std::chrono::milliseconds stop_wait{5000};
  // Run once on the first start, before any channel is launched (the plugins).
  std::function<void()> on_first_start;
  // Called with each registry name just before its thread is started, in launch order.
  std::function<void(const std::string&)> on_launch;
  // Desktop mode: a console (a type whose traits say is_console) whose startup fails ends the
  // process with status 1.
  bool desktop = false;
};

class ChannelManager {
 public:
  explicit ChannelManager(ChannelManagerOptions options = {});
  ~ChannelManager();
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  // The primary channel: the first registered that is not the console, else the first registered.
  std::shared_ptr<Channel> channel() const;
  std::shared_ptr<Channel> get_channel(const std::string& name) const;
  // (registry name, channel) of every registered channel of the type, in registry order.
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> find_channels_by_type(
      const std::string& type) const;
  // Registry names in registration order.
  std::vector<std::string> channel_names() const;

  // Builds and launches the entries (the console first, the others in order, `launch_gap` apart). A
  // name already running is stopped first; an entry that cannot be built is skipped with an
  // error log.
  void start(const std::vector<ChannelEntry>& entries, bool first_start = false);
  // Stops the named channel, or every channel when `name` is absent.
  void stop(const std::optional<std::string>& name = std::nullopt);
  // Stops, forgets the cached object, pauses and starts again. A type id or registry name of a
  // stored channel instance restarts that instance.
  void restart(const ChannelEntry& entry);
  // Starts a channel at run time, or restarts it when it is registered.
  void add_channel(const ChannelEntry& entry);
  // Stops a registered channel and drops it.
  void remove_channel(const std::string& name);

  bool cloud_mode() const;
  // Sets the flag for channels built later and for every running channel except the console.
  void set_cloud_mode(bool on);

  // Whether any started channel's thread is still running. A start, stop or restart in progress
  // counts as running (it may leave no thread for a moment).
  bool any_channel_running();

  // Whether the thread that runs the named channel is still running (tests).
  bool thread_running_for_test(const std::string& name) const;

 private:
  struct Running;  // a channel's thread and its end signal

  void start_locked(const std::vector<ChannelEntry>& entries, bool first_start);
  void stop_locked(const std::optional<std::string>& name);
  void restart_locked(const ChannelEntry& entry);
  void clear_singleton_cache(const std::string& name) const;
  // Whether the registry name is a type id that declared itself the console.
  bool is_console(const std::string& name) const;
  void reap_finished_locked();
  const ChannelFactoryTable& factory() const;

  ChannelManagerOptions options_;
  // Serialises start/stop/restart/add/remove. Never taken by lookups. Re-entrant because the
  // work done under it (the first-start hook loading plugins, a channel's shutdown) may start or
  // stop channels again on the same thread.
  std::recursive_mutex ops_mu_;
  // Guards the registries below; held only for short reads and writes, never across a channel's
  // own calls other than set_cloud_mode.
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> channels_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Running>> threads_ GUARDED_BY(mu_);
  // Outlived their stop; joined once ended.
  std::vector<std::shared_ptr<Running>> lingering_ GUARDED_BY(mu_);
  std::string primary_ GUARDED_BY(mu_);
  bool cloud_mode_ GUARDED_BY(mu_) = false;
};

// The running manager of the process. Start-up registers the one it builds; the console, the
// scheduler and the cloud client read it to reach live channels. Shared ownership: a reader keeps
// the manager alive while it uses it. Safe for concurrent use.
void set_channel_manager(std::shared_ptr<ChannelManager> manager);
// The registered manager; null before start-up registered one.
std::shared_ptr<ChannelManager> get_channel_manager();

}  // namespace kiv
