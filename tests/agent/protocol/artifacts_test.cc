/*
 * Exercises the artifact helpers: kind classification by extension, artifact records for files
 * under a workspace root, the choice of root for a session, guessing output files from shell
 * commands, and collecting artifacts named in stored messages. File tests share ArtifactFilesTest,
 * which owns a workspace directory and a second directory outside it, so paths that escape the
 * root can be checked. Command tests take snapshot_command_files before any file is written and
 * then call files_changed_by_command. CollectTest builds tool calls and their results as messages
 * and feeds them to collect_message_artifacts, and to index_message_artifacts, which is checked
 * against a FakeStore.
 */
#include "agent/protocol/artifacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/agent_directory.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::write_text;

// Each row gives the expected kind and the two flags that follow from it. Upper-case extensions
// such as .HTM, .JPG and .TSV map the same as lower-case ones. A double extension like .tar.gz, a
// name with no extension, and a name that is only a leading dot all fall to the generic kind,
// which is neither previewable nor editable.
TEST(ArtifactKindTest, ClassifiesByLowerCasedExtension) {
  struct Case {
    const char* path;
    const char* kind;
    bool previewable;
    bool editable;
  };
  const Case cases[] = {
      {"report.html", "html", true, true},   {"a/index.HTM", "html", true, true},
      {"notes.md", "markdown", true, true},  {"PHOTO.JPG", "image", true, false},
      {"logo.svg", "image", true, false},    {"clip.webm", "video", true, false},
      {"song.flac", "audio", true, false},   {"paper.pdf", "pdf", true, false},
      {"data.TSV", "csv", true, true},       {"main.cpp", "code", true, true},
      {"conf.yaml", "code", true, true},     {"run.log", "text", true, true},
      {"deck.pptx", "office", false, false}, {"archive.tar.gz", "file", false, false},
      {"Makefile", "file", false, false},    {".bashrc", "file", false, false},
  };
  for (const Case& c : cases) {
    // Adds the path to any failure message, so a failing row can be found among the sixteen.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_kind(c.path), c.kind);
    // The flags are checked on the expected kind rather than on the classifier's result, so a
    // misclassified path fails only the first expectation of its row.
    EXPECT_EQ(is_previewable(c.kind), c.previewable);
    EXPECT_EQ(is_editable(c.kind), c.editable);
  }
}

// Fixture for tests that need real files inside a workspace root and somewhere outside it.
class ArtifactFilesTest : public ::testing::Test {
 protected:
  // Creates a file under the temporary workspace. The default content is the single byte x, so a
  // file exists unless a case means it not to.
  fs::path make(const std::string& relative, const std::string& content = "x") {
    return ws_.write(relative, content);
  }
  // The root is passed to the builders as a string path.
  std::string root() const { return ws_.path().string(); }

  // The workspace root that every relative path in these tests is resolved against.
  TempDir ws_;
  // A separate temporary directory, used as a target outside the root.
  TempDir elsewhere_;
};

TEST_F(ArtifactFilesTest, BuildArtifactFiltersBookkeepingFiles) {
  // Every path here is created, so any rejection must come from the bookkeeping filter and not
  // from a missing file. The set covers root-level reserved names, the memory and skills trees,
  // dot files and dot directories at any depth, and the tmp, knowledge and scheduler folders.
  for (const char* f : {"report.html", "MEMORY.md", "memory/2024-05-01.md", "skills/s/SKILL.md",
                        ".env", "notes/AGENT.md", "tmp/shot.png", ".cache/a.png", "sub/.git/b.png",
                        "knowledge/page.md", "scheduler/tasks.json"}) {
    make(f);
  }
  // A directory whose name has an image extension is expected to be rejected, just like a missing
  // file.
  fs::create_directories(ws_.path() / "folder.png");
  write_text(elsewhere_.path() / "outside.png", "x");
  // The link lies inside the root but points at elsewhere_. The test expects the link target, not
  // the link's name, to decide the root check.
  fs::create_symlink(elsewhere_.path() / "outside.png", ws_.path() / "link.png");

  struct Case {
    const char* path;
    std::optional<std::string> rel_path;  // nullopt: no artifact
  };
  const Case cases[] = {
      {"report.html", "report.html"},
      {"MEMORY.md", std::nullopt},
      {"memory/2024-05-01.md", std::nullopt},
      {"skills/s/SKILL.md", std::nullopt},
      {".env", std::nullopt},
      {"notes/AGENT.md", "notes/AGENT.md"},  // reserved names count only at the root
      {"tmp/shot.png", std::nullopt},
      {".cache/a.png", std::nullopt},
      {"sub/.git/b.png", std::nullopt},
      {"knowledge/page.md", std::nullopt},
      {"scheduler/tasks.json", std::nullopt},
      {"missing.png", std::nullopt},
      {"folder.png", std::nullopt},
      {"link.png", std::nullopt},  // resolves outside the root
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto artifact = build_artifact(c.path, root());
    // build_artifact returns an outer optional and an inner optional. The outer one is present for
    // every row here. The inner one is empty when the path yields no artifact, and only the inner
    // one varies from case to case.
    ASSERT_TRUE(artifact.has_value());
    ASSERT_EQ(artifact->has_value(), c.rel_path.has_value());
    if (c.rel_path) {
      EXPECT_EQ((*artifact)->rel_path, *c.rel_path);
    }
  }
  // An absolute path outside the root is bookkeeping too.
  EXPECT_FALSE(*build_artifact((elsewhere_.path() / "outside.png").string(), root()));
}

