/*
 * Tests the agent registry from its inputs to its process-wide accessor: validating a roster of
 * profiles, turning JSON roster entries into profiles, building a roster from settings, lookups
 * and edits, and the accessor that follows live configuration, a roster file and the home folder.
 * Each parameterized suite pairs an input with the exact error text expected, and an empty
 * expected error means the input must succeed. Lookup and edit tests share the five-agent roster
 * from team(). Tests that touch configuration or files first create a TempDataRoot so that
 * settings, workspace and home point at throwaway folders.
 */
#include "agent/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "agent/team.h"
#include "common/agent_directory.h"
#include "config/config.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

using testing_support::captured_log;

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_text;
using testing_support::ScopedEnvironment;
using testing_support::TempDataRoot;
using testing_support::write_text;

// An absolute path that need not exist; the expected messages spell paths out from it, e.g. kRoot
// / "w" shows up as '/srv/kiv/w'.
const fs::path kRoot = "/srv/kiv";

// Sets only id, workspace and enabled; every other field keeps its default, which is why the
// missing-field-initializer warning is turned off above.
AgentProfile profile(std::string id, fs::path workspace, bool enabled = true) {
  return AgentProfile{.id = std::move(id), .workspace = std::move(workspace), .enabled = enabled};
}

// Keeps the order of the input, so the ordering tests can compare whole id vectors.
std::vector<std::string> ids_of(const std::vector<AgentProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.id);
  return out;
}

// ---- construction ----------------------------------------------------------------------------

struct CreateCase {
  // Also becomes the gtest case name through the naming lambda, so it may only hold letters,
  // digits and underscores.
  const char* name;
  std::vector<AgentProfile> profiles;
  std::string default_id;
  std::string error;  // empty: valid
};
// Makes gtest print a failing case by its name rather than as a byte dump of the struct.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class RegistryCreate : public ::testing::TestWithParam<CreateCase> {};

// A valid case is only checked for success; an invalid one must fail with kInvalidArgument and
// exactly the expected text, so rewording a registry message breaks these cases.
TEST_P(RegistryCreate, EnforcesTheInvariants) {
  const auto& c = GetParam();
  auto reg = AgentRegistry::create(c.profiles, c.default_id, kRoot);
  if (c.error.empty()) {
    // gtest evaluates the streamed message only when the check fails, so error() is read only from
    // a failed result.
    EXPECT_TRUE(reg) << reg.error().message;
    return;
  }
  // ASSERT ends the test here, so the next lines never read error() from a successful result.
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(reg.error().message, c.error);
}

// k64 is the longest id accepted and k65 is one character past the 1-64 limit.
const std::string k64(64, 'a');
const std::string k65(65, 'a');
// The single message that every id-rule failure must produce; the create, entry and config suites
// all share it.
const std::string kBadId = "agent id must be 1-64 URL-safe characters: letters, numbers, _ or -";

