// WorkerPool: worker threads that run submitted tasks in submission order.
//
// Every chat channel of the process dispatches its turns to one shared pool (channel_worker_pool():
// 8 threads, growing up to 64), which bounds the work of the whole process. A pool starts with its
// core threads; a task submitted while no worker is free starts another thread, up to the pool's
// maximum, so that turns stuck on a silent model provider (each holds its worker until the
// provider's time-outs end it) do not keep other conversations waiting. Beyond the maximum, tasks
// queue. A thread started this way retires (it leaves the pool and is joined by the next submit,
// by another retiring worker or by the destructor) once it found no task for `retire_idle_after`
// while the pool holds more than its core threads. A task is a work function
// and a completion step; the completion runs exactly once, after the work on the worker that ran
// it (outcome kDone or kFailed), or on the thread that cancelled the task before it started
// (kCancelled). A work function that throws counts as failed.
//
// Ownership: the pool owns its threads (std::jthread). Destroying a pool stops its workers
// cooperatively: running tasks finish, tasks that never started are completed as cancelled.
// The process pool is never destroyed. Thread-safety: every member is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/result.h"

namespace kiv {

enum class TaskOutcome { kDone, kFailed, kCancelled };

using TaskWork = std::function<Result<void>()>;
// `error` is set for kFailed only.
using TaskCompletion = std::function<void(TaskOutcome outcome, const Error* error)>;

// The handle of one submitted task.
class TaskHandle {
 public:
  // Drops the task when it has not started: its completion runs now, on the calling thread, as
  // kCancelled, and the answer is true. A started or finished task is left alone (false).
  bool cancel();
  // The work has ended (finished or cancelled); the completion may still be running.
  bool done() const;

 private:
  friend class WorkerPool;
  enum State : int { kPending, kRunning, kFinished, kCancelled };
  TaskHandle(TaskWork work, TaskCompletion completion)
      : work_(std::move(work)), completion_(std::move(completion)) {}
  void run();
  void complete(TaskOutcome outcome, const Error* error);

  TaskWork work_;
  TaskCompletion completion_;
  std::atomic<int> state_{kPending};
};

using TaskHandlePtr = std::shared_ptr<TaskHandle>;

// How long a worker beyond the pool's core threads stays without a task before it retires.
inline constexpr std::chrono::milliseconds kWorkerRetireIdleAfter{60'000};

class WorkerPool {
 public:
  // `max_queued` 0: no limit on tasks waiting for a worker. `max_threads` below `threads` (0 by
  // default): a fixed pool of `threads`. Workers beyond `threads` retire after
  // `retire_idle_after` without a task.
  explicit WorkerPool(size_t threads, size_t max_queued = 0, size_t max_threads = 0,
                      std::chrono::milliseconds retire_idle_after = kWorkerRetireIdleAfter);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task. Fails (kTooLarge "worker pool queue is full", kCancelled "worker pool is
  // stopping") without running or completing anything.
  [[nodiscard]] Result<TaskHandlePtr> submit(TaskWork work, TaskCompletion completion);

  // Worker threads in the pool now (core ones and grown ones that have not retired).
  size_t size() const;
  // Tasks waiting for a worker.
  size_t queued() const;

 private:
  void worker_loop(std::stop_token stop);
  // Starts one more worker; call with mu_ held.
  void start_worker_locked();
  // Moves the calling worker's thread from workers_ to retired_ when it may retire: the pool is
  // not stopping, holds more than its core threads, and has no queued task. Call with mu_ held.
  bool retire_self_locked();

  const size_t max_queued_;
  const size_t core_threads_;
  const std::chrono::milliseconds retire_idle_after_;
  size_t max_threads_ = 0;
  size_t busy_ = 0;  // workers running a task; guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<TaskHandlePtr> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
  // Threads of retired workers (their loops have ended or are ending), to be joined outside mu_.
  std::vector<std::jthread> retired_;
};

inline constexpr size_t kChannelWorkerThreads = 8;
inline constexpr size_t kChannelMaxWorkerThreads = 64;

// The pool shared by every chat channel of the process (8 threads, up to 64), built on first use.
WorkerPool& channel_worker_pool();

}  // namespace kiv
