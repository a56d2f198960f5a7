/*
 * Decides whether an inbound message may be handled now, using the chat_time_module,
 * chat_start_time and chat_stop_time settings, which are read on every call. parse_time turns each
 * time setting into minutes of the day, and the window check compares the current minute against
 * them. Outside the window, is_reload_command lets single-line reload requests through.
 */
#include "config/service_hours.h"

#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv {
namespace {

// Minutes of the day for "H:MM" / "HH:MM" with hours 0-23 and minutes 00-59; "24:00" (1440) only
// when `allow_end_of_day`.
std::optional<int> parse_time(std::string_view s, bool allow_end_of_day) {
  // "24:00" is the only way to reach 1440, so the default stop time covers 23:59 as well.
  if (allow_end_of_day && s == "24:00") return 1440;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
  std::string_view h = s.substr(0, colon), m = s.substr(colon + 1);
  if (m.size() != 2 || !is_ascii_digit(m[0]) || !is_ascii_digit(m[1])) return std::nullopt;
  for (char c : h)
    if (!is_ascii_digit(c)) return std::nullopt;
  // "7:05" gives 7*60+5 = 425. "07:5" fails because minutes need two digits, and "123:00" fails at
  // the colon position check.
  int hour = h.size() == 1 ? h[0] - '0' : (h[0] - '0') * 10 + (h[1] - '0');
  int minute = (m[0] - '0') * 10 + (m[1] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

bool is_reload_command(std::string_view content) {
  if (content.find('\n') != std::string_view::npos) return false;
  for (std::string_view command : {"#reconf", "#重载配置", "#更新配置"}) {
    if (content.size() >= command.size() &&
        content.substr(content.size() - command.size()) == command)
      return true;
  }
  return false;
}

}  // namespace

TimeOfDay local_time_of_day() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // If the local time cannot be computed, midnight (0:00) is answered.
  if (!localtime_r(&t, &local)) return {};
  return {local.tm_hour, local.tm_min};
}

bool within_service_hours(std::string_view content) {
  return within_service_hours(content, local_time_of_day());
}

bool within_service_hours(std::string_view content, TimeOfDay now) {
  const Config& config = conf();
  if (!config.get_bool("chat_time_module", false)) return true;
  auto start = parse_time(config.get_string("chat_start_time", "00:00"), false);
  auto stop = parse_time(config.get_string("chat_stop_time", "24:00"), true);
  if (!start || !stop) {
    LOG_WARNING("时间格式不正确，请在config.json中修改CHAT_START_TIME/CHAT_STOP_TIME。");
    return false;
  }
  int current = now.hour * 60 + now.minute;
  // Both ends are inclusive. Across midnight with start 22:00 (1320) and stop 06:00 (360), 23:30
  // is 1410 >= 1320 and so inside, while 12:00 is 720 and outside. Equal start and stop match
  // neither branch, so only reload commands pass.
  if (*stop < *start && (current >= *start || current <= *stop)) return true;
  if (*start < *stop && *start <= current && current <= *stop) return true;
  if (is_reload_command(content)) return true;
  LOG_INFO("非服务时间内，不接受访问");
  return false;
}

}  // namespace kiv
