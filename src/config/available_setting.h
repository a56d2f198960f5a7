// `available_setting`: the table of known configuration keys with their declared types and
// defaults. It is not applied on read; it decides which keys an environment variable may
// override, which overrides must be numbers, and which keys may be set remotely.
#pragma once

#include <span>
#include <string_view>

#include "config/config.h"

namespace kiv {

enum class SettingType { kText, kBool, kInt, kFloat, kList, kMapping, kNone };

struct SettingRow {
  std::string_view key;
  SettingType type;
  std::string_view default_json;  // the default as JSON text
};

// All rows in table order.
std::span<const SettingRow> available_setting();
// The row of `key` (exact, case-sensitive); nullptr when unknown.
const SettingRow* find_setting(std::string_view key);
// The row's default value.
Json setting_default(const SettingRow& row);

}  // namespace kiv
