// The send tool: file-to-send records for local files and URLs, the copy of outside files into
// the workspace, classification, refusals and the public-copy hook.
#include "agent/tools/file/send_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "agent/tools/file/credential_guard.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using testing_support::FakeClock;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::write_text;

// Members are built in declaration order, so clock_ exists before tool_ receives it. Both the tool
// and stamp() read this one clock, which keeps the copy names the tool makes in step with the
// names the tests expect.
class SendToolTest : public ::testing::Test {
 protected:
  SendToolTest() : tool_(clock_) {
    // Every test starts with the clock 30 years past its starting point. No test advances it
    // afterwards, so all calls within a test happen in the same clock second.
    clock_.advance(std::chrono::hours(24 * 365 * 30));
    fs::create_directories(root_.workspace());
    // Relative paths such as "report.pdf" resolve against the workspace.
    tool_.set_cwd(root_.workspace().string());
  }
  // The publisher is a process-wide hook, and one test installs a lambda that captures its locals
  // by reference. Clearing the hook here keeps that lambda from running in later tests.
  ~SendToolTest() override { set_send_publisher(nullptr); }

  ToolResult call(const Json& args) { return tool_.execute_tool(args); }
  // On a failed or non-JSON result this returns an empty value rather than letting parse throw, so
  // the comparison that follows fails with a message. Ordered JSON compares keys in order, so the
  // expected records also fix the order of their fields.
  static OrderedJson record(const ToolResult& r) {
    EXPECT_TRUE(r.ok()) << r.result;
    EXPECT_TRUE(r.result_is_json) << r.result;
    return r.result_is_json ? OrderedJson::parse(r.result) : OrderedJson();
  }
  // Formats the fake wall time in local time as fourteen digits, for example 20240101000000. The
  // test names its expected copies with this, so it has to match the tool's own stamp.
  std::string stamp() const {
    std::time_t t = std::chrono::system_clock::to_time_t(clock_.wall_now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm);
    return buffer;
  }

  FakeClock clock_;
  TempDataRoot root_;
  TempDir outside_;
  Send tool_;
};

// Only path is required; message is optional.
TEST_F(SendToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "send");
  Json params = Json::parse(tool_.params_json());
  EXPECT_EQ(params["required"], Json::array({"path"}));
  EXPECT_TRUE(params["properties"].contains("message"));
}

// 1536 bytes divided by 1024 gives 1.5, hence "1.5KB". The record carries the absolute path, even
// though the call gave a relative one.
TEST_F(SendToolTest, WorkspaceFileGivesTheFileToSendRecord) {
  write_text(root_.workspace() / "report.pdf", std::string(1536, 'p'));
  OrderedJson j = record(call({{"path", "report.pdf"}, {"message", "here it is"}}));
  EXPECT_EQ(j, OrderedJson({{"type", "file_to_send"},
                            {"file_type", "document"},
                            {"path", (root_.workspace() / "report.pdf").string()},
                            {"file_name", "report.pdf"},
                            {"mime_type", "application/pdf"},
                            {"size", 1536},
                            {"size_formatted", "1.5KB"},
                            {"message", "here it is"}}));
  // Without a message, the tool makes one from "正在发送 " and the file name.
  j = record(call({{"path", "report.pdf"}}));
  EXPECT_EQ(j["message"], "正在发送 report.pdf");
}

// A file outside the workspace and home is copied to workspace/tmp as stem_stamp.ext. The record
// keeps the original file name, and the copy keeps the source's mode and modification time.
TEST_F(SendToolTest, OutsideFileIsCopiedIntoTheWorkspace) {
  const fs::path chart = outside_.write("chart.png", "PNGDATA");
  fs::permissions(chart, fs::perms(0640));
  // Setting the source five hours back makes a copy that took a fresh time distinguishable from
  // one that kept the source's time.
  const auto mtime = fs::last_write_time(chart) - std::chrono::hours(5);
  fs::last_write_time(chart, mtime);

  OrderedJson first = record(call({{"path", chart.string()}}));
  const fs::path copy = root_.workspace() / "tmp" / ("chart_" + stamp() + ".png");
  EXPECT_EQ(first["path"], copy.string());
  EXPECT_EQ(first["file_name"], "chart.png");
  EXPECT_EQ(first["file_type"], "image");
  EXPECT_EQ(first["mime_type"], "image/png");
  EXPECT_EQ(testing_support::read_text(copy), "PNGDATA");
  EXPECT_EQ(testing_support::mode_of(copy), 0640u);
  EXPECT_EQ(fs::last_write_time(copy), mtime);

  // Because the clock has not moved, the second copy's stamp collides with the first, and the tool
  // adds "_1" before the extension.
  OrderedJson second = record(call({{"path", chart.string()}}));  // same second
  EXPECT_EQ(second["path"], (root_.workspace() / "tmp" / ("chart_" + stamp() + "_1.png")).string());
}

