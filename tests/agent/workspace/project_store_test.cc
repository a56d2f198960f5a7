/*
 * Tests the project store, a JSON file that binds each agent's sessions to folders under
 * "agent::session" keys. Beside the bindings it keeps a capped, newest-first list of recent
 * folders, per-folder metadata such as display names, and a display order. The fixture points the
 * store at a file under a temporary data root before each test and clears that override
 * afterwards. Helpers create real folders and read the raw file back, so tests can check the API
 * results and the saved JSON. The cases cover path normalisation, refused input, reloads after
 * outside edits, deletion, renaming, ordering, project creation and damaged files.
 */
#include "agent/workspace/project_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/test_env.h"

namespace kiv::project_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using OJson = nlohmann::ordered_json;
using testing_support::captured_log;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::write_text;

class ProjectStoreTest : public ::testing::Test {
 protected:
  // TearDown passes an empty path, clearing the override set in SetUp.
  void SetUp() override { set_store_file_for_test(file_); }
  void TearDown() override { set_store_file_for_test({}); }

  // A new folder on the "disk" (outside the workspace), by its real path.
  std::string folder(const std::string& relative) const {
    fs::path p = root_.root() / "disk" / relative;
    fs::create_directories(p);
    // The path is canonicalised because the store saves real paths, so expectations must compare
    // against the resolved form.
    return fs::canonical(p).string();
  }
  std::string bind(const std::string& session, const std::string& dir,
                   const std::string& agent = "") const {
    // The result is an error, a cleared binding (nullopt), or the stored real path. The failure
    // message tells the two failed forms apart.
    auto bound = set_project_dir(session, dir, agent);
    EXPECT_TRUE(bound && *bound) << (bound ? "cleared" : bound.error().message);
    return bound && *bound ? (*bound)->string() : "";
  }
  std::vector<std::string> recent_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : list_recents()) paths.push_back(r.path);
    return paths;
  }
  // ordered_json keeps the file's key order, which the forget_agent test compares.
  OJson stored() const { return OJson::parse(read_text(file_)); }

  TempDataRoot root_;
  // file_ is declared after root_, so root_ is already built when this initializer uses it.
  fs::path file_ = root_.root() / "state" / "projects.json";
};

// ---- bindings ----------------------------------------------------------------------------------

TEST_F(ProjectStoreTest, BindingWithoutAgentIsTheDefaultAgentsBinding) {
  const std::string dir = folder("app");
  EXPECT_EQ(bind("s", dir), dir);
  EXPECT_EQ(get_project_dir("s", "default"), fs::path(dir));
  // Leaving out the agent means "default". Another agent's key and an empty session id both find
  // nothing.
  EXPECT_EQ(get_project_dir("s"), fs::path(dir));
  EXPECT_EQ(get_project_dir("s", "bob"), std::nullopt);
  EXPECT_EQ(get_project_dir(""), std::nullopt);

  OJson binding = stored()["sessions"]["default::s"];
  EXPECT_EQ(binding["path"], dir);
  // Each binding also records a floating-point timestamp beside its path.
  EXPECT_TRUE(binding["ts"].is_number_float());
}

