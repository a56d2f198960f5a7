#include "agent/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "common/agent_directory.h"
#include "config/config.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDataRoot;

const fs::path kRoot = "/srv/kiv";

AgentProfile profile(std::string id, fs::path workspace, bool enabled = true) {
  return AgentProfile{.id = std::move(id), .workspace = std::move(workspace), .enabled = enabled};
}

std::vector<std::string> ids_of(const std::vector<AgentProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.id);
  return out;
}

struct CreateCase {
  const char* name;
  std::vector<AgentProfile> profiles;
  std::string default_id;
  std::string error;  // empty: valid
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class RegistryCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(RegistryCreate, Validates) {
  const auto& c = GetParam();
  auto reg = AgentRegistry::create(c.profiles, c.default_id, kRoot);
  if (c.error.empty()) {
    EXPECT_TRUE(reg) << reg.error().message;
    return;
  }
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(reg.error().message, c.error);
}

const std::string k64(64, 'a');
const std::string k65(65, 'a');

INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryCreate,
    ::testing::Values(
        CreateCase{"valid",
                   {profile("default", kRoot), profile("a_b-1", kRoot / "agents/x")},
                   "default",
                   ""},
        CreateCase{"digit_first_and_64_chars",
                   {profile("0x", kRoot), profile(k64, kRoot / "agents/long")},
                   "0x",
                   ""},
        CreateCase{"empty_id",
                   {profile("default", kRoot), profile("", kRoot / "e")},
                   "default",
                   "invalid agent id: ''"},
        CreateCase{"dash_first", {profile("-a", kRoot)}, "-a", "invalid agent id: '-a'"},
        CreateCase{"underscore_first", {profile("_a", kRoot)}, "_a", "invalid agent id: '_a'"},
        CreateCase{"too_long", {profile(k65, kRoot)}, k65, "invalid agent id: '" + k65 + "'"},
        CreateCase{"slash", {profile("a/b", kRoot)}, "a/b", "invalid agent id: 'a/b'"},
        CreateCase{"dot_dot", {profile("..", kRoot)}, "..", "invalid agent id: '..'"},
        CreateCase{"space", {profile("a b", kRoot)}, "a b", "invalid agent id: 'a b'"},
        CreateCase{"non_ascii",
                   {profile("agent\xC3\xA9", kRoot)},
                   "agent\xC3\xA9",
                   "invalid agent id: 'agent\xC3\xA9'"},
        CreateCase{"duplicate",
                   {profile("a", kRoot), profile("a", kRoot / "agents/a")},
                   "a",
                   "duplicate agent id: 'a'"},
        CreateCase{"shared_workspace",
                   {profile("a", kRoot / "w"), profile("b", kRoot / "w")},
                   "a",
                   "agents share a workspace: /srv/kiv/w"},
        CreateCase{"shared_workspace_other_spelling",
                   {profile("a", kRoot / "w"), profile("b", "/srv/kiv/x/../w/")},
                   "a",
                   "agents share a workspace: /srv/kiv/w"},
        CreateCase{"relative_workspace",
                   {profile("a", "kiv")},
                   "a",
                   "agent 'a' needs an absolute workspace: 'kiv'"},
        CreateCase{"missing_default",
                   {profile("a", kRoot)},
                   "default",
                   "default agent 'default' is not in the roster"},
        CreateCase{"empty_roster", {}, "default", "default agent 'default' is not in the roster"}),
    [](const auto& info) { return std::string(info.param.name); });

std::shared_ptr<const AgentRegistry> team() {
  auto reg = AgentRegistry::create(
      {profile("zeta", kRoot / "agents/zeta"), profile("main", kRoot),
       profile("off", kRoot / "agents/off/", false), profile("alpha", kRoot / "agents/alpha")},
      "main", kRoot);
  EXPECT_TRUE(reg);
  return *reg;
}

TEST(Registry, ListSortedById) {
  auto reg = team();
  EXPECT_EQ(ids_of(reg->list()), (std::vector<std::string>{"alpha", "main", "off", "zeta"}));
  EXPECT_EQ(ids_of(reg->list(false)), (std::vector<std::string>{"alpha", "main", "zeta"}));
  EXPECT_EQ(reg->default_agent_id(), "main");
  EXPECT_EQ(reg->instance_root(), kRoot);
}

