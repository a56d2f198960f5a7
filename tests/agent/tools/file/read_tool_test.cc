// The read tool: numbered, paged text; PDF pages; Office text; metadata records; refusals.
#include "agent/tools/file/read_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/file/file_state.h"
#include "agent/tools/file/read_paging.h"
#include "common/state_dir.h"
#include "support/document_fixtures.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::make_pdf;
using testing_support::write_docx;
using testing_support::write_text;
using testing_support::write_xlsx;

// Builds the expected body for lines first..last in the tool's "N|text" form, with no trailing
// newline; e.g. numbered_lines(5, 7) gives "5|line5\n6|line6\n7|line7".
std::string numbered_lines(int first, int last, const std::string& prefix = "line") {
  std::string out;
  for (int i = first; i <= last; ++i) {
    // The separator goes only between entries, because the tool's content never ends with a line
    // break.
    if (i > first) out += "\n";
    out += std::to_string(i) + "|" + prefix + std::to_string(i);
  }
  return out;
}

class ReadToolTest : public ::testing::Test {
 protected:
  // Each test gets a fresh work folder as the tool's working directory. The file-state tracker is
  // cleared so tracked_count_for_test counts only this test's reads.
  ReadToolTest() {
    fs::create_directories(work());
    tool_.set_cwd(work().string());
    file_tools::reset_file_state_for_test();
  }

  fs::path work() const { return root_.root() / "work"; }
  fs::path home() const { return root_.home(); }

  ToolResult call(const Json& args) { return tool_.execute_tool(args); }
  // On failure the expectations print the raw result text. An empty OrderedJson is then returned,
  // so later checks fail instead of the parse throwing. ordered_json keeps the reply's key order,
  // so field order can be compared.
  static OrderedJson record(const ToolResult& r) {
    EXPECT_TRUE(r.ok()) << r.result;
    EXPECT_TRUE(r.result_is_json) << r.result;
    return r.result_is_json ? OrderedJson::parse(r.result) : OrderedJson();
  }

  TempDataRoot root_;
  Read tool_;
};

TEST_F(ReadToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "read");
  Json params = Json::parse(tool_.params_json());
  EXPECT_EQ(params["required"], Json::array({"path"}));
  // The three optional parameters must be declared even though only path is required.
  for (const char* key : {"path", "offset", "limit", "pages"})
    EXPECT_TRUE(params["properties"].contains(key)) << key;
  EXPECT_NE(tool_.description().find("2000 lines or 50KB"), std::string::npos);
  EXPECT_NE(tool_.description().find("`12|content`"), std::string::npos);
}

