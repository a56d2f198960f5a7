#include "channel/worker_pool.h"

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

WorkerPool::WorkerPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    workers_.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
}

WorkerPool::~WorkerPool() {
  std::deque<TaskHandlePtr> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  for (auto& task : left) task->cancel();
  workers_.clear();  // joins; running tasks finish first
}

Result<TaskHandlePtr> WorkerPool::submit(TaskWork work, TaskCompletion completion) {
  TaskHandlePtr task(new TaskHandle(std::move(work), std::move(completion)));
  {
    std::lock_guard lock(mu_);
    if (stopping_) return fail(ErrorCode::kCancelled, "worker pool is stopping");
    if (max_queued_ > 0 && queue_.size() >= max_queued_)
      return fail(ErrorCode::kTooLarge, "worker pool queue is full");
    queue_.push_back(task);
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
    }
    task->run();
  }
}

WorkerPool& channel_worker_pool() {
  static NoDestructor<WorkerPool> pool(kChannelWorkerThreads);
  return *pool;
}

}  // namespace kiv
