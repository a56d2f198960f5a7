// The service as a process, for tests: the real program, started with its own data root and a
// private program folder, driven through pipes and signals.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/http_client.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

extern char** environ;

namespace kiv::app::service_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeOpenAIServer;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
using Clock = std::chrono::steady_clock;

// Only a safety net: every wait ends as soon as what it waits for has happened (a sanitizer build
// starts in about a second). Short enough that a failing test ends, and kills its services,
// before the test runner's own time-out.
inline constexpr auto kDeadline = std::chrono::seconds(30);
inline constexpr std::string_view kPrompt = "Please input your question:\nUser: ";
// A streamed answer: the heading, the text, its section closed, an empty line, the prompt.
inline constexpr std::string_view kAnswer = "\nAgent: \nHello from the fake\n\n\nUser: ";
// The start-up banner names the port the console bound (the settings ask for any free one); the
// line after it tells that the banner line is complete.
inline constexpr std::string_view kLocalAccess = "Local access: http://localhost:";
inline constexpr std::string_view kBannerEnd = "Listening on 127.0.0.1 only";

// The console port the banner in `output` names; 0 when there is none.
inline int banner_port(const std::string& output) {
  const size_t at = output.find(kLocalAccess);
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + kLocalAccess.size());
}

// Posts `text` to conversation `session` of the console on `port`; the request id when the console
// accepted it, else "".
inline std::string post_console_message(int port, const std::string& session,
                                        const std::string& text, bool stream) {
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/message";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"session_id", session}, {"message", text}, {"stream", stream}}.dump();
  request.total_timeout = kDeadline;
  auto response = http::fetch(request);
  if (!response || response->status != 200) return "";
  const json body = json::parse(response->body, nullptr, false);
  if (!body.is_object() || body.value("status", "") != "success") return "";
  return body.value("request_id", "");
}

// The event stream of an accepted request, read to its end; "" when it could not be read.
inline std::string read_console_stream(int port, const std::string& request_id) {
  http::Request stream;
  stream.url = "http://127.0.0.1:" + std::to_string(port) + "/stream?request_id=" + request_id;
  stream.total_timeout = kDeadline;
  auto streamed = http::fetch(stream);
  return streamed ? streamed->body : "";
}

// The events of one console stream, in order.
inline std::vector<json> stream_events(const std::string& body) {
  std::vector<json> events;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\n\n", start);
    if (end == std::string::npos) end = body.size();
    const std::string frame = body.substr(start, end - start);
    start = end + 2;
    size_t at = 0;
    while (at < frame.size()) {
      size_t eol = frame.find('\n', at);
      if (eol == std::string::npos) eol = frame.size();
      const std::string line = frame.substr(at, eol - at);
      at = eol + 1;
      if (line.rfind("data: ", 0) != 0) continue;
      json event = json::parse(line.substr(6), nullptr, false);
      if (!event.is_discarded()) events.push_back(std::move(event));
    }
  }
  return events;
}

// The rows of `sql` over the database file `db`, through the sqlite3 command; an empty array when
// there are none or the command failed.
inline json sqlite_rows(const fs::path& db, const std::string& sql) {
  const std::string command = "sqlite3 -json '" + db.string() + "' \"" + sql + "\"";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  if (out.empty()) return json::array();
  json rows = json::parse(out, nullptr, false);
  return rows.is_discarded() ? json::array() : rows;
}