// safe_build_artifact returns the record directly, without the outer wrapper that build_artifact
// has.
TEST_F(ArtifactFilesTest, RecordDescribesTheFile) {
  make("out/report.html", "<p>hello</p>");
  auto artifact = safe_build_artifact("out/report.html", root());
  ASSERT_TRUE(artifact);
  // The fields are the absolute path, the path relative to the root, the containing directory, the
  // file name, the kind, the previewable flag, and the size. The size is 12, the byte length of
  // <p>hello</p> (3 + 5 + 4).
  Artifact expected{(ws_.path() / "out/report.html").string(),
                    "out/report.html",
                    (ws_.path() / "out").string(),
                    "report.html",
                    "html",
                    true,
                    12};
  EXPECT_EQ(*artifact, expected);
  // The event is tagged with type artifact and carries the record's fields; four of them are
  // checked here.
  nlohmann::json event = artifact_to_json(*artifact);
  EXPECT_EQ(event["type"], "artifact");
  EXPECT_EQ(event["rel_path"], "out/report.html");
  EXPECT_EQ(event["size"], 12);
  EXPECT_EQ(event["previewable"], true);
}

// build_sent_artifact is looser than safe_build_artifact. The same tmp file is accepted when sent
// but refused when written. URLs with either case of scheme, hidden names and the empty string are
// still refused.
TEST_F(ArtifactFilesTest, SentFilesSkipOnlyHiddenNamesAndAddresses) {
  make("tmp/shot.png");
  make(".secret");
  write_text(elsewhere_.path() / "far.pdf", "x");
  auto sent = build_sent_artifact("tmp/shot.png", root());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->rel_path, "tmp/shot.png");
  EXPECT_FALSE(safe_build_artifact("tmp/shot.png", root()));  // written, it is bookkeeping
  EXPECT_FALSE(build_sent_artifact("https://example.com/a.png", root()));
  EXPECT_FALSE(build_sent_artifact("HTTP://example.com/a.png", root()));
  EXPECT_FALSE(build_sent_artifact(".secret", root()));
  EXPECT_FALSE(build_sent_artifact("", root()));
  // A file outside the root is still accepted as a sent file, unlike a written one.
  auto far = build_sent_artifact((elsewhere_.path() / "far.pdf").string(), root());
  ASSERT_TRUE(far);
  EXPECT_EQ(far->rel_path, far->path);  // outside the root: the absolute path
}

// With no root given, safe_build_artifact resolves the path against the workspace of the temporary
// data root.
TEST(ArtifactRootTest, DefaultsToTheAmbientWorkspace) {
  TempDataRoot data;
  write_text(data.workspace() / "page.html", "x");
  write_text(data.home() / "pic.png", "x");
  auto artifact = safe_build_artifact("page.html");
  ASSERT_TRUE(artifact);
  // The expected path is compared in weakly canonical form.
  EXPECT_EQ(artifact->path, fs::weakly_canonical(data.workspace() / "page.html").string());
  // A leading tilde expands to the home directory whatever base is given. Dot-dot is collapsed
  // lexically, so a/../b.png under /r becomes /r/b.png.
  EXPECT_EQ(resolve_workspace_path("~/pic.png", "/nowhere"), (data.home() / "pic.png").string());
  EXPECT_EQ(resolve_workspace_path("a/../b.png", "/r"), "/r/b.png");
}

