// File-tool guards: secret-folder refusals, path resolution and workspace bounds, read-state
// tracking, memory-index paths, the write review and the shared path locks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/file_access.h"
#include "agent/tools/file/file_state.h"
#include "agent/tools/file/memory_path.h"
#include "agent/tools/file/path_locks.h"
#include "agent/tools/file/syntax_check.h"
#include "common/runtime_identity.h"
#include "support/test_env.h"

namespace kiv::file_tools {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDataRoot;
using testing_support::TempDir;

// ---- Secret folder ----

TEST(FileGuardCredential, SecretFolderAndEnvironmentViews) {
  // The secret folder is passed in explicitly as home/.kiv under a temporary folder. Around it are
  // an .env elsewhere, links into it, and link loops both outside and inside it.
  TempDir dir;
  fs::path secret = dir.path() / "home" / ".kiv";
  fs::create_directories(secret / "browser");
  testing_support::write_text(secret / ".env", "KEY=1\n");
  testing_support::write_text(dir.path() / "other" / ".env", "KEY=1\n");
  fs::create_symlink(secret / ".env", dir.path() / "link_to_env");
  fs::create_symlink(secret, dir.path() / "link_to_secret");
  fs::create_symlink(dir.path() / "loop_a", dir.path() / "loop_b");
  fs::create_symlink(dir.path() / "loop_b", dir.path() / "loop_a");
  // A loop inside the secret folder cannot be resolved, yet its written path lies inside, so it
  // counts. The loop outside does not.
  fs::create_symlink(secret / "loop_d", secret / "loop_c");
  fs::create_symlink(secret / "loop_c", secret / "loop_d");
  // The system follows a link before it applies "..": "into_browser/../.env" is the secret file.
  fs::create_symlink(secret / "browser", dir.path() / "into_browser");
  // Environ files under /proc count for self, thread-self, a numeric process, and numeric tasks. A
  // non-numeric task, other /proc files, "environ2" and ".kiv.env" do not, so names are matched
  // whole.
  const std::string d = dir.path().string();
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {d + "/home/.kiv/.env", true},
      {d + "/home/.kiv", true},
      {d + "/home/.kiv/mcp_tokens.json", true},  // missing files inside count too
      {d + "/home/.kiv/browser/Default/Cookies", true},
      {d + "/link_to_env", true},
      {d + "/link_to_secret/.env", true},
      {d + "/other/../home/./.kiv//.env", true},
      {d + "/home/.kiv/loop_c", true},  // unresolvable: judged as written
      {d + "/into_browser/../.env", true},
      {"/proc/self/environ", true},
      {"/proc/thread-self/environ", true},
      {"/proc/12345/environ", true},
      {"/proc/12345/task/12346/environ", true},
      {"/proc/self/task/12346/environ", true},
      {"/proc/12345/task/x/environ", false},
      {"/proc/self/status", false},
      {"/proc/self/environ2", false},
      {d + "/other/.env", false},
      {d + "/home/.kiv.env", false},
      {d + "/home", false},
      {d + "/loop_a", false},
  };
  // The second argument takes the place of the default secret folder.
  for (const auto& c : cases)
    EXPECT_EQ(is_credential_path(c.path, secret.string()), c.expected) << c.path;
}

// Links under /proc report no size; a long target must still be read whole.
TEST(FileGuardCredential, LongProcLinkTargets) {
  TempDir dir;
  fs::path deep = dir.path();
  // Six components of 60 characters each add 366 characters below the temporary folder, making the
  // /proc link target long.
  for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  fs::path secret = deep / ".kiv";
  fs::create_directories(secret);
  testing_support::write_text(secret / ".env", "KEY=1\n");
  // O_DIRECTORY makes the descriptor a folder, so /proc/self/fd/N followed by ".kiv/.env" resolves
  // through it.
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string via_proc = "/proc/self/fd/" + std::to_string(fd);
  auto real = real_path(via_proc + "/.kiv/.env");
  ASSERT_TRUE(real) << real.error().message;
  // The whole target must be read for the result to end at the real secret file. The credential
  // check must then refuse the /proc route too.
  EXPECT_EQ(*real, (secret / ".env").string());
  EXPECT_TRUE(is_credential_path(via_proc + "/.kiv/.env", secret.string()));
  ::close(fd);
}

