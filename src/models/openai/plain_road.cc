/*
 * Assembles the plain chat road's request pieces and failure values. PlainRequestArgs turns its
 * optional fields into a call time-out and a payload, and leaves out the sampling fields for
 * models that plain_road_drops_sampling names. openai_settings_from_config and
 * configured_rate_limit read the global configuration each time they are called. The PlainFailure
 * constructors mark HTTP and transport failures as classified and everything else as unclassified.
 */
#include "models/openai/plain_road.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "config/config.h"
#include "models/openai/responses_adapter.h"

namespace kiv {

using nlohmann::ordered_json;

std::optional<std::chrono::milliseconds> PlainRequestArgs::call_timeout() const {
  // A set request_timeout wins even when it is zero or negative; the result is then no time-out,
  // not a fall-back to timeout.
  const std::optional<double>& seconds = request_timeout ? request_timeout : timeout;
  // NaN, infinity, zero and negative seconds all give no bound.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  // Capped at 1e9 seconds so the millisecond count fits in int64; for example 2.5 s becomes 2500
  // ms and fractions below a millisecond are cut off.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*seconds, 1e9) * 1000));
}

ordered_json PlainRequestArgs::payload_fields() const {
  ordered_json fields = ordered_json::object();
  fields["model"] = model;
  // Checked here rather than when the arguments are made: a turn may name a model of its own.
  if (!plain_road_drops_sampling(model)) {
    if (temperature) fields["temperature"] = *temperature;
    if (top_p) fields["top_p"] = *top_p;
    if (frequency_penalty) fields["frequency_penalty"] = *frequency_penalty;
    if (presence_penalty) fields["presence_penalty"] = *presence_penalty;
  }
  // A max_tokens that is set is sent even when it is zero.
  if (max_tokens) fields["max_tokens"] = *max_tokens;
  // An empty stop list is left out rather than sent as [].
  if (!stop.empty()) fields["stop"] = stop;
  return fields;
}

OpenAIClientSettings openai_settings_from_config() {
  const Config& config = conf();
  OpenAIClientSettings settings;
  settings.api_key = config.get_string("open_ai_api_key");
  settings.api_base = config.get_string("open_ai_api_base");
  settings.proxy = config.get_string("proxy");
  // Runs last so that configured model time-outs replace the struct's defaults; values that are
  // missing or not positive keep them.
  apply_model_timeouts(settings);
  return settings;
}

bool plain_road_drops_sampling(std::string_view model) {
  return is_gpt5_reasoning_model(model) || is_responses_only_model(model);
}

std::optional<double> configured_rate_limit(std::string_view key) {
  // A missing setting reads as 0.0, which falls into the "absent" case below along with non-finite
  // values.
  const double rate = conf().get_double(key, 0.0);
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return rate;
}

void sleep_for_backoff(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

PlainFailure PlainFailure::from_http(const OpenAIHTTPError& error) {
  // The kind comes from the status and message; an empty message becomes the error's "HTTP
  // {status}: {message}" text.
  OpenAICompatError mapped = wrap_http_error(error);
  return PlainFailure{mapped.kind, false, std::move(mapped.message)};
}

PlainFailure PlainFailure::other(std::string message) {
  // Unclassified failures still carry kAPIError so callers that switch on kind see a defined
  // class.
  return PlainFailure{OpenAIErrorKind::kAPIError, true, std::move(message)};
}

PlainFailure PlainFailure::rate_limited() {
  return PlainFailure{OpenAIErrorKind::kRateLimitError, false,
                      "RateLimitError: rate limit exceeded"};
}

}  // namespace kiv