TEST_F(ReadToolTest, PagesCrlfFileWithByteOrderMark) {
  // The file starts with the UTF-8 byte order mark and uses CRLF endings. Every expected body
  // shows neither the mark nor a "\r", so both are stripped before numbering.
  std::string text = "\xEF\xBB\xBF";
  for (int i = 1; i <= 10; ++i) text += "line" + std::to_string(i) + "\r\n";
  write_text(work() / "ten.txt", text);
  struct Case {
    const char* name;
    Json offset, limit;
    std::string content;  // empty: expect failure
    std::string error;
  } cases[] = {
      {"whole", nullptr, nullptr, numbered_lines(1, 10), ""},
      {"offset 0 reads from 1", 0, 2,
       numbered_lines(1, 2) + "\n\n[8 more lines in file. Use offset=3 to continue.]", ""},
      {"window", 5, 3,
       numbered_lines(5, 7) + "\n\n[3 more lines in file. Use offset=8 to continue.]", ""},
      {"quoted integers", "5", "3.0",
       numbered_lines(5, 7) + "\n\n[3 more lines in file. Use offset=8 to continue.]", ""},
      {"from the end", -2, nullptr, numbered_lines(9, 10), ""},
      {"far from the end", -20, nullptr, numbered_lines(1, 10), ""},
      {"limit to the end", 9, 5, numbered_lines(9, 10), ""},
      {"largest limit", 9, std::numeric_limits<int64_t>::max(), numbered_lines(9, 10), ""},
      {"smallest offset", std::numeric_limits<int64_t>::min(), nullptr, numbered_lines(1, 10), ""},
      {"past the end", 11, nullptr, "", "Error: Offset 11 is beyond end of file (10 lines total)"},
      {"zero limit", nullptr, 0, "",
       "Error: limit must be a positive number of lines (got 0). Omit limit to read the whole "
       "file, or pass limit=20 to read 20 lines."},
  };
  for (const auto& c : cases) {
    Json args{{"path", "ten.txt"}};
    // A null offset or limit is left out of the arguments, so the tool's own default applies.
    if (!c.offset.is_null()) args["offset"] = c.offset;
    if (!c.limit.is_null()) args["limit"] = c.limit;
    ToolResult r = call(args);
    // An empty expected body marks a case that must fail with exactly the given error text.
    if (c.content.empty()) {
      EXPECT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.result, c.error) << c.name;
      continue;
    }
    OrderedJson j = record(r);
    EXPECT_EQ(j["content"], c.content) << c.name;
    EXPECT_EQ(j["total_lines"], 10) << c.name;
    // Reads that are cut only by offset or limit, not by a size limit, carry no "details" object.
    EXPECT_FALSE(j.contains("details")) << c.name;
  }
  // A windowed read gives exactly these four keys in this order; is_empty and details appear only
  // in other cases.
  OrderedJson j = record(call({{"path", "ten.txt"}, {"offset", 5}, {"limit", 3}}));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"content", "total_lines", "start_line", "output_lines"}));
  EXPECT_EQ(j["start_line"], 5);
  EXPECT_EQ(j["output_lines"], 3);
  // Every successful read in this test was of ten.txt, and the tracker holds one entry, so it
  // counts files, not calls.
  EXPECT_EQ(file_tools::tracked_count_for_test(), 1u);
}

TEST_F(ReadToolTest, FinalLineBreakAndEmptyFile) {
  write_text(work() / "three.txt", "a\nb\nc\n");
  OrderedJson j = record(call({{"path", "three.txt"}}));
  // The final "\n" does not produce an empty fourth line: total_lines is 3.
  EXPECT_EQ(j["content"], "1|a\n2|b\n3|c");
  EXPECT_EQ(j["total_lines"], 3);

  write_text(work() / "empty.txt", "");
  j = record(call({{"path", "empty.txt"}}));
  // An empty file still counts as a read, but it answers with a fixed placeholder and zeroed
  // counters instead of numbered content.
  EXPECT_EQ(j, OrderedJson({{"content", "[File exists but is empty]"},
                            {"total_lines", 0},
                            {"start_line", 0},
                            {"output_lines", 0},
                            {"is_empty", true}}));
  EXPECT_EQ(file_tools::tracked_count_for_test(), 2u);  // both count as read
}

TEST_F(ReadToolTest, CutsAtTheLineAndByteLimits) {
  std::string many;
  // 3000 lines pass the 2000-line default before the byte limit, so the cut is by lines, and the
  // hint continues at 2000+1.
  for (int i = 1; i <= 3000; ++i) many += "line" + std::to_string(i) + "\n";
  write_text(work() / "many.txt", many);
  OrderedJson j = record(call({{"path", "many.txt"}}));
  EXPECT_EQ(j["output_lines"], 2000);
  EXPECT_EQ(j["details"]["truncation"]["truncated_by"], "lines");
  const std::string content = j["content"];
  EXPECT_TRUE(content.ends_with(
      "2000|line2000\n\n[Showing lines 1-2000 of 3000. Use offset=2001 to continue.]"));

  std::string wide;
  // 100 lines of 1001 bytes each is 100100 bytes, far over the 50KB (51200-byte) limit, so bytes
  // cut first. Only an upper bound is checked because the exact count depends on the tool's byte
  // accounting. The hint's offset is one past the last shown line.
  for (int i = 0; i < 100; ++i) wide += std::string(1000, 'x') + "\n";
  write_text(work() / "wide.txt", wide);
  j = record(call({{"path", "wide.txt"}}));
  const int64_t shown = j["output_lines"];
  EXPECT_LT(shown, 100);
  EXPECT_EQ(j["details"]["truncation"]["truncated_by"], "bytes");
  EXPECT_TRUE(j["content"].get<std::string>().ends_with(
      "[Showing lines 1-" + std::to_string(shown) +
      " of 100 (50.0KB limit). Use offset=" + std::to_string(shown + 1) + " to continue.]"));
}

