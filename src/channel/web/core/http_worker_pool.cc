/*
 * Runs a thread pool that grows on demand. The constructor starts `min` workers, `enqueue` adds a
 * job and starts another worker while queued jobs outnumber idle ones, and workers in `run` take
 * jobs in arrival order. A worker above `min` that stays idle for kIdleRetire puts its id in
 * `ended_`, and the next `enqueue` moves its jthread out and joins it outside the lock. After
 * `shutdown` sets its flag, workers finish the queued jobs and are joined.
 */
#include "channel/web/core/http_worker_pool.h"

#include <exception>
#include <utility>

#include "common/log.h"

namespace kiv::web {

HttpWorkerPool::HttpWorkerPool(size_t min, size_t max) : min_(min), max_(max) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < min; ++i) spawn_locked();
}

HttpWorkerPool::~HttpWorkerPool() { shutdown(); }

void HttpWorkerPool::enqueue(std::function<void()> fn) {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    ended = take_ended_locked();
    jobs_.push_back(std::move(fn));
    // For example, with 3 idle workers and 4 queued jobs, one more is started, unless `max`
    // workers are already live.
    if (idle_ < jobs_.size() && live_ < max_) spawn_locked();
  }
  cv_.notify_one();
  // `ended` joins here, outside the lock: those threads have left run() already.
}

void HttpWorkerPool::shutdown() {
  std::map<uint64_t, std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    // Threads are moved out so they are joined without the lock, which the workers need to leave
    // `run`.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& [id, thread] : threads) {
    if (thread.joinable()) thread.join();
  }
}

void HttpWorkerPool::spawn_locked() {
  const uint64_t id = next_id_++;
  try {
    threads_.emplace(id, std::jthread([this, id] { run(id); }));
    // Counted only after the thread started; a failed start is logged and the job waits for an
    // existing worker.
    ++live_;
  } catch (const std::exception& e) {
    LOG_WARNING("[WebChannel] Could not start a server worker: {}", e.what());
  }
}

std::vector<std::jthread> HttpWorkerPool::take_ended_locked() {
  std::vector<std::jthread> out;
  for (uint64_t id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
  return out;
}

void HttpWorkerPool::run(uint64_t id) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      auto idle_since = std::chrono::steady_clock::now();
      while (jobs_.empty() && !shut_down_) {
        // Waking each second lets an idle worker check whether it should retire even when no
        // notify comes.
        cv_.wait_for(lock, std::chrono::seconds(1));
        if (jobs_.empty() && !shut_down_ && live_ > min_ &&
            std::chrono::steady_clock::now() - idle_since >= kIdleRetire) {
          --idle_;
          --live_;
          ended_.push_back(id);
          return;
        }
      }
      --idle_;
      // Reached only after shutdown with an empty queue; queued jobs are still run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      LOG_ERROR("[WebChannel] A server worker task failed");
    }
  }
}

}  // namespace kiv::web
