/*
 * Keeps the registered manager in a function-local static atomic shared_ptr. Each load gives the
 * reader its own ownership share, and a store swaps the manager atomically.
 */
#include "common/channel_manager_cell.h"

#include <atomic>

namespace kiv {
namespace {

std::atomic<std::shared_ptr<ChannelManager>>& cell() {
  static std::atomic<std::shared_ptr<ChannelManager>> value;
  return value;
}

}  // namespace

void set_channel_manager(std::shared_ptr<ChannelManager> manager) {
  cell().store(std::move(manager), std::memory_order_release);
}

std::shared_ptr<ChannelManager> get_channel_manager() {
  return cell().load(std::memory_order_acquire);
}

}  // namespace kiv
