/*
 * Builds the permission policy's refusal Decisions. deny joins the mode, the specific text and the
 * switch hint into one reason. deny_protected calls deny with fixed workspace-write text about the
 * protected path.
 */
#include "agent/permission/denial.h"

#include "common/environment.h"

namespace kiv::permission {

std::string switch_hint() {
  // Only the exact value "1" selects the desktop wording; an unset, empty or other value names the
  // Web console.
  std::string where =
      process_env().get_or_empty("KIV_DESKTOP") == "1" ? "the desktop app" : "the Web console";
  return "To allow it, the user can change this session's permission in " + where +
         " (or the global security setting). Do not retry the same call: use a route the current "
         "mode allows, or tell the user which mode is needed.";
}

Decision deny(std::string_view mode, std::string_view what) {
  Decision d;
  d.allowed = false;
  d.reason = "Blocked by permission mode '" + std::string(mode) + "': " + std::string(what) +
             "\n\n" + switch_hint();
  return d;
}

Decision deny_protected(std::string_view path) {
  return deny(WORKSPACE_WRITE,
              "'" + std::string(path) +
                  "' controls what this Agent may run or reach (MCP servers, permissions, config "
                  "or credentials), so it can only be changed in full-access mode. Nothing was "
                  "written.");
}

}  // namespace kiv::permission
