/*
 * Drives KnowledgeService over the knowledge folder of a fresh temporary workspace for each test.
 * It covers path cleaning and containment, the tree listing, creating, reading, updating,
 * importing, moving and deleting pages and categories, the regenerated index.md, the link graph,
 * dispatch answer codes and re-indexing into the memory index. Most tests call the service's
 * methods directly and check the returned JSON or KnowledgeError, then the files on disk. The
 * dispatch cases check the code and message each action maps to. Symlinks planted inside and
 * outside the folder check that writes and deletes stay within it.
 */
#include "agent/memory/service/knowledge_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/memory/index/memory_manager.h"
#include "common/state_dir.h"
#include "support/test_env.h"
#include "dispatch_cases.h"

namespace kiv::memory {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::write_text;
using Json = nlohmann::ordered_json;

// Each test gets its own TempDataRoot, so files written by one test never reach another.
class KnowledgeServiceTest : public ::testing::Test {
 protected:
  fs::path ws() const { return root_.workspace(); }
  fs::path kb() const { return root_.workspace() / "knowledge"; }
  // Builds the service over the workspace: without a memory manager of its own the tests keep
  // re-indexing keyword-only (no embedding factory is installed).
  KnowledgeService service() const { return KnowledgeService(ws()); }
  // Unwraps a success, or records the failure and returns an empty JSON so the checks that follow
  // fail instead of crashing.
  static Json ok(KnowledgeResult<Json> result) {
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : Json();
  }
  // The mirror of ok: a result that unexpectedly succeeds is recorded and turned into a default
  // KnowledgeError.
  static KnowledgeError err(KnowledgeResult<Json> result) {
    EXPECT_FALSE(result);
    return result ? KnowledgeError{} : result.error();
  }

  TempDataRoot root_;
};

// Backslashes become slashes and outer slashes are dropped. Paths with '..', '.', empty segments,
// '?' or control characters are refused, blank input counts as missing, and every refusal is of
// kind kInvalid.
TEST_F(KnowledgeServiceTest, PathsAreCleanedAndContained) {
  write_text(kb() / "a" / "b.md", "# B\n");
  write_text(root_.root() / "outside" / "o.md", "outside\n");
  // The path text out/o.md stays inside the folder, but the link leads outside, so reading through
  // it must be refused.
  fs::create_symlink(root_.root() / "outside", kb() / "out");
  fs::create_directories(secrets_dir());
  // The same refusal applies to a link into the secrets directory.
  fs::create_symlink(secrets_dir(), kb() / "keys");
  KnowledgeService s = service();
  struct Case {
    std::string path;
    std::string want;  // the cleaned path, or the refusal
  } cases[] = {
      {"a/b.md", "a/b.md"},
      {"a\\b.md", "a/b.md"},
      {"/a/b.md/", "a/b.md"},
      {"a/../b.md", "invalid path"},
      {"a//b.md", "invalid path"},
      {"a/./b.md", "invalid path"},
      {"a/b?.md", "invalid path"},
      {"a/b\x01.md", "invalid path"},
      {"/", "invalid path"},
      {"   ", "path is required"},
      {"", "path is required"},
      {"x.txt", "document path must end with .md"},
      {"out/o.md", "path outside knowledge dir"},
      {"keys/x.md", "path outside knowledge dir"},
  };
  for (const auto& c : cases) {
    auto read = s.read_file(c.path);
    // Only the first three cases clean up, and each lands on the same page, a/b.md.
    if (c.want == "a/b.md") {
      ASSERT_TRUE(read) << c.path << ": " << read.error().message;
      EXPECT_EQ((*read)["path"], "a/b.md");
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().message, c.want) << c.path;
      EXPECT_EQ(read.error().kind, KnowledgeErrorKind::kInvalid) << c.path;
    }
  }
  // 'x.MD' is a page.
  EXPECT_TRUE(s.create_document("x.MD", "# X\n"));
  // Through dispatch, a refused path answers 403, while a missing one answers 400 in the dispatch
  // table below.
  EXPECT_EQ(s.dispatch("read", {{"path", "a/../b.md"}})["code"], 403);
}

