// The write tool: line endings of replaced files, refusals (gutters, the secret folder, the
// workspace bound, invalid structured data), staleness and memory-index warnings, and what is left
// on disk when a step fails.
#include "agent/tools/file/write_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/tools/file/file_state.h"
#include "agent/tools/file/memory_index.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::TempDir;

// Sets times one second apart from a fixed base, so the staleness check compares deterministic,
// distinct modification times.
void set_mtime(const fs::path& file, int seconds) {
  fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(1700000000 + seconds)));
}

// Reports the root it was built with. It counts every mark_dirty call, including failing ones, and
// fails with kIo whenever failure is non-empty.
class FakeMemoryIndex : public file_tools::MemoryIndexNotifier {
 public:
  explicit FakeMemoryIndex(std::string root) : root_(std::move(root)) {}
  std::string workspace_root() const override { return root_; }
  Result<void> mark_dirty() override {
    ++marks;
    if (failure.empty()) return {};
    return fail(ErrorCode::kIo, failure);
  }
  int marks = 0;
  std::string failure;

 private:
  std::string root_;
};

class WriteToolTest : public testing::Test {
 protected:
  // Read times are tracked process-wide. Clearing them keeps a note_read from one test from
  // changing the staleness warnings in another.
  void SetUp() override { file_tools::reset_file_state_for_test(); }

  // The default {} yields a null JSON value, not an object, so it is replaced by an object before
  // cwd is filled in. A cwd given by the caller is kept.
  ToolResult write(const std::string& path, const std::string& content, json config = {}) {
    if (!config.is_object()) config = json::object();
    if (!config.contains("cwd")) config["cwd"] = dir_.path().string();
    tool_.set_config(config);
    return tool_.execute({{"path", path}, {"content", content}});
  }

  // Parsing with exceptions off turns non-JSON into a discarded value instead of throwing, so the
  // expectations above report the failure.
  static json record(const ToolResult& r) {
    EXPECT_TRUE(r.ok()) << r.result;
    EXPECT_TRUE(r.result_is_json);
    return json::parse(r.result, nullptr, false);
  }

  TempDir dir_;
  Write tool_;
};

// Both path and content are required, and content has to be a string.
TEST_F(WriteToolTest, SchemaAndName) {
  EXPECT_EQ(tool_.name(), "write");
  json params = json::parse(tool_.params_json());
  EXPECT_EQ(params["required"], json::array({"path", "content"}));
  EXPECT_EQ(params["properties"]["content"]["type"], "string");
}

// An existing file's line ending is applied to LF-only content. For example, "a\nb\nc" over a CRLF
// file is stored as 7 bytes, "a\r\nb\r\nc", and bytes_written counts the stored bytes. Content
// that already has CRLF, and a previous file that is empty or has no line break, leave the content
// as given.
TEST_F(WriteToolTest, LineEndingsOfTheReplacedFile) {
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    std::string content;
    std::string stored;
  } cases[] = {
      {"new/deep/file.txt", std::nullopt, "a\nb\n", "a\nb\n"},
      {"crlf.txt", "x\r\ny\r\n", "a\nb\nc", "a\r\nb\r\nc"},
      {"cr.txt", "x\ry\r", "a\nb\n", "a\rb\r"},
      {"lf_kept_crlf.txt", "x\ny\n", "a\r\nb\n", "a\r\nb\n"},  // a CRLF in the content: verbatim
      {"empty.txt", "", "a\nb\n", "a\nb\n"},
      {"one_line.txt", "abc", "a\nb\n", "a\nb\n"},
      {"bom.txt", "\xEF\xBB\xBFx\r\n", "a\n", "a\r\n"},  // the mark is not kept
  };
  for (const Case& c : cases) {
    // Only cases with a previous version are created first; the tool has to create new/deep/
    // itself.
    if (c.previous) dir_.write(c.name, *c.previous);
    json r = record(write(c.name, c.content));
    EXPECT_EQ(read_text(dir_.path() / c.name), c.stored) << c.name;
    EXPECT_EQ(r["bytes_written"], c.stored.size()) << c.name;
    EXPECT_EQ(r["message"],
              "Successfully wrote " + std::to_string(c.stored.size()) + " bytes to " + c.name);
    EXPECT_EQ(r["path"], c.name);
    EXPECT_FALSE(r.contains("warning")) << c.name;
  }
}

// Several lines that all begin with "N|" are refused and nothing is written. A single such line,
// or a markdown table, is accepted.
TEST_F(WriteToolTest, GutterCopiesAreRefused) {
  ToolResult r = write("out.txt", "1|first\n2|second\n3|third");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.result,
            "Error: content looks like read tool output ('12|content'), not file content. Those "
            "line-number prefixes are display only - strip them before writing out.txt.");
  EXPECT_FALSE(fs::exists(dir_.path() / "out.txt"));
  // Ordinary content that only resembles it.
  EXPECT_TRUE(write("single.txt", "1|value\n").ok());
  EXPECT_TRUE(write("table.md", "| a | b |\n|---|---|\n| 1 | 2 |\n").ok());
}

