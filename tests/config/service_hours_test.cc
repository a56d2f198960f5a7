/*
 * Checks within_service_hours against a table of configured start and stop times, clock readings
 * and message texts, and checks that time_checker calls a wrapped handler only when those hours
 * allow it. Each case installs a fresh global Config through use_hours before the call, so no case
 * sees another's settings, and captured_log collects what the call logs so the reason for a drop
 * can be checked.
 */
#include "config/service_hours.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::captured_log;

using nlohmann::json;
using testing_support::TempDataRoot;

constexpr const char* kBadFormat =
    "时间格式不正确，请在config.json中修改CHAT_START_TIME/CHAT_STOP_TIME。";
constexpr const char* kClosed = "非服务时间内，不接受访问";

// A null json for start or stop leaves that key out of the settings entirely, which is how the
// table reaches the defaults.
void use_hours(const json& start, const json& stop, bool enabled = true) {
  json settings{{"chat_time_module", enabled}};
  if (!start.is_null()) settings["chat_start_time"] = start;
  if (!stop.is_null()) settings["chat_stop_time"] = stop;
  install_config(std::make_unique<Config>(settings));
}

// One table row: the configured times, the clock reading passed in, the message text, whether it
// must be let through, and for drops the log text that must appear.
struct HoursCase {
  const char* start;  // nullptr: setting absent
  const char* stop;
  TimeOfDay now;
  const char* content;
  bool runs;
  const char* log;  // expected log text when dropped
};

// 22:00-06:00 wraps midnight with both ends inclusive, so 22:00 and 06:00 run but 06:01 does not.
// Outside the hours, a one-line text ending in #reconf or one of the other '#' words still runs,
// but not when text follows it or it sits on a later line. Equal start and stop leave no open
// minute. A malformed time drops every message, tagged ones too: a one-digit hour is accepted, but
// a one-digit minute, a three-digit hour, an empty string, 24:00 as a start or a time past 24:00
// is not.
const HoursCase kCases[] = {
    {"22:00", "06:00", {23, 30}, "hi", true, nullptr},
    {"22:00", "06:00", {5, 0}, "hi", true, nullptr},
    {"22:00", "06:00", {22, 0}, "hi", true, nullptr},
    {"22:00", "06:00", {6, 0}, "hi", true, nullptr},
    {"22:00", "06:00", {6, 1}, "hi", false, kClosed},
    {"22:00", "06:00", {12, 0}, "hi", false, kClosed},
    {"22:00", "06:00", {12, 0}, "please #reconf", true, nullptr},
    {"22:00", "06:00", {12, 0}, "#重载配置", true, nullptr},
    {"22:00", "06:00", {12, 0}, "管理员#更新配置", true, nullptr},
    {"22:00", "06:00", {12, 0}, "first line\n#reconf", false, kClosed},
    {"22:00", "06:00", {12, 0}, "#reconf now", false, kClosed},
    {"09:00", "09:00", {9, 0}, "hi", false, kClosed},
    {"09:00", "09:00", {20, 0}, "hi", false, kClosed},
    {"09:00", "09:00", {20, 0}, "x#reconf", true, nullptr},
    {"00:00", "24:00", {0, 0}, "hi", true, nullptr},
    {"00:00", "24:00", {23, 59}, "hi", true, nullptr},
    {nullptr, nullptr, {13, 13}, "hi", true, nullptr},  // defaults: the whole day
    {"9:30", "17:00", {9, 30}, "hi", true, nullptr},
    {"9:30", "17:00", {9, 29}, "hi", false, kClosed},
    {"25:00", "06:00", {12, 0}, "#reconf", false, kBadFormat},
    {"12:60", "13:00", {12, 0}, "hi", false, kBadFormat},
    {"12:5", "13:00", {12, 0}, "hi", false, kBadFormat},
    {"24:00", "06:00", {12, 0}, "hi", false, kBadFormat},
    {"08:00", "24:01", {12, 0}, "hi", false, kBadFormat},
    {"008:00", "09:00", {8, 30}, "hi", false, kBadFormat},
    {"", "09:00", {8, 30}, "hi", false, kBadFormat},
};

TEST(ServiceHours, Table) {
  TempDataRoot root;
  for (const auto& c : kCases) {
    // A null pointer becomes a null json, so use_hours omits that setting.
    use_hours(c.start ? json(c.start) : json(), c.stop ? json(c.stop) : json());
    bool runs = false;
    // Only what this call logs is returned, so the find below checks this case alone.
    std::string log = captured_log([&] { runs = within_service_hours(c.content, c.now); });
    std::string name = std::string(c.start ? c.start : "-") + "-" + (c.stop ? c.stop : "-") +
                       " at " + std::to_string(c.now.hour) + ":" + std::to_string(c.now.minute) +
                       " '" + c.content + "'";
    EXPECT_EQ(runs, c.runs) << name;
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << name << "\n" << log;
    }
  }
}

// With the module disabled, the malformed times are never rejected, and a config holding no keys
// at all also lets the message through.
TEST(ServiceHours, ModuleOffIgnoresEvenMalformedTimes) {
  TempDataRoot root;
  use_hours("bad", "worse", /*enabled=*/false);
  EXPECT_TRUE(within_service_hours("hi", TimeOfDay{3, 0}));
  install_config(std::make_unique<Config>(json::object()));
  EXPECT_TRUE(within_service_hours("hi", TimeOfDay{3, 0}));
}

struct FakeMessage {
  std::string content;
};

TEST(ServiceHours, TimeCheckerWrapsAHandler) {
  TempDataRoot root;
  int channel = 0;
  int calls = 0;
  // The handler receives the arguments the wrapper is called with. Both a plain message and a
  // shared_ptr to one are accepted, so after two allowed calls channel is 0 + 5 + 1 = 6.
  auto handler = time_checker([&](int& ch, const auto& message, int extra) {
    ++calls;
    ch += extra;
  });

  use_hours("00:00", "24:00");  // open at any local time
  handler(channel, FakeMessage{"hi"}, 5);
  handler(channel, std::make_shared<FakeMessage>(FakeMessage{"hi"}), 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(channel, 6);

  // A malformed start time makes the wrapper drop the call, so calls stays at 2, and captured_log
  // keeps the logged error out of the test output.
  use_hours("bad", "24:00");
  captured_log([&] { handler(channel, FakeMessage{"hi"}, 5); });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kiv