// A digit may start an id but '-' or '_' may not. Workspaces are compared after normalising, so
// "/srv/kiv/x/../w/" clashes with kRoot / "w" and the message shows '/srv/kiv/w'. In non_ascii the
// default "x" is not configured, yet the id error is reported, so ids are checked before the
// default is looked up.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryCreate,
    ::testing::Values(CreateCase{"valid",
                                 {profile("default", kRoot), profile("a_b-1", kRoot / "agents/x")},
                                 "default",
                                 ""},
                      CreateCase{"digit_first_and_64_chars",
                                 {profile("0x", kRoot), profile(k64, kRoot / "agents/long")},
                                 "0x",
                                 ""},
                      CreateCase{"empty_id", {profile("", kRoot)}, "", kBadId},
                      CreateCase{"dash_first", {profile("-a", kRoot)}, "-a", kBadId},
                      CreateCase{"underscore_first", {profile("_a", kRoot)}, "_a", kBadId},
                      CreateCase{"too_long", {profile(k65, kRoot)}, k65, kBadId},
                      CreateCase{"slash", {profile("a/b", kRoot)}, "a/b", kBadId},
                      CreateCase{"dot_dot", {profile("..", kRoot)}, "..", kBadId},
                      CreateCase{"non_ascii", {profile("agent\xC3\xA9", kRoot)}, "x", kBadId},
                      CreateCase{"duplicate",
                                 {profile("a", kRoot), profile("a", kRoot / "agents/a")},
                                 "a",
                                 "duplicate agent id: a"},
                      CreateCase{"shared_workspace",
                                 {profile("a", kRoot / "w"), profile("b", kRoot / "w")},
                                 "a",
                                 "agents 'a' and 'b' share workspace '/srv/kiv/w'"},
                      CreateCase{"shared_workspace_other_spelling",
                                 {profile("a", kRoot / "w"), profile("b", "/srv/kiv/x/../w/")},
                                 "a",
                                 "agents 'a' and 'b' share workspace '/srv/kiv/w'"},
                      CreateCase{"relative_workspace",
                                 {profile("a", "kiv")},
                                 "a",
                                 "agent 'a' workspace must be an absolute path"},
                      CreateCase{
                          "empty_roster", {}, "default", "at least one agent profile is required"},
                      CreateCase{"missing_default",
                                 {profile("a", kRoot)},
                                 "default",
                                 "default agent 'default' is not configured"},
                      CreateCase{"disabled_default",
                                 {profile("a", kRoot, false)},
                                 "a",
                                 "default agent 'a' is disabled"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- profiles from roster entries --------------------------------------------------------------

struct EntryCase {
  // Used as the gtest case name, so letters, digits and underscores only.
  const char* name;
  // Parsed with nlohmann::json for each case; a syntax error would throw before from_entry runs.
  const char* entry;  // JSON
  std::string error;  // empty: valid
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class ProfileFromEntry : public ::testing::TestWithParam<EntryCase> {};

// The second argument is a workspace path; entries without a "workspace" key still succeed.
// avatar_before_workspace fails on the avatar even though its workspace is invalid too, which pins
// down the order in which fields are checked.
TEST_P(ProfileFromEntry, ChecksInOrder) {
  const auto& c = GetParam();
  auto p = AgentProfile::from_entry(json::parse(c.entry), kRoot / "agents/x");
  if (c.error.empty()) {
    EXPECT_TRUE(p) << p.error().message;
    return;
  }
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(p.error().message, c.error);
}

// A null description, model, avatar or skills counts as absent, but a null name or workspace is an
// error. A missing or non-string id gives the shared id message, and the workspace messages are
// the only ones that leave out the agent id.
INSTANTIATE_TEST_SUITE_P(
    Registry, ProfileFromEntry,
    ::testing::Values(EntryCase{"minimal", R"({"id": "x"})", ""},
                      EntryCase{"nulls_are_absent",
                                R"({"id": "x", "description": null, "model": null, "avatar": null,
                      "skills": null})",
                                ""},
                      EntryCase{"id_not_text", R"({"id": 7})", kBadId},
                      EntryCase{"id_missing", R"({"name": "x"})", kBadId},
                      EntryCase{"name_null", R"({"id": "x", "name": null})",
                                "agent 'x' name must be a non-empty string"},
                      EntryCase{"name_blank", R"({"id": "x", "name": "  "})",
                                "agent 'x' name must be a non-empty string"},
                      EntryCase{"enabled_text", R"({"id": "x", "enabled": "yes"})",
                                "agent 'x' enabled must be a boolean"},
                      EntryCase{"description_number", R"({"id": "x", "description": 1})",
                                "agent 'x' description must be a string"},
                      EntryCase{"model_blank", R"({"id": "x", "model": " "})",
                                "agent 'x' model must be a non-empty string when set"},
                      EntryCase{"bot_type_number", R"({"id": "x", "bot_type": 3})",
                                "agent 'x' bot_type must be a non-empty string when set"},
                      EntryCase{"avatar_before_workspace",
                                R"({"id": "x", "avatar": 1, "workspace": ""})",
                                "agent 'x' avatar must be a string"},
                      EntryCase{"workspace_empty", R"({"id": "x", "workspace": ""})",
                                "agent workspace must be a non-empty string"},
                      EntryCase{"workspace_null", R"({"id": "x", "workspace": null})",
                                "agent workspace must be a non-empty string"},
                      EntryCase{"skills_not_list", R"({"id": "x", "skills": "a"})",
                                "agent 'x' skills must be a list of strings when set"},
                      EntryCase{"knowledge_mixed", R"({"id": "x", "knowledge": ["a", 1]})",
                                "agent 'x' knowledge must be a list of strings when set"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Registry, ProfileCleaningAndMapping) {
  TempDataRoot root;
  // A real folder and a link to it, so the test can see whether links in the workspace path are
  // resolved.
  fs::create_directories(root.root() / "real");
  fs::create_directory_symlink(root.root() / "real", root.root() / "link");
  // The link path is spliced into the JSON text with a trailing slash; "ops" under the link does
  // not exist, yet the expected path still runs through "real".
  auto p = AgentProfile::from_entry(json::parse(R"({
      "id": "ops", "name": " Ops ", "description": "  ", "avatar": " image ",
      "workspace": ")" + (root.root() / "link" / "ops").string() +
                                                R"(/", "skills": [" a", "b", "", "a "],
      "knowledge": [], "unknown": 1})"),
                                    kRoot);
  ASSERT_TRUE(p) << p.error().message;
  // Name and avatar are trimmed, and the unknown key is ignored rather than rejected.
  EXPECT_EQ(p->name, "Ops");
  EXPECT_EQ(p->description, "");  // blank becomes absent
  EXPECT_EQ(p->avatar, "image");
  EXPECT_EQ(p->workspace, root.root() / "real" / "ops");  // links resolved, no trailing slash
  // Skills are trimmed, blank ones are dropped and repeats are removed in first-seen order: [" a",
  // "b", "", "a "] becomes ["a", "b"].
  EXPECT_EQ(p->skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->knowledge, std::vector<std::string>{});  // explicit none, not absent
  // The dictionary leaves out the absent description and model, yet keeps the empty knowledge
  // list.
  EXPECT_EQ(p->to_dict().dump(),
            R"({"id":"ops","name":"Ops","workspace":")" + (root.root() / "real" / "ops").string() +
                R"(","enabled":true,"avatar":"image","skills":["a","b"],"knowledge":[]})");

  // "~/w" expands to the home folder that TempDataRoot provides; with no name the name falls back
  // to the id, and absent avatar, skills and knowledge are left out of the dictionary.
  auto home = AgentProfile::from_entry(json::parse(R"({"id": "h", "workspace": "~/w"})"), kRoot);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->workspace, root.home() / "w");
  EXPECT_EQ(home->to_dict().dump(), R"({"id":"h","name":"h","workspace":")" +
                                        (root.home() / "w").string() + R"(","enabled":true})");
}

