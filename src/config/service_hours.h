// Service hours: the daily window in which channels handle inbound messages.
//
// Settings: `chat_time_module` (default false: always open), `chat_start_time` (default "00:00")
// and `chat_stop_time` (default "24:00"), as "H:MM" or "HH:MM"; a stop before the start makes a
// window across midnight. Outside the window only a reload command ("...#reconf", "...#重载配置"
// or "...#更新配置", on one line) gets through. Settings are read at every call. Safe for
// concurrent use; never fails (malformed times log a warning and drop the message).
#pragma once

#include <string_view>
#include <utility>

namespace kiv {

struct TimeOfDay {
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
};

// The local wall-clock time now.
TimeOfDay local_time_of_day();

// True when a message with this content may be handled at `now`; false (the message is dropped,
// with a log line saying why) otherwise.
bool within_service_hours(std::string_view content, TimeOfDay now);
bool within_service_hours(std::string_view content);

// Wraps a channel's message handler, called as handler(channel, message, more...), so that it
// runs only within service hours; the wrapper answers nothing. `message` is an inbound message
// (or a pointer to one) with a `content` text member.
template <typename Handler>
auto time_checker(Handler handler) {
  return
      [handler = std::move(handler)](auto& channel, const auto& message, auto&&... more) -> void {
        std::string_view content;
        if constexpr (requires { message->content; }) {
          if (message) content = message->content;
        } else {
          content = message.content;
        }
        if (!within_service_hours(content)) return;
        handler(channel, message, std::forward<decltype(more)>(more)...);
      };
}

}  // namespace kiv
