// JSON helpers shared by the conversation store's source files (not part of its interface).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kiv::conversation_json {

using OJson = nlohmann::ordered_json;

// Parses stored text; damaged text gives a discarded value, never an exception.
inline OJson parse(std::string_view text) {
  return OJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// Compact text with non-ASCII characters kept and invalid UTF-8 replaced.
inline std::string dump(const OJson& j) {
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// The stored extras as an object: anything that is not a JSON object reads as an empty one.
inline OJson object_or_empty(std::string_view text) {
  if (text.empty()) return OJson::object();
  OJson j = parse(text);
  return j.is_object() ? j : OJson::object();
}

// `base` with the members of `add` set over it (one level deep; new values win).
inline OJson merge_objects(OJson base, const OJson& add) {
  if (!base.is_object()) base = OJson::object();
  if (add.is_object()) {
    for (auto it = add.begin(); it != add.end(); ++it) base[it.key()] = it.value();
  }
  return base;
}

// A string member, or "" when absent or not a string.
inline std::string string_member(const OJson& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace kiv::conversation_json
