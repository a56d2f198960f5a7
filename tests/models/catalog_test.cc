/*
 * Tests the per-provider model catalog stored in system/models.json under the workspace. Each
 * provider has overrides (normalised model entries) and a hidden list. save_catalog checks all
 * input before writing, rewrites the file and drops the in-memory cache. The readers (get_catalog,
 * get_hidden, their map forms and resolve_model_meta) serve from the cache or the file. A damaged
 * file reads as empty and is copied aside on the next save. A legacy config key is migrated into
 * the file only when no file exists. The fixture resets the cache around each test, and each test
 * gets its own temporary data root.
 */
#include "models/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::write_text;

// Turns an entry into compact JSON, or an error into "error: <message>", so each case compares a
// single string.
std::string entry_json(const Result<ModelEntry>& e) {
  return e ? model_entry_to_json(*e).dump() : "error: " + e.error().message;
}

// Names are trimmed and required. Capabilities may be a string or a list: each item is trimmed and
// lowercased, unknown names such as foo are dropped, duplicates stay, and an empty result becomes
// ["text"]. Counts may be strings or floats, are truncated, must be positive, and are left out
// when empty or null. An alias is kept only if it differs from the name after trimming, and it is
// cut to 64 characters: 64 three-byte characters make 192 bytes.
TEST(ModelCatalogEntry, Normalisation) {
  const std::string long_alias(70, 'a');
  std::string long_cjk;
  for (int i = 0; i < 70; ++i) long_cjk += "模";
  const struct {
    std::string input;
    std::string expected;  // JSON of the entry, or "error: <text>"
  } cases[] = {
      {R"({"name": " gpt-x ", "capabilities": "Vision"})",
       R"({"name":"gpt-x","capabilities":["vision"]})"},
      {R"({"name": "m", "capabilities": ["foo"]})", R"({"name":"m","capabilities":["text"]})"},
      {R"({"name": "m", "capabilities": ["Text", " VISION ", "foo", "text"]})",
       R"({"name":"m","capabilities":["text","vision","text"]})"},
      {R"({"name": "m", "capabilities": ""})", R"({"name":"m","capabilities":["text"]})"},
      {R"({"name": "m", "capabilities": 5})", "error: capabilities for m must be a list"},
      {R"({"name": "m", "context_window": "128000", "max_output_tokens": 8192.7})",
       R"({"name":"m","capabilities":["text"],"context_window":128000,"max_output_tokens":8192})"},
      {R"({"name": "m", "context_window": "", "max_output_tokens": null})",
       R"({"name":"m","capabilities":["text"]})"},
      {R"({"name": "m", "context_window": "0"})",
       "error: context_window for m must be a positive integer"},
      {R"({"name": "m", "context_window": "-5"})",
       "error: context_window for m must be a positive integer"},
      {R"({"name": "m", "context_window": "abc"})",
       "error: context_window for m must be a positive integer"},
      {R"({"name": "m", "max_output_tokens": [1]})",
       "error: max_output_tokens for m must be a positive integer"},
      {R"({"name": "m", "alias": " m "})", R"({"name":"m","capabilities":["text"]})"},
      {R"({"name": "m", "alias": "Nice"})",
       R"({"name":"m","capabilities":["text"],"alias":"Nice"})"},
      {json{{"name", "m"}, {"alias", long_alias}}.dump(),
       nlohmann::ordered_json{
           {"name", "m"}, {"capabilities", {"text"}}, {"alias", std::string(64, 'a')}}
           .dump()},
      {json{{"name", "m"}, {"alias", long_cjk}}.dump(),
       nlohmann::ordered_json{
           {"name", "m"}, {"capabilities", {"text"}}, {"alias", long_cjk.substr(0, 64 * 3)}}
           .dump()},
      {R"(["m"])", "error: model entry must be an object"},
      {R"({"name": "   "})", "error: model name is required"},
      {R"({"capabilities": ["text"]})", "error: model name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(entry_json(normalize_entry(json::parse(c.input))), c.expected);
  }
}

class ModelCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_model_catalog_cache_for_test(); }
  void TearDown() override { reset_model_catalog_cache_for_test(); }

  // The catalog path under the test's temporary workspace.
  fs::path catalog_file() const { return root_.workspace() / "system" / "models.json"; }
  json file_json() const { return json::parse(read_text(catalog_file())); }

  TempDataRoot root_;
};