// ---- from_config -------------------------------------------------------------------------------

struct ConfigCase {
  const char* name;
  // Settings text for one case; the test adds the workspace key before building, so cases never
  // spell a path of their own for it.
  const char* settings;  // JSON; "agent_workspace" is added
  std::string error;     // empty: valid
  // Only read when error is empty.
  std::string default_id = {};
  // id -> workspace relative to the instance root ("" for the root itself)
  std::vector<std::pair<std::string, std::string>> agents = {};
  // Left empty, the default agent's name is not checked.
  std::string default_name = {};
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class RegistryFromConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(RegistryFromConfig, BuildsTheRoster) {
  const auto& c = GetParam();
  TempDataRoot root;
  json settings = json::parse(c.settings);
  // Points the instance root at the temp workspace, so workspaces are expected relative to it.
  settings["agent_workspace"] = root.workspace().string();
  auto reg = AgentRegistry::from_config(settings);
  if (!c.error.empty()) {
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().code, ErrorCode::kInvalidArgument);
    EXPECT_EQ(reg.error().message, c.error);
    return;
  }
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ((*reg)->default_agent_id(), c.default_id);
  EXPECT_EQ((*reg)->instance_root(), root.workspace());
  auto list = (*reg)->list();
  ASSERT_EQ(list.size(), c.agents.size());
  // Compares by position, so a roster returned in another order fails even when its contents
  // match.
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, c.agents[i].first);
    // An empty relative path stands for the instance root itself, where the default agent lives.
    fs::path want =
        c.agents[i].second.empty() ? root.workspace() : root.workspace() / c.agents[i].second;
    EXPECT_EQ(list[i].workspace, want) << list[i].id;
  }
  if (!c.default_name.empty()) {
    // get() without an id returns the default agent.
    EXPECT_EQ((*reg)->get()->name, c.default_name);
  }
}

