#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "common/log.h"
#include "common/secrets.h"
#include "config/available_setting.h"
#include "config/config_json.h"
#include "config/config_loader.h"
#include "config/env_literal.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::captured_log;
using testing_support::mode_of;

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::dir_entries;
using testing_support::read_text;
using testing_support::ScopedEnvironment;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::write_text;

// Runs the scope in another working directory (config-template.json falls back to ./).
class ScopedChdir {
 public:
  explicit ScopedChdir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }

 private:
  fs::path saved_;
};

// A temporary data root whose working directory holds `template_text` as config-template.json
// (nothing when empty), with config.json holding `config_text` (nothing when nullopt).
class LoadFixture {
 public:
  LoadFixture(std::optional<std::string> config_text, const std::string& template_text,
              Environment::Map env = {})
      : root_(std::move(env)), chdir_(cwd_.path()) {
    if (!template_text.empty()) write_text(cwd_.path() / "config-template.json", template_text);
    if (config_text) write_text(config_path(), *config_text);
  }
  fs::path config_path() const { return root_.root() / "config.json"; }
  const fs::path& root() const { return root_.root(); }
  std::vector<std::string> root_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.root())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir cwd_;
  TempDataRoot root_;
  ScopedChdir chdir_;
};

// ---- duplicate keys ------------------------------------------------------------------------