TEST_F(ReadToolTest, OverlongFirstLinePointsToTheShell) {
  write_text(work() / "it's long.txt", std::string(60000, 'y') + "\nshort\n");
  OrderedJson j = record(call({{"path", "it's long.txt"}}));
  EXPECT_EQ(j["content"],
            "[Line 1 is 58.6KB, exceeds 50.0KB limit. Use bash tool to read: tail -n +1 -- "
            "'it'\"'\"'s long.txt' | head -c 51200]");
  EXPECT_EQ(j["output_lines"], 0);
  EXPECT_EQ(j["start_line"], 1);
  EXPECT_TRUE(j["details"]["truncation"]["first_line_exceeds_limit"]);
  // A path made only of letters, digits, '/', '-', '_' and '.' comes back unquoted.
  EXPECT_EQ(file_tools::shell_quote("/srv/a-b_c.txt"), "/srv/a-b_c.txt");
}

TEST_F(ReadToolTest, RefusalsAndFailures) {
  // "\xE9" on its own is not valid UTF-8, which gives the encoding error. The NUL byte in nul.dat2
  // gives the binary refusal instead, and the two links point at each other so inspecting either
  // fails.
  write_text(work() / "latin1.txt", "caf\xE9\n");
  write_text(work() / "nul.dat2", std::string("ab\0cd", 5));
  fs::create_directories(work() / "folder");
  fs::create_symlink(work() / "loop_a", work() / "loop_b");
  fs::create_symlink(work() / "loop_b", work() / "loop_a");
  const std::string hint = "Hint: use search_files with target='files' to locate it by name.";
  struct Case {
    Json args;
    std::string error;  // exact, or a prefix when ending in "..."
  } cases[] = {
      {{{"path", "  "}}, "Error: path parameter is required"},
      {{{"path", 3}}, "Error: path parameter is required"},
      {{{"path", "latin1.txt"}},
       "Error: File is not a valid text file (encoding error): latin1.txt"},
      {{{"path", "nul.dat2"}}, "Error: nul.dat2 looks like a binary file..."},
      {{{"path", "folder"}},
       "Error: folder is a directory, not a file. Use the ls tool to list what is inside it."},
      {{{"path", "loop_a"}}, "Error inspecting file: ..."},
      {{{"path", "missing.txt"}},
       "Error: File not found: missing.txt\nResolved to: " + (work() / "missing.txt").string() +
           "\nHint: Relative paths are based on workspace (" + work().string() +
           "). For files outside workspace, use absolute paths.\n" + hint},
      {{{"path", "/nowhere/x.txt"}}, "Error: File not found: /nowhere/x.txt\n" + hint},
      {{{"path", "~/x.txt"}}, "Error: File not found: ~/x.txt\n" + hint},
      {{{"path", "/dev/null"}}, "Error: /dev/null is not a regular file"},
  };
  for (const auto& c : cases) {
    ToolResult r = call(c.args);
    EXPECT_FALSE(r.ok()) << c.args.dump();
    // A trailing "..." is dropped and the rest is compared as a prefix, for errors whose tail
    // comes from the system.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.result.starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.args.dump() << " -> " << r.result;
    } else {
      EXPECT_EQ(r.result, c.error) << c.args.dump();
    }
  }
  // No failed call registers a read.
  EXPECT_EQ(file_tools::tracked_count_for_test(), 0u);
}

TEST_F(ReadToolTest, LocationStandsInForAMissingPath) {
  write_text(work() / "a.txt", "alpha\n");
  // With an empty path, the "location" argument is used as the path.
  EXPECT_EQ(record(call({{"path", ""}, {"location", "a.txt"}}))["content"], "1|alpha");
}

