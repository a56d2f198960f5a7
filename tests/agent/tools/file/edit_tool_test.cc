// The edit tool: byte-order marks and line endings kept, the reported diff (checked with GNU
// patch), tolerant and gutter-stripped matches, the refusal texts, staleness, the secret folder,
// races with outside changes, and the shared path locks.
#include "agent/tools/file/edit_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/file_state.h"
#include "agent/tools/file/path_locks.h"
#include "agent/tools/file/write_tool.h"
#include "common/runtime_identity.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::TempDir;

// Pins the modification time to a fixed base plus `seconds`, so two calls with different offsets
// give different times whatever the clock or the file system's rounding; the staleness checks
// depend on that.
void set_mtime(const fs::path& file, int seconds) {
  fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(1700000000 + seconds)));
}

// Each test gets a fresh temporary folder and one Edit tool; relative paths in the cases resolve
// inside that folder.
class EditToolTest : public testing::Test {
 protected:
  // Read observations are process-wide state; resetting them keeps an earlier test's reads from
  // making a later edit report staleness.
  void SetUp() override { file_tools::reset_file_state_for_test(); }

  // Sets the working folder before every execute. replaceAll is added only when true, so the
  // default calls also cover the argument being absent.
  ToolResult edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                  bool replace_all = false) {
    tool_.set_config({{"cwd", dir_.path().string()}});
    json args = {{"path", path}, {"oldText", old_text}, {"newText", new_text}};
    if (replace_all) args["replaceAll"] = true;
    return tool_.execute(args);
  }

  // Parses with exceptions off, so a result that is not JSON becomes a discarded value instead of
  // throwing; the two EXPECTs above then show why.
  static json record(const ToolResult& r) {
    EXPECT_TRUE(r.ok()) << r.result;
    EXPECT_TRUE(r.result_is_json);
    return json::parse(r.result, nullptr, false);
  }

  TempDir dir_;
  Edit tool_;
};

TEST_F(EditToolTest, SchemaAndName) {
  EXPECT_EQ(tool_.name(), "edit");
  json params = json::parse(tool_.params_json());
  EXPECT_EQ(params["required"], json::array({"path", "oldText", "newText"}));
  EXPECT_EQ(params["properties"]["replaceAll"]["type"], "boolean");
}