TEST_F(KnowledgeServiceTest, ListsTheTree) {
  KnowledgeService s = service();
  // An empty knowledge folder lists with no root_files key, an empty tree, zero stats and enabled
  // set.
  Json empty = s.list_tree();
  EXPECT_FALSE(empty.contains("root_files"));
  EXPECT_EQ(empty["tree"], Json::array());
  EXPECT_EQ(empty["stats"], Json({{"pages", 0}, {"size", 0}}));
  EXPECT_EQ(empty["enabled"], true);

  write_text(kb() / "index.md", "# 知识库目录\n");
  write_text(kb() / "log.md", "# Log\n");
  write_text(kb() / "top.md", "# Top Page\n");
  write_text(kb() / "concepts" / "moe.md", "# MoE\nexperts\n");
  write_text(kb() / "concepts" / "plain.md", "no title\n");
  write_text(kb() / "concepts" / "deep" / "x.md", "# X\n");
  write_text(kb() / "concepts" / "notes.txt", "not a page\n");
  write_text(kb() / ".hidden" / "h.md", "# H\n");
  write_text(kb() / "concepts" / ".draft.md", "# Draft\n");
  // Neither the linked folder nor the linked page appears in the listing below, and neither do the
  // .txt file and the hidden entries.
  fs::create_symlink(kb() / "concepts", kb() / "linked");
  fs::create_symlink(kb() / "top.md", kb() / "concepts" / "alias.md");
  const Json tree = s.list_tree();
  // Sizes are bytes: index.md holds '# ' (2), five CJK characters of 3 bytes each (15) and a
  // newline, 18 in all. index.md and log.md are titled by their names even though both have
  // headings, while top.md takes its heading.
  EXPECT_EQ(tree["root_files"], Json::parse(R"([
      {"name": "index.md", "title": "index", "size": 18},
      {"name": "log.md", "title": "log", "size": 6},
      {"name": "top.md", "title": "Top Page", "size": 11}])"));
  // Only concepts forms a category, and plain.md has no heading, so its title is its name.
  ASSERT_EQ(tree["tree"].size(), 1u);
  EXPECT_EQ(tree["tree"][0], Json::parse(R"({"dir": "concepts",
      "files": [{"name": "moe.md", "title": "MoE", "size": 14},
                {"name": "plain.md", "title": "plain", "size": 9}],
      "children": [{"dir": "deep", "files": [{"name": "x.md", "title": "X", "size": 4}],
                    "children": []}]})"));
  // The stats count only pages under categories, 14 + 9 + 4 = 27 bytes; root files such as top.md
  // are left out.
  EXPECT_EQ(tree["stats"], Json({{"pages", 3}, {"size", 27}}));
}

TEST_F(KnowledgeServiceTest, CreatesReadsAndProtects) {
  KnowledgeService s = service();
  Json created = ok(s.create_document("concepts/moe.md", "# MoE\nexperts\n"));
  EXPECT_EQ(created,
            Json({{"path", "concepts/moe.md"}, {"created", true}, {"overwritten", false}}));
  EXPECT_EQ(read_text(kb() / "concepts" / "moe.md"), "# MoE\nexperts\n");
  // Creating a page regenerates index.md: the fixed heading, then one section per category, with
  // the page's heading as the link text.
  EXPECT_EQ(read_text(kb() / "index.md"),
            "# 知识库目录\n\n## concepts\n- [MoE](./concepts/moe.md)\n");

  // Without the overwrite flag, a second create refuses with kExists. The flag set to true below
  // replaces the page and reports it.
  KnowledgeError again = err(s.create_document("concepts/moe.md", "x"));
  EXPECT_EQ(again.kind, KnowledgeErrorKind::kExists);
  EXPECT_EQ(again.message, "target already exists: concepts/moe.md");
  EXPECT_EQ(ok(s.create_document("concepts/moe.md", "# MoE 2\n", true))["overwritten"], true);

  // index.md and log.md can be neither created, even with overwrite, nor deleted.
  for (const char* path : {"index.md", "log.md"}) {
    KnowledgeError refused = err(s.create_document(path, "x", true));
    EXPECT_EQ(refused.message, std::string("protected knowledge file: ") + path);
    EXPECT_EQ(err(s.delete_documents({path})).message,
              std::string("protected knowledge file: ") + path);
  }
  // Written straight to disk because the service refuses to create it; it stays readable but not
  // editable.
  write_text(kb() / "log.md", "# Log\n");
  Json log = ok(s.read_file("log.md"));
  EXPECT_EQ(log["content"], "# Log\n");
  EXPECT_EQ(log["editable"], false);
  Json page = ok(s.read_file("concepts/moe.md"));
  EXPECT_EQ(page["editable"], true);
  EXPECT_TRUE(page["mtime"].is_number_float());
  EXPECT_EQ(err(s.read_file("nope.md")).message, "file not found: nope.md");

  // Content over 10 MiB is refused before anything is written.
  KnowledgeError big = err(s.create_document("big.md", std::string(MAX_IMPORT_FILE_SIZE + 1, 'a')));
  EXPECT_EQ(big.message, "file too large");
  EXPECT_FALSE(fs::exists(kb() / "big.md"));
}

