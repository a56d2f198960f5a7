// ExpiredDict: a map whose entries expire a fixed time after they were last written or read.
//
// Every store and every read (at, get, contains) restarts the entry's lifetime; keys(), values()
// and items() list the live entries in insertion order without restarting anything. Expired
// entries are invisible to reads, removed when a read finds them, and purged in bulk by a store
// once the purge interval (the smaller of the lifetime and 60 seconds) has passed since the last
// purge, and by every size() call.
//
// Takes no lock of its own: an owner that shares one between threads guards it. The clock is
// borrowed and must outlive the map.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace kiv {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEq = std::equal_to<K>>
class ExpiredDict {
 public:
  using TimePoint = Clock::TimePoint;
  using Duration = Clock::Duration;

  // `expires_in_seconds` may be fractional. The first purge is due one purge interval from now.
  explicit ExpiredDict(double expires_in_seconds, const Clock& clock = system_clock())
      : expires_in_seconds_(expires_in_seconds),
        lifetime_(std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(expires_in_seconds))),
        purge_interval_(std::min<Duration>(lifetime_, std::chrono::seconds(60))),
        clock_(&clock),
        next_purge_(clock.now() + purge_interval_) {}

  ExpiredDict(const ExpiredDict&) = delete;
  ExpiredDict& operator=(const ExpiredDict&) = delete;
  ExpiredDict(ExpiredDict&&) = default;
  ExpiredDict& operator=(ExpiredDict&&) = default;

  double expires_in_seconds() const { return expires_in_seconds_; }

  // Stores the value with a fresh lifetime; a key already present keeps its insertion position.
  void set(const K& key, V value) {
    TimePoint now = clock_->now();
    if (now >= next_purge_) purge(now);
    TimePoint expiry = now + lifetime_;
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expiry = expiry;
      return;
    }
    order_.push_back(Node{key, std::move(value), expiry});
    index_.emplace(key, std::prev(order_.end()));
  }

  // The value of a live entry, restarting its lifetime. A missing key fails with kNotFound and
  // the key as message; an expired one is removed and fails with "expired <key>".
  Result<V> at(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return fail(ErrorCode::kNotFound, key_text(key));
    TimePoint now = clock_->now();
    if (now > it->second->expiry) {
      remove(it);
      return fail(ErrorCode::kNotFound, "expired " + key_text(key));
    }
    it->second->expiry = now + lifetime_;
    return it->second->value;
  }

  // Like at(), answering nullopt (or `def`) instead of failing.
  std::optional<V> get(const K& key) {
    V* v = touch(key);
    if (!v) return std::nullopt;
    return *v;
  }
  V get(const K& key, V def) {
    V* v = touch(key);
    return v ? *v : std::move(def);
  }

  // Membership: true for a live entry (restarting its lifetime); an expired entry is removed.
  bool contains(const K& key) { return touch(key) != nullptr; }

  // Removes the entry and answers its value when it was live. Missing or expired: the default
  // when one is given, else kNotFound with the key as message.
  Result<V> pop(const K& key) {
    auto taken = take(key);
    if (!taken) return fail(ErrorCode::kNotFound, key_text(key));
    return std::move(*taken);
  }
  V pop(const K& key, V def) {
    auto taken = take(key);
    return taken ? std::move(*taken) : std::move(def);
  }

  // Purges, then counts.
  size_t size() {
    purge(clock_->now());
    return order_.size();
  }
  bool empty() { return size() == 0; }

  // Live entries in insertion order; no lifetime is restarted.
  std::vector<K> keys() const {
    std::vector<K> out;
    for_each_live([&](const Node& n) { out.push_back(n.key); });
    return out;
  }
  std::vector<V> values() const {
    std::vector<V> out;
    for_each_live([&](const Node& n) { out.push_back(n.value); });
    return out;
  }
  std::vector<std::pair<K, V>> items() const {
    std::vector<std::pair<K, V>> out;
    for_each_live([&](const Node& n) { out.emplace_back(n.key, n.value); });
    return out;
  }

  // Removal by key, live or not, as on a plain map; false when the key was not stored.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    remove(it);
    return true;
  }
  void clear() {
    index_.clear();
    order_.clear();
  }

  // Stored entries, expired ones not yet purged included.
  size_t stored_count_for_test() const { return order_.size(); }

 private:
  struct Node {
    K key;
    V value;
    TimePoint expiry;
  };
  using List = std::list<Node>;
  using Index = std::unordered_map<K, typename List::iterator, Hash, KeyEq>;

  static std::string key_text(const K& key) {
    if constexpr (fmt::is_formattable<K>::value) {
      return fmt::format("{}", key);
    } else {
      return "<key>";
    }
  }

  void remove(typename Index::iterator it) {
    order_.erase(it->second);
    index_.erase(it);
  }

  // The live value restarted, or null (an expired entry is removed).
  V* touch(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    TimePoint now = clock_->now();
    if (now > it->second->expiry) {
      remove(it);
      return nullptr;
    }
    it->second->expiry = now + lifetime_;
    return &it->second->value;
  }

  // Removes the entry; its value when it was live.
  std::optional<V> take(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    bool live = clock_->now() <= it->second->expiry;
    std::optional<V> value;
    if (live) value.emplace(std::move(it->second->value));
    remove(it);
    return value;
  }

  void purge(TimePoint now) {
    next_purge_ = now + purge_interval_;
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->expiry < now) {
        index_.erase(it->key);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  template <typename Fn>
  void for_each_live(Fn&& fn) const {
    TimePoint now = clock_->now();
    for (const Node& n : order_)
      if (now <= n.expiry) fn(n);
  }

  double expires_in_seconds_;
  Duration lifetime_;
  Duration purge_interval_;
  const Clock* clock_;
  TimePoint next_purge_;
  List order_;
  Index index_;
};

}  // namespace kiv
