/*
 * Tests the state-directory resolvers, which turn a PathQuery (optional identity, optional base,
 * ensure flag) into paths under the workspace of the agent the identity names; calls without an
 * identity use the ambient one. With a single agent every root coincides with the workspace. With
 * a team from AgentRegistry, per-agent paths go to each agent's workspace, shared ones go to the
 * instance root, and some resolvers choose an agent's own copy only once it exists. Each call
 * reads the live configuration and registry, rejects unknown agents and user ids that are not one
 * path component, and creates folders only where asked or where the resolver always does.
 */
#include "common/state_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/registry.h"
#include "config/config.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDataRoot;

using PathFn = std::function<Result<path>(const PathQuery&)>;

// One resolver, its expected location relative to the single workspace, and whether a plain call
// creates it.
struct LayoutCase {
  const char* name;
  PathFn fn;
  const char* relative;  // under the single workspace
  bool created;          // the call itself creates the folder
};

TEST(StateDir, SingleAgentLayoutCollapsesOntoOneWorkspace) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  // shared_root and team_file take no query, so they are wrapped to fit PathFn.
  const LayoutCase cases[] = {
      {"state_root", state_root, "", false},
      {"shared_root", [](const PathQuery&) { return shared_root(); }, "", false},
      {"user_root", user_root, "", false},
      {"skills_dir", skills_dir, "skills", false},
      {"knowledge_dir", knowledge_dir, "knowledge", false},
      {"subagents_dir", subagents_dir, "subagents", false},
      {"mcp_config_file", mcp_config_file, "mcp.json", false},
      {"env_file", env_file, ".env", false},
      {"system_dir", system_dir, "system", false},
      {"models_catalog_file", models_catalog_file, "system/models.json", false},
      {"menu_file", menu_file, "system/menu.json", false},
      {"themes_dir", themes_dir, "system/themes", false},
      {"scheduler_recipients_file", scheduler_recipients_file, "scheduler/recipients.json", false},
      {"scheduler_file_global", scheduler_file_global, "scheduler/tasks.json", false},
      {"team_file", [](const PathQuery&) { return team_file(); }, "agents/team.json", false},
      {"scheduler_file", scheduler_file, "scheduler/tasks.json", false},
      {"websites_dir", websites_dir, "websites", false},
      {"memory_dir", memory_dir, "memory", false},
      {"memory_file", memory_file, "MEMORY.md", false},
      {"tmp_dir", tmp_dir, "tmp", true},
  };
  // Every call here uses a default query: no identity, no base, no ensure.
  for (const auto& c : cases) {
    auto p = c.fn(PathQuery{});
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    // An empty relative path means the resolver returns the workspace itself.
    EXPECT_EQ(*p, std::string_view(c.relative).empty() ? ws : ws / c.relative) << c.name;
    // Cases are checked in table order: every entry before tmp_dir finds nothing on disk, not even
    // the workspace, and tmp_dir creates its own folder.
    EXPECT_EQ(fs::exists(*p), c.created) << c.name;
  }
  // The string form matches the path form.
  EXPECT_EQ(state_root_str(), ws.string());

  // memory_index_db creates the folder, never the database file.
  auto db = memory_index_db();
  ASSERT_TRUE(db);
  EXPECT_EQ(*db, ws / "memory" / "long-term" / "index.db");
  EXPECT_TRUE(fs::is_directory(ws / "memory" / "long-term"));
  EXPECT_FALSE(fs::exists(*db));

  // ensure=true makes a resolver that otherwise only computes its path create the folder.
  auto sys = system_dir({.ensure = true});
  ASSERT_TRUE(sys);
  EXPECT_TRUE(fs::is_directory(*sys));
}

