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
#include "channel/web/core/idle_index.h"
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
    std::list<const std::string*>::iterator order;
    // Where a request without a log waits to expire (unset for a streamed one).
    std::optional<IdleIndex<std::string>::Handle> idle;
    // The streamed run's event state; it expires once the run (every holder of its event
    // callback) is gone.
    std::weak_ptr<StreamRun> run;
  };
  struct PollQueue {
    std::deque<std::string> items;  // JSON texts of poll items, oldest first
    IdleIndex<std::string>::Handle idle;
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
    if (it->second.idle) idle_requests.remove(*it->second.idle);
    order.erase(it->second.order);
    requests.erase(it);
  }
  // Expires what nobody used for kIdleEntryTtl: requests without a log and poll queues. Only the
  // entries that expire are looked at (the indexes keep them by last use).
  void prune_locked(Clock::TimePoint at) {
    idle_requests.expire(at, kIdleEntryTtl, [&](const std::string& request_id) {
      auto it = requests.find(request_id);
      if (it == requests.end()) return;
      order.erase(it->second.order);
      requests.erase(it);
    });
    idle_queues.expire(at, kIdleEntryTtl, [&](const std::string& key) { queues.erase(key); });
  }
  void enter_locked(const std::string& request_id, std::string session_id,
                    std::optional<std::string> agent_id, bool streamed) {
    const auto at = now();
    prune_locked(at);
    erase_locked(request_id);
    auto slot = requests.try_emplace(request_id).first;
    order.push_back(&slot->first);
    RequestEntry entry{std::move(session_id),  std::move(agent_id), streamed,
                       std::prev(order.end()), std::nullopt,        {}};
    if (!streamed) entry.idle = idle_requests.add(request_id, at);
    slot->second = std::move(entry);
  }
  // Marks the request used now (a reply went to it).
  void touch_request_locked(RequestEntry& entry) {
    if (entry.idle) idle_requests.touch(*entry.idle, now());
  }
  // The poll queue of `key`, made when missing, marked used now.
  PollQueue& queue_locked(const std::string& key) {
    const auto at = now();
    auto [it, made] = queues.try_emplace(key);
    if (made)
      it->second.idle = idle_queues.add(key, at);
    else
      idle_queues.touch(it->second.idle, at);
    return it->second;
  }
  void touch_queue_locked(PollQueue& queue) { idle_queues.touch(queue.idle, now()); }
  bool drop_queue_locked(const std::string& key) {
    auto it = queues.find(key);
    if (it == queues.end()) return false;
    idle_queues.remove(it->second.idle);
    queues.erase(it);
    return true;
  }

  mutable std::mutex mu;
  // The keys of `requests` in insertion order (a map's keys keep their address).
  std::list<const std::string*> order;
  std::map<std::string, RequestEntry> requests;
  std::map<std::string, PollQueue> queues;
  IdleIndex<std::string> idle_requests;  // the requests without a log, by last use
  IdleIndex<std::string> idle_queues;    // the keys of `queues`, by last use
  std::atomic<uint64_t> msg_id_counter{0};
  SseEventLogs logs;  // last: destroyed (janitor joined) before the maps its callback touches
};

}  // namespace kiv::web
