/*
 * Builds the time record the agent shows from the clock's wall time: current_time_info turns it
 * into broken-down local time and its offset, and time_info_from formats date, time, weekday and
 * offset through the pure helpers below.
 */
#include "agent/tools/current_time.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "common/i18n.h"

namespace kiv {

namespace {

constexpr std::string_view kWeekdaysEn[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                             "Friday", "Saturday", "Sunday"};

// The language, or "" when it cannot be determined (the Chinese names are then used).
std::string language_or_empty() {
  // The language lookup may throw; catching it keeps current_time_info from ever failing, and ""
  // selects the Chinese names.
  try {
    return i18n::get_language();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::string format_utc_offset(long offset_seconds) {
  const char sign = offset_seconds >= 0 ? '+' : '-';
  // Seconds are cut to whole minutes of the magnitude: -12600 s gives 210 minutes, so hours 3 and
  // minutes 30, "UTC-03:30".
  long minutes = std::labs(offset_seconds) / 60;
  long hours = minutes / 60;
  minutes %= 60;
  if (minutes == 0) return fmt::format("UTC{}{:02}", sign, hours);
  return fmt::format("UTC{}{:02}:{:02}", sign, hours, minutes);
}

std::string weekday_name(int wday, std::string_view language) {
  // Shifts std::tm's Sunday-first numbering to a Monday-first index: wday 0 (Sunday) gives (0+6)%7
  // = 6, wday 1 gives 0.
  int monday_first = ((wday % 7) + 6) % 7;
  if (monday_first < 0) monday_first += 7;
  if (language == "en") return std::string(kWeekdaysEn[monday_first]);
  return std::string(kWeekdaysZh[monday_first]);
}

TimeInfo time_info_from(const std::tm& local, long utc_offset_seconds, std::string_view language) {
  TimeInfo info;
  // std::tm counts years from 1900 and months from 0.
  info.date =
      fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  info.time = fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  info.weekday = weekday_name(local.tm_wday, language);
  info.timezone = format_utc_offset(utc_offset_seconds);
  return info;
}

TimeInfo current_time_info(const Clock& clock) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) {
    // Out of the representable range: show the UTC time rather than fail.
    ::gmtime_r(&now, &local);
    // The UTC fallback has no offset, so the timezone reads "UTC+00".
    local.tm_gmtoff = 0;
  }
  // The offset comes from tm_gmtoff, so a daylight-saving shift in force is reflected.
  return time_info_from(local, local.tm_gmtoff, language_or_empty());
}

}  // namespace kiv
