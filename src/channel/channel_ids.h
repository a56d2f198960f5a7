// The channel type ids by which the configuration and the channel factory name a channel. Plain
// compile-time texts.
#pragma once

#include <string_view>

namespace kiv::consts {

// Channel type ids. The remaining channel types ("web", "terminal", "wechatmp",
// "wechatmp_service", "wechatcom_app") are written as plain texts where they are used.
inline constexpr std::string_view FEISHU = "feishu";
inline constexpr std::string_view DINGTALK = "dingtalk";
inline constexpr std::string_view WECOM_BOT = "wecom_bot";
inline constexpr std::string_view QQ = "qq";
inline constexpr std::string_view WEIXIN = "weixin";
inline constexpr std::string_view WECHAT_KF = "wechat_kf";
inline constexpr std::string_view TELEGRAM = "telegram";
inline constexpr std::string_view SLACK = "slack";
inline constexpr std::string_view DISCORD = "discord";

}  // namespace kiv::consts
