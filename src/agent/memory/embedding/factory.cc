/*
 * Turns the configuration into an embedding provider, or null when memory must run keyword-only.
 * create_default_embedding_provider reads embedding_provider on each call. An empty value leads to
 * the automatic choice, which tries the OpenAI key and then the zentik key. Any other value is
 * looked up in the vendor table, and "custom:<id>" is resolved against custom_providers. Both
 * paths fill an EmbeddingProviderRequest for create_embedding_provider, which picks the Doubao
 * client for rows whose provider_class is doubao and the OpenAI-compatible client otherwise. A
 * shared atomic flag lets only the first provider built in the process log its model.
 */
#include "agent/memory/embedding/factory.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/memory/embedding/provider.h"
#include "agent/memory/embedding/vendors.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/text_util.h"
#include "config/config.h"
#include "net/client_headers.h"

namespace kiv::embedding {

namespace {

using nlohmann::json;

// Both automatic candidates request this model, and the compatibility form falls back to it when a
// request names none. With no dimension, the OpenAI client reads the "small" in this name and
// assumes 1536.
constexpr std::string_view kAutomaticEmbeddingModel = "text-embedding-3-small";
// The prefix is matched after lower-casing, so for " Custom:Team " the id looked up is "team", and
// it must equal an entry's id exactly.
constexpr std::string_view kCustomEntryPrefix = "custom:";

// The once-per-process "model in use" line; a second line logged by a race is harmless.
std::atomic<bool> g_embedding_model_logged{false};

// `value` when it is given and not empty, else `fallback` (empty counts as not given).
std::string given_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

// The setting's text; nullopt when it is absent or not a text.
std::optional<std::string> embedding_text_setting(std::string_view key) {
  // A setting that exists but holds a number or an object is treated the same as a missing one.
  std::optional<Json> value = conf().get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An absent or non-text member answers "", which every caller treats as not configured.
std::string embedding_text_member(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// The `custom_providers` entry whose id is `id`; nullopt when there is none.
std::optional<json> custom_embedding_entry(std::string_view id) {
  const Json list = conf().get("custom_providers", Json::array());
  // An empty id never matches, even an entry whose id is missing.
  if (!list.is_array() || id.empty()) return std::nullopt;
  for (const json& entry : list) {
    // Non-object entries are skipped. When ids are duplicated, the first matching entry wins.
    if (entry.is_object() && embedding_text_member(entry, "id") == id) return entry;
  }
  return std::nullopt;
}

// A configured Zentik base with "/v1": kept when it already ends in "/v1" (a trailing slash
// allowed), else "/v1" after the base without its trailing slashes.
std::string zentik_base_with_version(const std::string& base) {
  std::string_view bare = base;
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  if (bare.ends_with("/v1")) return base;
  return std::string(bare) + "/v1";
}

void log_embedding_model_once(std::string_view provider_key, const EmbeddingProvider& provider) {
  // exchange returns the earlier value, so only the caller that swaps false to true logs. A
  // provider built later with another model is not reported.
  if (g_embedding_model_logged.exchange(true)) return;
  LOG_INFO("[EmbeddingFactory] Embedding model in use: {}/{} (dim={})", provider_key,
           provider.model(), provider.dimensions());
}

// One candidate of the automatic choice: the compatibility form (no dimension) of `vendor` with
// the automatic model; a failure is logged as a warning under `label` and answers null.
std::shared_ptr<EmbeddingProvider> automatic_candidate(std::string_view vendor,
                                                       std::string_view label, std::string api_key,
                                                       std::optional<std::string> api_base,
                                                       std::optional<bool> source_tagged) {
  // dimensions is left unset, which is what sends openai and zentik through the compatibility
  // branch of create_embedding_provider.
  EmbeddingProviderRequest request;
  request.provider = std::string(vendor);
  request.model = std::string(kAutomaticEmbeddingModel);
  request.api_key = std::move(api_key);
  request.api_base = std::move(api_base);
  request.source_tagged = source_tagged;
  auto built = create_embedding_provider(request);
  if (built) return std::move(*built);
  // A failure is only a warning here because the caller may still try the next candidate.
  LOG_WARNING("[EmbeddingFactory] {} embedding failed: {}", label, built.error().message);
  return nullptr;
}

std::shared_ptr<EmbeddingProvider> automatic_embedding_provider() {
  std::shared_ptr<EmbeddingProvider> provider;
  // Names the provider in the model-in-use line. It changes to "zentik" only once a zentik
  // candidate is attempted.
  std::string_view chosen = "openai";
  const std::string openai_key = embedding_text_setting("open_ai_api_key").value_or("");
  // An absent or placeholder OpenAI key skips this candidate silently.
  if (!is_placeholder_api_key(openai_key)) {
    std::optional<std::string> base =
        trimmed(embedding_text_setting("open_ai_api_base").value_or(""));
    if (base->empty()) base.reset();  // OpenAI's public root
    provider = automatic_candidate("openai", "OpenAI", openai_key, std::move(base), std::nullopt);
  }
  // Reached both when the OpenAI key was a placeholder and when building the OpenAI client failed.
  if (!provider) {
    std::string zentik_key = embedding_text_setting("zentik_api_key").value_or("");
    // The setting wins over the environment variable, which is read only when the setting is empty
    // or absent.
    if (zentik_key.empty()) zentik_key = process_env().get_or_empty("ZENTIK_API_KEY");
    if (!is_placeholder_api_key(zentik_key)) {
      std::string base = trimmed(embedding_text_setting("zentik_api_base").value_or(""));
      if (base.empty()) base = zentik_api_root();
      chosen = "zentik";
      // "/v1" is appended to whichever base was chosen, and client-source tagging is forced on
      // regardless of the host.
      provider = automatic_candidate("zentik", "Zentik", zentik_key, base + "/v1", true);
    }
  }
  // When both candidates give null, nothing further is logged and the caller gets null.
  if (provider) log_embedding_model_once(chosen, *provider);
  return provider;
}

std::shared_ptr<EmbeddingProvider> explicit_embedding_provider(const std::string& provider_key) {
  const bool custom_entry = provider_key.starts_with(kCustomEntryPrefix);
  // Every "custom:..." key maps to the single "custom" row. Any other key must equal a row key
  // exactly.
  const EmbeddingVendor* vendor = find_embedding_vendor(custom_entry ? "custom" : provider_key);
  if (vendor == nullptr) {
    LOG_ERROR(
        "[EmbeddingFactory] Unknown embedding_provider '{}'. Supported: {}. Memory will run in "
        "keyword-only mode.",
        provider_key, sorted_vendor_keys_text());
    return nullptr;
  }
  std::optional<json> entry;
  if (custom_entry) entry = custom_embedding_entry(provider_key.substr(kCustomEntryPrefix.size()));

  std::string api_key;
  std::string api_base;
  // A custom provider takes its key and base only from its entry. Without an entry the key stays
  // empty and ends at the missing-key error below.
  if (custom_entry) {
    if (entry) api_key = embedding_text_member(*entry, "api_key");
    api_base = entry ? embedding_text_member(*entry, "api_base") : "";
    if (api_base.empty()) api_base = default_base_url(*vendor);
  } else if (!vendor->key_setting.empty()) {
    api_key = embedding_text_setting(vendor->key_setting).value_or("");
    // Clearing the placeholder makes it report as a missing key rather than fail later in the
    // client's own key check.
    if (is_placeholder_api_key(api_key)) api_key.clear();
    api_base = trimmed(embedding_text_setting(vendor->base_setting).value_or(""));
    if (api_base.empty()) {
      api_base = default_base_url(*vendor);
    } else if (vendor->key == "zentik") {
      api_base = zentik_base_with_version(api_base);
    }
  }
  if (api_key.empty()) {
    LOG_ERROR(
        "[EmbeddingFactory] embedding_provider='{}' is set but its API key is missing. Memory "
        "will run in keyword-only mode.",
        provider_key);
    return nullptr;
  }

  // embedding_model overrides every vendor. Otherwise a custom entry's model is used, which may be
  // empty and is then rejected by create_embedding_provider, or else the row's default.
  std::string model = trimmed(embedding_text_setting("embedding_model").value_or(""));
  if (model.empty()) {
    model = custom_entry ? (entry ? embedding_text_member(*entry, "model") : "")
                         : std::string(vendor->default_model);
  }
  // Only 1..INT32_MAX is taken as is. The 0 default, -5 or 3000000000 all fall back to the row's
  // default_dimensions.
  const int64_t configured_dimensions = conf().get_int("embedding_dimensions", 0);
  EmbeddingProviderRequest request;
  request.provider = std::string(vendor->key);
  request.model = model;
  request.api_key = api_key;
  request.api_base = api_base;
  request.dimensions = configured_dimensions > 0 && configured_dimensions <= INT32_MAX
                           ? static_cast<int>(configured_dimensions)
                           : vendor->default_dimensions;
  // Only custom entries carry headers. configured_headers converts the entry's "headers" value
  // into request headers.
  if (entry && entry->contains("headers")) {
    request.extra_headers = configured_headers((*entry)["headers"]);
  }
  if (vendor->key == "zentik") request.source_tagged = true;

  auto built = create_embedding_provider(request);
  if (!built) {
    LOG_ERROR("[EmbeddingFactory] Failed to init embedding provider '{}/{}': {}", provider_key,
              model, built.error().message);
    return nullptr;
  }
  std::shared_ptr<EmbeddingProvider> provider = std::move(*built);
  // Logged under the configured key, so a custom provider appears as "custom:team/<model>".
  log_embedding_model_once(provider_key, *provider);
  return provider;
}

}  // namespace

Result<std::unique_ptr<EmbeddingProvider>> create_embedding_provider(
    const EmbeddingProviderRequest& request) {
  // The row's provider_class alone decides between the two clients.
  const EmbeddingVendor* vendor = find_embedding_vendor(request.provider);
  if (vendor == nullptr) {
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("Unsupported embedding provider: {}. Supported: {}", request.provider,
                            sorted_vendor_keys_text()));
  }
  // A dimension of 0 or below counts as not given when choosing the value but still counts as
  // present at the branch below. openai with dimensions 0 therefore skips the compatibility form
  // and gets the row default.
  const bool has_dimensions = request.dimensions && *request.dimensions > 0;
  if (vendor->provider_class == "doubao") {
    DoubaoEmbeddingOptions options;
    options.model = given_or(request.model, vendor->default_model);
    options.api_key = request.api_key;
    options.api_base = given_or(request.api_base, default_base_url(*vendor));
    options.extra_headers = request.extra_headers;
    // Doubao defaults to 1024, and DoubaoEmbeddingProvider::create rejects anything other than
    // 1024 or 2048.
    options.dimensions = has_dimensions ? *request.dimensions : 1024;
    auto built = DoubaoEmbeddingProvider::create(std::move(options));
    if (!built) return tl::unexpected(std::move(built.error()));
    return std::unique_ptr<EmbeddingProvider>(std::move(*built));
  }
  OpenAIEmbeddingOptions options;
  options.api_key = request.api_key;
  options.extra_headers = request.extra_headers;
  options.source_tagged = request.source_tagged;
  // The compatibility form leaves dimension, batch size and the vendor flags at the
  // OpenAIEmbeddingOptions defaults.
  if ((vendor->key == "openai" || vendor->key == "zentik") && !request.dimensions) {
    // The compatibility form: everything else keeps the client's defaults.
    options.model = given_or(request.model, kAutomaticEmbeddingModel);
    // An absent or empty base leaves api_base unset, so the client uses its public root.
    if (request.api_base && !request.api_base->empty()) options.api_base = *request.api_base;
  } else {
    options.dimensions = has_dimensions ? *request.dimensions : vendor->default_dimensions;
    options.model = given_or(request.model, vendor->default_model);
    options.api_base = given_or(request.api_base, default_base_url(*vendor));
    // These checks run after the fallbacks, so they fail only when neither the request nor the
    // custom row supplies a base or model.
    if (vendor->key == "custom") {
      if (options.api_base->empty()) {
        return fail(ErrorCode::kInvalidArgument,
                    "Custom embedding provider requires an api_base URL");
      }
      if (options.model.empty()) {
        return fail(ErrorCode::kInvalidArgument, "Custom embedding provider requires a model name");
      }
    }
    options.supports_dim_param = vendor->supports_dim_param;
    options.needs_client_truncate = vendor->needs_client_truncate;
    options.needs_client_normalize = vendor->needs_client_normalize;
    options.query_instruction = std::string(vendor->query_instruction);
    // A row batch size of 0 or less becomes 256.
    options.max_batch_size = vendor->max_batch_size > 0 ? vendor->max_batch_size : 256;
  }
  auto built = OpenAIEmbeddingProvider::create(std::move(options));
  if (!built) return tl::unexpected(std::move(built.error()));
  return std::unique_ptr<EmbeddingProvider>(std::move(*built));
}

std::shared_ptr<EmbeddingProvider> create_default_embedding_provider() {
  // Configuration lookups and client construction may throw. Catching here means callers only ever
  // see a provider or null.
  try {
    const std::optional<std::string> configured = embedding_text_setting("embedding_provider");
    // Case and surrounding white space are ignored, so " OpenAI " selects "openai".
    const std::string provider_key = ascii_lower(trimmed(configured.value_or("")));
    if (provider_key.empty()) return automatic_embedding_provider();
    return explicit_embedding_provider(provider_key);
  } catch (const std::exception& e) {
    LOG_ERROR("[EmbeddingFactory] Embedding provider set-up failed: {}", e.what());
    return nullptr;
  }
}

void register_embedding_provider_factory() {
  // A null pointer is wrapped as a successful Result, so the installed factory never reports an
  // error. Null means keyword-only.
  set_embedding_provider_factory([]() -> Result<std::shared_ptr<EmbeddingProvider>> {
    return create_default_embedding_provider();
  });
}

}  // namespace kiv::embedding
