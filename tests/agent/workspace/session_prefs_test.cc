/*
 * Tests the per-session preference store: set_prefs merges a PrefsChange into the entry for an
 * agent and session, get_prefs and members_index read entries back, and forget_agent and
 * forget_session prune them. Entries live under a top-level "sessions" object, keyed
 * "agent::session", and an empty agent means "default". The fixture points the store at a file in
 * a fresh temporary directory before each test and drops that override afterwards. stored() and
 * store_sessions() read and write that JSON directly, so tests can arrange and inspect the file
 * without going through the store. Further groups cover reads after outside edits, corrupt files,
 * concurrent writers, the written format and mode, and failed writes.
 */
#include "agent/workspace/session_prefs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::session_prefs {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using testing_support::captured_log;
using testing_support::mode_of;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::write_text;
using Text = FieldChange<std::string>;
using Members = FieldChange<std::vector<std::string>>;

class SessionPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_store_file_for_test(file_); }
  // An empty path drops the override, so SessionPrefsLocation, which has no fixture, sees
  // store_file() under its data root.
  void TearDown() override { set_store_file_for_test({}); }

  OJson stored() const { return OJson::parse(read_text(file_)); }
  void store_sessions(const OJson& sessions) const {
    // The dump is compact and the store writes indented JSON, so
    // ForgettingSavesOnlyWhenSomethingChanged can detect any save by comparing the text.
    write_text(file_, OJson{{"sessions", sessions}}.dump());
  }

  TempDir dir_;
  // Members are initialized in declaration order, so dir_ must stay above file_, whose path is
  // built from dir_.path(); the file itself starts out absent.
  fs::path file_ = dir_.path() / "state" / "session_prefs.json";
};

// ---- set_prefs -------------------------------------------------------------------------------

struct SetCase {
  const char* name;
  OJson before;  // the stored entry of default::s; null: none
  // Each FieldChange either sets or clears its field; a field the change leaves out keeps its
  // stored value.
  PrefsChange change;
  // Both the value set_prefs returns and what get_prefs reads back afterwards must equal this.
  SessionPrefs expected;
  OJson stored;  // the entry afterwards without `ts`; null: no entry
};
// Failure messages show the case by its name instead of dumping the whole struct.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SessionPrefsSet : public SessionPrefsTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SessionPrefsSet, MergesTheChange) {
  const auto& c = GetParam();
  if (!c.before.is_null()) store_sessions(OJson{{"default::s", c.before}});

  // The empty agent stores under "default::s", the key the checks below look up.
  auto result = set_prefs("s", "", c.change);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, c.expected);
  EXPECT_EQ(get_prefs("s"), c.expected);

  OJson sessions = stored()["sessions"];
  if (c.stored.is_null()) {
    EXPECT_FALSE(sessions.contains("default::s")) << sessions.dump();
    return;
  }
  OJson entry = sessions["default::s"];
  // The timestamp differs on every run, so it is only checked to be a number and then removed
  // before the comparison.
  ASSERT_TRUE(entry["ts"].is_number()) << entry.dump();
  entry.erase("ts");
  EXPECT_EQ(entry.dump(), c.stored.dump());  // order included
}

