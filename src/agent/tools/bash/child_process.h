// A child process started for the shell tool: its own session and process group, standard input
// from the null device, its output on pipes, an explicit environment.
//
// The process group lets a time-out, a cancellation or a kill stop everything the command started
// (except what left the group on purpose). Exit statuses are the program's exit code, or the
// negative signal number when a signal ended it.
//
// Threading: one owner drives a ChildProcess; exit_code(), wait_for() and kill_group() may be
// called from any thread, one at a time per instance (they take an internal lock). POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::shell {

// An owned file descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct SpawnSpec {
  // The program and its arguments. A program name without "/" is looked up in the PATH of `env`
  // (not of this process); one with "/" is taken as written (relative to `cwd`).
  std::vector<std::string> argv;
  std::string cwd;               // empty: this process's working directory
  std::vector<std::string> env;  // "NAME=value" entries, the whole environment of the child
  // Standard error on the standard output pipe (background jobs) instead of a pipe of its own.
  bool merge_stderr = false;
};

class ChildProcess {
 public:
  // Starts the program. Fails with kNotFound when the program cannot be found, kInvalidArgument
  // for an empty argv or a text holding a NUL character, kIo when the system refuses.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> start(const SpawnSpec& spec);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process group when the child still runs, and reaps the child (waiting at most a
  // few seconds).
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The read ends of the pipes; each can be taken once (stderr is empty with merge_stderr).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The exit status once the child has ended (and been reaped); nullopt while it runs.
  std::optional<int> exit_code();
  bool running() { return !exit_code().has_value(); }
  // Waits until the child ends or `limit` has passed; answers its exit status, or nullopt.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

  // exit_code() for a child whose leftovers must not outlive it: once the child has ended, what
  // is left of its process group is killed before the child is reaped (so the group id cannot
  // have been reused). nullopt while the child runs.
  std::optional<int> finish_group();

  // SIGKILL to the child's process group; when that fails with a permission or no-such-process
  // error and the child still runs, SIGKILL to the child alone. Does not wait.
  void kill_group();

 private:
  ChildProcess() = default;
  std::optional<int> reap_locked(bool block);

  pid_t pid_ = -1;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::mutex mu_;  // guards status_ and the reaping
  std::optional<int> status_;
};

inline constexpr size_t kReadBlockBytes = 4096;

// Reads `fd` in blocks of up to kReadBlockBytes and hands each to `on_bytes`, until end of file, a
// read error, or a stop request (seen within 50 ms even while a writer keeps the pipe open
// silently). For reader threads; `on_bytes` must not throw.
void read_pipe(std::stop_token stop, int fd,
               const std::function<void(std::string_view)>& on_bytes) noexcept;

// The shell that runs command lines: /bin/bash when present (the permission check reads command
// lines with bash's syntax), else /bin/sh.
std::string system_shell();

// The program's path as the child would run it: `name` itself when it holds a "/", else the first
// executable regular file named `name` in the directories of `path_value` (an empty entry is the
// working directory `cwd`); nullopt when there is none.
std::optional<std::string> find_program(const std::string& name, const std::string& path_value,
                                        const std::string& cwd);

}  // namespace kiv::shell
