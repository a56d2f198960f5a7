#include "channel/web/core/login_limiter.h"

#include <algorithm>

namespace kiv::web {

namespace {

using std::chrono::seconds;

// Drops the failures older than `window`, counts one at `now`, and locks the record for `lock`
// once `max_failures` remain (starting a fresh window).
template <typename Record, typename TimePoint>
void count_failure(Record& record, TimePoint now, seconds window, int max_failures, seconds lock) {
  auto& failures = record.failures;
  while (!failures.empty() && now - failures.front() > window) failures.pop_front();
  failures.push_back(now);
  if (static_cast<int>(failures.size()) >= max_failures) {
    record.locked = true;
    record.locked_until = now + lock;
    failures.clear();
  }
}

}  // namespace

LoginLimiter::LoginLimiter(const Clock& clock) : clock_(clock) {}

int64_t LoginLimiter::locked_for(std::string_view scope, std::string_view client) const {
  const TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  bool locked = false;
  TimePoint until{};
  if (auto it = clients_.find(PairKey(scope, client)); it != clients_.end() && it->second.locked) {
    locked = true;
    until = it->second.locked_until;
  }
  if (auto it = scopes_.find(scope); it != scopes_.end() && it->second.locked) {
    until = locked ? std::max(until, it->second.locked_until) : it->second.locked_until;
    locked = true;
  }
  if (!locked || until <= now) return 0;
  // The remaining wait rounded up to whole seconds, with a millisecond of grace: a lock that ends
  // within the next millisecond counts as over.
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
  return (remaining + 999'000'000LL) / 1'000'000'000LL;
}

void LoginLimiter::failed(std::string_view scope, std::string_view client) {
  const TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  count_failure(clients_[PairKey(scope, client)], now, seconds(CLIENT_LOCK_SECONDS),
                MAX_FAILURES_PER_CLIENT, seconds(CLIENT_LOCK_SECONDS));
  auto scope_it = scopes_.find(scope);
  if (scope_it == scopes_.end()) scope_it = scopes_.emplace(std::string(scope), Record{}).first;
  count_failure(scope_it->second, now, seconds(PROFILE_WINDOW_SECONDS), MAX_FAILURES_PER_PROFILE,
                seconds(PROFILE_LOCK_SECONDS));
  if (clients_.size() >= next_sweep_at_) sweep_stale_locked(now);
}

void LoginLimiter::succeeded(std::string_view scope, std::string_view client) {
  std::lock_guard lock(mu_);
  clients_.erase(PairKey(scope, client));
}

void LoginLimiter::reset(std::string_view scope) {
  std::lock_guard lock(mu_);
  scopes_.erase(std::string(scope));
  for (auto it = clients_.begin(); it != clients_.end();) {
    it = it->first.first == scope ? clients_.erase(it) : std::next(it);
  }
}

size_t LoginLimiter::client_records_for_test() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void LoginLimiter::sweep_stale_locked(TimePoint now) {
  const auto window = seconds(CLIENT_LOCK_SECONDS);
  for (auto it = clients_.begin(); it != clients_.end();) {
    const Record& r = it->second;
    const bool lock_running = r.locked && r.locked_until > now;
    const bool window_holds = !r.failures.empty() && now - r.failures.back() <= window;
    it = (lock_running || window_holds) ? std::next(it) : clients_.erase(it);
  }
  // Sweeping again only after the map has doubled keeps the cost per failure constant.
  next_sweep_at_ = std::max(kFirstSweepAt, clients_.size() * 2);
}

}  // namespace kiv::web
