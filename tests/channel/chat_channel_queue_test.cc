/*
 * Tests how the chat channel queues composed contexts and runs them. produce() routes each context
 * into a session queue keyed by agent and session id, and worker turns take from these queues
 * within a per-session permit limit. shutdown() stops dispatch so that queues can be inspected
 * with queued_for_test, and run() starts it again. hold_turns, wait_running, release_one and
 * release_all hold the fake bot mid-turn so that concurrency can be observed. /cancel and /steer
 * are answered during produce itself, and the cancel methods remove queued work.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/protocol/cancel_registry.h"
#include "agent/protocol/steer_registry.h"
#include "fake_channel.h"

namespace kiv {
namespace {

using namespace testing_support;

// Waits (with the safety time-out) until the predicate holds.
template <typename Pred>
bool eventually(Pred pred) {
  // Polls once a millisecond and gives up after kWait, so a broken wait fails instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Composes a private text. The optional msg_id lets cancel tests target one message.
struct QueueFixture : ChannelFixture {
  std::shared_ptr<Context> text(FakeChatChannel& channel, const std::string& user,
                                const std::string& body, const std::string& msg_id = "") {
    auto msg = private_message(user, body);
    if (!msg_id.empty()) msg->msg_id = msg_id;
    auto composed = channel.compose_context(ContextType::TEXT, body, keys_for(msg));
    EXPECT_TRUE(composed && *composed);
    return composed ? *composed : nullptr;
  }
};

TEST_F(QueueFixture, ContextsAreRoutedIntoAgentScopedQueues) {
  pin_team();
  auto channel = make_channel();
  channel->shutdown();  // keep everything queued
  struct Case {
    const char* name;
    const char* agent_id;
    const char* bound;
    const char* key;
  };
  // An empty agent or the alias "default" keeps the bare session id, while "ops", whether explicit
  // or bound, gives "ops::alice". A bound "off" falls back to the bare id, which is why only two
  // sessions exist at the end.
  const Case cases[] = {
      {"default agent keeps the bare id", "", "", "alice"},
      {"explicit agent", "ops", "", "ops::alice"},
      {"bound agent", "", "ops", "ops::alice"},
      {"alias of the default", "default", "", "alice"},
      {"disabled binding falls back", "", "off", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = text(*channel, "alice", "hello");
    if (*c.agent_id) context->set("agent_id", c.agent_id);
    if (*c.bound) context->set("bound_agent_id", c.bound);
    size_t before = channel->queued_for_test(c.key);
    EXPECT_EQ(channel->produce(context), ProduceResult::kQueued);
    EXPECT_EQ(channel->queued_for_test(c.key), before + 1);
  }
  EXPECT_EQ(channel->session_count_for_test(), 2u);

  // An explicit agent "off" is answered at once with the disabled notice. Even /cancel gets that
  // same notice instead of the cancel reply.
  auto disabled = text(*channel, "alice", "hello");
  disabled->set("agent_id", "off");
  EXPECT_EQ(channel->produce(disabled), ProduceResult::kAnswered);
  EXPECT_EQ(channel->sent_texts(),
            std::vector<std::string>{"This assistant is currently disabled. Please contact an "
                                     "administrator."});
  auto cancel = text(*channel, "alice", "/cancel");
  cancel->set("agent_id", "off");
  EXPECT_EQ(channel->produce(cancel), ProduceResult::kAnswered);
  EXPECT_EQ(channel->sent().size(), 2u);
  EXPECT_EQ(channel->sent_texts().back(), channel->sent_texts().front());
}

TEST_F(QueueFixture, HashJumpsTheQueue) {
  auto channel = make_channel();
  channel->shutdown();
  // A body starting with "#" is queued in front of the waiting ones.
  for (const char* body : {"first", "second", "#urgent"})
    ASSERT_EQ(channel->produce(text(*channel, "alice", body)), ProduceResult::kQueued);
  ASSERT_TRUE(channel->run());
  ASSERT_TRUE(channel->wait_sent(3));
  std::lock_guard lock(bot->mu);
  EXPECT_EQ(bot->queries, (std::vector<std::string>{"#urgent", "first", "second"}));
}

TEST_F(QueueFixture, PermitsPerSession) {
  for (int permits : {1, 2}) {
    SCOPED_TRACE(permits);
    {
      // Resets the counters between permit values, because the bot is shared by both loop passes.
      std::lock_guard lock(bot->mu);
      bot->max_running = 0;
      bot->calls = 0;
    }
    conf().set("concurrency_in_session", permits);
    hold_turns();
    auto channel = make_channel();
    channel->produce(text(*channel, "alice", "one"));
    channel->produce(text(*channel, "alice", "two"));
    // With two permits both turns run together. With one, the second waits in the queue until the
    // first is released.
    if (permits == 2) {
      ASSERT_TRUE(wait_running(2));
    } else {
      ASSERT_TRUE(wait_running(1));
      EXPECT_EQ(channel->queued_for_test("alice"), 1u);
      release_one();
      ASSERT_TRUE(wait_calls(2));
    }
    release_all();
    ASSERT_TRUE(channel->wait_sent(2));
    std::lock_guard lock(bot->mu);
    EXPECT_EQ(bot->max_running, permits);
  }
}

TEST_F(QueueFixture, SessionsRunSideBySide) {
  hold_turns();
  auto channel = make_channel();
  // Different sessions do not wait for each other: all three turns run at once.
  for (const char* user : {"u1", "u2", "u3"}) channel->produce(text(*channel, user, "hi"));
  EXPECT_TRUE(wait_running(3));
  release_all();
  EXPECT_TRUE(channel->wait_sent(3));
}

TEST_F(QueueFixture, IdleSessionIsRetiredAndCreatedAgain) {
  auto channel = make_channel();
  channel->produce(text(*channel, "alice", "hi"));
  ASSERT_TRUE(channel->wait_sent(1));
  // A session whose queue has emptied is removed, and the next message for it creates a new one.
  EXPECT_TRUE(eventually([&] { return channel->session_count_for_test() == 0; }));
  channel->produce(text(*channel, "alice", "again"));
  ASSERT_TRUE(channel->wait_sent(2));
  EXPECT_EQ(channel->sent_texts(), (std::vector<std::string>{"echo:hi", "echo:again"}));
}

TEST_F(QueueFixture, FailedSubmissionGoesBackToTheFront) {
  // u1 runs and u2 fills the single waiting slot, so the pool refuses u3's submission. c1 must go
  // back to the front of u3's queue so that it is still answered before c2.
  WorkerPool narrow(1, 1);  // one worker, one waiting task
  ChatChannelOptions o = options();
  o.pool = &narrow;
  auto channel = std::make_shared<FakeChatChannel>(o);
  hold_turns();
  channel->produce(text(*channel, "u1", "a"));
  ASSERT_TRUE(wait_running(1));
  channel->produce(text(*channel, "u2", "b"));
  ASSERT_TRUE(eventually([&] { return narrow.queued() == 1; }));
  channel->produce(text(*channel, "u3", "c1"));
  channel->produce(text(*channel, "u3", "c2"));
  release_all();
  ASSERT_TRUE(channel->wait_sent(4));
  std::lock_guard lock(bot->mu);
  auto c1 = std::find(bot->queries.begin(), bot->queries.end(), "c1");
  auto c2 = std::find(bot->queries.begin(), bot->queries.end(), "c2");
  EXPECT_LT(c1, c2);
}

TEST_F(QueueFixture, CancelMessageRemovesOnlyThatContext) {
  auto channel = make_channel();
  channel->shutdown();
  for (const char* id : {"m1", "m2", "m3"})
    channel->produce(text(*channel, "alice", std::string("body ") + id, id));
  // The pair gives the number of queued contexts removed and whether a registered running request
  // was signalled. m9 is not queued, but its registration is, so its event gets set.
  EXPECT_EQ(channel->cancel_message("alice", "m2"), (std::pair<int, bool>{1, false}));
  EXPECT_EQ(channel->queued_for_test("alice"), 2u);
  auto event = get_cancel_registry().register_request("m9", "alice");
  EXPECT_EQ(channel->cancel_message("alice", "m9"), (std::pair<int, bool>{0, true}));
  EXPECT_TRUE(event->is_set());
  // The registry is shared by the whole process, so the request is removed before other tests run.
  get_cancel_registry().unregister("m9");
  ASSERT_TRUE(channel->run());
  ASSERT_TRUE(channel->wait_sent(2));
  EXPECT_EQ(channel->sent_texts(), (std::vector<std::string>{"echo:body m1", "echo:body m3"}));
}

TEST_F(QueueFixture, CancelSessionDropsQueuedWorkButNotTheRunningTurn) {
  hold_turns();
  auto channel = make_channel();
  channel->produce(text(*channel, "alice", "running"));
  ASSERT_TRUE(wait_running(1));
  for (const char* body : {"q1", "q2", "q3"}) channel->produce(text(*channel, "alice", body));
  EXPECT_EQ(channel->queued_for_test("alice"), 3u);
  // The queued turns are dropped, but the running turn still finishes and is sent. The session is
  // then retired.
  channel->cancel_session("alice");
  EXPECT_EQ(channel->queued_for_test("alice"), 0u);
  release_all();
  ASSERT_TRUE(channel->wait_sent(1));
  EXPECT_TRUE(eventually([&] { return channel->session_count_for_test() == 0; }));
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{"echo:running"});
}

TEST_F(QueueFixture, CancelAllSessions) {
  auto channel = make_channel();
  channel->shutdown();
  channel->produce(text(*channel, "u1", "a"));
  channel->produce(text(*channel, "u2", "b"));
  channel->cancel_all_session();
  EXPECT_EQ(channel->queued_for_test("u1") + channel->queued_for_test("u2"), 0u);
}

TEST_F(QueueFixture, CancelAndSteerAnswerAtOnce) {
  struct Case {
    const char* name;
    const char* body;
    ProduceResult result;
    const char* answer;  // null: queued, nothing sent
    bool registered_request = false;
    bool inbox = false;
  };
  // /cancel is trimmed and matched without regard to case. It sets the session's registered
  // request event and answers "Cancelled", or answers "Nothing to cancel." when there is none.
  // Followed by words it is plain text. /steer needs an instruction after a blank or tab, and the
  // instruction goes to the session's registered inbox. "/steerx" is plain text.
  const Case cases[] = {
      {"nothing to cancel", "/cancel", ProduceResult::kAnswered, "Nothing to cancel."},
      {"case and blanks", "  /CANCEL ", ProduceResult::kAnswered, "Nothing to cancel."},
      {"cancelled", "/cancel", ProduceResult::kAnswered, "🛑 Cancelled", true},
      {"cancel with words is a text", "/cancel now", ProduceResult::kQueued, nullptr},
      {"bare steer", "/steer", ProduceResult::kAnswered, "Usage: /steer <instruction>"},
      {"steer without a run", "/steer go left", ProduceResult::kAnswered,
       "No active task to steer."},
      {"steer accepted", "/steer\tgo left", ProduceResult::kAnswered,
       "↪️ Active task redirected.", false, true},
      {"steer glued to a word is a text", "/steerx", ProduceResult::kQueued, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make_channel();
    channel->shutdown();
    CancelEventPtr event;
    if (c.registered_request) event = get_cancel_registry().register_request("req-1", "alice");
    SteerInboxPtr inbox;
    if (c.inbox) inbox = get_steer_registry().register_inbox("alice");
    EXPECT_EQ(channel->produce(text(*channel, "alice", c.body)), c.result);
    if (c.answer) {
      EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{c.answer});
    } else {
      EXPECT_TRUE(channel->sent().empty());
      EXPECT_EQ(channel->queued_for_test("alice"), 1u);
    }
    if (event) {
      EXPECT_TRUE(event->is_set());
      get_cancel_registry().unregister("req-1");
    }
    if (inbox) {
      EXPECT_EQ(inbox->drain(), std::vector<std::string>{"go left"});
      get_steer_registry().unregister("alice", inbox);
    }
  }
}

// A channel not owned by a shared_ptr drops every context at produce, even one it composed itself.
TEST_F(QueueFixture, ChannelWithoutSharedOwnerRunsNothing) {
  FakeChatChannel loose(options());
  auto msg = private_message("alice", "hi");
  auto composed = loose.compose_context(ContextType::TEXT, "hi", keys_for(msg));
  ASSERT_TRUE(composed && *composed);
  EXPECT_EQ(loose.produce(*composed), ProduceResult::kDropped);
  EXPECT_EQ(loose.produce(std::make_shared<Context>(ContextType::TEXT, "x")),
            ProduceResult::kDropped);
}

}  // namespace
}  // namespace kiv
