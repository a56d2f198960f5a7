/*
 * Starts one command as a child process in its own session, with stdin on /dev/null and stdout and
 * stderr on pipes, then reads those pipes and reaps or kills the child. start rejects NUL
 * characters, finds the program along the PATH of the child's environment, sets up pipes and spawn
 * actions, and hands the read ends to a ChildProcess. The child's status is cached in status_
 * under mu_: exit_code, wait_for, finish_group and kill_group all go through reap_locked, and once
 * a status is cached no signal is sent to the ids. The destructor kills the group of a child still
 * running and waits up to five seconds for it.
 */
#include "agent/tools/bash/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log.h"

namespace kiv::shell {

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A normal exit gives its status and death by a signal gives the signal number negated, so SIGKILL
// (9) gives -9; any other status gives -1.
int status_to_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Only a regular file the caller may execute counts, so a directory with the program's name is
// passed over.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Spawn attributes and file actions, destroyed together.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Polling every 50 ms lets a stop request be seen within that time even on a quiet pipe; reading
// ends at EOF, on a read error, or on a poll error other than EINTR, and each block of up to
// kReadBlockBytes goes to on_bytes as soon as it is read.
void read_pipe(std::stop_token stop, int fd,
               const std::function<void(std::string_view)>& on_bytes) noexcept {
  char buf[kReadBlockBytes];
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    try {
      on_bytes(std::string_view(buf, static_cast<size_t>(got)));
    } catch (...) {
      // The block is lost; reading goes on so that the writer never blocks on a full pipe.
      LOG_ERROR("[Bash] output block of {} bytes dropped", got);
    }
  }
}

std::string system_shell() { return is_executable_file("/bin/bash") ? "/bin/bash" : "/bin/sh"; }

// A name holding a slash is returned unchecked. The loop also runs past a trailing colon, and an
// empty entry means the working directory: PATH "/usr/bin::bin" with cwd "/w" probes /usr/bin/ls,
// /w/ls and then /w/bin/ls, and an empty PATH searches only the working directory.
std::optional<std::string> find_program(const std::string& name, const std::string& path_value,
                                        const std::string& cwd) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t colon = path_value.find(':', start);
    if (colon == std::string::npos) colon = path_value.size();
    std::string dir = path_value.substr(start, colon - start);
    if (dir.empty()) dir = cwd.empty() ? "." : cwd;
    std::string candidate = dir + "/" + name;
    // A relative directory is relative to the child's working directory.
    std::string probe = candidate[0] == '/' || cwd.empty() ? candidate : cwd + "/" + candidate;
    if (is_executable_file(probe)) return probe;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const SpawnSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) {
    return fail(ErrorCode::kInvalidArgument, "no program to run");
  }
  for (const auto& a : spec.argv) {
    if (has_nul(a)) return fail(ErrorCode::kInvalidArgument, "argument holds a NUL character");
  }
  for (const auto& e : spec.env) {
    if (has_nul(e)) return fail(ErrorCode::kInvalidArgument, "environment holds a NUL character");
  }
  if (has_nul(spec.cwd))
    return fail(ErrorCode::kInvalidArgument, "directory holds a NUL character");

  // Without a PATH entry the search uses /bin and /usr/bin; with several entries the last one
  // wins.
  std::string path_value = "/bin:/usr/bin";
  for (const auto& e : spec.env) {
    if (e.rfind("PATH=", 0) == 0) path_value = e.substr(5);
  }
  auto program = find_program(spec.argv[0], path_value, spec.cwd);
  if (!program) {
    return fail(ErrorCode::kNotFound,
                "[Errno 2] No such file or directory: '" + spec.argv[0] + "'");
  }

  // The pipes are close-on-exec so the child keeps only the copies it dup2s, and the parent's
  // write ends close when out_write and err_write leave scope at return, so a reader sees EOF once
  // the command and every holder of those copies has exited.
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  UniqueFd err_read;
  UniqueFd err_write;
  // With merge_stderr both descriptors 1 and 2 get the same write end and stderr_ stays empty.
  if (!spec.merge_stderr) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
    err_read.reset(err_pipe[0]);
    err_write.reset(err_pipe[1]);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions,
                                   spec.merge_stderr ? out_write.get() : err_write.get(), 2);
  // Nothing else of this process reaches the command (descriptors opened without close-on-exec
  // by libraries included).
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());

  // The command starts with no blocked signals and every catchable signal at its default, so
  // signals this process ignores are not ignored by the command; SETSID makes the child the leader
  // of a new group whose id is its pid, which the kill(-pid_) calls rely on.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn takes arrays of char pointers, so writable copies are kept alive through the call.
  std::vector<std::string> argv_text = spec.argv;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = spec.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    struct stat st {};
    // ENOENT and ENOTDIR may come from the working directory rather than the program.
    bool cwd_missing =
        !spec.cwd.empty() && (::stat(spec.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode));
    // The message names the working directory when that is missing and otherwise the resolved
    // program path.
    ErrorCode code = rc == ENOENT || rc == ENOTDIR ? ErrorCode::kNotFound
                     : rc == EACCES || rc == EPERM ? ErrorCode::kPermission
                                                   : ErrorCode::kIo;
    return fail(code, fmt::format("[Errno {}] {}: '{}'", rc, std::strerror(rc),
                                  cwd_missing ? spec.cwd : *program));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdout_ = std::move(out_read);
  child->stderr_ = std::move(err_read);
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  if (!exit_code()) {
    kill_group();
    if (!wait_for(std::chrono::seconds(5))) {
      LOG_WARNING("[Bash] process {} did not end after SIGKILL", pid_);
    }
  }
}

// The caller must hold mu_. No status and no ECHILD (the child still running, or another error)
// gives nullopt; ECHILD caches -1 so that later calls never wait on a lost child.
std::optional<int> ChildProcess::reap_locked(bool block) {
  if (status_) return status_;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = status_to_code(status);
      return status_;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) {
      // Someone else reaped it (a SIGCHLD handler set to ignore): its status is lost.
      status_ = -1;
      return status_;
    }
    return std::nullopt;
  }
}

std::optional<int> ChildProcess::exit_code() {
  std::lock_guard lock(mu_);
  return reap_locked(false);
}

// Polling every 5 ms instead of a blocking wait holds mu_ only briefly, so kill_group and
// finish_group can run meanwhile; a zero limit still checks once.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto code = exit_code()) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// WNOWAIT only looks: an exited leader stays a zombie, so its id cannot be reused and killing
// -pid_ still reaches descendants of the group holding the pipes; the leader is reaped afterwards.
// A leader still running gives si_pid 0 and so nullopt.
std::optional<int> ChildProcess::finish_group() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return reap_locked(false);  // ECHILD: answered by the reaping path
  }
  if (info.si_pid != pid_) return std::nullopt;
  // The child is a zombie until reaped, so its id still names this group.
  ::kill(-pid_, SIGKILL);
  return reap_locked(false);
}

// When the group signal fails with EPERM or ESRCH, the pid alone is signalled unless a reap shows
// the child has already ended.
void ChildProcess::kill_group() {
  std::lock_guard lock(mu_);
  // Once reaped, the ids may belong to someone else.
  if (status_) return;
  if (::kill(-pid_, SIGKILL) != 0 && (errno == EPERM || errno == ESRCH)) {
    if (!reap_locked(false)) ::kill(pid_, SIGKILL);
  }
}

}  // namespace kiv::shell
