/*
 * Tests the custom-provider helpers against a JSON config that each test installs through
 * use_custom_config, and that TearDown resets to an empty object. kProviders mixes usable entries
 * with malformed ones, so the tests can pin which entries are skipped, which duplicate wins and
 * which headers survive. Credential tests check which key and base a bot type resolves to. They
 * also check that a custom type missing its base fails with kInvalidArgument instead of borrowing
 * the OpenAI pair. The last tests cover read_error_body, which turns an HTTP error body into a
 * message object cut to 300 characters.
 */
#include "models/custom_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "config/config.h"

namespace kiv {
namespace {

using nlohmann::json;

// Replaces the global config with one built from data; every helper called afterwards in the test
// reads this config.
void use_custom_config(const json& data) { install_config(std::make_unique<Config>(data)); }

class CustomProviderTest : public ::testing::Test {
 protected:
  // Resets to an empty config so one test's providers and keys cannot reach the next test.
  void TearDown() override { use_custom_config(json::object()); }
};

// Six entries, of which only the first, "nobase00" and the last count as providers. The last entry
// reuses the first entry's id so lookup order can be tested. The first entry's headers mix
// strings, a number, a bool, an object, a list, null, a blank key and a space-padded key.
const json kProviders = json::parse(R"([
  {"id": "a1b2c3d4", "name": "Lab", "api_key": "sk-lab", "api_base": "https://lab.example/v1",
   "model": "lab-large", "headers": {"X-Team": "kiv", "X-Retries": 3, "X-Nested": {"a": 1},
                                      "  ": "blank", "X-Null": null, "X-Flag": true,
                                      " X-Padded ": "v", "X-List": [1]}},
  {"name": "no id", "api_key": "sk-hidden", "api_base": "https://hidden.example"},
  "not an object",
  {"id": "", "api_key": "sk-empty-id"},
  {"id": "nobase00", "api_key": "sk-nobase"},
  {"id": "a1b2c3d4", "api_key": "sk-second", "api_base": "https://second.example"}
])");

// Holds both the legacy custom key and base and the OpenAI pair; the OpenAI base is empty, so the
// "openai" case resolves to no base at all.
json full_config() {
  return json{{"custom_providers", kProviders},
              {"custom_api_key", "sk-legacy"},
              {"custom_api_base", "https://legacy.example/v1"},
              {"open_ai_api_key", "sk-openai"},
              {"open_ai_api_base", ""}};
}

TEST_F(CustomProviderTest, GenerateProviderId) {
  for (int i = 0; i < 20; ++i) {
    std::string id = generate_provider_id();
    ASSERT_EQ(id.size(), 8u);
    // Each id must be exactly eight lowercase hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST_F(CustomProviderTest, ProvidersSkipMalformedEntries) {
  use_custom_config(full_config());
  auto providers = get_custom_providers();
  // The entry without an id, the plain string and the entry with an empty id are dropped. The
  // duplicate "a1b2c3d4" is kept as the third element.
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[0]["id"], "a1b2c3d4");
  EXPECT_EQ(providers[1]["id"], "nobase00");

  // A non-array value and a missing key both give an empty list rather than an error.
  use_custom_config(json{{"custom_providers", "oops"}});
  EXPECT_TRUE(get_custom_providers().empty());
  use_custom_config(json::object());
  EXPECT_TRUE(get_custom_providers().empty());
}

TEST_F(CustomProviderTest, FindProviderById) {
  use_custom_config(full_config());
  auto providers = get_custom_providers();
  auto found = find_provider_by_id(providers, "a1b2c3d4");
  ASSERT_TRUE(found);
  // The duplicate entry with key "sk-second" comes later in the list, so it is never returned.
  EXPECT_EQ((*found)["api_key"], "sk-lab");  // the first match
  EXPECT_FALSE(find_provider_by_id(providers, ""));
  EXPECT_FALSE(find_provider_by_id({}, "a1b2c3d4"));
  EXPECT_FALSE(find_provider_by_id(providers, "ffffffff"));
}

TEST_F(CustomProviderTest, ParseCustomBotType) {
  struct Case {
    const char* type;
    bool custom;
    const char* id;
  };
  // Only the exact lowercase word "custom", or the prefix "custom:", counts as custom, and
  // whatever follows the colon is the id. So "custom:" is custom with an empty id, while "Custom"
  // and "custom-x" are not custom at all.
  const Case cases[] = {
      {"", false, ""},       {"custom", true, ""},
      {"custom:", true, ""}, {"custom:ab12", true, "ab12"},
      {"Custom", false, ""}, {"CUSTOM:ab", false, ""},
      {"openai", false, ""}, {"custom-x", false, ""},
  };
  for (const auto& c : cases) {
    auto [custom, id] = parse_custom_bot_type(c.type);
    EXPECT_EQ(custom, c.custom) << c.type;
    EXPECT_EQ(id, c.id) << c.type;
  }
}

TEST_F(CustomProviderTest, ResolveCredentials) {
  use_custom_config(full_config());
  struct Case {
    std::optional<std::string> type;
    CustomCredentials want;
  };
  // "openai" gives the OpenAI key with no base, because full_config sets open_ai_api_base to the
  // empty string. A known id gives that provider's key, base and model. "custom" and "custom:"
  // fall back to the legacy key and base with no model.
  const Case cases[] = {
      {std::string("openai"), {"sk-openai", std::nullopt, std::nullopt}},
      {std::string("custom:a1b2c3d4"),
       {"sk-lab", std::string("https://lab.example/v1"), std::string("lab-large")}},
      {std::string("custom"), {"sk-legacy", std::string("https://legacy.example/v1"), {}}},
      {std::string("custom:"), {"sk-legacy", std::string("https://legacy.example/v1"), {}}},
      // Unknown id: a warning, then the legacy fields.
      {std::string("custom:ffffffff"), {"sk-legacy", std::string("https://legacy.example/v1"), {}}},
  };
  for (const auto& c : cases) {
    auto got = resolve_custom_credentials(c.type);
    // The streamed message reads got.error(), which gtest evaluates only when the assertion fails,
    // so it never runs on a successful result.
    ASSERT_TRUE(got.has_value()) << *c.type << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << *c.type;
  }
}

// With no argument, resolve_custom_credentials takes the bot type from the config's bot_type
// member.
TEST_F(CustomProviderTest, ResolveCredentialsFromConfiguredBotType) {
  json cfg = full_config();
  cfg["bot_type"] = "custom:a1b2c3d4";
  // A non-empty OpenAI base lets the second half check that the base is passed through for a
  // non-custom type.
  cfg["open_ai_api_base"] = "https://api.openai.example/v1";
  use_custom_config(cfg);
  auto got = resolve_custom_credentials();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->api_key, "sk-lab");

