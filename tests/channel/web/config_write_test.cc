/*
 * Tests the read-modify-write path for the data root's config.json. read_config_file_for_write
 * yields an ordered JSON baseline: the existing file, else the template found in the working
 * directory, else an empty object. write_config_file_for_write saves that object back. Each test
 * gets a fresh temp data root and switches the working directory to a temp folder, so set_template
 * alone decides which template is seen. The tests check key order, four-space indentation with no
 * trailing newline, kept permission bits and symlinks, that failures leave the old file and folder
 * as they were, and the in-place fallback when the folder refuses new files.
 */
#include "channel/web/core/config_write.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using testing_support::captured_log;
using testing_support::dir_entries;
using testing_support::mode_of;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::write_text;

// Runs the scope in another working directory (config-template.json falls back to ./).
class ScopedChdir {
 public:
  // Saves the current directory before switching, so the destructor can return to it.
  explicit ScopedChdir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() {
    std::error_code ec;
    // Uses the non-throwing overload because a destructor must not throw; a failure to go back is
    // ignored.
    fs::current_path(saved_, ec);
  }

 private:
  fs::path saved_;
};

// A temporary data root, with `template_text` as the packaged template (none when empty).
class ConfigWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template is looked up beside the program first; it must not be there for the working
    // directory's copy to count.
    ASSERT_FALSE(fs::exists(get_resource_root() / "config-template.json"));
  }
  void set_template(const std::string& text) {
    write_text(cwd_.path() / "config-template.json", text);
  }
  // The file under test; nothing creates it until a test writes it.
  fs::path config_path() const { return root_.root() / "config.json"; }

  TempDir cwd_;
  TempDataRoot root_;
  // Declared after cwd_ so that folder exists before the switch, and destroyed before it, so the
  // old directory is restored before the temp folder is removed.
  ScopedChdir chdir_{cwd_.path()};
};

// A first save starts from the template: its keys keep their place with updated values, and new
// keys go at the end.
TEST_F(ConfigWriteTest, FirstSaveKeepsTemplateKeysInOrder) {
  set_template(R"({"model": "m1", "channel_type": "web", "agent": {"x": 1}})");
  auto base = read_config_file_for_write();
  ASSERT_TRUE(base) << base.error().message;
  (*base)["model"] = "m2";
  (*base)["web_password"] = "s3cret";
  ASSERT_TRUE(write_config_file_for_write(config_path(), *base));

  EXPECT_EQ(read_text(config_path()),
            "{\n    \"model\": \"m2\",\n    \"channel_type\": \"web\",\n    \"agent\": {\n"
            "        \"x\": 1\n    },\n    \"web_password\": \"s3cret\"\n}");
  // A new file is private: it may hold credentials.
  EXPECT_EQ(mode_of(config_path()), 0600u);
  // This read finds config.json instead of the template, and yields the saved object unchanged.
  auto again = read_config_file_for_write();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *base);
  // No temp file is left behind in the data root after the save.
  EXPECT_EQ(dir_entries(root_.root()), (std::vector<std::string>{"config.json", "home"}));
}

// With neither config.json nor a template, the baseline is an empty object, not an error.
TEST_F(ConfigWriteTest, MissingTemplateGivesAnEmptyBaseline) {
  auto base = read_config_file_for_write();
  ASSERT_TRUE(base) << base.error().message;
  EXPECT_EQ(*base, OJson::object());
}

// An existing config.json wins over the template; a leading byte order mark is skipped when
// parsing and is not written back on save.
TEST_F(ConfigWriteTest, ByteOrderMarkIsReadAndNeverWritten) {
  set_template(R"({"ignored": true})");
  write_text(config_path(), "\xEF\xBB\xBF{\"name\": \"Émile\", \"n\": 1}\n");
  auto base = read_config_file_for_write();
  ASSERT_TRUE(base) << base.error().message;
  EXPECT_EQ(*base, OJson::parse(R"({"name": "Émile", "n": 1})"));
  (*base)["n"] = 2;
  ASSERT_TRUE(write_config_file_for_write(config_path(), *base));
  EXPECT_EQ(read_text(config_path()), "{\n    \"name\": \"Émile\",\n    \"n\": 2\n}");
}

// An existing file that is empty, cut short, a JSON value other than an object, or a string the
// parser rejects must fail with kInvalidArgument instead of falling back to the template.
TEST_F(ConfigWriteTest, UnreadableExistingFileFailsTheRead) {
  set_template(R"({"model": "m1"})");
  const char* cases[] = {"", "{\"a\": ", "[1, 2]", "\"text\"", "{\"bad\": \"\xFF\"}"};
  for (const char* text : cases) {
    write_text(config_path(), text);
    auto base = read_config_file_for_write();
    ASSERT_FALSE(base) << "'" << text << "'";
    EXPECT_EQ(base.error().code, ErrorCode::kInvalidArgument) << "'" << text << "'";
  }
}

