#include "channel/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "common/log.h"
#include "common/no_destructor.h"

namespace kiv {

bool TaskHandle::cancel() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kCancelled)) return false;
  work_ = nullptr;
  complete(TaskOutcome::kCancelled, nullptr);
  return true;
}

bool TaskHandle::done() const {
  int s = state_.load();
  return s == kFinished || s == kCancelled;
}

void TaskHandle::run() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kRunning)) return;  // cancelled meanwhile
  Result<void> result;
  try {
    result = work_();
  } catch (const std::exception& e) {
    result = fail(ErrorCode::kInternal, e.what());
  } catch (...) {
    result = fail(ErrorCode::kInternal, "unknown failure");
  }
  work_ = nullptr;
  state_.store(kFinished);
  if (result)
    complete(TaskOutcome::kDone, nullptr);
  else
    complete(TaskOutcome::kFailed, &result.error());
}

void TaskHandle::complete(TaskOutcome outcome, const Error* error) {
  TaskCompletion completion = std::move(completion_);
  completion_ = nullptr;
  if (!completion) return;
  try {
    completion(outcome, error);
  } catch (const std::exception& e) {
    LOG_ERROR("[WorkerPool] task completion failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("[WorkerPool] task completion failed");
  }
}

WorkerPool::WorkerPool(size_t threads, size_t max_queued, size_t max_threads)
    : max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  max_threads_ = std::max(threads, max_threads);
  std::lock_guard lock(mu_);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) start_worker_locked();
}

void WorkerPool::start_worker_locked() {
  workers_.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
}

size_t WorkerPool::size() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

WorkerPool::~WorkerPool() {
  std::deque<TaskHandlePtr> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  std::vector<std::jthread> workers;
  {
    // No worker starts once stopping_ is set, so the list is final.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.request_stop();
  cv_.notify_all();
  for (auto& task : left) task->cancel();
  workers.clear();  // joins; running tasks finish first
}

Result<TaskHandlePtr> WorkerPool::submit(TaskWork work, TaskCompletion completion) {
  TaskHandlePtr task(new TaskHandle(std::move(work), std::move(completion)));
  {
    std::lock_guard lock(mu_);
    if (stopping_) return fail(ErrorCode::kCancelled, "worker pool is stopping");
    if (max_queued_ > 0 && queue_.size() >= max_queued_)
      return fail(ErrorCode::kTooLarge, "worker pool queue is full");
    queue_.push_back(task);
    // Every idle worker takes one queued task; a task left over gets a new worker while the pool
    // may grow. A thread that cannot be started leaves the task queued for the others.
    const size_t idle = workers_.size() - busy_;
    if (queue_.size() > idle && workers_.size() < max_threads_) {
      try {
        start_worker_locked();
      } catch (const std::exception& e) {
        LOG_WARNING("[WorkerPool] cannot start another worker: {}", e.what());
      }
    }
  }
  cv_.notify_one();
  return task;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::worker_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    TaskHandlePtr task;
    {
      std::unique_lock lock(mu_);
      // The time-out only bounds each wait; a submit or a stop request wakes the worker at once.
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [this] { return !queue_.empty(); });
      if (queue_.empty()) continue;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    task->run();
    std::lock_guard lock(mu_);
    --busy_;
  }
}

WorkerPool& channel_worker_pool() {
  static NoDestructor<WorkerPool> pool(kChannelWorkerThreads, 0, kChannelMaxWorkerThreads);
  return *pool;
}

}  // namespace kiv