TEST_F(KnowledgeServiceTest, UpdateChecksTheModificationTime) {
  write_text(kb() / "notes" / "crlf.md", "# Title\r\nline one\r\n");
  KnowledgeService s = service();
  const double mtime = ok(s.read_file("notes/crlf.md"))["mtime"].get<double>();
  // The mtime from read_file is passed back as the expected time, so the save goes through.
  Json updated = ok(s.update_document("notes/crlf.md", "# Title\nline two\n", mtime));
  EXPECT_EQ(updated["updated"], true);
  // The page keeps its CRLF style.
  EXPECT_EQ(read_text(kb() / "notes" / "crlf.md"), "# Title\r\nline two\r\n");
  // 19 bytes: '# Title' (7) + CRLF (2) + 'line two' (8) + CRLF (2), with the newlines converted to
  // the page's CRLF.
  EXPECT_EQ(updated["size"], 19);

  // The agent rewrote the page after the person read it: the save is refused.
  const double read_at = updated["mtime"].get<double>();
  write_text(kb() / "notes" / "crlf.md", "agent text\n");
  // Leaves the access time alone and sets the modification time ten seconds past read_at. The
  // check then sees a change even if both writes fall within one timestamp tick.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(read_at) + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (kb() / "notes" / "crlf.md").c_str(), times, 0), 0);
  Json conflict = s.dispatch(
      "update_document",
      {{"path", "notes/crlf.md"}, {"content", "person text\n"}, {"expected_mtime", read_at}});
  // A conflict answers 409 with a conflict payload and leaves the agent's text in place.
  EXPECT_EQ(conflict["code"], 409);
  EXPECT_EQ(conflict["payload"], Json({{"conflict", true}}));
  EXPECT_EQ(read_text(kb() / "notes" / "crlf.md"), "agent text\n");

  struct Case {
    nlohmann::json payload;
    int code;
    std::string message;
  } cases[] = {
      {{{"path", "notes/none.md"}, {"content", "x"}}, 404, "path not found: notes/none.md"},
      {{{"path", "notes/crlf.md"}}, 403, "content is required"},
      {{{"path", "notes/crlf.md"}, {"content", 5}}, 403, "content is required"},
      {{{"path", "notes/crlf.md"}, {"content", std::string(MAX_KNOWLEDGE_EDIT_BYTES + 1, 'a')}},
       403,
       "Content too large: 1048577 bytes"},
  };
  // A missing page answers 404. Content must be a string (403) no larger than
  // MAX_KNOWLEDGE_EDIT_BYTES, and the message reports the size received, here one byte over.
  for (const auto& c : cases) {
    Json answer = s.dispatch("update_document", c.payload);
    EXPECT_EQ(answer["code"], c.code) << c.payload.dump().substr(0, 80);
    EXPECT_EQ(answer["message"], c.message);
  }
  // index.md is put back on disk, so the refusal shows the protection rule with the file present.
  write_text(kb() / "index.md", "# 知识库目录\n");
  EXPECT_EQ(s.dispatch("update_document", {{"path", "index.md"}, {"content", "x"}})["message"],
            "protected knowledge file: index.md");
}

