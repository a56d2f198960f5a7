// Custom providers: user-defined OpenAI-compatible endpoints kept in the setting
// `custom_providers` (a list of {id, name, api_key, api_base, model?, headers?}) and addressed by
// the bot type "custom:<id>"; plus the single legacy custom provider in the flat settings
// `custom_api_key` / `custom_api_base` (bot type "custom").
//
// Every function reads the live configuration (conf()) at each call and keeps nothing, so an entry
// edited in the console is seen by the next bot built. Safe for concurrent use.
//
// Credentials never cross vendors: a provider's key is only ever paired with that provider's own
// base URL. resolve_custom_credentials answers a complete, self-consistent set or a configuration
// error; callers must not fill a missing piece (an empty base, an empty key) from another
// vendor's settings.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "net/http_client.h"

namespace kiv {

// A new provider id: 8 random lower-case hexadecimal characters.
std::string generate_provider_id();

// The entries of `custom_providers` that are objects with a non-empty text `id`, in stored order;
// empty when the setting is missing or not a list. Malformed parts are skipped, never an error.
std::vector<nlohmann::json> get_custom_providers();

// The first entry whose `id` equals `id`; nullopt when the list or the id is empty or nothing
// matches.
std::optional<nlohmann::json> find_provider_by_id(const std::vector<nlohmann::json>& providers,
                                                  std::string_view id);

// (is custom, provider id): "custom" -> (true, ""), "custom:<id>" -> (true, "<id>") with a
// possibly empty id, anything else (other letter case included) -> (false, "").
std::pair<bool, std::string> parse_custom_bot_type(std::string_view bot_type);

// What a bot of a type must use to reach its endpoint.
struct CustomCredentials {
  std::string api_key;                  // may be empty (then no key is sent)
  std::optional<std::string> api_base;  // absent: the vendor's own default host
  std::optional<std::string> model;     // absent: the caller's default model
  friend bool operator==(const CustomCredentials&, const CustomCredentials&) = default;
};

// The credentials for `bot_type` (absent: the configured `bot_type`):
// - not a custom type: (open_ai_api_key, open_ai_api_base or absent, no model) - the OpenAI
//   key with the OpenAI base, absent meaning OpenAI's own host;
// - "custom:<id>" of a configured entry: that entry's (api_key, api_base, model);
// - "custom:<id>" of an unknown id (warning logged), "custom" and "custom:": the legacy
//   (custom_api_key, custom_api_base, no model).
// A custom type must come with its own base URL: when the chosen provider has none, the answer
// is kInvalidArgument naming the provider, so that its key never goes to OpenAI's public host
// and no OpenAI key goes to the custom endpoint.
[[nodiscard]] Result<CustomCredentials> resolve_custom_credentials(
    const std::optional<std::string>& bot_type = std::nullopt);

// The extra HTTP headers of one provider entry, in stored order: names trimmed, pairs with an
// empty name, a null value or an object/list value skipped, numbers and flags turned into text.
http::Headers get_provider_headers(const nlohmann::json& entry);

// The extra headers for `bot_type` (absent: the configured `bot_type`): only "custom:<id>" with
// a non-empty id has any (those of its entry; an unknown id gives none).
http::Headers resolve_custom_headers(const std::optional<std::string>& bot_type = std::nullopt);

// The error object of a failed HTTP response, as a JSON object; never fails. A body whose
// `error` member is an object answers that object; otherwise {"message": <error member when
// present and not empty, else the first 300 characters of the body>}. A body that is not JSON
// counts as having no `error`. `http_status` is not part of the record (callers keep it in
// their own error record); it is logged at debug level with the body's size.
nlohmann::json read_error_body(int http_status, std::string_view body);

}  // namespace kiv
