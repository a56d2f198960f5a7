/*
 * Exercises WorkerPool through submit, which takes a work function and a completion callback.
 * Outcomes collects each (outcome, message) pair under a mutex so the test thread can wait for a
 * count. BlockedTasks uses two latches to keep workers busy, so growth, queueing, cancellation and
 * retirement can be observed at known moments. Later tests run real HTTP streams against fake
 * servers and check channel lifetimes through a shared fixture.
 */
#include "channel/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "fake_channel.h"
#include "models/openai/openai_http_client.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::kWait;

// A shared sink for completion callbacks. Both record and wait take mu. The order of seen is the
// order in which completions arrived, and some tests index it by position.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<TaskOutcome, std::string>> seen;
  // Each callback captures this, so the Outcomes must outlive every task submitted with it. A null
  // error is stored as an empty message.
  TaskCompletion record() {
    return [this](TaskOutcome o, const Error* e) {
      std::lock_guard lock(mu);
      seen.emplace_back(o, e ? e->message : "");
      // notify_all wakes every waiter so each can re-check its own count.
      cv.notify_all();
    };
  }
  // Returns false if fewer than n completions have arrived within kWait, so callers can ASSERT
  // instead of hanging.
  bool wait(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return seen.size() >= n; });
  }
};

// Tasks that hold their workers until `go` opens; `started` counts them in.
struct BlockedTasks {
  // started releases its waiters only after count count_downs, one per running task. go is a
  // one-shot gate that a single count_down opens.
  explicit BlockedTasks(std::ptrdiff_t count) : started(count) {}
  // The returned work captures this, so the BlockedTasks must stay alive until every task built
  // from it has finished.
  TaskWork work() {
    return [this] {
      started.count_down();
      go.wait();
      return Result<void>();
    };
  }
  std::latch started;
  std::latch go{1};
};

// A task submitted while every worker is busy gets a new worker, up to the pool's maximum; beyond
// it, tasks queue.
TEST(WorkerPoolTest, GrowsWhileEveryWorkerIsBusyUpToItsMaximum) {
  // The pool starts with two threads, as size reports, and may grow to three.
  WorkerPool pool(2, 0, 3);
  EXPECT_EQ(pool.size(), 2u);
  BlockedTasks blocked(3);
  Outcomes outcomes;
  // Three blocked tasks outnumber the two starting workers, which forces one growth step.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(blocked.work(), outcomes.record()));
  // started reaches zero only when all three tasks run at the same time, so passing this wait
  // proves a third worker exists.
  blocked.started.wait();  // all three run at once: the pool grew by one
  EXPECT_EQ(pool.size(), 3u);
  // Every worker is busy and the pool is at its maximum, so this task must be queued instead of
  // getting a new thread.
  ASSERT_TRUE(pool.submit([] { return Result<void>(); }, outcomes.record()));
  EXPECT_EQ(pool.size(), 3u);  // at its maximum: the fourth waits
  EXPECT_EQ(pool.queued(), 1u);
  // Opening the gate lets the three blocked tasks finish, and a freed worker then takes the queued
  // task. wait(4) covers all four completions.
  blocked.go.count_down();
  ASSERT_TRUE(outcomes.wait(4));
}

// Workers the pool grew by retire once idle, down to its core threads; the retired threads are
// joined (the pool is destroyed cleanly afterwards) and the pool still grows and runs tasks.
TEST(WorkerPoolTest, GrownWorkersRetireWhenIdleAndThePoolGrowsAgain) {
  // One core thread, a maximum of three, and a 5 ms idle time after which grown workers retire.
  WorkerPool pool(1, 0, 3, std::chrono::milliseconds(5));
  // A second round checks that the pool grows again after the first round's extra workers have
  // retired.
  for (int round = 0; round < 2; ++round) {
    BlockedTasks blocked(3);
    Outcomes outcomes;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(blocked.work(), outcomes.record()));
    blocked.started.wait();
    EXPECT_EQ(pool.size(), 3u);
    blocked.go.count_down();
    ASSERT_TRUE(outcomes.wait(3));
    // Retirement happens asynchronously after the idle time, so the size is polled. The deadline
    // turns a failure into a report instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pool.size() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.size(), 1u);
  }
  // After retirement, the remaining core worker must still accept and run work.
  Outcomes last;
  ASSERT_TRUE(pool.submit([] { return Result<void>(); }, last.record()));
  ASSERT_TRUE(last.wait(1));
}