TEST_F(KnowledgeServiceTest, ImportsFilesOneByOne) {
  fs::create_directories(kb() / "inbox");
  write_text(kb() / "inbox" / "notes.md", "old\n");
  KnowledgeService s = service();
  // Builds a text entry; the raw-bytes and no-content entries below use the other Content kinds.
  auto text = [](std::string name, std::string content) {
    return KnowledgeImportFile{std::move(name), KnowledgeImportFile::Content::kText,
                               std::move(content)};
  };
  std::vector<KnowledgeImportFile> files = {
      text("notes.txt", "from txt\n"),
      text("report.pdf", "%PDF"),
      text("C:\\docs\\paper.MD", "# Paper\n"),
      text("index.md", "x"),
      text("bad?.md", "x"),
      text(".md", "x"),
      KnowledgeImportFile{"raw.md", KnowledgeImportFile::Content::kBytes,
                          "\xEF\xBB\xBFraw \xff bytes"},
      KnowledgeImportFile{"empty.md", KnowledgeImportFile::Content::kNone, ""},
  };
  // Under the rename strategy, notes.txt becomes notes.md, which exists, so it lands as
  // notes-1.md. A Windows path keeps only its base name, with its extension lowercased, and '.md'
  // has no name, so it counts as an unsupported type.
  Json result = ok(s.import_documents("inbox", files, "rename"));
  EXPECT_EQ(result["results"], Json::parse(R"([
      {"filename": "notes.txt", "path": "inbox/notes-1.md", "status": "imported",
       "overwritten": false},
      {"filename": "report.pdf", "status": "failed", "reason": "unsupported file type: .pdf"},
      {"filename": "C:\\docs\\paper.MD", "path": "inbox/paper.md", "status": "imported",
       "overwritten": false},
      {"filename": "index.md", "status": "failed", "reason": "protected knowledge file: index.md"},
      {"filename": "bad?.md", "status": "failed", "reason": "invalid filename"},
      {"filename": ".md", "status": "failed", "reason": "unsupported file type: .md"},
      {"filename": "raw.md", "path": "inbox/raw.md", "status": "imported", "overwritten": false},
      {"filename": "empty.md", "status": "failed", "reason": "document content is required"}])"));
  // Eight entries: three imported and five failed, with each failure reported on its own entry
  // while the others go on.
  EXPECT_EQ(result["imported"], 3);
  EXPECT_EQ(result["failed"], 5);
  EXPECT_EQ(read_text(kb() / "inbox" / "notes-1.md"), "from txt\n");
  // The raw-bytes entry is cleaned on import: its three leading bytes are dropped, and the invalid
  // 0xff byte is replaced by the three bytes shown.
  EXPECT_EQ(read_text(kb() / "inbox" / "raw.md"), "raw \xEF\xBF\xBD bytes");
  EXPECT_NE(read_text(kb() / "index.md").find("- [Paper](./inbox/paper.md)"), std::string::npos);

  // With no strategy given, an existing target is skipped with reason target_exists.
  Json skip = ok(s.import_documents("inbox", {text("notes.md", "new\n")}));
  EXPECT_EQ(skip["results"][0], Json({{"filename", "notes.md"},
                                      {"path", "inbox/notes.md"},
                                      {"status", "skipped"},
                                      {"reason", "target_exists"}}));
  // An unknown strategy fails only the entry that meets a conflict.
  Json invalid =
      ok(s.import_documents("inbox", {text("notes.md", "new\n"), text("z.md", "z")}, "merge"));
  EXPECT_EQ(invalid["results"][0]["reason"], "invalid conflict strategy");
  EXPECT_EQ(invalid["results"][1]["status"], "imported");  // no conflict: no strategy asked
  Json over = ok(s.import_documents("inbox", {text("notes.md", "new\n")}, "overwrite"));
  EXPECT_EQ(over["results"][0]["overwritten"], true);
  EXPECT_EQ(read_text(kb() / "inbox" / "notes.md"), "new\n");

  // A missing or empty category fails each entry rather than the whole call.
  Json no_category = ok(s.import_documents("missing", {text("a.md", "a")}));
  EXPECT_EQ(no_category["results"][0]["reason"], "category not found: missing");
  Json root_import = ok(s.import_documents("", {text("a.md", "a")}));
  EXPECT_EQ(root_import["results"][0]["reason"], "path is required");

  // One file over MAX_IMPORT_FILES refuses the whole batch, and nothing is written.
  std::vector<KnowledgeImportFile> many(MAX_IMPORT_FILES + 1, text("m.md", "m"));
  KnowledgeError too_many = err(s.import_documents("inbox", many));
  EXPECT_EQ(too_many.message, "too many files: max 100");
  EXPECT_FALSE(fs::exists(kb() / "inbox" / "m.md"));
  // A files value that is not a list is refused as a whole with 403.
  Json bad_list = s.dispatch("import_documents", {{"target_category", "inbox"}, {"files", "x"}});
  EXPECT_EQ(bad_list["code"], 403);
  EXPECT_EQ(bad_list["message"], "files must be a list");
}

TEST_F(KnowledgeServiceTest, ImportNeverWritesThroughAPlantedLink) {
  fs::create_directories(kb() / "inbox");
  write_text(kb() / "inbox" / "inside.md", "inside\n");
  write_text(root_.root() / "outside" / "victim.md", "outside\n");
  fs::create_directories(secrets_dir());
  write_text(secrets_dir() / "keys.md", "secret\n");
  // victim.md and keys.md link to files outside the folder, dangling.md links to an outside file
  // that does not exist yet, and alias.md links to a page inside.
  fs::create_symlink(root_.root() / "outside" / "victim.md", kb() / "inbox" / "victim.md");
  fs::create_symlink(secrets_dir() / "keys.md", kb() / "inbox" / "keys.md");
  fs::create_symlink(root_.root() / "outside" / "new.md", kb() / "inbox" / "dangling.md");
  fs::create_symlink(kb() / "inbox" / "inside.md", kb() / "inbox" / "alias.md");
  KnowledgeService s = service();
  auto text = [](std::string name) {
    return KnowledgeImportFile{std::move(name), KnowledgeImportFile::Content::kText, "planted\n"};
  };
  Json result = ok(s.import_documents(
      "inbox", {text("victim.md"), text("keys.md"), text("dangling.md"), text("alias.md")},
      "overwrite"));
  const Json& entries = result["results"];
  // The first three entries each resolve outside the folder, so they fail under overwrite without
  // touching their targets, and the dangling link's target is not created.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i]["status"], "failed") << entries[i].dump();
    EXPECT_EQ(entries[i]["reason"], "path outside knowledge dir") << entries[i].dump();
  }
  // A link that stays inside the folder is a page like any other.
  EXPECT_EQ(entries[3]["status"], "imported") << entries[3].dump();
  EXPECT_EQ(read_text(root_.root() / "outside" / "victim.md"), "outside\n");
  EXPECT_EQ(read_text(secrets_dir() / "keys.md"), "secret\n");
  EXPECT_FALSE(fs::exists(root_.root() / "outside" / "new.md"));
  // The in-folder link is written through, so its target page now holds the imported text.
  EXPECT_EQ(read_text(kb() / "inbox" / "inside.md"), "planted\n");
}

