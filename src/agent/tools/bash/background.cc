/*
 * Keeps the bash tool's background jobs in a registry. start() spawns the command under the system
 * shell with both output streams on one pipe, gives each Job a reader thread that appends pipe
 * blocks to a capped buffer, and registers the job; when the registry is full it first evicts the
 * oldest finished jobs. read() and kill() find a job by id under the registry lock, then work on
 * it with only the job's own lock or none. Jobs are held by shared_ptr, so a job that a caller has
 * found stays alive even if it is evicted meanwhile.
 */
#include "agent/tools/bash/background.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <tuple>

#include "agent/tools/bash/child_process.h"
#include "agent/tools/bash/shell_run.h"
#include "agent/tools/utils/output_decode.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/random.h"

namespace kiv::shell {

// One background command, shared by the registry, by callers of find() and, through a raw pointer,
// by its reader thread.
struct JobRegistry::Job {
  std::string id;
  std::string command;
  std::chrono::system_clock::time_point started_at;
  std::unique_ptr<ChildProcess> process;
  // The read end of the child's merged output, taken from the process at start; only the reader
  // thread reads it.
  UniqueFd pipe;

  std::mutex mu;       // guards buffer, dropped and temp_script
  std::string buffer;  // output no read has returned yet, at most kMaxBufferBytes
  // Bytes cut from the front of buffer since the last take; take() hands the count over and resets
  // it.
  uint64_t dropped = 0;
  // Emptied by the first cleanup(), so later cleanups find nothing and the file is deleted at most
  // once.
  std::string temp_script;

  // Set with release ordering once read_pipe returns; read() polls it with acquire ordering before
  // the final take.
  std::atomic<bool> reader_done{false};
  std::jthread reader;  // last: joined before the rest goes

  // Keeps only the newest kMaxBufferBytes. For example, 262000 buffered bytes plus a 500-byte
  // block make 262500, so the oldest 356 bytes are erased and added to dropped.
  void append(std::string_view bytes) {
    std::lock_guard lock(mu);
    buffer.append(bytes);
    if (buffer.size() > kMaxBufferBytes) {
      size_t excess = buffer.size() - kMaxBufferBytes;
      buffer.erase(0, excess);
      dropped += excess;
    }
  }

  // The unread output decoded, and the dropped count since the previous take. Unless `final`, a
  // character cut short at the end is held back for the next take.
  std::pair<std::string, uint64_t> take(bool final) {
    std::string bytes;
    uint64_t gone = 0;
    {
      std::lock_guard lock(mu);
      // For example, with 10 buffered bytes ending in two bytes of a three-byte character, hold is
      // 2: 8 bytes are taken and 2 wait for the rest of the character.
      size_t hold = final ? 0 : incomplete_utf8_tail(buffer);
      bytes = buffer.substr(0, buffer.size() - hold);
      buffer.erase(0, buffer.size() - hold);
      gone = dropped;
      dropped = 0;
    }
    // Decoding runs after the lock is released, so the reader thread is not blocked while text is
    // converted.
    return {decode_output(bytes), gone};
  }

  // The path is swapped out under the lock and removed outside it; the error_code overload keeps a
  // missing file from throwing.
  void cleanup() {
    std::string script;
    {
      std::lock_guard lock(mu);
      script.swap(temp_script);
    }
    if (!script.empty()) {
      std::error_code ec;
      std::filesystem::remove(script, ec);
    }
  }
};

namespace {

// Runs on the job's reader thread. read_pipe receives the jthread's stop token, which is requested
// when the Job and its reader member are destroyed.
void read_job_output(std::stop_token stop, JobRegistry::Job* job) noexcept {
  read_pipe(stop, job->pipe.get(), [job](std::string_view block) { job->append(block); });
  job->reader_done.store(true, std::memory_order_release);
}

// Rounds to one decimal: 12.34 s becomes 123.4, rounds to 123, and gives 12.3.
double elapsed_since(const Clock& clock, std::chrono::system_clock::time_point start) {
  double seconds = std::chrono::duration<double>(clock.wall_now() - start).count();
  return std::round(seconds * 10.0) / 10.0;
}

}  // namespace

JobRegistry::JobRegistry(const Clock& clock) : clock_(clock) {}

// The jobs are swapped out under the lock so that kill_group and cleanup run without it. Each Job,
// and so its reader join, goes when its last shared_ptr is released.
JobRegistry::~JobRegistry() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) {
    job->process->kill_group();
    job->cleanup();
  }
}

