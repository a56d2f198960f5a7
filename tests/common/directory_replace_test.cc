/*
 * Tests replace_directory, which places a copy of a source tree at a target, or moves the source
 * when move_source is true, replacing any existing target whole. tree and list_dir take sorted
 * snapshots that show nothing else changed. They check that no staging directory is left and that
 * sources stay intact when a call fails. Overlapping paths, symlink targets and non-directories
 * must be refused.
 */
#include "common/directory_replace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::dir_entries;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Every entry below `dir` as "relative/path" (directories with a trailing "/"), sorted.
std::vector<std::string> tree(const fs::path& dir) {
  // Directories get a trailing "/", except symlinks to directories. recursive_directory_iterator
  // does not follow links by default, so a link's contents are not listed.
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    entries.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Lists top-level names only, which is enough to spot leftover staging directories beside the
// target.
std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A skill-like source tree.
fs::path make_source(const fs::path& at) {
  write_text(at / "SKILL.md", "skill v2");
  write_text(at / "scripts" / "run.sh", "echo v2");
  return at;
}

// The tree make_source builds, as tree reports it.
const std::vector<std::string> kSourceTree = {"SKILL.md", "scripts/", "scripts/run.sh"};

TEST(DirectoryReplace, CopyModeCreatesTargetAndKeepsSource) {
  TempDir dir;
  fs::path source = make_source(dir.path() / "incoming");
  // Neither skills nor weather exists yet, so the call must create both.
  fs::path target = dir.path() / "skills" / "weather";  // parent created on demand

  ASSERT_TRUE(replace_directory(source, target));
  EXPECT_EQ(tree(target), kSourceTree);
  EXPECT_EQ(read_text(target / "scripts" / "run.sh"), "echo v2");
  EXPECT_EQ(tree(source), kSourceTree);
  EXPECT_EQ(tree(dir.path() / "skills"),
            (std::vector<std::string>{"weather/", "weather/SKILL.md", "weather/scripts/",
                                      "weather/scripts/run.sh"}));
}

TEST(DirectoryReplace, MoveModeMovesSource) {
  TempDir dir;
  fs::path source = make_source(dir.path() / "incoming");
  fs::path target = dir.path() / "weather";

  ASSERT_TRUE(replace_directory(source, target, /*move_source=*/true));
  EXPECT_EQ(tree(target), kSourceTree);
  EXPECT_FALSE(fs::exists(source));
  // The scratch directory holds only "weather/" plus the tree's entries, so the source is gone and
  // nothing else was left.
  EXPECT_EQ(tree(dir.path()).size(), kSourceTree.size() + 1);  // no staging directory left
}

TEST(DirectoryReplace, ExistingTargetIsReplacedWhole) {
  // In both modes, files present only in the old target, such as only-in-old, must vanish rather
  // than be merged.
  for (bool move : {false, true}) {
    TempDir dir;
    fs::path target = dir.path() / "weather";
    write_text(target / "SKILL.md", "skill v1");
    write_text(target / "only-in-old" / "notes.txt", "stale");
    fs::path source = make_source(dir.path() / "incoming");

    ASSERT_TRUE(replace_directory(source, target, move));
    EXPECT_EQ(tree(target), kSourceTree) << "move " << move;
    EXPECT_EQ(read_text(target / "SKILL.md"), "skill v2");
    // Copy mode leaves the source in place beside the target.
    const std::vector<std::string> expected_top =
        move ? std::vector<std::string>{"weather"}
             : std::vector<std::string>{"incoming", "weather"};
    EXPECT_EQ(list_dir(dir.path()), expected_top);  // no staging directory left
  }
}

// The target is the source itself, lies inside it, or is reached through a link into it, or
// contains it ("." and "" both name the scratch directory). Every case must be refused, in both
// modes, before anything is written.
TEST(DirectoryReplace, OverlappingDirectoriesFailAndTouchNothing) {
  struct Case {
    const char* name;
    const char* target;  // relative to the scratch directory; the source is "src"
  } cases[] = {
      {"target inside source", "src/inner"},
      {"same directory", "src"},
      {"same directory, trailing separator", "src/"},
      {"source inside target", "."},
      {"source inside target, trailing separator", ""},
      {"through a link into the source", "link-to-src/inner"},
  };
  for (const Case& c : cases) {
    for (bool move : {false, true}) {
      TempDir dir;
      fs::path source = make_source(dir.path() / "src");
      // The last case resolves into src only once this link is followed.
      fs::create_directory_symlink("src", dir.path() / "link-to-src");
      const auto before_src = tree(source);

      auto r = replace_directory(source, dir.path() / c.target, move);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument) << c.name;
      EXPECT_EQ(r.error().message, "source and target directories overlap") << c.name;
      EXPECT_EQ(tree(source), before_src) << c.name;
      // No target, staging directory or other entry was created.
      EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"link-to-src", "src"})) << c.name;
    }
  }
}

TEST(DirectoryReplace, SymlinkTargetIsRefused) {
  TempDir dir;
  fs::path source = make_source(dir.path() / "incoming");
  write_text(dir.path() / "real" / "keep.txt", "kept");
  fs::create_directory_symlink("real", dir.path() / "weather");

  // The target is a symlink to a directory. The call is refused, and both the link and the
  // directory it points to stay untouched.
  auto r = replace_directory(source, dir.path() / "weather");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("cannot replace a directory symlink"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "weather"));
  EXPECT_EQ(tree(dir.path() / "real"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(tree(source), kSourceTree);
}

TEST(DirectoryReplace, NonDirectoriesAreRefused) {
  TempDir dir;
  fs::path source = make_source(dir.path() / "incoming");
  write_text(dir.path() / "plain.txt", "file");

  // A regular-file target is refused in move mode without moving the source.
  auto file_target = replace_directory(source, dir.path() / "plain.txt", true);
  ASSERT_FALSE(file_target);
  EXPECT_THAT(file_target.error().message, HasSubstr("not a directory"));
  EXPECT_EQ(read_text(dir.path() / "plain.txt"), "file");
  EXPECT_EQ(tree(source), kSourceTree);

  auto file_source = replace_directory(dir.path() / "plain.txt", dir.path() / "weather");
  ASSERT_FALSE(file_source);
  EXPECT_THAT(file_source.error().message, HasSubstr("not a directory"));
  // A regular-file source creates no target.
  EXPECT_FALSE(fs::exists(dir.path() / "weather"));

  auto missing_source = replace_directory(dir.path() / "absent", dir.path() / "weather");
  ASSERT_FALSE(missing_source);
  // A missing source reports kNotFound rather than "not a directory".
  EXPECT_EQ(missing_source.error().code, ErrorCode::kNotFound);
}

TEST(DirectoryReplace, LinksInsideSourceAreCopiedAsLinks) {
  TempDir dir;
  fs::path source = make_source(dir.path() / "incoming");
  // A relative link inside the source must be copied as a link, and it still resolves within the
  // copy.
  fs::create_symlink("SKILL.md", source / "README.md");

  ASSERT_TRUE(replace_directory(source, dir.path() / "weather"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "weather" / "README.md"));
  EXPECT_EQ(read_text(dir.path() / "weather" / "README.md"), "skill v2");
}

}  // namespace
}  // namespace kiv