// Payloads with a NUL in a path, overlong paths and names, invalid UTF-8 content or wrong JSON
// types all answer 403. The import answers 200 because its bad entries fail one by one.
TEST_F(KnowledgeServiceTest, HostilePayloadsGetClearErrors) {
  write_text(kb() / "a" / "b.md", "# B\n");
  KnowledgeService s = service();
  struct Case {
    std::string action;
    nlohmann::json payload;
    int code;
  } cases[] = {
      {"read", {{"path", std::string("a/b\0.md", 7)}}, 403},
      {"read", {{"path", std::string(5000, 'x') + ".md"}}, 403},
      {"create_document", {{"path", "a/" + std::string(300, 'y') + ".md"}, {"content", "x"}}, 403},
      {"create_document", {{"path", "a/c.md"}, {"content", "\xff\xfe"}}, 403},
      {"create_document", {{"path", 7}, {"content", "x"}}, 403},
      {"update_document", {{"path", "a/b.md"}, {"content", "x"}, {"expected_mtime", "1"}}, 403},
      {"delete_documents", {{"paths", {1, 2}}}, 403},
      {"move_documents", {{"paths", "a/b.md"}, {"target_category", "/etc"}}, 403},
      {"import_documents",
       {{"target_category", "a"},
        {"files",
         {1, "x", nullptr, {{"filename", std::string("b.md\0.txt", 10)}, {"content", "x"}}}}},
       200},
      {"rename_category", {{"path", "a"}, {"new_path", "../../escape"}}, 403},
      {"delete_category", {{"path", "/"}, {"confirm", true}}, 403},
  };
  for (const auto& c : cases) {
    const Json answer = s.dispatch(c.action, c.payload);
    // The replace error handler keeps dump from throwing when an answer carries invalid UTF-8.
    EXPECT_EQ(answer["code"], c.code)
        << c.action << " " << answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Nothing was overwritten, and the rename did not escape the folder.
  EXPECT_EQ(read_text(kb() / "a" / "b.md"), "# B\n");
  EXPECT_FALSE(fs::exists(root_.root() / "escape"));
}

TEST_F(KnowledgeServiceTest, ImportSizeLimitsFailEntriesOneByOne) {
  fs::create_directories(kb() / "inbox");
  // One real entry over 10 MiB.
  {
    KnowledgeService s = service();
    // The oversized entry fails alone, and the next entry is still imported.
    Json result = ok(s.import_documents(
        "inbox", {KnowledgeImportFile{"huge.md", KnowledgeImportFile::Content::kText,
                                      std::string(MAX_IMPORT_FILE_SIZE + 1, 'h')},
                  KnowledgeImportFile{"small.md", KnowledgeImportFile::Content::kText, "s"}}));
    EXPECT_EQ(result["results"][0]["reason"], "file too large");
    EXPECT_EQ(result["results"][1]["status"], "imported");
    EXPECT_FALSE(fs::exists(kb() / "inbox" / "huge.md"));
  }
  // The batch limit, shrunk: the entry that crosses it and every later one fail.
  KnowledgeService s(ws(), {.max_import_file_size = 10, .max_import_total_size = 25});
  std::vector<KnowledgeImportFile> files;
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"})
    files.push_back({name, KnowledgeImportFile::Content::kText, std::string(10, 'x')});
  files.push_back({"e.md", KnowledgeImportFile::Content::kNone, ""});
  Json result = ok(s.import_documents("inbox", files));
  std::vector<std::string> outcome;
  for (const auto& entry : result["results"])
    outcome.push_back(entry["status"].get<std::string>() +
                      (entry.contains("reason") ? ":" + entry["reason"].get<std::string>() : ""));
  EXPECT_EQ(outcome, (std::vector<std::string>{
                         "imported", "imported", "failed:import batch too large",
                         "failed:import batch too large", "failed:import batch too large"}));
}

TEST_F(KnowledgeServiceTest, CategoriesAreCreatedRenamedAndDeleted) {
  KnowledgeService s = service();
  // Creating an existing category is not an error: it answers created false with reason
  // already_exists.
  EXPECT_EQ(ok(s.create_category("a/b")), Json({{"path", "a/b"}, {"created", true}}));
  EXPECT_EQ(ok(s.create_category("a/b")),
            Json({{"path", "a/b"}, {"created", false}, {"reason", "already_exists"}}));
  ok(s.create_document("a/x.md", "# X\n"));
  ok(s.create_document("a/b/y.md", "# Y\n"));
  ok(s.create_document("c/z.md", "# Z\n"));
  // A summary the model wrote for a page that moves, and one for a page that goes away.
  write_text(kb() / "index.md",
             "# 知识库目录\n\n## a\n- [X](./a/x.md) — the x page\n## c\n- [Z](./c/z.md) — zed\n");

  // Renames refuse an existing target, a missing source and a path that is a page.
  EXPECT_EQ(err(s.rename_category("a", "c")).message, "target already exists: c");
  EXPECT_EQ(err(s.rename_category("nope", "d")).message, "path not found: nope");
  EXPECT_EQ(err(s.rename_category("a/x.md", "d")).message, "not a category: a/x.md");
  // Moving a to d/e creates d and carries both pages, counting the nested b/y.md. The index entry
  // follows, keeping its summary.
  EXPECT_EQ(ok(s.rename_category("a", "d/e")),
            Json({{"old_path", "a"}, {"path", "d/e"}, {"moved_documents", 2}}));
  EXPECT_TRUE(fs::exists(kb() / "d" / "e" / "b" / "y.md"));
  EXPECT_NE(read_text(kb() / "index.md").find("- [X](./d/e/x.md) — the x page"), std::string::npos);

  // A category with pages needs confirm set; through dispatch, the missing confirmation answers
  // 403.
  KnowledgeError not_empty = err(s.delete_category("c"));
  EXPECT_EQ(not_empty.message, "category is not empty; confirmation is required");
  EXPECT_EQ(s.dispatch("delete_category", {{"path", "c"}})["code"], 403);
  EXPECT_EQ(ok(s.delete_category("c", true)),
            Json({{"path", "c"}, {"deleted", true}, {"deleted_documents", 1}}));
  // The deleted page's summary is gone from the index.
  EXPECT_EQ(read_text(kb() / "index.md").find("zed"), std::string::npos);
  // Deleting a category that is already gone answers deleted false with reason not_found, not an
  // error.
  EXPECT_EQ(ok(s.delete_category("c")),
            Json({{"path", "c"}, {"deleted", false}, {"reason", "not_found"}}));
  EXPECT_EQ(err(s.delete_category("d/e/x.md")).message, "not a category: d/e/x.md");
  // An empty folder goes without confirmation.
  ok(s.create_category("empty"));
  EXPECT_EQ(ok(s.delete_category("empty"))["deleted"], true);
}

TEST_F(KnowledgeServiceTest, DeletesNeverFollowLinks) {
  // The shared knowledge base, which an agent's own `knowledge` folder links to.
  const fs::path shared = root_.root() / "shared-kb";
  const fs::path agent = root_.root() / "agent-two";
  write_text(shared / "topics" / "t.md", "# T\n");
  write_text(root_.root() / "elsewhere" / "keep.md", "# Keep\n");
  // A link inside the category being deleted points outside it.
  fs::create_symlink(root_.root() / "elsewhere", shared / "topics" / "ext");
  fs::create_directories(agent);
  // The agent's knowledge folder is a link to the shared folder, so the service works in the
  // shared one.
  fs::create_symlink(shared, agent / "knowledge");
  write_text(shared / "other" / "o.md", "# O\n");
  fs::create_symlink(shared / "other", shared / "alias");

  // The agent directory serves as the workspace, so its knowledge folder is the link.
  KnowledgeService s(agent);
  EXPECT_EQ(ok(s.delete_category("topics", true))["deleted"], true);
  EXPECT_FALSE(fs::exists(shared / "topics"));
  EXPECT_EQ(read_text(root_.root() / "elsewhere" / "keep.md"), "# Keep\n");
  EXPECT_TRUE(fs::is_symlink(agent / "knowledge"));
  EXPECT_TRUE(fs::is_directory(shared));
  // A category that is itself a link: the link goes, its target stays.
  EXPECT_EQ(ok(s.delete_category("alias", true))["deleted"], true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "alias")));
  EXPECT_EQ(read_text(shared / "other" / "o.md"), "# O\n");
  // index.md was regenerated in the shared folder, through the agent's link.
  EXPECT_EQ(read_text(shared / "index.md"), "# 知识库目录\n\n## other\n- [O](./other/o.md)\n");
}