// With no second argument, the secret folder is home/.kiv under the TempDataRoot's home, nested
// files included.
TEST(FileGuardCredential, DefaultSecretFolderIsUnderHome) {
  TempDataRoot root;
  EXPECT_TRUE(is_credential_path((root.home() / ".kiv" / ".env").string()));
  EXPECT_TRUE(is_credential_path((root.home() / ".kiv" / "oauth" / "token.json").string()));
  EXPECT_FALSE(is_credential_path((root.home() / "notes.txt").string()));
}

// In these cases an .env inside a folder named .kiv, or ending in .kiv, matches wherever it is.
// "kiv-data" and a file named "env" do not.
TEST(FileGuardCredential, KivEnvFileAnywhere) {
  EXPECT_TRUE(is_kiv_env_file("/srv/project.kiv/.env"));
  EXPECT_TRUE(is_kiv_env_file("/x/.kiv/.env"));
  EXPECT_FALSE(is_kiv_env_file("/x/kiv-data/.env"));
  EXPECT_FALSE(is_kiv_env_file("/x/.kiv/env"));
}

// ---- Resolution and workspace bounds ----

TEST(FileGuardAccess, ResolvesPaths) {
  // Relative paths are joined onto the base and tidied as text, and ".." may climb above the base.
  // Absolute paths come back exactly as written.
  EXPECT_EQ(resolve_path("a/./b/../c.txt", "/work/ws"), "/work/ws/a/c.txt");
  EXPECT_EQ(resolve_path("../x", "/work/ws"), "/work/x");
  EXPECT_EQ(resolve_path("/abs/../kept", "/work/ws"), "/abs/../kept");  // absolute: unchanged
  // Containment is by whole components: "/ab" is not inside "/a". A trailing slash on the root
  // does not matter, and an empty root contains nothing.
  EXPECT_TRUE(is_within("/a/b", "/a"));
  EXPECT_TRUE(is_within("/a", "/a/"));
  EXPECT_FALSE(is_within("/ab", "/a"));
  EXPECT_FALSE(is_within("/a", ""));
}

TEST(FileGuardAccess, RealPathFollowsLinksAndKeepsMissingTail) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "sub");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  // Relative link targets, resolved against the links' own folder.
  fs::create_symlink("loop2", dir.path() / "loop1");
  fs::create_symlink("loop1", dir.path() / "loop2");
  // The temporary folder's own path may pass through links, so the expected value is built from
  // its resolved form.
  auto real_dir = real_path(dir.path().string());
  ASSERT_TRUE(real_dir);
  // "link" resolves to "real", and "sub/.." cancels out. "new/file.txt" does not exist and is kept
  // as written.
  auto followed = real_path((dir.path() / "link" / "sub" / ".." / "new" / "file.txt").string());
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, *real_dir + "/real/new/file.txt");
  auto loop = real_path((dir.path() / "loop1" / "x").string());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code, ErrorCode::kIo);
  EXPECT_NE(loop.error().message.find("Too many levels of symbolic links"), std::string::npos);
  // The explicit length keeps the NUL byte and the "b" after it; such a path fails.
  EXPECT_FALSE(real_path(std::string("/tmp/a\0b", 8)));
}

