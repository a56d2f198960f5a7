/*
 * Tests the channel factory table and the behaviour of the Channel base class. The fixture
 * registers eight channel types. Some are cached per class, some are built anew on every call, and
 * one has a constructor that throws. TearDown resets the per-class singletons so that a cached
 * object never carries over into the next test. The factory tests cover alias resolution, how a
 * request with any per-instance field skips the cache, cache clearing, two types sharing one
 * class, and failures returned as errors. The base-class tests cover config lookup, instance
 * merging, context stamping, start-up reporting and the default not-implemented results.
 */
#include "channel/channel_factory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bridge/agent_bridge.h"  // TeamPeer
#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::TempDataRoot;

// Plain channel classes, one per registered type, so that each has a per-class cache of its own.
template <int N>
class PlainChannel : public Channel {};

// The constructor argument is kept so a test can tell which registration built the object that
// both wechatmp types share.
class PassiveChannel : public Channel {
 public:
  explicit PassiveChannel(bool passive) : passive(passive) {}
  bool passive;
};

// The constructor throws, so create_channel has to turn a construction failure into an error; the
// exception text becomes the error message checked below.
class BrokenChannel : public Channel {
 public:
  BrokenChannel() { throw std::runtime_error("platform library missing"); }
};

struct FactoryFixture : ::testing::Test {
  ChannelFactoryTable table;
  void SetUp() override {
    // weixin is registered with true, and is_multi_instance reports true for its alias wx.
    table.register_channel_type("weixin", cached_per_class<PlainChannel<1>>(true));
    table.register_channel_type("feishu", cached_per_class<PlainChannel<2>>(true));
    table.register_channel_type("telegram", cached_per_class<PlainChannel<3>>(true));
    table.register_channel_type("web", cached_per_class<PlainChannel<4>>(false));
    table.register_channel_type("terminal", fresh_every_call<PlainChannel<5>>());
    // wechatmp and wechatmp_service both use PassiveChannel, so they share one Singleton. The
    // trailing argument reaches the PassiveChannel constructor, as the passive field read in
    // SharedClassKeepsFirstFlagAndTakesLaterType shows.
    table.register_channel_type("wechatmp", cached_per_class<PassiveChannel>(false, true));
    table.register_channel_type("wechatmp_service", cached_per_class<PassiveChannel>(false, false));
    table.register_channel_type("broken", fresh_every_call<BrokenChannel>());
  }
  // Only the cached classes are reset, because terminal and broken build a new object on every
  // call. Without the reset, a later test would get back an object that an earlier test built and
  // changed.
  void TearDown() override {
    Singleton<PlainChannel<1>>::reset_instance();
    Singleton<PlainChannel<2>>::reset_instance();
    Singleton<PlainChannel<3>>::reset_instance();
    Singleton<PlainChannel<4>>::reset_instance();
    Singleton<PassiveChannel>::reset_instance();
  }
  // On failure this records a non-fatal test failure with the error message and returns nullptr,
  // so the calling test keeps running.
  std::shared_ptr<Channel> make(const std::string& type, const ChannelRequest& request = {}) {
    auto made = table.create_channel(type, request);
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : nullptr;
  }
};

// The alias wx resolves to weixin. A request with no fields returns the cached object, whose
// instance id is empty and whose type is the canonical name.
TEST_F(FactoryFixture, AliasWxIsWeixinAndCached) {
  auto wx = make("wx");
  EXPECT_EQ(wx->channel_type(), "weixin");
  EXPECT_EQ(wx->instance_id(), "");
  EXPECT_EQ(make("weixin"), wx);
  EXPECT_TRUE(table.is_multi_instance("wx"));
}