// The expected order of precedence is: a project folder from the installed resolver, then an
// explicitly given root, then the workspace of the roster's default agent, and finally the
// identity root from get_workspace_root. An unknown agent id such as ghost falls through to the
// identity root.
TEST(ArtifactRootTest, ProjectFolderThenWorkspaceThenRosterThenIdentity) {
  TempDataRoot data;
  fs::create_directories(data.workspace());
  std::string identity_root = *get_workspace_root();
  std::string default_id = *agent_directory()->default_agent_id();

  EXPECT_EQ(*artifact_root_for("s1"), identity_root);
  EXPECT_EQ(*artifact_root_for("s1", "", "/given"), "/given");
  EXPECT_EQ(*artifact_root_for("s1", default_id), data.workspace().string());
  EXPECT_EQ(*artifact_root_for("s1", "ghost"), identity_root);

  // The resolver answers only for session s1, so s2 falls back to the given root. The resolver is
  // installed through a free function, so it is cleared with nullptr at the end.
  set_project_dir_resolver([](const std::string& session, const std::string&) {
    return session == "s1" ? std::optional<fs::path>("/projects/p") : std::nullopt;
  });
  EXPECT_EQ(*artifact_root_for("s1", "", "/given"), "/projects/p");
  EXPECT_EQ(*artifact_root_for("s2", "", "/given"), "/given");
  set_project_dir_resolver(nullptr);
}

// ---- Shell commands ----

TEST(CommandFilesTest, Candidates) {
  TempDataRoot data;  // HOME for "~"
  const std::string home = data.home().string();
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> expected;
  };
  // Candidates are absolute paths under the base /w. Each qualifying token is joined to the base
  // and to every cd target, quoted or tilde-based, and absolute or tilde tokens are used as they
  // are. Code and text extensions are skipped, and an extension counts only when a stop character
  // such as a comma, an equals sign, a full-width bracket or a full-width full stop ends it. For
  // example, cd out && python plot.py > chart.png gives /w/chart.png and /w/out/chart.png, while
  // plot.py is dropped as code. Paths are normalised, and each appears once.
  const Case cases[] = {
      {"plain", "python plot.py > chart.png", {"/w/chart.png"}},
      {"cd joins every base",
       "cd out && python plot.py > chart.png",
       {"/w/chart.png", "/w/out/chart.png"}},
      {"quoted cd", "cd \"my dir\"; ls x.PNG", {"/w/x.PNG", "/w/my dir/x.PNG"}},
      {"cd home", "cd ~/d && echo b.mp3", {"/w/b.mp3", home + "/d/b.mp3"}},
      {"absolute and tilde tokens",
       "cp /abs/a.png ~/pics/b.pdf",
       {"/abs/a.png", home + "/pics/b.pdf"}},
      {"code and text never", "cat script.sh notes.txt main.py", {}},
      {"another extension follows", "cp a.png.bak b.html5 c.png_old", {}},
      {"dots inside the name", "mv a.b.png ..", {"/w/a.b.png"}},
      {"separators are stop characters",
       "open report.pdf,out.csv x=y.md",
       {"/w/report.pdf", "/w/out.csv", "/w/y.md"}},
      {"full-width brackets", "生成（图.png）", {"/w/图.png"}},
      {"letters after the extension", "a.png中 b.png。", {"/w/b.png"}},
      {"no name before the dot", "ls dir/.png .png", {}},
      {"normalised without links", "echo ./x/../y.docx", {"/w/y.docx"}},
      {"listed once", "cp a.png a.png ./a.png", {"/w/a.png"}},
      {"empty command", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_file_candidates(c.command, "/w"), c.expected);
  }
  // With an empty base there are no candidates at all.
  EXPECT_TRUE(command_file_candidates("echo a.png", "").empty());
}

// Seventy tokens are offered, but only the first sixty are scanned, so the last candidate is
// f59.png rather than f69.png.
TEST(CommandFilesTest, SixtyTokensAtMost) {
  std::string command = "touch";
  for (int i = 0; i < 70; ++i) command += " f" + std::to_string(i) + ".png";
  auto candidates = command_file_candidates(command, "/w");
  ASSERT_EQ(candidates.size(), 60u);
  EXPECT_EQ(candidates.back(), "/w/f59.png");
}

