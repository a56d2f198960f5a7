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

}  // namespace
}  // namespace kiv