TEST(FileGuardAccess, ScopeRefusals) {
  TempDataRoot root;  // HOME (and so the secret folder) inside the temporary folder
  TempDir dir;
  fs::path ws = dir.path() / "ws";
  fs::create_directories(ws / "sub");
  fs::create_directories(dir.path() / "outside");
  fs::create_directories(dir.path() / "other.kiv");
  fs::create_directories(root.home() / ".kiv");
  fs::create_symlink(dir.path() / "outside", ws / "escape");
  fs::create_symlink("loop_b", ws / "loop_a");
  fs::create_symlink("loop_a", ws / "loop_b");
  const std::string out = (dir.path() / "outside" / "f.txt").string();
  const std::string env = (root.home() / ".kiv" / ".env").string();

  // From the cases, "any" restricts nothing beyond the secret rules. "confined" refuses writes
  // outside the workspace, and "confined_extra" also allows the outside folder. "read_only"
  // refuses every write, and "guest" also refuses reads outside.
  AccessScope any{ws.string()};
  AccessScope confined{ws.string(), {}, false, true, false};
  AccessScope confined_extra{ws.string(), {(dir.path() / "outside").string()}, false, true, false};
  AccessScope read_only{ws.string(), {}, true, false, false};
  AccessScope guest{ws.string(), {}, false, true, true};
  struct Case {
    const char* name;
    std::string arg;
    FileAccess access;
    AccessScope scope;
    std::optional<std::string> error;  // nullopt: allowed
  } cases[] = {
      {"InsideWrite", "sub/a.txt", FileAccess::kWrite, confined, std::nullopt},
      {"ClimbOut", "../outside/f.txt", FileAccess::kWrite, confined,
       "writing outside the workspace is not allowed: ../outside/f.txt"},
      {"AbsoluteElsewhere", out, FileAccess::kWrite, confined,
       "writing outside the workspace is not allowed: " + out},
      {"LinkEscapes", "escape/f.txt", FileAccess::kWrite, confined,
       "writing outside the workspace is not allowed: escape/f.txt"},
      {"ExtraRoot", out, FileAccess::kWrite, confined_extra, std::nullopt},
      {"UnconfinedWrite", out, FileAccess::kWrite, any, std::nullopt},
      {"ReadOnlyInside", "sub/a.txt", FileAccess::kWrite, read_only,
       "writing is not allowed in read-only mode: sub/a.txt"},
      {"ReadOnlyEscape", "../outside/f.txt", FileAccess::kWrite, read_only,
       "writing is not allowed in read-only mode: ../outside/f.txt"},
      {"ReadOnlyReadsAnywhere", out, FileAccess::kRead, read_only, std::nullopt},
      {"ConfinedWriteReadsAnywhere", out, FileAccess::kRead, confined, std::nullopt},
      {"GuestReadOutside", "escape/f.txt", FileAccess::kRead, guest,
       "reading outside the workspace is not allowed: escape/f.txt"},
      {"SecretRead", "~/.kiv/.env", FileAccess::kRead, any, std::string(DENIED_MESSAGE)},
      {"SecretWrite", env, FileAccess::kWrite, any, std::string(WRITE_DENIED_MESSAGE)},
      {"SecretOtherFile", "~/.kiv/tokens.json", FileAccess::kRead, any,
       std::string(DENIED_MESSAGE)},
      {"KivEnvElsewhereWrite", (dir.path() / "other.kiv" / ".env").string(), FileAccess::kWrite,
       any, std::string(WRITE_DENIED_MESSAGE)},
      {"KivEnvElsewhereRead", (dir.path() / "other.kiv" / ".env").string(), FileAccess::kRead, any,
       std::nullopt},
      {"Empty", "   ", FileAccess::kRead, any, "path parameter is required"},
      {"Loop", "loop_a/x", FileAccess::kRead, any,
       "Too many levels of symbolic links: " + (ws / "loop_a" / "x").string()},
  };
  // The message is streamed only when the expectation fails, which is exactly when error() is
  // there to read.
  for (const auto& c : cases) {
    auto resolved = resolve_for_access(c.arg, c.access, c.scope);
    if (!c.error) {
      EXPECT_TRUE(resolved) << c.name << ": " << resolved.error().message;
    } else {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error().message, *c.error) << c.name;
    }
  }
}

// ---- Status, size, encoding ----