// Reads keep the parsed file while it is unchanged: every change, by hand or through the store,
// and the file's absence must still show in the next read.
TEST_F(ProjectStoreTest, ChangesToTheFileShowInTheNextRead) {
  const std::string one = folder("one");
  const std::string two = folder("two");  // the same length as `one`
  // Equal lengths give both hand-written files the same byte size, so a reload cannot rely on size
  // alone to notice the change.
  ASSERT_EQ(one.size(), two.size());
  auto store_by_hand = [&](const std::string& dir) {
    write_text(file_, OJson{{"sessions", {{"default::s", {{"path", dir}}}}}}.dump());
  };
  auto age = [&] {
    // The modification time is set back an hour, so the next write surely carries a different,
    // later time.
    fs::last_write_time(file_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  EXPECT_EQ(get_project_dir("s"), std::nullopt);  // no file yet
  store_by_hand(one);
  EXPECT_EQ(get_project_dir("s"), fs::path(one));

  age();
  EXPECT_EQ(get_project_dir("s"), fs::path(one));
  EXPECT_EQ(get_project_map("").size(), 1u);
  store_by_hand(two);  // the same size, later
  EXPECT_EQ(get_project_dir("s"), fs::path(two));
  EXPECT_EQ(get_project_map("").at("s"), fs::path(two));

  age();
  EXPECT_EQ(get_project_dir("s"), fs::path(two));
  // A write through the store must refresh the cached read as well.
  EXPECT_EQ(bind("s", one), one);
  EXPECT_EQ(get_project_dir("s"), fs::path(one));

  age();
  EXPECT_EQ(get_project_dir("s"), fs::path(one));
  // Removing the file must empty the next read rather than leave the cached bindings.
  fs::remove(file_);
  EXPECT_EQ(get_project_dir("s"), std::nullopt);
  EXPECT_TRUE(get_project_map("").empty());
}

TEST_F(ProjectStoreTest, FoldersAreStoredByTheirRealPath) {
  fs::create_directories(root_.home() / "proj");
  const std::string real = fs::canonical(root_.home() / "proj").string();
  fs::create_symlink(root_.home() / "proj", root_.root() / "link");

  EXPECT_EQ(bind("a", "~/proj"), real);
  EXPECT_EQ(bind("b", (root_.root() / "link").string() + "//"), real);
  // "~" expands to the home folder, and extra slashes, ".." and symlinks all resolve. All three
  // sessions therefore store one real path, and recents hold it once.
  EXPECT_EQ(bind("c", (root_.home() / "proj" / ".." / "proj").string()), real);
  EXPECT_EQ(stored()["sessions"]["default::a"]["path"], real);
  EXPECT_EQ(recent_paths(), std::vector<std::string>{real});
}

TEST_F(ProjectStoreTest, RefusesBadBindings) {
  write_text(root_.root() / "disk" / "file.txt", "x");
  const std::string file = (root_.root() / "disk" / "file.txt").string();
  struct Case {
    std::string session, folder;
    ErrorCode code;
    std::string message;
  };
  // An empty session id is refused before the folder is checked. A regular file, a missing folder
  // and a path with an embedded NUL each report "Not a directory:" with the text as given, not
  // expanded.
  const std::vector<Case> cases = {
      {"", folder("app"), ErrorCode::kInvalidArgument, "session_id is required"},
      {"s", file, ErrorCode::kNotFound, "Not a directory: " + file},
      {"s", "~/missing/", ErrorCode::kNotFound, "Not a directory: ~/missing/"},
      {"s", std::string("/tmp\0/x", 7), ErrorCode::kNotFound,
       "Not a directory: " + std::string("/tmp\0/x", 7)},
  };
  for (const auto& c : cases) {
    auto result = set_project_dir(c.session, c.folder);
    ASSERT_FALSE(result) << c.folder;
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
  // A refused binding must not create the store file.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ProjectStoreTest, ABindingToADeletedFolderIsIgnoredButKept) {
  const std::string gone = folder("gone");
  const std::string kept = folder("kept");
  bind("s1", gone);
  bind("s2", kept);
  fs::remove_all(gone);

  EXPECT_EQ(get_project_dir("s1"), std::nullopt);
  EXPECT_EQ(get_project_map(), (std::map<std::string, fs::path>{{"s2", kept}}));
  EXPECT_EQ(recent_paths(), std::vector<std::string>{kept});
  // Reads skip a binding whose folder is gone, but the saved entry stays in the file.
  EXPECT_EQ(stored()["sessions"]["default::s1"]["path"], gone);
}

TEST_F(ProjectStoreTest, ProjectMapHoldsOneAgentsSessions) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  bind("s1", a);
  bind("s2", b, "bob");
  bind("s3", a, "bob");
  bind("s4", b, "bobby");
  // Agents match exactly, so "bobby" is not part of "bob". The default map holds only
  // default-agent sessions.
  EXPECT_EQ(get_project_map("bob"), (std::map<std::string, fs::path>{{"s2", b}, {"s3", a}}));
  EXPECT_EQ(get_project_map(), (std::map<std::string, fs::path>{{"s1", a}}));
}

TEST_F(ProjectStoreTest, ClearingABindingKeepsTheRecents) {
  const std::string dir = folder("app");
  bind("s", dir);
  // An empty folder clears the binding. The call still succeeds, returning nullopt, and recents
  // are left alone.
  auto cleared = set_project_dir("s", "");
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, std::nullopt);
  EXPECT_EQ(get_project_dir("s"), std::nullopt);
  EXPECT_EQ(recent_paths(), std::vector<std::string>{dir});

  bind("t", dir);
  ASSERT_TRUE(forget_session("t"));
  EXPECT_EQ(get_project_dir("t"), std::nullopt);
  EXPECT_EQ(recent_paths(), std::vector<std::string>{dir});
  // Forgetting an empty session id is still reported as success.
  EXPECT_TRUE(forget_session(""));
}

TEST_F(ProjectStoreTest, ClearingAnUnboundSessionStillSaves) {
  ASSERT_TRUE(set_project_dir("s", ""));
  // Clearing a binding that never existed still writes the file, with an empty sessions object.
  EXPECT_EQ(stored()["sessions"], OJson::object());
}

TEST_F(ProjectStoreTest, RecentsKeepTheTwentyLatestWithoutDuplicates) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 21; ++i) dirs.push_back(folder("p" + std::to_string(i)));
  for (size_t i = 0; i < dirs.size(); ++i) bind("s" + std::to_string(i), dirs[i]);

  // There are 21 folders and a cap of 20, so the oldest, p0, is dropped and the rest come back
  // newest first.
  std::vector<std::string> expected(dirs.rbegin(), dirs.rend() - 1);  // newest first, p0 gone
  ASSERT_EQ(MAX_RECENTS, 20u);
  EXPECT_EQ(recent_paths(), expected);

  // Binding a folder already in recents moves it to the front without a second copy, so the list
  // stays at 20.
  bind("again", dirs[5]);
  auto paths = recent_paths();
  EXPECT_EQ(paths.size(), MAX_RECENTS);
  EXPECT_EQ(paths.front(), dirs[5]);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), dirs[5]), 1);
  EXPECT_EQ(stored()["recents"][0]["name"], "p5");
}

