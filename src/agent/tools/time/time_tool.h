// The `time` tool: answers the current local date and time with weekday and time zone, as
// "{date} {time} {weekday} ({timezone})" (current_time.h). It takes no arguments and no
// settings, and never fails.
//
// Threading: stateless apart from the borrowed clock, so calls may run in parallel (on clones).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/base_tool.h"
#include "common/clock.h"

namespace kiv {

class TimeTool : public ClonableTool<TimeTool> {
 public:
  // `clock` is borrowed and must outlive the tool and its clones.
  explicit TimeTool(const Clock& clock = system_clock());

  ToolResult execute(const nlohmann::json& args) override;

 private:
  const Clock* clock_;
};

}  // namespace kiv
