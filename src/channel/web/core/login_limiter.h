// Throttling of password guesses, per client and per protected thing.
//
// A scope names what a password protects (the console's sign-in, one guest profile); a client is
// the text of the client address. Wrong passwords are counted in two sliding windows: one per
// (scope, client) pair, which locks that client out for a while after a few failures, and one per
// scope, which locks every client of the scope after many failures from anywhere, so that
// changing addresses buys an attacker only a bounded number of guesses per hour.
//
// Calling order on a password form: `locked_for` first (a positive answer refuses the attempt
// before the password is looked at), then the check, then `failed` or `succeeded`; after the
// password itself changes, `reset` of its scope.
//
// The counters live in memory only: a restart forgets every window and lock. Times come from the
// monotonic side of the injected clock, so a wall-clock jump neither lifts nor extends a lock.
// Safe for concurrent use (one mutex per instance, never held across anything but the maps).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"

namespace kiv::web {

class LoginLimiter {
 public:
  static constexpr int MAX_FAILURES_PER_CLIENT = 5;
  static constexpr int CLIENT_LOCK_SECONDS = 600;  // also the client window
  static constexpr int MAX_FAILURES_PER_PROFILE = 30;
  static constexpr int PROFILE_WINDOW_SECONDS = 3600;
  static constexpr int PROFILE_LOCK_SECONDS = 900;

  // `clock` is borrowed and must outlive the limiter.
  explicit LoginLimiter(const Clock& clock = system_clock());
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // Whole seconds (rounded up) until `client` may try a password on `scope` again: the later of
  // the client's and the scope's lock. 0 when it may try now.
  int64_t locked_for(std::string_view scope, std::string_view client) const;
  // Records one wrong password; may lock the client, the scope or both.
  void failed(std::string_view scope, std::string_view client);
  // Forgets the client's failures and lock on the scope; the scope's own window keeps counting
  // and a scope lock stays.
  void succeeded(std::string_view scope, std::string_view client);
  // Forgets every record and lock of the scope and of all its clients.
  void reset(std::string_view scope);

  // The number of (scope, client) records held, for tests of the clean-up of stale records.
  size_t client_records_for_test() const;

 private:
  using TimePoint = Clock::TimePoint;
  struct Record {
    std::deque<TimePoint> failures;  // oldest first
    TimePoint locked_until{};        // meaningful only when `locked`
    bool locked = false;
  };
  using PairKey = std::pair<std::string, std::string>;
  static constexpr size_t kFirstSweepAt = 4096;

  // Drops pair records that hold nothing any more (no failure inside the window, no running
  // lock), so that a stream of one-off addresses cannot grow the map without bound.
  void sweep_stale_locked(TimePoint now);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<PairKey, Record> clients_;
  size_t next_sweep_at_ = kFirstSweepAt;
  std::map<std::string, Record, std::less<>> scopes_;
};

}  // namespace kiv::web
