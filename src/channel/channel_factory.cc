/*
 * Keeps the registered channel rows in a map guarded by a mutex and builds channel objects from
 * them. Each lookup normalises the type id and then copies the row out under the lock. Builders
 * and clear_cache therefore run unlocked, and a concurrent re-registration cannot change a row
 * that is already in use. create_channel picks the cached or fresh builder, turns exceptions and
 * null results into errors, writes the normalised type, and applies the instance identity on the
 * multi-instance path.
 */
#include "channel/channel_factory.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>

#include "common/no_destructor.h"

namespace kiv {

struct ChannelFactoryTable::Impl {
  mutable std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, ChannelTypeEntry, std::less<>> rows;

  bool find(std::string_view type, ChannelTypeEntry& out) const {
    std::lock_guard lock(mu);
    auto it = rows.find(type);
    if (it == rows.end()) return false;
    // A copy, so the caller keeps a valid row after the lock is released.
    out = it->second;
    return true;
  }
};

ChannelFactoryTable::ChannelFactoryTable() : impl_(std::make_unique<Impl>()) {}
ChannelFactoryTable::~ChannelFactoryTable() = default;

// The id is stored as given; since lookups normalise first, a row stored under "wx" would never be
// found.
void ChannelFactoryTable::register_channel_type(std::string type, ChannelTypeEntry entry) {
  std::lock_guard lock(impl_->mu);
  impl_->rows[std::move(type)] = std::move(entry);
}

bool ChannelFactoryTable::has_channel_type(std::string_view type) const {
  ChannelTypeEntry entry;
  return impl_->find(normalize_channel_type(type), entry);
}

std::vector<std::string> ChannelFactoryTable::channel_types() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  // The map's key order makes the list sorted.
  for (const auto& [type, entry] : impl_->rows) out.push_back(type);
  return out;
}

bool ChannelFactoryTable::is_multi_instance(std::string_view type) const {
  ChannelTypeEntry entry;
  return impl_->find(normalize_channel_type(type), entry) && entry.multi_instance;
}

ChannelTraits ChannelFactoryTable::traits_of(std::string_view type) const {
  ChannelTypeEntry entry;
  if (!impl_->find(normalize_channel_type(type), entry)) return ChannelTraits{};
  return entry.traits;
}

bool ChannelFactoryTable::has_cached_object(std::string_view type) const {
  ChannelTypeEntry entry;
  return impl_->find(normalize_channel_type(type), entry) && entry.clear_cache != nullptr;
}

bool ChannelFactoryTable::clear_cached(std::string_view type) const {
  ChannelTypeEntry entry;
  if (!impl_->find(normalize_channel_type(type), entry)) return false;
  // True even when the row has no clear_cache and nothing was forgotten.
  if (entry.clear_cache) entry.clear_cache();
  return true;
}

Result<std::shared_ptr<Channel>> ChannelFactoryTable::create_channel(
    const std::string& type, const ChannelRequest& request) const {
  const std::string normalized = normalize_channel_type(type);
  ChannelTypeEntry entry;
  if (!impl_->find(normalized, entry))
    return fail(ErrorCode::kInvalidArgument, fmt::format("unsupported channel_type: '{}'", type));
  const bool multi_path = request.multi_instance_path();
  const ChannelBuilder& builder =
      (multi_path && entry.multi_instance) || !entry.cached ? entry.fresh : entry.cached;
  if (!builder)
    return fail(ErrorCode::kInternal, fmt::format("channel type '{}' has no builder", normalized));
  std::shared_ptr<Channel> channel;
  try {
    channel = builder();
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  } catch (...) {
    return fail(ErrorCode::kInternal, fmt::format("building a '{}' channel failed", normalized));
  }
  // A builder returning null counts as a failure rather than handing back an empty pointer.
  if (!channel)
    return fail(ErrorCode::kInternal, fmt::format("building a '{}' channel failed", normalized));
  // A cached object may already be serving: never rewrite what its workers read unless it
  // actually changes.
  if (channel->channel_type() != normalized) channel->set_channel_type(normalized);
  if (multi_path) {
    ChannelInstanceArgs args;
    // Example: request "wx" with only a bound agent gets instance id "weixin".
    args.instance_id = request.instance_id.empty() ? normalized : request.instance_id;
    args.bound_agent_id = request.bound_agent_id;
    args.credentials = request.credentials;
    args.members = request.members;
    args.peers = request.peers;
    channel->apply_instance(args);
  }
  return channel;
}

ChannelFactoryTable& channel_factory_table() {
  // A function-local static is built on the first call, and the language makes that initialisation
  // thread-safe.
  static NoDestructor<ChannelFactoryTable> table;
  return *table;
}

void register_channel_type(std::string type, ChannelTypeEntry entry) {
  // The traits go into the directory under the id as given, before the row itself is stored.
  register_channel_traits(type, entry.traits);
  channel_factory_table().register_channel_type(std::move(type), std::move(entry));
}

bool clear_cached_channel(std::string_view type) {
  return channel_factory_table().clear_cached(type);
}

Result<std::shared_ptr<Channel>> create_channel(const std::string& type,
                                                const ChannelRequest& request) {
  return channel_factory_table().create_channel(type, request);
}

}  // namespace kiv