struct DuplicateCase {
  const char* name;
  const char* text;
  const char* expected;
  std::vector<std::vector<std::string>> reported;  // one entry per object with repeats
};
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class DuplicateKeys : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(DuplicateKeys, MergesAndReportsOncePerObject) {
  const auto& c = GetParam();
  std::vector<std::vector<std::string>> reported;
  auto parsed = parse_json_merging_duplicates(
      c.text, [&](const std::vector<std::string>& names) { reported.push_back(names); });
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, json::parse(c.expected));
  EXPECT_EQ(reported, c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Config, DuplicateKeys,
    ::testing::Values(
        DuplicateCase{"objects_merged",
                      R"({"a": {"x": 1}, "a": {"y": 2}})",
                      R"({"a": {"x": 1, "y": 2}})",
                      {{"a"}}},
        DuplicateCase{"later_leaf_wins",
                      R"({"a": {"x": {"p": 1, "q": 1}}, "a": {"x": {"q": 2}}})",
                      R"({"a": {"x": {"p": 1, "q": 2}}})",
                      {{"a"}}},
        DuplicateCase{
            "lists_concatenated", R"({"a": [1], "a": [2, 3]})", R"({"a": [1, 2, 3]})", {{"a"}}},
        DuplicateCase{"scalars_replaced", R"({"a": 1, "a": 2})", R"({"a": 2})", {{"a"}}},
        DuplicateCase{
            "mixed_types_replaced", R"({"a": {"x": 1}, "a": [1]})", R"({"a": [1]})", {{"a"}}},
        DuplicateCase{"nested_object",
                      R"({"o": {"k": 1, "k": 2}, "p": 0})",
                      R"({"o": {"k": 2}, "p": 0})",
                      {{"k"}}},
        DuplicateCase{"inside_list", R"([{"k": [1], "k": [2]}])", R"([{"k": [1, 2]}])", {{"k"}}},
        DuplicateCase{"names_sorted_once",
                      R"({"b": 1, "a": 1, "b": 2, "a": 2, "a": 3})",
                      R"({"a": 3, "b": 2})",
                      {{"a", "b"}}},
        DuplicateCase{"each_object_reported",
                      R"({"o": {"k": 1, "k": 2}, "o": {"j": 1, "j": 2}})",
                      R"({"o": {"k": 2, "j": 2}})",
                      {{"k"}, {"j"}, {"o"}}},
        DuplicateCase{"no_repeats", R"({"a": {"a": 1}})", R"({"a": {"a": 1}})", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigJson, BadJsonIsAnErrorValue) {
  for (const char* text : {"", "{", "not json", R"({"a": 1,})", "[1, 2"}) {
    auto parsed = parse_json_merging_duplicates(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().code, ErrorCode::kInvalidArgument) << text;
    EXPECT_FALSE(parsed.error().message.empty()) << text;
  }
}

TEST(ConfigJson, OrderedParseKeepsDocumentOrder) {
  auto parsed = parse_ordered_json_merging_duplicates(R"({"b": 1, "a": {"y": 1}, "a": {"x": 2}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"b":1,"a":{"y":1,"x":2}})");
}

TEST(ConfigJson, DeepMergeDictsChangesBaseInPlace) {
  json base = {{"a", {{"x", 1}, {"n", {{"p", 1}}}}}, {"b", 1}, {"c", {{"k", 1}}}};
  json incoming = {{"a", {{"y", 2}, {"n", {{"q", 2}}}}}, {"b", {{"z", 1}}}, {"c", 5}, {"d", 4}};
  json& out = deep_merge_dicts(base, incoming);
  EXPECT_EQ(&out, &base);
  EXPECT_EQ(base, json::parse(
                      R"({"a": {"x": 1, "y": 2, "n": {"p": 1, "q": 2}}, "b": {"z": 1}, "c": 5,
                          "d": 4})"));
}

// ---- environment overrides -----------------------------------------------------------------

struct OverrideCase {
  const char* name;
  const char* var;
  const char* value;
  const char* key;
  const char* expected;  // JSON of the stored value; nullptr: the configuration is unchanged
  const char* log_has;   // nullptr: nothing logged
  const char* log_lacks = nullptr;
};
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class EnvironmentOverrides : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(EnvironmentOverrides, StoresLiteralBooleanOrText) {
  const auto& c = GetParam();
  const json before = {{"web_port", 9899},
                       {"temperature", 0.9},
                       {"model", "file-model"},
                       {"Minimax_group_id", "file-group"}};
  json config = before;
  std::string out = captured_log([&] {
    apply_environment_overrides(config, Environment::Map{{c.var, c.value}});
  });
  if (c.expected == nullptr) {
    EXPECT_EQ(config, before);
  } else {
    json want = before;
    want[c.key] = json::parse(c.expected);
    EXPECT_EQ(config, want);
  }
  if (c.log_has == nullptr) {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_NE(out.find(c.log_has), std::string::npos) << out;
  }
  if (c.log_lacks != nullptr) {
    EXPECT_EQ(out.find(c.log_lacks), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Config, EnvironmentOverrides,
    ::testing::Values(
        OverrideCase{"int_key_text_ignored", "WEB_PORT", "abc", "web_port", nullptr,
                     "[INIT] ignoring environment override WEB_PORT: not a int"},
        OverrideCase{"float_key_text_ignored", "TEMPERATURE", "x", "temperature", nullptr,
                     "[INIT] ignoring environment override TEMPERATURE: not a float"},
        OverrideCase{"int_literal", "WEB_PORT", "8080", "web_port", "8080",
                     "[INIT] override config by environ args: WEB_PORT=8080"},
        OverrideCase{"float_literal", "TEMPERATURE", "-0.5", "temperature", "-0.5", "TEMPERATURE"},
        OverrideCase{"any_case_boolean", "Debug", "TRUE", "debug", "true",
                     "[INIT] override config by environ args: Debug=TRUE"},
        OverrideCase{"boolean_on_int_key", "WEB_PORT", "true", "web_port", "true", "WEB_PORT"},
        OverrideCase{"capitalised_literal", "AGENT", "False", "agent", "false", "AGENT"},
        OverrideCase{"quoted_text", "MODEL", "'gpt-5'", "model", R"("gpt-5")", "MODEL"},
        OverrideCase{"double_quoted_text", "MODEL", R"("a b")", "model", R"("a b")", "MODEL"},
        OverrideCase{"plain_text_unchanged", "CHANNEL_TYPE", "feishu,web", "channel_type",
                     R"("feishu,web")", "CHANNEL_TYPE=feishu,web"},
        OverrideCase{"list_literal", "GROUP_CHAT_PREFIX", R"(["@bot", 'hi', 3])",
                     "group_chat_prefix", R"(["@bot", "hi", 3])", "GROUP_CHAT_PREFIX"},
        OverrideCase{"mapping_literal", "REASONING_EFFORT_BY_MODEL", "{'gpt-5': 'low', 'n': [1]}",
                     "reasoning_effort_by_model", R"({"gpt-5": "low", "n": [1]})", "REASONING"},
        OverrideCase{"capitalised_key_unreachable", "MINIMAX_GROUP_ID", "env-group", "", nullptr,
                     nullptr},
        OverrideCase{"unknown_name", "PATH", "/bin", "", nullptr, nullptr},
        OverrideCase{"leading_underscore", "_MODEL", "x", "", nullptr, nullptr},
        OverrideCase{"empty_value", "MODEL", "", "", nullptr, nullptr},
        // The logger's own masking hides a NAME=value pair's value whole.
        OverrideCase{"secret_masked_in_log", "OPEN_AI_API_KEY", "sk-abcdefghijkl",
                     "open_ai_api_key", R"("sk-abcdefghijkl")", "OPEN_AI_API_KEY=***", "abcdefghi"},
        OverrideCase{"password_masked_whole_in_log", "WEB_PASSWORD", "hunter2221", "web_password",
                     R"("hunter2221")", "WEB_PASSWORD=***", "hun"},
        OverrideCase{"proxy_password_masked_in_log", "PROXY", "http://bob:hunter2@10.0.0.1:3128",
                     "proxy", R"("http://bob:hunter2@10.0.0.1:3128")",
                     "PROXY=http://bob:*****@10.0.0.1:3128", "hunter2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvLiteral, RejectsWhatIsNotExactlyOneLiteral) {
  for (const char* text : {"abc", "1 2", "'open", "[1,", "007", "1.2.3", "true", "{'a' 1}", "+"}) {
    EXPECT_FALSE(parse_env_literal(text)) << text;
  }
  EXPECT_EQ(parse_env_literal("None"), json(nullptr));
  EXPECT_EQ(parse_env_literal(" -12 "), json(-12));
  EXPECT_EQ(parse_env_literal("1e3"), json(1000.0));
  EXPECT_EQ(parse_env_literal(R"('it\'s')"), json("it's"));
  std::string deep(1000, '[');  // nesting beyond the depth cap is refused, not a crash
  EXPECT_FALSE(parse_env_literal(deep + std::string(1000, ']')));
}

// ---- legacy sections and chat_fallback -----------------------------------------------------

struct FoldCase {
  const char* name;
  const char* legacy;
  const char* current;
  const char* before;
  const char* after;
  const char* warning;  // nullptr: no warning
};
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class LegacySections : public ::testing::TestWithParam<FoldCase> {};

TEST_P(LegacySections, FoldIntoCurrentName) {
  const auto& c = GetParam();
  json config = json::parse(c.before);
  std::string out = captured_log([&] { fold_legacy_section(config, c.legacy, c.current); });
  EXPECT_EQ(config, json::parse(c.after));
  if (c.warning == nullptr) {
    EXPECT_EQ(out.find("deprecated"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find(c.warning), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Config, LegacySections,
    ::testing::Values(
        FoldCase{"current_entry_wins", "tool", "tools",
                 R"({"tool": {"bash": {"timeout": 5}}, "tools": {"bash": {"timeout": 9, "x": 1}}})",
                 R"({"tools": {"bash": {"timeout": 9, "x": 1}}})", nullptr},
        FoldCase{"missing_entry_moved", "tool", "tools",
                 R"({"tool": {"read": {"a": 1}}, "tools": {"bash": {}}})",
                 R"({"tools": {"bash": {}, "read": {"a": 1}}})",
                 "[INIT] Legacy config key 'tool' is deprecated; merged into 'tools': ['read']. "
                 "Please rename 'tool' to 'tools' in your config.json."},
        FoldCase{"sub_mappings_merged_current_wins", "tool", "tools",
                 R"({"tool": {"bash": {"env": {"A": 1, "B": 1}, "y": 2}},
                     "tools": {"bash": {"env": {"B": 2}}}})",
                 R"({"tools": {"bash": {"env": {"A": 1, "B": 2}, "y": 2}}})", nullptr},
        FoldCase{"non_mapping_entries_kept", "tool", "tools",
                 R"({"tool": {"a": 1}, "tools": {"a": 2}})", R"({"tools": {"a": 2}})", nullptr},
        FoldCase{"current_not_a_mapping", "tool", "tools", R"({"tool": {"a": 1}, "tools": 5})",
                 R"({"tools": {"a": 1}})", "merged into 'tools': ['a']"},
        FoldCase{"empty_legacy_removed", "tool", "tools", R"({"tool": {}})", R"({})", nullptr},
        FoldCase{"non_mapping_legacy_removed", "tool", "tools", R"({"tool": "x", "tools": {}})",
                 R"({"tools": {}})", nullptr},
        FoldCase{"skill_into_skills", "skill", "skills",
                 R"({"skill": {"web-search": {"api_key": "k"}}})",
                 R"({"skills": {"web-search": {"api_key": "k"}}})",
                 "[INIT] Legacy config key 'skill' is deprecated; merged into 'skills': "
                 "['web-search']. Please rename 'skill' to 'skills' in your config.json."}),
    [](const auto& info) { return std::string(info.param.name); });

struct FallbackCase {
  const char* name;
  const char* before;
  const char* after;
  bool warns;
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class ChatFallbackUpgrade : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(ChatFallbackUpgrade, RewritesSingleLinkAsChain) {
  const auto& c = GetParam();
  json config = json::parse(c.before);
  std::string out = captured_log([&] { upgrade_chat_fallback(config); });
  EXPECT_EQ(config, json::parse(c.after));
  EXPECT_EQ(out.find("[INIT] chat_fallback.provider/model is deprecated; migrated into "
                     "chat_fallback.chain. Please rewrite it as a list in config.json.") !=
                std::string::npos,
            c.warns)
      << out;
}

INSTANTIATE_TEST_SUITE_P(
    Config, ChatFallbackUpgrade,
    ::testing::Values(
        FallbackCase{"provider_and_model",
                     R"({"chat_fallback": {"provider": " p ", "model": "m", "max_switches": 2,
                         "enabled": true}})",
                     R"({"chat_fallback": {"enabled": true,
                         "chain": [{"provider": "p", "model": "m"}]}})",
                     true},
        FallbackCase{"model_empty", R"({"chat_fallback": {"provider": "p", "model": ""}})",
                     R"({"chat_fallback": {"chain": []}})", false},
        FallbackCase{"chain_kept", R"({"chat_fallback": {"chain": [{"model": "x"}],
                         "max_switches": 3, "provider": "p"}})",
                     R"({"chat_fallback": {"chain": [{"model": "x"}], "provider": "p"}})", false},
        FallbackCase{"not_a_mapping", R"({"chat_fallback": "x"})", R"({"chat_fallback": "x"})",
                     false},
        FallbackCase{"absent", R"({})", R"({})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- masking -------------------------------------------------------------------------------

struct MaskCase {
  const char* name;
  const char* input;
  const char* masked;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Masking : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masking, MasksCredentialsOnly) {
  const json input = json::parse(GetParam().input);
  const json copy = input;
  EXPECT_EQ(drag_sensitive(input), json::parse(GetParam().masked));
  EXPECT_EQ(input, copy);
}

INSTANTIATE_TEST_SUITE_P(
    Config, Masking,
    ::testing::Values(
        MaskCase{"long_value", R"({"open_ai_api_key": "sk-1234567890"})",
                 R"({"open_ai_api_key": "sk-*****890"})"},
        MaskCase{"nine_characters", R"({"token": "123456789"})", R"({"token": "123*****789"})"},
        MaskCase{"eight_characters", R"({"web_password": "12345678"})",
                 R"({"web_password": "*****"})"},
        MaskCase{"password_whole", R"({"web_password": "hunter2221"})",
                 R"({"web_password": "*****"})"},
        MaskCase{"password_nested_whole", R"({"db": {"Admin_Password": ["abcdefghijk", 3]}})",
                 R"({"db": {"Admin_Password": ["*****", 3]}})"},
        MaskCase{"empty_value", R"({"secret": ""})", R"({"secret": "*****"})"},
        MaskCase{"any_letter_case_and_cookie", R"({"API_KEY": "abc", "claude_api_cookie": "c=1"})",
                 R"({"API_KEY": "*****", "claude_api_cookie": "*****"})"},
        MaskCase{"code_points_not_bytes", R"({"key": "密钥一二三四五六七"})",
                 R"({"key": "密钥一*****五六七"})"},
        MaskCase{"nested_in_lists",
                 R"({"custom_providers": [{"id": "p", "api_key": "abcdefghijk"}]})",
                 R"({"custom_providers": [{"id": "p", "api_key": "abc*****ijk"}]})"},
        MaskCase{"header_map",
                 R"({"mcp_servers": [{"headers": {"Authorization": "Bearer abcdefghijk",
                                                   "Accept": "text/plain"}}]})",
                 R"({"mcp_servers": [{"headers": {"Authorization": "Bea*****ijk",
                                                   "Accept": "text/plain"}}]})"},
        MaskCase{"proxy_user_password", R"({"proxy": "http://user:pa55@1.2.3.4:8080/x"})",
                 R"({"proxy": "http://user:*****@1.2.3.4:8080/x"})"},
        MaskCase{"url_without_password", R"({"open_ai_api_base": "https://api.example.com/v1"})",
                 R"({"open_ai_api_base": "https://api.example.com/v1"})"},
        MaskCase{
            "non_text_untouched_lists_masked",
            R"({"api_key": 12345678901, "token": null, "secret": true, "keys": ["abcdefghijk"]})",
            R"({"api_key": 12345678901, "token": null, "secret": true, "keys": ["abc*****ijk"]})"},
        MaskCase{"query_credentials_scrubbed",
                 R"({"open_ai_api_base": "https://h.example/v1?api_key=abcdef&x=1"})",
                 R"({"open_ai_api_base": "https://h.example/v1?api_key=***&x=1"})"},
        MaskCase{"not_a_mapping", R"(5)", R"(5)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Masking, TextFormIndentedAsciiAndNothingForNonJson) {
  auto masked = drag_sensitive_text(R"({"api_key": "abcdefghijk", "name": "é"})");
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked, "{\n    \"api_key\": \"abc*****ijk\",\n    \"name\": \"\\u00e9\"\n}");
  EXPECT_FALSE(drag_sensitive_text("api_key = abcdefghijk"));
  EXPECT_FALSE(drag_sensitive_text(""));
}

// The configured credentials, top-level or inside a custom provider or an MCP server's
// environment, are masked in any text shown or logged while that configuration is current; a
// change or a new configuration replaces them.
TEST(Masking, CurrentConfigurationsSecretsAreMaskedAnywhere) {
  install_config(std::make_unique<Config>(json::parse(R"({
    "open_ai_api_key": "top-level-key-0001",
    "web_password": "console-pass-0002",
    "custom_providers": [{"id": "p", "api_key": "provider-key-0003", "name": "Provider Name"}],
    "mcp_servers": [{"name": "gh", "env": {"GITHUB_TOKEN": "mcp-env-token-0004"}}]
  })")));
  EXPECT_EQ(scrub_for_display("a top-level-key-0001 b console-pass-0002 c provider-key-0003 d "
                              "mcp-env-token-0004 Provider Name"),
            "a top*****001 b ***** c pro*****003 d mcp*****004 Provider Name");
  conf().set("open_ai_api_key", "changed-key-0005");
  EXPECT_EQ(scrub_for_display("top-level-key-0001 changed-key-0005"),
            "top-level-key-0001 cha*****005");
  install_config(std::make_unique<Config>(json::object()));
  EXPECT_EQ(scrub_for_display("changed-key-0005"), "changed-key-0005");
}

// ---- exports -------------------------------------------------------------------------------

TEST(ConfigExport, FillsUnsetOrEmptyVariablesOnly) {
  Environment env(Environment::Map{{"OPENAI_API_KEY", ""}, {"CLAUDE_API_KEY", "from-shell"}});
  json config = {{"open_ai_api_key", "sk-file"}, {"claude_api_key", "file"},
                 {"gemini_api_key", ""},         {"wechatcomapp_agent_id", 1000002},
                 {"deepseek_api_key", nullptr},  {"zentik_api_base", json::array()},
                 {"mimo_api_key", false},        {"qq_app_id", "q1"}};
  EXPECT_EQ(export_config_to_env(config, env), 3);
  EXPECT_EQ(env.get("OPENAI_API_KEY"), "sk-file");
  EXPECT_EQ(env.get("CLAUDE_API_KEY"), "from-shell");
  EXPECT_EQ(env.get("WECHATCOMAPP_AGENT_ID"), "1000002");
  EXPECT_EQ(env.get("QQ_APP_ID"), "q1");
  for (const char* unset :
       {"GEMINI_API_KEY", "DEEPSEEK_API_KEY", "ZENTIK_API_BASE", "MIMO_API_KEY"}) {
    EXPECT_FALSE(env.contains(unset)) << unset;
  }
  EXPECT_EQ(env.inherited(),
            (Environment::Map{{"OPENAI_API_KEY", ""}, {"CLAUDE_API_KEY", "from-shell"}}));
}

TEST(ConfigExport, SkillVariables) {
  Environment env(Environment::Map{{"SKILL_WEB_SEARCH_REGION", ""}});
  json config = {{"skills",
                  {{"web-search",
                    {{"api_key", "k1"},
                     {"region", "eu"},
                     {"limit", 3},
                     {"safe", true},
                     {"empty", ""},
                     {"nil", nullptr}}},
                   {"not-a-mapping", "x"}}}};
  EXPECT_EQ(export_config_to_env(config, env), 3);
  EXPECT_EQ(env.current(), (Environment::Map{{"SKILL_WEB_SEARCH_API_KEY", "k1"},
                                             {"SKILL_WEB_SEARCH_LIMIT", "3"},
                                             {"SKILL_WEB_SEARCH_REGION", ""},
                                             {"SKILL_WEB_SEARCH_SAFE", "True"}}));
  Environment untouched;
  EXPECT_EQ(export_config_to_env(json{{"skills", json::array({1})}}, untouched), 0);
  EXPECT_TRUE(untouched.current().empty());
}

TEST(ConfigExport, ImageGenerationCustomProvider) {
  constexpr const char* kVar = "SKILL_IMAGE_GENERATION_CUSTOM_PROVIDER";
  ScopedEnvironment scoped({});
  json config = json::parse(R"({
    "skills": {"image-generation": {"provider": "custom:mine"}},
    "custom_providers": [
      {"id": "other", "api_key": "x"},
      {"model": null, "extra": 1, "api_base": "http://h/v1", "api_key": "k", "name": "我的",
       "id": "mine"}
    ]})");
  EXPECT_EQ(sync_image_generation_custom_provider_env(config), 1);
  EXPECT_EQ(process_env().get(kVar),
            R"({"id":"mine","name":"我的","api_key":"k","api_base":"http://h/v1"})");

  json changed = config;
  changed["custom_providers"][1]["api_key"] = "k2";
  EXPECT_EQ(sync_image_generation_custom_provider_env(changed), 0);  // already set, kept
  EXPECT_NE(process_env().get_or_empty(kVar).find("\"k\""), std::string::npos);
  EXPECT_EQ(sync_image_generation_custom_provider_env(changed, true), 1);
  EXPECT_NE(process_env().get_or_empty(kVar).find("\"k2\""), std::string::npos);

  json gone = config;
  gone["skills"]["image-generation"]["provider"] = "custom:missing";
  EXPECT_EQ(sync_image_generation_custom_provider_env(gone), 0);
  EXPECT_TRUE(process_env().contains(kVar));
  EXPECT_EQ(sync_image_generation_custom_provider_env(gone, true), 0);
  EXPECT_FALSE(process_env().contains(kVar));

  for (const char* shape :
       {R"({"skills": {"image-generation": {"provider": "openai"}}})",
        R"({"skills": {"image-generation": "custom:mine"}})", R"({"skills": []})", R"(null)"}) {
    EXPECT_EQ(sync_image_generation_custom_provider_env(json::parse(shape)), 0) << shape;
  }

  // The loader's export writes into the environment it is given, not the process one.
  Environment env;
  EXPECT_EQ(export_config_to_env(config, env), 2);  // with SKILL_IMAGE_GENERATION_PROVIDER
  EXPECT_EQ(env.get("SKILL_IMAGE_GENERATION_PROVIDER"), "custom:mine");
  EXPECT_TRUE(env.contains(kVar));
  EXPECT_FALSE(process_env().contains(kVar));
}

// ---- load_config end to end ----------------------------------------------------------------

constexpr const char* kTemplate = R"({"model": "tmpl-model", "channel_type": "web"})";

TEST(LoadConfig, TemplateFallbackIsReachableFromTheWorkingDirectory) {
  // The tests place config-template.json in the working directory; that only works while no
  // template sits beside the test binary.
  ASSERT_FALSE(fs::exists(get_resource_root() / "config-template.json"));
  LoadFixture f(std::nullopt, kTemplate);
  EXPECT_EQ(get_config_template_path(), fs::path(".") / "config-template.json");
  EXPECT_EQ(read_config_template(), json::parse(kTemplate));
}

TEST(LoadConfig, MissingFileReadsTemplateAndCreatesNothing) {
  LoadFixture f(std::nullopt, kTemplate);
  std::string out = captured_log([] { ASSERT_TRUE(load_config()); });
  EXPECT_NE(out.find("config file not found, falling back to config-template.json"),
            std::string::npos);
  EXPECT_EQ(conf().get_string("model"), "tmpl-model");
  EXPECT_FALSE(conf().contains("agent_permission_mode"));
  EXPECT_FALSE(fs::exists(f.config_path()));
}

TEST(LoadConfig, NeitherFileIsAReadError) {
  LoadFixture f(std::nullopt, "");
  auto loaded = load_config();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find("config-template.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.config_path()));
}

TEST(LoadConfig, ReadsFileMergesDuplicatesAndFoldsLegacyKeys) {
  LoadFixture f(
      "\xEF\xBB\xBF"
      R"({"a": {"x": 1}, "proxy": null, "a": {"y": 2},
                  "tool": {"bash": {"timeout": 5}},
                  "chat_fallback": {"provider": "p", "model": "m"}})",
      kTemplate);
  std::string out = captured_log([] { ASSERT_TRUE(load_config()); });
  EXPECT_NE(out.find("[INIT] config.json has duplicate keys (merged): ['a']"), std::string::npos)
      << out;
  EXPECT_EQ(conf().get("a"), json::parse(R"({"x": 1, "y": 2})"));
  EXPECT_EQ(conf().get("tools"), json::parse(R"({"bash": {"timeout": 5}})"));
  EXPECT_FALSE(conf().contains("tool"));
  EXPECT_EQ(conf().get("chat_fallback"),
            json::parse(R"({"chain": [{"provider": "p", "model": "m"}]})"));
  // A key stored as null reads as null; an absent one as the caller's default.
  EXPECT_EQ(conf().get("proxy"), json(nullptr));
  EXPECT_EQ(conf().get("proxy", "dflt"), json(nullptr));
  EXPECT_EQ(conf().get("web_port", 1), json(1));
  EXPECT_EQ(conf().get("web_port"), std::nullopt);
  EXPECT_NE(out.find("[INIT] System Initialization"), std::string::npos);
  EXPECT_NE(out.find("[INIT] Model: unknown"), std::string::npos);
}

struct BadFileCase {
  const char* name;
  const char* content;
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class LoadConfigBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(LoadConfigBadFile, FailsAndLeavesTheFileAlone) {
  const std::string content = GetParam().content;
  LoadFixture f(content, kTemplate);
  Config* before = &conf();
  auto loaded = load_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, ErrorCode::kInvalidArgument);
  EXPECT_NE(loaded.error().message.find("config.json"), std::string::npos)
      << loaded.error().message;
  EXPECT_EQ(read_text(f.config_path()), content);
  EXPECT_EQ(f.root_entries(), (std::vector<std::string>{"config.json", "home"}));
  EXPECT_EQ(&conf(), before);
}

INSTANTIATE_TEST_SUITE_P(Config, LoadConfigBadFile,
                         ::testing::Values(BadFileCase{"not_json", "model = gpt"},
                                           BadFileCase{"empty", ""},
                                           BadFileCase{"truncated", R"({"model": "gpt)"},
                                           BadFileCase{"array_at_top", R"([{"model": "x"}])"},
                                           BadFileCase{"text_at_top", R"("model")"}),
                         [](const auto& info) { return std::string(info.param.name); });

bool is_quarantine_name(const std::string& name) {
  const std::string prefix = "config.json.corrupted-";
  if (name.rfind(prefix, 0) != 0 || name.size() != prefix.size() + 14) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](unsigned char c) { return std::isdigit(c); });
}

