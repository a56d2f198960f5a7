// Small read helpers for vendor JSON records, shared by the OpenAI-wire codecs. Templates over
// the JSON type (nlohmann::json or ordered_json), so this header needs no JSON include of its
// own; include it only from .cc files that include <nlohmann/json.hpp>.
#pragma once

#include <string>
#include <string_view>

namespace kiv::openai_json {

// The member `key` of an object record; nullptr when absent or not an object.
template <typename J>
const J* member(const J& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// The text member `key`; "" when absent or not text.
template <typename J>
std::string text_member(const J& record, std::string_view key) {
  const J* value = member(record, key);
  return value != nullptr && value->is_string() ? value->template get<std::string>()
                                                : std::string();
}

}  // namespace kiv::openai_json
