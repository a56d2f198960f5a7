/*
 * Implements steering, with one instruction queue per run and a process-wide registry that maps a
 * session key to the set of inboxes filed under it. Each SteerInbox guards its queue and accepting
 * flag with its own mutex, and the registry guards its map with another. SteerRegistry::submit
 * copies the key's set under the registry lock and calls the inbox only after releasing it, so the
 * two locks are never held together.
 */
#include "agent/protocol/steer_registry.h"

#include <algorithm>

#include "common/no_destructor.h"
#include "common/utf8.h"

namespace kiv {
std::string_view to_string(SteerStatus status) {
  switch (status) {
    case SteerStatus::ACCEPTED:
      return "accepted";
    case SteerStatus::INACTIVE:
      return "inactive";
    case SteerStatus::AMBIGUOUS:
      return "ambiguous";
    case SteerStatus::INVALID:
      return "invalid";
    case SteerStatus::FULL:
      return "full";
    case SteerStatus::CLOSING:
      return "closing";
  }
  // Reached only for a value outside the named enumerators.
  return "invalid";
}

// SteerInbox(0, 0) therefore holds one pending instruction of at most one code point.
SteerInbox::SteerInbox(size_t max_pending, size_t max_chars)
    : max_pending_(std::max<size_t>(1, max_pending)), max_chars_(std::max<size_t>(1, max_chars)) {}

SteerResult SteerInbox::submit(std::string_view instruction) {
  std::string_view text = utf8::strip_space(instruction);
  // Checked before locking; the limit counts code points, and the trimmed text, not the original,
  // is what gets queued.
  if (text.empty() || utf8::length(text) > max_chars_) return {SteerStatus::INVALID};
  std::lock_guard<std::mutex> lock(mu_);
  if (!accepting_) return {SteerStatus::CLOSING};
  if (pending_.size() >= max_pending_) return {SteerStatus::FULL};
  pending_.emplace_back(text);
  return {SteerStatus::ACCEPTED};
}

// Moves every entry out and clears under one lock, so an instruction submitted meanwhile lands
// either in this result or in the next drain.
std::vector<std::string> SteerInbox::drain() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(pending_.begin()),
                               std::make_move_iterator(pending_.end()));
  pending_.clear();
  return out;
}

bool SteerInbox::has_pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !pending_.empty();
}

// The test and the close share one lock, so no submit can slip between them: it was either queued
// before (false) or is refused with CLOSING.
bool SteerInbox::close_if_empty() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_.empty()) return false;
  accepting_ = false;
  return true;
}

void SteerInbox::close() {
  std::lock_guard<std::mutex> lock(mu_);
  accepting_ = false;
}

bool SteerInbox::accepting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepting_;
}

SteerInboxPtr SteerRegistry::register_inbox(const std::string& key, SteerInboxPtr inbox) {
  if (!inbox) inbox = std::make_shared<SteerInbox>();
  // Unfiled, so a registry submit for an empty key finds no inbox and answers INACTIVE.
  if (key.empty()) return inbox;
  std::lock_guard<std::mutex> lock(mu_);
  inboxes_[key].insert(inbox);
  return inbox;
}

void SteerRegistry::unregister(const std::string& key, const SteerInboxPtr& inbox) {
  if (key.empty() || !inbox) return;
  // Closed before leaving the map, outside the registry lock; a submitter holding a snapshot then
  // gets CLOSING.
  inbox->close();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = inboxes_.find(key);
  if (it == inboxes_.end()) return;
  it->second.erase(inbox);
  // Drops the key once its set is empty, so the map does not keep dead keys.
  if (it->second.empty()) inboxes_.erase(it);
}

SteerResult SteerRegistry::submit(const std::string& key, std::string_view instruction) {
  if (utf8::strip_space(instruction).empty()) return {SteerStatus::INVALID};
  std::vector<SteerInboxPtr> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = inboxes_.find(key);
    if (it != inboxes_.end()) snapshot.assign(it->second.begin(), it->second.end());
  }
  if (snapshot.empty()) return {SteerStatus::INACTIVE};
  // Several inboxes under one key are refused rather than guessed between.
  if (snapshot.size() > 1) return {SteerStatus::AMBIGUOUS};
  return snapshot.front()->submit(instruction);
}

SteerRegistry& get_steer_registry() {
  static NoDestructor<SteerRegistry> registry;
  return *registry;
}

}  // namespace kiv
