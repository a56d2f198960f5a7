/*
 * Tests write_text_atomic and write_json_atomic. New content replaces the target without leaving a
 * temporary file beside it, and a symlink is followed to the file it names. Existing files keep
 * their permission bits, while new files take the option's mode or follow the umask. Invalid
 * targets fail without creating anything, and a file in a read-only directory is written in place.
 * The last test forks so the in-place path can run as an unprivileged user.
 */
#include "common/atomic_write.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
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

// Masks off the file-type bits so the result compares directly with chmod values such as 0640.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process's file-creation mask for the scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, and the destructor restores it so later tests see the
  // original mask.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path file = dir.path() / "state.json";
  ASSERT_TRUE(write_text_atomic(file, "first"));
  ASSERT_TRUE(write_text_atomic(file, "second\nline"));
  EXPECT_EQ(read_text(file), "second\nline");
  // Only state.json remains, so the temporary file used for the swap did not survive either write.
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, BothNewlineModesWriteLineFeeds) {
  TempDir dir;
  // Both modes are expected to store the text byte for byte here, including the "\r\n" already in
  // it.
  for (NewlineMode mode : {NewlineMode::kPlatform, NewlineMode::kVerbatim}) {
    fs::path file = dir.path() / "text.txt";
    ASSERT_TRUE(write_text_atomic(file, "a\nb\r\nc", WriteOptions{mode, std::nullopt}));
    EXPECT_EQ(read_text(file), "a\nb\r\nc");
  }
}

// Writing through the link replaces the contents of the file it points to, while the link itself
// stays a link with the same target.
TEST(AtomicWrite, SymlinkStaysLinkAndItsFileIsReplaced) {
  TempDir dir;
  write_text(dir.path() / "real.txt", "old");
  fs::create_symlink("real.txt", dir.path() / "link.txt");

  ASSERT_TRUE(write_text_atomic(dir.path() / "link.txt", "new"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "link.txt"), "real.txt");
  EXPECT_EQ(read_text(dir.path() / "real.txt"), "new");
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"link.txt", "real.txt"}));
}

// When the link points at a file that does not exist, the file is created at the link's
// destination in the existing data directory.
TEST(AtomicWrite, DanglingSymlinkGetsItsTargetCreated) {
  TempDir dir;
  fs::create_directory(dir.path() / "data");
  fs::create_symlink("data/missing.txt", dir.path() / "link.txt");

  ASSERT_TRUE(write_text_atomic(dir.path() / "link.txt", "content"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(read_text(dir.path() / "data" / "missing.txt"), "content");
  // No temporary file is left in the directory where the write actually happened.
  EXPECT_EQ(dir_entries(dir.path() / "data"), std::vector<std::string>{"missing.txt"});
}

TEST(AtomicWrite, ExistingFileKeepsItsPermissionBits) {
  TempDir dir;
  // With umask 022, a file created fresh could not keep modes such as 0666. The loop checks that
  // the existing file's mode survives whatever the umask or the new_file_mode option say.
  ScopedUmask umask(022);
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0666}}) {
    fs::path file = dir.path() / "secret.json";
    write_text(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    // An explicit mode for new files does not apply to an existing one.
    ASSERT_TRUE(write_text_atomic(file, "new", WriteOptions{.new_file_mode = 0644}));
    EXPECT_EQ(read_text(file), "new");
    EXPECT_EQ(mode_of(file), mode) << std::oct << mode;
  }
}

TEST(AtomicWrite, NewFileModeFollowsOptionOrUmask) {
  TempDir dir;
  ScopedUmask umask(022);
  // With nullopt the mode follows the umask (0666 & ~022 = 0644). An explicit 0600 is used as
  // given.
  struct Case {
    const char* name;
    std::optional<mode_t> new_file_mode;
    mode_t expected;
  } cases[] = {
      {"default.json", std::nullopt, 0644},
      {"config.json", 0600, 0600},
  };
  for (const Case& c : cases) {
    fs::path file = dir.path() / c.name;
    ASSERT_TRUE(write_text_atomic(file, "{}", WriteOptions{.new_file_mode = c.new_file_mode}));
    EXPECT_EQ(mode_of(file), c.expected) << c.name;
  }
}

TEST(AtomicWrite, DirectoryTargetFailsAndCreatesNothing) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  // Both a directory and a symlink to one are refused with kInvalidArgument, and nothing is
  // written inside the directory.
  for (bool through_link : {false, true}) {
    fs::path target = dir.path() / "folder";
    if (through_link) {
      fs::create_symlink("folder", dir.path() / "folder-link");
      target = dir.path() / "folder-link";
    }
    auto r = write_text_atomic(target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument);
    EXPECT_THAT(r.error().message, HasSubstr("target is not a regular file"));
    EXPECT_TRUE(dir_entries(dir.path() / "folder").empty());
  }
  // Only the entries the test made remain; the failed writes created no sibling file.
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"folder", "folder-link"}));
}

