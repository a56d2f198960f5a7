// The current local time as the agent shows it: to the system prompt (date, weekday and offset
// only, so that the prompt changes at most once a day and a provider's prefix cache stays valid)
// and, with the time of day, through the `time` tool.
//
// Everything here is safe for concurrent use.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace kiv {

// The time record. All four are texts: `date` "YYYY-MM-DD", `time` "HH:MM:SS" (24-hour clock),
// `weekday` the English or Chinese name of the day, `timezone` "UTC+08", "UTC-03:30", ...
struct TimeInfo {
  std::string date;
  std::string time;
  std::string weekday;
  std::string timezone;

  bool operator==(const TimeInfo&) const = default;
};

// The Chinese weekday names (_WEEKDAYS_ZH), Monday first.
inline constexpr std::string_view kWeekdaysZh[7] = {"星期一", "星期二", "星期三", "星期四",
                                                    "星期五", "星期六", "星期日"};

// The machine's local time now (the wall time of `clock` in the machine's current time zone),
// with the weekday in the resolved interface language: English only when that is "en", Chinese
// otherwise (also when it cannot be determined). Never fails.
TimeInfo current_time_info(const Clock& clock = system_clock());

// ---- The pieces, as pure functions ----

// "UTC" followed by the sign ("+" for 0 and above) and the offset's absolute whole minutes as
// "HH", or "HH:MM" when the minutes are not 0: +19800 s gives "UTC+05:30", 0 gives "UTC+00".
std::string format_utc_offset(long offset_seconds);

// The name of `wday` (0 = Sunday, as in std::tm): English for `language` "en", else Chinese.
std::string weekday_name(int wday, std::string_view language);

// The record for a broken-down local time, its UTC offset and a language as above.
TimeInfo time_info_from(const std::tm& local, long utc_offset_seconds, std::string_view language);

}  // namespace kiv
