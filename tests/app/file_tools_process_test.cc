// The file tools end to end: the real service, a scripted model that calls read, edit, write,
// bash, send and search_files, and the tool results read back from what the model was sent next.
// The console case follows one reply over the console's own HTTP routes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "service_fixture.h"
#include "support/document_fixtures.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;
using testing_support::FakeAnswer;
using testing_support::FakeToolCall;
using testing_support::kChatEndpoint;
using testing_support::make_pdf;
using testing_support::write_docx;
using testing_support::write_xlsx;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

FakeToolCall call(const std::string& id, const std::string& name, const json& args) {
  return {id, name, {args.dump()}};
}

// `lines` joined with `eol` after each one.
std::string joined(const std::vector<std::string>& lines, std::string_view eol) {
  std::string out;
  for (const auto& line : lines) out += line + std::string(eol);
  return out;
}

struct FileToolsProcessTest : ServiceProcessTest {
  // Queues one model answer made of tool calls.
  void script_calls(std::vector<FakeToolCall> calls) {
    model.enqueue(kChatEndpoint, FakeAnswer::streamed_tool_calls(std::move(calls)));
  }

  // One terminal conversation on `root`: `question` typed, the scripted steps run, the final
  // answer `answer` awaited, the service stopped by the end of its input.
  void converse(const fs::path& root, const std::string& question, const std::string& answer) {
    script_answer(answer);
    auto service = start(root, {"--cmd"});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
    service->type(question);
    ASSERT_TRUE(service->wait_output(answer + "\n\n\nUser: ")) << service->output();
    service->close_input();
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
  }

  // What the model was told as the result of the tool call `id`: the content of the tool message
  // answering it, from the latest request that holds one.
  std::string tool_output(const std::string& id) const {
    const auto requests = model.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const json messages = it->json().value("messages", json::array());
      for (const auto& m : messages) {
        if (m.value("role", "") != "tool" || m.value("tool_call_id", "") != id) continue;
        const json& content = m["content"];
        if (content.is_string()) return content.get<std::string>();
        std::string text;
        for (const auto& part : content) text += part.value("text", "");
        return text;
      }
    }
    ADD_FAILURE() << "no tool result for " << id;
    return "";
  }

  // The tool result of `id` as the JSON record a successful file tool answers.
  json tool_record(const std::string& id) const {
    const std::string text = tool_output(id);
    json record = json::parse(text, nullptr, false);
    EXPECT_TRUE(record.is_object()) << id << ": " << text;
    return record.is_object() ? record : json::object();
  }

  // The service with the web console on (SentFileAppearsOnTheConsoleStream).
  std::unique_ptr<Service> console;
  // Reads the console service's output while the test talks HTTP, so the service never blocks on
  // a full pipe; the test leaves `console` alone until the drain is joined (stop_console()).
  std::jthread drain;

  void TearDown() override {
    if (drain.joinable()) {
      ::kill(console->pid(), SIGKILL);  // a test that failed early: its end unblocks the drain
      drain = {};
    }
  }

  // Starts the console on a port of the system's choosing, on loopback, without a password;
  // answers its base URL.
  std::string start_console(const fs::path& root) {
    console = start(root, {});
    if (!console) return "";
    if (!console->wait_output(kBannerEnd)) {
      ADD_FAILURE() << console->output();
      return "";
    }
    const int port = banner_port(console->output());
    if (port <= 0) {
      ADD_FAILURE() << "no port in the banner: " << console->output();
      return "";
    }
    drain = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested() && console->running()) console->wait_output("\x01never\x01");
    });
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Stops the console service as an operator would; expects a clean end.
  void stop_console() {
    ASSERT_EQ(::kill(console->pid(), SIGTERM), 0);
    drain = {};
    EXPECT_EQ(console->wait_exit(), 0) << console->output();
  }
};

