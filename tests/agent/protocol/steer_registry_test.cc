/*
 * Tests for SteerInbox and SteerRegistry. Each inbox test builds a fresh inbox, optionally fills
 * or closes it, and checks the status that submit returns and how drain and close_if_empty behave.
 * Registry tests register and unregister inboxes under a session key and check where a submit
 * goes: the single inbox, an AMBIGUOUS refusal when there are two, or INACTIVE when there are
 * none. A last test pins the text form of every status.
 */
#include "agent/protocol/steer_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

// The table shows that the length check outranks a closed inbox (too long and closed gives
// INVALID), that the limit is 8000 counted in characters, and that a default inbox holds 16
// pending messages, so the seventeenth gets FULL.
TEST(SteerInboxTest, SubmitOutcomes) {
  struct Case {
    const char* name;
    std::string text;
    bool closed;
    size_t already_pending;
    SteerStatus expected;
  };
  const Case cases[] = {
      {"accepted", "turn left", false, 0, SteerStatus::ACCEPTED},
      {"exactly the limit", std::string(8000, 'a'), false, 0, SteerStatus::ACCEPTED},
      {"one over the limit", std::string(8001, 'a'), false, 0, SteerStatus::INVALID},
      {"too long beats closed", std::string(8001, 'a'), true, 0, SteerStatus::INVALID},
      {"blank", " \t\n ", false, 0, SteerStatus::INVALID},
      {"closed", "go", true, 0, SteerStatus::CLOSING},
      {"seventeenth", "go", false, 16, SteerStatus::FULL},
      // 8000 code points of a three-byte character still fit.
      {"characters not bytes",
       [] {
         // Gives 8000 characters but 24000 bytes, so the case passes only if the limit counts
         // characters rather than bytes.
         std::string s;
         for (int i = 0; i < 8000; ++i) s += "\xe4\xb8\xad";
         return s;
       }(),
       false, 0, SteerStatus::ACCEPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteerInbox inbox;
    // Each pre-fill message is distinct and must be accepted, so after the loop exactly
    // already_pending messages are waiting.
    for (size_t i = 0; i < c.already_pending; ++i)
      ASSERT_TRUE(inbox.submit("x" + std::to_string(i)).accepted());
    // Closing comes after the pre-fill, because closing first would make those submits return
    // CLOSING.
    if (c.closed) inbox.close();
    EXPECT_EQ(inbox.submit(c.text).status, c.expected);
  }
}

TEST(SteerInboxTest, DrainTrimsAndKeepsOrder) {
  SteerInbox inbox;
  ASSERT_TRUE(inbox.submit("  first ").accepted());
  ASSERT_TRUE(inbox.submit("second\n").accepted());
  EXPECT_TRUE(inbox.has_pending());
  EXPECT_EQ(inbox.drain(), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(inbox.has_pending());
}

TEST(SteerInboxTest, CloseIfEmptyRefusesWhilePending) {
  SteerInbox inbox;
  ASSERT_TRUE(inbox.submit("late").accepted());
  // close_if_empty refuses while a message is pending and the inbox keeps accepting, so a late
  // steer is not dropped between the last drain and the close.
  EXPECT_FALSE(inbox.close_if_empty());
  EXPECT_TRUE(inbox.accepting());
  EXPECT_EQ(inbox.drain().size(), 1u);
  EXPECT_TRUE(inbox.close_if_empty());
  EXPECT_EQ(inbox.submit("too late").status, SteerStatus::CLOSING);
}

TEST(SteerInboxTest, LimitsAreAtLeastOne) {
  // Zero limits are raised to one, so the inbox holds one message of at most one character.
  SteerInbox inbox(0, 0);
  EXPECT_EQ(inbox.max_pending(), 1u);
  EXPECT_EQ(inbox.max_chars(), 1u);
  EXPECT_TRUE(inbox.submit("a").accepted());
  EXPECT_EQ(inbox.submit("b").status, SteerStatus::FULL);
}

TEST(SteerRegistryTest, SubmitRoutesToTheOneActiveInbox) {
  SteerRegistry registry;
  // Blank text is INVALID even with no inbox registered, so text is checked before the key is
  // looked up.
  EXPECT_EQ(registry.submit("s1", "go").status, SteerStatus::INACTIVE);
  EXPECT_EQ(registry.submit("s1", "   ").status, SteerStatus::INVALID);
  auto inbox = registry.register_inbox("s1");
  EXPECT_TRUE(registry.submit("s1", "go").accepted());
  auto second = registry.register_inbox("s1");
  // Two inboxes under one key give AMBIGUOUS instead of picking one of them.
  EXPECT_EQ(registry.submit("s1", "go").status, SteerStatus::AMBIGUOUS);
  // Unregistering an inbox also closes it.
  registry.unregister("s1", second);
  EXPECT_FALSE(second->accepting());
  EXPECT_TRUE(inbox->close_if_empty() == false);  // "go" is still pending
  inbox->drain();
  EXPECT_TRUE(inbox->close_if_empty());
  // A closed inbox that is still registered answers CLOSING; only after it is unregistered does
  // the key answer INACTIVE.
  EXPECT_EQ(registry.submit("s1", "go").status, SteerStatus::CLOSING);
  registry.unregister("s1", inbox);
  EXPECT_EQ(registry.submit("s1", "go").status, SteerStatus::INACTIVE);
}

TEST(SteerRegistryTest, EmptyKeyIsNotFiled) {
  SteerRegistry registry;
  // An empty key still yields a usable inbox, but the inbox is not filed: submit finds nothing and
  // unregister leaves it open. Unregistering a null pointer must not crash.
  auto inbox = registry.register_inbox("");
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(registry.submit("", "go").status, SteerStatus::INACTIVE);
  registry.unregister("", inbox);
  EXPECT_TRUE(inbox->accepting());
  registry.unregister("s1", nullptr);
}

TEST(SteerStatusTest, TextValues) {
  EXPECT_EQ(to_string(SteerStatus::ACCEPTED), "accepted");
  EXPECT_EQ(to_string(SteerStatus::INACTIVE), "inactive");
  EXPECT_EQ(to_string(SteerStatus::AMBIGUOUS), "ambiguous");
  EXPECT_EQ(to_string(SteerStatus::INVALID), "invalid");
  EXPECT_EQ(to_string(SteerStatus::FULL), "full");
  EXPECT_EQ(to_string(SteerStatus::CLOSING), "closing");
}

}  // namespace
}  // namespace kiv
