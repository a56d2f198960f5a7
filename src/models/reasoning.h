// Reasoning capabilities: for a provider and a model, whether the model takes a reasoning-effort
// setting, under which request parameter, with which values and default, and whether reasoning
// can be switched off; and the effort an agent run sends.
//
// Provider ids are normalised before lookup (blanks trimmed; "custom:<id>" -> "custom";
// "chatGPT" -> "openai"; "claudeAPI" -> "claude"), so bot type strings can be passed as provider
// ids. Model names are compared lower-cased and trimmed.
//
// Every function here is pure and safe for concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct ReasoningOption {
  std::string value;
  std::string label;  // equal to value

  bool operator==(const ReasoningOption&) const = default;
};

// The reasoning capability record. Not supported: `supported` false and no options.
struct ReasoningCapability {
  bool supported = false;
  std::string param;          // "reasoning_effort", "effort" or "thinking_level"
  std::string default_value;  // `default`: used when none or an invalid value is configured
  std::vector<ReasoningOption> options;
  bool thinking_only = false;  // reasoning cannot be switched off

  bool operator==(const ReasoningCapability&) const = default;
};

std::string normalize_reasoning_provider(std::string_view provider_id);

ReasoningCapability get_reasoning_capability(std::string_view provider_id,
                                             std::string_view model_name);

// The legacy remap followed by validation (a value that is not an option gives the default);
// nullopt when the model is not supported. A missing value gives the default.
std::optional<std::string> normalize_reasoning_effort(std::string_view provider_id,
                                                      std::string_view model_name,
                                                      const std::optional<std::string>& value);

// The effective effort of a run: the per-model setting (`reasoning_effort_by_model`, an object
// from "<provider id>:<lower-cased model>" or "<lower-cased model>" to an effort; anything but an
// object counts as empty) validated without remap, else the legacy global value through
// normalize_reasoning_effort. The raw provider id is tried before the normalised one, so two
// custom providers that share a model name stay apart. nullopt when the model is not supported.
std::optional<std::string> resolve_reasoning_effort(std::string_view provider_id,
                                                    std::string_view model_name,
                                                    const nlohmann::json& per_model,
                                                    const std::optional<std::string>& legacy);

// The record as the console's clients see it, in the order supported, param, default, options,
// thinking_only (thinking_only only when true); not supported: {"supported": false,
// "options": []}.
nlohmann::ordered_json reasoning_capability_to_json(const ReasoningCapability& capability);

// An independent copy of the capability record as JSON, for embedding in answers.
nlohmann::ordered_json provider_reasoning_metadata(std::string_view provider_id,
                                                   std::string_view model_name);

}  // namespace kiv