TEST(FileGuardContent, ReadsAndChecksFiles) {
  TempDir dir;
  // Reading removes the byte-order mark and converts CRLF to LF. Encoding puts both back from what
  // the read recorded.
  fs::path text = dir.write("a.txt", "\xEF\xBB\xBFone\r\ntwo\r\n");
  // These bytes are refused as an encoding error, and the message names the full path.
  fs::path bad = dir.write("bad.txt", "ok \xFF\xFE no");
  fs::path big = dir.write("big.txt", std::string(100, 'x'));
  fs::create_directories(dir.path() / "folder");
  fs::path fifo = dir.path() / "pipe";
  // A named pipe; opening it to read would normally block until a writer appears.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto file = read_text_file(text.string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bom, kUtf8Bom);
  EXPECT_EQ(file->ending, LineEnding::kCrlf);
  EXPECT_EQ(file->text, "one\ntwo\n");
  EXPECT_EQ(encode_text_file(*file, "one\nTWO\n"), "\xEF\xBB\xBFone\r\nTWO\r\n");

  auto invalid = read_text_file(bad.string());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message,
            "File is not a valid text file (encoding error): " + bad.string());

  struct Case {
    const char* name;
    fs::path path;
    ErrorCode code;
  } failures[] = {
      {"TooLarge", big, ErrorCode::kTooLarge},
      {"Folder", dir.path() / "folder", ErrorCode::kInvalidArgument},
      {"Fifo", fifo, ErrorCode::kInvalidArgument},  // refused without waiting for a writer
      {"Missing", dir.path() / "missing", ErrorCode::kNotFound},
  };
  for (const auto& c : failures) {
    // The limit is 50 bytes, so the 100-byte file is too large. A folder and a pipe are refused as
    // not regular files.
    auto bytes = read_file_bytes(c.path.string(), 50);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error().code, c.code) << c.name << ": " << bytes.error().message;
  }

  // A missing path is a successful stat with kind kMissing, not an error.
  EXPECT_EQ(stat_path((dir.path() / "missing").string())->kind, FileKind::kMissing);
  EXPECT_EQ(stat_path((dir.path() / "folder").string())->kind, FileKind::kDirectory);
  EXPECT_EQ(stat_path(fifo.string())->kind, FileKind::kOther);
  EXPECT_EQ(stat_path(big.string())->size, 100u);
  // The explicit length keeps the zero bytes; in these two cases, the buffer with them counts as
  // binary and plain text does not.
  EXPECT_TRUE(looks_binary(std::string("PK\x03\x04\0\0", 6)));
  EXPECT_FALSE(looks_binary("plain text"));

  fs::path nested = dir.path() / "x" / "y" / "z.txt";
  // Creates the missing folders x and y. The next call fails because its parent is a regular file.
  ASSERT_TRUE(ensure_parent_dirs(nested.string()));
  EXPECT_TRUE(fs::is_directory(nested.parent_path()));
  auto blocked = ensure_parent_dirs((big / "child.txt").string());
  EXPECT_FALSE(blocked);
}

// ---- Read-state tracking ----

class FileGuardState : public ::testing::Test {
 protected:
  // Observations live beyond a single test, so they are cleared on both sides of each one.
  void SetUp() override { reset_file_state_for_test(); }
  void TearDown() override { reset_file_state_for_test(); }

  // Sets an explicit modification time (seconds after an arbitrary epoch), never the clock.
  static void set_mtime(const fs::path& file, int seconds) {
    fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(1700000000 + seconds)));
  }

  TempDir dir_;
};

// A file never read gives no warning, and neither does an unchanged one. After an outside change
// the warning names the file by its last component only. Our own note_write clears it. A link
// shares the observation, and a missing file gives nothing.
TEST_F(FileGuardState, WarnsOnlyAfterAnOutsideChange) {
  fs::path file = dir_.write("notes.md", "v1");
  set_mtime(file, 1);
  use_identity me(RuntimeIdentity{"agent", "user", "session-1", "run"});
  EXPECT_FALSE(staleness_warning(file.string()));  // never read: no expectation
  note_read(file.string());
  EXPECT_FALSE(staleness_warning(file.string()));
  set_mtime(file, 2);  // someone else changed it
  auto warning = staleness_warning(file.string());
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning,
            "notes.md was modified after you last read it (by the user, a scheduled task, or "
            "another agent). Your change was applied on top of the older content - read the file "
            "again to confirm the result is what you intended.");
  note_write(file.string());  // our own write
  EXPECT_FALSE(staleness_warning(file.string()));
  // Reached through a link: the same observation.
  fs::create_symlink(file, dir_.path() / "alias.md");
  set_mtime(file, 3);
  EXPECT_TRUE(staleness_warning((dir_.path() / "alias.md").string()));
  EXPECT_FALSE(staleness_warning((dir_.path() / "missing.md").string()));
}

