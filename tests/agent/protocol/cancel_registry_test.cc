/*
 * Checks CancelTokenRegistry, which maps request keys to shared cancel events and groups those
 * keys by session, so that one session cancel can set every live event. Registering a key twice
 * returns the same event and keeps the first session. An empty key gets an event that is never
 * stored. Once a key is unregistered, no cancel reaches it. register_turn gives concurrent turns
 * of one conversation distinct keys.
 */
#include "agent/protocol/cancel_registry.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(CancelRegistryTest, RegisterTwiceKeepsEventAndFirstSession) {
  CancelTokenRegistry registry;
  auto first = registry.register_request("r1", "s1");
  auto second = registry.register_request("r1", "s2");
  EXPECT_EQ(first, second);
  EXPECT_EQ(registry.get_event("r1"), first);
  EXPECT_EQ(registry.cancel_session("s2"), 0);
  EXPECT_EQ(registry.cancel_session("s1"), 1);
  EXPECT_TRUE(first->is_set());
}

// The event for an empty key is returned non-null, but nothing can find or set it through the
// registry.
TEST(CancelRegistryTest, EmptyKeysNeverFail) {
  CancelTokenRegistry registry;
  auto unreachable = registry.register_request("", "s1");
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(registry.get_event(""), nullptr);
  EXPECT_FALSE(registry.cancel_request(""));
  EXPECT_EQ(registry.cancel_session(""), 0);
  EXPECT_EQ(registry.cancel_session("s1"), 0);
  registry.unregister("");
  EXPECT_FALSE(unreachable->is_set());
}

TEST(CancelRegistryTest, CancelSessionSetsEveryRequestUntilUnregistered) {
  CancelTokenRegistry registry;
  auto a = registry.register_request("ops::r1", "ops::s1");
  auto b = registry.register_request("ops::r2", "ops::s1");
  auto other = registry.register_request("r3", "s9");
  EXPECT_EQ(registry.cancel_session("ops::s1"), 2);
  EXPECT_TRUE(a->is_set());
  EXPECT_TRUE(b->is_set());
  EXPECT_FALSE(other->is_set());
  // Unregistering the same key twice is harmless.
  registry.unregister("ops::r1");
  registry.unregister("ops::r2");
  registry.unregister("ops::r2");
  EXPECT_EQ(registry.cancel_session("ops::s1"), 0);
  EXPECT_FALSE(registry.cancel_request("ops::r1"));
  EXPECT_TRUE(registry.cancel_request("r3"));
  EXPECT_TRUE(other->is_set());
}

TEST(CancelRegistryTest, ProcessRegistryIsOneObject) {
  EXPECT_EQ(&get_cancel_registry(), &get_cancel_registry());
}

TEST(CancelRegistryTest, TurnsOfOneConversationEachOwnTheirEvent) {
  CancelTokenRegistry registry;
  auto [first_key, first] = registry.register_turn("s9", "s9");
  auto [second_key, second] = registry.register_turn("s9", "s9");
  EXPECT_EQ(first_key, "s9");
  EXPECT_EQ(second_key, "s9#2");
  EXPECT_NE(first, second);
  // The first turn ending leaves the second reachable; a session cancel reaches every turn.
  registry.unregister(first_key);
  // After the first key is unregistered, the base key is free again. The third turn reuses s9, so
  // the session has two live turns to cancel.
  EXPECT_EQ(registry.register_turn("s9", "s9").first, "s9");
  EXPECT_EQ(registry.cancel_session("s9"), 2);
  EXPECT_TRUE(second->is_set());
  EXPECT_FALSE(first->is_set());
  // An empty request key gets an empty key back.
  EXPECT_EQ(registry.register_turn("", "s9").first, "");
}

}  // namespace
}  // namespace kiv
