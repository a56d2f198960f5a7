// One foreground command run: the child in its own process group, both output streams read by
// two reader threads and spooled to unnamed temporary files (so a chatty command costs disk, not
// memory), a time limit, cancellation and live progress from the interleaved tail of the output.
//
// Nothing of the command outlives the run: a time-out or cancellation kills its process group,
// and when the command itself ends whatever it left running in its group is killed too. Only a
// process that left the group on purpose (setsid) survives; if it still holds a pipe the readers
// give up 5 seconds after the command ended and the output read so far is used.
//
// Threading: run_streaming() blocks the calling thread; the callbacks are called on it. POSIX only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/bash/child_process.h"
#include "common/clock.h"
#include "common/result.h"

namespace kiv::shell {

// The system temporary folder: TMPDIR, TEMP or TMP of the in-process environment, else "/tmp".
std::string temp_dir();

// One stream's bytes, kept in an unnamed temporary file (mode 0600, gone when the spool is
// destroyed, also after a crash). One writer appends; reads happen after the writer is done.
class OutputSpool {
 public:
  // In `dir` (default temp_dir(), then /tmp when that fails). Fails when no file can be made.
  [[nodiscard]] static Result<std::unique_ptr<OutputSpool>> create(const std::string& dir = {});
  ~OutputSpool();
  OutputSpool(const OutputSpool&) = delete;
  OutputSpool& operator=(const OutputSpool&) = delete;

  // Appends; bytes that cannot be written (disk full) are counted in lost() and logged once.
  void append(std::string_view bytes);
  // Bytes stored.
  uint64_t size() const { return size_; }
  uint64_t lost() const { return lost_; }
  bool empty() const { return size_ == 0; }
  // Hands the stored bytes to `fn` in order, in pieces of up to 64 KiB.
  [[nodiscard]] Result<void> read_all(const std::function<void(std::string_view)>& fn) const;
  // The first `max` stored bytes (fewer when there are fewer).
  std::string head(size_t max) const;

 private:
  explicit OutputSpool(int fd) : fd_(fd) {}
  int fd_;
  uint64_t size_ = 0;
  uint64_t lost_ = 0;
};

inline constexpr std::chrono::milliseconds kPollInterval{100};
inline constexpr std::chrono::milliseconds kProgressInterval{500};
inline constexpr size_t kProgressMaxBytes = 4096;
inline constexpr std::chrono::seconds kReaderGrace{5};

struct StreamingRunOptions {
  SpawnSpec spawn;  // merge_stderr is ignored: the two streams stay apart
  std::chrono::milliseconds time_limit{120000};
  // Measures the time limit, the progress interval and the readers' grace; borrowed.
  const Clock* clock = &system_clock();
  // Polled every kPollInterval; true stops the run (kCancelled). May be empty.
  std::function<bool()> is_cancelled;
  // Called with a copy of the last kProgressMaxBytes bytes of both streams, interleaved as they
  // arrived, every kProgressInterval (the first time kProgressInterval after the start). May be
  // empty.
  std::function<void(const std::string& tail)> on_progress;
};

struct CapturedRun {
  int exit_code = 0;  // the exit status, or the negative signal number
  std::unique_ptr<OutputSpool> out;
  std::unique_ptr<OutputSpool> err;
};

// Runs the command to its end. Fails with kTimeout when the time limit passed, kCancelled when
// is_cancelled answered true (the output is dropped in both cases), and with the start errors of
// ChildProcess::start or OutputSpool::create.
[[nodiscard]] Result<CapturedRun> run_streaming(const StreamingRunOptions& options);

}  // namespace kiv::shell
