#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace kiv::app
