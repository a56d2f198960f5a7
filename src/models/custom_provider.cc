/*
 * Turns the live configuration into custom-provider lookups. get_custom_providers filters the
 * `custom_providers` list and parse_custom_bot_type splits a bot type. resolve_custom_credentials
 * and resolve_custom_headers combine the two to answer the key, base, model and headers for one
 * type. read_error_body stands apart: it condenses a failed HTTP body into an error record.
 * Nothing is cached, so every call reads conf() anew.
 */
#include "models/custom_provider.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/random.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"
#include "net/client_headers.h"

namespace kiv {
namespace {

using nlohmann::json;

constexpr std::string_view kCustomPrefix = "custom:";
// Upper bound on the body text copied into an error record when the body carries no usable `error`
// member.
constexpr size_t kErrorTextChars = 300;

// A text member, "" when missing or not text.
std::string text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string configured_bot_type() { return conf().get_string("bot_type", ""); }

// Truthiness as the configuration's authors expect of an `error` member.
bool is_empty_value(const json& v) {
  // An `error` of false, 0, "", [] or {} counts as absent here, so read_error_body reports the raw
  // body instead.
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

}  // namespace

std::string generate_provider_id() { return random_hex(8); }

std::vector<json> get_custom_providers() {
  std::vector<json> out;
  auto setting = conf().get("custom_providers");
  // A missing setting, or one that is not a list, gives an empty result rather than an error.
  if (!setting || !setting->is_array()) return out;
  for (const json& entry : *setting) {
    if (!entry.is_object()) continue;
    // Entries lacking a text id are dropped here, so find_provider_by_id can never return them.
    if (text_member(entry, "id").empty()) continue;
    out.push_back(entry);
  }
  return out;
}

std::optional<json> find_provider_by_id(const std::vector<json>& providers, std::string_view id) {
  if (providers.empty() || id.empty()) return std::nullopt;
  for (const json& p : providers)
    if (p.is_object() && text_member(p, "id") == id) return p;
  return std::nullopt;
}

std::pair<bool, std::string> parse_custom_bot_type(std::string_view bot_type) {
  if (bot_type.empty()) return {false, ""};
  if (bot_type == "custom") return {true, ""};
  // The match is case-sensitive, so "Custom:ab" is not custom. "custom:" yields (true, ""), which
  // resolve_custom_credentials treats like plain "custom".
  if (bot_type.substr(0, kCustomPrefix.size()) == kCustomPrefix)
    return {true, std::string(bot_type.substr(kCustomPrefix.size()))};
  return {false, ""};
}

Result<CustomCredentials> resolve_custom_credentials(const std::optional<std::string>& bot_type) {
  // An explicit bot_type wins even when it is empty. "" is not custom, so it answers the OpenAI
  // settings.
  std::string type = bot_type ? *bot_type : configured_bot_type();
  auto [is_custom, provider_id] = parse_custom_bot_type(type);
  if (!is_custom) {
    // The OpenAI key pairs only with the OpenAI base. An empty base becomes absent, meaning
    // OpenAI's own host.
    return CustomCredentials{conf().get_string("open_ai_api_key", ""),
                             non_empty(conf().get_string("open_ai_api_base", "")), std::nullopt};
  }
  if (!provider_id.empty()) {
    auto entry = find_provider_by_id(get_custom_providers(), provider_id);
    if (entry) {
      CustomCredentials creds{text_member(*entry, "api_key"),
                              non_empty(text_member(*entry, "api_base")),
                              non_empty(text_member(*entry, "model"))};
      // A known entry without a base fails here instead of falling back to the legacy fields or to
      // OpenAI's host.
      if (!creds.api_base) {
        return fail(ErrorCode::kInvalidArgument,
                    fmt::format("custom provider '{}' has no api_base configured; its key is "
                                "only sent to its own endpoint",
                                provider_id));
      }
      return creds;
    }
    // Only an unknown id reaches this point, because a found entry has already returned or failed.
    LOG_WARNING(
        "[CUSTOM] provider id '{}' not found in custom_providers, falling back to legacy "
        "fields",
        provider_id);
  }
  CustomCredentials legacy{conf().get_string("custom_api_key", ""),
                           non_empty(conf().get_string("custom_api_base", "")), std::nullopt};
  if (!legacy.api_base) {
    return fail(ErrorCode::kInvalidArgument,
                "custom_api_base is not configured; the custom provider's key is only sent to "
                "its own endpoint");
  }
  return legacy;
}

http::Headers get_provider_headers(const json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("headers");
  if (it == entry.end()) return {};
  return configured_headers(*it);
}

http::Headers resolve_custom_headers(const std::optional<std::string>& bot_type) {
  std::string type = bot_type ? *bot_type : configured_bot_type();
  auto [is_custom, provider_id] = parse_custom_bot_type(type);
  // Plain "custom", "custom:" and non-custom types have no entry to take headers from.
  if (!is_custom || provider_id.empty()) return {};
  auto entry = find_provider_by_id(get_custom_providers(), provider_id);
  if (!entry) return {};
  return get_provider_headers(*entry);
}

json read_error_body(int http_status, std::string_view body) {
  LOG_DEBUG("[HTTP] error response status={} body_bytes={}", http_status, body.size());
  // With allow_exceptions=false, a body that is not JSON comes back discarded instead of throwing.
  json parsed = json::parse(body, nullptr, false);
  json err;
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end()) {
      // An object `error` is answered unchanged, with all its members.
      if (it->is_object()) return *it;
      err = *it;
    }
  }
  json record = json::object();
  // Example: {"error":"quota"} gives {"message":"quota"}. {"error":""} or the text "Bad Gateway"
  // gives a message made of the body's first 300 characters.
  if (!is_empty_value(err)) {
    record["message"] = err;
  } else {
    record["message"] = std::string(utf8::prefix(body, kErrorTextChars));
  }
  return record;
}

}  // namespace kiv
