/*
 * Tests how the agent bridge scopes session keys, routes a context to an agent, steers a session's
 * inbox and replies when an agent is unavailable. The registry holds main as the default, ops, and
 * off, which is disabled. The fixture builds a Bridge over an empty bot table and gives the same
 * shared registry to both the AgentBridge and its AgentRouter, so both resolve ids from one
 * source. Keys are scoped as "agent::token", except for the default agent, whose keys stay bare;
 * several tests check this rule from different entry points.
 */
#include "bridge/agent_bridge.h"

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "support/test_env.h"
#include "team_registry.h"

namespace kiv {
namespace {

using testing_support::TempDataRoot;

struct AgentBridgeFixture : ::testing::Test {
  TempDataRoot root;
  BotFactoryTable bots;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<AgentBridge> agents;

  void SetUp() override {
    std::shared_ptr<const AgentRegistry> shared =
        testing_support::main_ops_off_registry(root.workspace());
    ASSERT_TRUE(shared);
    bridge = std::make_unique<Bridge>(Bridge::Factories{&bots, nullptr});
    agents = std::make_shared<AgentBridge>(*bridge, shared, std::make_shared<AgentRouter>(shared));
  }
};

// cancel_key leaves the token bare only when the agent equals the given default id. "default" is
// not folded into "main" here, so with a default of main it gives "default::s1".
TEST(AgentBridgeKeyTest, ScopedKeyRule) {
  struct Case {
    const char* agent;
    const char* token;
    const char* def;
    const char* key;
  };
  const Case cases[] = {
      {"default", "s1", "default", "s1"},
      {"ops", "s1", "default", "ops::s1"},
      {"main", "r-9", "main", "r-9"},
      {"default", "s1", "main", "default::s1"},
  };
  for (const Case& c : cases) EXPECT_EQ(AgentBridge::cancel_key(c.agent, c.token, c.def), c.key);
}

// With no agent, or with the default agent main, the key stays bare. An unknown or disabled agent
// gives an error rather than a key.
TEST_F(AgentBridgeFixture, ScopedSessionKeyResolvesTheAgent) {
  EXPECT_EQ(*agents->scoped_session_key("s1"), "s1");
  EXPECT_EQ(*agents->scoped_session_key("s1", "ops"), "ops::s1");
  EXPECT_EQ(*agents->scoped_session_key("s1", "main"), "s1");
  EXPECT_FALSE(agents->scoped_session_key("s1", "nobody"));
  EXPECT_FALSE(agents->scoped_session_key("s1", "off"));
}

TEST_F(AgentBridgeFixture, RouteContextWritesTheServingAgent) {
  struct Case {
    const char* name;
    const char* explicit_id;
    const char* bound;
    const char* routed;  // null: AgentUnavailableError
  };
  // The cases show the precedence: an explicit agent_id first, then bound_agent_id, then the
  // default. A disabled binding falls back to main without an error. A disabled or unknown
  // explicit id is an AgentUnavailableError. "default" is an alias that routes to main.
  const Case cases[] = {
      {"nothing", "", "", "main"},
      {"explicit", "ops", "", "ops"},
      {"bound", "", "ops", "ops"},
      {"explicit beats binding", "main", "ops", "main"},
      {"disabled binding falls back", "", "off", "main"},
      {"alias", "default", "", "main"},
      {"explicit disabled", "off", "ops", nullptr},
      {"explicit unknown", "ghost", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context context(ContextType::TEXT, "hi");
    if (*c.explicit_id) context.set("agent_id", c.explicit_id);
    if (*c.bound) context.set("bound_agent_id", c.bound);
    auto routed = agents->route_context(context);
    if (c.routed == nullptr) {
      ASSERT_FALSE(routed);
      EXPECT_TRUE(is_agent_unavailable(routed.error()));
      continue;
    }
    ASSERT_TRUE(routed) << routed.error().message;
    EXPECT_EQ(*routed, c.routed);
    // A successful route writes the resolved id back into the context's agent_id, filling an empty
    // one or replacing an alias.
    EXPECT_EQ(context.get("agent_id", ""), c.routed);
  }
}

// steer_session reports INACTIVE until an inbox is registered under the scoped key "ops::s1". An
// empty message is INVALID. An unknown agent is an error rather than a status.
TEST_F(AgentBridgeFixture, SteerSessionReachesTheScopedInbox) {
  auto inactive = agents->steer_session("s1", "go left", "ops");
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->status, SteerStatus::INACTIVE);
  auto inbox = get_steer_registry().register_inbox("ops::s1");
  auto accepted = agents->steer_session("s1", "go left", "ops");
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->accepted());
  EXPECT_EQ(inbox->drain(), std::vector<std::string>{"go left"});
  // The default agent's session of the same id is another conversation.
  EXPECT_EQ(agents->steer_session("s1", "go", "")->status, SteerStatus::INACTIVE);
  EXPECT_EQ(agents->steer_session("s1", "", "ops")->status, SteerStatus::INVALID);
  get_steer_registry().unregister("ops::s1", inbox);
  EXPECT_FALSE(agents->steer_session("s1", "go", "ghost"));
}

// agent_reply turns a routing failure into an ERROR reply that starts with "Agent error: ". It
// must not leave an agent instance behind for the disabled id.
TEST_F(AgentBridgeFixture, AnExplicitDisabledAgentGivesAnErrorReplyAndLeavesNothing) {
  Context context(ContextType::TEXT, "hi");
  context.set("agent_id", std::string("off"));
  context.set("session_id", std::string("s1"));
  const Reply reply = agents->agent_reply("hi", context, {});
  EXPECT_EQ(reply.type, ReplyType::ERROR);
  EXPECT_EQ(reply.content.value_or("").rfind("Agent error: ", 0), 0u) << *reply.content;
  EXPECT_TRUE(agents->iter_agent_instances().empty());
}

}  // namespace
}  // namespace kiv