// With no agents, one "default" agent sits at the root under the built-in name, and
// default_agent_name is trimmed. An invalid default_agent_id such as "-x" falls back to "default"
// silently, while a non-string one is an error. With no default named, the first enabled entry
// ("lead", after the disabled "off") becomes the default and takes the root; the others get
// agents/<id>. all_disabled names 'x', the first entry, as the disabled default.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryFromConfig,
    ::testing::Values(
        ConfigCase{"no_agents", "{}", "", "default", {{"default", ""}}, "Vondrel"},
        ConfigCase{"empty_list_and_name",
                   R"({"agents": [], "default_agent_name": " Neo "})",
                   "",
                   "default",
                   {{"default", ""}},
                   "Neo"},
        ConfigCase{
            "valid_default_id", R"({"default_agent_id": " main "})", "", "main", {{"main", ""}}},
        ConfigCase{"invalid_default_id",
                   R"({"default_agent_id": "-x"})",
                   "",
                   "default",
                   {{"default", ""}}},
        ConfigCase{"first_enabled_is_default",
                   R"({"agents": [{"id": "off", "enabled": false}, {"id": "lead"},
                                  {"id": "ops"}]})",
                   "",
                   "lead",
                   {{"lead", ""}, {"off", "agents/off"}, {"ops", "agents/ops"}}},
        ConfigCase{"explicit_default",
                   R"({"agents": [{"id": "a"}, {"id": "b"}], "default_agent_id": "b"})",
                   "",
                   "b",
                   {{"a", "agents/a"}, {"b", ""}}},
        ConfigCase{"all_disabled",
                   R"({"agents": [{"id": "x", "enabled": false}, {"id": "y", "enabled": false}]})",
                   "default agent 'x' is disabled"},
        ConfigCase{"unknown_default", R"({"agents": [{"id": "x"}], "default_agent_id": "y"})",
                   "default agent 'y' is not configured"},
        ConfigCase{"agents_not_list", R"({"agents": {"id": "x"}})", "agents must be a list"},
        ConfigCase{"entry_not_object", R"({"agents": [{"id": "x"}, 3]})",
                   "agents[1] must be an object"},
        ConfigCase{"default_id_not_text", R"({"agents": [{"id": "x"}], "default_agent_id": 1})",
                   "default_agent_id must be a string"},
        ConfigCase{"shared_workspace",
                   R"({"agents": [{"id": "a"}, {"id": "b", "workspace": "/tmp/kiv-shared-ws"},
                                  {"id": "c", "workspace": "/tmp/kiv-shared-ws/"}]})",
                   "agents 'b' and 'c' share workspace '/tmp/kiv-shared-ws'"},
        ConfigCase{"bad_entry_id", R"({"agents": [{"id": "a"}, {"id": "_b"}]})", kBadId}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- lookups and edits -------------------------------------------------------------------------

std::shared_ptr<AgentRegistry> team() {
  // "ops" is the default at kRoot, "off" is disabled and spelled with a trailing slash, and "B" is
  // uppercase so the sort order can be seen.
  auto reg =
      AgentRegistry::create({profile("zeta", kRoot / "agents/zeta"), profile("ops", kRoot),
                             profile("off", kRoot / "agents/off/", false),
                             profile("B", kRoot / "agents/B"), profile("a", kRoot / "agents/a")},
                            "ops", kRoot);
  // EXPECT instead of ASSERT because a gtest ASSERT can only be used in a function that returns
  // void.
  EXPECT_TRUE(reg) << reg.error().message;
  return *reg;
}