TEST(LoadConfig, DesktopQuarantinesCorruptedFileAndRebuildsFromTemplate) {
  const std::string corrupted = R"({"model": "lost", )";
  LoadFixture f(corrupted, R"({"model": "tmpl", "b": 1, "a": "名字"})", {{"KIV_DESKTOP", "1"}});
  std::string out = captured_log([] { ASSERT_TRUE(load_config()); });
  EXPECT_NE(out.find("[INIT] config.json is corrupted ("), std::string::npos) << out;
  EXPECT_NE(out.find("[INIT] backed up corrupted config to "), std::string::npos) << out;

  std::vector<std::string> quarantined;
  for (const auto& name : f.root_entries()) {
    if (name.find(".corrupted-") != std::string::npos) quarantined.push_back(name);
  }
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_TRUE(is_quarantine_name(quarantined[0])) << quarantined[0];
  EXPECT_EQ(read_text(f.root() / quarantined[0]), corrupted);

  // Fresh file: the template in its own order, 2-space indentation, non-ASCII kept, owner-only.
  EXPECT_EQ(read_text(f.config_path()),
            "{\n  \"model\": \"tmpl\",\n  \"b\": 1,\n  \"a\": \"名字\"\n}");
  EXPECT_EQ(mode_of(f.config_path()), 0600u);
  EXPECT_EQ(conf().get_string("model"), "tmpl");
  EXPECT_FALSE(conf().contains("agent_permission_mode"));  // only for a missing file
}