TEST_F(KnowledgeServiceTest, MovesAndDeletesPages) {
  KnowledgeService s = service();
  ok(s.create_document("a/p.md", "# P\n"));
  ok(s.create_document("a/q.md", "# Q\n"));
  ok(s.create_document("b/q.md", "# Other Q\n"));
  write_text(kb() / "index.md", "# 知识库目录\n- [P](./a/p.md) — pee\n");
  // Each path gets its own result: a clash with an existing target skips the move and overwrites
  // nothing, and a missing page is reported as not_found.
  Json moved = ok(s.move_documents({"a/p.md", "a/q.md", "a/gone.md"}, "b"));
  EXPECT_EQ(moved["results"], Json::parse(R"([
      {"path": "a/p.md", "moved": true, "target": "b/p.md"},
      {"path": "a/q.md", "moved": false, "reason": "target_exists", "target": "b/q.md"},
      {"path": "a/gone.md", "moved": false, "reason": "not_found"}])"));
  EXPECT_EQ(moved["moved"], 1);
  EXPECT_EQ(read_text(kb() / "b" / "q.md"), "# Other Q\n");  // nothing overwritten
  EXPECT_EQ(read_text(kb() / "a" / "q.md"), "# Q\n");
  // The moved page's index entry points at its new place and keeps its summary.
  EXPECT_NE(read_text(kb() / "index.md").find("- [P](./b/p.md) — pee"), std::string::npos);
  // A missing category or any invalid path fails the whole move, and b/p.md stays where it is.
  EXPECT_EQ(err(s.move_documents({"b/p.md"}, "zzz")).message, "category not found: zzz");
  EXPECT_EQ(err(s.move_documents({"b/p.md", "../x.md"}, "a")).message, "invalid path");
  EXPECT_TRUE(fs::exists(kb() / "b" / "p.md"));

  // One bad path refuses the whole delete before anything is removed.
  EXPECT_EQ(err(s.delete_documents({"b/p.md", "b/q.txt"})).message,
            "document path must end with .md");
  EXPECT_TRUE(fs::exists(kb() / "b" / "p.md"));
  fs::create_directories(kb() / "b" / "dir.md");
  // b/dir.md passes the path check but is a folder, found only when reached. So b/p.md before it
  // is already gone, and b/q.md after it stays.
  KnowledgeError stopped = err(s.delete_documents({"b/p.md", "b/dir.md", "b/q.md"}));
  EXPECT_EQ(stopped.message, "not a document: b/dir.md");
  EXPECT_FALSE(fs::exists(kb() / "b" / "p.md"));  // removed before the stop
  EXPECT_TRUE(fs::exists(kb() / "b" / "q.md"));
  // Once the paths are valid, a missing page is reported on its own entry and does not fail the
  // call.
  Json deleted = ok(s.delete_documents({"b/q.md", "b/none.md"}));
  EXPECT_EQ(deleted, Json::parse(R"({"results": [{"path": "b/q.md", "deleted": true},
      {"path": "b/none.md", "deleted": false, "reason": "not_found"}], "deleted": 1})"));
  EXPECT_EQ(s.dispatch("delete_documents", {{"paths", "b/q.md"}})["message"],
            "paths must be a list");
}

