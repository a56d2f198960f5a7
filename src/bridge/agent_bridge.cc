#include "bridge/agent_bridge.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"

namespace kiv {

Result<std::shared_ptr<AgentBridge>> AgentBridge::create(Bridge& owner) {
  auto registry = get_agent_registry();
  if (!registry) return fail(registry.error());
  auto router = get_agent_router(*registry);
  if (!router) return fail(router.error());
  return std::make_shared<AgentBridge>(owner, std::move(*registry), std::move(*router));
}

AgentBridge::AgentBridge(Bridge& owner, std::shared_ptr<const AgentRegistry> registry,
                         std::shared_ptr<const AgentRouter> router)
    : owner_(&owner), registry_(std::move(registry)), router_(std::move(router)) {}

std::shared_ptr<const AgentRegistry> AgentBridge::agent_registry() const {
  std::lock_guard lock(mu_);
  return registry_;
}

std::shared_ptr<const AgentRouter> AgentBridge::agent_router() const {
  std::lock_guard lock(mu_);
  return router_;
}

void AgentBridge::set_roster(std::shared_ptr<const AgentRegistry> registry,
                             std::shared_ptr<const AgentRouter> router) {
  std::lock_guard lock(mu_);
  registry_ = std::move(registry);
  router_ = std::move(router);
}

Result<std::string> AgentBridge::route_context(Context& context) const {
  RouteRequest request{context.get("agent_id", ""), context.get("bound_agent_id", "")};
  auto routed = agent_router()->route(request);
  if (!routed) return routed;
  context.set("agent_id", *routed);
  return routed;
}

Result<std::string> AgentBridge::resolve_agent_id(std::string_view agent_id) const {
  auto profile = agent_registry()->get(agent_id, /*require_enabled=*/true);
  if (!profile) return fail(profile.error());
  return profile->id;
}

std::string AgentBridge::cancel_key(std::string_view agent_id, std::string_view token,
                                    std::string_view default_agent_id) {
  if (agent_id == default_agent_id) return std::string(token);
  return fmt::format("{}::{}", agent_id, token);
}

Result<std::string> AgentBridge::scoped_session_key(std::string_view session_id,
                                                    std::string_view agent_id) const {
  auto registry = agent_registry();
  auto profile = registry->get(agent_id, /*require_enabled=*/true);
  if (!profile) return fail(profile.error());
  return cancel_key(profile->id, session_id, registry->default_agent_id());
}

Result<SteerResult> AgentBridge::steer_session(std::string_view session_id,
                                               std::string_view instruction,
                                               std::string_view agent_id) const {
  LOG_INFO("[AgentBridge] steer new instruction: session={}, content={}", session_id, instruction);
  auto key = scoped_session_key(session_id, agent_id);
  if (!key) return fail(key.error());
  return get_steer_registry().submit(*key, instruction);
}

Result<Reply> AgentBridge::agent_reply(const std::string& /*query*/, Context* /*context*/,
                                       const AgentEventCallback& /*on_event*/,
                                       bool /*clear_history*/) {
  return fail(ErrorCode::kNotFound, "the agent runtime is not available in this build");
}

}  // namespace kiv