// The path is trimmed, so "  " counts as missing and " empty.txt " writes empty.txt. Object
// content is refused, while missing content writes an empty file.
TEST_F(WriteToolTest, ArgumentErrors) {
  tool_.set_config({{"cwd", dir_.path().string()}});
  EXPECT_EQ(tool_.execute({{"path", "  "}, {"content", "x"}}).result,
            "Error: path parameter is required");
  EXPECT_EQ(tool_.execute(json::object()).result, "Error: path parameter is required");
  EXPECT_EQ(tool_.execute({{"path", std::string("a\0b", 3)}, {"content", "x"}}).result,
            "Error writing file: path contains a NUL character");
  EXPECT_EQ(tool_.execute({{"path", "obj.json"}, {"content", {{"a", 1}}}}).result,
            "Error: content parameter must be a string");
  // A missing content writes an empty file.
  ASSERT_TRUE(tool_.execute({{"path", " empty.txt "}}).ok());
  EXPECT_EQ(read_text(dir_.path() / "empty.txt"), "");
}

// Every way into ~/.kiv is refused with the same message naming ~/.kiv/.env: a tilde, an absolute
// path, a symlinked file, a symlinked folder, and a file that does not exist yet. The checks
// afterwards confirm that nothing was changed or created.
TEST_F(WriteToolTest, SecretFolderIsRefused) {
  TempDataRoot root;
  fs::path secret = root.home() / ".kiv";
  fs::create_directories(secret);
  testing_support::write_text(secret / ".env", "KEY=1\n");
  fs::create_symlink(secret / ".env", dir_.path() / "env_link");
  fs::create_symlink(secret, dir_.path() / "secret_link");
  fs::create_directories(dir_.path() / "copy.kiv");
  const std::string paths[] = {
      "~/.kiv/.env",
      (secret / ".env").string(),
      "env_link",
      "secret_link/mcp_tokens.json",  // the whole secret folder, not only the credentials file
      (secret / "browser" / "Default" / "Cookies").string(),
      "copy.kiv/.env",  // a .env in any folder ending in ".kiv"
  };
  for (const std::string& path : paths) {
    ToolResult r = write(path, "KEY=stolen\n");
    EXPECT_EQ(r.result, "Error: writing to ~/.kiv/.env is not allowed") << path;
  }
  EXPECT_EQ(read_text(secret / ".env"), "KEY=1\n");
  EXPECT_FALSE(fs::exists(secret / "mcp_tokens.json"));
  EXPECT_FALSE(fs::exists(secret / "browser"));
  EXPECT_FALSE(fs::exists(dir_.path() / "copy.kiv" / ".env"));
}

// With restrict_to_workspace, climbing with "..", an absolute outside path and a symlink that
// leads out are each refused with the path as given. Without the flag, the same "../climbed.txt"
// is written.
TEST_F(WriteToolTest, RestrictToWorkspace) {
  TempDir outside;
  fs::create_directories(dir_.path() / "ws");
  fs::create_symlink(outside.path(), dir_.path() / "ws" / "escape");
  json config = {{"cwd", (dir_.path() / "ws").string()}, {"restrict_to_workspace", true}};
  const std::string refused[] = {"../climbed.txt", (outside.path() / "abs.txt").string(),
                                 "escape/linked.txt"};
  for (const std::string& path : refused) {
    EXPECT_EQ(write(path, "x", config).result,
              "Error: writing outside the workspace is not allowed: " + path);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(dir_.path() / "climbed.txt"));
  EXPECT_TRUE(write("sub/inside.txt", "x", config).ok());
  EXPECT_TRUE(write("../climbed.txt", "x", {{"cwd", (dir_.path() / "ws").string()}}).ok());
}

// config.json has to be strict JSON and is left unchanged, while tsconfig.base.json accepts a
// trailing comma. Invalid YAML is refused before the file is created, but a Python syntax error
// only adds a warning, and the content is still written.
TEST_F(WriteToolTest, ReviewRefusesOrWarns) {
  const std::string config_path = dir_.write("config.json", "{\"a\": 1}\n").string();
  ToolResult refused = write("config.json", "{\"a\": 1,}\n");
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(refused.result.starts_with(
      "Error: Refusing to write config.json: the content is not valid JSON ("))
      << refused.result;
  EXPECT_TRUE(refused.result.ends_with(
      ". This file is strict JSON: comments and trailing commas are not allowed. The file was "
      "left unchanged - fix the content and retry."))
      << refused.result;
  EXPECT_EQ(read_text(config_path), "{\"a\": 1}\n");
  EXPECT_TRUE(write("tsconfig.base.json", "{\"a\": 1,}\n").ok());
  EXPECT_FALSE(write("new.yaml", "a: [1\n").ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "new.yaml"));

  json broken = record(write("script.py", "def f(:\n    pass\n"));
  EXPECT_TRUE(broken["warning"].get<std::string>().starts_with(
      "This edit leaves script.py with a syntax error: "))
      << broken;
  EXPECT_EQ(read_text(dir_.path() / "script.py"), "def f(:\n    pass\n");
}

