// The process-wide registry through which any thread reaches the cancel event of an in-flight
// agent request.
//
// A run registers its cancel event under its request key (the scoped request id, else the scoped
// session key) and groups it under its scoped session key, so that "/cancel", the console's stop
// button or a deleted conversation can stop one request or every request of a conversation.
// Keys are opaque texts; empty keys never fail (they answer false, 0, nothing or an unregistered
// event).
//
// Thread-safety: safe for concurrent use. One lock guards the two maps and is held only for map
// updates; events are set after it is released.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel_event.h"

namespace kiv {

class CancelTokenRegistry {
 public:
  CancelTokenRegistry() = default;
  CancelTokenRegistry(const CancelTokenRegistry&) = delete;
  CancelTokenRegistry& operator=(const CancelTokenRegistry&) = delete;

  // The event registered under `key`, created and filed (grouped under `session_key` when it is
  // non-empty) on first registration. A second registration answers the same event and keeps the
  // first session key. An empty key answers a fresh event that no cancel call can reach.
  CancelEventPtr register_request(const std::string& key, const std::string& session_key = "");
  // One turn's own event: filed under `key` when that key is free, else under "<key>#<n>" with
  // the first free n >= 2, so that two turns of one conversation never share (and never
  // unregister) each other's event; grouped under `session_key` either way. Answers the key used
  // and the event. An empty key answers ("", a fresh unregistered event).
  std::pair<std::string, CancelEventPtr> register_turn(const std::string& key,
                                                       const std::string& session_key = "");
  // The registered event, or null (also for an empty key).
  CancelEventPtr get_event(const std::string& key) const;
  // Sets the event of `key`; false for an empty or unregistered key.
  bool cancel_request(const std::string& key);
  // Sets every event grouped under `session_key`; answers how many (0 for an empty key).
  int cancel_session(const std::string& session_key);
  // Removes the entry and its place in the session index; harmless when repeated.
  void unregister(const std::string& key);

 private:
  struct Entry {
    CancelEventPtr event;
    std::string session_key;  // empty: not grouped
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::set<std::string>> by_session_;
};

// The one process-wide registry, created on first use and never destroyed.
CancelTokenRegistry& get_cancel_registry();

}  // namespace kiv