TEST(CommandFilesTest, ReportsChangedUserFilesOnly) {
  TempDir cwd;
  write_text(cwd.path() / "same.png", "old");
  write_text(cwd.path() / "grow.png", "old");
  write_text(cwd.path() / "script.sh", "old");
  const std::string command =
      "cd out && ./plot script.sh > chart.png; cp same.png grow.png tmp/t.png; echo gone.png";
  // The snapshot is taken before anything is written. script.sh is not a token because its
  // extension is code, and ./plot has no extension.
  CommandFileSnapshot snapshot = snapshot_command_files(command, cwd.path().string());
  EXPECT_EQ(snapshot.size(), 10u);  // 5 tokens x 2 bases

  write_text(cwd.path() / "out/chart.png", "new");
  write_text(cwd.path() / "grow.png", "longer");
  write_text(cwd.path() / "script.sh", "changed");
  write_text(cwd.path() / "tmp/t.png", "bookkeeping");
  // Only files that appeared or changed count. out/chart.png is new and grow.png grew. same.png is
  // unchanged, gone.png never exists, script.sh is not tracked, and tmp/t.png is bookkeeping. The
  // result follows the order of the tokens.
  EXPECT_EQ(files_changed_by_command(command, cwd.path().string(), snapshot),
            (std::vector<std::string>{(cwd.path() / "out/chart.png").string(),
                                      (cwd.path() / "grow.png").string()}));
}

// The snapshot is taken while no image exists. All twenty-five are then created, but only the
// first twenty, img0 through img19, are reported, in command order.
TEST(CommandFilesTest, TwentyFilesAtMost) {
  TempDir cwd;
  std::string command = "render";
  for (int i = 0; i < 25; ++i) command += " img" + std::to_string(i) + ".png";
  CommandFileSnapshot snapshot = snapshot_command_files(command, cwd.path().string());
  for (int i = 0; i < 25; ++i) write_text(cwd.path() / ("img" + std::to_string(i) + ".png"), "x");
  auto changed = files_changed_by_command(command, cwd.path().string(), snapshot);
  ASSERT_EQ(changed.size(), 20u);
  EXPECT_EQ(changed.front(), (cwd.path() / "img0.png").string());
  EXPECT_EQ(changed.back(), (cwd.path() / "img19.png").string());
}

TEST(CommandFilesTest, FromStoredResult) {
  struct Case {
    const char* name;
    std::string result;
    std::vector<std::string> expected;
  };
  // Only non-empty strings from a files_written array are kept. If the JSON is cut off after that
  // array has closed, the array is still recovered, but a cut inside it yields nothing. A
  // top-level array is taken as the list itself, and anything else gives an empty list.
  const Case cases[] = {
      {"whole",
       R"({"files_written": ["a.png", "", 3, "b.pdf"], "output": "ok"})",
       {"a.png", "b.pdf"}},
      {"cut after the member",
       R"({"files_written": ["a.png", "b.png"], "output": "lots of te)",
       {"a.png", "b.png"}},
      {"cut inside the member", R"({"files_written": ["a.png", "b.p)", {}},
      {"a list is taken as is", R"(["x.png"])", {"x.png"}},
      {"not a list", R"({"files_written": "a.png"})", {}},
      {"no member", R"({"output": "done"})", {}},
      {"plain text", "exit code 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_files_from_result(c.result), c.expected);
  }
}

// ---- Stored messages ----

class CollectTest : public ArtifactFilesTest {
 protected:
  // Appends an assistant message holding one tool_use with the serialised args. When a result is
  // given, it also appends a user message with the matching tool_result; passing nullopt models a
  // call that has no result yet.
  void call(const std::string& id, const std::string& name, nlohmann::json args,
            std::optional<std::string> result, bool is_error = false) {
    messages_.push_back(
        make_message("assistant", {ContentBlock::make_tool_use(id, name, args.dump())}));
    if (result) {
      messages_.push_back(
          make_message("user", {ContentBlock::make_tool_result(id, *result, is_error)}));
    }
  }
  // Builds an expected index entry keyed by the absolute path under the workspace.
  ArtifactEntry entry(const std::string& relative, const std::string& kind, uint64_t size,
                      const std::string& source) {
    return ArtifactEntry{(ws_.path() / relative).string(), kind, size, source};
  }

  MessageList messages_;
};

