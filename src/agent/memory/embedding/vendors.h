// The embedding vendors the factory knows: one row per vendor key, in a fixed order.
//
// The vendor keys are the bot types of the matching model providers. A row's default base URL is
// not written here: it is the table default of the row's base setting (config/available_setting),
// so the hosts live in one place; the Zentik row's root is "https://api.<zentik_domain>".
// Everything here is immutable; safe for concurrent use.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kiv::embedding {

struct EmbeddingVendor {
  std::string_view key;
  std::string_view default_model;  // "" for custom: the entry or embedding_model must name one
  int default_dimensions = 0;
  bool supports_dim_param = true;       // the request body carries "dimensions"
  bool needs_client_truncate = false;   // cut each returned vector to the configured dimension
  bool needs_client_normalize = false;  // scale each returned vector to unit length
  std::string_view query_instruction;   // put before query texts only
  int max_batch_size = 256;             // inputs per request
  std::string_view provider_class;      // "doubao": served by the multimodal client
  std::string_view key_setting;         // "" for custom (the entry's api_key)
  std::string_view base_setting;        // "" for custom (the entry's api_base)
};

inline constexpr std::array<EmbeddingVendor, 6> EMBEDDING_VENDORS = {{
    {"openai", "text-embedding-3-small", 1536, true, false, false, "", 64, "", "open_ai_api_key",
     "open_ai_api_base"},
    {"zentik", "text-embedding-3-small", 1536, true, false, false, "", 64, "", "zentik_api_key",
     "zentik_api_base"},
    {"dashscope", "text-embedding-v4", 1024, true, false, false, "", 10, "", "dashscope_api_key",
     "dashscope_embedding_api_base"},
    {"doubao", "doubao-embedding-vision-251215", 1024, true, false, false, "", 1, "doubao",
     "ark_api_key", "ark_base_url"},
    {"zhipu", "embedding-3", 1024, true, false, false, "", 64, "", "zhipu_ai_api_key",
     "zhipu_ai_api_base"},
    {"custom", "", 1024, false, false, true, "", 64, "", "", ""},
}};

// The row of `key` (exact); nullptr when the table has none.
const EmbeddingVendor* find_embedding_vendor(std::string_view key);

// "['custom', 'dashscope', 'doubao', 'openai', 'zentik', 'zhipu']": the keys sorted, single-quoted,
// bracketed, for error texts.
std::string sorted_vendor_keys_text();

// The row's default base URL: the table default of its base setting ("" for custom). For zentik,
// zentik_api_root() followed by "/v1".
std::string default_base_url(const EmbeddingVendor& vendor);

// The Zentik platform's API root, "https://api." followed by the setting `zentik_domain` (its
// table default when unset or empty); no "/v1".
std::string zentik_api_root();
// The Zentik platform's domain (setting `zentik_domain`), lower case.
std::string zentik_domain();

// OpenAI's public API root with "/v1" (the table default of open_ai_api_base).
std::string openai_public_api_base();

}  // namespace kiv::embedding
