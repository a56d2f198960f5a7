// Background shell jobs: commands the bash tool started with run_in_background, kept running
// after the call, the run and the tool instance that started them, read and stopped by id.
//
// A job is never stopped implicitly: not when its run ends or is cancelled, not when its tool goes
// away, not at eviction, not when the service stops; only kill() or the command ending by itself
// stops it. Each job keeps the most recent 256 KiB of its output (standard output and standard
// error joined) that no read has returned yet.
//
// Threading: safe for concurrent use from any thread. The registry lock guards only the job map
// (look-up, insert with eviction, snapshot) and is never held while waiting on a process or a
// reader; a job's own lock guards its buffer; the two are never held together. Each job has one
// reader thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace kiv::shell {

inline constexpr size_t kMaxBufferBytes = 262144;  // per job
inline constexpr size_t kMaxJobs = 20;             // registry size at which eviction starts

// What read() answers.
struct JobRead {
  std::string id;
  std::string command;
  bool running = false;
  std::optional<int> exit_code;  // null while running; the status, or the negative signal number
  std::string output;            // printed since the previous read
  uint64_t dropped_bytes = 0;    // unread bytes pushed out of the buffer since the previous read
  double elapsed = 0;            // seconds since the start, one decimal
};

// One line of list_jobs().
struct JobListItem {
  std::string id;
  std::string command;
  bool running = false;
  double elapsed = 0;
};

class JobRegistry {
 public:
  // `clock` (borrowed, outlives the registry) gives start times and the final reader wait.
  explicit JobRegistry(const Clock& clock = system_clock());
  // Kills the jobs still running and joins every reader. Only registries of tests are ever
  // destroyed; the process-wide one never is.
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Starts `command` under the system shell in its own process group, in `cwd` with exactly
  // `env`, standard input from the null device and both output streams on one pipe. `temp_script`
  // (may be empty) is deleted when the job is cleaned up. Answers the new id ("bash_" and 8
  // hexadecimal digits). Fails when the child cannot be started (nothing is registered).
  [[nodiscard]] Result<std::string> start(const std::string& command, const std::string& cwd,
                                          const std::vector<std::string>& env,
                                          const std::string& temp_script = {});

  // The output since the previous read and the status; nullopt for an unknown id. The first read
  // that sees the job finished waits up to 1 second for the last output, returns all of it and
  // cleans the job up; the job stays listed.
  std::optional<JobRead> read(const std::string& id);

  // Kills the job's process group when it still runs, waits for the child and cleans up. Answers
  // true (also for a finished job), nullopt for an unknown id.
  std::optional<bool> kill(const std::string& id);

  // Every tracked job, finished ones included, in start order.
  std::vector<JobListItem> list_jobs();

  // The tracked ids in start order.
  std::vector<std::string> ids();

  struct Job;

 private:
  std::shared_ptr<Job> find(const std::string& id);

  const Clock& clock_;
  std::mutex mu_;  // guards jobs_
  std::vector<std::shared_ptr<Job>> jobs_;
};

// The process-wide registry (never destroyed).
JobRegistry& job_registry();

// Unknown-id failure text: with no job tracked "Error: no background command with id {id} (none
// are being tracked)."; else "Error: no background command with id {id}. Currently tracked:
// {ids}." with the ids joined by ", ".
std::string unknown_job_message(const std::string& id, const std::vector<std::string>& tracked);

}  // namespace kiv::shell
