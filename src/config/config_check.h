// Checks of a loaded configuration that find settings which make no sense: keys no part of the
// service reads (often a misspelt known key) and numbers outside what their key allows. Each
// finding is a warning that names the key; the configuration itself is left as it is, and the
// readers of a number out of range use the key's default.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace kiv {

// The findings for `config.json`'s content, in key order; empty when nothing is wrong.
std::vector<std::string> config_warnings(const Json& data);

// Whether `key` is a setting some part of the service reads (the known-key table, plus the
// sections and settings read outside it).
bool is_known_setting(std::string_view key);

}  // namespace kiv