// Each case sets just one per-instance field, which shows that any single field is enough to
// bypass the cache. Without an instance_id the id falls back to the type name, for example
// "telegram".
TEST_F(FactoryFixture, MultiInstancePathGivesFreshObjects) {
  struct Case {
    const char* name;
    const char* type;
    ChannelRequest request;
    const char* instance_id;
  };
  const Case cases[] = {
      {"instance id", "feishu", {.instance_id = "feishu-a3f9c2e1b7"}, "feishu-a3f9c2e1b7"},
      {"credentials only", "telegram", {.credentials = {{"telegram_token", "t"}}}, "telegram"},
      {"bound agent only", "feishu", {.bound_agent_id = "ops"}, "feishu"},
      {"members only", "telegram", {.members = {"ops"}}, "telegram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cached = make(c.type);
    auto first = make(c.type, c.request);
    auto second = make(c.type, c.request);
    EXPECT_NE(first, cached);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->instance_id(), c.instance_id);
    EXPECT_EQ(first->channel_type(), c.type);
    EXPECT_EQ(cached->instance_id(), "");
  }
  // Every request field comes back unchanged through the matching accessor on the built channel.
  auto bound = make("telegram", {.bound_agent_id = "ops",
                                 .credentials = {{"telegram_token", "t2"}},
                                 .members = {"a", "b"},
                                 .peers = {{"p1", "Peer", ""}}});
  EXPECT_EQ(bound->bound_agent_id(), "ops");
  EXPECT_EQ(bound->credentials().at("telegram_token"), "t2");
  EXPECT_EQ(bound->members(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(bound->peers().size(), 1u);
  EXPECT_EQ(bound->peers()[0].id, "p1");
}

// clear_cached returns true for a registered type even when that type keeps no cache. It returns
// false only for an unknown name, as "nope" shows below.
TEST_F(FactoryFixture, TerminalIsNewOnEveryCall) {
  EXPECT_NE(make("terminal"), make("terminal"));
  EXPECT_TRUE(table.clear_cached("terminal"));
}

TEST_F(FactoryFixture, ClearingTheCacheBuildsAnewNextTime) {
  auto before = make("web");
  EXPECT_EQ(make("web"), before);
  EXPECT_TRUE(table.clear_cached("web"));
  EXPECT_NE(make("web"), before);
  EXPECT_FALSE(table.clear_cached("nope"));
}

// The first call builds the shared object with passive=false. The later call through wechatmp,
// which is registered with true, returns that same object without building one, so passive stays
// false while channel_type switches to "wechatmp".
TEST_F(FactoryFixture, SharedClassKeepsFirstFlagAndTakesLaterType) {
  auto first = make("wechatmp_service");
  auto second = make("wechatmp");
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->channel_type(), "wechatmp");
  EXPECT_FALSE(std::static_pointer_cast<PassiveChannel>(second)->passive);
}

// An unknown type gives a message that quotes the type. A throwing constructor gives an error
// whose message is the exception's what() text.
TEST_F(FactoryFixture, FailuresBuildNothing) {
  auto unknown = table.create_channel("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unsupported channel_type: 'nope'");
  auto broken = table.create_channel("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "platform library missing");
}

// TempDataRoot keeps these conf() writes away from real config. The lookup order is instance
// credentials, then global config, then the given default. telegram_token moves from "global" to
// "own" after apply_instance, while telegram_proxy still comes from config.
TEST(ChannelBaseTest, CfgPrefersInstanceOverrides) {
  TempDataRoot root;
  conf().set("telegram_token", "global");
  conf().set("telegram_proxy", "http://proxy");
  PlainChannel<9> plain;
  EXPECT_EQ(plain.cfg_string("telegram_token"), "global");
  EXPECT_EQ(plain.cfg("missing", nlohmann::json(7)), nlohmann::json(7));
  plain.apply_instance({.instance_id = "telegram-1", .credentials = {{"telegram_token", "own"}}});
  EXPECT_EQ(plain.cfg_string("telegram_token"), "own");
  EXPECT_EQ(plain.cfg("telegram_token", nlohmann::json()), nlohmann::json("own"));
  EXPECT_EQ(plain.cfg_string("telegram_proxy"), "http://proxy");
  EXPECT_EQ(plain.cfg_string("missing", "def"), "def");
}

// An empty request changes nothing, so absent fields keep their earlier values. An explicitly
// empty members vector is different from an absent one: it clears the members.
TEST(ChannelBaseTest, ApplyInstanceKeepsFieldsForEmptyArguments) {
  PlainChannel<9> plain;
  plain.apply_instance(
      {.instance_id = "a", .bound_agent_id = "ops", .members = std::vector<std::string>{"x"}});
  plain.apply_instance({});
  EXPECT_EQ(plain.instance_id(), "a");
  EXPECT_EQ(plain.bound_agent_id(), "ops");
  EXPECT_EQ(plain.members(), std::vector<std::string>{"x"});
  plain.apply_instance({.members = std::vector<std::string>{}});
  EXPECT_TRUE(plain.members().empty());
}

// Stamping adds only the keys the context lacks, so the existing bound_agent_id "main" survives. A
// channel that never had an instance applied stamps nothing at all.
TEST(ChannelBaseTest, StampInstanceContextNeverOverwrites) {
  PlainChannel<9> plain;
  plain.apply_instance({.instance_id = "feishu-1",
                        .bound_agent_id = "ops",
                        .members = std::vector<std::string>{"a"},
                        .peers = std::vector<TeamPeer>{{"p", "P", "d"}}});
  Context context(ContextType::TEXT, "hi");
  context.set("bound_agent_id", "main");
  plain.stamp_instance_context(context);
  EXPECT_EQ(context.get("bound_agent_id", ""), "main");
  EXPECT_EQ(context.get("instance_id", ""), "feishu-1");
  ASSERT_NE(context.get<std::vector<std::string>>("members"), nullptr);
  ASSERT_NE(context.get<std::vector<TeamPeer>>("peers"), nullptr);
  EXPECT_EQ(context.get<std::vector<TeamPeer>>("peers")->at(0).name, "P");

  PlainChannel<9> single;
  Context untouched(ContextType::TEXT, "hi");
  single.stamp_instance_context(untouched);
  EXPECT_TRUE(untouched.keys()->empty());
}

// With no report in time the result is false plus a timeout message. A reported error is returned
// even with a zero timeout. A later success report replaces the earlier error, giving {true, ""}.
TEST(ChannelBaseTest, WaitStartupReports) {
  PlainChannel<9> plain;
  auto silent = plain.wait_startup(std::chrono::milliseconds(1));
  EXPECT_FALSE(silent.first);  // no report in time is not a start
  EXPECT_EQ(silent.second, "channel did not report its start-up in time");
  plain.report_startup_error("bad token");
  auto failed = plain.wait_startup(std::chrono::milliseconds(0));
  EXPECT_FALSE(failed.first);
  EXPECT_EQ(failed.second, "bad token");
  plain.report_startup_success();
  EXPECT_EQ(plain.wait_startup(), (std::pair<bool, std::string>{true, ""}));
}

// The base class fails startup and send with not-implemented errors. Of the three reply types
// checked, it supports only TEXT.
TEST(ChannelBaseTest, BaseStartupAndSendAreNotImplemented) {
  PlainChannel<9> plain;
  auto started = plain.startup();
  ASSERT_FALSE(started);
  EXPECT_TRUE(is_not_implemented(started.error()));
  Context context;
  auto sent = plain.send(Reply(ReplyType::TEXT, "x"), context);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(is_not_implemented(sent.error()));
  EXPECT_FALSE(plain.supports_reply_type(ReplyType::VOICE));
  EXPECT_FALSE(plain.supports_reply_type(ReplyType::IMAGE));
  EXPECT_TRUE(plain.supports_reply_type(ReplyType::TEXT));
}

}  // namespace
}  // namespace kiv