// Saving over an existing file keeps its mode, whether it is private or readable by group or
// others.
TEST_F(ConfigWriteTest, PermissionBitsAreKept) {
  for (mode_t mode : {0600, 0640, 0644}) {
    write_text(config_path(), R"({"a": 1})");
    ASSERT_EQ(::chmod(config_path().c_str(), mode), 0);
    ASSERT_TRUE(write_config_file_for_write(config_path(), OJson{{"a", 2}}));
    EXPECT_EQ(mode_of(config_path()), static_cast<unsigned>(mode)) << std::oct << mode;
    EXPECT_EQ(read_text(config_path()), "{\n    \"a\": 2\n}");
  }
}

// Writing through a relative symlink updates the file it points to and keeps the link itself in
// place.
TEST_F(ConfigWriteTest, SymbolicLinkStaysALink) {
  const fs::path real = root_.root() / "real" / "config.json";
  write_text(real, R"({"a": 1})");
  fs::create_symlink("real/config.json", config_path());
  ASSERT_TRUE(write_config_file_for_write(config_path(), OJson{{"a", 2}}));
  EXPECT_TRUE(fs::is_symlink(config_path()));
  EXPECT_EQ(read_text(real), "{\n    \"a\": 2\n}");
  // No temp file is left beside the link's target either.
  EXPECT_EQ(dir_entries(real.parent_path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(dir_entries(root_.root()), (std::vector<std::string>{"config.json", "home", "real"}));
}

// A value that cannot be dumped fails with kInvalidArgument and leaves the old bytes and the
// directory listing exactly as they were.
TEST_F(ConfigWriteTest, UnserialisableValueLeavesTheFileUntouched) {
  const std::string before = "{\n  \"a\": 1\n}\n";
  write_text(config_path(), before);
  const auto entries = dir_entries(root_.root());
  OJson object{{"a", 2}, {"bad", "\xC3\x28"}};
  auto saved = write_config_file_for_write(config_path(), object);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(read_text(config_path()), before);
  EXPECT_EQ(dir_entries(root_.root()), entries);
}

// A target whose folder does not exist fails with ENOENT, and the folder is not created.
TEST_F(ConfigWriteTest, MissingFolderFailsWithoutCreatingAnything) {
  auto saved =
      write_config_file_for_write(root_.root() / "nowhere" / "config.json", OJson{{"a", 1}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().sys_errno, ENOENT);
  EXPECT_FALSE(fs::exists(root_.root() / "nowhere"));
}

// Runs `fn` on a thread that lacks the capabilities letting root ignore permission bits
// (capabilities are per thread), so a read-only folder refuses it as it refuses anyone else.
// Other users run `fn` directly. False when the capabilities cannot be dropped.
bool run_as_ordinary_user(const std::function<void()>& fn) {
  // For a non-root user the permission bits already apply, so there are no capabilities to drop.
  if (::geteuid() != 0) {
    fn();
    return true;
  }
  bool dropped = false;
  std::thread worker([&] {
    // A pid of 0 in the header means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    // Only the effective set is cleared, removing the capabilities that bypass file permission
    // checks and ownership rules.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    // capset changes only this worker thread, so the rest of the test process keeps its
    // capabilities.
    if (::syscall(SYS_capset, &header, data) != 0) return;
    // Set before fn runs, so a false return means fn never ran.
    dropped = true;
    fn();
  });
  worker.join();
  return dropped;
}

// With the folder read and execute only, no temp file can be created beside config.json. The
// existing file is therefore overwritten in place, its mode is kept, and a warning is logged.
TEST_F(ConfigWriteTest, ReadOnlyFolderSavesInPlaceWithAWarning) {
  const fs::path folder = root_.root() / "locked";
  const fs::path target = folder / "config.json";
  write_text(target, R"({"a": 1})");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);

  std::optional<Result<void>> saved;
  std::optional<Result<void>> created;
  std::string log;
  const bool ran = run_as_ordinary_user([&] {
    log = captured_log([&] {
      saved = write_config_file_for_write(target, OJson{{"a", 2}, {"name", "运维"}});
      // Without an existing file there is nothing to write in place.
      created = write_config_file_for_write(folder / "other.json", OJson{{"a", 1}});
    });
  });
  ::chmod(folder.c_str(), 0700);
  // The skip comes after the chmod above, so the folder is writable again and can be cleaned up.
  if (!ran) GTEST_SKIP() << "cannot drop the capabilities that bypass permission bits";

  ASSERT_TRUE(saved && *saved) << (saved ? saved->error().message : "not run");
  EXPECT_EQ(read_text(target), "{\n    \"a\": 2,\n    \"name\": \"运维\"\n}");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_NE(log.find("[WebChannel] Cannot create a temp file beside config.json (cannot create "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("), writing in place"), std::string::npos) << log;

  // A new file in the locked folder fails with EACCES, and nothing is created.
  ASSERT_TRUE(created && !*created);
  EXPECT_EQ(created->error().sys_errno, EACCES);
  EXPECT_EQ(dir_entries(folder), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace kiv::web
