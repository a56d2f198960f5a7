/*
 * Tests the memory get and search tools against a temporary workspace that holds MEMORY.md, a
 * memory folder, two AGENT.md files and a file placed above the workspace. Each test builds a
 * MemoryManager for the workspace and waits for its storage maintenance before running any tool.
 * The get tool is checked for line ranges, for how it resolves paths into the memory folder, for
 * refusing paths that leave the workspace, and for holding huge counts. The search tool is checked
 * for its result text, for the hint that names a shared knowledge root, for huge result counts and
 * for empty queries.
 */
#include "agent/tools/memory/memory_tools.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/memory/index/memory_manager.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDataRoot;
using testing_support::write_text;

class MemoryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.workspace());
    // The trailing newline makes this a three-line file ("Lines: 1-3"), while notes.md has none
    // and counts five lines.
    write_text(root_.workspace() / "MEMORY.md", "# Memory\nprefers tea\n");
    write_text(root_.workspace() / "memory" / "notes.md", "one\ntwo\nthree\nfour\nfive");
    // Two AGENT.md files exist, and the bare name "AGENT.md" is expected to resolve to the one
    // under memory/, never the persona file at the workspace top.
    write_text(root_.workspace() / "memory" / "AGENT.md", "inside memory\n");
    write_text(root_.workspace() / "AGENT.md", "persona file\n");
    // Sits above the workspace, as the target that the escape cases try to reach.
    write_text(root_.root() / "outside.md", "outside\n");
    auto manager = memory::MemoryManager::create(
        memory::MemoryConfig::for_workspace(root_.workspace().string()), {});
    ASSERT_TRUE(manager) << manager.error().message;
    manager_ = *manager;
    // Blocks for up to 30 seconds so that indexing has settled before any tool reads or searches.
    manager_->storage().wait_for_maintenance(std::chrono::seconds(30));
  }
  // Each call builds a fresh get tool over the shared manager, so no state carries from one case
  // to the next.
  ToolResult get(json args) { return MemoryGetTool(manager_).execute(args); }

  TempDataRoot root_;
  std::shared_ptr<memory::MemoryManager> manager_;
};

// Worked cases: start 3 with 2 lines gives "3-4". Start 9 on a five-line file gives the empty
// range "9-8" and still succeeds. A start of INT64_MAX is shown as INT_MAX, and its end is one
// less. A bare "notes.md" is reported as memory/notes.md.
TEST_F(MemoryToolsTest, GetReadsLineRangesOfMemoryFilesOnly) {
  struct Case {
    json args;
    bool ok;
    std::string text;
  } cases[] = {
      {{{"path", "memory/notes.md"}, {"start_line", 3}, {"num_lines", 2}},
       true,
       "File: memory/notes.md\nLines: 3-4 (total: 5)\n\nthree\nfour"},
      {{{"path", "notes.md"}, {"start_line", 9}},
       true,
       "File: memory/notes.md\nLines: 9-8 (total: 5)\n\n"},
      {{{"path", "MEMORY.md"}}, true, "File: MEMORY.md\nLines: 1-3 (total: 3)\n\n# Memory\nprefers tea\n"},
      {{{"path", "AGENT.md"}}, true, "File: memory/AGENT.md\nLines: 1-2 (total: 2)\n\ninside memory\n"},
      {{{"path", "memory/missing.md"}}, false, "Error: File not found: memory/missing.md"},
      {{{"path", "memory/../AGENT.md"}}, false, "Error: Access denied: path outside workspace"},
      {{{"path", "../../.kiv/.env"}}, false, "Error: Access denied: path outside workspace"},
      {{{"path", "memory/../../outside.md"}}, false, "Error: Access denied: path outside workspace"},
      {{{"path", (fs::path(std::getenv("HOME")) / ".kiv" / ".env").string()}},
       false,
       "Error: Access denied: path outside workspace"},
      // Counts past an int are held, not overflowed.
      {{{"path", "notes.md"}, {"start_line", 2}, {"num_lines", INT_MAX}},
       true,
       "File: memory/notes.md\nLines: 2-5 (total: 5)\n\ntwo\nthree\nfour\nfive"},
      {{{"path", "notes.md"}, {"start_line", 3}, {"num_lines", INT64_MAX}},
       true,
       "File: memory/notes.md\nLines: 3-5 (total: 5)\n\nthree\nfour\nfive"},
      {{{"path", "notes.md"}, {"start_line", INT64_MAX}},
       true,
       "File: memory/notes.md\nLines: 2147483647-2147483646 (total: 5)\n\n"},
      {{{"path", ""}}, false, "Error: path parameter is required"},
      {{{"path", "memory/notes.md"}, {"num_lines", 0}},
       false,
       "Error: num_lines must be a positive number of lines (got 0)"},
  };
  for (const auto& c : cases) {
    const ToolResult result = get(c.args);
    // The args dump names the failing case, because the table has no labels.
    EXPECT_EQ(result.ok(), c.ok) << c.args.dump() << " -> " << result.result;
    EXPECT_EQ(result.result, c.text) << c.args.dump();
  }
  // An absolute path inside the memory folder is read; a folder is not a file.
  const auto absolute = (root_.workspace() / "memory" / "notes.md").string();
  // An absolute path passes the workspace check when it points into the memory folder.
  EXPECT_TRUE(get({{"path", absolute}}).ok());
  fs::create_directories(root_.workspace() / "memory" / "sub");
  EXPECT_EQ(get({{"path", "memory/sub"}}).result, "Error: memory/sub is not a regular file");
}