// A CRLF file with a byte-order mark: read, edited, read again. The diff the edit reports,
// applied by GNU patch to the original, gives the file on disk, which kept its mark and endings.
TEST_F(FileToolsProcessTest, EditKeepsMarkAndLineEndingsAndItsDiffAppliesWithPatch) {
  const fs::path root = data_root("crlf");
  std::vector<std::string> lines;
  for (int i = 1; i <= 10; ++i) lines.push_back("line " + std::to_string(i));
  const std::string original = std::string(kBom) + joined(lines, "\r\n");
  const fs::path file = root / "workspace" / "notes.txt";
  write_text(file, original);

  script_calls({call("call_read", "read", {{"path", "notes.txt"}})});
  script_calls({call(
      "call_edit", "edit",
      {{"path", "notes.txt"}, {"oldText", "line 7\n"}, {"newText", "line seven\nline 7b\n"}})});
  script_calls({call("call_reread", "read", {{"path", "notes.txt"}, {"offset", 6}, {"limit", 3}})});
  converse(root, "tidy my notes", "Notes tidied.");
  ASSERT_FALSE(HasFatalFailure());

  std::string numbered;
  for (int i = 1; i <= 10; ++i)
    numbered += (i > 1 ? "\n" : "") + std::to_string(i) + "|line " + std::to_string(i);
  const json first = tool_record("call_read");
  EXPECT_EQ(first.value("content", ""), numbered) << first.dump();
  EXPECT_EQ(first.value("total_lines", 0), 10);

  const json edit = tool_record("call_edit");
  const std::string diff = edit.value("diff", "");
  EXPECT_EQ(diff,
            "--- original\n+++ modified\n@@ -4,7 +4,8 @@\n line 4\n line 5\n line 6\n-line 7\n"
            "+line seven\n+line 7b\n line 8\n line 9\n line 10")
      << edit.dump();

  std::vector<std::string> changed = lines;
  changed[6] = "line seven";
  changed.insert(changed.begin() + 7, "line 7b");
  const std::string after = read_text(file);
  EXPECT_EQ(after, std::string(kBom) + joined(changed, "\r\n"));

  // The diff describes the LF text: its body lines take the file's CR to apply to the bytes.
  const fs::path patch = "/usr/bin/patch";
  ASSERT_TRUE(fs::exists(patch)) << "GNU patch is not installed (Debian package patch)";
  std::string crlf_diff;
  size_t start = 0;
  while (start <= diff.size()) {
    size_t end = diff.find('\n', start);
    if (end == std::string::npos) end = diff.size();
    const std::string line = diff.substr(start, end - start);
    const bool body = !line.empty() && (line[0] == ' ' || line[0] == '-' || line[0] == '+') &&
                      line.rfind("--- ", 0) != 0 && line.rfind("+++ ", 0) != 0;
    crlf_diff += line + (body ? "\r\n" : "\n");
    start = end + 1;
  }
  TempDir work;
  write_text(work.path() / "original.txt", original);
  write_text(work.path() / "change.diff", crlf_diff);
  const std::string command = "cd '" + work.path().string() + "' && " + patch.string() +
                              " --binary -s -o result.txt original.txt change.diff >patch.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << crlf_diff << read_text(work.path() / "patch.log");
  EXPECT_EQ(read_text(work.path() / "result.txt"), after);

  const json second = tool_record("call_reread");
  EXPECT_EQ(second.value("content", ""),
            "6|line 6\n7|line seven\n8|line 7b\n\n[3 more lines in file. Use offset=9 to "
            "continue.]")
      << second.dump();
}

