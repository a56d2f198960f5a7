// The web console driven from outside the process: the real service with its console on and a
// scripted model, followed by independent clients written in node (tests/web): an EventSource
// client whose connection is cut mid-reply, and a headless Chromium that chats through the page;
// and the preview links of a console with a password, asked for over plain HTTP.
// A missing node, node_modules or Chromium fails the test with what to install.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "net/http_client.h"
#include "service_fixture.h"
#include "support/node_script.h"
#include "support/test_http_server.h"
#include "support/tiny_fs.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeToolCall;
using testing_support::find_on_path;
using testing_support::kChatEndpoint;
using testing_support::run_node;
using testing_support::ScriptResult;

const fs::path kSourceDir = KIV_SOURCE_DIR;
const fs::path kArtifactDir = KIV_TEST_ARTIFACT_DIR;
const fs::path kChromium = "/usr/bin/chromium";
// Only a safety net, like kDeadline: a client ends as soon as its checks are done (a browser
// start-up takes a few seconds).
constexpr auto kScriptDeadline = std::chrono::seconds(120);

// What is missing to run the node clients, as a message for the failure; empty when nothing is.
std::string missing_node_setup(const fs::path& node) {
  if (node.empty()) return "node is not on PATH: install nodejs (scripts/install-deps.sh)";
  for (const char* package : {"eventsource", "playwright-core"}) {
    if (!fs::exists(kSourceDir / "tests/web/node_modules" / package)) {
      return "tests/web/node_modules lacks " + std::string(package) +
             ": run npm ci --prefix tests/web (scripts/test.sh does)";
    }
  }
  return "";
}

struct ConsoleWebProcessTest : ServiceProcessTest {
  std::unique_ptr<Service> service;
  int port = 0;
  // Reads the service's output while a client runs, so the service never blocks on a full pipe;
  // the test leaves `service` alone until it is joined (stop_service()).
  std::jthread drain;

  void TearDown() override {
    if (drain.joinable()) {
      ::kill(service->pid(), SIGKILL);  // a test that failed early: its end unblocks the drain
      drain = {};
    }
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Starts the service with the console on a port of the system's choosing, on loopback, without
  // a password unless `extra` (more settings) sets one. Answers the data root. Starting again
  // under the same name restarts the service over the same data root.
  fs::path start_console(const std::string& name, const json& extra = json::object()) {
    const fs::path root = console_data_root(name, extra);
    start_console_at(root);
    return root;
  }

  // A data root for start_console_at(): the console on, as start_console() sets it.
  fs::path console_data_root(const std::string& name, const json& extra = json::object()) {
    json settings = {
        {"web_console", true}, {"channel_type", "web"}, {"web_host", "127.0.0.1"}, {"web_port", 0}};
    settings.update(extra);
    return data_root(name, settings);
  }

  // Starts the service on a data root made by data_root() and learns the console's port.
  void start_console_at(const fs::path& root) {
    service = start(root, {});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kBannerEnd)) << service->output();
    port = banner_port(service->output());
    ASSERT_GT(port, 0) << service->output();
    drain = std::jthread([this](std::stop_token stop) {
      // Each wait ends at the deadline, or at once when the output has ended.
      while (!stop.stop_requested() && service->running()) service->wait_output("\x01never\x01");
    });
  }

  // Stops the service as an operator would; true when it ended cleanly.
  void stop_service() {
    ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
    drain = {};
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
  }

  // The model's next two answers: it writes report.html (`body` after a link to the style sheet)
  // and style.css beside it, then answers `answer`.
  void script_report_page(const std::string& body, const std::string& css,
                          const std::string& answer) {
    const std::string page = "<link rel=stylesheet href=style.css>" + body;
    model.enqueue(
        kChatEndpoint,
        FakeAnswer::streamed_tool_calls(
            {{"call_css", "write", {json{{"path", "style.css"}, {"content", css}}.dump()}},
             {"call_page", "write", {json{{"path", "report.html"}, {"content", page}}.dump()}}}));
    script_answer(answer);
  }

  // Runs a client against the console and expects it to pass; shows what it printed otherwise.
  void expect_client_passes(const std::string& script, std::vector<std::string> args) {
    const fs::path node = find_on_path("node");
    const std::string missing = missing_node_setup(node);
    ASSERT_TRUE(missing.empty()) << missing;
    ASSERT_TRUE(fs::exists(kSourceDir / script)) << script << " is missing";
    const ScriptResult result =
        run_node(node, script, std::move(args), kSourceDir, kScriptDeadline);
    EXPECT_EQ(result.exit_code, 0) << "node " << script << " printed:\n" << result.output;
  }
};