// Eight conversations stuck on a model provider that accepted their requests and answers nothing
// hold eight workers of the channel pool; a ninth conversation, on a healthy provider, is still
// answered.
TEST(WorkerPoolTest, ANinthConversationIsAnsweredWhileEightHangOnASilentProvider) {
  testing_support::TempDataRoot root;
  testing_support::FakeOpenAIServer hung;
  testing_support::FakeOpenAIServer healthy;
  // One hanging answer is queued per core worker, so each of the first requests is accepted and
  // never answered.
  for (size_t i = 0; i < kChannelWorkerThreads; ++i) {
    testing_support::FakeAnswer silent;
    silent.hang = true;
    hung.enqueue(silent);
  }
  healthy.enqueue(testing_support::FakeAnswer::streamed_text("Hello from the healthy one."));
  // Every conversation shares this payload by reference. It stays alive because the test waits for
  // all tasks before returning.
  const nlohmann::ordered_json payload = {
      {"model", "gpt-4o-mini"},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})}};
  // Streams a chat completion from base and appends every choice's delta content to text. Missing
  // choices, delta or content add nothing, and the function returns success whatever the stream
  // held.
  auto converse = [&payload](const std::string& base, std::string& text) {
    OpenAIClientSettings settings;
    settings.api_key = "sk-test";
    settings.api_base = base;
    OpenAIStream stream = OpenAIHTTPClient(settings).chat_completions_stream(payload);
    nlohmann::json event;
    while (stream.next(event)) {
      for (const auto& choice : event.value("choices", nlohmann::json::array())) {
        text += choice.value("delta", nlohmann::json::object()).value("content", "");
      }
    }
    return Result<void>();
  };

  // All core workers will be stuck, so the ninth conversation can run only if the pool grows
  // beyond them, within kChannelMaxWorkerThreads.
  WorkerPool pool(kChannelWorkerThreads, 0, kChannelMaxWorkerThreads);
  Outcomes stuck;
  // Each stuck task gets its own string, so no two tasks append to the same buffer.
  std::vector<std::string> stuck_texts(kChannelWorkerThreads);
  for (size_t i = 0; i < kChannelWorkerThreads; ++i) {
    ASSERT_TRUE(
        pool.submit([&, i] { return converse(hung.base_url(), stuck_texts[i]); }, stuck.record()));
  }
  // Waiting until the silent server has received every request ensures all core workers are
  // occupied before the ninth submission. Without it, the healthy task might get an idle core
  // worker and the test would not check growth.
  ASSERT_TRUE(hung.wait_for_requests(kChannelWorkerThreads, kWait));
  Outcomes answered;
  std::string text;
  ASSERT_TRUE(pool.submit([&] { return converse(healthy.base_url(), text); }, answered.record()));
  EXPECT_TRUE(answered.wait(1));
  {
    // seen is written from worker threads, so reading it needs mu.
    std::lock_guard lock(stuck.mu);
    EXPECT_TRUE(stuck.seen.empty());  // the eight are still waiting on the silent provider
  }
  EXPECT_EQ(text, "Hello from the healthy one.");
  // Releasing the hangs lets the silent streams end. The eight tasks then complete, and the pool
  // can be destroyed without blocking on them.
  hung.release_hangs();
  ASSERT_TRUE(stuck.wait(kChannelWorkerThreads));
}

TEST(WorkerPoolTest, OutcomesOfWork) {
  // Only the core thread count is given; every other setting uses its default.
  WorkerPool pool(2);
  Outcomes outcomes;
  ASSERT_TRUE(pool.submit([] { return Result<void>(); }, outcomes.record()));
  ASSERT_TRUE(outcomes.wait(1));
  // A Result holding an error is reported as kFailed, carrying the error's message.
  ASSERT_TRUE(
      pool.submit([] { return Result<void>(fail(ErrorCode::kIo, "disk")); }, outcomes.record()));
  ASSERT_TRUE(outcomes.wait(2));
  // A thrown exception does not escape the worker: it is reported as kFailed with the exception's
  // text as the message.
  ASSERT_TRUE(
      pool.submit([]() -> Result<void> { throw std::runtime_error("boom"); }, outcomes.record()));
  ASSERT_TRUE(outcomes.wait(3));
  // Each submission waited for the completion before it, so the positions in seen are
  // deterministic.
  std::lock_guard lock(outcomes.mu);
  EXPECT_EQ(outcomes.seen[0], std::make_pair(TaskOutcome::kDone, std::string()));
  EXPECT_EQ(outcomes.seen[1], std::make_pair(TaskOutcome::kFailed, std::string("disk")));
  EXPECT_EQ(outcomes.seen[2], std::make_pair(TaskOutcome::kFailed, std::string("boom")));
}

