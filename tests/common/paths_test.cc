#include "common/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A tree with links of every kind: absolute and relative, chained, into a missing place, a loop.
struct LinkTree {
  TempDir dir;
  std::string root;
  LinkTree() {
    dir.write("real/sub/file.txt", "x");
    root = fs::canonical(dir.path()).string();
    fs::create_directory_symlink(root + "/real", root + "/abs_link");
    fs::create_directory_symlink("real/sub", root + "/rel_link");
    fs::create_symlink(root + "/abs_link", root + "/chain");
    fs::create_symlink(root + "/nowhere/deeper", root + "/dangling");
    fs::create_symlink(root + "/loop_b", root + "/loop_a");
    fs::create_symlink(root + "/loop_a", root + "/loop_b");
  }
};

TEST(FollowLinks, SharedLookupsAnswerAsTheFileSystemDoes) {
  LinkTree tree;
  const std::string& r = tree.root;
  struct Case {
    std::string path;
    std::string resolved;  // "" when resolution fails
  };
  const Case cases[] = {
      {r + "/real/sub/file.txt", r + "/real/sub/file.txt"},
      {r + "/abs_link/sub/file.txt", r + "/real/sub/file.txt"},
      {r + "/rel_link/file.txt", r + "/real/sub/file.txt"},
      {r + "/chain/sub", r + "/real/sub"},
      // ".." after a link applies to its target.
      {r + "/rel_link/../sub/file.txt", r + "/real/sub/file.txt"},
      {r + "/dangling/tail", r + "/nowhere/deeper/tail"},
      {r + "/missing/a/../b", r + "/missing/b"},
      {r + "/loop_a/x", ""},
  };
  // One set of lookups for every case, in order and again: a shared answer never changes a result.
  LinkLookups lookups;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Result<std::string> alone = follow_links(c.path);
      Result<std::string> shared = follow_links(c.path, lookups);
      ASSERT_EQ(alone.has_value(), shared.has_value()) << c.path;
      if (c.resolved.empty()) {
        EXPECT_FALSE(shared) << c.path;
        EXPECT_EQ(alone.error().message, shared.error().message);
        continue;
      }
      ASSERT_TRUE(shared) << c.path << ": " << shared.error().message;
      EXPECT_EQ(*shared, c.resolved) << c.path;
      EXPECT_EQ(*alone, c.resolved) << c.path;
    }
  }
  EXPECT_FALSE(follow_links(std::string("a\0b", 3), lookups));
}

TEST(FollowLinks, LookupsKeepTheirMomentAndFreshOnesSeeTheChange) {
  LinkTree tree;
  const std::string& r = tree.root;
  tree.dir.write("other/sub/file.txt", "y");
  LinkLookups before;
  ASSERT_EQ(follow_links(r + "/abs_link/sub", before).value(), r + "/real/sub");
  fs::remove(r + "/abs_link");
  fs::create_directory_symlink(r + "/other", r + "/abs_link");
  // The lookups of one judgement answer for the moment it began; a new judgement asks again.
  EXPECT_EQ(follow_links(r + "/abs_link/sub", before).value(), r + "/real/sub");
  LinkLookups after;
  EXPECT_EQ(follow_links(r + "/abs_link/sub", after).value(), r + "/other/sub");
  EXPECT_EQ(follow_links(r + "/abs_link/sub").value(), r + "/other/sub");
}

}  // namespace
}  // namespace kiv