// A file under home is not copied. The record keeps the symlink path the caller named, with the
// tilde expanded rather than the link resolved, and no tmp folder is created.
TEST_F(SendToolTest, HomeFileIsSentFromWhereItIs) {
  const fs::path target = root_.home() / "docs" / "notes.md";
  write_text(target, "# notes");
  fs::create_symlink(target, root_.home() / "shortcut.md");
  OrderedJson j = record(call({{"path", "~/shortcut.md"}}));
  EXPECT_EQ(j["path"], (root_.home() / "shortcut.md").string());
  EXPECT_EQ(j["file_type"], "document");
  EXPECT_EQ(j["mime_type"], "text/markdown");
  EXPECT_FALSE(fs::exists(root_.workspace() / "tmp"));
}

// Unknown extensions such as .csv, and a missing extension, fall back to file and
// application/octet-stream.
TEST_F(SendToolTest, Classification) {
  struct Case {
    const char* ext;
    const char* file_type;
    const char* mime;
  } cases[] = {
      {".m4v", "video", "video/mp4"},
      {".csv", "file", "application/octet-stream"},
      {".jpg", "image", "image/jpeg"},
      {".wma", "audio", "audio/mpeg"},
      {".svg", "image", "image/svg+xml"},
      {"", "file", "application/octet-stream"},
      {".docx", "document",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const auto& c : cases) {
    auto cls = send_tool::classify_extension(c.ext);
    EXPECT_EQ(cls.file_type, c.file_type) << c.ext;
    EXPECT_EQ(cls.mime_type, c.mime) << c.ext;
  }
  // The upper-case .JPG is still classified as an image.
  write_text(root_.workspace() / "PHOTO.JPG", "j");
  EXPECT_EQ(record(call({{"path", "PHOTO.JPG"}}))["file_type"], "image");

  // Each step up divides by 1024 and prints one decimal. For example, 5 << 20 = 5242880 bytes
  // gives "5.0MB", and even plain bytes get ".0B".
  struct Size {
    uint64_t bytes;
    const char* text;
  } sizes[] = {{500, "500.0B"},
               {1536, "1.5KB"},
               {5ull << 20, "5.0MB"},
               {3ull << 30, "3.0GB"},
               {2ull << 40, "2.0TB"}};
  for (const auto& s : sizes) EXPECT_EQ(send_tool::format_send_size(s.bytes), s.text);
  // The stamp is inserted before the last extension only, so "a.tar.gz" becomes stem "a.tar" plus
  // ".gz". A counter of 0 adds no suffix, and a name that starts with its only dot, such as
  // ".bashrc", counts as having no extension.
  EXPECT_EQ(send_tool::stamped_copy_name("a.tar.gz", "20240101000000", 2),
            "a.tar_20240101000000_2.gz");
  EXPECT_EQ(send_tool::stamped_copy_name(".bashrc", "20240101000000", 0), ".bashrc_20240101000000");
}

// URL records have no size fields, and the URL goes in both path and url. The name is the last
// path segment with the query and fragment removed, or "file" when there is none. A name without
// an extension is classified as image/jpeg, unlike a local file. The scheme is matched regardless
// of case.
TEST_F(SendToolTest, UrlRecords) {
  struct Case {
    std::string url;
    std::string file_name, file_type, mime;
  } cases[] = {
      {"https://example.com/gallery/sunset", "sunset", "image", "image/jpeg"},
      {"HTTPS://example.com/docs/report.pdf?x=1#top", "report.pdf", "document", "application/pdf"},
      {"http://example.com", "file", "image", "image/jpeg"},
      {"http://example.com/a/clip.mp4", "clip.mp4", "video", "video/mp4"},
  };
  for (const auto& c : cases) {
    OrderedJson j = record(call({{"path", c.url}}));
    EXPECT_EQ(j, OrderedJson({{"type", "file_to_send"},
                              {"file_type", c.file_type},
                              {"path", c.url},
                              {"url", c.url},
                              {"file_name", c.file_name},
                              {"mime_type", c.mime},
                              {"message", "正在发送 " + c.file_name}}))
        << c.url;
  }
}

// Anything under ~/.kiv is denied with the credential message, including the token reached through
// a workspace symlink. Empty and null paths get the same error, and the not-found and
// not-a-regular-file errors repeat the path as given.
TEST_F(SendToolTest, Refusals) {
  write_text(root_.home() / ".kiv" / ".env", "KEY=1\n");
  write_text(root_.home() / ".kiv" / "oauth" / "token.json", "{}");
  fs::create_symlink(root_.home() / ".kiv" / "oauth" / "token.json",
                     root_.workspace() / "token.json");
  fs::create_directories(root_.workspace() / "folder");
  const std::string denied =
      "Error: Access denied. API keys and credentials must be accessed through the env_config "
      "tool only.";
  struct Case {
    Json path;
    std::string error;
  } cases[] = {
      {"", "Error: path parameter is required"},
      {nullptr, "Error: path parameter is required"},
      {"~/.kiv/.env", denied},
      {"~/.kiv/oauth/token.json", denied},
      {"token.json", denied},
      {"missing.png", "Error: File not found: missing.png"},
      {"folder", "Error: Not a regular file: folder"},
  };
  for (const auto& c : cases) {
    ToolResult r = call({{"path", c.path}});
    EXPECT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.result, c.error) << c.path;
  }
}

