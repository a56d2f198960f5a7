// The web console driven from outside the process: the real service with its console on and a
// scripted model, followed by independent clients written in node (tests/web): an EventSource
// client whose connection is cut mid-reply, and a headless Chromium that chats through the page.
// A missing node, node_modules or Chromium fails the test with what to install.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "net/http_client.h"
#include "service_fixture.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;
using testing_support::FakeAnswer;
using testing_support::FakeChatTurn;
using testing_support::FakeToolCall;
using testing_support::kChatEndpoint;

const fs::path kSourceDir = KIV_SOURCE_DIR;
const fs::path kArtifactDir = KIV_TEST_ARTIFACT_DIR;
const fs::path kChromium = "/usr/bin/chromium";
// Only a safety net, like kDeadline: a client ends as soon as its checks are done (a browser
// start-up takes a few seconds).
constexpr auto kScriptDeadline = std::chrono::seconds(120);

// What a finished node client left.
struct ScriptResult {
  std::optional<int> exit_code;  // none: ended by a signal, or killed at the deadline
  std::string output;            // standard output and standard error, interleaved
};

// The file `name` found in a folder of PATH; empty when there is none.
fs::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  return {};
}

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

// Runs `node <script> <args...>` in the source tree with the test's environment and collects what
// it prints until it ends.
ScriptResult run_node(const fs::path& node, const std::string& script,
                      std::vector<std::string> args) {
  ScriptResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {std::nullopt, "pipe failed"};
  args.insert(args.begin(), {node.string(), script});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, kSourceDir.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int reader = out[0];
  if (spawned != 0) {
    ::close(reader);
    return {std::nullopt, std::string("posix_spawn of node failed: ") + std::strerror(spawned)};
  }

  // The client's end, not the end of its output, finishes the wait: a browser it started may
  // hold the pipe a little longer.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = Clock::now() + kScriptDeadline;
  int status = 0;
  auto read_some = [&] {
    char buffer[4096];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) {
      ::close(reader);
      reader = -1;
    }
    return n > 0;
  };
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.output += "\n[killed: still running after the deadline]";
      break;
    }
    // Without a process descriptor (an old kernel) the status is looked at again shortly.
    pollfd fds[2] = {{reader, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int timeout = pidfd >= 0 ? static_cast<int>(left) : 50;
    if (::poll(fds, 2, timeout) > 0 && fds[0].revents != 0) read_some();
  }
  for (pollfd p{reader, POLLIN, 0}; reader >= 0 && ::poll(&p, 1, 0) > 0 && read_some();) {
  }
  if (reader >= 0) ::close(reader);
  if (pidfd >= 0) ::close(pidfd);
  if (WIFEXITED(status) && result.output.find("[killed:") == std::string::npos)
    result.exit_code = WEXITSTATUS(status);
  return result;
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
  // a password unless `extra` settings give one. Starting again under the same name restarts the
  // service over the same data root.
  void start_console(const std::string& name, const json& extra = json::object()) {
    json settings = {
        {"web_console", true}, {"channel_type", "web"}, {"web_host", "127.0.0.1"}, {"web_port", 0}};
    settings.update(extra);
    const fs::path root = data_root(name, settings);
    service = start(root, {});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kBannerEnd)) << service->output();
    const std::string& out = service->output();
    const size_t at = out.find(kLocalAccess);
    ASSERT_NE(at, std::string::npos) << out;
    port = std::atoi(out.c_str() + at + kLocalAccess.size());
    ASSERT_GT(port, 0) << out;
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

  // Runs a client against the console and expects it to pass; shows what it printed otherwise.
  void expect_client_passes(const std::string& script, std::vector<std::string> args) {
    const fs::path node = find_on_path("node");
    const std::string missing = missing_node_setup(node);
    ASSERT_TRUE(missing.empty()) << missing;
    ASSERT_TRUE(fs::exists(kSourceDir / script)) << script << " is missing";
    const ScriptResult result = run_node(node, script, std::move(args));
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

}  // namespace
}  // namespace kiv::app
