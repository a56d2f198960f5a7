/*
 * Renders JSON compactly, keeping non-ASCII text as UTF-8 and replacing invalid UTF-8 rather than
 * throwing.
 */
#include "channel/web/core/json_answer.h"

#include <nlohmann/json.hpp>

namespace kiv::web {

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string error_json(std::string_view message) {
  // ordered_json keeps "status" ahead of "message" in the text.
  nlohmann::ordered_json body;
  body["status"] = "error";
  body["message"] = std::string(message);
  return dump_json(body);
}

}  // namespace kiv::web
