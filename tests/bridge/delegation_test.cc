// The pieces local delegation and served hand-offs share: policy, ids, texts and the deadline.
#include "bridge/delegation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/protocol/cancel_registry.h"
#include "agent/protocol/team_reports.h"
#include "common/sha256.h"

namespace kiv {
namespace {

using nlohmann::json;

// Each raw section either parses or fails with exactly the given message. An absent section, true
// and false all parse.
TEST(DelegationPolicyTest, ReadsItsSectionOrRefusesWithTheReason) {
  struct Case {
    const char* name;
    json raw;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"absent", nullptr, ""},
      {"true", true, ""},
      {"false", false, ""},
      {"text", "yes", "agent_delegation must be an object or boolean"},
      {"targets not a map",
       {{"allowed_targets", json::array()}},
       "allowed_targets must map source Agent IDs to lists"},
      {"entry not a list",
       {{"allowed_targets", {{"a", "b"}}}},
       "allowed_targets entries must contain lists"},
      {"id not text", {{"allowed_targets", {{"a", {1}}}}}, "allowed target IDs must be strings"},
      {"depth 0", {{"max_depth", 0}}, "max_depth must be between 1 and 8"},
      {"depth 9", {{"max_depth", 9}}, "max_depth must be between 1 and 8"},
      {"depth text", {{"max_depth", "deep"}}, "max_depth must be between 1 and 8"},
      {"timeout 0", {{"timeout_seconds", 0}}, "timeout_seconds must be between 0.01 and 3600"},
      {"chars above",
       {{"max_message_chars", 100001}},
       "max_message_chars must be between 1 and 100000"},
      {"fraction cut", {{"max_depth", 2.9}}, ""},
  };
  // SCOPED_TRACE names the failing case in any assertion inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = DelegationPolicy::from_config(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(policy) << policy.error().message;
    } else {
      ASSERT_FALSE(policy);
      EXPECT_EQ(policy.error().message, c.error);
    }
  }
  // false still parses, but yields a disabled policy.
  EXPECT_FALSE(DelegationPolicy::from_config(false)->enabled);
  // 2.9 is accepted and cut to 2, not rounded to 3.
  EXPECT_EQ(DelegationPolicy::from_config(json{{"max_depth", 2.9}})->max_depth, 2);
  // true yields the defaults: depth 3, a 600-second timeout and 8000 message characters.
  const DelegationPolicy defaults = *DelegationPolicy::from_config(true);
  EXPECT_EQ(defaults.max_depth, 3);
  EXPECT_EQ(defaults.timeout_seconds, 600.0);
  EXPECT_EQ(defaults.max_message_chars, 8000);
}

TEST(DelegationPolicyTest, AllowsPairsByItsTargetMap) {
  // With no target map every pair is allowed except an agent delegating to itself.
  const DelegationPolicy open = *DelegationPolicy::from_config(nullptr);
  EXPECT_TRUE(open.allows("a", "b"));
  EXPECT_FALSE(open.allows("a", "a"));
  // A "*" entry lets source "a" reach any target, itself included. A source that is not in the map
  // gets no targets.
  const DelegationPolicy star =
      *DelegationPolicy::from_config(json{{"allowed_targets", {{"a", {"*"}}}}});
  EXPECT_TRUE(star.allows("a", "b"));
  EXPECT_TRUE(star.allows("a", "a"));
  EXPECT_FALSE(star.allows("b", "a"));
  const DelegationPolicy listed =
      *DelegationPolicy::from_config(json{{"allowed_targets", {{"a", {"c"}}}}});
  EXPECT_TRUE(listed.allows("a", "c"));
  EXPECT_FALSE(listed.allows("a", "b"));
  // A disabled policy refuses every pair.
  EXPECT_FALSE(DelegationPolicy::from_config(false)->allows("a", "b"));
}