// A tolerant match, a refused JSON write, and an edit of a file changed on disk after the read.
TEST_F(FileToolsProcessTest, TolerantEditStrictJsonRefusalAndStalenessWarning) {
  const fs::path root = data_root("review");
  const fs::path ws = root / "workspace";
  write_text(ws / "tabs.txt", "def f():\n\tif x:\n\t\treturn 1\n\treturn 2\n");
  write_text(ws / "settings.json", "{\"a\": 1}\n");
  write_text(ws / "stale.txt", "alpha\nbeta\n");

  script_calls({call("call_tolerant", "edit",
                     {{"path", "tabs.txt"},
                      {"oldText", "    if x:\n        return 1"},
                      {"newText", "    if y:\n        return 3"}}),
                call("call_json", "write", {{"path", "settings.json"}, {"content", "{\"a\": 1,}"}}),
                call("call_read", "read", {{"path", "stale.txt"}})});
  // Someone else changes the file after the read, with a modification time of its own.
  script_calls({call("call_change", "bash",
                     {{"command",
                       "printf 'alpha\\nbeta\\ngamma\\n' > stale.txt && "
                       "touch -d '2001-02-03 04:05:06' stale.txt && echo changed"}})});
  script_calls({call("call_stale", "edit",
                     {{"path", "stale.txt"}, {"oldText", "beta"}, {"newText", "BETA"}})});
  converse(root, "review my files", "Files reviewed.");
  ASSERT_FALSE(HasFatalFailure());

  const json tolerant = tool_record("call_tolerant");
  EXPECT_EQ(tolerant.value("message", ""), "Successfully replaced text in tabs.txt")
      << tolerant.dump();
  const std::string tabs = read_text(ws / "tabs.txt");
  EXPECT_NE(tabs.find("\tif y:\n"), std::string::npos) << tabs;
  EXPECT_NE(tabs.find("return 3"), std::string::npos) << tabs;
  EXPECT_EQ(tabs.find("if x"), std::string::npos) << tabs;

  const std::string refused = tool_output("call_json");
  EXPECT_NE(refused.find("Refusing to write settings.json: the content is not valid JSON"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("This file is strict JSON: comments and trailing commas are not allowed."),
            std::string::npos)
      << refused;
  EXPECT_EQ(read_text(ws / "settings.json"), "{\"a\": 1}\n");

  EXPECT_NE(tool_output("call_change").find("changed"), std::string::npos);
  const json stale = tool_record("call_stale");
  EXPECT_NE(stale.value("warning", "").find("was modified after you last read it"),
            std::string::npos)
      << stale.dump();
  EXPECT_EQ(read_text(ws / "stale.txt"), "alpha\nBETA\ngamma\n");
}

// PDF, Word and Excel files read a part at a time.
TEST_F(FileToolsProcessTest, DocumentsAreReadInPages) {
  const fs::path root = data_root("documents");
  const fs::path ws = root / "workspace";
  write_text(ws / "guide.pdf",
             make_pdf({"Page one text", "Page two text", "Page three text", "Page four text"}));
  write_docx(ws / "letter.docx", {"Dear reader", "First point", "Second point", "Regards"});
  ASSERT_FALSE(HasFatalFailure());
  write_xlsx(ws / "prices.xlsx", {{"item", "price"}, {"tea", "2.5"}, {"cake", "4"}});
  ASSERT_FALSE(HasFatalFailure());

  script_calls({call("call_pdf", "read", {{"path", "guide.pdf"}, {"pages", "2-3"}}),
                call("call_docx", "read", {{"path", "letter.docx"}, {"offset", 2}, {"limit", 2}}),
                call("call_xlsx", "read", {{"path", "prices.xlsx"}, {"offset", 3}})});
  converse(root, "summarise my documents", "Documents summarised.");
  ASSERT_FALSE(HasFatalFailure());

  const json pdf = tool_record("call_pdf");
  EXPECT_EQ(pdf.value("content", ""),
            "1|--- Page 2 ---\n2|Page two text\n3|\n4|--- Page 3 ---\n5|Page three text\n\n"
            "[Read pages 2-3 of 4. Use pages=\"4-\" to continue.]")
      << pdf.dump();
  EXPECT_EQ(pdf.value("total_pages", 0), 4);
  EXPECT_EQ(pdf.value("pages_read", ""), "2-3");

  const json docx = tool_record("call_docx");
  EXPECT_EQ(docx.value("content", ""),
            "2|First point\n3|Second point\n\n[1 more lines in file. Use offset=4 to continue.]")
      << docx.dump();
  EXPECT_EQ(docx.value("total_lines", 0), 4);

  const json xlsx = tool_record("call_xlsx");
  EXPECT_EQ(xlsx.value("content", ""), "3|tea\t2.5\n4|cake\t4") << xlsx.dump();
  EXPECT_EQ(xlsx.value("total_lines", 0), 4);
  EXPECT_EQ(xlsx.value("start_line", 0), 3);
}

// A file sent from the workspace reaches the console's stream as a file event.
TEST_F(FileToolsProcessTest, SentFileAppearsOnTheConsoleStream) {
  const fs::path root = data_root(
      "console",
      {{"web_console", true}, {"channel_type", "web"}, {"web_host", "127.0.0.1"}, {"web_port", 0}});
  const fs::path report = root / "workspace" / "report.md";
  write_text(report, "# Report\n\nAll good.\n");
  script_calls({call("call_send", "send", {{"path", "report.md"}, {"message", "Your report"}})});
  script_answer("Here is the report.");

  const std::string base = start_console(root);
  ASSERT_FALSE(base.empty());

  http::Request post;
  post.method = "POST";
  post.url = base + "/message";
  post.headers = {{"Content-Type", "application/json"}};
  post.body =
      json{{"session_id", "file-tools"}, {"message", "send me the report"}, {"stream", true}}
          .dump();
  post.total_timeout = kDeadline;
  auto posted = http::fetch(post);
  ASSERT_TRUE(posted) << posted.error().message;
  ASSERT_EQ(posted->status, 200) << posted->body;
  const json accepted = json::parse(posted->body, nullptr, false);
  ASSERT_TRUE(accepted.is_object()) << posted->body;
  const std::string request_id = accepted.value("request_id", "");
  ASSERT_FALSE(request_id.empty()) << posted->body;

  // The stream ends after its stream_end event.
  http::Request get;
  get.url = base + "/stream?request_id=" + request_id;
  get.total_timeout = kDeadline;
  auto streamed = http::fetch(get);
  stop_console();
  ASSERT_TRUE(streamed) << streamed.error().message;
  ASSERT_EQ(streamed->status, 200) << streamed->body;

  const std::vector<json> events = stream_events(streamed->body);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.value("type", ""));
  const auto file_at = std::find(types.begin(), types.end(), "file");
  ASSERT_NE(file_at, types.end()) << streamed->body;
  const json& file_event = events[file_at - types.begin()];
  EXPECT_EQ(file_event.value("abs_path", ""), report.string()) << file_event.dump();
  EXPECT_EQ(file_event.value("file_name", ""), "report.md") << file_event.dump();
  const std::string preview = file_event.value("preview_url", "");
  EXPECT_EQ(preview.rfind("/preview/", 0), 0u) << file_event.dump();
  EXPECT_TRUE(preview.ends_with("/report.md")) << file_event.dump();

  const auto done_at = std::find(file_at, types.end(), "done");
  ASSERT_NE(done_at, types.end()) << streamed->body;
  EXPECT_NE(events[done_at - types.begin()].dump().find("Here is the report."), std::string::npos)
      << streamed->body;
  EXPECT_EQ(types.back(), "stream_end") << streamed->body;
}