// The hidden list is trimmed, blanks are dropped, and repeats go with only the first kept. The one
// name that also has an override is left out, leaving two.
TEST_F(ModelCatalogTest, SaveThenRead) {
  auto saved =
      save_catalog("zhipu", json::parse(R"([{"name": "glm-x", "capabilities": ["vision", "text"],
                                             "context_window": "200000", "alias": "dropped"}])"),
                   json::parse(R"(["glm-old", " glm-old ", "", "glm-x", "glm-4"])"));
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_FALSE((*saved)[0].alias);  // aliases are kept for custom providers only

  ASSERT_TRUE(save_catalog("custom:abc", json::parse(R"([{"name": "m1", "alias": "Model One"}])")));

  // Written with four-space indent. Providers appear in save order, and each entry lists name,
  // capabilities, counts, then alias. A provider with no hidden names still gets an empty list.
  EXPECT_EQ(read_text(catalog_file()), R"({
    "providers": {
        "zhipu": {
            "overrides": [
                {
                    "name": "glm-x",
                    "capabilities": [
                        "vision",
                        "text"
                    ],
                    "context_window": 200000
                }
            ],
            "hidden": [
                "glm-old",
                "glm-4"
            ]
        },
        "custom:abc": {
            "overrides": [
                {
                    "name": "m1",
                    "capabilities": [
                        "text"
                    ],
                    "alias": "Model One"
                }
            ],
            "hidden": []
        }
    }
})");

  auto map = get_catalog_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["custom:abc"][0].alias, "Model One");
  auto hidden = get_hidden_map();
  // The hidden map lists only providers with hidden names, while the catalog map lists both
  // because both have overrides.
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden["zhipu"], (std::vector<std::string>{"glm-old", "glm-4"}));
  EXPECT_EQ(get_catalog("zhipu"), map["zhipu"]);
  EXPECT_EQ(get_hidden("custom:abc"), std::vector<std::string>{});
  EXPECT_TRUE(get_catalog("").empty());
  EXPECT_TRUE(get_catalog("moonshot").empty());
  EXPECT_TRUE(get_hidden("moonshot").empty());

  // Lookup trims the model name but is case sensitive. Only overridden names resolve, and an empty
  // provider or blank model finds nothing.
  auto meta = resolve_model_meta("zhipu", " glm-x ");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->context_window, 200000);
  EXPECT_FALSE(resolve_model_meta("zhipu", "GLM-X"));  // case matters
  EXPECT_FALSE(resolve_model_meta("zhipu", "glm-4"));  // never overridden
  EXPECT_FALSE(resolve_model_meta("", "glm-x"));
  EXPECT_FALSE(resolve_model_meta("zhipu", "  "));
}

// Saving empty overrides and an empty hidden list removes that provider from the file but keeps
// the others.
TEST_F(ModelCatalogTest, EmptySaveRemovesOnlyThatProvider) {
  ASSERT_TRUE(save_catalog("zhipu", json::parse(R"([{"name": "a"}])")));
  ASSERT_TRUE(save_catalog("moonshot", json::array(), json::parse(R"(["kimi-old"])")));
  ASSERT_EQ(get_catalog_map().size(), 1u);  // read once so the cache is filled

  auto cleared = save_catalog("zhipu", json::array(), json::array());
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(file_json(), json::parse(R"({"providers": {"moonshot": {"overrides": [],
                                                         "hidden": ["kimi-old"]}}})"));
  EXPECT_TRUE(get_catalog_map().empty());  // the cache was dropped by the save
  EXPECT_EQ(get_hidden("moonshot"), std::vector<std::string>{"kimi-old"});

  remove_catalog("moonshot");
  EXPECT_EQ(file_json(), json::parse(R"({"providers": {}})"));
  remove_catalog("");  // refused, logged, swallowed
}

