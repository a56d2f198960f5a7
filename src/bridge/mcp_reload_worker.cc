#include "bridge/mcp_reload_worker.h"

#include <chrono>

#include "common/log.h"

namespace kiv {

McpReloadWorker::~McpReloadWorker() {
  thread_.request_stop();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool McpReloadWorker::schedule(const void* key, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!pending_.insert(key).second) return false;
    queue_.emplace_back(key, std::move(job));
    if (!thread_.joinable())
      thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }
  changed_.notify_all();
  return true;
}

bool McpReloadWorker::run_here(const void* key, const std::function<void()>& job) {
  {
    std::lock_guard lock(mu_);
    if (!pending_.insert(key).second) return false;
  }
  try {
    job();
  } catch (...) {
    LOG_WARNING("[AgentBridge] MCP hot-reload failed (non-fatal)");
  }
  {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  }
  changed_.notify_all();
  return true;
}

void McpReloadWorker::drain() {
  std::unique_lock lock(mu_);
  while (!changed_.wait_for(lock, std::chrono::seconds(1), [&] { return pending_.empty(); })) {
  }
}

void McpReloadWorker::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // A stop still runs what was asked before it: every reload asked for ends, as a joined thread
    // per reload did.
    changed_.wait_for(lock, stop, std::chrono::seconds(60), [&] { return !queue_.empty(); });
    if (queue_.empty()) {
      if (stop.stop_requested()) return;
      continue;
    }
    auto [key, job] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      LOG_WARNING("[AgentBridge] MCP hot-reload failed (non-fatal)");
    }
    // The job (and the runtime it holds) goes before the runtime may be asked for again.
    job = nullptr;
    lock.lock();
    pending_.erase(key);
    changed_.notify_all();
  }
}

}  // namespace kiv