// The file has a byte-order mark and CRLF endings, but oldText uses plain LF and still matches.
// The replacement goes back out with CRLF and the mark is kept. In the hunk header @@ -1,3 +1,4
// @@, the three old lines (one, two, three) become four.
TEST_F(EditToolTest, KeepsByteOrderMarkAndCrlf) {
  fs::path file = dir_.write("doc.txt", "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
  json r = record(edit("doc.txt", "two\n", "TWO\nextra\n"));
  EXPECT_EQ(read_text(file), "\xEF\xBB\xBFone\r\nTWO\r\nextra\r\nthree\r\n");
  EXPECT_EQ(r["message"], "Successfully replaced text in doc.txt");
  EXPECT_EQ(r["path"], "doc.txt");
  EXPECT_EQ(r["diff"],
            "--- original\n+++ modified\n@@ -1,3 +1,4 @@\n one\n-two\n+TWO\n+extra\n three");
  // The changed line "two" is the file's second line, yet the reported value is 1.
  EXPECT_EQ(r["first_changed_line"], 1);
  // A single replacement reports no count. No warning appears because the file was never noted as
  // read.
  EXPECT_FALSE(r.contains("replacements"));
  EXPECT_FALSE(r.contains("warning"));
}

// The reported diff is a real unified diff: GNU patch turns the old text into the new one.
TEST_F(EditToolTest, DiffAppliesWithPatch) {
  // Runs only where patch sits at this fixed path.
  const fs::path patch = "/usr/bin/patch";
  if (!fs::exists(patch)) GTEST_SKIP() << "GNU patch is not installed";
  std::string many;
  for (int i = 1; i <= 30; ++i) many += "line " + std::to_string(i) + "\n";
  // An empty `after` skips the direct comparison; the file is then checked only against what patch
  // produces.
  struct Case {
    std::string before;
    std::string old_text;
    std::string new_text;
    bool replace_all;
    std::string after;
  } cases[] = {
      {"a\nb\nc\n", "b", "B", false, "a\nB\nc\n"},
      {"no final newline", "final", "last", false, "no last newline"},
      {"x\ny", "", "appended", false, "x\ny\nappended"},
      {many, "line 1\n", "", false, ""},                     // the first line removed
      {many, "line 2", "LINE", true, ""},                    // eleven occurrences, several hunks
      {"a\n  b  c\nd\n", "b c", "B", false, "a\n  B\nd\n"},  // tolerant
  };
  // Each case gets its own file name, so cases never see each other's results.
  int n = 0;
  for (Case& c : cases) {
    const std::string name = "f" + std::to_string(n++) + ".txt";
    dir_.write(name, c.before);
    json r = record(edit(name, c.old_text, c.new_text, c.replace_all));
    const std::string after = read_text(dir_.path() / name);
    // Cases with an empty `after` are compared only through patch, further down.
    if (!c.after.empty()) {
      EXPECT_EQ(after, c.after) << name;
    }
    TempDir work;
    testing_support::write_text(work.path() / "original.txt", c.before);
    // The reported diff has no final newline; one is added so patch reads the last line whole.
    testing_support::write_text(work.path() / "change.diff", r["diff"].get<std::string>() + "\n");
    // -s keeps patch quiet and -o writes result.txt, leaving original.txt as it was. Output goes
    // to patch.log, which is printed if the command does not exit with 0.
    const std::string command = "cd '" + work.path().string() + "' && " + patch.string() +
                                " -s -o result.txt original.txt change.diff >patch.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << name << "\n"
                                               << r["diff"].get<std::string>() << "\n"
                                               << read_text(work.path() / "patch.log");
    EXPECT_EQ(read_text(work.path() / "result.txt"), after) << name;
  }
}

// Old text indented with four spaces matches tab-indented lines. The shared four-space base maps
// to the file's tab, while deeper indentation is kept as written: "        return 3" becomes "\t
// return 3".
TEST_F(EditToolTest, TolerantMatchTakesTheFileIndentation) {
  fs::path file = dir_.write("f.txt", "def f():\n\tif x:\n\t\treturn 1\n\treturn 2\n");
  json r = record(edit("f.txt", "    if x:\n        return 1", "    if y:\n        return 3"));
  EXPECT_EQ(read_text(file), "def f():\n\tif y:\n\t    return 3\n\treturn 2\n");
  EXPECT_EQ(r["first_changed_line"], 1);

  // Trailing blanks on a file line belong to the match and go with it.
  fs::path blanks = dir_.write("b.txt", "keep\nvalue = 1   \nnext\n");
  // "value = 1" matches the file line "value = 1   ". The three trailing blanks are replaced along
  // with it, so the new line has none.
  record(edit("b.txt", "value = 1\nnext", "value = 2\nnext"));
  EXPECT_EQ(read_text(blanks), "keep\nvalue = 2\nnext\n");
}

// Both texts carry "N|" prefixes, and both are stripped before matching. The refusal cases below
// show that newText with prefixes alone is refused.
TEST_F(EditToolTest, GutterCopiesAreStripped) {
  fs::path file = dir_.write("g.txt", "one\ntwo\nthree\n");
  record(edit("g.txt", "2|two\n3|three", "2|TWO\n3|THREE"));
  EXPECT_EQ(read_text(file), "one\nTWO\nTHREE\n");
}

// "1" occurs twice. Without replaceAll the edit is refused and the file stays byte for byte the
// same.
TEST_F(EditToolTest, ReplaceAllCountsOccurrences) {
  fs::path file = dir_.write("r.txt", "x = 1\ny = 1\n");
  EXPECT_EQ(edit("r.txt", "1", "2").result,
            "Error: Found 2 occurrences of the text in r.txt. The text must be unique. Please "
            "provide more context to make it unique, or set replaceAll to true to replace all of "
            "them.");
  EXPECT_EQ(read_text(file), "x = 1\ny = 1\n");
  json r = record(edit("r.txt", "1", "2", true));
  EXPECT_EQ(read_text(file), "x = 2\ny = 2\n");
  EXPECT_EQ(r["message"], "Successfully replaced 2 occurrences in r.txt");
  EXPECT_EQ(r["replacements"], 2);

  // Many occurrences, exact and tolerant, each replaced where it stood.
  std::string many, expected;
  // Each line has two spaces ("k  v;"), so the single-space "k v;" matches only tolerantly. All
  // 2000 matches must still be replaced in place. The following exact replace of "V;" is checked
  // on the first two lines: 9 characters each, 18 in all.
  for (int i = 0; i < 2000; ++i) many += "k  v;\n", expected += "K V;\n";
  fs::path big = dir_.write("many.txt", many);
  json tolerant = record(edit("many.txt", "k v;", "K V;", true));
  EXPECT_EQ(tolerant["replacements"], 2000);
  EXPECT_EQ(read_text(big), expected);
  record(edit("many.txt", "V;", "value;", true));
  EXPECT_EQ(read_text(big).substr(0, 18), "K value;\nK value;\n");
}

// An empty oldText appends. A file without a final newline gets one before the new text. A CRLF
// file also gets CRLF in the added text. An empty file takes the text as given. A file already
// ending in a newline gets no extra separator, and added text without a newline stays without one.
TEST_F(EditToolTest, Appends) {
  struct Case {
    std::string before;
    std::string added;
    std::string after;
  } cases[] = {
      {"abc", "def\n", "abc\ndef\n"},
      {"a\r\nb", "c\n", "a\r\nb\r\nc\r\n"},
      {"", "first\n", "first\n"},
      {"done\n", "more", "done\nmore"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "a" + std::to_string(n++) + ".txt";
    dir_.write(name, c.before);
    json r = record(edit(name, "", c.added));
    EXPECT_EQ(read_text(dir_.path() / name), c.after) << name;
    // An append reports the same message as an ordinary single replacement.
    EXPECT_EQ(r["message"], "Successfully replaced text in " + name);
  }
}

TEST_F(EditToolTest, RefusalsLeaveTheFileUnchanged) {
  dir_.write("t.txt", "alpha\nbeta\n");
  dir_.write("config.json", "{\"a\": 1}\n");
  testing_support::write_text(dir_.path() / "latin1.txt", "caf\xE9\n");
  fs::create_directories(dir_.path() / "folder");
  // The files made above must keep their contents through every refusal, as checked after the
  // loop.
  struct Case {
    std::string path;
    std::string old_text;
    std::string new_text;
    std::string expected;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"", "a", "b", "Error: path parameter is required"},
      {"t.txt", "gamma", "delta",
       "Error: Could not find the exact text in t.txt. The old text must match exactly including "
       "all whitespace and newlines."},
      {"t.txt", "", "",
       "Error: No changes made to t.txt. The replacement produced identical content. This might "
       "indicate an issue with special characters or the text not existing as expected."},
      {"t.txt", "beta", "1|x\n2|y",
       "Error: newText looks like read tool output ('12|content'), not file content. Those "
       "line-number prefixes are display only - strip them before editing t.txt."},
      {"missing.txt", "a", "b", "Error: File not found: missing.txt"},
      {std::string("t.txt\0x", 7), "a", "b", "Error editing file: path contains a NUL character"},
      {"folder", "a", "b", "Error: folder is not a regular file"},
      {"latin1.txt", "caf", "cafe",
       "Error: File is not a valid text file (encoding error): latin1.txt"},
      {"config.json", "1}", "1,}",
       "Error: Refusing to write config.json: the content is not valid JSON (..."},
  };
  // Each case must fail. The expected text is compared whole, or as a prefix when it ends in
  // "...".
  for (const Case& c : cases) {
    ToolResult r = edit(c.path, c.old_text, c.new_text);
    EXPECT_FALSE(r.ok()) << c.path;
    if (c.expected.ends_with("..."))
      EXPECT_TRUE(r.result.starts_with(c.expected.substr(0, c.expected.size() - 3))) << r.result;
    else
      EXPECT_EQ(r.result, c.expected);
  }
  // The trailing comma makes the JSON refusal also carry the strict-JSON hint after its first
  // sentence.
  EXPECT_NE(
      edit("config.json", "1}", "1,}")
          .result.find(" This file is strict JSON: comments and trailing commas are not allowed."),
      std::string::npos);
  // After all the refusals, contents are unchanged and no missing file was created.
  EXPECT_EQ(read_text(dir_.path() / "t.txt"), "alpha\nbeta\n");
  EXPECT_EQ(read_text(dir_.path() / "config.json"), "{\"a\": 1}\n");
  EXPECT_EQ(read_text(dir_.path() / "latin1.txt"), "caf\xE9\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing.txt"));
}

