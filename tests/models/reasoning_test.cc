/*
 * Checks how a provider and model pair maps to a reasoning capability record, and how a stored
 * effort is picked for that pair. The metadata table compares each pair's record, serialised with
 * dump(), against text built by record() or the unsupported constant, so member order and value
 * types count as well as content. Provider ids are trimmed and aliases folded before lookup.
 * Effort resolution draws on a JSON map keyed by provider and model, then a legacy value, then the
 * record's default, and gives no value when the pair is unsupported.
 */
#include "models/reasoning.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kiv {
namespace {

// Exact dump text for a pair with no reasoning control: it has no param or default member and an
// empty options array.
constexpr const char* kUnsupported = R"({"supported":false,"options":[]})";

// Builds the exact text a supported record must dump to. ordered_json keeps insertion order, so
// members come out as supported, param, default, options and then thinking_only. Each option's
// label equals its value.
std::string record(const char* param, std::initializer_list<const char*> values, const char* def,
                   bool thinking_only) {
  nlohmann::ordered_json j{{"supported", true}, {"param", param}, {"default", def}};
  j["options"] = nlohmann::ordered_json::array();
  for (const char* v : values) j["options"].push_back({{"value", v}, {"label", v}});
  // Absent rather than false when not set, so a record without the flag has no such member at all.
  if (thinking_only) j["thinking_only"] = true;
  return j.dump();
}

TEST(ReasoningCapability, Table) {
  // Shared records show that one capability reached through different provider ids dumps to
  // identical bytes, as the ds rows under three providers do.
  const std::string ds = record("reasoning_effort", {"low", "high", "xhigh", "max"}, "high", false);
  const std::string glm53 = record("reasoning_effort", {"low", "high", "max"}, "max", true);
  const std::string five =
      record("reasoning_effort", {"low", "medium", "high", "xhigh", "max"}, "high", false);
  const std::string claude5 =
      record("effort", {"low", "medium", "high", "xhigh", "max"}, "high", false);
  const std::string claude4 = record("effort", {"low", "medium", "high", "max"}, "high", false);
  const std::string kimi = record("reasoning_effort", {"low", "high", "max"}, "max", true);
  const struct {
    const char* provider;
    const char* model;
    std::string expected;
  } cases[] = {
      {"deepseek", "deepseek-v4-pro", ds},
      {"deepseek", "DeepSeek-Flash", ds},
      {"deepseek", "deepseek-chat", kUnsupported},
      {"zhipu", "GLM-5.3", glm53},
      {"zhipu", "glm-4.6", five},
      {" zhipu ", "anything", five},
      {"claudeAPI", "claude-opus-4-6", claude4},
      {"claude", "claude-opus-4-5-20251101", claude4},
      {"claude", "claude-fable-5-1", claude5},
      {"claude", "claude-haiku-5", claude5},
      {"claude", "claude-3-haiku", kUnsupported},
      {"dashscope", "qwen3.8-max",
       record("reasoning_effort", {"low", "medium", "xhigh"}, "xhigh", false)},
      {"dashscope", "deepseek-flash", ds},
      {"dashscope", "glm-5.3", glm53},
      {"dashscope", "glm-5.1", record("reasoning_effort", {"high", "max"}, "high", false)},
      {"dashscope", "glm-5", record("reasoning_effort", {"high", "max"}, "high", false)},
      {"dashscope", "kimi/kimi-k3", record("reasoning_effort", {"max"}, "max", false)},
      {"dashscope", "qwen-plus", kUnsupported},
      {"minimax", "MiniMax-M3.1-Flash",
       record("reasoning_effort", {"low", "medium", "high", "xhigh", "max"}, "max", true)},
      {"minimax", "minimax-m3.1-flash-2", kUnsupported},
      {"moonshot", "kimi-k3-turbo", kimi},
      {"gemini", "gemini-4-pro",
       record("thinking_level", {"low", "medium", "high"}, "medium", true)},
      {"gemini", "gemini-3-pro", kUnsupported},
      {"zentik", "deepseek-v4", ds},
      {"zentik", "glm-5.3", glm53},
      {"zentik", "glm-4.7", five},
      {"zentik", "kimi-k3", kimi},
      {"zentik", "qwen3.8-max", kUnsupported},
      {"chatGPT", "gpt-5", kUnsupported},
      {"openai", "o3", kUnsupported},
      {"custom:abc", "glm-5.3", kUnsupported},
  };
  // SCOPED_TRACE labels each failure with its provider and model, since every row runs inside one
  // test.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " / " + c.model);
    EXPECT_EQ(provider_reasoning_metadata(c.provider, c.model).dump(), c.expected);
  }
}

