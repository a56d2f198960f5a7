/*
 * Tests MemoryService over a temporary workspace that the fixture fills with memory files and
 * decoys. It covers category listing with paging, reading one file's content while refusing path
 * traversal (symlinks included), the JSON answers of dispatch, and building a service by agent
 * name. The default listing counts MEMORY.md plus the lowercase-".md" files directly under
 * memory/. The .bak backup, notes.txt, UPPER.MD and the users subfolder are therefore left out,
 * giving a total of 4.
 */
#include "agent/memory/service/memory_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "dispatch_cases.h"

namespace kiv::memory {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDataRoot;
using testing_support::write_text;

// Joins each entry's name and category so that order and category are checked in a single
// comparison.
std::vector<std::string> memory_listed_names(const MemoryFileList& list) {
  std::vector<std::string> names;
  for (const auto& entry : list.list) names.push_back(entry.filename + ":" + entry.type);
  return names;
}

class MemoryServiceTest : public ::testing::Test {
 protected:
  // The daily notes are written out of date order (01, 03, 02), so the listing must do its own
  // sorting.
  void SetUp() override {
    write_text(ws() / "MEMORY.md", "# Memory\nlikes tea\n");
    // The nightly rewrite's backup beside MEMORY.md: not a memory file of the listing.
    write_text(ws() / "MEMORY.md.bak", "# Memory\nlikes coffee\n");
    write_text(ws() / "memory" / "2026-03-01.md", "day one\n");
    write_text(ws() / "memory" / "2026-03-03.md", "day three\n");
    write_text(ws() / "memory" / "2026-03-02.md", "day two\n");
    write_text(ws() / "memory" / "notes.txt", "not a note\n");
    write_text(ws() / "memory" / "UPPER.MD", "suffix case differs\n");
    write_text(ws() / "memory" / "users" / "u1" / "MEMORY.md", "user scoped\n");
  }
  // root_ owns the whole temporary tree. The workspace lies inside it, which lets tests place
  // files outside the workspace but still under the root.
  fs::path ws() const { return root_.workspace(); }

  TempDataRoot root_;
};

TEST_F(MemoryServiceTest, ListsMemoryFirstThenNewestNotesAndPages) {
  MemoryService service(ws());
  const MemoryFileList all = service.list_files();
  EXPECT_EQ(all.total, 4);
  EXPECT_EQ(memory_listed_names(all),
            (std::vector<std::string>{"MEMORY.md:global", "2026-03-03.md:daily",
                                      "2026-03-02.md:daily", "2026-03-01.md:daily"}));
  // 19 is the byte count of "# Memory\nlikes tea\n": 8 + 1 + 9 + 1.
  EXPECT_EQ(all.list[0].size, 19);
  EXPECT_EQ(all.list[0].updated_at.size(), 19u);  // "YYYY-mm-dd HH:MM:SS"

  // Page 2 with size 2 skips the first two entries (MEMORY.md and the 03 note).
  const MemoryFileList page2 = service.list_files(2, 2);
  EXPECT_EQ(page2.page, 2);
  EXPECT_EQ(page2.page_size, 2);
  EXPECT_EQ(page2.total, 4);
  EXPECT_EQ(memory_listed_names(page2),
            (std::vector<std::string>{"2026-03-02.md:daily", "2026-03-01.md:daily"}));
  // A page past the end gives an empty list but still reports the full total.
  const MemoryFileList past_end = service.list_files(9, 2);
  EXPECT_TRUE(past_end.list.empty());
  EXPECT_EQ(past_end.total, 4);
}

// A page below 1 becomes 1, and the size is clamped into 1..200. A missing value falls back to
// page 1 and size 20.
TEST_F(MemoryServiceTest, PagingValuesAreClamped) {
  MemoryService service(ws());
  struct Case {
    std::optional<int64_t> page, size;
    int64_t want_page, want_size;
  } cases[] = {{0, 0, 1, 1}, {-3, 500, 1, 200}, {std::nullopt, std::nullopt, 1, 20}, {2, 3, 2, 3}};
  for (const auto& c : cases) {
    const MemoryFileList list = service.list_files(c.page, c.size);
    EXPECT_EQ(list.page, c.want_page);
    EXPECT_EQ(list.page_size, c.want_size);
  }
}

TEST_F(MemoryServiceTest, DreamAndEvolutionCategories) {
  write_text(ws() / "memory" / "dreams" / "2026-03-02.md", "dream two\n");
  write_text(ws() / "memory" / "dreams" / "2026-03-01.md", "dream one\n");
  write_text(ws() / "memory" / "evolution" / "2026-03-02.md", "evolved\n");
  write_text(ws() / "memory" / "evolution" / "2026-02-28.md", "older\n");
  MemoryService service(ws());
  EXPECT_EQ(memory_listed_names(service.list_files(1, 20, "dream")),
            (std::vector<std::string>{"2026-03-02.md:dream", "2026-03-01.md:dream"}));
  // The same day: the evolution log before the diary.
  EXPECT_EQ(memory_listed_names(service.list_files(1, 20, "evolution")),
            (std::vector<std::string>{"2026-03-02.md:evolution", "2026-03-02.md:dream",
                                      "2026-03-01.md:dream", "2026-02-28.md:evolution"}));
  // Unknown categories list like "memory".
  EXPECT_EQ(service.list_files(1, 20, "whatever").total, 4);
  // A category without its folder lists nothing.
  fs::remove_all(ws() / "memory" / "dreams");
  // A missing category folder gives an empty listing, not an error.
  EXPECT_EQ(service.list_files(1, 20, "dream").total, 0);
}

// MEMORY.md is always read from the workspace root whatever the category is. Other names are
// looked up in the category's folder, and rel_path is reported relative to the workspace. Each
// refused name gets kPermission with one shared message: a climb out, a climb through MEMORY.md, a
// symlink to a file outside, and an absolute path.
TEST_F(MemoryServiceTest, ReadsContentAndRefusesTraversal) {
  write_text(ws() / "memory" / "dreams" / "2026-03-02.md", "dream two\n");
  write_text(root_.root() / "outside.md", "secret plans\n");
  fs::create_symlink(root_.root() / "outside.md", ws() / "memory" / "leak.md");
  MemoryService service(ws());

  auto global = service.get_content("MEMORY.md", "dream");  // always the root's file
  ASSERT_TRUE(global) << global.error().message;
  EXPECT_EQ(global->content, "# Memory\nlikes tea\n");
  EXPECT_EQ(global->rel_path, "MEMORY.md");
  auto dream = service.get_content("2026-03-02.md", "dream");
  ASSERT_TRUE(dream);
  EXPECT_EQ(dream->rel_path, "memory/dreams/2026-03-02.md");

  for (const char* name :
       {"../../outside.md", "../MEMORY.md/../../outside.md", "leak.md", "/etc/passwd"}) {
    auto refused = service.get_content(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code, ErrorCode::kPermission) << name;
    EXPECT_EQ(refused.error().message, "Invalid filename: path traversal detected");
  }
  auto missing = service.get_content("2020-01-01.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Memory file not found: 2020-01-01.md");
}

// The check follows links to where they really point. The dreams link leads outside the memory
// folder and is refused, both directly and as a 403 through dispatch. The evolution link lands in
// memory/kept and is served.
TEST_F(MemoryServiceTest, AFolderLinkedOutsideServesNothing) {
  // The dreams folder replaced by a link to a folder that holds the whole workspace: every file
  // below it would count as "inside".
  write_text(root_.root() / "outside.md", "secret plans\n");
  fs::create_directories(ws() / "memory");
  fs::create_symlink(root_.root(), ws() / "memory" / "dreams");
  fs::create_directories(ws() / "memory" / "kept");
  write_text(ws() / "memory" / "kept" / "2026-03-01.md", "kept\n");
  fs::create_symlink(ws() / "memory" / "kept", ws() / "memory" / "evolution");
  MemoryService service(ws());
  auto refused = service.get_content("outside.md", "dream");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kPermission);
  EXPECT_EQ(
      service.dispatch("content", {{"filename", "outside.md"}, {"category", "dream"}})["code"],
      403);
  // A link that stays inside the memory folder serves its files.
  auto kept = service.get_content("2026-03-01.md", "evolution");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->content, "kept\n");
}