TEST(Registry, ListSortedByCodePoint) {
  auto reg = team();
  // Bytewise order puts "B" (0x42) before "a" (0x61). list() includes the disabled "off";
  // list(false) leaves it out.
  EXPECT_EQ(ids_of(reg->list()), (std::vector<std::string>{"B", "a", "off", "ops", "zeta"}));
  EXPECT_EQ(ids_of(reg->list(false)), (std::vector<std::string>{"B", "a", "ops", "zeta"}));
  EXPECT_EQ(reg->default_agent_id(), "ops");
  EXPECT_EQ(reg->instance_root(), kRoot);
}

TEST(Registry, Lookups) {
  auto reg = team();
  // Every result is computed when the array is built, all against the same unchanged registry.
  struct Case {
    const char* how;
    Result<AgentProfile> got;
    std::string id;  // empty: an error
    // The code expected for error cases unless a case names another.
    ErrorCode code = ErrorCode::kNotFound;
    std::string message = {};
  };
  // get() neither trims nor maps the "default" alias, and a not-found message is just the quoted
  // id. get_addressed trims and maps the alias, but only the exact lowercase spelling: " Default "
  // trims to 'Default' and is not found. A second argument of false lets get return a disabled
  // agent.
  const Case cases[] = {
      {"get empty", reg->get(), "ops"},
      {"get alias is not applied", reg->get("default"), "", ErrorCode::kNotFound, "'default'"},
      {"get disabled", reg->get("off"), "", ErrorCode::kInvalidArgument, "agent 'off' is disabled"},
      {"get disabled allowed", reg->get("off", false), "off"},
      {"get unknown", reg->get("ghost", false), "", ErrorCode::kNotFound, "'ghost'"},
      {"addressed alias", reg->get_addressed("default"), "ops"},
      {"addressed trims", reg->get_addressed(" a "), "a"},
      {"addressed alias is exact", reg->get_addressed(" Default "), "", ErrorCode::kNotFound,
       "'Default'"},
      {"addressed unknown", reg->get_addressed("ghost"), "", ErrorCode::kNotFound, "'ghost'"},
      {"addressed disabled", reg->get_addressed("off"), "", ErrorCode::kInvalidArgument,
       "agent 'off' is disabled"},
  };
  for (const auto& c : cases) {
    if (!c.id.empty()) {
      ASSERT_TRUE(c.got) << c.how << ": " << c.got.error().message;
      EXPECT_EQ(c.got->id, c.id) << c.how;
    } else {
      ASSERT_FALSE(c.got) << c.how;
      EXPECT_EQ(c.got.error().code, c.code) << c.how;
      EXPECT_EQ(c.got.error().message, c.message) << c.how;
    }
  }
  // Unlike get, get_or_default never fails: a disabled, unknown or empty id all give the default
  // "ops".
  EXPECT_EQ(reg->get_or_default("a").id, "a");
  EXPECT_EQ(reg->get_or_default("off").id, "ops");
  EXPECT_EQ(reg->get_or_default("ghost").id, "ops");
  EXPECT_EQ(reg->get_or_default("").id, "ops");
}

