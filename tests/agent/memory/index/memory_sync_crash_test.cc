// A sync killed with SIGKILL half-way leaves a healthy file, and the next sync completes it. The
// sync runs in a child process (this test program started again with a filter and a variable
// naming the workspace), which kills itself once a few files are stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/memory/index/memory_manager.h"
#include "agent/memory/sqlite_db.h"
#include "support/test_env.h"

// Supplies the current environment, which is copied into the child process.
extern char** environ;

namespace kiv::memory {
namespace {

namespace fs = std::filesystem;
// The child test runs only when this variable is set; its value is the workspace to sync.
constexpr const char* kChildWorkspaceVar = "KIV_TEST_SYNC_CHILD_WORKSPACE";
constexpr int kFiles = 50;
constexpr int kSectionsPerFile = 100;  // one chunk each: 5,000 chunks

// Returns 0 when the file is missing, cannot be opened or has no such table. create is false so
// that polling never creates the database before the sync does.
int64_t count_rows(const fs::path& db_path, const char* table) {
  if (!fs::exists(db_path)) return 0;
  sqlite::OpenOptions options;
  options.create = false;
  auto db = sqlite::Database::open(db_path, options);
  if (!db) return 0;
  auto st = (*db)->prepare_uncached(std::string("SELECT count(*) FROM ") + table);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->int64(0);
}

// When run normally, without the variable, it skips. In the child it syncs while a thread watches
// the files table and kills the whole process with SIGKILL once 3 files are stored. If the sync
// finishes first, the jthread's destructor requests a stop and no signal is sent.
TEST(MemorySyncCrashChild, Sync) {
  const char* workspace = std::getenv(kChildWorkspaceVar);
  if (!workspace) GTEST_SKIP() << "run by MemorySyncCrash only";
  testing_support::TempDataRoot root;
  auto manager = MemoryManager::create(MemoryConfig::for_workspace(workspace), {});
  ASSERT_TRUE(manager);
  const fs::path db_path = fs::path(workspace) / "memory" / "long-term" / "index.db";
  std::jthread killer([&](std::stop_token stop) {
    while (!stop.stop_requested() && count_rows(db_path, "files") < 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stop.stop_requested()) raise(SIGKILL);
  });
  ASSERT_TRUE((*manager)->sync());
}

// Builds 50 notes of 100 sections, each a heading plus 1400 copies of one letter, so the sync is
// long enough to be killed part-way through.
TEST(MemorySyncCrash, KilledMidSyncLeavesAHealthyFileAndTheNextSyncCompletes) {
  testing_support::TempDataRoot root;
  const fs::path workspace = root.root() / "crash-ws";
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int s = 0; s < kSectionsPerFile; ++s)
      text += "# Section " + std::to_string(s) + "\n" + std::string(1400, 'a' + s % 26) + "\n";
    testing_support::write_text(workspace / "memory" / ("note" + std::to_string(f) + ".md"), text);
  }
  const fs::path db_path = workspace / "memory" / "long-term" / "index.db";

  const std::string filter = "--gtest_filter=MemorySyncCrashChild.Sync";
  const std::string var = std::string(kChildWorkspaceVar) + "=" + workspace.string();
  // The child gets the parent's environment with the workspace variable added in front.
  std::vector<std::string> env_strings{var};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child re-runs this same test binary, found through the Linux /proc link, filtered to the
  // child test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  int status = 0;
  waitpid(child, &status, 0);
  // The child must end by signal. A normal exit would mean the sync finished before it could be
  // killed.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_LT(count_rows(db_path, "files"), kFiles);  // it did stop half-way

  auto db = sqlite::Database::open(db_path);
  ASSERT_TRUE(db);
  auto check = (*db)->prepare_uncached("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->text(0), "ok");
  // Drops the integrity-check statement before the manager opens the same file.
  check = sqlite::Statement();

  auto manager = MemoryManager::create(MemoryConfig::for_workspace(workspace.string()), {});
  ASSERT_TRUE(manager);
  (*manager)->storage().wait_for_maintenance(std::chrono::seconds(60));
  ASSERT_TRUE((*manager)->sync());
  EXPECT_EQ(count_rows(db_path, "files"), kFiles);
  EXPECT_EQ(count_rows(db_path, "chunks"), kFiles * kSectionsPerFile);
  // Every chunk contains "Section", so ten results means the default result limit was reached, not
  // that only ten chunks match.
  EXPECT_EQ((*manager)->storage().search_keyword("Section", std::nullopt, std::nullopt).size(),
            10u);
}

}  // namespace
}  // namespace kiv::memory
