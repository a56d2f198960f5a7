/*
 * Reads the `subagent` config section into SubagentSettings, and reports the nesting depth of the
 * current run from the run context. Each key is parsed leniently. A key keeps its default when it
 * is absent, null, unreadable or out of range. The two converters accept booleans, numbers, and
 * strings that are wholly numeric apart from whitespace. read_bounded_int adds range checks and
 * warnings on top of the integer converter, while from_config checks timeout_seconds as a real
 * number.
 */
#include "agent/tools/subagent/subagent_settings.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/log.h"
#include "common/runtime_identity.h"
#include "config/config.h"

namespace kiv {

namespace {

using json = nlohmann::json;

// The value of a bounded integer key; nullopt when it cannot be read as one.
std::optional<long long> subagent_int_value(const json& value) {
  // Booleans count as 1 and 0, so `max_depth: true` reads as 1.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Non-finite and huge reals are rejected before the cast, because the cast is undefined for a
    // value that does not fit a long long.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(d);  // int() of a real cuts toward zero
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    try {
      size_t used = 0;
      // stoll skips leading whitespace and throws on no digits or on overflow, and the loop below
      // allows only trailing whitespace. So " 3 " gives 3, while "3x" or "3.5" stops after the 3
      // and gives nullopt.
      const long long n = std::stoll(text, &used);
      while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
      if (used == text.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<double> subagent_real_value(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  // Integer and real JSON numbers both become a double here.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    try {
      size_t used = 0;
      // Same scheme with stod, so "30.5" gives 30.5; stod also reads forms such as "nan", which
      // the caller rejects.
      const double d = std::stod(text, &used);
      while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
      if (used == text.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

void read_bounded_int(const json& section, const char* key, int low, int high, int& out) {
  auto it = section.find(key);
  // Absent and null keys leave `out` untouched with no warning; only a present but bad value
  // warns, naming the value that is kept.
  if (it == section.end() || it->is_null()) return;
  const std::optional<long long> value = subagent_int_value(*it);
  if (!value) {
    LOG_WARNING("[SubAgent] Invalid '{}'; using {}", key, out);
    return;
  }
  if (*value < low || *value > high) {
    LOG_WARNING("[SubAgent] {}={} out of range [{}, {}]; using {}", key, *value, low, high, out);
    return;
  }
  // The range check above keeps the value within int.
  out = static_cast<int>(*value);
}

}  // namespace

SubagentSettings SubagentSettings::from_config() {
  SubagentSettings settings;
  const json section = conf().get("subagent", json(nullptr));
  // Falsy sections (null, false, {}, [] or "") mean defaults without a warning. A non-empty
  // non-object such as `true`, 0 or a list warns below.
  const bool empty = section.is_null() || (section.is_boolean() && !section.get<bool>()) ||
                     (section.is_object() && section.empty()) ||
                     ((section.is_array() || section.is_string()) && section.empty());
  if (empty) return settings;
  if (!section.is_object()) {
    LOG_WARNING("[SubAgent] 'subagent' config must be an object; ignoring");
    return settings;
  }
  if (auto it = section.find("enabled"); it != section.end()) {
    const json& v = *it;
    // `enabled` follows truthiness: false, null, 0, "", [] and {} disable, and any other value
    // enables.
    settings.enabled = v.is_boolean()                    ? v.get<bool>()
                       : v.is_null()                     ? false
                       : v.is_number()                   ? v.get<double>() != 0
                       : v.is_string()                   ? !v.get_ref<const std::string&>().empty()
                       : (v.is_array() || v.is_object()) ? !v.empty()
                                                         : true;
  }
  read_bounded_int(section, "max_depth", 1, 5, settings.max_depth);
  read_bounded_int(section, "max_concurrent", 1, 10, settings.max_concurrent);
  if (auto it = section.find("timeout_seconds"); it != section.end() && !it->is_null()) {
    const std::optional<double> value = subagent_real_value(*it);
    // NaN compares false against both bounds, so it has to be caught here or it would slip through
    // the range test and be stored.
    if (!value || std::isnan(*value)) {
      LOG_WARNING("[SubAgent] Invalid 'timeout_seconds'; using {:.1f}", settings.timeout_seconds);
    } else if (*value < 10.0 || *value > 3600.0) {
      LOG_WARNING("[SubAgent] timeout_seconds={} out of range [10.0, 3600.0]; using {:.1f}", *value,
                  settings.timeout_seconds);
    } else {
      settings.timeout_seconds = *value;
    }
  }
  return settings;
}

// 0 at top level; a run spawned from it sees 1.
int current_depth() { return current_run_context().subagent_depth; }

}  // namespace kiv