TEST_F(ReadToolTest, FileRemovedAfterTheChecks) {
  const fs::path file = work() / "gone.txt";
  write_text(file, "soon gone\n");
  fs::remove(file);
  // The read step after the checks is called directly on a file that is already gone. The error
  // prefix depends on the extension: text, .pdf and .png each take their own reader.
  ToolResult r = tool_.read_checked_file_for_test(file.string(), "gone.txt", Json::object());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.result, "Error reading file: File not found: " + file.string());
  r = tool_.read_checked_file_for_test((work() / "gone.pdf").string(), "gone.pdf", Json::object());
  EXPECT_TRUE(r.result.starts_with("Error reading PDF file: ")) << r.result;
  r = tool_.read_checked_file_for_test((work() / "gone.png").string(), "gone.png", Json::object());
  EXPECT_TRUE(r.result.starts_with("Error reading image file: ")) << r.result;
}

TEST_F(ReadToolTest, SecretFolderRefused) {
  // ~/.kiv/.env is never created yet is still denied, so denial comes before any existence check.
  // The links from the workspace are denied too, so the check follows where a path leads, not just
  // how it is spelled, and "secrets/../secrets" is resolved as well.
  write_text(home() / ".kiv" / "mcp_tokens.json", "{\"token\":\"t\"}");
  fs::create_symlink(home() / ".kiv", work() / "secrets");
  fs::create_symlink(home() / ".kiv" / "mcp_tokens.json", work() / "tokens.json");
  for (const std::string& path :
       {std::string("~/.kiv/.env"), std::string("~/.kiv/mcp_tokens.json"),
        (home() / ".kiv" / "browser" / "Cookies").string(), std::string("secrets/mcp_tokens.json"),
        std::string("tokens.json"), std::string("secrets/../secrets/.env"),
        std::string("/proc/self/environ")}) {
    ToolResult r = call({{"path", path}});
    EXPECT_EQ(r.result,
              "Error: Access denied. API keys and credentials must be accessed through the "
              "env_config tool only.")
        << path;
  }
}

// 1536 bytes / 1024 = 1.5KB. The mime type differs between .mp4 and .WMV while the type fields
// stay the same.
TEST_F(ReadToolTest, MetadataRecordsForMediaAndBinaries) {
  struct Case {
    const char* name;
    std::string type, file_type, mime;
  } cases[] = {
      {"clip.mp4", "video_metadata", "video", "video/mp4"},
      {"clip.WMV", "video_metadata", "video", "application/octet-stream"},
      {"song.flac", "audio_metadata", "audio", "audio/flac"},
      {"tool.bin", "binary_metadata", "binary", "application/octet-stream"},
      {"bundle.zip", "binary_metadata", "binary", "application/zip"},
  };
  for (const auto& c : cases) {
    write_text(work() / c.name, std::string(1536, 'z'));
    OrderedJson j = record(call({{"path", c.name}}));
    const std::string kind = c.file_type;
    // The message starts with file_type, first letter upper-cased by ASCII arithmetic: 'v' - 32 =
    // 'V'.
    const std::string title = std::string(1, static_cast<char>(kind[0] - 32)) + kind.substr(1);
    EXPECT_EQ(
        j, OrderedJson({{"type", c.type},
                        {"file_type", c.file_type},
                        {"path", (work() / c.name).string()},
                        {"file_name", c.name},
                        {"mime_type", c.mime},
                        {"size", 1536},
                        {"size_formatted", "1.5KB"},
                        {"message", title + " 文件: " + c.name +
                                        " (1.5KB)\n提示: 如果需要发送此文件，请使用 send 工具。"}}))
        << c.name;
  }
  // The image record has no file_name key, unlike the records above.
  write_text(work() / "logo.svg", "<svg/>");
  OrderedJson j = record(call({{"path", "logo.svg"}}));
  EXPECT_EQ(
      j, OrderedJson({{"type", "image_metadata"},
                      {"file_type", "image"},
                      {"path", (work() / "logo.svg").string()},
                      {"mime_type", "image/jpeg"},
                      {"size", 6},
                      {"size_formatted", "6B"},
                      {"message",
                       "图片文件: logo.svg (6B)\n提示: 如果需要发送此图片，请使用 send 工具。"}}));
  // A second call on the same image gives the same kind of record.
  EXPECT_EQ(record(call({{"path", "logo.svg"}}))["type"], "image_metadata");
  EXPECT_EQ(file_tools::tracked_count_for_test(), 0u);  // metadata is not a read
}

