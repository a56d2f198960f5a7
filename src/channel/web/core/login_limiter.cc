#include "channel/web/core/login_limiter.h"

#include <algorithm>

namespace kiv::web {

namespace {

using std::chrono::seconds;

// The length of the lock after `earlier_locks` locks: the first lock doubled for each, capped.
seconds back_off_lock_length(int earlier_locks) {
  int64_t length = LoginLimiter::CLIENT_LOCK_SECONDS;
  for (int i = 0; i < earlier_locks && length < LoginLimiter::MAX_LOCK_SECONDS; ++i) length *= 2;
  return seconds(std::min<int64_t>(length, LoginLimiter::MAX_LOCK_SECONDS));
}

}  // namespace

LoginLimiter::LoginLimiter(const Clock& clock) : clock_(clock) {}

int64_t LoginLimiter::locked_for(std::string_view scope, std::string_view client) const {
  const TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  const auto it = clients_.find(PairKey(scope, client));
  if (it == clients_.end() || it->second.locks == 0 || it->second.locked_until <= now) return 0;
  // The remaining wait rounded up to whole seconds, with a millisecond of grace: a lock that ends
  // within the next millisecond counts as over.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::nanoseconds>(it->second.locked_until - now).count();
  return (remaining + 999'000'000LL) / 1'000'000'000LL;
}

void LoginLimiter::failed(std::string_view scope, std::string_view client) {
  const TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  Record& record = clients_[PairKey(scope, client)];
  if (record.locks > 0 && now - record.locked_until >= seconds(BACK_OFF_MEMORY_SECONDS)) {
    record = Record{};  // quiet long enough: a fresh start
  }
  auto& failures = record.failures;
  if (record.locks == 0) {
    while (!failures.empty() && now - failures.front() > seconds(CLIENT_WINDOW_SECONDS)) {
      failures.pop_front();
    }
    failures.push_back(now);
  }
  // A client that was locked before gets no free attempts: each failure locks it again.
  if (record.locks > 0 || static_cast<int>(failures.size()) >= MAX_FAILURES_PER_CLIENT) {
    record.locked_until = now + back_off_lock_length(record.locks);
    ++record.locks;
    failures.clear();
  }
  if (clients_.size() >= next_sweep_at_) sweep_stale_locked(now);
}

void LoginLimiter::succeeded(std::string_view scope, std::string_view client) {
  std::lock_guard lock(mu_);
  clients_.erase(PairKey(scope, client));
}

void LoginLimiter::reset(std::string_view scope) {
  std::lock_guard lock(mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    it = it->first.first == scope ? clients_.erase(it) : std::next(it);
  }
}

size_t LoginLimiter::client_records_for_test() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

bool LoginLimiter::is_stale(const Record& record, TimePoint now) {
  if (record.locks > 0) return now - record.locked_until >= seconds(BACK_OFF_MEMORY_SECONDS);
  return record.failures.empty() || now - record.failures.back() > seconds(CLIENT_WINDOW_SECONDS);
}

void LoginLimiter::sweep_stale_locked(TimePoint now) {
  std::erase_if(clients_, [now](const auto& entry) { return is_stale(entry.second, now); });
  // Sweeping again only after the map has doubled keeps the cost per failure constant.
  next_sweep_at_ = std::max(kFirstSweepAt, clients_.size() * 2);
}

}  // namespace kiv::web
