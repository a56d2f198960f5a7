/*
 * Runs a command while two reader threads pump its standard output and standard error into unnamed
 * temporary files, feeding a shared tail used for progress reports. The calling thread polls
 * finish_group until the child ends, the time limit passes or cancellation is requested. It then
 * kills the group if needed, waits, and gives the readers a grace period before stopping and
 * joining them. Timeout and cancellation are reported as errors even when output was captured.
 */
#include "agent/tools/bash/shell_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/environment.h"
#include "common/log.h"

namespace kiv::shell {

namespace {

// The last kProgressMaxBytes bytes of both streams in arrival order.
class TailBuffer {
 public:
  // Locked because both reader threads append while the main thread copies; only the newest
  // kProgressMaxBytes bytes are kept.
  void append(std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    if (data_.size() > kProgressMaxBytes) data_.erase(0, data_.size() - kProgressMaxBytes);
  }
  std::string copy() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Reads one pipe to its end (or until asked to stop), spooling every block and adding it to the
// shared tail.
void pump(std::stop_token stop, int fd, OutputSpool* spool, TailBuffer* tail,
          std::atomic<bool>* done) noexcept {
  read_pipe(stop, fd, [&](std::string_view block) {
    spool->append(block);
    if (tail != nullptr) tail->append(block);
  });
  // The release store pairs with the acquire loads in run_streaming, so the spool writes are
  // visible once the flag is seen.
  done->store(true, std::memory_order_release);
}

// Waits up to `limit` for the child to end without reaping it: on a process descriptor when the
// kernel offers one, else by sleeping.
void wait_exit_event(int pidfd, std::chrono::milliseconds limit) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // A process descriptor becomes readable when the child ends, so poll returns early without
    // reaping it; a failed poll falls back to sleeping.
    if (::poll(&p, 1, static_cast<int>(limit.count())) >= 0) return;
  }
  std::this_thread::sleep_for(limit);
}

}  // namespace

std::string temp_dir() {
  // The first non-empty of TMPDIR, TEMP and TMP wins.
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    std::string value = process_env().get_or_empty(name);
    if (!value.empty()) return value;
  }
  return "/tmp";
}

Result<std::unique_ptr<OutputSpool>> OutputSpool::create(const std::string& dir_arg) {
  const std::string dir = dir_arg.empty() ? temp_dir() : dir_arg;
  // O_TMPFILE makes a file with no name, so nothing is left behind when the descriptor is closed.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, unlinked at once.
    std::string pattern = dir + "/.bash-spool-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) {
    int err = errno;
    // A temporary folder setting that names nothing usable: the system's own.
    if (dir_arg.empty() && dir != "/tmp") return create("/tmp");
    return fail(errno_error("cannot create output spool in " + dir, err));
  }
  return std::unique_ptr<OutputSpool>(new OutputSpool(fd));
}

OutputSpool::~OutputSpool() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputSpool::append(std::string_view bytes) {
  // After a failure, later bytes are only counted as lost, so the spool holds an unbroken prefix
  // of the output.
  if (lost_ > 0) {
    lost_ += bytes.size();
    return;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    // pwrite at an explicit offset leaves the descriptor's own position unused. A result of 0
    // counts as a failure, so the loop cannot spin forever.
    ssize_t n = ::pwrite(fd_, bytes.data() + written, bytes.size() - written,
                         static_cast<off_t>(size_ + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_WARNING("[Bash] output could not be stored ({}); the rest of it is dropped",
                  std::strerror(errno));
      lost_ += bytes.size() - written;
      break;
    }
    written += static_cast<size_t>(n);
  }
  size_ += written;
}

Result<void> OutputSpool::read_all(const std::function<void(std::string_view)>& fn) const {
  // Each view passed to `fn` points into this buffer and is valid only during that call.
  std::string buf(64 * 1024, '\0');
  uint64_t offset = 0;
  while (offset < size_) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - offset));
    ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("cannot read output spool", errno));
    if (n == 0) break;
    fn(std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::string OutputSpool::head(size_t max) const {
  std::string out(static_cast<size_t>(std::min<uint64_t>(max, size_)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // Always reads from offset 0. A read error just ends early, answering fewer bytes.
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<CapturedRun> run_streaming(const StreamingRunOptions& options) {
  const Clock& clock = *options.clock;
  CapturedRun run;
  auto out = OutputSpool::create();
  if (!out) return fail(out.error());
  auto err = OutputSpool::create();
  if (!err) return fail(err.error());
  run.out = std::move(*out);
  run.err = std::move(*err);

  SpawnSpec spec = options.spawn;
  // Forced off so there are two separate pipes, each with its own reader.
  spec.merge_stderr = false;
  auto started = ChildProcess::start(spec);
  if (!started) return fail(started.error());
  std::unique_ptr<ChildProcess> child = std::move(*started);
  UniqueFd out_fd = child->take_stdout();
  UniqueFd err_fd = child->take_stderr();
  // When pidfd_open fails the descriptor stays empty, and waiting falls back to plain sleeps.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));

  TailBuffer tail;
  std::atomic<bool> out_done{false};
  std::atomic<bool> err_done{false};
  // std::jthread passes its stop token as pump's first argument. out_fd, err_fd, the spools and
  // tail all outlive the joins below.
  std::jthread out_reader(pump, out_fd.get(), run.out.get(), &tail, &out_done);
  std::jthread err_reader(pump, err_fd.get(), run.err.get(), &tail, &err_done);

  const auto start = clock.now();
  auto last_check = start;
  bool timed_out = false;
  bool cancelled = false;
  std::optional<int> status;
  while (true) {
    // Reaps the child once it has ended and kills what is left of its group first.
    status = child->finish_group();
    if (status) break;
    auto now = clock.now();
    if (now - start >= options.time_limit) {
      timed_out = true;
      break;
    }
    if (options.is_cancelled && options.is_cancelled()) {
      cancelled = true;
      break;
    }
    // The first report comes only after one interval, and then at most one per interval.
    if (options.on_progress && now - start >= kProgressInterval &&
        now - last_check >= kProgressInterval) {
      last_check = now;
      options.on_progress(tail.copy());
    }
    wait_exit_event(pidfd.get(), kPollInterval);
  }
  if (!status) {
    // Reached on timeout or cancellation: the whole group is killed, and the child gets up to 5
    // seconds to be reaped.
    child->kill_group();
    status = child->wait_for(std::chrono::seconds(5));
  }

  // The readers end at end of file; one held open by a process that left the group is given up
  // at the shared deadline.
  const auto deadline = clock.now() + kReaderGrace;
  while (!(out_done.load(std::memory_order_acquire) && err_done.load(std::memory_order_acquire))) {
    if (clock.now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // read_pipe notices a stop request within 50 ms even on a pipe kept open.
  out_reader.request_stop();
  err_reader.request_stop();
  out_reader.join();
  err_reader.join();

  // Timeout is checked before cancellation, and in both cases the captured output is discarded.
  if (timed_out) {
    return fail(ErrorCode::kTimeout, "command timed out");
  }
  if (cancelled) return fail(ErrorCode::kCancelled, "command cancelled");
  // Reached when the child did not end within the 5-second wait after the kill.
  if (!status) {
    return fail(ErrorCode::kIo, fmt::format("process {} could not be reaped", child->pid()));
  }
  run.exit_code = *status;
  return run;
}

}  // namespace kiv::shell