TEST(Registry, GetDefaultDisabledAndUnknown) {
  auto reg = team();
  EXPECT_EQ(reg->get()->id, "main");
  EXPECT_EQ(reg->get("default")->id, "main");  // the reserved alias
  EXPECT_EQ(reg->get("alpha")->workspace, kRoot / "agents/alpha");

  auto disabled = reg->get("off");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().code, ErrorCode::kNotFound);
  auto allowed = reg->get("off", /*require_enabled=*/false);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->workspace, kRoot / "agents/off");  // stored without the trailing slash

  for (bool require : {true, false}) {
    auto ghost = reg->get("ghost", require);
    ASSERT_FALSE(ghost);
    EXPECT_EQ(ghost.error().code, ErrorCode::kNotFound);
    EXPECT_EQ(ghost.error().message, "unknown agent id: 'ghost'");
  }
}

TEST(Registry, FromConfigDefaultAgent) {
  TempDataRoot root;
  conf().set("default_agent_name", "Neo");
  conf().set("model", "m1");
  auto reg = get_agent_registry();
  ASSERT_TRUE(reg) << reg.error().message;
  auto def = (*reg)->get();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id, "default");
  EXPECT_EQ(def->name, "Neo");
  EXPECT_EQ(def->model, "m1");
  EXPECT_EQ(def->workspace, root.workspace());
  EXPECT_EQ((*reg)->instance_root(), root.workspace());

  conf().set("agent_workspace", root.workspace().string() + "/");  // same folder, other spelling
  set_agent_registry(nullptr);
  EXPECT_EQ((*get_agent_registry())->get()->workspace, root.workspace());

  conf().erase("agent_workspace");  // default ~/kiv, home-expanded
  EXPECT_EQ((*get_agent_registry())->get()->workspace, root.home() / "kiv");
}

TEST(Registry, RebuiltWhenTheWorkspaceChanges) {
  TempDataRoot root;
  auto first = get_agent_registry();
  ASSERT_TRUE(first);
  EXPECT_EQ(*get_agent_registry(), *first);  // cached while nothing changed

  conf().set("agent_workspace", (root.root() / "other").string());
  auto second = get_agent_registry();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ((*second)->get()->workspace, root.root() / "other");
}

TEST(Registry, PinningAndUnpinning) {
  TempDataRoot root;
  auto pinned = team();
  set_agent_registry(pinned);
  conf().set("agent_workspace", (root.root() / "ignored").string());
  EXPECT_EQ(*get_agent_registry(), pinned);
  EXPECT_EQ(agent_directory()->find("alpha")->workspace, kRoot / "agents/alpha");
  EXPECT_EQ(agent_directory()->find("off")->workspace, kRoot / "agents/off");
  EXPECT_EQ(agent_directory()->find("ghost").error().code, ErrorCode::kNotFound);

  set_agent_registry(nullptr);
  auto followed = get_agent_registry();
  ASSERT_TRUE(followed);
  EXPECT_EQ((*followed)->get()->workspace, root.root() / "ignored");
}

TEST(Registry, UnpinningFollowsAConfigurationChangedInPlace) {
  TempDataRoot root;
  conf().set("default_agent_name", "Old");
  ASSERT_EQ((*get_agent_registry())->get()->name, "Old");
  // Same agent_workspace, other content: a reload unpins and must see the new values.
  install_config(std::make_unique<Config>(nlohmann::json{
      {"agent_workspace", root.workspace().string()}, {"default_agent_name", "New"}}));
  ASSERT_TRUE(agent_directory()->follow_config());
  EXPECT_EQ((*get_agent_registry())->get()->name, "New");
}

TEST(Registry, DirectoryView) {
  TempDataRoot root;
  AgentDirectory* d = agent_directory();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->default_agent_id(), "default");
  EXPECT_EQ(d->instance_root(), root.workspace());
  auto list = d->list(true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].workspace, root.workspace());
  EXPECT_EQ(d->find("")->id, "default");
}

}  // namespace
}  // namespace kiv