// The steps build on each other: each edit sees the roster left by the ones before it, so
// reordering them changes what is expected.
TEST(Registry, Edits) {
  auto reg = team();
  // Upsert: a new agent, then a workspace clash, then a disabled default.
  ASSERT_TRUE(reg->upsert(profile("new", kRoot / "agents/new")));
  // An upsert without a name takes the id as its name.
  EXPECT_EQ(reg->get("new")->name, "new");
  // The trailing slash does not hide the clash, and the message names the agent already holding
  // the workspace first.
  auto clash = reg->upsert(profile("other", kRoot / "agents/new/"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message,
            "agents 'new' and 'other' share workspace '/srv/kiv/agents/new'");
  auto off_default = reg->upsert(profile("ops", kRoot, false));
  ASSERT_FALSE(off_default);
  EXPECT_EQ(off_default.error().message, "default agent 'ops' is disabled");
  EXPECT_TRUE(reg->get("ops")->enabled);  // nothing changed

  // Disabling the default is refused, while upserting it disabled is reported as a disabled
  // default; the two paths produce different texts.
  auto disable_default = reg->set_enabled("ops", false);
  ASSERT_FALSE(disable_default);
  EXPECT_EQ(disable_default.error().message, "the default agent cannot be disabled");
  auto enabled = reg->set_enabled("off", true);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->enabled);
  EXPECT_EQ(reg->set_enabled("ghost", true).error().code, ErrorCode::kNotFound);

  // Once "zeta" is disabled it can no longer become the default.
  ASSERT_TRUE(reg->set_enabled("zeta", false));
  EXPECT_EQ(reg->set_default("zeta").error().message, "agent 'zeta' is disabled");
  EXPECT_EQ(reg->set_default("ghost").error().code, ErrorCode::kNotFound);
  ASSERT_TRUE(reg->set_default("a"));
  EXPECT_EQ(reg->default_agent_id(), "a");

  auto remove_default = reg->remove("a");
  ASSERT_FALSE(remove_default);
  EXPECT_EQ(remove_default.error().message, "the default agent cannot be removed");
  // "ops" can be removed only because the default has just moved to "a".
  auto removed = reg->remove("ops");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "ops");
  EXPECT_EQ(reg->remove("ops").error().code, ErrorCode::kNotFound);
  // Five agents from team(), plus "new", minus "ops", gives five.
  EXPECT_EQ(reg->size(), 5u);

  // A clone is private.
  auto copy = reg->clone();
  // Removing from the clone leaves the original with "new" still present.
  ASSERT_TRUE(copy->remove("new"));
  EXPECT_TRUE(reg->get("new"));
}

// ---- the process-wide accessor -----------------------------------------------------------------

TEST(Registry, FromLiveConfiguration) {
  TempDataRoot root;
  // The accessor builds its registry from conf(), so these settings apply to the next call.
  conf().set("default_agent_name", "Neo");
  conf().set("model", "m1");
  auto reg = get_agent_registry();
  ASSERT_TRUE(reg) << reg.error().message;
  auto def = (*reg)->get();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id, "default");
  EXPECT_EQ(def->name, "Neo");
  // The configured model "m1" is not copied into the default profile.
  EXPECT_EQ(def->model, "");  // the default agent follows the configured model
  EXPECT_EQ(def->workspace, root.workspace());
  EXPECT_EQ((*reg)->instance_root(), root.workspace());

  conf().set("agent_workspace", root.workspace().string() + "/");  // same folder, other spelling
  // A new call reads the changed setting, and the trailing slash is normalised away.
  EXPECT_EQ((*get_agent_registry())->get()->workspace, root.workspace());

  conf().erase("agent_workspace");  // default ~/kiv, home-expanded
  EXPECT_EQ((*get_agent_registry())->get()->workspace, root.home() / "kiv");
}

TEST(Registry, FollowsTheRosterFile) {
  TempDataRoot root;
  // Without a roster file or "agents" setting, the registry holds only the default agent.
  auto first = get_agent_registry();
  ASSERT_TRUE(first);
  // Compares shared pointers, so this checks that the very same object is returned.
  EXPECT_EQ(*get_agent_registry(), *first);  // cached while nothing changed

  const fs::path file = root.workspace() / "agents" / "team.json";
  // A roster file under the workspace's "agents" folder is picked up by the next call; its first
  // entry "lead" becomes the default.
  write_text(file, R"({"agents": [{"id": "lead"}, {"id": "ops"}]})");
  auto second = get_agent_registry();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ((*second)->default_agent_id(), "lead");
  EXPECT_EQ((*second)->get("ops")->workspace, root.workspace() / "agents" / "ops");

  // A pinned registry ignores roster changes until unpinned.
  set_agent_registry(*first);
  write_text(file, R"({"agents": [{"id": "lead"}, {"id": "ops"}, {"id": "qa"}]})");
  EXPECT_EQ(*get_agent_registry(), *first);
  set_agent_registry(nullptr);
  auto third = get_agent_registry();
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->size(), 3u);

  // A change of the legacy keys shows while there is no file.
  fs::remove(file);
  // With the file gone, the "agents" setting supplies the roster.
  conf().set("agents", json::parse(R"([{"id": "solo"}])"));
  EXPECT_EQ((*get_agent_registry())->default_agent_id(), "solo");
}