// The model streams a story in many pieces, then runs a shell step that waits until the client
// has reconnected (it creates the gate file), then streams more: the client's cut always falls
// inside the reply, whether the reply is fast or slow.
TEST_F(ConsoleWebProcessTest, EventSourceClientResumesACutStreamWithoutGapsOrDuplicates) {
  const fs::path gate = dir.path() / "reconnected";
  FakeChatTurn first;
  for (int i = 1; i <= 12; ++i) first.content.push_back("Piece " + std::to_string(i) + ". ");
  const std::string wait_for_gate = "for i in $(seq 600); do [ -f '" + gate.string() +
                                    "' ] && break; sleep 0.05; done; echo gate-open";
  first.tool_calls = {{"call_gate", "bash", {json{{"command", wait_for_gate}}.dump()}}};
  FakeChatTurn second;
  for (int i = 1; i <= 20; ++i) second.content.push_back("Chapter " + std::to_string(i) + ". ");
  model.enqueue(kChatEndpoint, FakeAnswer::chat(first, /*stream=*/true));
  model.enqueue(kChatEndpoint, FakeAnswer::chat(second, /*stream=*/true));

  start_console("eventsource");
  ASSERT_FALSE(HasFatalFailure());
  expect_client_passes(
      "tests/web/eventsource_resume.mjs",
      {"--url", url(), "--session", "es-resume", "--drop-after", "3", "--gate", gate.string()});
  stop_service();
}