TEST(LoadConfig, DesktopWithoutFileDefaultsToWorkspaceWriteUnlessOverridden) {
  {
    LoadFixture f(std::nullopt, kTemplate, {{"KIV_DESKTOP", "1"}});
    captured_log([] { ASSERT_TRUE(load_config()); });
    EXPECT_EQ(conf().get_string("agent_permission_mode"), "workspace-write");
    EXPECT_FALSE(fs::exists(f.config_path()));
  }
  {
    LoadFixture f(std::nullopt, kTemplate,
                  {{"KIV_DESKTOP", "1"}, {"AGENT_PERMISSION_MODE", "read-only"}});
    captured_log([] { ASSERT_TRUE(load_config()); });
    EXPECT_EQ(conf().get_string("agent_permission_mode"), "read-only");
  }
}

TEST(LoadConfig, ReloadDoesNotTakeItsOwnExportForAnOverride) {
  LoadFixture f(R"({"zentik_api_key": "a"})", kTemplate);
  captured_log([] { ASSERT_TRUE(load_config()); });
  EXPECT_EQ(process_env().get("ZENTIK_API_KEY"), "a");
  write_text(f.config_path(), R"({"zentik_api_key": "b"})");
  captured_log([] { ASSERT_TRUE(load_config()); });
  EXPECT_EQ(conf().get_string("zentik_api_key"), "b");
}

