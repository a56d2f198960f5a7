/*
 * Tests the registry that maps a channel type name to its traits. The fixture clears the registry
 * before and after each test, since it is shared state that would otherwise carry over between
 * tests. An unknown name gets default traits, and the console type and the per-flag lists are
 * derived from whatever is registered.
 */
#include "message/channel_traits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

class ChannelTraitsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_channel_traits_for_test(); }
  void TearDown() override { clear_channel_traits_for_test(); }
};

TEST_F(ChannelTraitsTest, AnUnregisteredTypeHasTheDefaultTraits) {
  EXPECT_EQ(channel_traits("web"), ChannelTraits{});
  EXPECT_EQ(console_channel_type(), std::nullopt);
  EXPECT_TRUE(channel_types_with(&ChannelTraits::keeps_sessions).empty());
}

TEST_F(ChannelTraitsTest, RegisteredTraitsAreAnsweredAndListed) {
  register_channel_traits("console", ChannelTraits{.is_console = true, .keeps_sessions = true});
  register_channel_traits("chat", ChannelTraits{.keeps_sessions = true});
  register_channel_traits("plain", ChannelTraits{});
  EXPECT_TRUE(channel_traits("console").is_console);
  EXPECT_FALSE(channel_traits("chat").is_console);
  EXPECT_EQ(console_channel_type(), "console");
  // channel_types_with takes a pointer to a bool member. It lists matching names in name order,
  // not registration order, so chat comes before console.
  EXPECT_EQ(channel_types_with(&ChannelTraits::keeps_sessions),
            (std::vector<std::string>{"chat", "console"}));

  // A later registration replaces the earlier one.
  register_channel_traits("console", ChannelTraits{});
  // With no type marked is_console, console_channel_type gives nullopt again.
  EXPECT_EQ(console_channel_type(), std::nullopt);
}

}  // namespace
}  // namespace kiv