TEST_F(ProjectStoreTest, ReadsBarePathTexts) {
  const std::string dir = folder("bare");
  // Bindings and recents stored as bare path strings are read too. The non-string recent 42 is
  // skipped, and the name comes from the folder's last component.
  write_text(file_, OJson{{"sessions", {{"default::s", dir}}}, {"recents", {dir, 42}}}.dump());
  EXPECT_EQ(get_project_dir("s"), fs::path(dir));
  EXPECT_EQ(list_recents(), (std::vector<RecentProject>{{dir, "bare"}}));
}

TEST_F(ProjectStoreTest, ForgetAgentRemovesOnlyThatAgentsBindings) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  bind("s1", a);
  bind("s2", a, "bob");
  bind("s3", b, "bob");
  bind("s4", b, "bobby");
  ASSERT_TRUE(rename_project(a, "Alpha"));
  ASSERT_TRUE(set_order(json{a, "__default__"}));
  const OJson before = stored();

  // Only keys whose agent part is exactly "bob" go, and the rest keep their order. An empty agent
  // removes nothing yet succeeds.
  ASSERT_TRUE(forget_agent("bob"));
  ASSERT_TRUE(forget_agent(""));
  const OJson after = stored();
  std::vector<std::string> keys;
  for (const auto& [key, _] : after["sessions"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"default::s1", "bobby::s4"}));
  for (const char* part : {"recents", "meta", "order"}) EXPECT_EQ(after[part], before[part]);
}

// ---- projects ----------------------------------------------------------------------------------