TEST(LoadConfig, EnvironmentOverrideWinsOverFile) {
  LoadFixture f(R"({"web_port": 1234, "model": "file"})", kTemplate,
                {{"WEB_PORT", "abc"}, {"MODEL", "'env'"}});
  std::string out = captured_log([] { ASSERT_TRUE(load_config()); });
  EXPECT_EQ(conf().get("web_port"), json(1234));
  EXPECT_EQ(conf().get("model"), json("env"));
  EXPECT_NE(out.find("[INIT] ignoring environment override WEB_PORT: not a int"),
            std::string::npos);
}

// ---- typed reads ---------------------------------------------------------------------------

TEST(ConfigRead, TypedConversions) {
  Config c(json::parse(R"({"s": "text", "n": 42, "f": 1.5, "t": true, "z": null,
                          "sn": " 17 ", "yes": "Yes", "off": "off", "one": "1", "zero": 0,
                          "huge": 1e300, "big": 18446744073709551615})"));
  struct {
    const char* key;
    std::string str;
    bool flag;
    int64_t integer;
  } rows[] = {
      {"s", "text", false, -1},
      {"n", "42", true, 42},
      {"f", "1.5", true, 1},
      {"t", "True", true, 1},
      {"z", "", false, -1},
      {"sn", " 17 ", false, 17},
      {"yes", "Yes", true, -1},
      {"off", "off", false, -1},
      {"one", "1", true, 1},
      {"zero", "0", false, 0},
      {"absent", "dflt", false, -1},
      // Out of the integer range: the default, never a wrapped value.
      {"huge", "1e+300", true, -1},
      {"big", "18446744073709551615", true, -1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(c.get_string(r.key, "dflt"), r.str) << r.key;
    EXPECT_EQ(c.get_bool(r.key, false), r.flag) << r.key;
    EXPECT_EQ(c.get_int(r.key, -1), r.integer) << r.key;
  }
  EXPECT_TRUE(c.get_bool("absent", true));
  EXPECT_FALSE(c.get_bool("absent", false));
  EXPECT_DOUBLE_EQ(c.get_double("f", 0), 1.5);
  EXPECT_DOUBLE_EQ(c.get_double("sn", 0), 17);
  EXPECT_DOUBLE_EQ(c.get_double("s", -2), -2);
  EXPECT_EQ(Config(json::array({1})).snapshot()->size(), 0u);  // not an object: empty
}

TEST(ConfigRead, SetAndEraseReplaceOneKeyWhole) {
  Config c(json{{"a", {{"x", 1}}}});
  auto old = c.snapshot();
  c.set("a", json{{"y", 2}});
  c.set("b", 1);
  c.erase("missing");
  c.erase("b");
  EXPECT_EQ(*c.snapshot(), json::parse(R"({"a": {"y": 2}})"));
  EXPECT_EQ(*old, json::parse(R"({"a": {"x": 1}})"));  // a held snapshot never changes
}

TEST(ConfigRead, ConcurrentReadersSeeWholeValues) {
  Config c(json{{"k", {{"n", 0}, {"copies", json::array({0, 0, 0})}, {"pad", ""}}}});
  constexpr int kWrites = 1000;
  constexpr int kReads = 3000;
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        int64_t last = 0;
        for (int i = 0; i < kReads; ++i) {
          json v = c.get("k", json());
          int64_t n = v["n"].get<int64_t>();
          for (const auto& copy : v["copies"]) {
            if (copy.get<int64_t>() != n) ++torn;
          }
          if (v["pad"].get<std::string>().size() != static_cast<size_t>(n % 97)) ++torn;
          if (c.get_int("n_mirror", 0) < 0) ++torn;
          if (n < last) ++backwards;
          last = n;
        }
      });
    }
    for (int n = 1; n <= kWrites; ++n) {
      c.set("k",
            json{{"n", n}, {"copies", json::array({n, n, n})}, {"pad", std::string(n % 97, 'x')}});
      c.set("n_mirror", n);
    }
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(c.get("k")->at("n"), json(kWrites));
}

