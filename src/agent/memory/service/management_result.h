// The management action result that the memory and knowledge services answer from `dispatch`:
// a record of `action`, `code` (HTTP-like: 200 success, 400 bad request or unknown action, 403
// refused path or value, 404 not found, 409 conflict, 500 other failure), `message` and
// `payload` (null on failures unless a service says otherwise). Pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace kiv::memory {

// {"action", "code", "message", "payload"} in that order.
nlohmann::ordered_json management_result(std::string_view action, int code,
                                         std::string_view message, nlohmann::ordered_json payload);
// A failure: the payload is null.
nlohmann::ordered_json management_failure(std::string_view action, int code,
                                          std::string_view message);
// A success: code 200, message "success".
nlohmann::ordered_json management_success(std::string_view action, nlohmann::ordered_json payload);

}  // namespace kiv::memory
