/*
 * Tests ChannelManager against a factory table of test channels. The channels serve until stopped,
 * ignore stop, fail at start-up, or throw. Each one records its start in a shared Journal, and
 * tests wait on the Journal because every channel starts on its own thread. The fixture sets the
 * launch gap and restart pause to zero and stop_wait to 100ms, so stops and restarts stay quick,
 * and it counts the first-start and launch callbacks. The last test checks the process-wide
 * manager cell set through set_channel_manager.
 */
#include "channel/channel_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Records the order channels start in, shared by every test channel.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;

  // Notifying after the push under the lock lets any waiter in wait_for see the new count.
  void add(const std::string& name) {
    std::lock_guard lock(mu);
    started.push_back(name);
    cv.notify_all();
  }
  // The five-second cap returns false on timeout, so a test fails its assertion instead of
  // hanging.
  bool wait_for(size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return started.size() >= count; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return started;
  }
};

// A function-local static shared by every test and channel; SetUp clears its list before each
// test.
Journal& journal() {
  static Journal j;
  return j;
}

// Serves until stopped, like a platform connection.
class ServingChannel : public Channel {
 public:
  // Reports success and then blocks, like a serving loop, until stop() or thirty seconds pass.
  // Returning ends the channel's thread.
  Result<void> startup() override {
    journal().add(channel_type());
    report_startup_success();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [this] { return stopped_; });
    return {};
  }
  // Setting the flag under the same mutex the startup wait uses means a wakeup cannot be missed.
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Ignores stop() until the test releases it.
class StubbornChannel : public Channel {
 public:
  // One static flag shared by every StubbornChannel. SetUp sets it false, and TearDown sets it
  // true so that a lingering thread can end.
  static std::atomic<bool>& release() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  // Polls every 5ms and never looks at stop(), so its thread outlives any stop request until the
  // flag is released.
  Result<void> startup() override {
    journal().add(channel_type());
    while (!release().load()) std::this_thread::sleep_for(5ms);
    return {};
  }
};

class FailingChannel : public Channel {
 public:
  Result<void> startup() override {
    journal().add(channel_type());
    return fail(ErrorCode::kNetwork, "bad token");
  }
};

// Throws something that is not a std::exception from startup and from stop.
class ThrowingChannel : public Channel {
 public:
  // Throws an int rather than a std::exception, so the manager has to catch every exception type.
  Result<void> startup() override {
    journal().add(channel_type());
    throw 42;
  }
  void stop() override { throw 7; }
};

struct ChannelManagerTest : ::testing::Test {
  ChannelFactoryTable table;
  std::unique_ptr<ChannelManager> manager;
  int first_starts = 0;
  std::vector<std::string> launched;  // written on the test thread (start runs on it)

  // Only web is marked as the console channel. The Journal list is cleared without taking its
  // lock, which assumes no channel thread is left from an earlier test.
  void SetUp() override {
    journal().started.clear();
    StubbornChannel::release() = false;
    for (const char* type : {"web", "feishu", "telegram", "terminal"}) {
      ChannelTypeEntry entry = fresh_every_call<ServingChannel>();
      entry.traits.is_console = std::string_view(type) == "web";
      table.register_channel_type(type, std::move(entry));
    }
    table.register_channel_type("stubborn", fresh_every_call<StubbornChannel>());
    table.register_channel_type("failing", fresh_every_call<FailingChannel>());
    table.register_channel_type("throwing", fresh_every_call<ThrowingChannel>());
    ChannelManagerOptions options;
    options.factory = &table;
    options.launch_gap = 0ms;
    options.restart_pause = 0ms;
    options.stop_wait = 100ms;
    options.on_first_start = [this] { ++first_starts; };
    options.on_launch = [this](const std::string& name) { launched.push_back(name); };
    manager = std::make_unique<ChannelManager>(std::move(options));
  }
  // Releasing the flag before destroying the manager lets any stubborn thread finish its startup
  // and be joined.
  void TearDown() override {
    StubbornChannel::release() = true;
    manager.reset();
  }
};

// The console channel web launches before feishu even though it is listed last, and the
// unregistered "unknown" is skipped. The non-console feishu becomes the primary channel, and
// on_first_start runs once. A later start with an instance does not run it again.
// find_channels_by_type trims its argument and returns name/channel pairs, with the instance bound
// to "ops".
TEST_F(ChannelManagerTest, StartsWebFirstAndPicksThePrimary) {
  manager->start({std::string("feishu"), std::string("unknown"), std::string("web")}, true);
  ASSERT_TRUE(journal().wait_for(2));
  EXPECT_EQ(launched, (std::vector<std::string>{"web", "feishu"}));
  EXPECT_EQ(manager->channel_names(), (std::vector<std::string>{"feishu", "web"}));
  EXPECT_EQ(manager->channel(), manager->get_channel("feishu"));
  EXPECT_EQ(first_starts, 1);
  EXPECT_EQ(manager->get_channel("unknown"), nullptr);

  ChannelInstance instance;
  instance.instance_id = "feishu-abc";
  instance.channel_type = "feishu";
  instance.agent_id = "ops";
  manager->start({instance});
  ASSERT_TRUE(journal().wait_for(3));
  EXPECT_EQ(first_starts, 1);
  auto found = manager->find_channels_by_type(" feishu ");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].first, "feishu-abc");
  EXPECT_EQ(found[1].second->bound_agent_id(), "ops");
}

// When the console is the only channel, it becomes the primary.
TEST_F(ChannelManagerTest, OnlyTheConsoleIsPrimaryWhenAlone) {
  manager->start({std::string("web")});
  ASSERT_TRUE(journal().wait_for(1));
  EXPECT_EQ(manager->channel(), manager->get_channel("web"));
}