// Each identity keeps its own observation. The first one's write leaves it quiet, while the second
// still expects time 1 and is warned.
TEST_F(FileGuardState, ConversationsKeepTheirOwnObservations) {
  fs::path file = dir_.write("shared.md", "v1");
  set_mtime(file, 1);
  RuntimeIdentity first{"agent", "user", "s1", ""};
  RuntimeIdentity second{"agent", "user", "s2", ""};
  {
    use_identity scope(first);
    note_read(file.string());
  }
  {
    use_identity scope(second);
    note_read(file.string());
  }
  {
    use_identity scope(first);
    EXPECT_FALSE(staleness_warning(file.string()));
    set_mtime(file, 2);  // the first conversation writes
    note_write(file.string());
  }
  {
    use_identity scope(second);
    EXPECT_TRUE(staleness_warning(file.string()));
  }
}

TEST_F(FileGuardState, KeepsTheNewestObservations) {
  std::vector<fs::path> files;
  // Creates MAX_TRACKED + 1 files, all at time 1.
  for (size_t i = 0; i <= MAX_TRACKED; ++i) {
    files.push_back(dir_.write("f" + std::to_string(i), "x"));
    set_mtime(files.back(), 1);
  }
  for (size_t i = 0; i < MAX_TRACKED; ++i) note_read(files[i].string());
  EXPECT_EQ(tracked_count_for_test(), MAX_TRACKED);
  // Re-reading files[0] makes it the newest, so files[1] is now the oldest and is the one evicted.
  note_read(files[0].string());            // refreshes the oldest
  note_read(files[MAX_TRACKED].string());  // the 513th drops files[1]
  EXPECT_EQ(tracked_count_for_test(), MAX_TRACKED);
  // Both files change. Only files[0] is still remembered, so only it warns.
  set_mtime(files[0], 2);
  set_mtime(files[1], 2);
  EXPECT_TRUE(staleness_warning(files[0].string()));
  EXPECT_FALSE(staleness_warning(files[1].string()));  // forgotten: no expectation
}

// ---- Memory-index paths ----

