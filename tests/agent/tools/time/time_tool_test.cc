/*
 * Tests the time helpers (UTC offset labels, weekday names by language, and a TimeInfo built from
 * a broken-down local time) and the TimeTool answer built from current_time_info over a FakeClock.
 * The fixture fixes the clock at noon UTC, so checks that depend on the machine's zone only test
 * the format and the two weekdays that can occur. It also resets the interface language after each
 * test, so resolve_language calls do not carry over into later tests.
 */
#include "agent/tools/time/time_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/tools/current_time.h"
#include "common/i18n.h"
#include "support/fake_clock.h"

namespace kiv {
namespace {

using testing_support::FakeClock;

// One row of the offset table: seconds east of UTC and the label format_utc_offset must give for
// it.
struct OffsetCase {
  long seconds;
  const char* text;
};

// Whole hours print as "UTC+HH" and a remainder of minutes adds ":MM". The sign comes from the
// whole offset, so minus thirty minutes gives "UTC-00:30" even though the hour part is zero.
TEST(CurrentTimeTest, OffsetTable) {
  const OffsetCase cases[] = {
      {5 * 3600 + 30 * 60, "UTC+05:30"},
      {-(3 * 3600 + 30 * 60), "UTC-03:30"},
      {5 * 3600 + 45 * 60, "UTC+05:45"},
      {0, "UTC+00"},
      {8 * 3600, "UTC+08"},
      {-10 * 3600, "UTC-10"},
      {14 * 3600, "UTC+14"},
      {-(30 * 60), "UTC-00:30"},
      {17 * 60 + 30, "UTC+00:17"},  // seconds beyond whole minutes are dropped
  };
  for (const OffsetCase& c : cases) EXPECT_EQ(format_utc_offset(c.seconds), c.text) << c.seconds;
}

// Only "en" gets English names here. "zh", "zh-Hant" and an empty language all get the Chinese
// names, indexed by tm_wday with 0 as Sunday.
TEST(CurrentTimeTest, WeekdayNamesByLanguage) {
  const char* en[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const char* zh[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
  for (int wday = 0; wday < 7; ++wday) {
    EXPECT_EQ(weekday_name(wday, "en"), en[wday]);
    EXPECT_EQ(weekday_name(wday, "zh"), zh[wday]);
    EXPECT_EQ(weekday_name(wday, "zh-Hant"), zh[wday]);
    EXPECT_EQ(weekday_name(wday, ""), zh[wday]);  // undetermined language
  }
}

// tm_year counts from 1900 and tm_mon from zero, so this is 7 March 2025. The offset argument only
// shapes the zone label; the same tm with -10 hours still gives Friday.
TEST(CurrentTimeTest, RecordFromALocalTime) {
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_wday = 5;
  EXPECT_EQ(time_info_from(local, 8 * 3600, "zh"),
            (TimeInfo{"2025-03-07", "14:05:09", "星期五", "UTC+08"}));
  EXPECT_EQ(time_info_from(local, -10 * 3600, "en").weekday, "Friday");
}

class TimeToolTest : public ::testing::Test {
 protected:
  TimeToolTest() {
    // 2025-03-07 12:00:00 UTC: whatever the machine's zone, one second later is the same day.
    clock_.advance(std::chrono::seconds(1741348800));
  }
  // The tests switch the interface language, so the language is reset to its test default after
  // each one.
  ~TimeToolTest() override { i18n::reset_language_for_test(); }

  FakeClock clock_;
};

// The tool takes no parameters, so the extra "ignored" argument must not make it fail. The answer
// is date, time, weekday and the zone in parentheses.
TEST_F(TimeToolTest, AnswersDateTimeWeekdayAndZone) {
  i18n::resolve_language("en");
  TimeTool tool(clock_);
  EXPECT_EQ(tool.name(), "time");
  nlohmann::json params = nlohmann::json::parse(tool.params_json());
  EXPECT_TRUE(params["properties"].empty());
  EXPECT_TRUE(params["required"].empty());

  ToolResult r = tool.execute_tool({{"ignored", 1}});
  ASSERT_TRUE(r.ok());
  // The FakeClock does not move between execute_tool and this call, so both read the same instant
  // and their texts must match exactly.
  TimeInfo info = current_time_info(clock_);
  EXPECT_EQ(r.result,
            info.date + " " + info.time + " " + info.weekday + " (" + info.timezone + ")");
  // The size checks pin the formats "YYYY-MM-DD" and "HH:MM:SS" without depending on the machine's
  // zone.
  ASSERT_EQ(info.date.size(), 10u);
  ASSERT_EQ(info.time.size(), 8u);
  EXPECT_EQ(info.timezone.rfind("UTC", 0), 0u);
  // 12:00 UTC is a Friday in every zone from UTC-12 to UTC+11, Saturday only east of that.
  EXPECT_TRUE(info.weekday == "Friday" || info.weekday == "Saturday") << info.weekday;
}

// Both readings use the same instant, so only the language can change the weekday. The English
// result decides which Chinese name is expected.
TEST_F(TimeToolTest, WeekdayFollowsTheInterfaceLanguage) {
  i18n::resolve_language("en");
  std::string english = current_time_info(clock_).weekday;
  i18n::resolve_language("zh-Hant");
  std::string chinese = current_time_info(clock_).weekday;
  EXPECT_EQ(chinese, english == "Friday" ? "星期五" : "星期六");
}

// One second after noon UTC cannot cross midnight in any zone, so only the time field may differ.
TEST_F(TimeToolTest, OnlyTheTimeChangesWithinTheDay) {
  TimeInfo before = current_time_info(clock_);
  clock_.advance(std::chrono::seconds(1));
  TimeInfo after = current_time_info(clock_);
  EXPECT_EQ(before.date, after.date);
  EXPECT_EQ(before.weekday, after.weekday);
  EXPECT_EQ(before.timezone, after.timezone);
  EXPECT_NE(before.time, after.time);
}

}  // namespace
}  // namespace kiv