// ---- per-user data, paths, plugin store ----------------------------------------------------

TEST(UserDatas, SaveLoadRoundTripOwnerOnly) {
  TempDataRoot root;
  const json data = {{"openai_api_key", "sk-u1"}, {"gpt_model", "m"}, {"n", {1, 2}}};
  conf().set_user_data("u1", data);
  captured_log([] { conf().save_user_datas(); });
  const auto file = root.root() / "user_datas";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);

  Config fresh;
  captured_log([&] { fresh.load_user_datas(); });
  EXPECT_EQ(fresh.get_user_data("u1"), data);
  EXPECT_EQ(fresh.get_user_data("nobody"), json::object());
  EXPECT_EQ(fresh.user_datas(), conf().user_datas());
}

TEST(UserDatas, MissingFileKeepsMapCorruptFileEmptiesIt) {
  TempDataRoot root;
  Config c;
  c.set_user_data("u1", {{"k", "v"}});
  captured_log([&] { c.load_user_datas(); });
  EXPECT_EQ(c.get_user_data("u1"), json({{"k", "v"}}));

  write_text(root.root() / "user_datas", "{not json");
  std::string out = captured_log([&] { c.load_user_datas(); });
  EXPECT_NE(out.find("[Config] User datas error: "), std::string::npos) << out;
  EXPECT_EQ(c.user_datas(), json::object());
  // The unreadable file is set aside, so the next save cannot destroy what it held.
  std::vector<std::string> aside;
  for (const auto& name : dir_entries(root.root()))
    if (name.rfind("user_datas.corrupted-", 0) == 0) aside.push_back(name);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(root.root() / aside[0]), "{not json");
}