// A Python syntax error only warns: the result is still a success and the broken text is on disk.
TEST_F(EditToolTest, BreakingPythonWarnsButWrites) {
  fs::path file = dir_.write("m.py", "def f():\n    return 1\n");
  json r = record(edit("m.py", "def f():", "def f(:"));
  EXPECT_TRUE(
      r["warning"].get<std::string>().starts_with("This edit leaves m.py with a syntax error: "))
      << r;
  EXPECT_EQ(read_text(file), "def f(:\n    return 1\n");
}

// TempDataRoot puts home inside a temporary folder, so the secret folder here is a throwaway. It
// is reached by tilde, by a link to a file, and by a link to the folder. Appending with an empty
// oldText must be refused before anything is written.
TEST_F(EditToolTest, SecretFolderAndLinksIntoItAreRefused) {
  TempDataRoot root;
  fs::path secret = root.home() / ".kiv";
  testing_support::write_text(secret / ".env", "KEY=1\n");
  testing_support::write_text(secret / "mcp_tokens.json", "{}");
  fs::create_symlink(secret / ".env", dir_.path() / "env_link");
  fs::create_symlink(secret, dir_.path() / "secret_link");
  for (const std::string& path : {std::string("~/.kiv/.env"), std::string("env_link"),
                                 std::string("secret_link/mcp_tokens.json")}) {
    EXPECT_EQ(edit(path, "", "LEAK=1\n").result, file_tools::DENIED_MESSAGE) << path;
  }
  // "link/../x" opens a sibling of the link's target: refused like the target itself.
  fs::create_directories(secret / "browser");
  fs::create_symlink(secret / "browser", dir_.path() / "browser_link");
  // The path is absolute, with ".." after the link, so the tool's working folder plays no part.
  EXPECT_EQ(edit((dir_.path() / "browser_link" / ".." / ".env").string(), "", "LEAK=1\n").result,
            file_tools::DENIED_MESSAGE);
  // The secret files still hold their first contents.
  EXPECT_EQ(read_text(secret / ".env"), "KEY=1\n");
  EXPECT_EQ(read_text(secret / "mcp_tokens.json"), "{}");
}

