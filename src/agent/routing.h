// The agent router: which agent answers an inbound request.
//
// The order is fixed: an explicit agent id on the request, else the agent the receiving channel
// instance is bound to, else the default agent. An explicit choice that is missing or disabled is
// refused (AgentUnavailableError); a binding to such an agent falls back to the default agent with
// the warning "[Routing] channel instance bound Agent '<id>' unavailable; falling back to
// default". Ids are looked up with AgentRegistry::get_addressed, so the reserved id "default"
// names the default agent and the answer is always a real id.
//
// The router works on plain values so that it sits below the message bridge: the bridge reads
// `agent_id` and `bound_agent_id` from its Context, calls route(), and writes the answer back to
// the context's `agent_id`. Routing the answer again gives the same id (it is a valid explicit
// choice). A request without a context is routed with resolve("").
//
// A router is immutable and borrows nothing: it keeps the registry it was built over alive.
// Safe for concurrent use.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agent/registry.h"
#include "common/result.h"

namespace kiv {

// AgentUnavailableError travels as an Error with this code and the text "{source} selected agent
// '{agent_id}', which is missing or disabled" ({source}: "explicit route" or "channel instance
// binding"). Every error that AgentRouter::resolve and AgentRouter::route answer is one.
inline constexpr ErrorCode kAgentUnavailable = ErrorCode::kNotFound;

// True for an error built by make_agent_unavailable_error (a router refusal), false for any other
// error (an invalid roster reported by get_agent_router, for example).
bool is_agent_unavailable(const Error& error);
Error make_agent_unavailable_error(std::string_view source, std::string_view agent_id);

// What the router reads of an inbound request.
struct RouteRequest {
  // An explicit choice (the context's `agent_id`, such as a console request); empty for none.
  std::string agent_id;
  // The agent the receiving channel instance is bound to (the context's `bound_agent_id`);
  // empty when the instance is unbound.
  std::string bound_agent_id;
};

class AgentRouter {
 public:
  // `registry` must not be null.
  explicit AgentRouter(std::shared_ptr<const AgentRegistry> registry);

  // The same as the constructor: routing follows channel-instance bindings, not a table in the
  // settings, so `settings` is not consulted.
  static std::shared_ptr<const AgentRouter> from_config(
      const nlohmann::json& settings, std::shared_ptr<const AgentRegistry> registry);

  // With a non-empty explicit id (trimmed), that agent's real id when it is on the roster and
  // enabled, else AgentUnavailableError ("explicit route ..."); with an empty one, the default
  // agent's id.
  [[nodiscard]] Result<std::string> resolve(std::string_view explicit_agent_id = "") const;

  // The full routing order (see the top of this file). Fails only for an explicit id that is
  // missing or disabled; an unusable binding falls back with a warning.
  [[nodiscard]] Result<std::string> route(const RouteRequest& request) const;

  const std::shared_ptr<const AgentRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<const AgentRegistry> registry_;
};

// The process-wide router: the pinned one, else a router over `registry` (or, when null, over
// get_agent_registry()). A cached router is reused while it was built over that very registry
// object and rebuilt as soon as the registry object changes. Fails only with the error of
// get_agent_registry (an invalid roster). Safe for concurrent use.
[[nodiscard]] Result<std::shared_ptr<const AgentRouter>> get_agent_router(
    std::shared_ptr<const AgentRegistry> registry = nullptr);
// Pins a router; nullptr unpins, so the next get_agent_router follows the registry again.
void set_agent_router(std::shared_ptr<const AgentRouter> router);

}  // namespace kiv
