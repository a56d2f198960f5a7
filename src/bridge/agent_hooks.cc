#include "bridge/agent_hooks.h"

#include <mutex>

namespace kiv {
namespace {

std::mutex& hooks_mu() {
  static std::mutex mu;
  return mu;
}

AgentHooks& hooks_slot() {
  static AgentHooks hooks;
  return hooks;
}

}  // namespace

const AgentHooks& agent_hooks() {
  std::lock_guard lock(hooks_mu());
  return hooks_slot();
}

void update_agent_hooks(const std::function<void(AgentHooks&)>& edit) {
  std::lock_guard lock(hooks_mu());
  edit(hooks_slot());
}

}  // namespace kiv
