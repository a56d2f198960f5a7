// SortedDict: a map iterated in priority order.
//
// Each entry's priority is sort_func(key, value) (default: the key itself; without a sort_func, P
// must be constructible from K). keys(), values() and items() follow the (priority, key) pairs
// sorted ascending, or descending with `reverse`, so equal priorities are ordered by key. The
// ordered key list is computed on first use after a change and cached. popitem() follows insertion
// order instead (the most recently inserted key), as a plain map would.
//
// A value changed in place through find() that affects its priority must be followed by
// update_priority(key). Takes no lock of its own: an owner that shares one between threads guards
// it. K and P must be copyable and ordered by operator<.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kiv {

template <typename K, typename V, typename P = K>
class SortedDict {
 public:
  using SortFunc = std::function<P(const K&, const V&)>;

  // An empty `sort_func` means "the key itself". `sort_func_name` appears in to_string().
  explicit SortedDict(SortFunc sort_func = {}, std::vector<std::pair<K, V>> init = {},
                      bool reverse = false, std::string sort_func_name = "<lambda>")
      : sort_func_(sort_func ? std::move(sort_func) : default_sort_func()),
        sort_func_name_(std::move(sort_func_name)),
        reverse_(reverse) {
    for (auto& [k, v] : init) set(k, std::move(v));
  }

  // Entries are indexed by position, so the map moves but does not copy.
  SortedDict(const SortedDict&) = delete;
  SortedDict& operator=(const SortedDict&) = delete;
  SortedDict(SortedDict&&) = default;
  SortedDict& operator=(SortedDict&&) = default;

  bool reverse() const { return reverse_; }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  bool contains(const K& key) const { return index_.count(key) > 0; }

  // A new key is pushed onto the heap; an existing key keeps its insertion position and gets its
  // heap pair replaced by the new priority.
  void set(const K& key, V value) {
    P priority = sort_func_(key, value);
    auto it = index_.find(key);
    if (it == index_.end()) {
      order_.push_back({key, std::move(value)});
      index_.emplace(key, std::prev(order_.end()));
      heap_.emplace_back(std::move(priority), key);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    } else {
      it->second->second = std::move(value);
      replace_heap_pair(key, std::move(priority));
    }
    sorted_keys_.reset();
  }

  // The stored value, or null. Through the mutable form a value may be changed in place.
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // A copy of the value; kNotFound with the key as message when missing.
  Result<V> at(const K& key) const {
    if (const V* v = find(key)) return *v;
    return fail(ErrorCode::kNotFound, key_text(key));
  }

  // Removal by key; false when missing.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    remove_heap_pair(key);
    sorted_keys_.reset();
    return true;
  }

  void clear() {
    order_.clear();
    index_.clear();
    heap_.clear();
    sorted_keys_.reset();
  }

  // Each pair stored as by set().
  void update(const std::vector<std::pair<K, V>>& pairs) {
    for (const auto& [k, v] : pairs) set(k, v);
  }
  void update(const SortedDict& other) { update(other.insertion_items()); }
  SortedDict& operator|=(const std::vector<std::pair<K, V>>& pairs) {
    update(pairs);
    return *this;
  }
  SortedDict& operator|=(const SortedDict& other) {
    update(other);
    return *this;
  }

  // Stores `def` when the key is missing; answers the stored value.
  V& setdefault(const K& key, V def) {
    if (!contains(key)) set(key, std::move(def));
    return index_.find(key)->second->second;
  }

  // Removes the entry and answers its value; a missing key answers `def`, or without one fails
  // with kNotFound and the key as message.
  Result<V> pop(const K& key) {
    if (!contains(key)) return fail(ErrorCode::kNotFound, key_text(key));
    return take(key);
  }
  V pop(const K& key, V def) { return contains(key) ? take(key) : std::move(def); }

  // Removes and answers the most recently inserted entry; "popitem(): dictionary is empty" on an
  // empty map.
  Result<std::pair<K, V>> popitem() {
    if (order_.empty()) return fail(ErrorCode::kNotFound, "popitem(): dictionary is empty");
    std::pair<K, V> last = std::move(order_.back());
    order_.pop_back();
    index_.erase(last.first);
    remove_heap_pair(last.first);
    sorted_keys_.reset();
    return last;
  }

  // Priority order (see the class comment).
  const std::vector<K>& keys() const {
    if (!sorted_keys_) {
      auto pairs = heap_;
      if (reverse_)
        std::sort(pairs.begin(), pairs.end(), std::greater<>());
      else
        std::sort(pairs.begin(), pairs.end());
      std::vector<K> out;
      out.reserve(pairs.size());
      for (auto& p : pairs) out.push_back(std::move(p.second));
      sorted_keys_ = std::move(out);
    }
    return *sorted_keys_;
  }
  std::vector<V> values() const {
    std::vector<V> out;
    for (const K& k : keys()) out.push_back(*find(k));
    return out;
  }
  std::vector<std::pair<K, V>> items() const {
    std::vector<std::pair<K, V>> out;
    for (const K& k : keys()) out.emplace_back(k, *find(k));
    return out;
  }

  // Recomputes the key's priority from its current value; when it changed, replaces its heap pair
  // and drops the ordered list. No effect for a missing key.
  void update_priority(const K& key) {
    const V* v = find(key);
    if (!v) return;
    P priority = sort_func_(key, *v);
    for (const auto& pair : heap_) {
      if (!(pair.second == key)) continue;
      if (!(pair.first < priority) && !(priority < pair.first)) return;
      break;
    }
    replace_heap_pair(key, std::move(priority));
    sorted_keys_.reset();
  }

  // "SortedDict({k: v, ...}, sort_func=<name>, reverse=<True|False>)", entries in insertion order.
  std::string to_string() const {
    std::string out = "SortedDict({";
    bool first = true;
    for (const auto& [k, v] : order_) {
      if (!first) out += ", ";
      first = false;
      out += repr(k) + ": " + repr(v);
    }
    out += "}, sort_func=" + sort_func_name_ + ", reverse=" + (reverse_ ? "True" : "False") + ")";
    return out;
  }

 private:
  using List = std::list<std::pair<K, V>>;
  using HeapPair = std::pair<P, K>;

  static SortFunc default_sort_func() {
    if constexpr (std::is_constructible_v<P, const K&>) {
      return [](const K& k, const V&) { return P(k); };
    } else {
      return {};
    }
  }

  template <typename T>
  static std::string repr(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value ? "True" : "False";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return "'" + std::string(std::string_view(value)) + "'";
    } else if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("{}", value);
    } else {
      return "<object>";
    }
  }
  static std::string key_text(const K& key) {
    if constexpr (fmt::is_formattable<K>::value) {
      return fmt::format("{}", key);
    } else {
      return "<key>";
    }
  }

  std::vector<std::pair<K, V>> insertion_items() const { return {order_.begin(), order_.end()}; }

  V take(const K& key) {
    auto it = index_.find(key);
    V value = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    remove_heap_pair(key);
    sorted_keys_.reset();
    return value;
  }

  void remove_heap_pair(const K& key) {
    std::erase_if(heap_, [&](const HeapPair& p) { return p.second == key; });
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  void replace_heap_pair(const K& key, P priority) {
    for (auto& pair : heap_)
      if (pair.second == key) pair.first = std::move(priority);
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  SortFunc sort_func_;
  std::string sort_func_name_;
  bool reverse_;
  List order_;  // insertion order
  std::map<K, typename List::iterator> index_;
  std::vector<HeapPair> heap_;  // binary min-heap of (priority, key), one pair per key
  mutable std::optional<std::vector<K>> sorted_keys_;
};

}  // namespace kiv
