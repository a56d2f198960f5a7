/*
 * Builds the `time` tool: the constructor sets its name, description, an empty-object parameter
 * schema and parallel safety, and execute formats one reading of the borrowed clock.
 */
#include "agent/tools/time/time_tool.h"

#include <string>

#include "agent/tools/current_time.h"

namespace kiv {

namespace {

constexpr const char* kDescription =
    "Get the current local date and time, with the weekday and time zone. Only today's date is "
    "given elsewhere, so call this tool first whenever the answer depends on the time of day: "
    "what time it is now, how long until or since something, whether a time today has already "
    "passed, or when to schedule a reminder or task. Never guess the time.";

}  // namespace

TimeTool::TimeTool(const Clock& clock) : clock_(&clock) {
  set_name("time");
  set_description(kDescription);
  set_params_json(R"({"type": "object", "properties": {}, "required": []})");
  set_parallel_safe(true);
}

// Arguments are ignored. The result joins the four TimeInfo fields: date, time and weekday
// separated by spaces, then the time zone in parentheses.
ToolResult TimeTool::execute(const nlohmann::json& /*args*/) {
  TimeInfo info = current_time_info(*clock_);
  return ToolResult::success(info.date + " " + info.time + " " + info.weekday + " (" +
                             info.timezone + ")");
}

}  // namespace kiv