TEST_F(KnowledgeServiceTest, IndexKeepsSummariesOfExistingPages) {
  KnowledgeService s = service();
  write_text(kb() / "concepts" / "moe.md", "# MoE\n");
  write_text(kb() / "my notes.md", "\n# Mine\n");
  write_text(kb() / "a" / "b.md", "no title\n");
  write_text(kb() / "a-b.md", "# dash\n");
  write_text(kb() / ".hidden" / "h.md", "# H\n");
  write_text(kb() / "index.md",
             "# 知识库目录\n\n- [MoE](./concepts/moe.md) — mixture of experts\n"
             "- [Gone](./gone.md) — a page that no longer exists\n"
             "- [Mine](./my%20notes.md) -- my own notes\n");
  ASSERT_TRUE(s.rebuild_index_md());
  // Root pages come first without a heading, then one section per category in name order. The
  // summary of gone.md is dropped, '--' becomes ' — ', a heading after a leading blank line still
  // titles the page, and the hidden folder is left out.
  EXPECT_EQ(read_text(kb() / "index.md"),
            "# 知识库目录\n\n"
            "- [dash](./a-b.md)\n"
            "- [Mine](./my%20notes.md) — my own notes\n\n"
            "## a\n"
            "- [b](./a/b.md)\n\n"
            "## concepts\n"
            "- [MoE](./concepts/moe.md) — mixture of experts\n");
  // An index.md planted as a link to a file outside is never written through.
  write_text(root_.root() / "victim.md", "victim\n");
  // index.md is replaced by a link to a file outside: the rebuild fails, and the target keeps its
  // text.
  fs::remove(kb() / "index.md");
  fs::create_symlink(root_.root() / "victim.md", kb() / "index.md");
  EXPECT_FALSE(s.rebuild_index_md());
  EXPECT_EQ(read_text(root_.root() / "victim.md"), "victim\n");
}

