// Small pieces the write and edit tools share: reading the model's loosely typed arguments and
// the JSON record a successful call answers.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/base_tool.h"

namespace kiv::file_tools {

// The text argument `name`: "" when missing or null, nullopt when it is present but not a text.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view name);

// Truth as the model's arguments mean it: true, a non-zero number, a non-empty container, or a
// text other than "", "false", "0" and "no" (any case).
bool truthy_arg(const nlohmann::json& args, std::string_view name);

// The non-empty texts joined by one blank.
std::string join_warnings(std::initializer_list<std::optional<std::string>> parts);

// A successful result carrying `record` as compact JSON text (insertion order kept, invalid UTF-8
// replaced).
ToolResult record_result(const nlohmann::ordered_json& record);

}  // namespace kiv::file_tools
