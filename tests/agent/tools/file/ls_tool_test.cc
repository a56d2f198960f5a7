// The ls tool: sorting, folders marked, hidden entries, the entry and byte limits, refusals.
#include "agent/tools/file/ls_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using testing_support::TempDataRoot;
using testing_support::write_text;

// Each test gets a fresh TempDataRoot with a "work" folder made in the constructor, and the tool's
// cwd is set to it, so relative paths in the calls resolve against work().
class LsToolTest : public ::testing::Test {
 protected:
  LsToolTest() {
    fs::create_directories(work());
    tool_.set_config(Json{{"cwd", work().string()}});
  }

  fs::path work() const { return root_.root() / "work"; }

  ToolResult call(const Json& args) { return tool_.execute_tool(args); }
  // Checks that the call succeeded and answered JSON; when it did not, it returns an empty value
  // instead of parsing, so the test goes on with a failing expectation.
  static OrderedJson record(const ToolResult& r) {
    EXPECT_TRUE(r.ok()) << r.result;
    EXPECT_TRUE(r.result_is_json) << r.result;
    return r.result_is_json ? OrderedJson::parse(r.result) : OrderedJson();
  }

  TempDataRoot root_;
  Ls tool_;
};

TEST_F(LsToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "ls");
  EXPECT_FALSE(Json::parse(tool_.params_json()).contains("required"));
  EXPECT_NE(tool_.description().find("500 entries or 50KB"), std::string::npos);
}

// ".hidden" sorts first and "A" sits between "." and "b", so the order ignores case; the symlink
// to a folder gets a slash like "sub", while the dangling symlink is listed plain; seven entries
// in all.
TEST_F(LsToolTest, SortsCaselessMarksFoldersAndShowsHiddenEntries) {
  for (const char* name : {"b", "A", "c", ".hidden"}) write_text(work() / name, "x");
  fs::create_directories(work() / "sub");
  fs::create_directory_symlink(work() / "sub", work() / "link");
  fs::create_symlink(work() / "nowhere", work() / "dangling");
  OrderedJson expected{{"output", ".hidden\nA\nb\nc\ndangling\nlink/\nsub/"},
                       {"entry_count", 7},
                       {"details", nullptr}};
  // The three calls name the same folder: no path, the absolute path, and a relative path that
  // goes down and back up.
  EXPECT_EQ(record(call(Json::object())), expected);  // the working folder by default
  EXPECT_EQ(record(call({{"path", work().string()}})), expected);
  EXPECT_EQ(record(call({{"path", "sub/.."}})), expected);
}

TEST_F(LsToolTest, EntryLimit) {
  fs::create_directories(work() / "three");
  fs::create_directories(work() / "two");
  for (const char* name : {"a", "b", "c"}) write_text(work() / "three" / name, "");
  for (const char* name : {"a", "b"}) write_text(work() / "two" / name, "");
  // A limit of 2 over three entries cuts the list and hints limit=4; the string "1" is taken as a
  // number and hints limit=2; a limit equal to the count adds no notice; 0 and -5 list everything.
  struct Case {
    const char* dir;
    Json limit;
    std::string output;
    Json details;
  } cases[] = {
      {"three",
       2,
       "a\nb\n\n[2 entries limit reached. Use limit=4 for more]",
       {{"entry_limit_reached", 2}}},
      {"three",
       "1",
       "a\n\n[1 entries limit reached. Use limit=2 for more]",
       {{"entry_limit_reached", 1}}},
      {"two", 2, "a\nb", nullptr},
      {"three", 0, "a\nb\nc", nullptr},
      {"three", -5, "a\nb\nc", nullptr},
  };
  for (const auto& c : cases) {
    OrderedJson j = record(call({{"path", c.dir}, {"limit", c.limit}}));
    EXPECT_EQ(j["output"], c.output) << c.dir << " " << c.limit;
    EXPECT_EQ(Json(j["details"]), c.details) << c.dir << " " << c.limit;
  }
}

TEST_F(LsToolTest, ByteLimitCutsAtAWholeLine) {
  fs::create_directories(work() / "wide");
  // Each name is 3 digits plus 197 letters, so each output line is 201 bytes with its LF; 51200 /
  // 201 gives 254 whole lines, well under the 500-entry limit.
  for (int i = 0; i < 300; ++i) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%03d", i);
    write_text(work() / "wide" / (prefix + std::string(197, 'n')), "");
  }
  OrderedJson j = record(call({{"path", "wide"}}));
  EXPECT_EQ(j["entry_count"], 300);
  const OrderedJson& cut = j["details"]["truncation"];
  EXPECT_EQ(cut["truncated_by"], "bytes");
  EXPECT_EQ(cut["output_lines"], 51200 / 201);
  // Only the byte cut applies here, so no entry-limit detail is set.
  EXPECT_FALSE(j["details"].contains("entry_limit_reached"));
  const std::string output = j["output"];
  EXPECT_TRUE(output.ends_with(std::string(197, 'n') + "\n\n[50.0KB limit reached]"));
}

TEST_F(LsToolTest, EmptyFolderAndFailures) {
  fs::create_directories(work() / "empty");
  write_text(work() / "file.txt", "x");
  // An empty folder answers a message and an empty entries array instead of the output and
  // entry_count fields.
  EXPECT_EQ(record(call({{"path", "empty"}})),
            OrderedJson({{"message", "(empty directory)"}, {"entries", OrderedJson::array()}}));
  const std::string denied =
      "Error: Access denied. API keys and credentials must be accessed through the env_config "
      "tool only.";
  fs::create_directories(root_.home() / ".kiv" / "browser");
  fs::create_directory_symlink(root_.home() / ".kiv", work() / "secret_link");
  // A missing relative path gets the resolved path and a workspace hint, an absolute one does not;
  // the .kiv folder under home is refused with or without a trailing slash, below it, and through
  // a workspace symlink.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"file.txt", "Error: Not a directory: file.txt"},
      {"nope", "Error: Path not found: nope\nResolved to: " + (work() / "nope").string() +
                   "\nHint: Relative paths are based on workspace (" + work().string() +
                   "). For files outside workspace, use absolute paths."},
      {"/no/such/dir", "Error: Path not found: /no/such/dir"},
      {"~/.kiv", denied},
      {"~/.kiv/", denied},
      {"~/.kiv/browser", denied},
      {"secret_link", denied},
  };
  for (const auto& c : cases) {
    ToolResult r = call({{"path", c.path}});
    EXPECT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.result, c.error) << c.path;
  }
  // Home itself stays listable; only its .kiv folder is refused.
  EXPECT_TRUE(call({{"path", "~"}}).ok());
}

}  // namespace
}  // namespace kiv
