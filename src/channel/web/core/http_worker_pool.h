// The worker threads of the console's HTTP server. Private to the server's own files.
//
// At least `min` worker threads, more on demand up to `max`; later jobs wait in line. A worker
// beyond `min` that finds nothing to do for kIdleRetire ends, so a burst of streams does not leave
// hundreds of parked threads behind; ended workers are joined by the next enqueue (or at shutdown).
//
// Thread-safety: safe for concurrent use. A job that throws is logged and dropped; the worker
// goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::web {

class HttpWorkerPool {
 public:
  static constexpr auto kIdleRetire = std::chrono::seconds(30);

  HttpWorkerPool(size_t min, size_t max);
  // Shuts down (see shutdown()).
  ~HttpWorkerPool();
  HttpWorkerPool(const HttpWorkerPool&) = delete;
  HttpWorkerPool& operator=(const HttpWorkerPool&) = delete;

  // Queues `fn` for the next free worker, starting one when none is idle and fewer than `max`
  // run. Does nothing after shutdown().
  void enqueue(std::function<void()> fn);
  // Runs what is queued, then joins every worker.
  void shutdown();

 private:
  void spawn_locked();
  std::vector<std::jthread> take_ended_locked();
  void run(uint64_t id);

  const size_t min_;
  const size_t max_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<uint64_t, std::jthread> threads_;  // every worker not yet joined
  std::vector<uint64_t> ended_;               // retired workers waiting to be joined
  uint64_t next_id_ = 0;
  size_t live_ = 0;  // workers still in run()
  size_t idle_ = 0;
  bool shut_down_ = false;
};

}  // namespace kiv::web