TEST_F(ProjectStoreTest, DeleteProjectForgetsItForOneAgent) {
  const std::string p = folder("p");
  const std::string q = folder("q");
  bind("s1", p);
  // Naming "default" explicitly binds the same agent as leaving it out, so s1 and s2 are both
  // default-agent bindings of p.
  bind("s2", p, "default");
  bind("s3", p, "bob");
  bind("s4", q);
  ASSERT_TRUE(rename_project(p, "Pea"));
  ASSERT_TRUE(set_order(json{p, "__default__", q}));

  Result<size_t> deleted;
  std::string log = captured_log([&] { deleted = delete_project(p + "/"); });
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Only the default agent's two bindings to p are removed. s3 belongs to "bob" and stays, and the
  // trailing slash on p is accepted.
  EXPECT_EQ(*deleted, 2u);
  EXPECT_NE(log.find("[ProjectStore] Deleted project record: " + p + " (unbound 2 sessions)"),
            std::string::npos)
      << log;
  EXPECT_EQ(get_project_dir("s1"), std::nullopt);
  EXPECT_EQ(get_project_dir("s3", "bob"), fs::path(p));
  EXPECT_EQ(get_project_dir("s4"), fs::path(q));
  EXPECT_EQ(recent_paths(), std::vector<std::string>{q});
  EXPECT_FALSE(stored()["meta"].contains(p));
  EXPECT_EQ(get_order(), (std::vector<std::string>{"__default__", q}));
  // The record is dropped from recents, meta and order, but the folder itself stays on disk.
  EXPECT_TRUE(fs::is_directory(p));
}

TEST_F(ProjectStoreTest, RenamingSetsAndClearsTheDisplayName) {
  const std::string dir = folder("my-app");
  bind("s", dir);
  auto named = rename_project(dir, "  Shop front ");
  ASSERT_TRUE(named) << named.error().message;
  // The name is trimmed before it is saved and returned.
  EXPECT_EQ(*named, "Shop front");
  EXPECT_EQ(display_name_for(dir), "Shop front");
  EXPECT_EQ(list_recents().front().name, "Shop front");

  auto cleared = rename_project(dir + "///", " ");
  ASSERT_TRUE(cleared) << cleared.error().message;
  // A blank name clears the display name, so the folder's base name is returned. The meta entry is
  // removed once nothing else is left in it.
  EXPECT_EQ(*cleared, "my-app");
  EXPECT_EQ(display_name_for(dir + "/"), "my-app");
  EXPECT_FALSE(stored()["meta"].contains(dir));

  EXPECT_EQ(display_name_for(""), "");
  // An unknown path can still be named; its trailing slash is stripped, so the lookup without one
  // finds it.
  EXPECT_EQ(rename_project("/not/a/known/project/", "Any").value_or(""), "Any");
  EXPECT_EQ(display_name_for("/not/a/known/project"), "Any");
  EXPECT_EQ(rename_project("", "x").error().message, "path is required");
}

TEST_F(ProjectStoreTest, ClearingTheNameKeepsOtherMetadata) {
  const std::string dir = folder("app");
  write_text(file_, OJson{{"meta", {{dir, {{"display_name", "X"}, {"color", "red"}}}}}}.dump());
  EXPECT_EQ(display_name_for(dir), "X");
  ASSERT_TRUE(rename_project(dir, ""));
  // Clearing the name keeps other keys, such as color, in the folder's meta entry.
  EXPECT_EQ(stored()["meta"][dir], (OJson{{"color", "red"}}));
  EXPECT_EQ(display_name_for(dir), "app");
}

TEST_F(ProjectStoreTest, SetOrderCleansTheList) {
  fs::create_directories(root_.home() / "p");
  const std::string p = (root_.home() / "p").string();
  const std::string q = folder("q");
  // The raw list mixes "~" and absolute forms of p, a number, an empty string, null, a repeated
  // "__default__", and q with and without a slash.
  auto order = set_order(json::parse(R"(["__default__", "~/p", ")" + p + R"(", 5, "", null,
                                        "__default__", ")" +
                                     q + R"(/", ")" + q + R"("])"));
  ASSERT_TRUE(order) << order.error().message;
  const std::vector<std::string> expected = {"__default__", fs::canonical(p).string(), q};
  // Paths are expanded and resolved, non-strings and empty strings are dropped, and only the first
  // copy of each entry is kept in its original place.
  EXPECT_EQ(*order, expected);
  EXPECT_EQ(get_order(), expected);
  EXPECT_EQ(set_order(json::object()).error().message, "order must be a list");
}

