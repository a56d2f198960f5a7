/*
 * Tests how AgentRouter picks an agent: an explicit agent id wins, then the channel instance
 * binding, then the registry default. An explicit id that is missing or disabled is refused with
 * kAgentUnavailable, while a bad binding falls back to the default and logs a warning. The
 * process-wide router is cached per registry object and can be pinned, and an invalid roster gives
 * an error that is not treated as an unavailable agent.
 */
#include "agent/routing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "config/config.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

using testing_support::captured_log;

namespace fs = std::filesystem;
using testing_support::TempDataRoot;
using testing_support::write_text;

const fs::path kRoutingRoot = "/srv/kiv";

// Default agent "main"; "ops" enabled; "off" disabled.
std::shared_ptr<const AgentRegistry> roster() {
  // Built in memory with create, so routing tests do not depend on configuration.
  auto reg = AgentRegistry::create(
      {
          AgentProfile{.id = "main", .workspace = kRoutingRoot},
          AgentProfile{.id = "ops", .workspace = kRoutingRoot / "agents/ops"},
          AgentProfile{.id = "off", .workspace = kRoutingRoot / "agents/off", .enabled = false},
      },
      "main", kRoutingRoot);
  // EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(reg) << reg.error().message;
  return *reg;
}

struct RouteCase {
  const char* name;
  RouteRequest request;
  std::string agent;    // the chosen agent; empty: refused
  std::string refusal;  // the refusal text
  // True only when the binding fell back to the default.
  bool warns = false;   // logs the binding fallback
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routing : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routing, ExplicitThenBindingThenDefault) {
  const auto& c = GetParam();
  AgentRouter router(roster());
  Result<std::string> got;
  // Captures the log during routing so the fallback warning can be checked.
  std::string log = captured_log([&] { got = router.route(c.request); });
  if (c.agent.empty()) {
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(is_agent_unavailable(got.error()));
    EXPECT_EQ(got.error().code, kAgentUnavailable);
    EXPECT_EQ(got.error().message, c.refusal);
  } else {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.agent);
    // Routing the answer again as an explicit choice gives the same agent.
    EXPECT_EQ(router.route({.agent_id = *got, .bound_agent_id = c.request.bound_agent_id}),
              c.agent);
  }
  // With no binding the text contains '' as the id, which is never logged, so such cases expect no
  // warning.
  const std::string warning = "[Routing] channel instance bound Agent '" +
                              c.request.bound_agent_id + "' unavailable; falling back to default";
  EXPECT_EQ(log.find(warning) != std::string::npos, c.warns) << log;
}

// Explicit ids are trimmed and accept the "default" alias, and a disabled explicit choice is
// refused even when the binding is healthy.
INSTANTIATE_TEST_SUITE_P(
    Router, Routing,
    ::testing::Values(
        RouteCase{"nothing_gives_default", {}, "main"},
        RouteCase{"explicit", {.agent_id = "ops"}, "ops"},
        RouteCase{"explicit_alias", {.agent_id = "default"}, "main"},
        RouteCase{"explicit_trimmed", {.agent_id = " ops "}, "ops"},
        RouteCase{"explicit_beats_binding", {.agent_id = "main", .bound_agent_id = "ops"}, "main"},
        RouteCase{"explicit_missing",
                  {.agent_id = "ghost"},
                  "",
                  "explicit route selected agent 'ghost', which is missing or disabled"},
        RouteCase{"explicit_disabled_even_with_healthy_binding",
                  {.agent_id = "off", .bound_agent_id = "ops"},
                  "",
                  "explicit route selected agent 'off', which is missing or disabled"},
        RouteCase{"bound", {.bound_agent_id = "ops"}, "ops"},
        RouteCase{"bound_alias", {.bound_agent_id = "default"}, "main"},
        RouteCase{"bound_disabled_falls_back", {.bound_agent_id = "off"}, "main", "", true},
        RouteCase{"bound_missing_falls_back", {.bound_agent_id = "ghost"}, "main", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Router, ResolveAndErrors) {
  AgentRouter router(roster());
  EXPECT_EQ(router.resolve(), "main");
  EXPECT_EQ(router.resolve("ops"), "ops");
  auto refused = router.resolve("off");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_agent_unavailable(refused.error()));
  // A plain kNotFound error is not classed as an unavailable agent.
  EXPECT_FALSE(is_agent_unavailable(Error::make(ErrorCode::kNotFound, "'ghost'")));
  EXPECT_EQ(make_agent_unavailable_error("channel instance binding", "x").message,
            "channel instance binding selected agent 'x', which is missing or disabled");
  // Empty settings over a given registry route to that registry's default.
  auto built = AgentRouter::from_config(nlohmann::json::object(), roster());
  EXPECT_EQ(built->resolve(), "main");
}

TEST(Router, ProcessWideRouterFollowsTheRegistryObject) {
  TempDataRoot root;
  auto first = get_agent_router();
  ASSERT_TRUE(first) << first.error().message;
  // Same registry object, same router pointer.
  EXPECT_EQ(*get_agent_router(), *first);  // same registry object: same router
  EXPECT_EQ((*first)->resolve(), "default");

  // A changed roster file gives a new registry object, hence a new router.
  write_text(root.workspace() / "agents" / "team.json", R"({"agents": [{"id": "lead"}]})");
  auto second = get_agent_router();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ((*second)->resolve(), "lead");

  // An explicit registry gets a router of its own.
  auto mine = roster();
  // A router built over a caller's registry keeps that registry.
  auto over_mine = get_agent_router(mine);
  ASSERT_TRUE(over_mine);
  EXPECT_EQ((*over_mine)->registry(), mine);

  // Pinned until unpinned.
  auto pinned = std::make_shared<const AgentRouter>(roster());
  // Pinning overrides the registry-following router; nullptr unpins, and the router follows the
  // roster file again.
  set_agent_router(pinned);
  EXPECT_EQ(*get_agent_router(), pinned);
  set_agent_router(nullptr);
  auto followed = get_agent_router();
  ASSERT_TRUE(followed);
  EXPECT_EQ((*followed)->resolve(), "lead");
}

TEST(Router, InvalidRosterIsNotAnUnavailableAgent) {
  TempDataRoot root;
  conf().set("agents", nlohmann::json::parse(R"([{"id": "x", "enabled": false}])"));
  auto router = get_agent_router();
  ASSERT_FALSE(router);
  // A configuration error must stay apart from an unavailable agent, so callers can tell the two
  // apart.
  EXPECT_FALSE(is_agent_unavailable(router.error()));
}

}  // namespace
}  // namespace kiv