// Starting a name that is already running builds and starts a new channel in its place, so the
// object changes and the name count stays at one.
TEST_F(ChannelManagerTest, StartingARunningNameReplacesIt) {
  manager->start({std::string("telegram")});
  ASSERT_TRUE(journal().wait_for(1));
  auto first = manager->get_channel("telegram");
  manager->start({std::string("telegram")});
  ASSERT_TRUE(journal().wait_for(2));
  EXPECT_NE(manager->get_channel("telegram"), first);
  EXPECT_EQ(manager->channel_names().size(), 1u);
}

// Stopping or removing an unknown name only warns. Calling add_channel on a name that is already
// present restarts it, which is why the Journal reaches four. stop() with no name stops everything
// and clears the primary.
TEST_F(ChannelManagerTest, StopsRestartsAddsAndRemoves) {
  manager->start({std::string("feishu")});
  ASSERT_TRUE(journal().wait_for(1));
  manager->stop(std::string("nothing"));  // unknown: a warning only
  EXPECT_EQ(manager->channel_names().size(), 1u);

  manager->restart(std::string("feishu"));
  ASSERT_TRUE(journal().wait_for(2));
  EXPECT_TRUE(manager->thread_running_for_test("feishu"));

  manager->add_channel(std::string("telegram"));
  ASSERT_TRUE(journal().wait_for(3));
  manager->add_channel(std::string("telegram"));  // already there: restarted
  ASSERT_TRUE(journal().wait_for(4));
  EXPECT_EQ(manager->channel_names(), (std::vector<std::string>{"feishu", "telegram"}));

  manager->remove_channel("telegram");
  EXPECT_EQ(manager->channel_names(), (std::vector<std::string>{"feishu"}));
  EXPECT_FALSE(manager->thread_running_for_test("telegram"));
  manager->remove_channel("telegram");  // gone: a warning only
  manager->stop();
  EXPECT_TRUE(manager->channel_names().empty());
  EXPECT_EQ(manager->channel(), nullptr);
}

// stop() waits stop_wait (100ms), logs that the thread is still alive and drops the channel, but
// the thread stays tracked. After the release it is reaped, and the loop polls for up to five
// seconds.
TEST_F(ChannelManagerTest, AThreadThatIgnoresStopIsLeftToFinishAndReaped) {
  manager->start({std::string("stubborn"), std::string("failing")});
  ASSERT_TRUE(journal().wait_for(2));
  std::string log = testing_support::captured_log([&] { manager->stop(std::string("stubborn")); });
  EXPECT_NE(log.find("thread still alive after stop()"), std::string::npos) << log;
  EXPECT_EQ(manager->get_channel("stubborn"), nullptr);
  EXPECT_TRUE(manager->thread_running_for_test("stubborn"));
  StubbornChannel::release() = true;
  for (int i = 0; i < 500 && manager->thread_running_for_test("stubborn"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(manager->thread_running_for_test("stubborn"));
  // A channel whose startup failed stays registered until stopped.
  EXPECT_NE(manager->get_channel("failing"), nullptr);
  manager->stop(std::string("failing"));
}

// A name listed twice launches once. Its failed startup still leaves it registered until stop().
TEST_F(ChannelManagerTest, ANameListedTwiceRunsOnce) {
  manager->start({std::string("failing"), std::string("failing")});
  ASSERT_TRUE(journal().wait_for(1));
  EXPECT_EQ(launched, (std::vector<std::string>{"failing"}));
  EXPECT_EQ(manager->channel_names(), (std::vector<std::string>{"failing"}));
  for (int i = 0; i < 500 && manager->thread_running_for_test("failing"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  manager->stop();
  EXPECT_TRUE(manager->channel_names().empty());
}

// This manager has no on_launch and no restart_pause. A throwing on_first_start and a startup that
// throws an int are both logged, not propagated, and web starts anyway. The throwing stop() is
// logged too, and the channel is still removed.
TEST_F(ChannelManagerTest, AnythingThrownByAChannelOrTheFirstStartIsContained) {
  ChannelManagerOptions options;
  options.factory = &table;
  options.launch_gap = 0ms;
  options.stop_wait = 100ms;
  options.on_first_start = [] { throw 3; };
  ChannelManager local(std::move(options));
  std::string log = testing_support::captured_log([&] {
    local.start({std::string("throwing"), std::string("web")}, /*first_start=*/true);
    ASSERT_TRUE(journal().wait_for(2));
    for (int i = 0; i < 500 && local.thread_running_for_test("throwing"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(local.thread_running_for_test("throwing"));
    // Registered until stopped, like any channel whose startup failed; its stop throws too.
    EXPECT_NE(local.get_channel("throwing"), nullptr);
    local.stop(std::string("throwing"));
  });
  EXPECT_NE(log.find("first-start work failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Channel 'throwing' startup error"), std::string::npos) << log;
  EXPECT_NE(log.find("Error during channel 'throwing' stop"), std::string::npos) << log;
  EXPECT_EQ(local.get_channel("throwing"), nullptr);
  EXPECT_NE(local.get_channel("web"), nullptr);
}

// The cell starts empty. A value set on one thread is visible from another, and setting nullptr
// clears it.
TEST(ChannelManagerCell, HoldsTheRegisteredManager) {
  EXPECT_EQ(get_channel_manager(), nullptr);
  auto manager = std::make_shared<ChannelManager>();
  set_channel_manager(manager);
  std::shared_ptr<ChannelManager> seen;
  std::thread reader([&] { seen = get_channel_manager(); });
  reader.join();
  EXPECT_EQ(seen, manager);
  set_channel_manager(nullptr);
  EXPECT_EQ(get_channel_manager(), nullptr);
}

}  // namespace
}  // namespace kiv