TEST_F(ReadToolTest, OversizeTextIsDescribedNotQueued) {
  const fs::path big = work() / "huge.log";
  {
    // fopen with "w" creates an empty file that resize_file then grows.
    std::FILE* f = std::fopen(big.c_str(), "w");
    std::fclose(f);
  }
  fs::resize_file(big, 60ull * 1024 * 1024);  // sparse: costs no disk
  // 60MB is over the 50MB text limit, so only a description comes back.
  OrderedJson j = record(call({{"path", "huge.log"}}));
  EXPECT_EQ(j["type"], "document_metadata");  // not "file_to_send": nothing is delivered
  EXPECT_EQ(j["file_type"], "document");
  EXPECT_EQ(j["path"], big.string());
  EXPECT_EQ(j["size"], 60ull * 1024 * 1024);
  EXPECT_EQ(j["size_formatted"], "60.0MB");
  EXPECT_TRUE(j["message"].get<std::string>().starts_with(
      "文件过大 (60.0MB > 50MB)，无法读取内容。文件路径: " + big.string()));
}

TEST_F(ReadToolTest, PdfPagesAndRanges) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 25; ++i) lines.push_back("Text " + std::to_string(i));
  write_text(work() / "long.pdf", make_pdf(lines));
  // With no pages argument at most 20 of the 25 pages are read. Each page becomes a header line,
  // its text and a blank line, numbered as one text.
  OrderedJson j = record(call({{"path", "long.pdf"}}));
  EXPECT_EQ(j["total_pages"], 25);
  EXPECT_EQ(j["pages_read"], "1-20");
  const std::string content = j["content"];
  EXPECT_TRUE(content.starts_with("1|--- Page 1 ---\n2|Text 1\n3|\n4|--- Page 2 ---")) << content;
  EXPECT_TRUE(
      content.ends_with("|Text 20\n\n[Read pages 1-20 of 25. Use pages=\"21-\" to continue.]"))
      << content;
  EXPECT_EQ(file_tools::tracked_count_for_test(), 1u);

  struct Case {
    Json pages, limit;
    std::string content_or_error;
    bool ok;
  } cases[] = {
      {"21-", nullptr, "1|--- Page 21 ---\n2|Text 21", true},
      {"-2", 2,
       "1|--- Page 1 ---\n2|Text 1\n\n[3 more lines in file. Use offset=3 to continue.]\n\n[Read "
       "pages 1-2 of 25. Use pages=\"3-\" to continue.]",
       true},
      {"25", nullptr, "1|--- Page 25 ---\n2|Text 25", true},
      {"30", nullptr, "Error: Page 30 is beyond the end of the document (25 pages).", false},
      {"3-1", nullptr, "Error: Invalid pages range \"3-1\" for a 25-page document.", false},
      {"x", nullptr, "Error: Invalid pages value \"x\". Use e.g. \"3\", \"1-5\" or \"10-\".",
       false},
  };
  // Successful cases are compared by prefix, since later pages add more lines.
  for (const auto& c : cases) {
    Json args{{"path", "long.pdf"}, {"pages", c.pages}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    ToolResult r = call(args);
    if (!c.ok) {
      EXPECT_EQ(r.result, c.content_or_error) << c.pages;
      continue;
    }
    std::string shown = record(r)["content"];
    EXPECT_TRUE(shown.starts_with(c.content_or_error)) << c.pages << ": " << shown;
  }
  // An open range is capped to the 20-page window: 10 + 20 - 1 = 29.
  auto range = file_tools::parse_page_range("10-", 100);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 10);
  EXPECT_EQ(range->last, 29);
}