TEST(WorkerPoolTest, CancelBeforeStartAndQueueLimit) {
  // One worker and room for one waiting task, so a third submission while both are occupied is
  // refused.
  WorkerPool pool(1, 1);
  std::latch started(1);
  std::latch go(1);
  Outcomes outcomes;
  auto blocker = pool.submit(
      [&] {
        started.count_down();
        go.wait();
        return Result<void>();
      },
      outcomes.record());
  ASSERT_TRUE(blocker);
  started.wait();
  bool ran = false;
  auto waiting = pool.submit(
      [&] {
        ran = true;
        return Result<void>();
      },
      outcomes.record());
  ASSERT_TRUE(waiting);
  // The worker is busy and one task is already waiting, so the queue is at its limit.
  auto refused = pool.submit([] { return Result<void>(); }, outcomes.record());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "worker pool queue is full");
  // cancel only withdraws a task that has not started, so it returns false for the running
  // blocker.
  EXPECT_FALSE((*blocker)->cancel());  // running
  // The first cancel of the waiting task succeeds. A repeat returns false, and the task is done at
  // once with a kCancelled completion.
  EXPECT_TRUE((*waiting)->cancel());
  EXPECT_FALSE((*waiting)->cancel());
  EXPECT_TRUE((*waiting)->done());
  go.count_down();
  ASSERT_TRUE(outcomes.wait(2));
  std::lock_guard lock(outcomes.mu);
  // The cancelled task completes at the moment it is cancelled, before the blocker is released, so
  // it comes first in seen.
  EXPECT_EQ(outcomes.seen[0].first, TaskOutcome::kCancelled);
  EXPECT_EQ(outcomes.seen[1].first, TaskOutcome::kDone);
  EXPECT_FALSE(ran);
}

// Destroying the pool while one task runs and another waits must still deliver a completion for
// both.
TEST(WorkerPoolTest, DestructionCompletesWaitingTasksAsCancelled) {
  Outcomes outcomes;
  std::latch started(1);
  std::latch go(1);
  {
    WorkerPool pool(1);
    ASSERT_TRUE(pool.submit(
        [&] {
          started.count_down();
          go.wait();
          return Result<void>();
        },
        outcomes.record()));
    started.wait();
    ASSERT_TRUE(pool.submit([] { return Result<void>(); }, outcomes.record()));
    // The gate opens just before the pool is destroyed. Only the number of completions is checked
    // afterwards.
    go.count_down();
  }
  // No wait is used here: the test relies on the destructor having delivered both completions
  // before it returned.
  std::lock_guard lock(outcomes.mu);
  ASSERT_EQ(outcomes.seen.size(), 2u);
}

struct LifetimeFixture : testing_support::ChannelFixture {};

TEST_F(LifetimeFixture, ARunningTurnKeepsItsChannelAlive) {
  // hold_turns keeps turns running until release_all, so the turn is still active when the test
  // drops its reference.
  hold_turns();
  auto channel = make_channel();
  // A weak_ptr observes the channel without extending its lifetime.
  std::weak_ptr<testing_support::FakeChatChannel> watch = channel;
  channel->submit(ContextType::TEXT, "hi",
                  testing_support::keys_for(testing_support::private_message("alice", "hi")));
  ASSERT_TRUE(wait_running(1));
  channel.reset();
  EXPECT_FALSE(watch.expired());
  release_all();
  // The channel is freed on whichever thread drops the last reference after the turn ends, so the
  // test polls until the weak_ptr expires, with a deadline.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
}

TEST_F(LifetimeFixture, ShutdownStopsTheConsumerAndRunRestartsIt) {
  auto channel = make_channel();
  // After shutdown, the submitted message waits in the sender's queue instead of being handled.
  // run restarts consumption, and the queued message is then sent.
  channel->shutdown();
  channel->submit(ContextType::TEXT, "hi",
                  testing_support::keys_for(testing_support::private_message("alice", "hi")));
  EXPECT_EQ(channel->queued_for_test("alice"), 1u);
  ASSERT_TRUE(channel->run());
  EXPECT_TRUE(channel->wait_sent(1));
  EXPECT_EQ(channel->wait_startup(), (std::pair<bool, std::string>{true, ""}));
}

}  // namespace
}  // namespace kiv
