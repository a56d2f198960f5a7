// The service as a process: the real program, started with its own data root and a private
// program folder, driven through pipes and signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/pid_file.h"
#include "common/text_util.h"
#include "service_fixture.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;

constexpr std::string_view kNoChannelRunning =
    "[App] No channel is running (see the errors above); the service stops";

TEST_F(ServiceProcessTest, AnswersATypedLineAndExitsAtTheEndOfInput) {
  auto service = start(data_root("a"), {"--cmd"});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
  EXPECT_EQ(pid_text(), std::to_string(service->pid()));

  script_answer("Hello from the fake");
  service->type("hello");
  ASSERT_TRUE(service->wait_output(kAnswer)) << service->output();
  ASSERT_GE(model.request_count(), 1u);
  EXPECT_NE(model.last_request().body.find("hello"), std::string::npos);

  service->close_input();
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
  EXPECT_NE(service->output().find(std::string(kAnswer) + "\nExiting...\n"), std::string::npos)
      << service->output();
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(ServiceProcessTest, StopSignalsExitZeroAndRemoveThePidFile) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const fs::path root = data_root("signal" + std::to_string(signal));
    auto service = start(root, {"--cmd"});
    ASSERT_TRUE(service);
    // The prompt comes after the stop handlers are installed.
    ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
    EXPECT_EQ(pid_text(), std::to_string(service->pid()));

    ASSERT_EQ(::kill(service->pid(), signal), 0);
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_NE(read_text(root / "run.log")
                  .find("signal " + std::to_string(signal) + " received, exiting..."),
              std::string::npos);
  }
}

TEST_F(ServiceProcessTest, ASecondInstanceLeavesTheFirstOnesPidFileAlone) {
  auto first = start(data_root("first"), {"--cmd"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_output(kPrompt)) << first->output();
  const std::string first_pid = std::to_string(first->pid());
  EXPECT_EQ(pid_text(), first_pid);

  auto second = start(data_root("second"), {"--cmd"});
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_output(kPrompt)) << second->output();
  EXPECT_EQ(pid_text(), first_pid);
  second->close_input();
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  EXPECT_EQ(pid_text(), first_pid);

  ASSERT_TRUE(first->running());
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->wait_exit(), 0) << first->output();
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(ServiceProcessTest, BadSettingsAreLoggedAndSkipped) {
  // A damaged roster file: logged, the settings of config.json are used, lines are answered.
  {
    const fs::path root = data_root("roster");
    write_text(root / "workspace" / "agents" / "team.json", "{\"agents\": [");
    auto service = start(root, {"--cmd"});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output("team.json is not valid JSON, using config.json"))
        << service->output();
    ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
    script_answer("Hello from the fake");
    service->type("hello");
    ASSERT_TRUE(service->wait_output(kAnswer)) << service->output();
    service->close_input();
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
    // The damaged file is kept for the user to repair.
    EXPECT_EQ(read_text(root / "workspace" / "agents" / "team.json"), "{\"agents\": [");
  }
  // An unknown channel type: logged and skipped; with nothing else to run the service exits.
  {
    const fs::path root = data_root("channel", {{"channel_type", "nosuch"}});
    auto service = start(root, {});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(
        "[ChannelManager] Failed to create channel 'nosuch', skipping it: unsupported "
        "channel_type: 'nosuch'"))
        << service->output();
    EXPECT_EQ(service->wait_exit(), 1) << service->output();
    EXPECT_NE(service->output().find(kNoChannelRunning), std::string::npos) << service->output();
    EXPECT_FALSE(fs::exists(pid_file()));
  }
}

// A console that cannot start, and nothing else configured: the service says why in the
// configured language, names no command that does not exist, and exits with status 1.
TEST_F(ServiceProcessTest, ExitsWhenNoChannelCanStart) {
  // A port taken by another listener.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int busy_port = ntohs(address.sin_port);

  struct Case {
    json port;
    std::string line;
  };
  const std::vector<Case> cases = {
      {busy_port, "[WebChannel] Port " + std::to_string(busy_port) + " is already in use"},
      {"abc", "web_port is not an integer: 'abc'"},
      {70000, "[WebChannel] Cannot start the server on 127.0.0.1:70000"},
      {-1, "[WebChannel] Cannot start the server on 127.0.0.1:-1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port.dump());
    const fs::path root =
        data_root("port" + std::to_string(n++), {{"web_console", true}, {"web_port", c.port}});
    auto service = start(root, {});
    ASSERT_TRUE(service);
    EXPECT_EQ(service->wait_exit(), 1) << service->output();
    EXPECT_NE(service->output().find(c.line), std::string::npos) << service->output();
    EXPECT_NE(service->output().find(kNoChannelRunning), std::string::npos) << service->output();
    EXPECT_EQ(service->output().find("kiv restart"), std::string::npos) << service->output();
    EXPECT_FALSE(fs::exists(pid_file()));
  }
  ::close(busy);
}

// Every file and folder under `root`, relative to it.
std::vector<std::string> tree_of_service_folder(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Help, version and an unknown option are answered before anything is loaded: nothing is written
// in the current folder, the data folder, the home folder or beside the program.
TEST_F(ServiceProcessTest, CommandLineQuestionsAreAnsweredWithoutWritingAFile) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const std::string version = read_text(fs::path(KIV_SOURCE_DIR) / "VERSION");
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: kiv_service [--cmd] [--rebuild-memory-index] [--help] [--version]\n"},
      {{"-h"}, 0, "  --version   show the version and exit\n"},
      {{"--cmd", "--version"}, 0, "kiv_service " + std::string(trim_ascii(version)) + "\n"},
      {{"--bogus"}, 2, "kiv_service: unknown option '--bogus'\n\nUsage: kiv_service"},
      {{"--cmd", "-x"}, 2, "unknown option '-x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const fs::path root = dir.path() / "empty";
    fs::remove_all(root);
    fs::create_directories(root / "home");
    const std::vector<std::string> program_folder = tree_of_service_folder(bin);
    auto service = start(root, c.args);
    ASSERT_TRUE(service);
    ASSERT_EQ(service->wait_exit(), c.status) << service->output();
    EXPECT_NE(service->output().find(c.output), std::string::npos) << service->output();
    EXPECT_EQ(tree_of_service_folder(root), std::vector<std::string>{"home"});
    EXPECT_EQ(tree_of_service_folder(bin), program_folder);
  }
}

// A pid file is only believed when it names a process id: anything else (a value that would wrap
// around pid_t and so name a process group or init) counts as stale and is removed.
TEST(PidFileContent, OnlyAProcessIdIsBelieved) {
  TempDir dir;
  const fs::path file = dir.path() / ".kiv.pid";
  for (const char* text :
       {"4294967295", "4294967297", "-1", "0", "12abc", "", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    write_text(file, text);
    EXPECT_FALSE(read_pid(file));
    EXPECT_FALSE(fs::exists(file));
  }
  write_text(file, " " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(read_pid(file), ::getpid());
}

}  // namespace
}  // namespace kiv::app