struct CreateCase {
  const char* name;
  std::string project;
  std::string error;
};
// gtest uses this to label each parameterised case by its name field.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class ProjectStoreCreate : public ProjectStoreTest,
                           public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ProjectStoreCreate, RefusesBadNames) {
  const auto& c = GetParam();
  auto root = projects_root();
  ASSERT_TRUE(root);
  fs::create_directories(*root / "taken");
  // "taken" already exists under the root, and "escape" is a symlink from the root to a folder
  // outside it.
  fs::create_symlink(folder("elsewhere"), *root / "escape");
  auto created = create_project(c.project);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(created.error().message, c.error);
}

// Names are trimmed before checking. That is why "taken " reports "taken", and why " .. ", like
// ".", is refused as a path separator. A symlink out of the root and an embedded NUL are both
// invalid names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectStoreCreate,
    ::testing::Values(CreateCase{"Empty", "", "project name is required"},
                      CreateCase{"Blank", " \t", "project name is required"},
                      CreateCase{"Separator", "a/b",
                                 "project name must not contain path separators"},
                      CreateCase{"Dot", ".", "project name must not contain path separators"},
                      CreateCase{"DotDot", " .. ", "project name must not contain path separators"},
                      CreateCase{"Exists", "taken ", "Project already exists: taken"},
                      CreateCase{"Link", "escape", "invalid project name"},
                      CreateCase{"Nul", std::string("x\0y", 3), "invalid project name"}));

TEST_F(ProjectStoreTest, CreateProjectMakesTheRootOnFirstUse) {
  const fs::path root = root_.workspace() / "projects";
  ASSERT_FALSE(fs::exists(root));
  // projects_root reports the workspace's projects folder before it exists. create_project makes
  // it on first use.
  EXPECT_EQ(projects_root().value_or(""), root);

  auto created = create_project(" Fresh ");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, fs::canonical(root / "Fresh"));
  EXPECT_TRUE(fs::is_directory(*created));
  EXPECT_TRUE(list_recents().empty());
  // Creating a project touches neither the recents nor the store file.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ProjectStoreTest, CreateProjectUsesTheConfiguredRoot) {
  // A configured root is used instead, with "~" expanded to the home folder.
  conf().set("project_workspace_root", "~/code");
  auto created = create_project("tool");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, fs::canonical(root_.home() / "code" / "tool"));
}

// ---- the file ----------------------------------------------------------------------------------

TEST_F(ProjectStoreTest, ACorruptFileReadsAsEmptyAndIsReplacedByTheNextChange) {
  // A truncated JSON file is logged as unreadable and reads as an empty store. The next binding
  // then writes a whole new file.
  write_text(file_, "{\"sessions\": ");
  std::string log = captured_log([] {
    EXPECT_TRUE(list_recents().empty());
    EXPECT_TRUE(get_order().empty());
  });
  EXPECT_NE(log.find("[ProjectStore] Could not read " + file_.string() + ": "), std::string::npos)
      << log;

  const std::string dir = folder("app");
  bind("s", dir);
  EXPECT_EQ(stored()["sessions"]["default::s"]["path"], dir);
}

TEST_F(ProjectStoreTest, KeysOfTheWrongKindReadAsEmpty) {
  // Keys of the wrong JSON type read as empty and are replaced by later writes. The unknown key
  // "other" survives those writes.
  write_text(file_, R"({"sessions": [], "recents": {}, "meta": 1, "order": "x", "other": 2})");
  EXPECT_TRUE(list_recents().empty());
  EXPECT_TRUE(get_order().empty());
  EXPECT_TRUE(get_project_map().empty());
  const std::string dir = folder("app");
  bind("s", dir);
  ASSERT_TRUE(rename_project(dir, "A"));
  EXPECT_EQ(display_name_for(dir), "A");
  EXPECT_EQ(recent_paths(), std::vector<std::string>{dir});
  EXPECT_EQ(stored()["other"], 2);
}

TEST(ProjectStoreLocation, LivesInTheSharedRoot) {
  TempDataRoot root;
  // Outside the fixture no override is set, so the store file sits directly in the workspace
  // folder.
  EXPECT_EQ(store_file().value_or(""), root.workspace() / "projects.json");
}

}  // namespace
}  // namespace kiv::project_store