TEST_F(MemoryServiceTest, DispatchAnswersTheManagementResult) {
  // The invalid UTF-8 bytes make bad.md unreadable as content: dispatch answers it with 403
  // "invalid filename", yet it still counts in the listing.
  write_text(ws() / "memory" / "bad.md", std::string("\xff\xfe broken"));
  MemoryService service(ws());
  // page may arrive as the string "2" and page_size as the float 2.0. A non-numeric string or a
  // null is rejected with 400.
  const std::vector<dispatch_check::DispatchCase> cases = {
      {"list", nullptr, 200, "success"},
      {"list", {{"page", "2"}, {"page_size", 2.0}}, 200, "success"},
      {"list", {{"page", "two"}}, 400, "page and page_size must be integers"},
      {"list", {{"page_size", nullptr}}, 400, "page and page_size must be integers"},
      {"content", {{"filename", "MEMORY.md"}}, 200, "success"},
      {"content", nlohmann::json::object(), 400, "filename is required"},
      {"content", {{"filename", ""}}, 400, "filename is required"},
      {"content", {{"filename", "../../../etc/passwd"}}, 403, "invalid filename"},
      {"content", {{"filename", "bad.md"}}, 403, "invalid filename"},
      {"content", {{"filename", "nope.md"}}, 404, "Memory file not found: nope.md"},
      {"delete", nullptr, 400, "unknown action: delete"},
  };
  dispatch_check::expect_dispatch_answers(service, cases);
  const auto page = service.dispatch("list", {{"page", "2"}, {"page_size", 2}});
  EXPECT_EQ(page["payload"]["page"], 2);
  // The total is 5 because bad.md is listed. Names sort in descending order, so "bad.md" comes
  // right after MEMORY.md, and page 2 with size 2 starts at 2026-03-03.md.
  EXPECT_EQ(page["payload"]["total"], 5);
  EXPECT_EQ(page["payload"]["list"][0]["filename"], "2026-03-03.md");
  const auto content = service.dispatch("content", {{"filename", "2026-03-01.md"}});
  // ordered_json makes the comparison check key order too: filename, rel_path, content.
  EXPECT_EQ(content["payload"], nlohmann::ordered_json({{"filename", "2026-03-01.md"},
                                                        {"rel_path", "memory/2026-03-01.md"},
                                                        {"content", "day one\n"}}));
}

TEST_F(MemoryServiceTest, BuiltForTheNamedAgent) {
  // An empty agent name opens the workspace the fixture filled, as its total of 4 shows. An
  // unknown name yields an error value.
  auto service = memory_service_for_agent("");
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->list_files().total, 4);
  EXPECT_FALSE(memory_service_for_agent("nobody-here"));
}

}  // namespace
}  // namespace kiv::memory
