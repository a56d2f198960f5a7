// The JSON texts the console's routes answer with. Compact, non-ASCII kept as UTF-8; text that
// is not valid UTF-8 (a model's or a file name's) is replaced, never an abort.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kiv::web {

std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);
// {"status": "error", "message": message}
std::string error_json(std::string_view message);

}  // namespace kiv::web
