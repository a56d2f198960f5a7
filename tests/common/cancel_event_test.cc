#include "common/cancel_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kiv {
namespace {

TEST(CancelEventTest, SetIsOneShotAndVisible) {
  CancelEvent event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait_for(std::chrono::milliseconds(0)));
  event.set();
  event.set();
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait_for(std::chrono::milliseconds(0)));
}

TEST(CancelEventTest, WaiterWakesWhenSetFromAnotherThread) {
  auto event = std::make_shared<CancelEvent>();
  std::jthread setter([event] { event->set(); });
  // The generous time-out is only a safety net; the wait ends as soon as the flag is set.
  EXPECT_TRUE(event->wait_for(std::chrono::seconds(30)));
}

TEST(CancelEventTest, ListenersRunOnceAndNeverAfterRemoval) {
  CancelEvent event;
  int woken = 0;
  int removed_calls = 0;
  const uint64_t kept = event.add_listener([&] { ++woken; });
  const uint64_t removed = event.add_listener([&] { ++removed_calls; });
  event.remove_listener(removed);
  event.set();
  event.set();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(removed_calls, 0);
  event.remove_listener(kept);
  // A listener added after the event was set runs at once.
  int late = 0;
  {
    CancelListener listener(&event, [&] { ++late; });
  }
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace kiv
