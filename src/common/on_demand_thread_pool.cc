/*
 * Keeps a queue of tasks under one mutex and starts a new worker thread whenever queued tasks
 * outnumber idle plus starting workers. Each worker waits on the shared condition variable, runs a
 * task with the lock released, and ends after idling for the idle lifetime. An ended worker marks
 * itself exited so the next submit joins and drops it. The destructor sets stopping and joins
 * every worker.
 */
#include "common/on_demand_thread_pool.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "common/log.h"

namespace kiv {

OnDemandThreadPool::OnDemandThreadPool(std::string name, std::string task_label,
                                       std::chrono::milliseconds idle_lifetime)
    : name_(std::move(name)), task_label_(std::move(task_label)), idle_lifetime_(idle_lifetime) {}

OnDemandThreadPool::~OnDemandThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Workers finish the queue before they end; the vector no longer changes once stopping.
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void OnDemandThreadPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  reap_locked();
  queue_.push_back(std::move(task));
  // Starting workers count as takers: with 1 idle, 0 starting and 3 queued tasks, two threads are
  // started so each queued task has its own.
  while (idle_ + starting_ < queue_.size()) {
    try {
      auto worker = std::make_unique<Worker>();
      Worker* raw = worker.get();
      const uint64_t number = ++spawned_;
      worker->thread = std::jthread([this, raw, number] { loop(raw, number); });
      ++starting_;
      workers_.push_back(std::move(worker));
    } catch (...) {
      // Only this task is dropped; threads already started by this loop stay and take other tasks
      // as usual.
      queue_.pop_back();  // no thread will take it
      throw;
    }
  }
  cv_.notify_all();
}

bool OnDemandThreadPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && running_ == 0; });
}

void OnDemandThreadPool::reap_locked() {
  // An exited worker holds no lock any more: joining it returns at once.
  std::erase_if(workers_, [](const std::unique_ptr<Worker>& worker) {
    if (!worker->exited) return false;
    if (worker->thread.joinable()) worker->thread.join();
    return true;
  });
}

void OnDemandThreadPool::loop(Worker* self, uint64_t number) {
  std::string thread_name = name_ + std::to_string(number);
  if (thread_name.size() > 15) thread_name.resize(15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  std::unique_lock lock(mu_);
  --starting_;
  while (true) {
    ++idle_;
    const bool got =
        cv_.wait_for(lock, idle_lifetime_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    // A time-out, or a stopping wake with an empty queue, ends the thread; while stopping with
    // tasks left it keeps taking them, so the destructor's joins drain the queue first.
    if (!got || queue_.empty()) {
      self->exited = true;
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      LOG_ERROR("{} failed: {}", task_label_, e.what());
    } catch (...) {
      LOG_ERROR("{} failed", task_label_);
    }
    // The task and its captures are destroyed before the lock is taken again, so their destructors
    // never run under the pool's lock.
    task = nullptr;
    lock.lock();
    --running_;
    cv_.notify_all();
  }
}

}  // namespace kiv
