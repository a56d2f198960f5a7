#include "agent/memory/service/knowledge_reindex.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/runtime_identity.h"

namespace kiv::memory {
namespace {

struct KnowledgeReindexEntry {
  std::set<std::string> pending;
  bool force = false;
  bool running = false;
  std::shared_ptr<KnowledgeService::ManagerSource> source;
  std::shared_future<void> done;
  std::thread worker;  // joined before the next one starts, or by a wait
};

struct KnowledgeReindexTable {
  std::mutex mu;
  std::map<std::string, KnowledgeReindexEntry> entries;
};

// Never destroyed: a worker may still run while the process ends.
KnowledgeReindexTable& knowledge_reindex_table() {
  static NoDestructor<KnowledgeReindexTable> table;
  return *table;
}

void knowledge_reindex_loop(const std::string& key, std::promise<void> finished) {
  pthread_setname_np(pthread_self(), "knowledge-reind");
  auto& table = knowledge_reindex_table();
  while (true) {
    std::vector<std::string> paths;
    bool force = false;
    std::shared_ptr<KnowledgeService::ManagerSource> source;
    {
      std::lock_guard lock(table.mu);
      auto& entry = table.entries[key];
      if (entry.pending.empty() && !entry.force) {
        // The last step under the lock: whoever queues next starts a new worker. The manager is
        // let go with the worker.
        entry.running = false;
        entry.source.reset();
        break;
      }
      paths.assign(entry.pending.begin(), entry.pending.end());
      entry.pending.clear();
      force = entry.force;
      entry.force = false;
      source = entry.source;
    }
    try {
      reindex_knowledge_now(*source, paths, force);
    } catch (const std::exception& e) {
      LOG_WARNING("[KnowledgeService] Index sync failed, search will catch up on the next one: {}",
                  e.what());
    } catch (...) {
      LOG_WARNING("[KnowledgeService] Index sync failed, search will catch up on the next one");
    }
  }
  finished.set_value();
}

}  // namespace

void queue_knowledge_reindex(const std::string& root_key,
                             std::shared_ptr<KnowledgeService::ManagerSource> source,
                             std::vector<std::string> old_paths, bool force) {
  if (old_paths.empty() && !force) return;
  auto& table = knowledge_reindex_table();
  std::thread ended;
  {
    std::lock_guard lock(table.mu);
    auto& entry = table.entries[root_key];
    entry.pending.insert(old_paths.begin(), old_paths.end());
    entry.force = entry.force || force;
    // A running worker keeps the manager of the service that started it.
    if (entry.running) return;
    entry.source = std::move(source);
    ended = std::move(entry.worker);
    std::promise<void> finished;
    entry.done = finished.get_future().share();
    try {
      entry.worker = std::thread(wrap([key = root_key, finished = std::move(finished)]() mutable {
        knowledge_reindex_loop(key, std::move(finished));
      }));
      entry.running = true;
    } catch (const std::exception& e) {
      // The queued work stays for the next caller.
      entry.done = {};
      LOG_WARNING("[KnowledgeService] Cannot start knowledge-reindex: {}", e.what());
    }
  }
  // A previous worker has left its loop; its join returns at once.
  if (ended.joinable()) ended.join();
}

bool wait_for_knowledge_reindex(std::optional<double> timeout_seconds) {
  auto& table = knowledge_reindex_table();
  std::vector<std::shared_future<void>> running;
  {
    std::lock_guard lock(table.mu);
    for (auto& [key, entry] : table.entries)
      if (entry.done.valid()) running.push_back(entry.done);
  }
  bool all = true;
  for (auto& done : running) {
    if (!timeout_seconds) {
      done.wait();
    } else if (done.wait_for(std::chrono::duration<double>(*timeout_seconds)) !=
               std::future_status::ready) {
      all = false;
    }
  }
  // Workers that ended are joined here rather than left for the next queue.
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(table.mu);
    for (auto& [key, entry] : table.entries)
      if (!entry.running && entry.worker.joinable()) ended.push_back(std::move(entry.worker));
  }
  for (auto& worker : ended) worker.join();
  return all;
}

}  // namespace kiv::memory
