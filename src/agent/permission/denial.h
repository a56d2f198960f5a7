// The refusal texts of the permission policy, shared by the tool checks and the shell analysis.
// Every reason is English and ends with the hint on how the user can change the mode.
#pragma once

#include <string>
#include <string_view>

#include "agent/permission/policy.h"

namespace kiv::permission {

// "To allow it, the user can change this session's permission in {where} (or the global security
// setting). ..." where {where} is "the desktop app" when KIV_DESKTOP is "1" in the process
// environment and "the Web console" otherwise.
std::string switch_hint();

// A refusal: "Blocked by permission mode '{mode}': {what}", an empty line and the switch hint.
Decision deny(std::string_view mode, std::string_view what);

// The workspace-write refusal of a protected file, naming `path` as the call wrote it.
Decision deny_protected(std::string_view path);

}  // namespace kiv::permission
