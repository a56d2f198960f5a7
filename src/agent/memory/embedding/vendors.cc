/*
 * Looks up rows of the vendor table and derives their URLs from the settings table, not from
 * hard-coded hosts. find_embedding_vendor is a linear exact-match scan. default_base_url builds
 * the zentik URL from the configured domain and gives "" to a row without a base setting. Every
 * other row gets its base setting's table default, which is "" when the setting is unknown or not
 * text.
 */
#include "agent/memory/embedding/vendors.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/text_util.h"
#include "config/available_setting.h"
#include "config/config.h"

namespace kiv::embedding {

namespace {

// The table default of a text setting; "" when the setting is unknown or not a text.
std::string vendor_setting_default(std::string_view key) {
  const SettingRow* row = find_setting(key);
  if (row == nullptr) return "";
  const Json value = setting_default(*row);
  return value.is_string() ? value.get<std::string>() : "";
}

}  // namespace

const EmbeddingVendor* find_embedding_vendor(std::string_view key) {
  for (const EmbeddingVendor& vendor : EMBEDDING_VENDORS) {
    if (vendor.key == key) return &vendor;
  }
  return nullptr;
}

std::string sorted_vendor_keys_text() {
  std::vector<std::string_view> keys;
  for (const EmbeddingVendor& vendor : EMBEDDING_VENDORS) keys.push_back(vendor.key);
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + std::string(keys[i]) + "'";
  }
  return out + "]";
}

std::string zentik_domain() {
  std::string domain = ascii_lower(trimmed(conf().get_string("zentik_domain", "")));
  // A setting that is empty or only whitespace falls back to the table default.
  if (domain.empty()) domain = vendor_setting_default("zentik_domain");
  return domain;
}

std::string zentik_api_root() { return "https://api." + zentik_domain(); }

std::string openai_public_api_base() { return vendor_setting_default("open_ai_api_base"); }

std::string default_base_url(const EmbeddingVendor& vendor) {
  // This is checked before base_setting because zentik's URL follows zentik_domain, so the table
  // default of its base setting is never used.
  if (vendor.key == "zentik") return zentik_api_root() + "/v1";
  if (vendor.base_setting.empty()) return "";
  return vendor_setting_default(vendor.base_setting);
}

}  // namespace kiv::embedding
