// The model catalog overlay: what the user changed on top of each provider's built-in preset
// model list, shared by all agents of the installation.
//
// The overlay lives in `models.json` in the shared root's `system` folder:
//   {"providers": {"<provider id>": {"overrides": [<entry>...], "hidden": ["<name>"...]}}}
// Overrides are models the user edited or added; hidden names are presets the user removed (kept
// as tombstones so that they do not come back). Untouched presets are not stored, so their
// metadata keeps following the built-in constants. A provider id is a key of the console's
// provider catalogue or "custom:<id>"; for a custom provider the overrides are its whole list.
//
// Reads are served from one in-memory copy of the file, filled at first use and dropped after
// every save; a hand edit of the file is seen after the next save or restart. A missing file is
// filled once from the legacy configuration key `provider_model_catalog` (which is then removed
// from the live configuration and from config.json). An unreadable or damaged file reads as an
// empty overlay with a warning; the next save keeps a copy of it beside the file
// ("models.json.corrupted-<stamp>") before replacing it.
//
// Thread-safety: every function is safe for concurrent use. One re-entrant lock serialises
// filling the cache and the read-modify-write of a save; readers get copies.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

inline constexpr std::string_view LEGACY_CATALOG_KEY = "provider_model_catalog";
inline constexpr std::string_view VALID_CAPABILITIES[] = {"text",      "vision", "video", "image",
                                                          "embedding", "asr",    "tts"};
inline constexpr std::string_view DEFAULT_CAPABILITY = "text";  // DEFAULT_CAPABILITIES: ["text"]
inline constexpr size_t MAX_ALIAS_LENGTH = 64;                  // code points

// One validated model entry of a provider's overlay.
struct ModelEntry {
  std::string name;                       // trimmed, non-empty, unique within the provider
  std::vector<std::string> capabilities;  // from VALID_CAPABILITIES, never empty
  std::optional<int64_t> context_window;  // positive when present
  std::optional<int64_t> max_output_tokens;
  std::optional<std::string> alias;  // custom providers only; differs from name; <= 64 chars

  bool operator==(const ModelEntry&) const = default;
};

// The entry as stored and shown: fields in the order name, capabilities, context_window,
// max_output_tokens, alias; absent optional fields are left out.
nlohmann::ordered_json model_entry_to_json(const ModelEntry& entry);

// Validates one raw entry (as received from the console or read from the file).
// kInvalidArgument with a user-readable text: "model entry must be an object", "model name is
// required", "capabilities for {name} must be a list", "{key} for {name} must be a positive
// integer".
[[nodiscard]] Result<ModelEntry> normalize_entry(const nlohmann::json& raw);

// Provider id -> its override entries / hidden names, for providers that have any.
std::map<std::string, std::vector<ModelEntry>> get_catalog_map();
std::map<std::string, std::vector<std::string>> get_hidden_map();
// One provider's override entries / hidden names; empty for an empty id or an unlisted provider.
std::vector<ModelEntry> get_catalog(std::string_view provider_id);
std::vector<std::string> get_hidden(std::string_view provider_id);

// Replaces one provider's overlay with `models` (a JSON list of raw entries) and `hidden` (a JSON
// list of preset names, or null for none) and answers the normalised entries. Saving no entries
// and no hidden names removes the provider (back to the pure presets).
// Errors: kInvalidArgument with a user-readable text when the input is refused ("provider id is
// required", "models must be a list", "hidden must be a list", "duplicate model name in
// catalog", or an entry's validation text) and nothing is written; the file-system error when
// the file cannot be written (the cached overlay is left as it was).
[[nodiscard]] Result<std::vector<ModelEntry>> save_catalog(std::string_view provider_id,
                                                           const nlohmann::json& models);
[[nodiscard]] Result<std::vector<ModelEntry>> save_catalog(std::string_view provider_id,
                                                           const nlohmann::json& models,
                                                           const nlohmann::json& hidden);

// Drops one provider's overlay. Failures are logged and swallowed.
void remove_catalog(std::string_view provider_id);

// The user's override entry for the model (names compared after trimming, case-sensitive), or
// nullopt when the user never overrode it, so that callers fall back to their built-in constants.
std::optional<ModelEntry> resolve_model_meta(std::string_view provider_id,
                                             std::string_view model_name);

// Drops the in-memory copy so that the next read goes to the file (tests that edit the file).
void reset_model_catalog_cache_for_test();

}  // namespace kiv