// The cases pin the merge rules. Text fields are trimmed and a blank result counts as clearing: "
// \t " removes the permission. Member names are kept as given, so " c" keeps its space. Empty
// strings, empty member lists and unknown keys such as "extra" are dropped whenever the entry is
// rewritten. A stored entry that is not an object counts as empty. Fields are written in the order
// provider, model, permission, members, whatever order they had before. An entry left with no
// fields is deleted, not stored empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionPrefsSet,
    ::testing::Values(
        SetCase{"ModelWithoutProvider",
                nullptr,
                {.provider = Text::clear(), .model = Text::set("gpt-x")},
                {.model = "gpt-x"},
                {{"model", "gpt-x"}}},
        SetCase{"ClearingModelAndProviderRemovesTheEntry",
                {{"provider", "claudeAPI"}, {"model", "m"}, {"ts", 1}},
                {.provider = Text::clear(), .model = Text::clear()},
                {},
                nullptr},
        SetCase{"BlankPermissionRemovesThePin",
                {{"model", "m"}, {"permission", "read-only"}},
                {.permission = Text::set(" \t ")},
                {.model = "m"},
                {{"model", "m"}}},
        SetCase{"EmptyMemberListStoresNothing",
                nullptr,
                {.model = Text::set("m"), .members = Members::set({})},
                {.model = "m"},
                {{"model", "m"}}},
        SetCase{"NothingLeftStoresNoEntry", nullptr, {.members = Members::set({})}, {}, nullptr},
        SetCase{"TextsTrimmedMembersUnchanged",
                nullptr,
                {.provider = Text::set("  claudeAPI\n"), .members = Members::set({"bob", " c"})},
                {.provider = "claudeAPI", .members = std::vector<std::string>{"bob", " c"}},
                {{"provider", "claudeAPI"}, {"members", {"bob", " c"}}}},
        SetCase{
            "FieldsNotPassedStayInFieldOrder",
            {{"permission", "read-only"}, {"model", "m"}, {"provider", "p"}},
            {.members = Members::set({"bob"})},
            {.provider = "p",
             .model = "m",
             .permission = "read-only",
             .members = std::vector<std::string>{"bob"}},
            {{"provider", "p"}, {"model", "m"}, {"permission", "read-only"}, {"members", {"bob"}}}},
        SetCase{"UnknownKeysAndEmptyFieldsDropped",
                {{"model", "m"}, {"extra", 1}, {"members", OJson::array()}, {"provider", ""}},
                {.permission = Text::set("full-access")},
                {.model = "m", .permission = "full-access"},
                {{"model", "m"}, {"permission", "full-access"}}},
        SetCase{"EntryThatIsNotAnObjectCountsAsEmpty",
                "junk",
                {.model = Text::set("m")},
                {.model = "m"},
                {{"model", "m"}}}));

