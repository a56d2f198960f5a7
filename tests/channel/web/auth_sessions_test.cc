/*
 * Exercises SignInSessions, a list of session ids with issue times that is kept in memory and
 * mirrored to a file. Each test gets a fresh TempDir whose "secrets" folder does not exist yet.
 * add takes an id, an issue time and the oldest issue time still valid. remove reports whether an
 * id was removed. The file holds one "id time" line per session, and a new instance reads it back.
 */
#include "channel/web/core/auth_sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

struct SignInSessionsTest : ::testing::Test {
  TempDir dir;
  // The folder is created on the first write; the restart test expects it with mode 0700 and the
  // file with 0600.
  fs::path file = dir.path() / "secrets" / "console_sessions.txt";
};

// A restart reads the list again: what signed out stays out, what signed in stays in.
TEST_F(SignInSessionsTest, SigningOutHoldsAcrossARestart) {
  {
    // This scope closes before the second instance is built, so that instance sees only what the
    // file holds.
    SignInSessions before(file);
    before.add("aa01", 100, 0);
    before.add("bb02", 200, 0);
    EXPECT_TRUE(before.remove("aa01"));
    // A second remove of the same id reports false because the id is already gone.
    EXPECT_FALSE(before.remove("aa01"));
    EXPECT_FALSE(before.contains("aa01"));
    EXPECT_TRUE(before.contains("bb02"));
  }
  SignInSessions after(file);
  EXPECT_FALSE(after.contains("aa01"));
  EXPECT_TRUE(after.contains("bb02"));
  // Only the surviving session is written, as "bb02 200" followed by a newline.
  EXPECT_EQ(testing_support::read_text(file), "bb02 200\n");
  EXPECT_EQ(testing_support::mode_of(file), 0600u);
  EXPECT_EQ(testing_support::mode_of(file.parent_path()), 0700u);
}

TEST_F(SignInSessionsTest, AnAdditionDropsSessionsTooOldToBeValid) {
  SignInSessions sessions(file);
  sessions.add("aa01", 100, 0);
  sessions.add("bb02", 150, 0);
  // With 150 as the cutoff, aa01 (100 < 150) is dropped and bb02 (exactly 150) is kept, so the
  // cutoff is inclusive.
  sessions.add("cc03", 300, 150);  // 150 is the oldest issue time still valid
  EXPECT_FALSE(sessions.contains("aa01"));
  EXPECT_TRUE(sessions.contains("bb02"));
  EXPECT_TRUE(sessions.contains("cc03"));
  EXPECT_EQ(testing_support::read_text(file), "bb02 150\ncc03 300\n");
}

TEST_F(SignInSessionsTest, TheListIsCappedByDroppingTheOldest) {
  SignInSessions sessions(file);
  // Adds kMaxSessions + 1 sessions with rising times and ids written as four lowercase hex digits.
  // Only the one with the smallest time, "0000", is pushed out.
  for (size_t i = 0; i <= SignInSessions::kMaxSessions; ++i) {
    sessions.add(fmt::format("{:04x}", i), static_cast<int64_t>(1000 + i), 0);
  }
  EXPECT_FALSE(sessions.contains("0000"));
  EXPECT_TRUE(sessions.contains("0001"));
  EXPECT_TRUE(sessions.contains(fmt::format("{:04x}", SignInSessions::kMaxSessions)));
}

// Accepted lines hold a lowercase hex id and a decimal time, and spaces around them are allowed. A
// non-hex id, a missing time, trailing characters in the time, uppercase hex and a blank line are
// skipped. The "dd04" check shows that an uppercase id is not lowercased and kept.
TEST_F(SignInSessionsTest, MalformedLinesAreSkipped) {
  testing_support::write_text(file,
                              "aa01 100\n"
                              "no-hex 100\n"
                              "bb02\n"
                              "cc03 12x\n"
                              "DD04 100\n"
                              "  ee05   200  \n"
                              "\n");
  SignInSessions sessions(file);
  EXPECT_TRUE(sessions.contains("aa01"));
  EXPECT_TRUE(sessions.contains("ee05"));
  for (const char* id : {"no-hex", "bb02", "cc03", "DD04", "dd04", ""}) {
    EXPECT_FALSE(sessions.contains(id)) << id;
  }
}

TEST_F(SignInSessionsTest, AnUnwritableFileStillHoldsInMemory) {
  // A plain file where the folder should be makes every write of the list fail.
  testing_support::write_text(dir.path() / "blocker", "a file where the folder should be");
  SignInSessions sessions(dir.path() / "blocker" / "console_sessions.txt");
  // captured_log returns the log output written while the lambda runs.
  std::string log = testing_support::captured_log([&] { sessions.add("aa01", 100, 0); });
  EXPECT_NE(log.find("[WebChannel] Cannot keep the console's sign-in sessions"), std::string::npos)
      << log;
  // Despite the failed write, add, contains and remove keep working on the in-memory list.
  EXPECT_TRUE(sessions.contains("aa01"));
  EXPECT_TRUE(sessions.remove("aa01"));
  EXPECT_FALSE(sessions.contains("aa01"));
}

}  // namespace
}  // namespace kiv::web
