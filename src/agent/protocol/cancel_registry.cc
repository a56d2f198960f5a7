/*
 * Keeps two maps in step under mu_: entries_ maps a request key to its event and session key, and
 * by_session_ maps a session key to the set of request keys filed under it. register_request and
 * register_turn add to both maps, and unregister removes from both. cancel_session copies the
 * group's events while it holds the lock, then sets them after the lock is released.
 */
#include "agent/protocol/cancel_registry.h"

#include <memory>
#include <mutex>

#include "common/no_destructor.h"

namespace kiv {

CancelEventPtr CancelTokenRegistry::register_request(const std::string& key,
                                                     const std::string& session_key) {
  // An empty key is never filed, so only the caller's pointer can reach this event.
  if (key.empty()) return std::make_shared<CancelEvent>();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  // A repeated registration returns the existing event and ignores the new session_key.
  if (it != entries_.end()) return it->second.event;
  Entry entry{std::make_shared<CancelEvent>(), session_key};
  if (!session_key.empty()) by_session_[session_key].insert(key);
  auto event = entry.event;
  entries_.emplace(key, std::move(entry));
  return event;
}

std::pair<std::string, CancelEventPtr> CancelTokenRegistry::register_turn(
    const std::string& key, const std::string& session_key) {
  if (key.empty()) return {"", std::make_shared<CancelEvent>()};
  std::lock_guard<std::mutex> lock(mu_);
  std::string filed = key;
  // Example: with "s" and "s#2" taken, the first pass makes "s#2" and the second makes "s#3",
  // which is free, so the turn is filed as "s#3".
  for (int n = 2; entries_.count(filed) > 0; ++n) filed = key + "#" + std::to_string(n);
  Entry entry{std::make_shared<CancelEvent>(), session_key};
  if (!session_key.empty()) by_session_[session_key].insert(filed);
  auto event = entry.event;
  entries_.emplace(filed, std::move(entry));
  return {filed, event};
}

CancelEventPtr CancelTokenRegistry::get_event(const std::string& key) const {
  if (key.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.event;
}

bool CancelTokenRegistry::cancel_request(const std::string& key) {
  CancelEventPtr event = get_event(key);
  if (!event) return false;
  event->set();
  return true;
}

int CancelTokenRegistry::cancel_session(const std::string& session_key) {
  if (session_key.empty()) return 0;
  std::vector<CancelEventPtr> events;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_session_.find(session_key);
    if (it == by_session_.end()) return 0;
    for (const std::string& key : it->second) {
      auto entry = entries_.find(key);
      if (entry != entries_.end()) events.push_back(entry->second.event);
    }
  }
  // The events are set only after the lock scope ends, so mu_ is not held while waiters are woken.
  for (const auto& event : events) event->set();
  return static_cast<int>(events.size());
}

void CancelTokenRegistry::unregister(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // session_key refers into the entry itself, so the group is cleaned before entries_.erase(it);
  // erasing first would leave the reference dangling.
  const std::string& session_key = it->second.session_key;
  if (!session_key.empty()) {
    auto group = by_session_.find(session_key);
    if (group != by_session_.end()) {
      group->second.erase(key);
      // An emptied group is dropped, so by_session_ keeps only sessions that still have registered
      // keys.
      if (group->second.empty()) by_session_.erase(group);
    }
  }
  entries_.erase(it);
}

CancelTokenRegistry& get_cancel_registry() {
  // A function-local static is initialised once on the first call, even when several threads make
  // that call at the same time.
  static NoDestructor<CancelTokenRegistry> registry;
  return *registry;
}

}  // namespace kiv