TEST_F(KnowledgeServiceTest, GraphLinksPagesOnce) {
  write_text(kb() / "a" / "p.md",
             "# Page P\nsee [b](../b/page.md#sec) and [again](knowledge/b/page.md), "
             "[self](p.md), [web](https://x.org/b/page.md), [uniq](only.md), [dup](dup.md)\n");
  write_text(kb() / "b" / "page.md", "back to [p](/a/p.md)\n");
  write_text(kb() / "c" / "only.md", "# Only\n");
  write_text(kb() / "x" / "dup.md", "x\n");
  write_text(kb() / "y" / "dup.md", "y\n");
  write_text(kb() / "top-level-note.md", std::string("\xff not utf8 [b](b/page.md)"));
  write_text(kb() / "index.md", "[p](a/p.md)\n");
  KnowledgeService s = service();
  // Nodes cover every page except index.md. Each is labelled by its heading, or else by its name
  // with dashes as spaces and words capitalised, and grouped by its first folder or root.
  const Json graph = s.build_graph();
  EXPECT_EQ(graph["nodes"], Json::parse(R"([
      {"id": "a/p.md", "label": "Page P", "category": "a"},
      {"id": "b/page.md", "label": "Page", "category": "b"},
      {"id": "c/only.md", "label": "Only", "category": "c"},
      {"id": "top-level-note.md", "label": "Top Level Note", "category": "root"},
      {"id": "x/dup.md", "label": "Dup", "category": "x"},
      {"id": "y/dup.md", "label": "Dup", "category": "y"}])"));
  // The two links toward b/page.md yield a single edge, and only.md resolves by its unique name.
  // The self link, the web address, dup.md (which two folders hold), the rooted /a/p.md and the
  // links in the non-UTF-8 page and in index.md give no edge.
  EXPECT_EQ(graph["links"], Json::parse(R"([
      {"source": "a/p.md", "target": "b/page.md"},
      {"source": "a/p.md", "target": "c/only.md"}])"));
  // With the knowledge folder gone, the graph is empty, not an error.
  fs::remove_all(kb());
  EXPECT_EQ(s.build_graph(), Json({{"nodes", Json::array()}, {"links", Json::array()}}));
}

TEST_F(KnowledgeServiceTest, DispatchAnswersTheManagementResult) {
  KnowledgeService s = service();
  // The cases share state and run in order. k/a.md is created, moved into k2 and deleted, and k2
  // is then removed without confirmation because it is empty, so the last update finds no page.
  // The two create cases without content show that existence and protection are checked before
  // content.
  const std::vector<dispatch_check::DispatchCase> cases = {
      {"create_document", {{"path", "k/a.md"}, {"content", "# A\n"}}, 200, "success"},
      {"create_document", {{"path", "k/a.md"}}, 409, "target already exists: k/a.md"},
      {"create_document", {{"path", "k/b.md"}, {"content", 3}}, 403, "content is required"},
      {"create_document", {{"path", "index.md"}}, 403, "protected knowledge file: index.md"},
      {"read", {{"path", "k/a.md"}}, 200, "success"},
      {"read", nlohmann::json::object(), 400, "path is required"},
      {"read", nullptr, 400, "path is required"},
      {"read", {{"path", "k/none.md"}}, 404, "file not found: k/none.md"},
      {"list", nullptr, 200, "success"},
      {"graph", nullptr, 200, "success"},
      {"create_category", {{"path", "k2"}}, 200, "success"},
      {"rename_category", {{"path", "k2"}, {"new_path", "k"}}, 409, "target already exists: k"},
      {"rename_category", {{"path", "zz"}, {"new_path", "k3"}}, 404, "path not found: zz"},
      {"move_documents", {{"paths", {"k/a.md"}}, {"target_category", "k2"}}, 200, "success"},
      {"delete_documents", {{"paths", {"k2/a.md"}}}, 200, "success"},
      {"delete_category", {{"path", "k2"}}, 200, "success"},
      {"update_document", {{"path", "k/a.md"}, {"content", "x"}}, 404, "path not found: k/a.md"},
      {"import_documents", {{"target_category", "k"}}, 200, "success"},
      {"explode", nullptr, 400, "unknown action: explode"},
  };
  dispatch_check::expect_dispatch_answers(s, cases);
}

TEST_F(KnowledgeServiceTest, ReindexesWithAManagerOfItsOwn) {
  // The service has no manager of its own here, yet its changes reach the workspace's index.
  KnowledgeService s = service();
  ok(s.create_document("c/first.md", "# First\nalpha\n"));
  ok(s.create_document("c/second.md", "# Second\nbeta\n"));
  ok(s.create_category("c2"));
  ok(s.move_documents({"c/second.md"}, "c2"));
  ok(s.delete_documents({"c/first.md"}));
  auto manager = MemoryManager::create(MemoryConfig::for_workspace(ws().string()), {});
  ASSERT_TRUE(manager);
  auto paths = (*manager)->storage().list_paths("knowledge");
  ASSERT_TRUE(paths);
  // A manager opened afterwards lists only the moved page, under its new path: the deleted page
  // and the old path are gone.
  EXPECT_EQ(*paths, std::vector<std::string>{"knowledge/c2/second.md"});
}

TEST_F(KnowledgeServiceTest, BuiltForTheNamedAgent) {
  write_text(kb() / "c" / "p.md", "# P\n");
  // An empty agent name resolves to the test root's workspace, so the page written above is
  // counted.
  auto s = knowledge_service_for_agent("", false);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->list_tree()["stats"]["pages"], 1);
}

}  // namespace
}  // namespace kiv::memory