  cfg["bot_type"] = "claudeAPI";  // not custom: the OpenAI pair
  use_custom_config(cfg);
  got = resolve_custom_credentials();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->api_key, "sk-openai");
  EXPECT_EQ(got->api_base, "https://api.openai.example/v1");
}

TEST_F(CustomProviderTest, KeyIsNeverPairedWithAnotherVendorsHost) {
  use_custom_config(full_config());
  // A provider without its own base is a configuration error, not OpenAI's host.
  auto nobase = resolve_custom_credentials(std::string("custom:nobase00"));
  // "nobase00" has a key but no api_base, so resolution fails with kInvalidArgument and the error
  // message names the id.
  ASSERT_FALSE(nobase);
  EXPECT_EQ(nobase.error().code, ErrorCode::kInvalidArgument);
  EXPECT_NE(nobase.error().message.find("nobase00"), std::string::npos);

  json cfg = full_config();
  // With the legacy base removed, the plain "custom" type has no base left and fails in the same
  // way.
  cfg.erase("custom_api_base");
  use_custom_config(cfg);
  auto legacy = resolve_custom_credentials(std::string("custom"));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().code, ErrorCode::kInvalidArgument);
  // Nor does the OpenAI key ever appear in the answer of a custom type.
  auto unknown = resolve_custom_credentials(std::string("custom:ffffffff"));
  // An unknown id falls back to the legacy fields, which now lack a base, so this call fails too.
  EXPECT_FALSE(unknown);
}

