// IdleIndex: keys kept in the order of their last use, oldest first, so that expiring the ones
// idle for longer than a time-to-live looks only at the entries that go (plus one), rather than at
// every entry. Each use costs constant time: a used key moves to the newest end.
//
// The owner keeps the key's Handle beside its own record (a map entry) and gives it back on use
// and removal. Times passed to add() and touch() must not go backwards (a monotonic clock), which
// keeps the order by last use equal to the order by time.
//
// Not thread-safe: the owner's lock guards it together with the records it indexes.
#pragma once

#include <list>
#include <utility>

#include "common/clock.h"

namespace kiv::web {

template <typename Key>
class IdleIndex {
  struct Slot {
    Key key;
    Clock::TimePoint last_used;
  };

 public:
  using Handle = typename std::list<Slot>::iterator;

  // Enters `key` as the newest, last used at `at`.
  Handle add(Key key, Clock::TimePoint at) {
    slots_.push_back(Slot{std::move(key), at});
    return std::prev(slots_.end());
  }
  // Marks the key used at `at`: it becomes the newest.
  void touch(Handle handle, Clock::TimePoint at) {
    handle->last_used = at;
    slots_.splice(slots_.end(), slots_, handle);
  }
  void remove(Handle handle) { slots_.erase(handle); }

  // Removes, oldest first, every key whose last use is at least `ttl` before `at`, and calls
  // `drop(key)` for each after it left the index (so `drop` must not remove its handle).
  template <typename Drop>
  void expire(Clock::TimePoint at, Clock::Duration ttl, Drop&& drop) {
    while (!slots_.empty() && at - slots_.front().last_used >= ttl) {
      Key key = std::move(slots_.front().key);
      slots_.pop_front();
      drop(key);
    }
  }

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }

 private:
  std::list<Slot> slots_;  // oldest use first
};

}  // namespace kiv::web
