/*
 * Picks the agent that answers a request and keeps one router for the whole process. AgentRouter
 * holds a registry and checks each non-blank id against it with the enabled-only lookup. route()
 * tries the channel binding only when no explicit id is given, and falls back to resolve() when
 * that binding fails. get_agent_router and set_agent_router share a mutex-guarded cache, in which
 * a pinned router wins over any registry passed in.
 */
#include "agent/routing.h"

#include <mutex>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/text_util.h"

namespace kiv {
namespace {

// is_agent_unavailable checks this ending as well as the code, because kAgentUnavailable has the
// same value as ordinary not-found errors.
constexpr std::string_view kUnavailableSuffix = ", which is missing or disabled";

// Both routes use the request-side lookup, so "default" names the default agent.
Result<std::string> available(const AgentRegistry& registry, std::string_view source,
                              std::string_view agent_id) {
  auto profile = registry.get_addressed(agent_id, /*require_enabled=*/true);
  if (!profile) return fail(make_agent_unavailable_error(source, agent_id));
  return profile->id;
}

struct RouterCache {
  std::mutex mu;
  std::shared_ptr<const AgentRouter> router;
  // Only set_agent_router with a non-null router sets this; while it is true, get_agent_router
  // ignores its argument.
  bool pinned = false;
};

RouterCache& router_cache() {
  static NoDestructor<RouterCache> c;  // never destroyed: read until the process ends
  return *c;
}

}  // namespace

Error make_agent_unavailable_error(std::string_view source, std::string_view agent_id) {
  return Error::make(kAgentUnavailable, std::string(source) + " selected agent '" +
                                            std::string(agent_id) + "'" +
                                            std::string(kUnavailableSuffix));
}

bool is_agent_unavailable(const Error& error) {
  return error.code == kAgentUnavailable && error.message.ends_with(kUnavailableSuffix);
}

AgentRouter::AgentRouter(std::shared_ptr<const AgentRegistry> registry)
    : registry_(std::move(registry)) {}

std::shared_ptr<const AgentRouter> AgentRouter::from_config(
    const nlohmann::json& /*settings*/, std::shared_ptr<const AgentRegistry> registry) {
  return std::make_shared<const AgentRouter>(std::move(registry));
}

Result<std::string> AgentRouter::resolve(std::string_view explicit_agent_id) const {
  // A blank or whitespace-only id means no choice, and the default id is returned without an
  // availability check.
  if (trim_ascii(explicit_agent_id).empty()) return registry_->default_agent_id();
  return available(*registry_, "explicit route", explicit_agent_id);
}

Result<std::string> AgentRouter::route(const RouteRequest& request) const {
  const bool has_explicit = !trim_ascii(request.agent_id).empty();
  // The binding counts only when the explicit id is blank, and an explicit id never falls back.
  // Example: with agent_id "" and a disabled bound "b", the warning is logged and resolve("")
  // answers the default id.
  if (!has_explicit && !trim_ascii(request.bound_agent_id).empty()) {
    auto bound = available(*registry_, "channel instance binding", request.bound_agent_id);
    if (bound) return bound;
    // A stale binding must not silence the bot: the default agent answers instead.
    LOG_WARNING("[Routing] channel instance bound Agent '{}' unavailable; falling back to default",
                request.bound_agent_id);
  }
  return resolve(request.agent_id);
}

Result<std::shared_ptr<const AgentRouter>> get_agent_router(
    std::shared_ptr<const AgentRegistry> registry) {
  // The live registry is fetched before the lock is taken, so a failure returns without touching
  // the cache.
  if (!registry) {
    auto live = get_agent_registry();
    if (!live) return fail(live.error());
    registry = std::move(*live);
  }
  RouterCache& c = router_cache();
  std::lock_guard lock(c.mu);
  if (c.pinned) return c.router;
  // Identity, not content: a registry rebuilt from a changed roster always gets a fresh router.
  if (!c.router || c.router->registry() != registry)
    c.router = std::make_shared<const AgentRouter>(std::move(registry));
  return c.router;
}

void set_agent_router(std::shared_ptr<const AgentRouter> router) {
  RouterCache& c = router_cache();
  std::lock_guard lock(c.mu);
  c.pinned = router != nullptr;
  c.router = std::move(router);
}

}  // namespace kiv