TEST_F(MemoryToolsTest, GetReadsSharedKnowledgeAndSearchNamesItsRoot) {
  // No knowledge folder of its own: the agent reads the shared one.
  const fs::path shared = root_.workspace() / "knowledge";
  write_text(shared / "concepts" / "moe.md", "mixture of experts routes tokens\n");
  // This second workspace has no knowledge folder of its own, so the page is expected to come from
  // the fixture workspace's knowledge folder.
  auto own = root_.root() / "agent2";
  fs::create_directories(own);
  auto manager = memory::MemoryManager::create(memory::MemoryConfig::for_workspace(own.string()),
                                               {});
  ASSERT_TRUE(manager);
  (*manager)->storage().wait_for_maintenance(std::chrono::seconds(30));
  const ToolResult page = MemoryGetTool(*manager).execute({{"path", "knowledge/concepts/moe.md"}});
  ASSERT_TRUE(page.ok()) << page.result;
  EXPECT_NE(page.result.find("mixture of experts"), std::string::npos);

  // Sync indexes the page before the search, because search reads the index and not the files.
  ASSERT_TRUE((*manager)->sync());
  const ToolResult found = MemorySearchTool(*manager).execute({{"query", "experts"}});
  ASSERT_TRUE(found.ok()) << found.result;
  // The hint names the shared root because the hit's relative path does not belong to this
  // workspace.
  EXPECT_EQ(found.result,
            "Found 1 relevant memories:\n\n(\"knowledge/...\" below is relative to " +
                shared.string() +
                ")\n\n\n1. knowledge/concepts/moe.md (lines 1-2)\n   Score: 1.000\n   Snippet: "
                "mixture of experts routes tokens\n");
  // The workspace's own knowledge pages need no hint.
  ASSERT_TRUE(manager_->sync());
  const ToolResult own_hit = MemorySearchTool(manager_).execute({{"query", "experts"}});
  EXPECT_EQ(own_hit.result.find("relative to"), std::string::npos) << own_hit.result;
}

TEST_F(MemoryToolsTest, AMemoryFolderLinkedAboveTheWorkspaceOpensNothingOutside) {
  const fs::path memory = root_.workspace() / "memory";
  fs::remove_all(memory);
  // Every path through the link now resolves above or onto the workspace, so all three must be
  // refused even though they look like memory paths.
  fs::create_symlink(root_.root(), memory);  // the data root, which holds the workspace
  for (const char* path : {"memory/outside.md", "outside.md", "memory/workspace/AGENT.md"})
    EXPECT_EQ(get({{"path", path}}).result, "Error: Access denied: path outside workspace") << path;
  // Files at the workspace top stay readable when memory/ is a link.
  EXPECT_TRUE(get({{"path", "MEMORY.md"}}).ok());
}

TEST_F(MemoryToolsTest, SearchTakesAHugeResultCount) {
  ASSERT_TRUE(manager_->sync());
  // The counts are far past any int, and 1e300 is not even an integer. A negative count must still
  // succeed but find nothing.
  for (json count : {json(INT64_MAX), json(1e300), json(-INT64_MAX)}) {
    const ToolResult found =
        MemorySearchTool(manager_).execute({{"query", "tea"}, {"max_results", count}});
    EXPECT_TRUE(found.ok()) << count.dump();
    // A hit is expected exactly when the count is positive.
    EXPECT_EQ(found.result.starts_with("Found 1 relevant memories"), count.get<double>() > 0)
        << count.dump() << " -> " << found.result;
  }
}

TEST_F(MemoryToolsTest, SearchAnswersNoMemoriesAndNeedsAQuery) {
  EXPECT_EQ(MemorySearchTool(manager_).execute({{"query", ""}}).result,
            "Error: query parameter is required");
  // A query with no match still succeeds, with a notice in place of results.
  const ToolResult none = MemorySearchTool(manager_).execute({{"query", "zebra"}});
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.result.starts_with("No memories found for 'zebra'.")) << none.result;
}

}  // namespace
}  // namespace kiv