// Two links point at each other. The system's error text is passed on, naming the path joined onto
// the working folder.
TEST_F(EditToolTest, SymlinkLoop) {
  fs::create_symlink(dir_.path() / "loop_a", dir_.path() / "loop_b");
  fs::create_symlink(dir_.path() / "loop_b", dir_.path() / "loop_a");
  EXPECT_EQ(edit("loop_a", "a", "b").result,
            "Error editing file: Too many levels of symbolic links: " +
                (dir_.path() / "loop_a").string());
}

// The hook runs at the step named "checked", after the tool's checks. Removing the file there must
// give a not-found error rather than an edit that recreates it.
TEST_F(EditToolTest, FileRemovedBetweenCheckAndUse) {
  fs::path file = dir_.write("vanishing.txt", "a\n");
  tool_.set_step_hook_for_test([&](std::string_view step) {
    if (step == "checked") fs::remove(file);
  });
  EXPECT_EQ(edit("vanishing.txt", "a", "b").result, "Error: File not found: vanishing.txt");
  EXPECT_FALSE(fs::exists(file));  // not brought back by the edit
}

// Noted at time 1 and changed to time 2: the edit warns. The tool's own write then updates the
// observation, so the next edit is quiet.
TEST_F(EditToolTest, StalenessWarningAfterAnOutsideChange) {
  fs::path file = dir_.write("s.txt", "one\n");
  set_mtime(file, 1);
  file_tools::note_read(file.string());
  set_mtime(file, 2);
  json r = record(edit("s.txt", "one", "two"));
  EXPECT_EQ(r["warning"],
            "s.txt was modified after you last read it (by the user, a scheduled task, or another "
            "agent). Your change was applied on top of the older content - read the file again to "
            "confirm the result is what you intended.");
  EXPECT_FALSE(record(edit("s.txt", "two", "three")).contains("warning"));
}

// Root ignores mode bits, so there the edit would succeed.
TEST_F(EditToolTest, OperatingSystemRefusals) {
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses file permission bits";
  fs::path file = dir_.write("ro.txt", "a\n");
  fs::permissions(file, fs::perms::owner_read);
  ToolResult r = edit("ro.txt", "a", "b");
  // Write permission is restored before the checks so that read_text and the folder's cleanup can
  // still run.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(r.result, "Error: File is not readable/writable: ro.txt");
  EXPECT_EQ(read_text(file), "a\n");
}

// ---- The shared path locks ----

