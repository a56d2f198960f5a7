/*
 * Maps a provider and a model to its reasoning-effort capability by scanning two tables from the
 * top. The first matching row of kCapabilities gives the parameter, the options, the default and
 * thinking_only. The first matching row of kLegacyRemaps rewrites an old global effort before that
 * effort is checked against those options. Each entry point first normalises the provider, trims
 * and lower-cases the model, then calls lookup. validate falls back to the row's default for any
 * value it does not list. resolve_reasoning_effort prefers a per-model setting over the legacy
 * value.
 */
#include "models/reasoning.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/text_util.h"

namespace kiv {
namespace {

bool starts_with_any(std::string_view model, const std::vector<std::string_view>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return model.starts_with(p); });
}

// kPrefix matches a model starting with any listed name, kEqual matches one listed exactly, and
// kAny matches every model of the row's provider.
enum class Match { kPrefix, kEqual, kAny };

// `values` become options whose label equals the value; `models` is read as `match` says and is
// empty for kAny.
struct CapabilityRow {
  std::string_view provider;
  Match match;
  std::vector<std::string_view> models;
  std::string_view param;
  std::vector<std::string_view> values;
  std::string_view default_value;
  bool thinking_only;
};

constexpr std::string_view kEffort = "reasoning_effort";

// Rows are tried from the top; the first match wins.
const CapabilityRow kCapabilities[] = {
    {"deepseek",
     Match::kPrefix,
     {"deepseek-v4", "deepseek-flash"},
     kEffort,
     {"low", "high", "xhigh", "max"},
     "high",
     false},
    {"zhipu", Match::kPrefix, {"glm-5.3"}, kEffort, {"low", "high", "max"}, "max", true},
    {"zhipu", Match::kAny, {}, kEffort, {"low", "medium", "high", "xhigh", "max"}, "high", false},
    {"claude",
     Match::kPrefix,
     {"claude-fable-5-1", "claude-fable-5", "claude-mythos-5", "claude-opus-5", "claude-opus-4-8",
      "claude-opus-4-7", "claude-sonnet-5", "claude-haiku-5"},
     "effort",
     {"low", "medium", "high", "xhigh", "max"},
     "high",
     false},
    {"claude",
     Match::kPrefix,
     {"claude-mythos-preview", "claude-opus-4-6", "claude-sonnet-4-6", "claude-opus-4-5"},
     "effort",
     {"low", "medium", "high", "max"},
     "high",
     false},
    {"dashscope",
     Match::kPrefix,
     {"qwen3.8-max", "qwen3.8-flash"},
     kEffort,
     {"low", "medium", "xhigh"},
     "xhigh",
     false},
    {"dashscope",
     Match::kPrefix,
     {"deepseek-v4", "deepseek-flash"},
     kEffort,
     {"low", "high", "xhigh", "max"},
     "high",
     false},
    {"dashscope", Match::kPrefix, {"glm-5.3"}, kEffort, {"low", "high", "max"}, "max", true},
    {"dashscope",
     Match::kPrefix,
     {"glm-5.2", "glm-5.1", "glm-5"},
     kEffort,
     {"high", "max"},
     "high",
     false},
    {"dashscope", Match::kPrefix, {"kimi/kimi-k3"}, kEffort, {"max"}, "max", false},
    {"minimax",
     Match::kEqual,
     {"minimax-m3.1-flash"},
     kEffort,
     {"low", "medium", "high", "xhigh", "max"},
     "max",
     true},
    {"moonshot", Match::kPrefix, {"kimi-k3"}, kEffort, {"low", "high", "max"}, "max", true},
    {"gemini",
     Match::kPrefix,
     {"gemini-4"},
     "thinking_level",
     {"low", "medium", "high"},
     "medium",
     true},
    {"zentik",
     Match::kPrefix,
     {"deepseek-v4", "deepseek-flash"},
     kEffort,
     {"low", "high", "xhigh", "max"},
     "high",
     false},
    {"zentik", Match::kPrefix, {"glm-5.3"}, kEffort, {"low", "high", "max"}, "max", true},
    {"zentik",
     Match::kPrefix,
     {"glm-"},
     kEffort,
     {"low", "medium", "high", "xhigh", "max"},
     "high",
     false},
    {"zentik", Match::kPrefix, {"kimi-k3"}, kEffort, {"low", "high", "max"}, "max", true},
};