// One running service. Standard output and standard error arrive on one pipe.
class Service {
 public:
  Service(pid_t pid, int in, int out)
      : pid_(pid),
        in_(in),
        out_(out),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  // A service still running (a failed test) is killed.
  ~Service() {
    if (!reap()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(pidfd_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads until `needle` has appeared in the output; false when the output ended or the deadline
  // passed first.
  bool wait_output(std::string_view needle) {
    const auto deadline = Clock::now() + kDeadline;
    while (output_.find(needle) == std::string::npos) {
      if (!read_some(deadline) || Clock::now() >= deadline) {
        return output_.find(needle) != std::string::npos;
      }
    }
    return true;
  }

  void type(std::string_view line) {
    std::string text = std::string(line) + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() { close_fd(in_); }

  bool running() { return !reap(); }

  // Waits for the process to end; its exit status, or nullopt when it ended by a signal or is
  // still running at the deadline. The output is drained meanwhile, so the process never blocks
  // on a full pipe.
  std::optional<int> wait_exit() {
    const auto deadline = Clock::now() + kDeadline;
    while (!reap() && Clock::now() < deadline) {
      // The process descriptor becomes readable when the process ends; without one (an old
      // kernel) the status is looked at again after a short pause.
      pollfd fds[2] = {{out_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, pidfd_ >= 0 ? left_ms(deadline) : 50);
      if (ready > 0 && fds[0].revents != 0) read_available();
    }
    if (!status_) return std::nullopt;
    // What the process wrote last; nothing here blocks.
    for (pollfd p{out_, POLLIN, 0}; out_ >= 0 && ::poll(&p, 1, 0) > 0 && read_available();) {
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  static int left_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  }

  // Waits up to the deadline for output and reads it; false at the end of the output.
  bool read_some(Clock::time_point deadline) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, left_ms(deadline));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    return read_available();
  }
  // One read; false (and the pipe closed) at the end of the output.
  bool read_available() {
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      close_fd(out_);
      return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Collects the exit status when the process has ended.
  bool reap() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  pid_t pid_;
  int in_;
  int out_;
  int pidfd_;
  std::string output_;
  std::optional<int> status_;
};

struct ServiceProcessTest : ::testing::Test {
  TempDir dir;
  FakeOpenAIServer model;
  fs::path bin;

  // The program is linked into a private folder: the pid file lives beside the program, so the
  // test's services never meet the pid file of a service started from the build folder (nor one
  // of another test running at the same time).
  void SetUp() override {
    const fs::path program(KIV_SERVICE_BINARY);
    bin = dir.path() / "bin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(program, bin / "kiv_service", ec);
    if (ec) fs::copy_file(program, bin / "kiv_service", ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* asset : {"config-template.json", "VERSION", "data", "channel"}) {
      if (fs::exists(program.parent_path() / asset)) {
        fs::create_symlink(program.parent_path() / asset, bin / asset, ec);
      }
    }
  }

  // The model's answer to the next request: the text, streamed (the agent offers tools, and the
  // server's canned answer to a request with tools is a tool call).
  void script_answer(const std::string& text) {
    model.enqueue(testing_support::kChatEndpoint, testing_support::FakeAnswer::streamed_text(text));
  }

  fs::path pid_file() const { return bin / ".kiv.pid"; }
  std::string pid_text() const { return fs::exists(pid_file()) ? read_text(pid_file()) : ""; }

  // A data root with its config.json: the terminal only, the fake model, everything in the
  // temporary folder.
  fs::path data_root(const std::string& name, const json& extra = json::object()) {
    const fs::path root = dir.path() / name;
    json config = {{"web_console", false},
                   {"model", "gpt-4o-mini"},
                   {"open_ai_api_key", "sk-test"},
                   {"open_ai_api_base", model.base_url()},
                   {"agent_workspace", (root / "workspace").string()},
                   {"kiv_lang", "en"}};
    config.update(extra);
    write_text(root / "config.json", config.dump(2));
    fs::create_directories(root / "home");
    return root;
  }

  // `extra_env` ("NAME=value" entries) is added to the service's environment.
  std::unique_ptr<Service> start(const fs::path& root, std::vector<std::string> args,
                                 const std::vector<std::string>& extra_env = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return nullptr;
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                    "KIV_DATA_DIR=" + root.string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string program = (bin / "kiv_service").string();
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    // The test's own process group: a Ctrl+C that stops the test run stops the services too.
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ADD_FAILURE() << "posix_spawn failed: " << spawned;
      return nullptr;
    }
    return std::make_unique<Service>(pid, in[1], out[0]);
  }
};

}  // namespace kiv::app::service_test
