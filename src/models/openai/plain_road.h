// Pieces shared by the plain chat road of the OpenAI-wire bots (ChatGPTBot, OpenAIBot): the
// request arguments fixed at construction, the back-off wait between retries, and the failure
// classes that decide whether a failed call is retried.
//
// Pure values and functions; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/openai/openai_http_client.h"

namespace kiv {

class OpenAIHTTPClient;

// The request arguments of a plain-road call; absent fields are not sent.
struct PlainRequestArgs {
  std::string model;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<int64_t> max_tokens;
  std::vector<std::string> stop;
  // Seconds. Never sent: the call's time-out is request_timeout, else timeout.
  std::optional<double> request_timeout;
  std::optional<double> timeout;

  // request_timeout, else timeout; absent when neither is set.
  std::optional<std::chrono::milliseconds> call_timeout() const;
  // The payload fields: model, the sampling fields that are set (none for a model that
  // plain_road_drops_sampling), max_tokens, stop.
  nlohmann::ordered_json payload_fields() const;
};

// A client of OpenAI itself as configured: `open_ai_api_key`, `open_ai_api_base` (empty: the
// default host) and `proxy`.
OpenAIClientSettings openai_settings_from_config();

// Models that accept default sampling only, by the same family rules as the agent road (every
// GPT-5 and o-series model, and the Responses-only ones): their plain-road payload carries no
// temperature, top_p or penalties.
bool plain_road_drops_sampling(std::string_view model);

// The setting `key` read as a per-minute rate for a limiter: absent when it is missing, zero,
// empty or not a number.
std::optional<double> configured_rate_limit(std::string_view key);

// Blocks the calling worker for a back-off; tests install one that records and returns at once.
using BackoffWait = std::function<void(std::chrono::milliseconds)>;
void sleep_for_backoff(std::chrono::milliseconds wait);

// A failed plain-road call: the compatibility class of an HTTP or transport failure, or
// `unclassified` for anything else (a malformed answer, a local failure).
struct PlainFailure {
  OpenAIErrorKind kind = OpenAIErrorKind::kAPIError;
  bool unclassified = false;
  std::string message;

  static PlainFailure from_http(const OpenAIHTTPError& error);
  static PlainFailure other(std::string message);
  // "RateLimitError: rate limit exceeded", refused by the bot's own limiter.
  static PlainFailure rate_limited();
};

}  // namespace kiv
