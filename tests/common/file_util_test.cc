/*
 * Tests file helpers and the memory headroom reader. get_path_suffix takes a path or URL and
 * returns its suffix. tail_lines returns the last lines of a file, optionally ending at a byte
 * offset. restrict_to_owner and create_private_directories tighten permissions. memory_headroom_mb
 * reads control group limit and usage files under a given root. Files come from a TempDir, and
 * modes are checked with mode_of.
 */
#include "common/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/memory_headroom.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using Lines = std::vector<std::string>;
using testing_support::TempDir;

TEST(GetPathSuffix, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The query after "?" and the fragment after "#" are dropped, and only the last path segment
  // counts. A leading dot alone, a trailing dot, or no dot gives "", and the case of the suffix is
  // kept.
  const Case cases[] = {
      {"https://cdn.example.com/img/photo.png?x-oss-process=a.b", "png"},
      {"s3://bucket/data/file.json#part.2", "json"},
      {"http://example.com", ""},
      {"http://example.com?f=a.png", ""},
      {"archive.tar.gz", "gz"},
      {"/home/u/.bashrc", ""},
      {"/home/u/dir.d/file", ""},
      {"notes.", ""},
      {"..hidden", ""},
      {"a..b", "b"},
      {"C:/data/report.PDF", "PDF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get_path_suffix(c.in), c.out) << c.in;
}

TEST(TailLines, LastLinesKeepTheirEndings) {
  TempDir dir;
  auto no_final = dir.write("a.log", "l1\nl2\nl3\nl4");
  // Each line keeps its own ending, and a final line without a newline comes back bare. Asking for
  // more lines than exist returns them all.
  EXPECT_EQ(tail_lines(no_final, 3).value(), (Lines{"l2\n", "l3\n", "l4"}));
  EXPECT_EQ(tail_lines(no_final, 10).value(), (Lines{"l1\n", "l2\n", "l3\n", "l4"}));
  EXPECT_TRUE(tail_lines(no_final, 0).value().empty());
  // Zero or a negative count gives an empty list, not an error.
  EXPECT_TRUE(tail_lines(no_final, -1).value().empty());
  // Ending at a byte offset: the first six bytes are "l1\nl2\n".
  EXPECT_EQ(tail_lines(no_final, 1, 6).value(), Lines{"l2\n"});
  // An offset past the end of the file behaves like reading to the end.
  EXPECT_EQ(tail_lines(no_final, 1, 1000).value(), Lines{"l4"});

  auto endings = dir.write("b.log", "a\r\nb\rc\n");
  // A lone "\r" also ends a line, and "\r\n" counts as one ending.
  EXPECT_EQ(tail_lines(endings, 3).value(), (Lines{"a\r\n", "b\r", "c\n"}));

  auto bad = dir.write("c.log", "ok\nbad \xff\n");
  // An invalid byte is replaced with U+FFFD.
  EXPECT_EQ(tail_lines(bad, 1).value(), Lines{"bad \uFFFD\n"});

  auto empty = dir.write("d.log", "");
  EXPECT_TRUE(tail_lines(empty, 5).value().empty());
}

TEST(TailLines, LargeFileAcrossBlocks) {
  TempDir dir;
  std::string text;
  // About 5000 × 17 bytes of text, so the lines must be gathered over several reads. The 3000 last
  // lines start at index 5000 − 3000 = 2000.
  for (int i = 0; i < 5000; ++i) text += "line number " + std::to_string(i) + "\n";
  auto path = dir.write("big.log", text);
  EXPECT_EQ(tail_lines(path, 2).value(), (Lines{"line number 4998\n", "line number 4999\n"}));
  auto many = tail_lines(path, 3000).value();
  ASSERT_EQ(many.size(), 3000u);
  EXPECT_EQ(many.front(), "line number 2000\n");
}

TEST(TailLines, MissingFileIsAnError) {
  TempDir dir;
  auto r = tail_lines(dir.path() / "none.log", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::kNotFound);
}

// Each case clears the group and other bits. The result is true only when the mode actually
// changed, so 0600 reports false.
TEST(RestrictToOwner, TakesTheGroupsAndOthersBits) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
    bool changed;
  } cases[] = {
      {"open file", 0644, 0600, true},         {"group only", 0640, 0600, true},
      {"owner only", 0600, 0600, false},       {"executable", 0755, 0700, true},
      {"read-only for all", 0444, 0400, true},
  };
  for (const Case& c : cases) {
    const auto file = dir.write(c.name, "x");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    auto changed = restrict_to_owner(file);
    ASSERT_TRUE(changed) << c.name;
    EXPECT_EQ(*changed, c.changed) << c.name;
    EXPECT_EQ(testing_support::mode_of(file), static_cast<unsigned>(c.after)) << c.name;
  }
  // A missing file is success with false, not an error.
  auto missing = restrict_to_owner(dir.path() / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A link to a device is not followed into a mode change.
  std::filesystem::create_symlink("/dev/null", dir.path() / "null-link");
  auto device = restrict_to_owner(dir.path() / "null-link");
  ASSERT_TRUE(device);
  EXPECT_FALSE(*device);
}

TEST(CreatePrivateDirectories, EveryNewFolderIsOwnerOnly) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // A trailing slash is accepted, and a, a/b and a/b/c are all created with mode 0700.
  ASSERT_TRUE(create_private_directories(dir.path() / "a" / "b" / "c/"));
  for (const char* rel : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(testing_support::mode_of(dir.path() / rel), 0700u) << rel;
  EXPECT_EQ(testing_support::mode_of(dir.path()), 0755u);  // existing folders keep their mode
  // Asking again for folders that exist succeeds.
  ASSERT_TRUE(create_private_directories(dir.path() / "a" / "b"));
  dir.write("file", "x");
  // A regular file in the way gives kInvalidArgument.
  auto blocked = create_private_directories(dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::kInvalidArgument);
}

TEST(MemoryHeadroom, ControlGroupLayouts) {
  struct File {
    const char* path;
    const char* content;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::optional<double> expected;
  };
  // Headroom is limit minus used, in MiB. The v2 case gives 1073741824 / 1048576 = 1024 minus 100
  // (anon) + 0 + 10 (slab_unreclaimable) = 914; "file" is ignored and bad lines are skipped. In
  // v1, total_rss (2 MiB) beats rss, giving 500 − 2 = 498. Huge limits mean none, and usage over
  // the limit clamps to 0.
  const Case cases[] = {
      {"v2 limit, page cache ignored",
       {{"memory.max", "1073741824\n"},
        {"memory.stat",
         "anon 104857600\nfile 999999999\nunevictable 0\nslab_unreclaimable 10485760\n"
         "odd line here\nslab notanumber\n"}},
       914.0},
      {"v2 max without v1", {{"memory.max", "max\n"}}, std::nullopt},
      {"v2 max falls through to v1",
       {{"memory.max", "max\n"},
        {"memory/memory.limit_in_bytes", "524288000\n"},
        {"memory/memory.stat", "rss 1048576\ntotal_rss 2097152\n"}},
       498.0},
      {"v1 rss when no total_rss",
       {{"memory/memory.limit_in_bytes", "524288000"}, {"memory/memory.stat", "rss 1048576\n"}},
       499.0},
      {"v1 without statistics", {{"memory/memory.limit_in_bytes", "1048576"}}, 1.0},
      {"v1 unlimited", {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, std::nullopt},
      {"2^53 is no limit", {{"memory.max", "9007199254740992"}}, std::nullopt},
      {"used above the limit", {{"memory.max", "1048576"}, {"memory.stat", "anon 5242880\n"}}, 0.0},
      {"no control group", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) root.write(f.path, f.content);
    // Every file path is read relative to the root passed in.
    auto got = memory_headroom_mb(root.path());
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv
