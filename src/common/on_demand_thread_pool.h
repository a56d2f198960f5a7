// OnDemandThreadPool: threads for blocking tasks, started as tasks come and kept for the next ones.
//
// A submitted task starts at once, on an idle thread or on a new one: it never waits for another
// task, so the pool grows to the number of tasks running at a time (tasks that block for long,
// such as tool calls or streamed model calls, cannot starve each other). A thread idle for the
// pool's idle lifetime ends; the next submit joins it.
//
// Safe for concurrent use. The destructor waits for running and queued tasks to finish and joins
// every thread; process-wide pools are held in NoDestructor instead, since their tasks may still
// run while the process exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv {

class OnDemandThreadPool {
 public:
  // Threads are named "<name><number>" (cut to the 15 characters a thread name holds). A task
  // that throws is logged as "<task_label> failed: <what>".
  OnDemandThreadPool(std::string name, std::string task_label,
                     std::chrono::milliseconds idle_lifetime);
  ~OnDemandThreadPool();
  OnDemandThreadPool(const OnDemandThreadPool&) = delete;
  OnDemandThreadPool& operator=(const OnDemandThreadPool&) = delete;

  // Runs `task` on a pool thread. A task should catch its own failures; one that escapes is
  // logged. Throws std::system_error when no thread can be started (the task is then dropped).
  void submit(std::function<void()> task);

  // Waits until no task is queued or running; false after `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Worker {
    std::jthread thread;
    bool exited = false;  // guarded by mu_
  };

  void reap_locked();
  void loop(Worker* self, uint64_t number);

  const std::string name_;
  const std::string task_label_;
  const std::chrono::milliseconds idle_lifetime_;
  std::mutex mu_;
  std::condition_variable cv_;  // a task queued, a task done, stopping
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t starting_ = 0;
  size_t running_ = 0;
  uint64_t spawned_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace kiv