// Edits of one file from many threads at once: each one re-reads the file under the lock, so no
// change is lost, whatever the order.
TEST_F(EditToolTest, ConcurrentEditsOfOneFileAreSerialised) {
  // Each thread changes a different line. An edit based on content read before another thread's
  // write would bring that line back to "old".
  constexpr int kThreads = 8;
  std::string content;
  for (int i = 0; i < kThreads; ++i) content += "key" + std::to_string(i) + " = old\n";
  fs::path file = dir_.write("shared.txt", content);
  fs::create_symlink(file, dir_.path() / "alias.txt");
  // The barrier releases all eight threads together, so their executes overlap.
  std::barrier start(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own Edit instance, so any serialising has to come from the path locks,
      // not from the tool object.
      Edit tool;
      tool.set_config({{"cwd", dir_.path().string()}});
      // Half of them go through a link, which shares the lock.
      std::string path = i % 2 ? "shared.txt" : "alias.txt";
      json args = {{"path", path},
                   {"oldText", "key" + std::to_string(i) + " = old"},
                   {"newText", "key" + std::to_string(i) + " = new"}};
      start.arrive_and_wait();
      ToolResult r = tool.execute(args);
      // Each thread writes only its own slot, and the slots are read only after all the joins.
      results[i] = r.ok() ? "ok" : r.result;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  std::string expected;
  for (int i = 0; i < kThreads; ++i) expected += "key" + std::to_string(i) + " = new\n";
  EXPECT_EQ(read_text(file), expected);
}

// While a write or an edit is between its read and its replacement, the file's lock is held:
// another thread (the console's file service, another tool) cannot take it, through a link
// either.
TEST_F(EditToolTest, LockIsHeldAcrossReadAndWrite) {
  fs::path file = dir_.write("locked.txt", "a\n");
  fs::create_symlink(file, dir_.path() / "alias.txt");
  // Tries the lock from a new thread with a zero wait. The same thread could take the lock again,
  // because it is re-entrant for its holder.
  auto lock_taken_elsewhere = [](const fs::path& path) {
    bool taken = false;
    std::thread other([&] {
      auto lock = file_tools::lock_path(path.string(), std::chrono::milliseconds(0));
      taken = lock.has_value();
    });
    other.join();
    return taken;
  };
  std::vector<std::string> steps;
  // Runs at every step inside execute, for the file and for the link.
  auto hook = [&](std::string_view step) {
    steps.emplace_back(step);
    EXPECT_FALSE(lock_taken_elsewhere(file)) << step;
    EXPECT_FALSE(lock_taken_elsewhere(dir_.path() / "alias.txt")) << step;
  };
  tool_.set_step_hook_for_test(hook);
  // The edit goes through the link and the write through the real name; both must hold the same
  // lock.
  record(edit("alias.txt", "a", "b"));
  Write writer;
  writer.set_config({{"cwd", dir_.path().string()}});
  writer.set_step_hook_for_test(hook);
  EXPECT_TRUE(writer.execute({{"path", "locked.txt"}, {"content", "c\n"}}).ok());
  // Both tools report the same two steps, in this order.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"checked", "before_write", "checked", "before_write"}));
  // Once both calls have returned, another thread can take the lock.
  EXPECT_TRUE(lock_taken_elsewhere(file));  // released afterwards
  EXPECT_EQ(read_text(file), "c\n");
}

// Two conversations read one file; the second to edit it works on the first one's result and is
// told that the file changed since it read it.
TEST_F(EditToolTest, SecondConversationSeesTheFirstOnesResult) {
  // Two identities, s1 and s2, both note a read at time 1.
  fs::path file = dir_.write("plan.md", "step: draft\n");
  set_mtime(file, 1);
  const RuntimeIdentity first{"agent", "user", "s1", ""};
  const RuntimeIdentity second{"agent", "user", "s2", ""};
  for (const auto& id : {first, second}) {
    use_identity scope(id);
    file_tools::note_read(file.string());
  }
  {
    use_identity scope(first);
    // The first conversation's observation matches the file, so its edit is quiet.
    EXPECT_FALSE(record(edit("plan.md", "draft", "review")).contains("warning"));
  }
  use_identity scope(second);
  // "step: review" exists only after the first edit, so this match shows the second works on the
  // current content, and it still gets the warning.
  json r = record(edit("plan.md", "step: review", "step: done"));
  EXPECT_TRUE(r["warning"].get<std::string>().starts_with("plan.md was modified after you last"));
  EXPECT_EQ(read_text(file), "step: done\n");
}

}  // namespace
}  // namespace kiv