// Each case fails with kInvalidArgument, and the file is never created, so every check runs before
// any write. Names are compared for duplicates after trimming.
TEST_F(ModelCatalogTest, RefusedSavesWriteNothing) {
  const struct {
    const char* provider;
    std::string models;
    std::string hidden;
    const char* message;
  } cases[] = {
      {"  ", "[]", "null", "provider id is required"},
      {"zhipu", R"({"name": "a"})", "null", "models must be a list"},
      {"zhipu", "[]", R"("glm-4")", "hidden must be a list"},
      {"zhipu", R"([{"name": "a"}, {"name": " a "}])", "null", "duplicate model name in catalog"},
      {"zhipu", R"([{"name": "a"}, {"name": "b", "context_window": 0}])", "null",
       "context_window for b must be a positive integer"},
      {"zhipu", R"([{"name": "a"}, "b"])", "null", "model entry must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = save_catalog(c.provider, json::parse(c.models), json::parse(c.hidden));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(fs::exists(catalog_file()));
  }
}

// The older layout, where a provider maps straight to a list, is still read. Bad entries are
// dropped one by one. Hidden items become text, null is dropped, and "x" and " x" merge after
// trimming. A provider whose value is not a usable list or object reads as empty and is left out
// of the map.
TEST_F(ModelCatalogTest, ReadsOlderShapesAndDropsBadEntries) {
  write_text(catalog_file(), R"({"version": 1, "providers": {
      "old": [{"name": "a"}, {"name": ""}, "junk", {"name": "b", "context_window": -1}],
      "new": {"overrides": [{"name": "c", "capabilities": "asr"}], "hidden": ["x", " x", 3, null]},
      "odd": {"overrides": "nope", "hidden": {}},
      "bad": 7}})");
  EXPECT_EQ(get_catalog("old").size(), 1u);
  EXPECT_EQ(get_catalog("new")[0].capabilities, std::vector<std::string>{"asr"});
  EXPECT_EQ(get_hidden("new"), (std::vector<std::string>{"x", "3"}));
  auto map = get_catalog_map();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.contains("odd"));

  // A save rewrites the file from the normalised copy and keeps other top-level keys.
  ASSERT_TRUE(save_catalog("bad", json::parse(R"([{"name": "z"}])")));
  json doc = file_json();
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["providers"]["old"], json::parse(R"({"overrides": [{"name": "a",
                                                   "capabilities": ["text"]}], "hidden": []})"));
  EXPECT_EQ(doc["providers"]["odd"], json::parse(R"({"overrides": [], "hidden": []})"));
  EXPECT_EQ(doc["providers"]["bad"]["overrides"][0]["name"], "z");
}