TEST(FileGuardMemory, RelativePaths) {
  // Relative paths count only at the top: MEMORY.md, the memory folder and its contents, the
  // knowledge tree, with an optional "./". Nesting, climbing, backslashes, the empty string and
  // other letter cases do not count.
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {"MEMORY.md", true},
      {"memory", true},
      {"memory/2024-01-01.md", true},
      {"knowledge/a/b.md", true},
      {"./memory/x.md", true},
      {"docs/MEMORY.md", false},
      {"memory.md", false},
      {"../memory/x.md", false},
      {"src/memory/x.md", false},
      {"", false},
      {"memory\\x.md", false},
      {"Memory/x.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(indexes_rel_path(c.path), c.expected) << c.path;
}

// Arguments are the path, the agent's workspace and the project folder. Both folders count at
// their top level but not deeper, as with src/memory. The data root's shared knowledge folder
// counts too.
TEST(FileGuardMemory, AbsolutePaths) {
  TempDataRoot root;
  TempDir dir;
  fs::path ws = dir.path() / "agent-ws";  // an agent without a knowledge folder of its own
  fs::path project = dir.path() / "project";
  fs::create_directories(ws);
  fs::create_directories(project / "src" / "memory");
  fs::create_directories(root.workspace() / "knowledge");
  const std::string w = ws.string();
  const std::string p = project.string();
  EXPECT_TRUE(feeds_memory_index((ws / "MEMORY.md").string(), w, p));
  EXPECT_TRUE(feeds_memory_index((ws / "memory" / "day.md").string(), w, p));
  EXPECT_TRUE(feeds_memory_index((project / "memory" / "notes.md").string(), w, p));
  EXPECT_FALSE(feeds_memory_index((project / "src" / "memory" / "cache.py").string(), w, p));
  EXPECT_FALSE(feeds_memory_index((ws / "docs" / "MEMORY.md").string(), w, p));
  // The shared knowledge folder serves an agent without its own.
  EXPECT_TRUE(feeds_memory_index((root.workspace() / "knowledge" / "page.md").string(), w, p));
  // With an empty workspace argument, a plain notes file under it feeds nothing.
  EXPECT_FALSE(feeds_memory_index((ws / "notes.md").string(), "", p));
}

// ---- Write review ----

TEST(FileGuardReview, ChecksByKind) {
  const std::string hint =
      " This file is strict JSON: comments and trailing commas are not allowed.";
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> old_text;
    std::string new_text;
    // Block sets only an error, warn sets only a warning, and pass sets neither.
    enum { kPass, kBlock, kWarn } outcome;
    std::string contains;
  } cases[] = {
      {"TrailingCommaConfig", "/w/config.json", std::nullopt, "{\"a\": 1,}", Case::kBlock,
       "Refusing to write config.json: the content is not valid JSON ("},
      {"TrailingCommaHint", "/w/config.json", std::nullopt, "{\"a\": 1,}", Case::kBlock, hint},
      {"TsconfigLenient", "/w/tsconfig.app.json", std::nullopt, "{\"a\": 1, // c\n}", Case::kPass,
       ""},
      {"VscodeFolder", "/w/.vscode/settings.json", std::nullopt, "/* c */ {\"a\": 1}", Case::kPass,
       ""},
      {"AlreadyCommented", "/w/app.json", std::string("// old\n{\"a\": 1}"), "// new\n{\"a\": 2}",
       Case::kPass, ""},
      {"EmptyJson", "/w/a.json", std::nullopt, "", Case::kBlock, "not valid JSON"},
      {"NonFiniteNumbers", "/w/a.json", std::nullopt, "[NaN, Infinity, -Infinity]", Case::kPass,
       ""},
      {"StringWithSlashes", "/w/a.json", std::nullopt, "{\"u\": \"http://x\"}", Case::kPass, ""},
      {"EmptyToml", "/w/a.toml", std::nullopt, "", Case::kPass, ""},
      {"BadToml", "/w/Cargo.toml", std::nullopt, "[package\nname = 1", Case::kBlock,
       "the content is not valid TOML ("},
      {"PythonBroken", "/w/app.py", std::string("def f():\n    return 1\n"),
       "def f():\n    return (1\n", Case::kWarn,
       "This edit leaves app.py with a syntax error: '(' was never closed (line 2). The write "
       "was applied - re-read the file and fix it if that was not intended."},
      {"PythonAlreadyBroken", "/w/app.py", std::string("def f(:\n"), "def f(:\n  pass\n",
       Case::kPass, ""},
      {"PythonNew", "/w/new.py", std::nullopt, "if x\n    y()\n", Case::kWarn, "(line 1)"},
      {"OtherKind", "/w/notes.txt", std::nullopt, "{{{", Case::kPass, ""},
  };
  for (const auto& c : cases) {
    // The view points into c.old_text, which outlives the review call.
    std::optional<std::string_view> old_view;
    if (c.old_text) old_view = *c.old_text;
    ReviewResult r = review(c.path, old_view, c.new_text);
    switch (c.outcome) {
      case Case::kPass:
        EXPECT_FALSE(r.error) << c.name << ": " << r.error.value_or("");
        EXPECT_FALSE(r.warning) << c.name << ": " << r.warning.value_or("");
        break;
      case Case::kBlock:
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_FALSE(r.warning) << c.name;
        EXPECT_NE(r.error->find(c.contains), std::string::npos) << c.name << ": " << *r.error;
        // Every refusal ends with this fixed sentence.
        EXPECT_TRUE(
            r.error->ends_with(" The file was left unchanged - fix the content and retry."));
        break;
      case Case::kWarn:
        EXPECT_FALSE(r.error) << c.name;
        ASSERT_TRUE(r.warning) << c.name;
        EXPECT_NE(r.warning->find(c.contains), std::string::npos) << c.name << ": " << *r.warning;
        break;
    }
  }
}