// The files that stay on this machine, whatever the model asks; the files next to them go.
TEST_F(SendToolTest, ServiceStateStoresAndHiddenHomeFoldersStay) {
  const fs::path ws = root_.workspace();
  const fs::path home = root_.home();
  write_text(ws / "agents/team.json", R"({"agents": []})");
  // Service stores such as the memory index (including its -wal and -shm companions), system,
  // scheduler, guests and an SQLite file matched regardless of case are held back. Dated memory
  // notes and ordinary files go out.
  for (const char* rel :
       {"memory/long-term/index.db", "memory/long-term/index.db-wal",
        "memory/long-term/index.db-shm", "system/models.json", "scheduler/tasks.json",
        "guests/g1/notes.md", "exports/Archive.SQLITE", "memory/2024-05-01.md", "report.pdf"}) {
    write_text(ws / rel, "x");
  }
  write_text(home / ".ssh" / "id_ed25519", "key");
  write_text(home / ".netrc", "machine x password y");
  write_text(home / "docs" / "plan.md", "plan");
  write_text(root_.root() / "run.log", "[INFO] conversation");
  write_text(home / ".kiv" / ".env", "KEY=sk-leak\n");
  // Two hard links are made. x.env reaches the credentials file and gets the credential refusal;
  // copy-of-index reaches the index under a name that matches no rule, yet is refused as a service
  // store. The refusal follows the file itself, not its name.
  fs::create_hard_link(home / ".kiv" / ".env", ws / "x.env");
  fs::create_hard_link(ws / "memory/long-term/index.db", ws / "copy-of-index");
  // The refusal text is this prefix followed by the path exactly as the caller wrote it, with any
  // tilde or absolute form kept.
  const std::string stays(SEND_REFUSED_PREFIX);
  const std::string denied(file_tools::DENIED_MESSAGE);
  struct Case {
    std::string path;
    std::string error;  // "" when the file is sent
  } cases[] = {
      {"agents/team.json", stays + "agents/team.json"},
      {"memory/long-term/index.db", stays + "memory/long-term/index.db"},
      {"memory/long-term/index.db-wal", stays + "memory/long-term/index.db-wal"},
      {"memory/long-term/index.db-shm", stays + "memory/long-term/index.db-shm"},
      {"copy-of-index", stays + "copy-of-index"},
      {"system/models.json", stays + "system/models.json"},
      {"scheduler/tasks.json", stays + "scheduler/tasks.json"},
      {"guests/g1/notes.md", stays + "guests/g1/notes.md"},
      {"exports/Archive.SQLITE", stays + "exports/Archive.SQLITE"},
      {"~/.ssh/id_ed25519", stays + "~/.ssh/id_ed25519"},
      {"~/.netrc", stays + "~/.netrc"},
      {(root_.root() / "run.log").string(), stays + (root_.root() / "run.log").string()},
      {"x.env", denied},
      {"memory/2024-05-01.md", ""},
      {"report.pdf", ""},
      {"~/docs/plan.md", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ToolResult r = call({{"path", c.path}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.result;
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.result, c.error);
    }
  }
}

// The publisher receives the resolved absolute path and the cwd, and the URL it returns is added
// to the record.
TEST_F(SendToolTest, PublisherAddsThePublicUrl) {
  write_text(root_.workspace() / "a.txt", "a");
  std::string seen_path, seen_cwd;
  set_send_publisher([&](const std::string& path, const std::string& cwd) {
    seen_path = path;
    seen_cwd = cwd;
    return std::string("https://public.example/a.txt");
  });
  OrderedJson j = record(call({{"path", "a.txt"}}));
  EXPECT_EQ(j["url"], "https://public.example/a.txt");
  EXPECT_EQ(seen_path, (root_.workspace() / "a.txt").string());
  EXPECT_EQ(seen_cwd, root_.workspace().string());

  // A publisher that throws or returns an empty string leaves out the url field, but the send
  // still succeeds, since record() expects ok.
  set_send_publisher([](const std::string&, const std::string&) -> std::string {
    throw std::runtime_error("cloud down");
  });
  j = record(call({{"path", "a.txt"}}));
  EXPECT_FALSE(j.contains("url"));
  set_send_publisher([](const std::string&, const std::string&) { return std::string(); });
  EXPECT_FALSE(record(call({{"path", "a.txt"}})).contains("url"));
}

}  // namespace
}  // namespace kiv
