/*
 * Keeps the process-wide map from channel type id to traits behind one mutex, each function
 * holding the lock for its whole body. The map is ordered, so channel_types_with answers in sorted
 * id order.
 */
#include "message/channel_traits.h"

#include <map>
#include <mutex>
#include <utility>

namespace kiv {
namespace {

struct Directory {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, ChannelTraits, std::less<>> traits;
};

// Never destroyed: channel threads may still ask while the process exits.
Directory& directory() {
  static Directory* const dir = new Directory();
  return *dir;
}

}  // namespace

void register_channel_traits(std::string type, ChannelTraits traits) {
  Directory& dir = directory();
  std::lock_guard lock(dir.mu);
  dir.traits.insert_or_assign(std::move(type), traits);
}

ChannelTraits channel_traits(std::string_view type) {
  Directory& dir = directory();
  std::lock_guard lock(dir.mu);
  auto it = dir.traits.find(type);
  return it == dir.traits.end() ? ChannelTraits{} : it->second;
}

std::vector<std::string> channel_types_with(bool ChannelTraits::*trait) {
  Directory& dir = directory();
  std::lock_guard lock(dir.mu);
  std::vector<std::string> out;
  for (const auto& [type, traits] : dir.traits)
    if (traits.*trait) out.push_back(type);
  return out;
}

std::optional<std::string> console_channel_type() {
  // Holds no lock itself; channel_types_with takes it, and the console is the alphabetically first
  // id.
  std::vector<std::string> types = channel_types_with(&ChannelTraits::is_console);
  if (types.empty()) return std::nullopt;
  return types.front();
}

void clear_channel_traits_for_test() {
  Directory& dir = directory();
  std::lock_guard lock(dir.mu);
  dir.traits.clear();
}

}  // namespace kiv
