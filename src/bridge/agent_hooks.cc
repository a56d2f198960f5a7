/*
 * Keeps the process-wide hook table as an immutable snapshot behind a mutex: readers copy the
 * shared pointer under the lock, while update_agent_hooks copies the current table, edits the
 * copy, then swaps it in.
 */
#include "bridge/agent_hooks.h"

#include <mutex>

#include "common/no_destructor.h"

namespace kiv {
namespace {

std::mutex& hooks_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const AgentHooks>& hooks_slot() {
  static NoDestructor<std::shared_ptr<const AgentHooks>> hooks(std::make_shared<AgentHooks>());
  return *hooks;
}

}  // namespace

std::shared_ptr<const AgentHooks> agent_hooks() {
  std::lock_guard lock(hooks_mu());
  return hooks_slot();
}

void update_agent_hooks(const std::function<void(AgentHooks&)>& edit) {
  std::lock_guard lock(hooks_mu());
  auto next = std::make_shared<AgentHooks>(*hooks_slot());
  edit(*next);
  hooks_slot() = std::move(next);
}

}  // namespace kiv
