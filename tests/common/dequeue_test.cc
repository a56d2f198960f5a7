/*
 * Tests Dequeue, a queue that also inserts at the front. put appends, putleft prepends and get
 * takes from the front. Bounded queues refuse with "full" when a call is non-blocking or times
 * out, and a negative timeout is an error. task_done and join count items that were taken but not
 * yet finished.
 */
#include "common/dequeue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

constexpr const char* kNegativeTimeout = "'timeout' must be a non-negative number";

// Takes items until get_nowait fails on the empty queue, and returns them in removal order.
std::vector<int> drain(Dequeue<int>& q) {
  std::vector<int> out;
  while (auto item = q.get_nowait()) out.push_back(*item);
  return out;
}

TEST(Dequeue, PutleftItemIsTakenNext) {
  Dequeue<int> q;
  ASSERT_TRUE(q.put(1));
  ASSERT_TRUE(q.put(2));
  ASSERT_TRUE(q.putleft(0));
  ASSERT_TRUE(q.putleft_nowait(-1));
  EXPECT_EQ(q.qsize(), 4u);
  // -1 was put left last, so it sits at the front.
  EXPECT_EQ(drain(q), (std::vector<int>{-1, 0, 1, 2}));
  EXPECT_TRUE(q.empty());
}

TEST(Dequeue, BoundedQueueRefusesWhenFull) {
  Dequeue<int> q(1);
  ASSERT_TRUE(q.put(1));
  EXPECT_TRUE(q.full());

  struct Case {
    const char* name;
    Result<void> result;
    const char* message;
  };
  // Every call runs while the single slot is taken. Timeouts of 0.02 and 0.0 end in "full", while
  // a negative timeout fails validation instead.
  Case cases[] = {
      {"put_nowait", q.put_nowait(2), "full"},
      {"putleft non-blocking", q.putleft(2, /*block=*/false), "full"},
      {"putleft_nowait", q.putleft_nowait(2), "full"},
      {"putleft timed out", q.putleft(2, true, 0.02), "full"},
      {"put timed out", q.put(2, true, 0.0), "full"},
      {"putleft negative timeout", q.putleft(2, true, -1.0), kNegativeTimeout},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message, c.message) << c.name;
  }
  // A refusal because the queue is full carries kTooLarge.
  EXPECT_EQ(q.putleft_nowait(2).error().code, ErrorCode::kTooLarge);
  EXPECT_EQ(drain(q), std::vector<int>{1});
}

TEST(Dequeue, UnboundedQueueNeverBlocksAPut) {
  Dequeue<int> q;
  // On an unbounded queue putleft never waits, so the negative timeout passes. The last item put
  // left is taken first.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.putleft(i, true, -1.0));  // timeout not even read
  EXPECT_FALSE(q.full());
  EXPECT_EQ(q.qsize(), 1000u);
  EXPECT_EQ(*q.get(), 999);
}

TEST(Dequeue, GetFailuresAreValues) {
  Dequeue<std::string> q;
  auto nowait = q.get_nowait();
  ASSERT_FALSE(nowait);
  EXPECT_EQ(nowait.error().message, "empty");
  EXPECT_EQ(q.get(true, 0.01).error().message, "empty");
  EXPECT_EQ(q.get(true, -0.5).error().message, kNegativeTimeout);
}

TEST(Dequeue, BlockedPutleftProceedsOnceAnItemIsTaken) {
  Dequeue<int> q(1);
  ASSERT_TRUE(q.put(1));
  // The producer blocks on the full queue until the main thread takes the first item.
  std::thread producer([&] { EXPECT_TRUE(q.putleft(2)); });
  EXPECT_EQ(*q.get(), 1);
  EXPECT_EQ(*q.get(), 2);  // waits for the producer's putleft
  producer.join();
}

TEST(Dequeue, BlockedGetWakesOnPut) {
  Dequeue<int> q;
  std::thread consumer([&] {
    auto item = q.get();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 7);
    EXPECT_TRUE(q.task_done());
  });
  ASSERT_TRUE(q.put(7));
  // join succeeds once every item that was taken has been marked done, here within a 30-second
  // bound.
  EXPECT_TRUE(q.join(30.0));
  consumer.join();
}

TEST(Dequeue, TaskAccounting) {
  Dequeue<int> q;
  ASSERT_TRUE(q.put(1));
  ASSERT_TRUE(q.putleft(2));
  // Two items are outstanding and none is done, so a zero-timeout join fails.
  EXPECT_FALSE(q.join(0.0));
  ASSERT_TRUE(q.get());
  ASSERT_TRUE(q.get());
  EXPECT_TRUE(q.task_done());
  EXPECT_FALSE(q.join(0.0));
  EXPECT_TRUE(q.task_done());
  EXPECT_TRUE(q.join(0.0));
  // Calling task_done more times than items were taken is reported as an error, not ignored.
  auto extra = q.task_done();
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message, "task_done() called too many times");
}

}  // namespace
}  // namespace kiv