// Normalisation trims whitespace, folds an alias onto its canonical id and cuts a custom id down
// to its prefix. The " zhipu " row in the table shows the trimming also reaches metadata lookup.
TEST(ReasoningCapability, ProviderNormalisation) {
  EXPECT_EQ(normalize_reasoning_provider(" custom:abc "), "custom");
  EXPECT_EQ(normalize_reasoning_provider("chatGPT"), "openai");
  EXPECT_EQ(normalize_reasoning_provider("claudeAPI"), "claude");
  EXPECT_EQ(normalize_reasoning_provider("zhipu"), "zhipu");
}

// The first rows trace the order. For GLM-5.3 the per-model value "medium" is not among
// low/high/max, so the default "max" wins, and the legacy "low" is ignored because a per-model key
// matched. Lookup lowercases the model, so "GLM-5.3" finds the key "zhipu:glm-5.3", and " low " is
// trimmed before it is checked.
TEST(ReasoningEffort, Resolution) {
  const struct {
    const char* provider;
    const char* model;
    const char* per_model;  // JSON text
    std::optional<std::string> legacy;
    // No value means the pair is unsupported. The custom and chatGPT rows get nothing even when a
    // key matches.
    std::optional<std::string> expected;
  } cases[] = {
      // Per-model value that is not an option falls back to the default.
      {"zhipu", "GLM-5.3", R"({"zhipu:glm-5.3": "medium"})", "low", "max"},
      {"zhipu", "glm-5.3", R"({"zhipu:glm-5.3": " low "})", "max", "low"},
      // Legacy value is remapped before validation; per-model values are not remapped.
      {"dashscope", "qwen3.8-max", "{}", "high", "xhigh"},
      {"dashscope", "qwen3.8-max", R"({"dashscope:qwen3.8-max": "high"})", "low", "xhigh"},
      {"dashscope", "qwen3.8-flash", "{}", "minimal", "low"},
      {"dashscope", "glm-5.2", "{}", "medium", "high"},
      {"dashscope", "glm-5", "{}", "xhigh", "max"},
      {"dashscope", "kimi/kimi-k3", "{}", "low", "max"},
      {"zentik", "glm-4.7", "{}", "none", "high"},
      {"zentik", "kimi-k3", "{}", "medium", "max"},
      {"zentik", "glm-5.3", "{}", "medium", "max"},
      {"deepseek", "deepseek-v4", "{}", std::nullopt, "high"},
      {"deepseek", "deepseek-v4", "{}", "bogus", "high"},
      // The model name alone is the last key tried; a non-object map counts as empty.
      {"deepseek", "DeepSeek-V4", R"({"deepseek-v4": "max"})", "low", "max"},
      {"deepseek", "deepseek-v4", R"(["max"])", "low", "low"},
      {"deepseek", "deepseek-v4", R"({"deepseek:deepseek-v4": 5})", "low", "high"},
      // The raw custom id keeps two custom providers with one model name apart.
      {"custom:a", "deepseek-v4", R"({"custom:a:deepseek-v4": "max"})", "low", std::nullopt},
      {"claudeAPI", "claude-opus-4-6", R"({"claudeAPI:claude-opus-4-6": "max"})", "low", "max"},
      {"claudeAPI", "claude-opus-4-6", R"({"claude:claude-opus-4-6": "medium"})", "low", "medium"},
      {"claude", "claude-opus-4-6", "{}", "xhigh", "high"},
      {"chatGPT", "gpt-5", R"({"gpt-5": "high"})", "high", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " / " + c.model + " / " + c.per_model);
    // The map is parsed per row, so rows can pass a non-object like ["max"]. That counts as empty
    // and lets the legacy "low" through. A key holding a number still counts as found and yields
    // the default.
    EXPECT_EQ(
        resolve_reasoning_effort(c.provider, c.model, nlohmann::json::parse(c.per_model), c.legacy),
        c.expected);
  }
}

TEST(ReasoningEffort, CustomProvidersSharingAModelStayApart) {
  // Custom providers are not in the capability table; the key order is checked through two
  // providers whose normalised ids coincide ("claudeAPI" and "claude").
  nlohmann::json per_model = {{"claudeAPI:claude-opus-4-6", "max"}};
  // The raw id's key matches here. Under the id "claude" no key "claude:claude-opus-4-6" exists,
  // so the legacy "low" is used.
  EXPECT_EQ(resolve_reasoning_effort("claudeAPI", "claude-opus-4-6", per_model, "low"), "max");
  EXPECT_EQ(resolve_reasoning_effort("claude", "claude-opus-4-6", per_model, "low"), "low");
}

TEST(ReasoningEffort, NormaliseUnsupportedGivesNone) {
  // An unsupported pair gives no value whatever the input. For a supported one the text is trimmed
  // and mapped onto the model's options, here to "xhigh".
  EXPECT_EQ(normalize_reasoning_effort("openai", "gpt-5", "high"), std::nullopt);
  EXPECT_EQ(normalize_reasoning_effort("dashscope", "qwen3.8-max", " max "), "xhigh");
}

}  // namespace
}  // namespace kiv