Result<std::string> JobRegistry::start(const std::string& command, const std::string& cwd,
                                       const std::vector<std::string>& env,
                                       const std::string& temp_script) {
  SpawnSpec spec;
  spec.argv = {system_shell(), "-c", command};
  spec.cwd = cwd;
  spec.env = env;
  spec.merge_stderr = true;
  auto started = ChildProcess::start(spec);
  // Fails before any Job exists, so a failed spawn registers nothing.
  if (!started) return fail(started.error());

  auto job = std::make_shared<Job>();
  job->id = "bash_" + random_hex(8);
  job->command = command;
  job->started_at = clock_.wall_now();
  job->process = std::move(*started);
  job->pipe = job->process->take_stdout();
  job->temp_script = temp_script;
  // The raw pointer stays valid because the reader is the Job's last member and is joined before
  // the other members are destroyed.
  job->reader = std::jthread(read_job_output, job.get());

  std::vector<std::shared_ptr<Job>> evicted;
  {
    std::lock_guard lock(mu_);
    // Only finished jobs are evicted, oldest start first. want is the count that brings the size
    // back to kMaxJobs after the push: 20 jobs give want 1. With no finished job, nothing is
    // evicted and the registry grows past kMaxJobs.
    if (jobs_.size() >= kMaxJobs) {
      std::vector<std::shared_ptr<Job>> finished;
      for (const auto& j : jobs_) {
        if (!j->process->running()) finished.push_back(j);
      }
      std::stable_sort(finished.begin(), finished.end(),
                       [](const auto& a, const auto& b) { return a->started_at < b->started_at; });
      size_t want = jobs_.size() - kMaxJobs + 1;
      if (finished.size() > want) finished.resize(want);
      for (const auto& j : finished) {
        // Every entry of finished came from jobs_, so find always hits.
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), j));
      }
      evicted = std::move(finished);
    }
    jobs_.push_back(job);
  }
  for (auto& j : evicted) j->cleanup();  // the readers are joined as the jobs go
  return job->id;
}

// Linear scan under the registry lock. The returned copy keeps the job alive after the lock is
// released.
std::shared_ptr<JobRegistry::Job> JobRegistry::find(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const auto& j : jobs_) {
    if (j->id == id) return j;
  }
  return nullptr;
}

std::optional<JobRead> JobRegistry::read(const std::string& id) {
  std::shared_ptr<Job> job = find(id);
  if (!job) return std::nullopt;

  JobRead r;
  r.id = job->id;
  r.command = job->command;
  // The status first: a job seen finished gets its reader's last bytes and one final take, so a
  // read returns at most one buffer's worth and the dropped count covers the rest exactly.
  r.exit_code = job->process->exit_code();
  // A job counts as running exactly while the process reports no exit code.
  r.running = !r.exit_code.has_value();
  if (r.running) {
    std::tie(r.output, r.dropped_bytes) = job->take(false);
  } else {
    // The reader ends at end of file; a process that left the group may hold the pipe open.
    const auto deadline = clock_.now() + std::chrono::seconds(1);
    while (!job->reader_done.load(std::memory_order_acquire) && clock_.now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::tie(r.output, r.dropped_bytes) = job->take(true);
    // The temporary script is deleted on the first finished read. Later reads of the same job find
    // the reader done and an empty buffer.
    job->cleanup();
  }
  r.elapsed = elapsed_since(clock_, job->started_at);
  return r;
}

// Answers true even when the group did not end within five seconds; that case is only logged.
std::optional<bool> JobRegistry::kill(const std::string& id) {
  std::shared_ptr<Job> job = find(id);
  if (!job) return std::nullopt;
  if (job->process->running()) {
    job->process->kill_group();
    if (!job->process->wait_for(std::chrono::seconds(5))) {
      LOG_WARNING("[Bash] background command {} did not end after SIGKILL", id);
    }
  }
  job->cleanup();
  return true;
}

// Copies the job list under the lock; running() and the elapsed times are read after the lock is
// released.
std::vector<JobListItem> JobRegistry::list_jobs() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    jobs = jobs_;
  }
  std::vector<JobListItem> items;
  for (const auto& j : jobs) {
    items.push_back(
        {j->id, j->command, j->process->running(), elapsed_since(clock_, j->started_at)});
  }
  return items;
}

std::vector<std::string> JobRegistry::ids() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& j : jobs_) out.push_back(j->id);
  return out;
}

// Built on first use with the default system clock; NoDestructor keeps it alive through process
// exit, so its destructor never kills jobs.
JobRegistry& job_registry() {
  static NoDestructor<JobRegistry> registry;
  return *registry;
}

std::string unknown_job_message(const std::string& id, const std::vector<std::string>& tracked) {
  if (tracked.empty()) {
    return "Error: no background command with id " + id + " (none are being tracked).";
  }
  std::string joined;
  // For example, {"bash_a", "bash_b"} becomes "bash_a, bash_b".
  for (const auto& t : tracked) joined += (joined.empty() ? "" : ", ") + t;
  return "Error: no background command with id " + id + ". Currently tracked: " + joined + ".";
}

}  // namespace kiv::shell
