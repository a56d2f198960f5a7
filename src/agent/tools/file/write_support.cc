/*
 * Reads the model's loosely typed tool arguments and builds the compact JSON record that a
 * successful write or edit answers. Each function works only on the values passed in.
 */
#include "agent/tools/file/write_support.h"

#include <nlohmann/json.hpp>

#include "common/text_util.h"

namespace kiv::file_tools {

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view name) {
  // An argument set that is not an object reads as if the text were missing, so the caller gets ""
  // and its own emptiness check decides.
  if (!args.is_object()) return std::string();
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool truthy_arg(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return false;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_number_float()) return it->get<double>() != 0.0;
  if (it->is_string()) {
    // A model that quotes its booleans means "false" as false.
    const std::string text = ascii_lower(it->get_ref<const std::string&>());
    return !(text.empty() || text == "false" || text == "0" || text == "no");
  }
  // Any other non-null value (an array or an object) counts as true when it has members: [] gives
  // false, [0] gives true.
  return !it->empty();
}

std::string join_warnings(std::initializer_list<std::optional<std::string>> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!part || part->empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += *part;
  }
  return out;
}

ToolResult record_result(const nlohmann::ordered_json& record) {
  ToolResult result;
  result.result = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  result.result_is_json = true;
  return result;
}

}  // namespace kiv::file_tools