// The roster file is looked for under the home folder when the workspace setting starts with "~":
// another home is another file, with the same settings.
TEST(Registry, FollowsTheHomeFolder) {
  TempDataRoot root;
  conf().erase("agent_workspace");
  EXPECT_EQ((*get_agent_registry())->get()->workspace, root.home() / "kiv");
  const fs::path other = root.root() / "other-home";
  write_text(other / "kiv" / "agents" / "team.json", R"({"agents": [{"id": "lead"}]})");
  {
    // Only HOME changes, so the "~" in the default workspace points at the other home and its own
    // roster file; leaving the scope brings back the first home and its roster with only the
    // default.
    testing_support::ScopedEnvironment env({{"HOME", other.string()}});
    auto reg = get_agent_registry();
    ASSERT_TRUE(reg) << reg.error().message;
    EXPECT_EQ((*reg)->default_agent_id(), "lead");
    EXPECT_EQ((*reg)->get()->workspace, other / "kiv");
  }
  EXPECT_EQ((*get_agent_registry())->get()->workspace, root.home() / "kiv");
  EXPECT_EQ((*get_agent_registry())->default_agent_id(), "default");
}

// Without the desktop flag, an invalid roster is an error, and a second call fails again instead
// of returning a cached result.
TEST(Registry, InvalidRosterFailsOutsideTheDesktopBuild) {
  TempDataRoot root;
  conf().set("agents", json::parse(R"([{"id": "x", "enabled": false}])"));
  auto reg = get_agent_registry();
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message, "default agent 'x' is disabled");
  EXPECT_FALSE(get_agent_registry());  // nothing cached: tried again
}

TEST(Registry, InvalidRosterFallsBackInTheDesktopBuild) {
  // With KIV_DESKTOP set to "1", the same invalid roster gives a registry holding only the default
  // agent plus a logged notice; the configured default_agent_id "x" is dropped as well.
  TempDataRoot root(Environment::Map{{"KIV_DESKTOP", "1"}});
  conf().set("agents", json::parse(R"([{"id": "x", "enabled": false}])"));
  conf().set("default_agent_id", "x");
  Result<std::shared_ptr<const AgentRegistry>> reg;
  std::string log = captured_log([&] { reg = get_agent_registry(); });
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ((*reg)->default_agent_id(), "default");
  EXPECT_EQ((*reg)->size(), 1u);
  EXPECT_NE(log.find("[AgentRegistry] invalid 'agents' config; ignoring it and starting with the "
                     "default agent. Fix it in the console."),
            std::string::npos)
      << log;
}

TEST(Registry, DirectoryView) {
  TempDataRoot root;
  // The registry seen through the AgentDirectory interface, whose list and find calls return
  // Results.
  AgentDirectory* d = agent_directory();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->default_agent_id(), "default");
  EXPECT_EQ(d->instance_root(), root.workspace());
  auto list = d->list(true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].workspace, root.workspace());
  // An empty id finds the default agent; an unknown one gives kNotFound.
  EXPECT_EQ(d->find("")->id, "default");
  EXPECT_EQ(d->find("ghost").error().code, ErrorCode::kNotFound);

  // follow_config forgets a pinned registry.
  set_agent_registry(team());
  EXPECT_EQ(d->default_agent_id(), "ops");
  EXPECT_EQ(d->find("default")->id, "ops");  // identities may name the default agent by alias
  // follow_config drops the pin, so the directory goes back to the roster built from configuration
  // and later tests start unpinned.
  ASSERT_TRUE(d->follow_config());
  EXPECT_EQ(d->default_agent_id(), "default");
}

}  // namespace
}  // namespace kiv
