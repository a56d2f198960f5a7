// Masking of credentials before anything is logged or shown.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// True when a mapping key names a credential: it contains "key", "secret", "token", "password",
// "cookie" or "authorization", in any letter case (so header maps are covered too).
bool is_secret_key(std::string_view key);

// True when a mapping key names a password: it contains "password", in any letter case.
bool is_password_key(std::string_view key);

// A text longer than 8 characters becomes its first 3 characters, "*****" and its last 3;
// a shorter one becomes "*****".
std::string mask_secret(std::string_view value);

// The value of the credential `key` as a log or display may show it: a password
// (is_password_key) is never shown in part and becomes "*****" whatever its length; any other
// value is masked by mask_secret.
std::string mask_secret_of(std::string_view key, std::string_view value);

// The password of every "scheme://user:password@host" in the text replaced by "*****".
std::string mask_url_credentials(std::string_view text);

// The text with the value of every credential parameter ("<name>=<value>", the name in any letter
// case: access_token, refresh_token, api_key, apikey, client_secret, client_id, app_secret,
// app_key, secret, token, password) replaced by "***". A value runs up to the next "&", white
// space, quote, ")" or "]". Names and the rest of the text are kept. For log lines and errors
// that may carry a URL with credentials.
std::string scrub_secrets(std::string_view text);

// Registers the credential values that `source` knows (the configuration's keys and passwords),
// as (key name, value) pairs, replacing what `source` registered before: a reload drops the old
// values. scrub_for_display masks each value wherever it appears (mask_secret_of of its key).
// Values shorter than 8 characters are left out: too short to tell from ordinary words.
void set_secret_values(std::string_view source,
                       const std::vector<std::pair<std::string, std::string>>& values);

// The text with every bare provider key ("sk-" and at least 16 more letters, digits, "-" or "_",
// not inside a longer word) masked by mask_secret.
std::string mask_bare_keys(std::string_view text);

// A failure text as a person may read it in a chat: the registered credential values, bare
// provider keys, credential parameters and URL passwords masked. The logger passes every message
// through it (common/log.h).
std::string scrub_for_display(std::string_view text);

}  // namespace kiv