TEST(FileGuardReview, InvalidJsonWithoutCommentsHasNoHint) {
  // The JSON is invalid but has no comment or trailing comma, so there is no hint.
  ReviewResult r = review("/w/a.json", std::nullopt, "{\"a\": }");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->find("strict JSON"), std::string::npos);
}

// In these cases, under a templates folder the template markers pass. The same text elsewhere is
// refused as YAML. An empty file passes, and an unclosed list is refused with the extension in
// capitals.
TEST(FileGuardReview, YamlAndHelmTemplates) {
  const std::string helm =
      "metadata:\n  name: {{ .Values.name }}\n  labels: {{- include \"x\" . }}\n";
  EXPECT_FALSE(review("/chart/templates/deploy.yaml", std::nullopt, helm).error);
  EXPECT_TRUE(review("/chart/values/deploy.yaml", std::nullopt, helm).error);
  EXPECT_FALSE(review("/w/a.yml", std::nullopt, "").error);
  auto r = review("/w/a.yml", std::nullopt, "a: [1, 2\n");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("not valid YML"), std::string::npos);
}

// The extension is lowercased and taken after the last dot only; a name that starts with a dot has
// none. Blocking kinds ignore letter case, and Python is not one of them.
TEST(FileGuardReview, Extensions) {
  EXPECT_EQ(path_extension("/a/b/File.JSON"), ".json");
  EXPECT_EQ(path_extension("/a/.bashrc"), "");
  EXPECT_EQ(path_extension("/a/archive.tar.gz"), ".gz");
  EXPECT_EQ(path_extension("/a/noext"), "");
  EXPECT_TRUE(is_blocking("/a/x.YML"));
  EXPECT_FALSE(is_blocking("/a/x.py"));
}

// ---- Path locks ----

TEST(FileGuardLocks, SameFileSameLockAndBoundedWaits) {
  TempDir dir;
  fs::path file = dir.write("a.txt", "x");
  fs::create_symlink(file, dir.path() / "alias.txt");
  // The link and "sub/.." (sub does not exist) give the same key as the file's own path.
  EXPECT_EQ(path_lock_key((dir.path() / "alias.txt").string()), path_lock_key(file.string()));
  EXPECT_EQ(path_lock_key((dir.path() / "sub" / ".." / "a.txt").string()),
            path_lock_key(file.string()));

  // The first call uses the default wait. The second, through the link and on the same thread,
  // succeeds because the lock is re-entrant.
  auto held = lock_path(file.string());
  ASSERT_TRUE(held);
  auto again = lock_path((dir.path() / "alias.txt").string());  // re-entrant on this thread
  ASSERT_TRUE(again);

  // Another thread cannot take it; a zero time-out answers at once.
  bool other_got_it = true;
  ErrorCode code = ErrorCode::kInternal;
  // From another thread a zero wait fails at once with kTimeout.
  std::thread([&] {
    auto attempt = lock_path(file.string(), std::chrono::milliseconds(0));
    other_got_it = attempt.has_value();
    if (!attempt) code = attempt.error().code;
  }).join();
  EXPECT_FALSE(other_got_it);
  EXPECT_EQ(code, ErrorCode::kTimeout);

  // Both holds must be released: the re-entrant one directly, and the first after being moved.
  // Only then can another thread take the lock.
  again->unlock();
  PathLock moved = std::move(*held);
  moved.unlock();
  std::thread([&] {
    auto attempt = lock_path(file.string(), std::chrono::milliseconds(0));
    other_got_it = attempt.has_value();
  }).join();
  EXPECT_TRUE(other_got_it);
}

}  // namespace
}  // namespace kiv::file_tools
