/*
 * Runs git as a child process and turns its outcome into a Result. run_git spawns git with its
 * standard output and error both joined to one pipe. It polls that pipe until end-of-file or the
 * deadline, then reaps the child through reap, which kills the child's process group first on a
 * time-out. failure_text condenses the captured text into the error message, and child_environment
 * builds the child's environment. The package install helpers only log and answer false.
 */
#include "plugins/package_installer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/environment.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv {
namespace {

// Bytes past this cap are still read and then dropped, so the pipe keeps draining and git never
// blocks on a full pipe.
constexpr size_t kMaxOutputBytes = 64 * 1024;
// Grace period for a child that has closed its outputs but not exited.
constexpr auto kReapTimeout = std::chrono::seconds(5);

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// git's own diagnosis: its "fatal:" and "error:" lines, else its last line.
std::string failure_text(const std::string& output, int status) {
  std::string picked;
  std::string last;
  size_t pos = 0;
  // Using <= lets a last line without a newline be handled; a trailing newline only adds an empty
  // line, which is skipped. Example: "Cloning\nfatal: x\nerror: y" gives "fatal: x; error: y".
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    std::string line(trim_ascii(std::string_view(output).substr(pos, nl - pos)));
    if (!line.empty()) {
      last = line;
      // rfind with position 0 is a prefix test.
      if (line.rfind("fatal:", 0) == 0 || line.rfind("error:", 0) == 0) {
        if (!picked.empty()) picked += "; ";
        picked += line;
      }
    }
    pos = nl + 1;
  }
  if (!picked.empty()) return picked;
  if (!last.empty()) return last;
  return fmt::format("git exited with status {}", status);
}

// The child's environment: the in-process map, with prompts for credentials switched off.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (auto& entry : process_env().envp()) {
    // An inherited GIT_TERMINAL_PROMPT is dropped so that only the forced value below remains.
    if (entry.rfind("GIT_TERMINAL_PROMPT=", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

// Waits for the child to end, at most `limit`; kills its group first when `kill_first`.
int reap(pid_t pid, bool kill_first) {
  if (kill_first) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  auto deadline = std::chrono::steady_clock::now() + kReapTimeout;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    if (std::chrono::steady_clock::now() >= deadline) {
      // It closed its outputs but does not end: stop it, then collect it for good.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // After SIGKILL a blocking wait is bounded, and it collects the zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<std::string> run_git(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) {
  std::vector<std::string> argv_text{"git"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argv_text, so argv_text must outlive the spawn call.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both ends out of other exec'd processes; the dup2 onto 1 and 2 gives the child
  // copies without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Resets these signals to their default action in the child, even when this process ignores or
  // handles them.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // An empty mask, so git does not inherit signals blocked in the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: no controlling terminal, so no helper (ssh asking about a host key or
  // a passphrase) can wait for a person, and a time-out stops the whole process group.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // Every spawn failure is reported as kNotFound, not only a missing git.
    return fail(ErrorCode::kNotFound, fmt::format("cannot start git: {}", std::strerror(rc)));
  }
  // Closing the parent's copy of the write end is required; otherwise read never sees end-of-file.
  write_end.reset();

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    // Waits at most one second per poll, so the deadline is checked again at least once a second.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    ssize_t got = ::read(read_end.get(), buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is end-of-file: every holder of the write end, git's helpers included, has
    // closed it.
    if (got <= 0) break;
    if (output.size() < kMaxOutputBytes) {
      output.append(buf,
                    std::min<size_t>(static_cast<size_t>(got), kMaxOutputBytes - output.size()));
    }
  }
  // Closing before reaping means a child that is still writing gets SIGPIPE instead of blocking.
  read_end.reset();
  int status = reap(pid, timed_out);
  if (timed_out) {
    return fail(ErrorCode::kTimeout,
                fmt::format("git did not finish within {} seconds", timeout.count() / 1000));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Death by signal maps to 128 plus the signal number; SIGKILL (9) gives 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return fail(ErrorCode::kIo, failure_text(output, code));
  }
  return output;
}

Result<void> check_git() {
  auto out = run_git({"--version"}, std::chrono::seconds(10));
  if (!out) {
    // Any run_git error, a time-out or a non-zero exit included, is reported as kNotFound here.
    return fail(ErrorCode::kNotFound, "git command cannot be run: " + out.error().message);
  }
  return {};
}

bool install(std::string_view package) {
  LOG_WARNING(
      "[PluginManager] installing packages is not supported by this build; {} was not "
      "installed",
      package);
  return false;
}

bool install_requirements(const std::filesystem::path& requirements_file) {
  LOG_WARNING(
      "[PluginManager] installing packages is not supported by this build; nothing from {} "
      "was installed",
      requirements_file.string());
  return false;
}

}  // namespace kiv
