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

WorkerPool::WorkerPool(size_t threads, size_t max_queued, size_t max_threads,
                       std::chrono::milliseconds retire_idle_after)
    : max_queued_(max_queued),
      core_threads_(std::max<size_t>(threads, 1)),
      retire_idle_after_(retire_idle_after) {
  threads = core_threads_;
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
    // No worker starts or retires once stopping_ is set, so the lists are final.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    for (auto& w : retired_) workers.push_back(std::move(w));
    retired_.clear();
  }
  for (auto& w : workers) w.request_stop();
  cv_.notify_all();
  for (auto& task : left) task->cancel();
  workers.clear();  // joins; running tasks finish first
}

Result<TaskHandlePtr> WorkerPool::submit(TaskWork work, TaskCompletion completion) {
  TaskHandlePtr task(new TaskHandle(std::move(work), std::move(completion)));
  std::vector<std::jthread> retired;  // joined on return, after mu_ is released
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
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

bool WorkerPool::retire_self_locked() {
  if (stopping_ || workers_.size() <= core_threads_ || !queue_.empty()) return false;
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(workers_.begin(), workers_.end(),
                         [self](const std::jthread& w) { return w.get_id() == self; });
  if (it == workers_.end()) return false;
  retired_.push_back(std::move(*it));
  workers_.erase(it);
  return true;
}

void WorkerPool::worker_loop(std::stop_token stop) {
  const auto wait_step = std::min<std::chrono::milliseconds>(std::chrono::seconds(1),
                                                             retire_idle_after_);
  auto idle_since = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    TaskHandlePtr task;
    std::vector<std::jthread> retired;  // earlier retirees, joined outside mu_
    {
      std::unique_lock lock(mu_);
      // The time-out only bounds each wait; a submit or a stop request wakes the worker at once.
      cv_.wait_for(lock, stop, wait_step, [this] { return !queue_.empty(); });
      if (queue_.empty()) {
        if (std::chrono::steady_clock::now() - idle_since < retire_idle_after_) continue;
        retired.swap(retired_);
        // This worker's own thread goes to retired_ for someone else to join; its loop ends here
        // and never takes mu_ again.
        if (retire_self_locked()) {
          lock.unlock();
          for (auto& w : retired) w.join();
          return;
        }
        // Not retiring: the threads taken out are joined below; idle time counts on.
        lock.unlock();
        for (auto& w : retired) w.join();
        continue;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    task->run();
    std::lock_guard lock(mu_);
    --busy_;
    idle_since = std::chrono::steady_clock::now();
  }
}

WorkerPool& channel_worker_pool() {
  static NoDestructor<WorkerPool> pool(kChannelWorkerThreads, 0, kChannelMaxWorkerThreads);
  return *pool;
}

}  // namespace kiv
