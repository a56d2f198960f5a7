#include "config/config_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/utf8.h"
#include "config/available_setting.h"

namespace kiv {

namespace {

// Settings read by the service that the known-key table does not list (sections, and keys
// exported to the environment or read by one part only).
constexpr std::string_view kKnownOutsideTable[] = {
    "channel_instances",
    "conversation_max_age_days",
    "conversation_persistence",
    "memory",
    "project_workspace_root",
    "scheduler_inject_max_per_session",
    "scheduler_inject_to_session",
    "skills",
    "team",
    "terminal_log_level",
    "tool",
    "tools",
    "web_security_ssrf_protection",
    "minimax_api_base",
    "moonshot_api_base",
    "ark_api_base",
    "dashscope_api_base",
    "qq_app_id",
    "qq_app_secret",
};

// Whole numbers that must be at least 1; anything else is replaced by the default where read.
constexpr std::string_view kPositiveWholeNumbers[] = {
    "agent_max_steps",
    "agent_max_context_tokens",
};

// The number of single-character edits that turn `a` into `b`.
size_t config_key_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key closest to `key` when it is a likely misspelling (at most two edits); empty
// otherwise.
std::string closest_known_key(std::string_view key) {
  std::string best;
  size_t best_distance = 3;
  auto consider = [&](std::string_view known) {
    const size_t distance = config_key_distance(key, known);
    if (distance < best_distance) {
      best_distance = distance;
      best = std::string(known);
    }
  };
  for (const SettingRow& row : available_setting()) consider(row.key);
  for (std::string_view known : kKnownOutsideTable) consider(known);
  return best;
}

}  // namespace

bool is_known_setting(std::string_view key) {
  if (find_setting(key) != nullptr) return true;
  return std::find(std::begin(kKnownOutsideTable), std::end(kKnownOutsideTable), key) !=
         std::end(kKnownOutsideTable);
}

std::vector<std::string> config_warnings(const Json& data) {
  std::vector<std::string> warnings;
  if (!data.is_object()) return warnings;
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    // A key starting with "_" is a comment the user left.
    if (key.empty() || key[0] == '_' || is_known_setting(key)) continue;
    const std::string near = closest_known_key(key);
    warnings.push_back(
        near.empty() ? fmt::format("[Config] Unknown setting '{}' in config.json is ignored", key)
                     : fmt::format("[Config] Unknown setting '{}' in config.json is ignored "
                                   "(did you mean '{}'?)",
                                   key, near));
  }
  // Read as the service reads them (a number written as text counts).
  const Config view(data);
  for (std::string_view key : kPositiveWholeNumbers) {
    auto it = data.find(std::string(key));
    if (it == data.end() || it->is_null() || view.get_int(key, 0) >= 1) continue;
    // Only the start of a long value: the warning names the key, it need not repeat a paste.
    constexpr size_t kShownValueLength = 24;
    std::string shown = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (utf8::length(shown) > kShownValueLength)
      shown = std::string(utf8::prefix(shown, kShownValueLength)) + "…";
    warnings.push_back(fmt::format(
        "[Config] {} must be a whole number of at least 1, not {}; the default is used", key,
        shown));
  }
  return warnings;
}

}  // namespace kiv
