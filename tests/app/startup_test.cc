#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/registry.h"
#include "agent/tools/mcp_client.h"
#include "agent/tools/tool_manager.h"
#include "common/pid_file.h"
#include "common/state_dir.h"
#include "support/test_env.h"

namespace kiv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::write_text;
using namespace std::chrono_literals;

TEST(PidFile, ClaimsReleasesAndRespectsALiveOwner) {
  TempDir dir;
  const fs::path file = dir.path() / ".kiv.pid";
  EXPECT_FALSE(read_pid(file));

  // A live other process keeps its file: a child that waits until we let it go.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char c;
    [[maybe_unused]] ssize_t n = read(gate[0], &c, 1);
    _exit(0);
  }
  close(gate[0]);
  write_text(file, std::to_string(child));
  EXPECT_EQ(read_pid(file), child);
  ASSERT_TRUE(claim_pid_file(file));
  EXPECT_FALSE(*claim_pid_file(file));
  release_pid_file(file);  // not ours: untouched
  EXPECT_EQ(read_text(file), std::to_string(child));
  close(gate[1]);
  waitpid(child, nullptr, 0);

  // The owner is gone: the stale file is removed and the next claim takes it.
  EXPECT_FALSE(read_pid(file));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(*claim_pid_file(file));
  EXPECT_EQ(read_text(file), std::to_string(getpid()));
  release_pid_file(file);
  EXPECT_FALSE(fs::exists(file));

  write_text(file, "not a pid");
  EXPECT_FALSE(read_pid(file));
  EXPECT_FALSE(fs::exists(file));
}

TEST(Startup, SyncsBuiltinSkillsWholeAndOnlyRealOnes) {
  TempDataRoot root;
  const fs::path builtin = root.root() / "builtin";
  write_text(builtin / "pdf" / "SKILL.md", "pdf skill");
  write_text(builtin / "pdf" / "tool.py", "print()");
  write_text(builtin / "notes" / "README.md", "no SKILL.md here");

  auto skills = skills_dir();
  ASSERT_TRUE(skills);
  write_text(*skills / "pdf" / "local-change.txt", "lost on sync");
  EXPECT_EQ(sync_builtin_skills(builtin), 1);
  EXPECT_EQ(read_text(*skills / "pdf" / "SKILL.md"), "pdf skill");
  EXPECT_TRUE(fs::exists(*skills / "pdf" / "tool.py"));
  EXPECT_FALSE(fs::exists(*skills / "pdf" / "local-change.txt"));
  EXPECT_FALSE(fs::exists(*skills / "notes"));
  EXPECT_EQ(sync_builtin_skills(root.root() / "missing"), 0);
}

TEST(Startup, SeedsSubagentAssetsWithoutOverwriting) {
  TempDataRoot root;
  const fs::path assets = root.root() / "assets";
  write_text(assets / "GUIDE.md", "guide");
  write_text(assets / "example.md", "example");
  auto target = subagents_dir();
  ASSERT_TRUE(target);
  write_text(*target / "GUIDE.md", "edited by the user");
  EXPECT_EQ(scaffold_subagent_assets(assets), 1);
  EXPECT_EQ(read_text(*target / "GUIDE.md"), "edited by the user");
  EXPECT_EQ(read_text(*target / "example.md"), "example");
  fs::remove(*target / "example.md");
  EXPECT_EQ(scaffold_subagent_assets(assets), 1);  // a deleted file comes back
}

// Each enabled agent's MCP servers start booting at start-up, agent by agent in id order, each
// from that agent's own mcp.json; a disabled agent's servers do not.
TEST(Startup, McpWarmupStartsEveryEnabledAgentsServersInIdOrder) {
  TempDataRoot root;
  ToolManager::forget_all_for_test();
  const fs::path main_ws = root.workspace();
  std::vector<AgentProfile> profiles(3);
  // Given out of order: the warm-up goes by id.
  profiles[0].id = "zeta";
  profiles[0].workspace = main_ws / "agents" / "zeta";
  profiles[1].id = "alpha";
  profiles[1].workspace = main_ws;
  profiles[2].id = "off";
  profiles[2].enabled = false;
  profiles[2].workspace = main_ws / "agents" / "off";
  for (const AgentProfile& p : profiles) {
    write_text(p.workspace / "mcp.json",
               json{{"mcpServers", {{p.id + "-server", {{"command", "true"}}}}}}.dump());
  }
  auto registry = AgentRegistry::create(profiles, "alpha");
  ASSERT_TRUE(registry) << registry.error().message;
  set_agent_registry(*registry);

  // A client factory that only records what it was asked to start (and starts nothing).
  std::mutex mu;
  std::set<std::string> asked;
  set_mcp_client_factory([&](const json& entry) -> Result<McpClientPtr> {
    std::lock_guard lock(mu);
    asked.insert(entry.value("name", "?"));
    return fail(ErrorCode::kNotFound, "not started in this test");
  });

  EXPECT_EQ(warmup_mcp_tools(), (std::vector<std::string>{"alpha", "zeta"}));
  for (const auto& manager : ToolManager::instances()) {
    EXPECT_TRUE(manager->wait_for_mcp_idle_for_test(10s));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::set<std::string>{"alpha-server", "zeta-server"}));
  }
  // Started once: a second warm-up (or the first agent build) boots nothing again.
  EXPECT_EQ(warmup_mcp_tools(), (std::vector<std::string>{"alpha", "zeta"}));
  for (const auto& manager : ToolManager::instances()) {
    EXPECT_TRUE(manager->wait_for_mcp_idle_for_test(10s));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked.size(), 2u);
  }

  set_mcp_client_factory(nullptr);
  ToolManager::forget_all_for_test();
  set_agent_registry(nullptr);
}

// Desktop mode: a console that does not come up in time ends the process with status 1.
TEST(StartupDeathTest, TheWebWatchdogExitsOneWhenTheConsoleDoesNotStartInTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The log writes to standard output; the death test reads standard error.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::jthread watchdog = start_web_watchdog(50ms, [](std::chrono::milliseconds timeout) {
          std::this_thread::sleep_for(timeout);
          return false;
        });
        std::this_thread::sleep_for(30s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "Web console did not start within 0.05s, exiting.");
}

TEST(Startup, TheWebWatchdogEndsQuietlyOnceTheConsoleServes) {
  std::atomic<bool> asked{false};
  std::chrono::milliseconds given{0};
  start_web_watchdog(kWebStartupTimeout, [&](std::chrono::milliseconds timeout) {
    given = timeout;
    asked = true;
    return true;
  }).join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(given, std::chrono::milliseconds(25000));
}

}  // namespace
}  // namespace kiv::app