// The secret folder is refused as a search root; a pattern that backtracks catastrophically
// stops the file it runs on and says so. The pattern's look-ahead is beyond ripgrep's default
// engine, so an installed ripgrep fails on it and the built-in search takes over.
TEST_F(FileToolsProcessTest, SearchRefusesTheSecretFolderAndStopsACatastrophicPattern) {
  ASSERT_TRUE(fs::exists("/usr/bin/rg")) << "ripgrep is not installed (Debian package ripgrep)";
  const fs::path root = data_root("search");
  write_text(root / "home" / ".kiv" / "notes.txt", "needle in the secret folder\n");
  write_text(root / "workspace" / "slow" / "bad.txt", std::string(5000, 'a') + "b\n");
  write_text(root / "workspace" / "slow" / "good.txt", "aaa\n");

  script_calls({call("call_secret", "search_files", {{"pattern", "needle"}, {"path", "~/.kiv"}}),
                call("call_slow", "search_files", {{"pattern", "(?=a)(a+)+$"}, {"path", "slow"}})});
  converse(root, "search around", "Search done.");
  ASSERT_FALSE(HasFatalFailure());

  // The loop puts its own "Error: " before the text of every failed call.
  EXPECT_EQ(tool_output("call_secret"),
            "Error: Access denied. API keys and credentials must be accessed through the "
            "env_config tool only.");
  const std::string run_log = read_text(root / "run.log");
  EXPECT_NE(run_log.find("[SearchFiles] rg search failed"), std::string::npos) << run_log;
  const json slow = tool_record("call_slow");
  EXPECT_EQ(slow.value("matches", json()),
            json::parse(R"([{"file":"good.txt","line":1,"match":"aaa"}])"))
      << slow.dump();
  EXPECT_EQ(slow.value("notice", ""),
            "Pattern took longer than 1s on a line in one or more files \u2014 the rest of that "
            "file was not searched. Results may be incomplete. Simplify `pattern` to avoid "
            "catastrophic backtracking.")
      << slow.dump();
}

}  // namespace
}  // namespace kiv::app
