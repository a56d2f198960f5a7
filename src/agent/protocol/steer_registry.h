// Steering: redirecting an agent run while it works ("/steer <instruction>").
//
// Each active run owns one SteerInbox, filed in the process-wide SteerRegistry under the run's
// scoped session key. A submitter reaches the inbox through the registry; the run drains it at
// its turn points and, before finishing, closes it with close_if_empty(), so an instruction is
// either ACCEPTED (and will be applied) or refused with CLOSING: an accepted instruction is never
// lost. Steering never starts a run.
//
// Thread-safety: SteerInbox and SteerRegistry are safe for concurrent use; each has one lock held
// only for its own small state.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class SteerStatus { ACCEPTED, INACTIVE, AMBIGUOUS, INVALID, FULL, CLOSING };

// "accepted", "inactive", "ambiguous", "invalid", "full", "closing".
std::string_view to_string(SteerStatus status);

struct SteerResult {
  SteerStatus status = SteerStatus::INACTIVE;
  bool accepted() const { return status == SteerStatus::ACCEPTED; }
};

class SteerInbox {
 public:
  static constexpr size_t kDefaultMaxPending = 16;
  static constexpr size_t kDefaultMaxChars = 8000;

  // Both limits are raised to at least 1.
  explicit SteerInbox(size_t max_pending = kDefaultMaxPending, size_t max_chars = kDefaultMaxChars);
  SteerInbox(const SteerInbox&) = delete;
  SteerInbox& operator=(const SteerInbox&) = delete;

  // Queues the trimmed instruction. INVALID when it is empty or longer than max_chars code
  // points (whatever the inbox's state); CLOSING once the inbox stopped accepting; FULL when
  // max_pending instructions wait; else ACCEPTED.
  SteerResult submit(std::string_view instruction);
  // Takes every pending instruction, oldest first.
  std::vector<std::string> drain();
  bool has_pending() const;
  // Atomically stops accepting when nothing is pending (answers true); answers false, still
  // accepting, when something is pending.
  bool close_if_empty();
  // Stops accepting; pending instructions stay and can still be drained.
  void close();
  bool accepting() const;

  size_t max_pending() const { return max_pending_; }
  size_t max_chars() const { return max_chars_; }

 private:
  const size_t max_pending_;
  const size_t max_chars_;
  mutable std::mutex mu_;
  std::deque<std::string> pending_;
  bool accepting_ = true;
};

using SteerInboxPtr = std::shared_ptr<SteerInbox>;

class SteerRegistry {
 public:
  SteerRegistry() = default;
  SteerRegistry(const SteerRegistry&) = delete;
  SteerRegistry& operator=(const SteerRegistry&) = delete;

  // Files `inbox` (a new default inbox when null) under `key` and answers it; an empty key
  // answers the inbox without filing it.
  SteerInboxPtr register_inbox(const std::string& key, SteerInboxPtr inbox = nullptr);
  // Closes the inbox, then removes it from the key's set. Nothing for an empty key or no inbox.
  void unregister(const std::string& key, const SteerInboxPtr& inbox);
  // INVALID for a blank instruction; else INACTIVE without an inbox, AMBIGUOUS with more than
  // one, or the one inbox's answer.
  SteerResult submit(const std::string& key, std::string_view instruction);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<SteerInboxPtr>> inboxes_;
};

// The one process-wide registry, created on first use and never destroyed.
SteerRegistry& get_steer_registry();

}  // namespace kiv