TEST(StateDir, FollowsTheLiveConfigurationAtOnce) {
  TempDataRoot root;
  ASSERT_EQ(state_root(), root.workspace());
  // conf().set takes effect on the next call, with no reload step.
  conf().set("agent_workspace", (root.root() / "moved").string());
  EXPECT_EQ(state_root(), root.root() / "moved");
  // A leading ~ expands to the test's home directory, and shared_root follows the same setting.
  conf().set("agent_workspace", "~/kiv");
  EXPECT_EQ(shared_root(), root.home() / "kiv");
}

TEST(StateDir, RealStateRootResolvesLinks) {
  TempDataRoot root;
  fs::create_directories(root.root() / "real");
  fs::create_directory_symlink(root.root() / "real", root.root() / "link");
  // The only agent's workspace is reached through a directory link.
  AgentProfile only{.id = "default", .workspace = root.root() / "link"};
  auto reg = AgentRegistry::create({only}, "default", root.root() / "link");
  ASSERT_TRUE(reg);
  set_agent_registry(*reg);
  // state_root_str keeps the link as written, while real_state_root resolves it to its target.
  EXPECT_EQ(state_root_str(), (root.root() / "link").string());
  EXPECT_EQ(real_state_root(), (root.root() / "real").string());
}

// The resolution is kept between calls; a link on the way pointed elsewhere is seen by the next.
TEST(StateDir, RealStateRootFollowsARepointedLink) {
  TempDataRoot root;
  fs::create_directories(root.root() / "first");
  fs::create_directories(root.root() / "second");
  fs::create_directory_symlink(root.root() / "first", root.root() / "link");
  AgentProfile only{.id = "default", .workspace = root.root() / "link"};
  auto reg = AgentRegistry::create({only}, "default", root.root() / "link");
  ASSERT_TRUE(reg);
  set_agent_registry(*reg);
  // The repeated call may be answered from the kept resolution and still matches.
  EXPECT_EQ(real_state_root(), (root.root() / "first").string());
  EXPECT_EQ(real_state_root(), (root.root() / "first").string());
  fs::remove(root.root() / "link");
  fs::create_directory_symlink(root.root() / "second", root.root() / "link");
  // After the link is repointed, the next call reports the new target, so the kept resolution does
  // not hide the change.
  EXPECT_EQ(real_state_root(), (root.root() / "second").string());
  fs::remove(root.root() / "link");
  fs::create_directories(root.root() / "link");
  // Once link is a plain directory rather than a link, it resolves to itself.
  EXPECT_EQ(real_state_root(), (root.root() / "link").string());
}

// Default agent at the instance root, "alpha" in agents/alpha, "beta" (disabled) in agents/beta.
class StateDirTeam : public ::testing::Test {
 protected:
  // Each test gets a fresh TempDataRoot and installs its registry globally for every resolver to
  // use.
  void SetUp() override {
    ws_ = root_.workspace();
    alpha_ = ws_ / "agents" / "alpha";
    beta_ = ws_ / "agents" / "beta";
    // create takes the profiles, the default agent's id and the instance root.
    auto reg = AgentRegistry::create(
        {
            AgentProfile{.id = "default", .workspace = ws_},
            AgentProfile{.id = "alpha", .workspace = alpha_},
            AgentProfile{.id = "beta", .workspace = beta_, .enabled = false},
        },
        "default", ws_);
    ASSERT_TRUE(reg) << reg.error().message;
    set_agent_registry(*reg);
  }

  TempDataRoot root_;
  fs::path ws_, alpha_, beta_;
  // This identity names only an agent; user, session and run stay empty.
  const RuntimeIdentity alpha_id_{.agent_id = "alpha"};
};

