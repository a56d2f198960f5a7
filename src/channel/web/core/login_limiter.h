// Throttling of password guesses, per client and per protected thing.
//
// A scope names what a password protects (the console's sign-in, one guest profile); a client is
// the text of the client address (or of its network, as the caller keys it). Each (scope, client)
// pair is throttled on its own, with exponential back-off: a client may fail a few times within a
// window; the failure that reaches the limit locks it out for a while; once it has been locked,
// every further failure locks it again for twice as long as the time before (up to a cap), until
// it stays quiet for a day after its last lock ended, or gets the password right. There is no lock
// of a whole scope: failures from other addresses never lock out the rightful user's address, so
// an attacker cannot shut the owner out by spreading guesses over a few addresses.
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
  static constexpr int CLIENT_WINDOW_SECONDS = 600;
  // The first lock; each later one lasts twice the one before, at most MAX_LOCK_SECONDS.
  static constexpr int CLIENT_LOCK_SECONDS = 600;
  static constexpr int MAX_LOCK_SECONDS = 86400;
  // How long after its last lock ended a client must stay quiet before it starts afresh.
  static constexpr int BACK_OFF_MEMORY_SECONDS = 86400;

  // `clock` is borrowed and must outlive the limiter.
  explicit LoginLimiter(const Clock& clock = system_clock());
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // Whole seconds (rounded up) until `client` may try a password on `scope` again; 0 when it may
  // try now.
  int64_t locked_for(std::string_view scope, std::string_view client) const;
  // Records one wrong password; may lock the client.
  void failed(std::string_view scope, std::string_view client);
  // Forgets the client's failures, locks and back-off on the scope.
  void succeeded(std::string_view scope, std::string_view client);
  // Forgets every record of the scope's clients.
  void reset(std::string_view scope);

  // The number of (scope, client) records held, for tests of the clean-up of stale records.
  size_t client_records_for_test() const;

 private:
  using TimePoint = Clock::TimePoint;
  struct Record {
    std::deque<TimePoint> failures;  // inside the window, oldest first; empty once locked
    TimePoint locked_until{};        // meaningful only when `locks` > 0
    int locks = 0;                   // locks since the client last started afresh
  };
  using PairKey = std::pair<std::string, std::string>;
  static constexpr size_t kFirstSweepAt = 4096;

  // Whether the record holds nothing any more at `now`: no failure inside the window, and no
  // lock running or remembered.
  static bool is_stale(const Record& record, TimePoint now);
  // Drops stale pair records, so that a stream of one-off addresses cannot grow the map without
  // bound.
  void sweep_stale_locked(TimePoint now);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<PairKey, Record> clients_;
  size_t next_sweep_at_ = kFirstSweepAt;
};

}  // namespace kiv::web