TEST_F(CollectTest, CollectsEveryKindOfSource) {
  make("chart.png", "png");
  make("table.csv");
  make("report.html", "<html>");
  make("notes/AGENT.md", "# me");
  make("err.html");
  make("tmp/shot.png", "shot");
  make("out/plot.png", "plot");
  make("sub/a.pdf", "pdf!");
  make("my pic.png", "pic");

  // Only two of the six embeds count: chart.png, and my pic.png, whose angle brackets allow the
  // space and whose quoted title is ignored. The api path, the data URI and the remote URL are not
  // files, and table.csv exists but is not an image.
  messages_.push_back(make_plain_message(
      "assistant",
      "See ![chart](chart.png), ![api](/api/files/x.png), ![inline](data:image/png;base64,AA), "
      "![table](table.csv), ![remote](https://example.com/r.png) and ![p](<my pic.png> \"t\")."));
  // The recorded artifact comes from the path in the JSON result. ignored.html is never created.
  call("w1", "write", {{"path", "ignored.html"}},
       nlohmann::json{{"path", (ws_.path() / "report.html").string()}}.dump());
  // A plain-text edit result falls back to the path argument. notes/AGENT.md is kept because
  // reserved names count only at the root.
  call("e1", "edit", {{"path", "notes/AGENT.md"}}, "Edited 1 line");
  // The error result adds nothing, even though err.html exists.
  call("w2", "write", {{"path", "err.html"}}, "Error: disk full", /*is_error=*/true);
  // The spaces around the send path are trimmed. The tmp file is kept because sent files use the
  // looser filter, and the URL send below is dropped.
  call("s1", "send", {{"path", " tmp/shot.png "}}, "sent");
  call("s2", "send", {{"path", "https://example.com/a.png"}}, "sent");
  // Files come from files_written even though the result is cut off after that array.
  call("b1", "bash", {{"command", "plot"}},
       R"({"files_written": ["out/plot.png"], "output": "cut)");
  // files arrays are read from each result object. The number 7, the non-object junk result and
  // the non-array files value are skipped.
  call("a1", "subagent", {{"tasks", 1}},
       R"({"results": [{"files": ["sub/a.pdf", 7]}, "junk", {"files": "x"}]})");
  call("w3", "write", {{"path", "chart.png"}}, "ok");  // seen before: the embed wins
  // A later embed of chart.png adds nothing either; each path is listed once, with its first
  // source.
  messages_.push_back(make_message("assistant", {ContentBlock::make_text("![late](chart.png)")}));

  // The sizes are the byte counts of the contents written above: png 3, pic 3, <html> 6, # me 4,
  // shot 4, plot 4, pdf! 4. The order is that of first appearance in the history.
  std::vector<ArtifactEntry> expected{
      entry("chart.png", "image", 3, "embed"),   entry("my pic.png", "image", 3, "embed"),
      entry("report.html", "html", 6, "write"),  entry("notes/AGENT.md", "markdown", 4, "edit"),
      entry("tmp/shot.png", "image", 4, "send"), entry("out/plot.png", "image", 4, "bash"),
      entry("sub/a.pdf", "pdf", 4, "subagent"),
  };
  EXPECT_EQ(collect_message_artifacts(messages_, root()), expected);
  // An empty root or an empty history yields no entries.
  EXPECT_TRUE(collect_message_artifacts(messages_, "").empty());
  EXPECT_TRUE(collect_message_artifacts({}, root()).empty());
}

TEST_F(CollectTest, ErrorResultContributesNothing) {
  make("exists.html");
  call("w1", "write", {{"path", "exists.html"}}, "Error: refused", /*is_error=*/true);
  EXPECT_TRUE(collect_message_artifacts(messages_, root()).empty());
}

// Records the arguments of each call. When fail_next is set it returns an I/O error, so the test
// can check that index_message_artifacts does not pass the failure on.
class FakeStore : public ArtifactStore {
 public:
  Result<int> record_artifacts(const std::string& session_id,
                               const std::vector<ArtifactEntry>& entries) override {
    ++calls;
    session = session_id;
    recorded = entries;
    if (fail_next) return fail(ErrorCode::kIo, "disk full");
    return static_cast<int>(entries.size());
  }
  int calls = 0;
  bool fail_next = false;
  std::string session;
  std::vector<ArtifactEntry> recorded;
};

TEST_F(CollectTest, IndexRecordsForTheSession) {
  make("report.html", "<html>");
  call("w1", "write", {{"path", "report.html"}}, "ok");
  FakeStore store;
  // Neither an empty session id nor an empty history reaches the store.
  index_message_artifacts(store, "", messages_, root());
  index_message_artifacts(store, "s1", {}, root());
  EXPECT_EQ(store.calls, 0);

  index_message_artifacts(store, "s1", messages_, root());
  EXPECT_EQ(store.calls, 1);
  EXPECT_EQ(store.session, "s1");
  EXPECT_EQ(store.recorded, (std::vector<ArtifactEntry>{entry("report.html", "html", 6, "write")}));

  store.fail_next = true;
  index_message_artifacts(store, "s1", messages_, root());  // swallowed
  EXPECT_EQ(store.calls, 2);

  // A history that names no artifacts never reaches the store, so the call count stays at two.
  MessageList nothing{make_plain_message("assistant", "no files")};
  index_message_artifacts(store, "s1", nothing, root());
  EXPECT_EQ(store.calls, 2);
}

}  // namespace
}  // namespace kiv