TEST_F(StateDirTeam, AgentsResolveToTheirWorkspacesDisabledIncluded) {
  const RuntimeIdentity beta{.agent_id = "beta"};
  const RuntimeIdentity by_alias{.agent_id = "default"};
  // beta is disabled but still resolves to its workspace, and the id "default" maps to the
  // instance root.
  EXPECT_EQ(state_root({.identity = &alpha_id_}), alpha_);
  EXPECT_EQ(state_root({.identity = &beta}), beta_);
  EXPECT_EQ(state_root({.identity = &by_alias}), ws_);
  // shared_root, team_file and scheduler_file_global ignore the agent entirely.
  EXPECT_EQ(shared_root(), ws_);
  EXPECT_EQ(user_root({.identity = &alpha_id_}), alpha_);
  EXPECT_EQ(team_file(), ws_ / "agents" / "team.json");
  // With ensure=false, tmp_dir only computes beta's tmp path.
  EXPECT_EQ(tmp_dir({.identity = &beta, .ensure = false}), beta_ / "tmp");
  EXPECT_EQ(scheduler_file({.identity = &alpha_id_}), alpha_ / "scheduler" / "tasks.json");
  EXPECT_EQ(scheduler_file_global(), ws_ / "scheduler" / "tasks.json");
  // From here on, calls without an identity use alpha: websites_dir follows the agent, while
  // system_dir stays at the instance root.
  use_identity ambient(alpha_id_);
  EXPECT_EQ(websites_dir(), alpha_ / "websites");
  EXPECT_EQ(system_dir(), ws_ / "system");
}

TEST_F(StateDirTeam, UnknownAgentIsAnErrorNeverAnotherWorkspace) {
  const RuntimeIdentity ghost{.agent_id = "ghost", .user_id = "u1"};
  // All of these must fail the same way for an unknown agent rather than fall back to the default
  // workspace.
  const std::function<Result<path>(const PathQuery&)> calls[] = {
      state_root, skills_dir, mcp_config_file, tmp_dir, memory_index_db, websites_dir,
  };
  for (const auto& call : calls) {
    auto p = call({.identity = &ghost});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, ErrorCode::kNotFound);
    EXPECT_EQ(p.error().message, "unknown agent id: 'ghost'");
  }
  use_identity ambient(ghost);
  auto file = tmp_file("voice", ".mp3");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "unknown agent id: 'ghost'");
  // The failed tmp_file did not create a tmp folder in the default workspace either.
  EXPECT_FALSE(fs::exists(ws_ / "tmp"));
}

TEST_F(StateDirTeam, OwnOrSharedSwitchesWhenTheAgentGetsItsOwnCopy) {
  // alpha has no skills folder or .env of its own yet, so the shared copies under the instance
  // root are returned.
  EXPECT_EQ(skills_dir({.identity = &alpha_id_}), ws_ / "skills");
  EXPECT_EQ(env_file({.identity = &alpha_id_}), ws_ / ".env");
  fs::create_directories(alpha_ / "skills");
  std::ofstream(alpha_ / ".env") << "K=V\n";
  // Once alpha's own copies exist they are chosen, while knowledge, which alpha lacks, still
  // resolves to the shared copy.
  EXPECT_EQ(skills_dir({.identity = &alpha_id_}), alpha_ / "skills");
  EXPECT_EQ(env_file({.identity = &alpha_id_}), alpha_ / ".env");
  EXPECT_EQ(knowledge_dir({.identity = &alpha_id_}), ws_ / "knowledge");

  // With ensure the chosen (shared) folder is created; a file path is never created.
  auto k = knowledge_dir({.identity = &alpha_id_, .ensure = true});
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, ws_ / "knowledge");
  EXPECT_TRUE(fs::is_directory(*k));
  EXPECT_FALSE(fs::exists(alpha_ / "knowledge"));
  // ensure does not create mcp.json, because it names a file.
  EXPECT_EQ(mcp_config_file({.identity = &alpha_id_, .ensure = true}), ws_ / "mcp.json");
  EXPECT_FALSE(fs::exists(ws_ / "mcp.json"));
}

TEST_F(StateDirTeam, BaseWithoutTheFolderFallsBackToTheSharedRoot) {
  const fs::path base = root_.root() / "elsewhere";
  fs::create_directories(base);
  // base counts for skills only when the folder exists under it; otherwise the shared root is
  // used.
  EXPECT_EQ(skills_dir({.base = base}), ws_ / "skills");
  fs::create_directories(base / "skills");
  EXPECT_EQ(skills_dir({.base = base}), base / "skills");
  // These three use base even though nothing was created under it, so they do not check for
  // existence.
  EXPECT_EQ(websites_dir({.base = base}), base / "websites");
  EXPECT_EQ(memory_file({.base = base}), base / "MEMORY.md");
  EXPECT_EQ(menu_file({.base = base}), base / "system" / "menu.json");
}