TEST(DelegationTextTest, SessionIdsPromptAndDisplays) {
  // Ids join source and target with the first 16 hex characters of the conversation's SHA-256, so
  // any conversation id gives a fixed-length suffix.
  EXPECT_EQ(delegated_session_id("lead", "ops", "conv"),
            "delegate_lead_ops_" + sha256_hex("conv").substr(0, 16));
  EXPECT_EQ(team_session_id("conv"), "team_" + sha256_hex("conv").substr(0, 16));
  EXPECT_EQ(delegated_prompt("Lead", "lead", "Check it"),
            "Delegated by Agent 'Lead' (lead).\n\nTask:\nCheck it\n\nReturn a concise result to "
            "the delegating Agent. Do not address the user directly.");
  // 42 seconds prints as "42s". 59.6 rounds to 60 before the minutes split, so it prints "1m 0s".
  EXPECT_EQ(format_delegate_result("Lead", "Ops", "ok", "done", 42), "### Lead → Ops · 42s\n\nok");
  EXPECT_EQ(format_delegate_result("Lead", "Ops", "ok", "done", 59.6),
            "### Lead → Ops · 1m 0s\n\nok");
  // Without an elapsed time the header has no time. A "failed" status is shown in bold, and empty
  // output reads "(no output)".
  EXPECT_EQ(format_delegate_result("Lead", "Ops", "", "failed"),
            "### Lead → Ops\n\n**failed** — (no output)");
  EXPECT_EQ(shortest_number(600), "600");
  EXPECT_EQ(shortest_number(0.5), "0.5");
  // A version-4 UUID: 36 characters with the version digit '4' at index 14.
  const std::string uuid = random_uuid_text();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
}

// A null reply gives "". The image reply gives its text, then its URL as a markdown image, then
// each extra reply's path, all joined by blank lines.
TEST(DelegationTextTest, AReplyWithFilesGivesTheProseAndEachFile) {
  EXPECT_EQ(delegated_result_text(nullptr), "");
  Reply text(ReplyType::TEXT, "plain");
  EXPECT_EQ(delegated_result_text(&text), "plain");
  Reply image(ReplyType::IMAGE_URL, "HTTPS://x/a.png");
  image.text_content = "Here you go";
  image.extra_replies.push_back(Reply(ReplyType::FILE, "/tmp/b.pdf"));
  image.extra_replies.push_back(Reply(ReplyType::IMAGE_URL, "/tmp/c.png"));
  EXPECT_EQ(delegated_result_text(&image),
            "Here you go\n\n![](HTTPS://x/a.png)\n\n/tmp/b.pdf\n\n/tmp/c.png");
}

TEST(DelegationDeadlineTest, AnAnswerBeforeTheDeadlineIsNeverATimeBudgetFailure) {
  {
    // Constructing the deadline registers a cancel event under its request id. settle reports
    // whether the time budget ran out.
    DelegationDeadline deadline("deadline-test", "deadline-session", 3600);
    EXPECT_FALSE(deadline.settle());
    deadline.expire_now();  // after the answer: nothing changes
    EXPECT_FALSE(deadline.expired());
    auto event = get_cancel_registry().get_event("deadline-test");
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->is_set());
  }
  // Leaving the scope unregisters the event, so the id can be reused in the next block.
  EXPECT_FALSE(get_cancel_registry().get_event("deadline-test"));
  {
    DelegationDeadline deadline("deadline-test", "deadline-session", 3600);
    // Expiring before settle sets the cancel event, and settle then reports the expiry.
    deadline.expire_now();
    EXPECT_TRUE(get_cancel_registry().get_event("deadline-test")->is_set());
    EXPECT_TRUE(deadline.settle());
  }
  {
    // A zero budget expires at once (the timer itself, no waiting on a clock).
    DelegationDeadline deadline("deadline-zero", "", 0);
    auto event = get_cancel_registry().get_event("deadline-zero");
    ASSERT_TRUE(event);
    // 30 seconds is only an upper bound; the zero-budget timer sets the event at once.
    EXPECT_TRUE(event->wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(deadline.settle());
  }
}

TEST(DelegationLockTest, ASecondHolderWaitsOrGivesUp) {
  // The same key returns the same shared lock and a different key returns another, so relays on
  // one delegated session exclude each other.
  auto lock = delegation_relay_lock("delegate_a_b_x");
  EXPECT_EQ(lock, delegation_relay_lock("delegate_a_b_x"));
  EXPECT_NE(lock, delegation_relay_lock("delegate_a_c_x"));
  // A timeout of 0 tries once. The second try fails because the lock is already held, and a
  // negative timeout fails the same way.
  ASSERT_TRUE(lock_within(*lock, 0));
  EXPECT_FALSE(lock_within(*lock, 0));
  EXPECT_FALSE(lock_within(*lock, -1));
  // The successful lock_within left the lock held, so it is released by hand.
  lock->unlock();
}

}  // namespace
}  // namespace kiv
