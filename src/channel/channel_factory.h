// The channel factory: turns a channel type id (and, for a channel instance, its identity and
// credentials) into a channel object.
//
// The framework names no concrete channel: each channel class is registered from the layer that
// links it, under its type id, into a ChannelFactoryTable (the process table unless the caller
// has its own), usually at start-up:
//
//   register_channel_type("telegram", cached_per_class<TelegramChannel>(/*multi_instance=*/true));
//   register_channel_type("terminal", fresh_every_call<TerminalChannel>());
//
// A row gives the class's cached object (`cached`, the per-class object that every plain request
// answers until the cache is emptied with clear_cached) and a way to build a fresh one (`fresh`),
// says whether the type may run several instances at once, and declares the channel's traits
// (message/channel_traits.h), which the core asks instead of naming the channel. Registering with
// the process table also enters the traits in the process-wide traits directory.
//
// create_channel:
// 1. The request is on the multi-instance path when any of instance id, bound agent id,
//    credentials, members or peers is non-empty.
// 2. A multi-instance type on that path gets a fresh, uncached object; otherwise the row's cached
//    object (a row without one builds a fresh object every time).
// 3. The object's channel_type becomes the normalised type id ("wx" -> "weixin").
// 4. On the multi-instance path apply_instance gets the instance id (or the type id when empty),
//    the bound agent, the credentials, the members and the peers.
// An unknown type id fails with "unsupported channel_type: '<id>'"; a constructor that throws
// (a platform library missing) fails with its message; nothing is built.
//
// Thread-safety: registration and creation are safe for concurrent use; builders run without the
// table's lock held.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/team.h"
#include "channel/channel.h"
#include "common/result.h"
#include "common/singleton.h"
#include "message/channel_traits.h"

namespace kiv {

using ChannelBuilder = std::function<std::shared_ptr<Channel>()>;

struct ChannelTypeEntry {
  ChannelBuilder cached;              // the per-class cached object; null: not cached
  ChannelBuilder fresh;               // a new object
  std::function<void()> clear_cache;  // forgets the cached object; null: nothing cached
  bool multi_instance = false;
  ChannelTraits traits;
};

// "wx" -> "weixin"; every other id unchanged (one rule with the roster file's).
using team::normalize_channel_type;

// Arguments of create_channel beyond the type id.
struct ChannelRequest {
  std::string instance_id;
  std::string bound_agent_id;
  std::map<std::string, std::string> credentials;
  std::vector<std::string> members;
  std::vector<PeerAgent> peers;

  bool multi_instance_path() const {
    return !instance_id.empty() || !bound_agent_id.empty() || !credentials.empty() ||
           !members.empty() || !peers.empty();
  }
};

class ChannelFactoryTable {
 public:
  ChannelFactoryTable();
  ~ChannelFactoryTable();
  ChannelFactoryTable(const ChannelFactoryTable&) = delete;
  ChannelFactoryTable& operator=(const ChannelFactoryTable&) = delete;

  // Adds or replaces the row of `type` (a normalised id).
  void register_channel_type(std::string type, ChannelTypeEntry entry);
  bool has_channel_type(std::string_view type) const;
  // Registered type ids, sorted.
  std::vector<std::string> channel_types() const;
  // Whether the registered type may run several instances.
  bool is_multi_instance(std::string_view type) const;
  // The traits the type declared; the default traits for an unknown type.
  ChannelTraits traits_of(std::string_view type) const;
  // Whether the type's class keeps a cached object (false for an unknown type).
  bool has_cached_object(std::string_view type) const;
  // Forgets the cached object of the type's class, so that the next plain request builds a new
  // one with the current configuration (before a restart). False for an unknown type.
  bool clear_cached(std::string_view type) const;

  [[nodiscard]] Result<std::shared_ptr<Channel>> create_channel(
      const std::string& type, const ChannelRequest& request = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide table.
ChannelFactoryTable& channel_factory_table();
void register_channel_type(std::string type, ChannelTypeEntry entry);
bool clear_cached_channel(std::string_view type);
[[nodiscard]] Result<std::shared_ptr<Channel>> create_channel(const std::string& type,
                                                              const ChannelRequest& request = {});

// A row whose cached object is Singleton<T>::get(args...) and whose fresh object is
// Singleton<T>::new_instance(args...). Rows of several type ids built over the same T (and
// arguments) share the cached object.
template <typename T, typename... Args>
ChannelTypeEntry cached_per_class(bool multi_instance, Args... args) {
  ChannelTypeEntry entry;
  entry.cached = [args...]() -> std::shared_ptr<Channel> { return Singleton<T>::get(args...); };
  entry.fresh = [args...]() -> std::shared_ptr<Channel> {
    return Singleton<T>::new_instance(args...);
  };
  entry.clear_cache = [] { Singleton<T>::reset_instance(); };
  entry.multi_instance = multi_instance;
  return entry;
}

// A row that builds a new object on every request (never cached).
template <typename T, typename... Args>
ChannelTypeEntry fresh_every_call(Args... args) {
  ChannelTypeEntry entry;
  entry.fresh = [args...]() -> std::shared_ptr<Channel> { return std::make_shared<T>(args...); };
  return entry;
}

}  // namespace kiv
