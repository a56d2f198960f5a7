/*
 * Checks the path helpers that permission decisions rest on: real_path resolving a path against a
 * base folder and following links as the kernel does, variable expansion set against the literal
 * path a file tool opens, and WriteArea, which gathers writable roots and protected files. The
 * fixture builds a fresh tree for each test. It holds ws/sub and out, plus two links in ws: link,
 * which points at out by an absolute path, and rel, which points at sub by a relative one. Cases
 * can therefore cross links written in both forms.
 */
#include "agent/permission/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace kiv::permission {
namespace {

namespace fs = std::filesystem;

class PermissionPaths : public ::testing::Test {
 protected:
  // root_ is itself resolved so that expected strings compare equal to resolved results even when
  // the temporary folder's own path passes through a link; the dereference assumes that resolution
  // succeeds.
  PermissionPaths() : root_(*real_path(dir_.path().string())) {
    fs::create_directories(root_ + "/ws/sub");
    fs::create_directories(root_ + "/out");
    fs::create_directory_symlink(root_ + "/out", root_ + "/ws/link");
    // The relative target "sub" is read from the link's own folder, so ws/rel leads to ws/sub.
    fs::create_directory_symlink("sub", root_ + "/ws/rel");
  }

  testing_support::TempDir dir_;
  std::string root_;
};

TEST_F(PermissionPaths, RealPathFollowsLinksLikeTheKernel) {
  std::string ws = root_ + "/ws";
  struct Case {
    std::string path;
    std::string expected;
  };
  // These cases show the rules: "." and ".." are applied after each link is followed, a missing
  // folder is fine when ".." cancels it, repeated slashes collapse, ".." at "/" stays at "/", and
  // a trailing slash is dropped.
  const Case cases[] = {
      {"a.txt", ws + "/a.txt"},
      {"./sub/../a.txt", ws + "/a.txt"},
      {"link/x", root_ + "/out/x"},
      {"rel/x", ws + "/sub/x"},
      {"link/../y", root_ + "/y"},  // ".." after a link steps back from its target
      {"missing/../link/z", root_ + "/out/z"},
      {"/", "/"},
      {"//etc///hosts", "/etc/hosts"},
      {"/../..", "/"},
      {"sub/", ws + "/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> real = real_path(c.path, ws);
    ASSERT_TRUE(real.has_value()) << real.error().message;
    EXPECT_EQ(*real, c.expected);
  }
  // An embedded NUL cannot reach the kernel, so resolution fails instead of cutting the path
  // short.
  EXPECT_FALSE(real_path(std::string("a\0b", 3), ws).has_value());
  // Two links that point at each other form a loop, and resolution must give up with an error.
  fs::create_symlink(root_ + "/loop2", root_ + "/loop1");
  fs::create_symlink(root_ + "/loop1", root_ + "/loop2");
  EXPECT_FALSE(real_path("loop1/x", root_).has_value());
}

TEST_F(PermissionPaths, ToolPathsExpandHomeButNotVariables) {
  testing_support::ScopedEnvironment env({{"HOME", root_ + "/out"}, {"WS", root_ + "/ws"}});
  // Only variables that are set are replaced; unset names, a lone "$" and "$1x" stay as written.
  EXPECT_EQ(expand_environment_variables("$WS/a ${WS}/b $NOPE/c ${NOPE} $ $1x"),
            root_ + "/ws/a " + root_ + "/ws/b $NOPE/c ${NOPE} $ $1x");
  // The file tools open "$WS/a" below the working folder; the check judges that same file.
  EXPECT_EQ(*resolve_tool_path("$WS/a", root_), root_ + "/$WS/a");
  // "~" expands to HOME even when the base is "/", while "~other" and an unset variable stay
  // literal below the base.
  EXPECT_EQ(*resolve_tool_path("~/n", "/"), root_ + "/out/n");
  EXPECT_EQ(*resolve_tool_path("~other/n", root_), root_ + "/~other/n");
  EXPECT_EQ(*resolve_tool_path("$NOPE/n", root_), root_ + "/$NOPE/n");
}

TEST_F(PermissionPaths, WriteArea) {
  testing_support::ScopedEnvironment env({{"HOME", root_ + "/out"}, {"TMPDIR", root_ + "/tmp"}});
  WriteArea area = WriteArea::build({"", root_ + "/ws/", "~", root_ + "/ws"}, root_ + "/ws/sub",
                                    {"", root_ + "/ws/rel/mcp.json", "~/.env"});
  std::vector<std::string> roots = {root_ + "/ws", root_ + "/out", root_ + "/ws/sub",
                                    root_ + "/tmp"};
  EXPECT_EQ(area.roots(), roots);
  // The hint lists ws and out, but not ws/sub or the temporary folder.
  EXPECT_EQ(area.roots_hint(), root_ + "/ws, " + root_ + "/out");
  EXPECT_TRUE(area.inside(root_ + "/ws"));
  EXPECT_TRUE(area.inside(root_ + "/ws/a/b"));
  // Containment is judged by whole path components, so /wsx is not under /ws.
  EXPECT_FALSE(area.inside(root_ + "/wsx"));
  EXPECT_FALSE(area.inside("/etc"));
  // The protected entry ws/rel/mcp.json is resolved through the rel link, so it matches
  // ws/sub/mcp.json, and "~/.env" matches out/.env through HOME.
  EXPECT_TRUE(area.is_protected(root_ + "/ws/sub/mcp.json"));
  EXPECT_TRUE(area.is_protected(root_ + "/out/.env"));
  EXPECT_FALSE(area.is_protected(root_ + "/ws/sub"));
  // With no configured roots, the working folder "/" leads the hint and at least one more entry
  // follows it.
  EXPECT_EQ(WriteArea::build({}, "/", {}).roots_hint().substr(0, 3), "/, ");
  EXPECT_TRUE(WriteArea::build({"/"}, "/", {}).inside("/anything"));
}

}  // namespace
}  // namespace kiv::permission