// A call with an empty session id is refused with kInvalidArgument. Reading returns empty prefs,
// and both forget calls report success, yet none of these calls creates the file.
TEST_F(SessionPrefsTest, RefusesAnEmptySessionIdAndTouchesNothing) {
  auto result = set_prefs("", "bob", {.model = Text::set("m")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(result.error().message, "session_id is required");
  EXPECT_TRUE(get_prefs("").empty());
  EXPECT_TRUE(forget_session("", "bob"));
  EXPECT_TRUE(forget_agent(""));
  EXPECT_FALSE(fs::exists(file_));
}

// ---- reading -----------------------------------------------------------------------------------

TEST_F(SessionPrefsTest, GetPrefsAnswersOnlyFieldsThatAreSet) {
  // Each entry mixes kept and ignored values, so the reads below show which value kinds count as
  // unset.
  store_sessions({{"default::s",
                   {{"model", ""},
                    {"provider", "p"},
                    {"members", OJson::array()},
                    {"permission", nullptr},
                    {"ts", 5}}},
                  {"default::t", "not an object"},
                  {"default::u", {{"members", {"a", 3, "b"}}, {"model", 7}}}});
  // The empty model, empty member list and null permission all read as unset, so only the provider
  // is reported.
  EXPECT_EQ(get_prefs("s"), (SessionPrefs{.provider = "p"}));
  EXPECT_TRUE(get_prefs("t").empty());
  EXPECT_TRUE(get_prefs("missing").empty());
  // Non-string values are skipped: the member 3 is left out while "a" and "b" keep their order,
  // and the numeric model is ignored.
  EXPECT_EQ(get_prefs("u"), (SessionPrefs{.members = std::vector<std::string>{"a", "b"}}));
}

// Reads keep the parsed file while it is unchanged: every change, by hand or through the store,
// and the file's absence must still show at once.
TEST_F(SessionPrefsTest, ChangesToTheFileShowInTheNextRead) {
  EXPECT_TRUE(get_prefs("s").empty());  // no file yet
  store_sessions({{"default::s", {{"model", "m1"}}}});
  EXPECT_EQ(get_prefs("s"), (SessionPrefs{.model = "m1"}));

  // A file last changed long ago is kept; the same-size edit after it must still be seen.
  fs::last_write_time(file_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Backdating the write time alone does not change what is read.
  EXPECT_EQ(get_prefs("s"), (SessionPrefs{.model = "m1"}));
  // "m1" and "m2" have the same length, so the file's size is unchanged and only its new write
  // time differs.
  store_sessions({{"default::s", {{"model", "m2"}}}});
  EXPECT_EQ(get_prefs("s"), (SessionPrefs{.model = "m2"}));

  fs::last_write_time(file_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(get_prefs("s"), (SessionPrefs{.model = "m2"}));
  // The change is merged into the entry as the file now holds it, which keeps model "m2".
  ASSERT_TRUE(set_prefs("s", "", PrefsChange{.provider = Text::set("p")}));
  EXPECT_EQ(get_prefs("s"), (SessionPrefs{.provider = "p", .model = "m2"}));
  // The index must also come from the current file; no entry there has members.
  EXPECT_EQ(members_index().size(), 0u);

  fs::last_write_time(file_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(get_prefs("s").model, "m2");
  fs::remove(file_);
  // Once the file is gone, the read must return empty prefs rather than what was read before.
  EXPECT_TRUE(get_prefs("s").empty());
  store_sessions({{"default::s", {{"members", {"a"}}}}});
  EXPECT_EQ(get_prefs("s"), (SessionPrefs{.members = std::vector<std::string>{"a"}}));
}

TEST_F(SessionPrefsTest, AgentsKeepSeparateEntriesForTheSameSession) {
  ASSERT_TRUE(set_prefs("s", "", {.model = Text::set("a")}));
  ASSERT_TRUE(set_prefs("s", "bob", {.model = Text::set("b")}));
  // Naming "default" explicitly reads the same entry as passing no agent.
  EXPECT_EQ(get_prefs("s", "default").model, "a");
  EXPECT_EQ(get_prefs("s").model, "a");
  EXPECT_EQ(get_prefs("s", "bob").model, "b");
  OJson sessions = stored()["sessions"];
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions.contains("default::s"));
  EXPECT_TRUE(sessions.contains("bob::s"));
}

// Keys are split at the first "::", so "a::b::c" gives agent "a" and session "b::c". Entries with
// no members or an empty list ("bob::s3", "bob::s4") are left out, as are keys with no separator
// ("nosep") or an empty session ("bob::").
TEST_F(SessionPrefsTest, MembersIndexListsEveryRosterByAgentAndSession) {
  store_sessions({{"default::s1", {{"members", {"a"}}}},
                  {"bob::s2", {{"members", {"x", "y"}}, {"model", "m"}}},
                  {"bob::s3", {{"model", "m"}}},
                  {"bob::s4", {{"members", OJson::array()}}},
                  {"nosep", {{"members", {"z"}}}},
                  {"bob::", {{"members", {"q"}}}},
                  {"a::b::c", {{"members", {"w"}}}}});
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<std::string>> expected = {
      {{"default", "s1"}, {"a"}}, {{"bob", "s2"}, {"x", "y"}}, {{"a", "b::c"}, {"w"}}};
  EXPECT_EQ(members_index(), expected);
}

// Each thread writes its own session. If two of them read the same old file and each saved its own
// copy, fewer than eight entries would remain.
TEST_F(SessionPrefsTest, ConcurrentChangesDoNotLoseEachOther) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] {
      auto result = set_prefs("s" + std::to_string(i), "", {.model = Text::set("m")});
      EXPECT_TRUE(result);
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored()["sessions"].size(), 8u);
}

// ---- forgetting --------------------------------------------------------------------------------

TEST_F(SessionPrefsTest, ForgetAgentDropsItsEntriesAndItsPlaceInRosters) {
  // Only the exact agent name matches, so "alicex::s5" stays. "alice" is taken out of every member
  // list: "bob::s2" is left with nothing and is deleted, while "carol::s4" keeps its model.
  store_sessions({{"alice::s1", {{"model", "m"}}},
                  {"bob::s2", {{"members", {"alice"}}}},
                  {"bob::s3", {{"members", {"alice", "carol"}}}},
                  {"carol::s4", {{"members", {"alice"}}, {"model", "m"}}},
                  {"alicex::s5", {{"model", "m"}}}});
  ASSERT_TRUE(forget_agent("alice"));
  OJson expected = {{"bob::s3", {{"members", {"carol"}}}},
                    {"carol::s4", {{"model", "m"}}},
                    {"alicex::s5", {{"model", "m"}}}};
  EXPECT_EQ(stored()["sessions"], expected);
}

TEST_F(SessionPrefsTest, ForgettingSavesOnlyWhenSomethingChanged) {
  store_sessions({{"bob::s", {{"model", "m"}}}});
  const std::string before = read_text(file_);  // compact: any save would reformat it
  // None of these three calls matches an entry; the last one targets "default::s", not "bob::s".
  ASSERT_TRUE(forget_agent("zed"));
  ASSERT_TRUE(forget_session("other", "bob"));
  ASSERT_TRUE(forget_session("s", ""));
  EXPECT_EQ(read_text(file_), before);

  ASSERT_TRUE(forget_session("s", "bob"));
  // Removing the only entry leaves "sessions" as an empty object rather than dropping the key.
  EXPECT_EQ(stored()["sessions"], OJson::object());
}

// ---- the file ----------------------------------------------------------------------------------

struct CorruptCase {
  const char* name;
  const char* content;
  // Whether reading the content must log the "Could not read" warning.
  bool warns;
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class SessionPrefsCorrupt : public SessionPrefsTest,
                            public ::testing::WithParamInterface<CorruptCase> {};

// Unreadable content reads as empty. The next change writes a valid file and keeps the old bytes
// in exactly one "session_prefs.json.corrupted-" file beside it, including for a top-level array,
// which is set aside but raises no warning.
TEST_P(SessionPrefsCorrupt, ReadsAsEmptyAndTheNextChangeWritesAValidFile) {
  const auto& c = GetParam();
  write_text(file_, c.content);
  // captured_log runs the reads and returns what they logged, so the warning can be searched for.
  std::string log = captured_log([] {
    EXPECT_TRUE(get_prefs("s").empty());
    EXPECT_TRUE(members_index().empty());
  });
  EXPECT_EQ(log.find("[SessionPrefs] Could not read " + file_.string() + ": ") != std::string::npos,
            c.warns)
      << log;

  ASSERT_TRUE(set_prefs("s", "", {.model = Text::set("m")}));
  EXPECT_EQ(get_prefs("s").model, "m");
  EXPECT_EQ(stored()["sessions"]["default::s"]["model"], "m");
  // What could not be read is kept beside the file.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    if (e.path().filename().string().starts_with("session_prefs.json.corrupted-")) {
      kept.push_back(read_text(e.path()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{c.content});
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionPrefsCorrupt,
                         ::testing::Values(CorruptCase{"NotJson", "{\"sessions\": {", true},
                                           CorruptCase{"NotUtf8", "{\"sessions\": \"\xff\"}", true},
                                           CorruptCase{"NotAnObject", "[1, 2]", false}));

// A "sessions" value that is not an object reads as empty; the rewrite replaces it and keeps the
// unrelated top-level key "other".
TEST_F(SessionPrefsTest, SessionsOfTheWrongKindReadAsEmpty) {
  write_text(file_, R"({"sessions": [1], "other": true})");
  EXPECT_TRUE(get_prefs("s").empty());
  ASSERT_TRUE(set_prefs("s", "", {.model = Text::set("m")}));
  EXPECT_EQ(stored()["sessions"]["default::s"]["model"], "m");
  EXPECT_EQ(stored()["other"], true);
}

TEST_F(SessionPrefsTest, WritesIndentedUtf8AndKeepsTheFileMode) {
  ASSERT_TRUE(set_prefs("s", "", {.model = Text::set("模型")}));
  const std::string text = read_text(file_);
  // Two-space indentation, non-ASCII text written as raw UTF-8 rather than escaped, and "ts"
  // written after the fields.
  EXPECT_TRUE(
      text.starts_with("{\n  \"sessions\": {\n    \"default::s\": {\n      \"model\": "
                       "\"模型\",\n      \"ts\": "))
      << text;

  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(set_prefs("s", "", {.permission = Text::set("read-only")}));
  // After the file is narrowed to owner read and write, a rewrite must keep mode 0600.
  EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(SessionPrefsTest, AFailedWriteIsReportedAndLogged) {
  write_text(dir_.path() / "blocker", "a file, not a folder");
  // A regular file sits where a folder is needed, so the store cannot create its file and
  // set_prefs must return an error and log the failure.
  set_store_file_for_test(dir_.path() / "blocker" / "session_prefs.json");
  std::string log = captured_log([] {
    auto result = set_prefs("s", "", {.model = Text::set("m")});
    EXPECT_FALSE(result);
  });
  EXPECT_NE(log.find("[SessionPrefs] Could not write "), std::string::npos) << log;
}

// There is no fixture here, so store_file() resolves from the data root that TempDataRoot
// provides, and the first change creates the file there.
TEST(SessionPrefsLocation, LivesInTheSharedRoot) {
  TempDataRoot root;
  auto file = store_file();
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(*file, root.workspace() / "session_prefs.json");
  ASSERT_TRUE(set_prefs("s", "", {.model = Text::set("m")}));
  EXPECT_TRUE(fs::is_regular_file(*file));
}

}  // namespace
}  // namespace kiv::session_prefs