TEST_F(CustomProviderTest, ReadsConfigurationAtEveryCall) {
  use_custom_config(full_config());
  ASSERT_EQ(resolve_custom_credentials(std::string("custom"))->api_key, "sk-legacy");
  // The key is changed in place on the installed config, and the next call sees "sk-rotated", so
  // nothing is cached between calls.
  conf().set("custom_api_key", "sk-rotated");
  EXPECT_EQ(resolve_custom_credentials(std::string("custom"))->api_key, "sk-rotated");
}

TEST_F(CustomProviderTest, ProviderHeadersKeepOnlyTextPairs) {
  // Four of the eight headers survive. String values are kept, 3 becomes "3", true becomes "True"
  // and " X-Padded " is trimmed to "X-Padded". The object, list, null and blank-key entries are
  // dropped.
  auto headers = get_provider_headers(kProviders[0]);
  http::Headers want = {
      {"X-Team", "kiv"}, {"X-Retries", "3"}, {"X-Flag", "True"}, {"X-Padded", "v"}};
  // Stored order is JSON object order here (sorted keys); compare as sets.
  std::sort(headers.begin(), headers.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(headers, want);

  auto only_numeric = get_provider_headers(
      json::parse(R"({"headers": {"X-N": 5, "X-O": {"a": 1}, " ": "x", "X-Null": null}})"));
  EXPECT_EQ(only_numeric, (http::Headers{{"X-N", "5"}}));
  // A provider that is not an object, or a headers member that is an array, yields no headers.
  EXPECT_TRUE(get_provider_headers(json("text")).empty());
  EXPECT_TRUE(get_provider_headers(json::parse(R"({"headers": [1]})")).empty());
}

TEST_F(CustomProviderTest, ResolveHeaders) {
  use_custom_config(full_config());
  // Only a known provider id yields headers; the legacy, empty-id, unknown-id and non-custom types
  // all yield an empty list.
  EXPECT_FALSE(resolve_custom_headers(std::string("custom:a1b2c3d4")).empty());
  EXPECT_TRUE(resolve_custom_headers(std::string("custom")).empty());
  EXPECT_TRUE(resolve_custom_headers(std::string("custom:")).empty());
  EXPECT_TRUE(resolve_custom_headers(std::string("custom:ffffffff")).empty());
  EXPECT_TRUE(resolve_custom_headers(std::string("openai")).empty());
}

TEST_F(CustomProviderTest, ReadErrorBody) {
  struct Case {
    const char* name;
    std::string body;
    json want;
  };
  // 400 characters of plain text are expected back cut to the first 300.
  std::string long_text(400, 'x');
  // A string error or an error object is lifted into message, plus code when present. An empty
  // error string, a missing error member, a JSON array and broken JSON all fall back to the raw
  // body text. An empty body gives an empty message.
  const Case cases[] = {
      {"plain text", "Bad Gateway", json{{"message", "Bad Gateway"}}},
      {"long text", long_text, json{{"message", std::string(300, 'x')}}},
      {"error text", R"({"error": "quota exceeded"})", json{{"message", "quota exceeded"}}},
      {"error object", R"({"error": {"message": "m", "code": "c"}})",
       json{{"message", "m"}, {"code", "c"}}},
      {"empty body", "", json{{"message", ""}}},
      {"empty error", R"({"error": ""})", json{{"message", R"({"error": ""})"}}},
      {"no error member", R"({"detail": "x"})", json{{"message", R"({"detail": "x"})"}}},
      {"json list", R"([1,2])", json{{"message", "[1,2]"}}},
      {"truncated json", R"({"error": {"mess)", json{{"message", R"({"error": {"mess)"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error_body(500, c.body), c.want) << c.name;
}

TEST_F(CustomProviderTest, ReadErrorBodyCutsCharactersNotBytes) {
  std::string text;
  // Each "é" is two bytes in UTF-8, so 301 of them are 602 bytes. The expected cut is 300
  // characters, which is 600 bytes, with no character split.
  for (int i = 0; i < 301; ++i) text += "é";
  json got = read_error_body(502, text);
  std::string want;
  for (int i = 0; i < 300; ++i) want += "é";
  EXPECT_EQ(got["message"], want);
}

}  // namespace
}  // namespace kiv