bool row_matches(const CapabilityRow& row, std::string_view provider, std::string_view model) {
  // The provider is compared exactly, so callers pass the normalised id; the model arrives already
  // trimmed and lower-cased.
  if (row.provider != provider) return false;
  switch (row.match) {
    case Match::kAny:
      return true;
    case Match::kEqual:
      return std::find(row.models.begin(), row.models.end(), model) != row.models.end();
    case Match::kPrefix:
      return starts_with_any(model, row.models);
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

struct Remap {
  std::string_view from;
  std::string_view to;
};

struct RemapRow {
  std::string_view provider;
  std::vector<std::string_view> prefixes;
  std::vector<Remap> remaps;
};

// Applied only to the old global effort; the first matching row decides, values it does not list
// stay as they are.
const RemapRow kLegacyRemaps[] = {
    {"dashscope",
     {"qwen3.8-max", "qwen3.8-flash"},
     {{"high", "xhigh"}, {"max", "xhigh"}, {"minimal", "low"}}},
    {"dashscope",
     {"glm-5.2", "glm-5.1", "glm-5"},
     {{"low", "high"}, {"medium", "high"}, {"xhigh", "max"}}},
    {"dashscope",
     {"kimi/kimi-k3"},
     {{"low", "max"}, {"medium", "max"}, {"high", "max"}, {"xhigh", "max"}}},
    {"zentik", {"glm-"}, {{"minimal", "high"}, {"none", "high"}}},
    {"zentik", {"kimi-k3"}, {{"medium", "max"}, {"xhigh", "max"}}},
};

// Only the first row whose provider and prefix match is consulted; break stops there even when the
// row lists nothing for `value`. With dashscope and "qwen3.8-max", "high" becomes "xhigh", which
// is an option there, while "low" passes unchanged. With zentik and "kimi-k3", "medium" becomes
// "max".
std::string legacy_remap(std::string_view provider, std::string_view model, std::string value) {
  for (const auto& row : kLegacyRemaps) {
    if (row.provider != provider || !starts_with_any(model, row.prefixes)) continue;
    for (const auto& r : row.remaps) {
      if (r.from == value) return std::string(r.to);
    }
    break;
  }
  return value;
}

// Matching is exact after trimming: " high " gives "high", but "High" is not an option and yields
// the default.
std::string validate(const ReasoningCapability& cap, std::string_view value) {
  std::string_view v = trim_ascii(value);
  for (const auto& option : cap.options) {
    if (option.value == v) return option.value;
  }
  return cap.default_value;
}

// A configured value in text form; non-text values never name an option, so they read as
// invalid and fall back to the default.
std::string text_form(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  // error_handler_t::replace keeps invalid UTF-8 from throwing; a number such as 3 dumps to "3",
  // which matches no option.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Because rows are tried in order, dashscope with "glm-5.3-x" hits the glm-5.3 row (default "max",
// thinking_only), although the later "glm-5" prefix would also match it. Likewise, zhipu's kAny
// row catches every zhipu model except those starting with "glm-5.3". An unmatched pair returns a
// default-constructed record with supported false.
ReasoningCapability lookup(std::string_view normalized_provider, std::string_view model) {
  for (const auto& row : kCapabilities) {
    if (!row_matches(row, normalized_provider, model)) continue;
    ReasoningCapability cap;
    cap.supported = true;
    cap.param = std::string(row.param);
    cap.default_value = std::string(row.default_value);
    for (auto v : row.values) cap.options.push_back({std::string(v), std::string(v)});
    cap.thinking_only = row.thinking_only;
    return cap;
  }
  return {};
}

}  // namespace

std::string normalize_reasoning_provider(std::string_view provider_id) {
  std::string_view id = trim_ascii(provider_id);
  // Checked on the trimmed id and case-sensitively: "ChatGPT" stays as it is and matches no row.
  if (id.starts_with("custom:")) return "custom";
  if (id == "chatGPT") return "openai";
  if (id == "claudeAPI") return "claude";
  return std::string(id);
}

ReasoningCapability get_reasoning_capability(std::string_view provider_id,
                                             std::string_view model_name) {
  // Lower-casing here is what lets the lower-case table entries match names such as "GLM-5.3".
  return lookup(normalize_reasoning_provider(provider_id), ascii_lower(trim_ascii(model_name)));
}

std::optional<std::string> normalize_reasoning_effort(std::string_view provider_id,
                                                      std::string_view model_name,
                                                      const std::optional<std::string>& value) {
  std::string provider = normalize_reasoning_provider(provider_id);
  std::string model = ascii_lower(trim_ascii(model_name));
  ReasoningCapability cap = lookup(provider, model);
  // An unsupported model gets nullopt before any remap is tried.
  if (!cap.supported) return std::nullopt;
  // A missing value becomes "", which no remap row lists and no option matches, so validate
  // returns the default.
  std::string text(trim_ascii(value.value_or("")));
  return validate(cap, legacy_remap(provider, model, std::move(text)));
}

std::optional<std::string> resolve_reasoning_effort(std::string_view provider_id,
                                                    std::string_view model_name,
                                                    const nlohmann::json& per_model,
                                                    const std::optional<std::string>& legacy) {
  // Kept untouched so that "custom:a" and "custom:b", which both normalise to "custom", still give
  // different keys.
  std::string raw_provider(trim_ascii(provider_id));
  std::string provider = normalize_reasoning_provider(provider_id);
  std::string model = ascii_lower(trim_ascii(model_name));
  ReasoningCapability cap = lookup(provider, model);
  if (!cap.supported) return std::nullopt;

  if (per_model.is_object()) {
    // For provider "custom:a" and model "m", the keys tried are "custom:a:m", then "custom:m",
    // then "m". The first key present wins even when its value is invalid: it gives the default
    // and never falls back to the legacy value.
    for (const std::string& key : {raw_provider + ":" + model, provider + ":" + model, model}) {
      auto it = per_model.find(key);
      if (it != per_model.end()) return validate(cap, text_form(*it));
    }
  }
  // Normalising the already normalised provider and model again leaves them unchanged, so the
  // remap and the lookup see the same pair.
  return normalize_reasoning_effort(provider, model, legacy);
}

nlohmann::ordered_json reasoning_capability_to_json(const ReasoningCapability& capability) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["supported"] = capability.supported;
  if (!capability.supported) {
    // An unsupported record carries no param or default, only an empty options list.
    out["options"] = nlohmann::ordered_json::array();
    return out;
  }
  out["param"] = capability.param;
  out["default"] = capability.default_value;
  // `options` refers to the array stored in `out`, so each push_back fills the answer itself.
  auto& options = out["options"] = nlohmann::ordered_json::array();
  for (const auto& o : capability.options) {
    options.push_back(nlohmann::ordered_json{{"value", o.value}, {"label", o.label}});
  }
  if (capability.thinking_only) out["thinking_only"] = true;
  return out;
}

nlohmann::ordered_json provider_reasoning_metadata(std::string_view provider_id,
                                                   std::string_view model_name) {
  return reasoning_capability_to_json(get_reasoning_capability(provider_id, model_name));
}

}  // namespace kiv