TEST_F(ReadToolTest, PdfWithoutTextAndBrokenPdf) {
  write_text(work() / "scan.pdf", make_pdf({"", ""}));
  // Pages with no extractable text give a placeholder record and do not count as reads.
  OrderedJson j = record(call({{"path", "scan.pdf"}}));
  EXPECT_EQ(j, OrderedJson({{"content",
                             "[PDF file with 2 pages, but no text content could be "
                             "extracted]"},
                            {"total_pages", 2},
                            {"message", "PDF may contain only images or be encrypted"}}));
  j = record(call({{"path", "scan.pdf"}, {"pages", "2"}}));
  // With pages given, the placeholder names the range read, here "2-2".
  EXPECT_EQ(j["content"], "[PDF file with pages 2-2 of 2, but no text content could be extracted]");
  EXPECT_EQ(file_tools::tracked_count_for_test(), 0u);

  // Bytes that are not a PDF under a .pdf name fail in the PDF reader.
  write_text(work() / "broken.pdf", "not a pdf");
  ToolResult r = call({{"path", "broken.pdf"}});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.result.starts_with("Error reading PDF file: ")) << r.result;
}

TEST_F(ReadToolTest, OfficeDocumentsAreExtractedAndPaged) {
  // Word paragraphs become numbered lines and take the same offset/limit paging as text: offset 2
  // with limit 1 leaves 3-2=1 line.
  write_docx(work() / "notes.docx", {"first", "second", "third"});
  OrderedJson j = record(call({{"path", "notes.docx"}}));
  EXPECT_EQ(j["content"], "1|first\n2|second\n3|third");
  j = record(call({{"path", "notes.docx"}, {"offset", 2}, {"limit", 1}}));
  EXPECT_EQ(j["content"], "2|second\n\n[1 more lines in file. Use offset=3 to continue.]");

  write_xlsx(work() / "prices.xlsx", {{"item", "price"}, {"tea", "2.5"}});
  j = record(call({{"path", "prices.xlsx"}}));
  // A sheet becomes a header line followed by one line per row, with cells joined by tabs.
  EXPECT_EQ(j["content"], "1|--- Sheet: Prices ---\n2|item\tprice\n3|tea\t2.5");

  // A document with no text gives a record holding only a content placeholder.
  write_docx(work() / "blank.docx", {});
  j = record(call({{"path", "blank.docx"}}));
  EXPECT_EQ(j, OrderedJson({{"content",
                             "[Office file blank.docx: no text content could be "
                             "extracted]"}}));

  write_text(work() / "old.doc", "not a zip package");
  ToolResult r = call({{"path", "old.doc"}});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.result.starts_with("Error reading Office document: ")) << r.result;
  // Only notes.docx and prices.xlsx are tracked. The empty and the broken documents are not, and
  // the repeated read of notes.docx counts once.
  EXPECT_EQ(file_tools::tracked_count_for_test(), 2u);
}

TEST_F(ReadToolTest, SharedKnowledgePage) {
  // shared_root must be available for this test; the knowledge files are written under it, not
  // under the workspace.
  auto shared = shared_root();
  ASSERT_TRUE(shared);
  write_text(*shared / "knowledge" / "topics" / "tea.md", "# Tea\n");
  write_text(*shared / "outside.md", "private\n");
  // A relative "knowledge/..." path that is absent from the workspace is found in the shared
  // root's knowledge folder.
  EXPECT_EQ(record(call({{"path", "knowledge/topics/tea.md"}}))["content"], "1|# Tea");
  // outside.md exists in the shared root, yet reaching it with ".." out of knowledge fails, in
  // both forms.
  ToolResult r = call({{"path", "knowledge/../outside.md"}});
  EXPECT_FALSE(r.ok());
  r = call({{"path", "knowledge/../../outside.md"}});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.result.starts_with("Error: File not found: knowledge/../../outside.md"))
      << r.result;
}

}  // namespace
}  // namespace kiv
