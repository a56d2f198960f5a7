/*
 * Runs a Node script as a child process and collects what it prints, for tests that drive scripts.
 * find_on_path locates an executable on PATH. run_node spawns it with stdin from /dev/null and
 * stdout and stderr merged into one pipe, then reads that pipe while waiting for the child to
 * exit, and kills it at the deadline. The result holds the merged output, plus the exit code only
 * for a normal exit before the deadline.
 */
#include "support/node_script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kiv::testing_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Tries each colon-separated PATH entry in order and returns the first where name is executable,
// else an empty path; an empty entry yields name relative to the current directory.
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

ScriptResult run_node(const fs::path& node, const std::string& script,
                      std::vector<std::string> args, const fs::path& cwd,
                      std::chrono::milliseconds deadline_after) {
  ScriptResult result;
  int out[2];
  // O_CLOEXEC keeps the pipe out of other spawned programs; the dup2 actions still hand the write
  // end to this child as stdout and stderr.
  if (::pipe2(out, O_CLOEXEC) != 0) return {std::nullopt, "pipe failed"};
  // argv points into these strings, so args must outlive the spawn.
  args.insert(args.begin(), {node.string(), script});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The write end was closed above so that read returns 0 once the child and anything it started
  // have dropped their copies.
  int reader = out[0];
  if (spawned != 0) {
    ::close(reader);
    // posix_spawn returns the error number instead of setting errno, so strerror takes it
    // directly.
    return {std::nullopt, std::string("posix_spawn of node failed: ") + std::strerror(spawned)};
  }

  // The client's end, not the end of its output, finishes the wait: a browser it started may
  // hold the pipe a little longer.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = Clock::now() + deadline_after;
  int status = 0;
  auto read_some = [&] {
    char buffer[4096];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
    // EOF or a real error sets reader to -1, which poll then ignores and the drain loop below
    // checks.
    if (n == 0 || (n < 0 && errno != EINTR)) {
      ::close(reader);
      reader = -1;
    }
    return n > 0;
  };
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Past the deadline the child is killed and reaped; the marker appended here later keeps
    // exit_code unset.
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
  // After the exit, reads only what is already buffered, stopping at EOF or when nothing more is
  // ready.
  for (pollfd p{reader, POLLIN, 0}; reader >= 0 && ::poll(&p, 1, 0) > 0 && read_some();) {
  }
  if (reader >= 0) ::close(reader);
  if (pidfd >= 0) ::close(pidfd);
  // A death by signal, including the kill above, leaves exit_code empty.
  if (WIFEXITED(status) && result.output.find("[killed:") == std::string::npos)
    result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace kiv::testing_support