TEST(UserDatas, AppdataDirSettingIsCreatedUnderTheDataRoot) {
  TempDataRoot root;
  conf().set("appdata_dir", "data");
  conf().set_user_data("u1", {{"k", 1}});
  std::string out = captured_log([] { conf().save_user_datas(); });
  EXPECT_NE(out.find("[INIT] data path not exists, create it: " + (root.root() / "data").string()),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(root.root() / "data" / "user_datas"));
}

TEST(ConfigPaths, WeixinCredentialsPath) {
  TempDataRoot root;
  // KIV_DATA_DIR set: the file lives in the data root.
  EXPECT_EQ(get_weixin_credentials_path(), (root.root() / "weixin_credentials.json").string());
  EXPECT_EQ(get_weixin_credentials_path("w1"),
            (root.root() / "weixin_credentials.w1.json").string());
  {
    ScopedEnvironment home_only({{"HOME", root.home().string()}});
    EXPECT_EQ(get_weixin_credentials_path("w1"),
              (root.home() / ".weixin_kiv_credentials.w1.json").string());
    EXPECT_EQ(get_weixin_credentials_path(),
              (root.home() / ".weixin_kiv_credentials.json").string());
    conf().set("weixin_credentials_path", "~/creds");
    EXPECT_EQ(get_weixin_credentials_path("w1"), (root.home() / "creds.w1.json").string());
    conf().set("weixin_credentials_path", "~/c.txt");
    EXPECT_EQ(get_weixin_credentials_path("w1"), (root.home() / "c.w1.txt").string());
    // An id from outside never leads out of the folder.
    EXPECT_EQ(get_weixin_credentials_path("../../etc/x"),
              (root.home() / "c.______etc_x.txt").string());
  }
}

TEST(ConfigPaths, DataRootAndReadFile) {
  TempDataRoot root;
  EXPECT_EQ(get_data_root(), root.root());
  {
    ScopedEnvironment nested({{"HOME", root.home().string()}, {"KIV_DATA_DIR", "~/d/e"}});
    EXPECT_EQ(get_data_root(), root.home() / "d" / "e");
    EXPECT_TRUE(fs::is_directory(root.home() / "d" / "e"));
  }
  {
    ScopedEnvironment unset({});
    EXPECT_EQ(get_data_root(), get_root());
  }
  auto p = root.root() / "bom.txt";
  write_text(p, "\xEF\xBB\xBFhello\n");
  EXPECT_EQ(read_file(p), "hello\n");
  EXPECT_FALSE(read_file(root.root() / "missing"));
}

TEST(ConfigPaths, BadTemplateReadsAsEmptyWithWarning) {
  LoadFixture f(std::nullopt, "[1]");
  json t;
  std::string out = captured_log([&] { t = read_config_template(); });
  EXPECT_EQ(t, json::object());
  EXPECT_NE(out.find("[Config] failed to read config template: "), std::string::npos);
}