TEST_F(StateDirTeam, UserFilesAreSharedMemoryIndexStaysWithTheAgent) {
  const RuntimeIdentity alpha_u1{.agent_id = "alpha", .user_id = "u1"};
  // With a user id, user files move to users/<id> under the shared root whatever the agent, and
  // nothing is created.
  EXPECT_EQ(user_root({.identity = &alpha_u1}), ws_ / "users" / "u1");
  EXPECT_EQ(memory_file({.identity = &alpha_u1}), ws_ / "users" / "u1" / "MEMORY.md");
  EXPECT_EQ(memory_dir({.identity = &alpha_u1}), ws_ / "users" / "u1" / "memory");
  EXPECT_FALSE(fs::exists(ws_ / "users"));
  // The memory index stays in the agent's workspace, and state_root ignores the user.
  EXPECT_EQ(memory_index_db({.identity = &alpha_u1}), alpha_ / "memory" / "long-term" / "index.db");
  EXPECT_EQ(state_root({.identity = &alpha_u1}), alpha_);
}

TEST_F(StateDirTeam, UserIdIsOnePathComponent) {
  // Each rejected id is a dot name, contains a separator or is an absolute path.
  for (const char* bad : {"..", ".", "../alpha", "a/b", "/etc"}) {
    const RuntimeIdentity id{.user_id = bad};
    for (auto fn : {user_root, memory_file, memory_dir}) {
      auto p = fn({.identity = &id});
      ASSERT_FALSE(p) << bad;
      EXPECT_EQ(p.error().code, ErrorCode::kInvalidArgument);
      EXPECT_EQ(p.error().message, std::string("invalid user id: '") + bad + "'");
    }
  }
  // Dots inside a longer name are accepted.
  const RuntimeIdentity fine{.user_id = "wx..user-1"};
  EXPECT_EQ(memory_file({.identity = &fine}), ws_ / "users" / "wx..user-1" / "MEMORY.md");
}

TEST_F(StateDirTeam, TmpFileAndTmpDirFollowTheAmbientIdentity) {
  use_identity ambient(alpha_id_);
  // tmp_file creates alpha's tmp folder but not the file itself.
  auto file = tmp_file("voice", ".mp3");
  ASSERT_TRUE(file) << file.error().message;
  const fs::path p(*file);
  EXPECT_EQ(p.parent_path(), alpha_ / "tmp");
  EXPECT_TRUE(fs::is_directory(alpha_ / "tmp"));
  EXPECT_FALSE(fs::exists(p));
  const std::string name = p.filename().string();
  // The name is the prefix, an underscore, 8 lowercase hex characters, then the suffix: "voice_"
  // fills positions 0 to 5, the hex fills 6 to 13, and ".mp3" starts at 14.
  ASSERT_EQ(name.size(), std::string("voice_12345678.mp3").size()) << name;
  EXPECT_EQ(name.substr(0, 6), "voice_");
  EXPECT_EQ(name.substr(14), ".mp3");
  for (char c : name.substr(6, 8)) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << name;
  }
  auto bare = tmp_file("x");
  ASSERT_TRUE(bare);
  // Without a suffix the name is "x_" plus 8 characters, 10 in all.
  EXPECT_EQ(fs::path(*bare).filename().string().size(), 2u + 8u);

  auto dir = TmpDir::create();
  ASSERT_TRUE(dir);
  // TmpDir::create yields alpha's tmp folder as a string ending in a slash.
  EXPECT_EQ(dir->path(), (alpha_ / "tmp").string() + "/");
}

}  // namespace
}  // namespace kiv
