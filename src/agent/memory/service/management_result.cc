/*
 * Builds the answer records of the management actions, each an ordered_json whose keys action,
 * code, message and payload keep that order.
 */
#include "agent/memory/service/management_result.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace kiv::memory {

nlohmann::ordered_json management_result(std::string_view action, int code,
                                         std::string_view message, nlohmann::ordered_json payload) {
  nlohmann::ordered_json out;
  out["action"] = std::string(action);
  out["code"] = code;
  out["message"] = std::string(message);
  out["payload"] = std::move(payload);
  return out;
}

nlohmann::ordered_json management_failure(std::string_view action, int code,
                                          std::string_view message) {
  // Failures carry a null payload.
  return management_result(action, code, message, nullptr);
}

nlohmann::ordered_json management_success(std::string_view action, nlohmann::ordered_json payload) {
  // Success always uses code 200 and the message "success".
  return management_result(action, 200, "success", std::move(payload));
}

}  // namespace kiv::memory