// The read is recorded at time 1, and the file then moves to time 2. The write still goes through,
// with a warning, and records its own result.
TEST_F(WriteToolTest, StalenessWarningAfterAnOutsideChange) {
  fs::path file = dir_.write("notes.md", "v1\n");
  set_mtime(file, 1);
  file_tools::note_read(file.string());
  set_mtime(file, 2);  // changed by someone else
  json r = record(write("notes.md", "v2\n"));
  EXPECT_EQ(r["warning"],
            "notes.md was modified after you last read it (by the user, a scheduled task, or "
            "another agent). Your change was applied on top of the older content - read the file "
            "again to confirm the result is what you intended.");
  EXPECT_EQ(read_text(file), "v2\n");
  // Our own write was recorded: no warning the next time.
  EXPECT_FALSE(record(write("notes.md", "v3\n")).contains("warning"));
}

// Only files that feed the index mark it dirty: here a dated note under memory/ and MEMORY.md at
// the workspace root, but not the nested src/memory/cache.py. A failed notification becomes a
// warning, and the file stays saved.
TEST_F(WriteToolTest, MemoryIndexIsMarkedForFilesThatFeedIt) {
  TempDataRoot root;  // the shared knowledge folder lives there
  fs::path ws = dir_.path() / "ws";
  fs::create_directories(ws);
  auto memory = std::make_shared<FakeMemoryIndex>(ws.string());
  tool_.set_memory_index(memory);
  json config = {{"cwd", ws.string()}};
  EXPECT_TRUE(write("src/memory/cache.py", "x = 1\n", config).ok());
  EXPECT_EQ(memory->marks, 0);
  EXPECT_FALSE(record(write("memory/2024-01-01.md", "note\n", config)).contains("warning"));
  EXPECT_EQ(memory->marks, 1);

  memory->failure = "index locked";
  json r = record(write("MEMORY.md", "facts\n", config));
  EXPECT_EQ(r["warning"], "File saved, but memory index notification failed: index locked");
  EXPECT_EQ(read_text(ws / "MEMORY.md"), "facts\n");
}

// A symlink loop is reported with its absolute path. A file used as a parent folder fails, and a
// folder used as the target is refused and stays a folder.
TEST_F(WriteToolTest, FailuresLeaveNothingHalfWritten) {
  fs::create_symlink(dir_.path() / "loop_a", dir_.path() / "loop_b");
  fs::create_symlink(dir_.path() / "loop_b", dir_.path() / "loop_a");
  ToolResult loop = write("loop_a", "x");
  EXPECT_EQ(loop.result, "Error writing file: Too many levels of symbolic links: " +
                             (dir_.path() / "loop_a").string());

  dir_.write("plain", "file\n");
  ToolResult under_file = write("plain/child.txt", "x");
  EXPECT_TRUE(under_file.result.starts_with("Error writing file: ")) << under_file.result;

  fs::create_directories(dir_.path() / "folder");
  ToolResult folder = write("folder", "x");
  EXPECT_TRUE(folder.result.starts_with("Error writing file: ")) << folder.result;
  EXPECT_TRUE(fs::is_directory(dir_.path() / "folder"));

  // The parent folder disappears after the checks: the write fails and leaves nothing behind.
  tool_.set_step_hook_for_test([&](std::string_view step) {
    // The hook removes the parent after the tool's checks and before the write, so the write
    // fails. The tool does not recreate the parent afterwards.
    if (step == "before_write") fs::remove_all(dir_.path() / "gone");
  });
  ToolResult gone = write("gone/file.txt", "x");
  EXPECT_TRUE(gone.result.starts_with("Error writing file: ")) << gone.result;
  EXPECT_FALSE(fs::exists(dir_.path() / "gone"));
}

TEST_F(WriteToolTest, OperatingSystemRefusals) {
  // A process running as root ignores permission bits, so neither refusal would occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses file permission bits";
  fs::create_directories(dir_.path() / "locked");
  fs::path existing = dir_.write("locked/old.txt", "old\n");
  // Read and search only: entries cannot be added to the folder, but old.txt itself stays
  // writable.
  fs::permissions(dir_.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  ToolResult created = write("locked/new.txt", "x");
  ToolResult replaced = write("locked/old.txt", "new\n");
  // Permissions are restored before any expectation is checked, so the temporary folder can be
  // removed however the checks turn out.
  fs::permissions(dir_.path() / "locked", fs::perms::owner_all);
  EXPECT_TRUE(created.result.starts_with("Error: ")) << created.result;
  EXPECT_NE(created.result.find("Permission denied"), std::string::npos) << created.result;
  EXPECT_FALSE(fs::exists(dir_.path() / "locked" / "new.txt"));
  // A writable file in a read-only folder is written in place.
  EXPECT_TRUE(replaced.ok()) << replaced.result;
  EXPECT_EQ(read_text(existing), "new\n");
}

}  // namespace
}  // namespace kiv
