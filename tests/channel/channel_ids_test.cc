/*
 * Checks the string value of the WECOM_BOT channel id constant.
 */
#include "channel/channel_ids.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ChannelIds, AFewValues) { EXPECT_EQ(consts::WECOM_BOT, "wecom_bot"); }

}  // namespace
}  // namespace kiv
