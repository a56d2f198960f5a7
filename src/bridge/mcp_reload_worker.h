// McpReloadWorker: the one thread on which an AgentBridge reloads the MCP servers and brings its
// runtimes' tools up to date after their turns, instead of a thread per turn.
//
// A reload asked for a runtime whose reload is already queued or running is dropped: two would
// both add a newly published tool. Jobs run one at a time, in the order asked.
//
// Thread-safety: schedule() and drain() are safe for concurrent use. The destructor runs the jobs
// still queued, then stops and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

namespace kiv {

class McpReloadWorker {
 public:
  McpReloadWorker() = default;
  McpReloadWorker(const McpReloadWorker&) = delete;
  McpReloadWorker& operator=(const McpReloadWorker&) = delete;
  ~McpReloadWorker();

  // Queues `job` for the runtime `key` unless that runtime's reload is queued or running; false
  // when dropped. The thread starts with the first job. `job` must not throw.
  bool schedule(const void* key, std::function<void()> job);
  // Runs `job` for the runtime `key` on the calling thread, under the same rule: dropped (false)
  // while that runtime's reload is queued or running, and counted as running meanwhile. For a job
  // too small to be worth waking the thread for. `job` must not throw.
  bool run_here(const void* key, const std::function<void()>& job);
  // Waits until no job is queued or running (the jobs asked so far have ended).
  void drain();

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any changed_;  // a job was queued, one ended, or stop was asked
  std::deque<std::pair<const void*, std::function<void()>>> queue_;
  std::set<const void*> pending_;  // queued or running
  std::jthread thread_;            // last: stopped and joined before the members it uses go
};

}  // namespace kiv
