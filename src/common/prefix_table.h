// A table of values looked up by name: rows for an exact name and rows for every name that begins
// with a prefix ("custom:"). Matching is exact and case-sensitive; an exact row wins over prefix
// rows, and among prefix rows the longest prefix wins. The factory tables (bots, voice providers)
// keep their rows here.
//
// Thread-safety: none of its own; the owner guards a shared table with its lock.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

template <typename Value>
class PrefixTable {
 public:
  // Adds or replaces the row for exactly `name`.
  void set(std::string name, Value value) { exact_[std::move(name)] = std::move(value); }

  // Adds or replaces the row for every name that begins with `prefix`.
  void set_prefix(std::string prefix, Value value) {
    auto same = std::find_if(prefixes_.begin(), prefixes_.end(),
                             [&](const auto& row) { return row.first == prefix; });
    if (same != prefixes_.end()) {
      same->second = std::move(value);
      return;
    }
    prefixes_.emplace_back(std::move(prefix), std::move(value));
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  // The value of the row that matches `name`; nullptr when none does. Valid until the next set.
  const Value* find(std::string_view name) const {
    if (auto it = exact_.find(name); it != exact_.end()) return &it->second;
    for (const auto& [prefix, value] : prefixes_) {
      if (name.starts_with(prefix)) return &value;
    }
    return nullptr;
  }

  // The exact names, sorted.
  std::vector<std::string> exact_names() const {
    std::vector<std::string> names;
    names.reserve(exact_.size());
    for (const auto& row : exact_) names.push_back(row.first);
    return names;
  }

 private:
  std::map<std::string, Value, std::less<>> exact_;
  std::vector<std::pair<std::string, Value>> prefixes_;  // longest first
};

}  // namespace kiv