// A person's round trip in the page: the question, the model's tool step shown, the answer.
TEST_F(ConsoleWebProcessTest, BrowserAsksAQuestionAndSeesTheToolStepAndTheAnswer) {
  const std::string answer = "The clock on the wall says it is time for tea.";
  // Markup in the answer must stay text: the page checks that none of it ran.
  const std::string markup =
      "\n\n<img src=x onerror=\"window.__kivInjected=1\"> "
      "[a link](javascript:window.__kivInjected=2) <script>window.__kivInjected=3</script>";
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_tool_calls({{"call_time", "time", {"{}"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text(answer + markup));
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install chromium "
                                     << "(scripts/install-deps.sh)";
  std::error_code ec;
  fs::create_directories(kArtifactDir, ec);
  ASSERT_FALSE(ec) << kArtifactDir << ": " << ec.message();

  start_console("browser");
  ASSERT_FALSE(HasFatalFailure());
  expect_client_passes("tests/web/console_e2e.mjs",
                       {"--url", url(), "--screenshot", (kArtifactDir / "console_e2e.png").string(),
                        "--question", "What time is it?", "--expect", answer, "--tool", "time"});
  stop_service();
}

// A hand-off in the page: the lead of a team conversation delegates to ops, whose turn (a tool
// step, then its text) streams into a card of its own; the lead's answer follows outside the card.
TEST_F(ConsoleWebProcessTest, BrowserShowsATeammatesTurnInACardOfItsOwn) {
  model.enqueue(kChatEndpoint,
                FakeAnswer::streamed_tool_calls(
                    {{"call_hand_off",
                      "agent_delegate",
                      {R"({"agent_id": "ops", "task": "Read the clock for me"})"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_tool_calls({{"call_clock", "time", {"{}"}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("Ops read the clock: teatime."));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text("The team says it is teatime."));
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install chromium "
                                     << "(scripts/install-deps.sh)";
  const fs::path root = console_data_root("team");
  write_text(root / "workspace" / "agents" / "team.json",
             R"({"agents": [{"id": "lead", "name": "Lead"}, {"id": "ops", "name": "Ops"}],
                 "default_agent_id": "lead"})");
  // The conversation is the lead's, with ops on its roster.
  write_text(root / "workspace" / "session_prefs.json",
             R"({"sessions": {"lead::team-conv": {"members": ["ops"]}}})");
  start_console_at(root);
  ASSERT_FALSE(HasFatalFailure());
  expect_client_passes(
      "tests/web/peer_card.mjs",
      {"--url", url(), "--session", "team-conv", "--question", "What time is it, team?", "--title",
       "Lead → Ops", "--tool", "time", "--teammate", "Ops read the clock", "--expect",
       "The team says it is teatime."});
  stop_service();
}

// The conversation list and the chat's details in the page, over 250 stored conversations: the
// list pages as it is scrolled and searches titles, a new conversation is listed before its answer
// (the model says nothing until the client, having seen the list, opens the gate), the tool card
// keeps its duration across a reload, the head names the agent and the model, a failed turn shows
// the page's own error picture, and the composer's placeholder fits a 390 px wide window.
TEST_F(ConsoleWebProcessTest, BrowserPagesTheListSearchesTitlesAndShowsTheTurnsDetails) {
  const fs::path gate = dir.path() / "list-gate";
  const std::string answer = "The gate is open and the list is long.";
  // The first request waits for the gate, then fails as a gateway time-out would; the service
  // asks again and gets the tool step.
  FakeAnswer held;
  held.hang = true;
  model.enqueue(kChatEndpoint, std::move(held));
  model.enqueue(kChatEndpoint,
                FakeAnswer::streamed_tool_calls(
                    {{"call_nap", "bash", {json{{"command", "sleep 0.3; echo rested"}}.dump()}}}));
  model.enqueue(kChatEndpoint, FakeAnswer::streamed_text(answer));
  model.enqueue(kChatEndpoint,
                FakeAnswer::error(400, "this model does not take such requests",
                                  "invalid_request_error"));
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install chromium "
                                     << "(scripts/install-deps.sh)";
  std::error_code ec;
  fs::create_directories(kArtifactDir, ec);
  ASSERT_FALSE(ec) << kArtifactDir << ": " << ec.message();

  const fs::path root = data_root("list", {{"web_console", true},
                                           {"channel_type", "web"},
                                           {"web_host", "127.0.0.1"},
                                           {"web_port", 0}});
  {
    // Conversation 1 is the newest; all are older than the one the client starts.
    ConversationStore store(root / "workspace/memory/long-term/index.db");
    for (int n = 1; n <= 250; ++n) {
      const std::string id = fmt::format("seed-{:03}", n);
      ASSERT_TRUE(store.upsert_title(id, fmt::format("Conversation {} of 250", n), "web"));
      auto conn = store.connection();
      ASSERT_TRUE(conn);
      auto stmt = conn->db().prepare(
          "UPDATE sessions SET last_active = ?, created_at = ? WHERE agent_id = '' AND "
          "session_id = ?");
      ASSERT_TRUE(stmt);
      stmt->bind_all(int64_t{1700000000} - n, int64_t{1700000000} - n, id);
      ASSERT_TRUE(stmt->run());
    }
  }
  start_console_at(root);
  ASSERT_FALSE(HasFatalFailure());
  // The model's first answer waits until the client writes the gate file.
  std::jthread opener([&](std::stop_token stop) {
    while (!stop.stop_requested() && !fs::exists(gate))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    model.release_hangs();
  });
  expect_client_passes("tests/web/conversation_list.mjs",
                       {"--url", url(), "--gate", gate.string(), "--question",
                        "Open the gate, please", "--answer", answer, "--failing",
                        "Now something the model refuses", "--agent",
                        std::string(DEFAULT_AGENT_NAME), "--model", "gpt-4o-mini", "--screenshot",
                        (kArtifactDir / "conversation_list_390.png").string()});
  stop_service();
}

// Whether the console counts `token` as a signed-in caller (asked with GET /auth/check).
bool console_takes_token(const std::string& url, const std::string& token) {
  http::Request request;
  request.url = url + "/auth/check";
  request.headers = {{"Authorization", "Bearer " + token}};
  const auto response = http::fetch(request);
  if (!response || response->status != 200) {
    ADD_FAILURE() << "GET /auth/check failed: "
                  << (response ? std::to_string(response->status) : response.error().message);
    return false;
  }
  const json body = json::parse(response->body, nullptr, false);
  return body.is_object() && body.value("authenticated", false);
}

// With a password set, a page on another port of the same machine makes the signed-in browser
// post a file to /upload: the browser sends the sign-in cookie (same site), and the console
// refuses by the page's origin. Then the browser signs out, and its token stays refused after a
// restart while another session's token keeps working.
TEST_F(ConsoleWebProcessTest, CrossSitePostIsRefusedAndSignOutEndsTheTokenAcrossARestart) {
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install chromium "
                                     << "(scripts/install-deps.sh)";
  const std::string password = "correct horse battery staple";
  const std::string marker = "posted by another origin " + std::to_string(::getpid());
  const fs::path tokens_file = dir.path() / "tokens.json";
  start_console("cross-site", {{"web_password", password}});
  ASSERT_FALSE(HasFatalFailure());
  expect_client_passes("tests/web/cross_site_post.mjs",
                       {"--url", url(), "--password", password, "--marker", marker, "--tokens-out",
                        tokens_file.string()});
  stop_service();
  ASSERT_FALSE(HasFailure()) << service->output();

  // Nothing the other origin posted was stored; the console's own upload was.
  const fs::path workspace = dir.path() / "cross-site" / "workspace";
  int stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(workspace)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_text(entry.path());
    EXPECT_EQ(text.find(marker), std::string::npos) << entry.path();
    if (text == "same-origin upload") ++stored;
  }
  EXPECT_EQ(stored, 1);

  const json tokens = json::parse(read_text(tokens_file), nullptr, false);
  ASSERT_TRUE(tokens.is_object()) << read_text(tokens_file);
  start_console("cross-site", {{"web_password", password}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(console_takes_token(url(), tokens.value("signed_out", "")));
  EXPECT_TRUE(console_takes_token(url(), tokens.value("signed_in", "")));
  stop_service();
}

// The value of a "Set-Cookie" answer as a request's "Cookie" header: the part before the first ";".
std::string cookie_from(const http::Response& response) {
  const std::string set_cookie = response.header("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

// Every "preview_url" in a JSON document, depth first.
void collect_preview_urls(const json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (key == "preview_url" && item.is_string()) out.push_back(item.get<std::string>());
      collect_preview_urls(item, out);
    }
  } else if (value.is_array()) {
    for (const json& item : value) collect_preview_urls(item, out);
  }
}

// With a password set, the preview link a signed-in console is given opens its page only with the
// console's cookie; the same token reaches the page's style sheet without it (the sandboxed frame
// has none), and never the conversation store, with the cookie or without.
TEST_F(ConsoleWebProcessTest, APreviewLinkOpensItsPageOnlyWithTheCookieAndNeverTheStore) {
  const std::string password = "correct horse battery";
  script_report_page("<p>quarterly</p>", "p{}", "The report is ready.");
  const fs::path root = start_console("preview", {{"web_password", password}});
  ASSERT_FALSE(HasFatalFailure());

  const auto call = [&](const std::string& method, const std::string& target,
                        const std::string& cookie, std::string body = {}) {
    http::Request request;
    request.method = method;
    request.url = url() + target;
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    if (!cookie.empty()) request.headers.push_back({"Cookie", cookie});
    request.total_timeout = kDeadline;
    auto response = http::fetch(request);
    EXPECT_TRUE(response) << target << ": " << response.error().message;
    return response ? *response : http::Response{};
  };

  const http::Response login = call("POST", "/auth/login", "", json{{"password", password}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie = cookie_from(login);
  ASSERT_TRUE(cookie.starts_with("kiv_auth_token=")) << login.header("Set-Cookie");

  const http::Response posted =
      call("POST", "/message", cookie,
           json{{"session_id", "preview-links"}, {"message", "write the report"}, {"stream", true}}
               .dump());
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string request_id = json::parse(posted.body, nullptr, false).value("request_id", "");
  ASSERT_FALSE(request_id.empty()) << posted.body;
  // The stream ends with the run: the reply and its files are stored by then.
  const http::Response streamed = call("GET", "/stream?request_id=" + request_id, cookie);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_NE(streamed.body.find("The report is ready."), std::string::npos) << streamed.body;

  const http::Response history = call("GET", "/api/history?session_id=preview-links", cookie);
  ASSERT_EQ(history.status, 200) << history.body;
  std::vector<std::string> links;
  collect_preview_urls(json::parse(history.body, nullptr, false), links);
  const auto page = std::find_if(links.begin(), links.end(), [](const std::string& link) {
    return link.starts_with("/preview/") && link.ends_with("/report.html");
  });
  ASSERT_NE(page, links.end()) << history.body;
  const std::string base = page->substr(0, page->rfind('/') + 1);

  const http::Response anonymous = call("GET", *page, "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body.find("quarterly"), std::string::npos) << anonymous.body;
  const http::Response signed_in = call("GET", *page, cookie);
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_NE(signed_in.body.find("<p>quarterly</p>"), std::string::npos) << signed_in.body;
  EXPECT_EQ(signed_in.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(call("GET", base + "style.css", "").body, "p{}");

  // The conversation store lies below the same folder and exists: the token does not reach it.
  ASSERT_TRUE(fs::exists(root / "workspace/memory/long-term/index.db"));
  for (const std::string& as : {std::string(), cookie}) {
    for (const char* store : {"memory/long-term/index.db", "memory/long-term/index.db-wal"}) {
      const http::Response refused = call("GET", base + store, as);
      EXPECT_EQ(refused.status, 404) << store << (as.empty() ? " without" : " with") << " cookie";
      EXPECT_TRUE(refused.body.empty()) << store << ": " << refused.body.size() << " bytes";
    }
  }
  stop_service();
}

// The conversation store on a small file system that fills up: the console's event stream tells
// the person that the conversation is not being saved and why, the answer still arrives, the log
// says so as an error, and the history catches up once the disk has room again.
TEST_F(ConsoleWebProcessTest, AFullDiskIsShownInTheStreamAndTheHistoryCatchesUpAfterwards) {
  const fs::path root = dir.path() / "full-disk";
  testing_support::TinyFileSystem disk(root / "workspace" / "memory" / "long-term", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  for (const char* answer : {"First answer.", "Second answer.", "Third answer."})
    script_answer(answer);
  start_console("full-disk");
  ASSERT_FALSE(HasFatalFailure());

  const auto call = [&](const std::string& method, const std::string& target,
                        std::string body = {}) {
    http::Request request;
    request.method = method;
    request.url = url() + target;
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    request.total_timeout = kDeadline;
    auto response = http::fetch(request);
    EXPECT_TRUE(response) << target << ": " << response.error().message;
    return response ? *response : http::Response{};
  };
  // Asks `question` and answers the whole event stream of its run.
  const auto ask = [&](const std::string& question) {
    const http::Response posted =
        call("POST", "/message",
             json{{"session_id", "full-disk"}, {"message", question}, {"stream", true}}.dump());
    EXPECT_EQ(posted.status, 200) << posted.body;
    const std::string request_id = json::parse(posted.body, nullptr, false).value("request_id", "");
    EXPECT_FALSE(request_id.empty()) << posted.body;
    return call("GET", "/stream?request_id=" + request_id).body;
  };
  const std::string notice = "This conversation is not being saved: disk full";

  std::string stream = ask("first question");
  EXPECT_NE(stream.find("First answer."), std::string::npos) << stream;
  EXPECT_EQ(stream.find("not being saved"), std::string::npos) << stream;

  ASSERT_GT(disk.fill(), 0u);
  stream = ask("second question");
  EXPECT_NE(stream.find("Second answer."), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("type":"notice")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(notice), std::string::npos) << stream;

  disk.free_space();
  stream = ask("third question");
  EXPECT_NE(stream.find("Third answer."), std::string::npos) << stream;
  EXPECT_EQ(stream.find("not being saved"), std::string::npos) << stream;

  const http::Response history = call("GET", "/api/history?session_id=full-disk");
  ASSERT_EQ(history.status, 200) << history.body;
  size_t at = 0;
  for (const char* text : {"first question", "First answer.", "second question", "Second answer.",
                           "third question", "Third answer."}) {
    const size_t found = history.body.find(text, at);
    EXPECT_NE(found, std::string::npos) << text << " not in order in " << history.body;
    if (found != std::string::npos) at = found;
  }
  stop_service();
  EXPECT_NE(service->output().find("ERROR"), std::string::npos);
  EXPECT_NE(service->output().find("Conversation full-disk of agent"), std::string::npos)
      << service->output();
}

// A picture of another host in an answer is not fetched when the answer is shown, streamed or
// reloaded; it is fetched once the person clicks the button that names its host. The other host
// is a server on another port of 127.0.0.1 that counts the requests for the picture.
TEST_F(ConsoleWebProcessTest, BrowserFetchesAPictureOfAnotherHostOnlyWhenClicked) {
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install chromium "
                                     << "(scripts/install-deps.sh)";
  testing_support::TestHttpServer pictures;
  std::atomic<int> fetched{0};
  std::mutex referer_mutex;
  std::string last_referer;
  pictures.route(
      "GET", "/chart.svg",
      [&](const testing_support::HttpRequest& request, testing_support::HttpResponse& response) {
        {
          std::lock_guard lock(referer_mutex);
          last_referer = request.header("Referer");
        }
        ++fetched;
        response = testing_support::HttpResponse::text(
            200,
            "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'>"
            "<rect width='40' height='20' fill='teal'/></svg>",
            "image/svg+xml");
      });
  pictures.route("GET", "/fetched",
                 [&](const testing_support::HttpRequest&, testing_support::HttpResponse& response) {
                   std::lock_guard lock(referer_mutex);
                   response = testing_support::HttpResponse::text(
                       200, json{{"count", fetched.load()}, {"referer", last_referer}}.dump(),
                       "application/json");
                 });
  const std::string host = "127.0.0.1:" + std::to_string(pictures.port());
  const std::string answer = "Here is the chart, as asked.";
  script_answer(answer + "\n\n![sales chart](" + pictures.url("/chart.svg") +
                "?q=secret-answer-data)\n\nThat is all.");

  start_console("pictures");
  ASSERT_FALSE(HasFatalFailure());
  expect_client_passes("tests/web/remote_image.mjs",
                       {"--url", url(), "--question", "Show me the chart", "--expect", answer,
                        "--host", host, "--counter", pictures.url("/fetched")});
  stop_service();
}

// In a console with a password, the preview of a page the agent wrote opens in the chat: the frame
// is signed in, and the page's style sheet loads through the link's token alone.
TEST_F(ConsoleWebProcessTest, BrowserPreviewsAPageInAConsoleWithAPassword) {
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install chromium "
                                     << "(scripts/install-deps.sh)";
  const std::string password = "correct horse battery";
  const std::string answer = "The report is ready.";
  script_report_page("<p>quarterly figures</p>", "p{color:rgb(12,34,56)}", answer);
  start_console("preview-frame", {{"web_password", password}});
  ASSERT_FALSE(HasFatalFailure());
  expect_client_passes(
      "tests/web/preview_frame.mjs",
      {"--url", url(), "--password", password, "--question", "Write the report", "--expect", answer,
       "--text", "quarterly figures", "--color", "rgb(12, 34, 56)"});
  stop_service();
}

// The template's model cannot answer: the empty chat says so and what to set, with or without a
// password (after the sign-in the page asks again).
TEST_F(ConsoleWebProcessTest, TheEmptyChatSaysWhatToSetWhenNoModelCanAnswer) {
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install chromium "
                                     << "(scripts/install-deps.sh)";
  const std::string password = "correct horse battery";
  for (const bool with_password : {false, true}) {
    SCOPED_TRACE(with_password);
    json settings = {{"model", "deepseek-flash"}, {"bot_type", ""}};
    if (with_password) settings["web_password"] = password;
    const fs::path root = start_console(with_password ? "notice-password" : "notice", settings);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> args = {
        "--url",     url(),
        "--problem", "the provider 'deepseek' of the model 'deepseek-flash' is not available",
        "--hint",    (root / "config.json").string()};
    if (with_password) args.insert(args.end(), {"--password", password});
    expect_client_passes("tests/web/model_notice.mjs", args);
    stop_service();
  }
}

}  // namespace
}  // namespace kiv::app
