// The console channel's chat bookkeeping and the helpers its posting (web_channel_post.cc) and
// its event relay (web_channel_relay.cc) share. Private to the channel's own files.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/agent_bridge.h"
#include "channel/web/core/event_log.h"
#include "channel/web/core/run_event_mapping.h"
#include "channel/web/web_channel.h"

namespace kiv::web {

// The request's working folder: the conversation's project folder, else the agent's workspace.
Result<std::string> workspace_root(const std::string& session_id,
                                   const std::optional<std::string>& agent_id);

// A streamed request's run-event state, shared by the context's callback (tool threads call it,
// hence the mutex) and nothing else. The log is shared with the registry; once the registry drops
// it, it is closed and every event is ignored.
struct StreamRun {
  StreamRun(std::shared_ptr<SseEventLog> log_in, RunEventMapper::Options options)
      : log(std::move(log_in)), mapper(std::move(options)) {}
  std::shared_ptr<SseEventLog> log;
  std::mutex mu;
  RunEventMapper mapper;
};

// The run-event callback of a streamed request: maps each event into the request's log.
AgentEventCallback make_sse_callback(std::shared_ptr<StreamRun> run, Bridge* bridge,
                                     std::string session_id, std::string agent_id);

// The chat bookkeeping. `mu` guards the maps; it is never held while a log's own lock or the
// registry's lock is taken by code that may call back into us (the registry's drop callback runs
// outside its locks and takes `mu`).
struct WebChannel::Chat {
  struct RequestEntry {
    std::string session_id;
    std::optional<std::string> agent_id;  // absent for pushed requests
    bool streamed = false;                // removed with its log, else by age
    Clock::TimePoint last_used;
    std::list<std::string>::iterator order;
    // The streamed run's event state; it expires once the run (every holder of its event
    // callback) is gone.
    std::weak_ptr<StreamRun> run;
  };
  struct PollQueue {
    std::deque<std::string> items;  // JSON texts of poll items, oldest first
    Clock::TimePoint last_used;
  };

  Chat() : logs(system_clock(), [this](const std::string& id) { forget(id); }) {
    logs.start_janitor();
  }

  Clock::TimePoint now() const { return system_clock().now(); }

  void forget(const std::string& request_id) {
    std::lock_guard lock(mu);
    erase_locked(request_id);
  }
  void erase_locked(const std::string& request_id) {
    auto it = requests.find(request_id);
    if (it == requests.end()) return;
    order.erase(it->second.order);
    requests.erase(it);
  }
  // Expires what nobody used for kIdleEntryTtl: requests without a log and poll queues.
  void prune_locked(Clock::TimePoint at) {
    for (auto it = order.begin(); it != order.end();) {
      auto entry = requests.find(*it);
      ++it;
      if (entry != requests.end() && !entry->second.streamed &&
          at - entry->second.last_used >= kIdleEntryTtl)
        erase_locked(entry->first);
    }
    std::erase_if(queues, [&](const auto& q) { return at - q.second.last_used >= kIdleEntryTtl; });
  }
  void enter_locked(const std::string& request_id, std::string session_id,
                    std::optional<std::string> agent_id, bool streamed) {
    const auto at = now();
    prune_locked(at);
    erase_locked(request_id);
    order.push_back(request_id);
    requests[request_id] = RequestEntry{std::move(session_id), std::move(agent_id), streamed, at,
                                        std::prev(order.end())};
  }
  PollQueue& queue_locked(const std::string& key) {
    PollQueue& queue = queues[key];
    queue.last_used = now();
    return queue;
  }

  mutable std::mutex mu;
  std::list<std::string> order;  // request ids in insertion order
  std::map<std::string, RequestEntry> requests;
  std::map<std::string, PollQueue> queues;
  std::atomic<uint64_t> msg_id_counter{0};
  SseEventLogs logs;  // last: destroyed (janitor joined) before the maps its callback touches
};

}  // namespace kiv::web