TEST(AtomicWrite, MissingDirectoryFailsAndIsNotCreated) {
  TempDir dir;
  // The parent directory is missing, which gives kNotFound, and no directory is created on the
  // way.
  auto r = write_text_atomic(dir.path() / "nowhere" / "file.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::kNotFound);
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

TEST(AtomicWrite, UnserialisableJsonLeavesOldFileAndNoTemporaryFile) {
  TempDir dir;
  fs::path file = dir.path() / "roster.json";
  write_text(file, "old content");
  // Serialising invalid UTF-8 fails. Each overload must report kInvalidArgument before touching
  // the existing file.
  const std::string bad_utf8 = "caf\xC3";

  auto plain = write_json_atomic(file, nlohmann::json{{"name", bad_utf8}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, ErrorCode::kInvalidArgument);
  // The ordered overload, here with indent 2 and ascii_only, fails the same way.
  auto ordered = write_json_atomic(file, nlohmann::ordered_json{{"name", bad_utf8}}, 2, true);
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().code, ErrorCode::kInvalidArgument);

  // The failures leave the old content intact and leave no temporary file behind.
  EXPECT_EQ(read_text(file), "old content");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"roster.json"});
}

TEST(AtomicWrite, JsonLayoutGolden) {
  nlohmann::ordered_json value;
  value["name"] = "你好 é";
  value["list"] = {1, "two"};
  value["empty"] = nlohmann::ordered_json::object();
  value["nested"] = {{"ok", true}, {"none", nullptr}};

  struct Case {
    int indent;
    bool ascii_only;
    const char* expected;
  } cases[] = {
      {4, false,
       "{\n"
       "    \"name\": \"你好 é\",\n"
       "    \"list\": [\n"
       "        1,\n"
       "        \"two\"\n"
       "    ],\n"
       "    \"empty\": {},\n"
       "    \"nested\": {\n"
       "        \"ok\": true,\n"
       "        \"none\": null\n"
       "    }\n"
       "}"},
      {2, true,
       "{\n"
       "  \"name\": \"\\u4f60\\u597d \\u00e9\",\n"
       "  \"list\": [\n"
       "    1,\n"
       "    \"two\"\n"
       "  ],\n"
       "  \"empty\": {},\n"
       "  \"nested\": {\n"
       "    \"ok\": true,\n"
       "    \"none\": null\n"
       "  }\n"
       "}"},
  };
  TempDir dir;
  fs::path file = dir.path() / "out.json";
  // The same file is overwritten for each case, which also exercises replacing an existing file.
  for (const Case& c : cases) {
    ASSERT_TRUE(write_json_atomic(file, value, c.indent, c.ascii_only));
    EXPECT_EQ(read_text(file), c.expected) << "indent " << c.indent;
  }
  // The unordered overload writes keys sorted, with the default indent of 4.
  ASSERT_TRUE(write_json_atomic(file, nlohmann::json{{"b", 1}, {"a", "ü"}}));
  EXPECT_EQ(read_text(file), "{\n    \"a\": \"ü\",\n    \"b\": 1\n}");
}

// A writable file in a read-only directory cannot be replaced by a rename, so it is written in
// place. Root ignores directory permissions, so as root the check runs in a child that drops to
// an unprivileged user; the child reports through its exit status and its redirected output.
TEST(AtomicWrite, ReadOnlyDirectoryWritesExistingFileInPlace) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  // The uid and gid the child switches to when the test runs as root.
  constexpr uid_t kNobody = 65534;
  // The scratch directory must be traversable by the dropped user, so the child can reach ro and
  // the output file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path ro = dir.path() / "ro";
  const fs::path file = ro / "settings.json";
  const fs::path missing = ro / "missing.json";
  const fs::path output = dir.path() / "child-output.txt";
  fs::create_directory(ro);
  // The old content is longer than "new", so reading back exactly "new" shows the in-place write
  // also truncated the file.
  write_text(file, "old content that is longer");
  write_text(output, "");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Mode 0666 lets the child append its report even after dropping privileges.
  ASSERT_EQ(::chmod(output.c_str(), 0666), 0);
  if (root) {
    // As root, the file is handed to the user the child becomes, so that user may write it.
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
  }
  // Mode 0555 removes write permission on ro, so nothing can be renamed into it or created there.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  // The inode and mode are recorded now, to show later that the same file was rewritten rather
  // than replaced.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stdout goes to the output file, so its own printf lines and the library's log
    // line reach the parent.
    int fd = ::open(output.c_str(), O_WRONLY | O_APPEND);
    // Exit codes 10 and 11 mark setup failures, while bits 1 and 2 carry the results of the two
    // checks.
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(10);
    // Supplementary groups are cleared first and the gid is set before the uid, because after
    // setuid the process could no longer change its groups.
    if (root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(11);
    }
    int status = 0;
    auto written = write_text_atomic(file, "new");
    if (!written) {
      std::printf("in-place write failed: %s\n", written.error().message.c_str());
      status |= 1;
    }
    // A file that does not exist cannot be written in place, so creating it in the read-only
    // directory must fail.
    auto created = write_text_atomic(missing, "x");
    if (created) {
      std::printf("missing file was created\n");
      status |= 2;
    }
    // _exit skips stdio flushing, so the report is flushed explicitly first.
    std::fflush(stdout);
    ::_exit(status);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  const std::string child_output = read_text(output);
  ASSERT_TRUE(WIFEXITED(wstatus)) << child_output;
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << child_output;

  EXPECT_EQ(read_text(file), "new");
  // The library is expected to log why it fell back to writing in place.
  EXPECT_THAT(child_output, HasSubstr("[AtomicWrite] Cannot replace " + file.string() +
                                      " (Permission denied), writing in place"));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode and mode show the file was written in place rather than swapped.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // Neither a temporary file nor missing.json appeared in the read-only directory.
  EXPECT_EQ(dir_entries(ro), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace kiv