TEST_F(ModelCatalogTest, DamagedFileReadsEmptyAndIsKeptAsideOnSave) {
  // A legacy catalog must not be migrated over an existing (even damaged) file.
  conf().set(std::string(LEGACY_CATALOG_KEY), json::parse(R"({"zhipu": [{"name": "legacy"}]})"));
  const std::string damaged = R"({"providers": {"zhipu": [{"name": "hand-edited"}]},)";
  write_text(catalog_file(), damaged);

  // A file that fails to parse reads as empty, and its presence blocks the legacy migration.
  EXPECT_TRUE(get_catalog_map().empty());
  EXPECT_FALSE(resolve_model_meta("zhipu", "hand-edited"));
  EXPECT_EQ(read_text(catalog_file()), damaged);  // reading never rewrites it
  EXPECT_TRUE(conf().contains(LEGACY_CATALOG_KEY));

  // The save copies the damaged bytes to a models.json.corrupted- file and then writes a fresh
  // catalog holding only the new provider.
  ASSERT_TRUE(save_catalog("moonshot", json::parse(R"([{"name": "k"}])")));
  EXPECT_EQ(get_catalog_map().size(), 1u);
  int copies = 0;
  for (const auto& name : testing_support::dir_entries(catalog_file().parent_path())) {
    if (name.starts_with("models.json.corrupted-")) {
      ++copies;
      EXPECT_EQ(read_text(catalog_file().parent_path() / name), damaged);
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(ModelCatalogTest, NonObjectFileCountsAsDamaged) {
  write_text(catalog_file(), "[1, 2]");
  EXPECT_TRUE(get_catalog_map().empty());
  EXPECT_EQ(read_text(catalog_file()), "[1, 2]");
}

// With no file, the first read migrates the legacy key. Entries are normalised, unusable ones are
// dropped, and providers left empty are omitted. The key is then removed, and config.json is
// rewritten without it while its other keys are kept.
TEST_F(ModelCatalogTest, LegacyConfigIsMigratedOnce) {
  const fs::path config_file = root_.root() / "config.json";
  write_text(config_file, R"({"model": "glm-x", "provider_model_catalog": {"zhipu": []}, "z": 1})");
  conf().set(std::string(LEGACY_CATALOG_KEY), json::parse(R"({
      "zhipu": [{"name": "glm-x", "context_window": "64000"}, {"name": ""}],
      "moonshot": [{"name": ""}],
      "junk": "not a list"})"));

  auto map = get_catalog_map();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["zhipu"][0].context_window, 64000);
  EXPECT_EQ(file_json(), json::parse(R"({"providers": {"zhipu": {"overrides": [{"name": "glm-x",
      "capabilities": ["text"], "context_window": 64000}], "hidden": []}}})"));
  EXPECT_FALSE(conf().contains(LEGACY_CATALOG_KEY));
  EXPECT_EQ(read_text(config_file), "{\n    \"model\": \"glm-x\",\n    \"z\": 1\n}");
}

TEST_F(ModelCatalogTest, LegacyMigrationWithNothingUsableWritesNothing) {
  conf().set(std::string(LEGACY_CATALOG_KEY), json::parse(R"({"zhipu": [{"name": " "}]})"));
  EXPECT_TRUE(get_catalog_map().empty());
  EXPECT_FALSE(fs::exists(catalog_file()));
}

// A dangling symlink reads as absent but cannot be written. The save fails with an error other
// than kInvalidArgument, and the cached catalog stays as it was.
TEST_F(ModelCatalogTest, WriteFailurePropagatesAndKeepsCache) {
  ASSERT_TRUE(save_catalog("zhipu", json::parse(R"([{"name": "a"}])")));
  ASSERT_EQ(get_catalog("zhipu").size(), 1u);
  // A link into a missing folder: the file reads as absent and cannot be written.
  fs::remove(catalog_file());
  fs::create_symlink(root_.root() / "missing" / "models.json", catalog_file());
  auto r = save_catalog("zhipu", json::parse(R"([{"name": "b"}])"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(get_catalog("zhipu")[0].name, "a");
}

// Three reader threads race twenty saves. Each list read must be one whole saved list, never a mix
// of the two.
TEST_F(ModelCatalogTest, ReadersNeverSeeAHalfSavedOverlay) {
  const json two = json::parse(R"([{"name": "a"}, {"name": "b"}])");
  const json three = json::parse(R"([{"name": "x"}, {"name": "y"}, {"name": "z"}])");
  ASSERT_TRUE(save_catalog("zhipu", two));
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto list = get_catalog("zhipu");
        bool whole =
            (list.size() == 2 && list[0].name == "a") || (list.size() == 3 && list[0].name == "x");
        if (!whole) ++bad;
      }
    });
  }
  // Even i saves the three-entry list and odd i the two-entry list.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_catalog("zhipu", i % 2 ? two : three));
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kiv