TEST(PluginConfig, StoredUnderLowerCasedName) {
  write_plugin_config({{"MyPlugin", {{"a", 1}}}, {"other", 2}});
  EXPECT_EQ(pconf("myplugin"), json({{"a", 1}}));
  EXPECT_EQ(pconf("MYPLUGIN"), json({{"a", 1}}));
  write_plugin_config({{"myplugin", {{"b", 2}}}});
  EXPECT_EQ(pconf("MyPlugin"), json({{"b", 2}}));
  EXPECT_EQ(pconf("none"), std::nullopt);
}

TEST(AvailableSetting, TableShape) {
  auto rows = available_setting();
  ASSERT_EQ(rows.size(), 238u);
  EXPECT_EQ(rows.front().key, "kiv_lang");
  EXPECT_EQ(rows.back().key, "mcp_tool_retrieval_top_k");
  EXPECT_EQ(find_setting("web_port")->type, SettingType::kInt);
  EXPECT_EQ(find_setting("web_trusted_proxies")->type, SettingType::kList);
  EXPECT_EQ(find_setting("temperature")->type, SettingType::kFloat);
  EXPECT_EQ(setting_default(*find_setting("shutdown_grace_seconds")), json(2));
  EXPECT_EQ(setting_default(*find_setting("web_port")), json(9899));
  EXPECT_EQ(setting_default(*find_setting("web_head_timeout_seconds")), json(20));
  EXPECT_EQ(setting_default(*find_setting("web_body_timeout_seconds")), json(60));
  EXPECT_EQ(setting_default(*find_setting("web_max_connections_per_ip")), json(64));
  EXPECT_NE(find_setting("Minimax_group_id"), nullptr);
  EXPECT_EQ(find_setting("minimax_group_id"), nullptr);
  for (const auto& row : rows) {
    EXPECT_FALSE(setting_default(row).is_discarded()) << row.key;
  }
}

// ---- the log line --------------------------------------------------------------------------

// "[<level>][YYYY-mm-dd HH:MM:SS]<rest>" exactly, digits where the shape says so.
bool is_log_line(std::string_view line, std::string_view level, std::string_view rest) {
  const std::string head = "[" + std::string(level) + "][";
  if (line.substr(0, head.size()) != head) return false;
  line.remove_prefix(head.size());
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd]";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                               : line[i] == kShape[i];
    if (!ok) return false;
  }
  return line.substr(kShape.size()) == rest;
}

// Points the logger back at the process's own outputs when the test ends (declared first, so it
// runs after the test's environment was restored).
struct RestoreLogOutputs {
  ~RestoreLogOutputs() { log::reset_outputs(); }
};

TEST(RunLog, LineFormatInDataRoot) {
  RestoreLogOutputs restore;
  TempDataRoot root;
  log::reset_outputs();
  int line = 0;
  captured_log([&] {
    line = __LINE__ + 1;
    LOG_INFO("[Test] hello {}", "run.log");
  });
  log::flush();
  std::istringstream in(read_text(root.root() / "run.log"));
  std::string found;
  for (std::string l; std::getline(in, l);) {
    if (l.find("[Test] hello run.log") != std::string::npos) found = l;
  }
  EXPECT_TRUE(is_log_line(found, "INFO",
                          "[config_test:" + std::to_string(line) + "] - [Test] hello run.log"))
      << found;
  EXPECT_FALSE(
      is_log_line("[INFO][2026-1-31 09:05:07][config_test:1] - x", "INFO", "[config_test:1] - x"));
}

// Every record passes through the masking on its way to run.log and standard output.
TEST(RunLog, EveryRecordIsMasked) {
  RestoreLogOutputs restore;
  TempDataRoot root;
  log::reset_outputs();
  std::string out = captured_log([] {
    LOG_WARNING("[Test] fetch https://bob:hunter2@h.test/x?api_key=abc123&q=1 failed, token=t0k");
  });
  log::flush();
  const std::string masked = "https://bob:*****@h.test/x?api_key=***&q=1 failed, token=***";
  for (const std::string& text : {out, read_text(root.root() / "run.log")}) {
    EXPECT_NE(text.find(masked), std::string::npos) << text;
    for (const char* leak : {"hunter2", "abc123", "t0k"}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << leak << "\n" << text;
    }
  }
}

TEST(RunLog, UnwritableDataRootLogsToStdoutOnly) {
  RestoreLogOutputs restore;
  TempDir dir;
  auto blocker = dir.write("file", "x");
  ScopedEnvironment env({{"KIV_DATA_DIR", (blocker / "sub").string()}});
  std::string out = captured_log([] {
    log::reset_outputs();
    LOG_WARNING("[Test] still on stdout");
  });
  EXPECT_NE(out.find("][log:0] - [log] file logging disabled (log path not writable): "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[WARNING]"), std::string::npos);
  EXPECT_NE(out.find("[Test] still on stdout"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

// Files holding keys, conversations or tool output are the owner's alone: made so, and closed to
// others when an older version or a person left them open.
TEST(PrivateFiles, KeysAndTheLogAreOwnerOnly) {
  RestoreLogOutputs restore;
  {
    TempDataRoot fresh;
    log::reset_outputs();
    LOG_INFO("[Test] a new log");
    log::flush();
    EXPECT_EQ(mode_of(fresh.root() / "run.log"), 0600u);
  }
  LoadFixture f(R"({"model": "m"})", kTemplate);
  write_text(f.root() / "user_datas", "{}");
  write_text(f.root() / "run.log", "older lines\n");
  for (const char* name : {"config.json", "user_datas", "run.log"})
    ASSERT_EQ(::chmod((f.root() / name).c_str(), 0644), 0) << name;
  const std::string out = captured_log([] {
    log::reset_outputs();
    ASSERT_TRUE(load_config());
  });
  for (const char* name : {"config.json", "user_datas", "run.log"})
    EXPECT_EQ(mode_of(f.root() / name), 0600u) << name;
  EXPECT_NE(out.find("[Config] " + f.config_path().string() +
                     " was readable by others; restricted to 0600"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace kiv
