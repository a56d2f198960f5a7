/*
 * Estimates how many MiB remain below the cgroup memory limit. The cgroup v2 files at the root are
 * tried first, then the v1 memory controller's files. Usage is the sum of non-reclaimable counters
 * from memory.stat; a missing counter counts as 0. The result is nullopt when neither limit file
 * parses or the limit is effectively unlimited, and it is clamped at 0 when usage exceeds the
 * limit.
 */
#include "common/memory_headroom.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "common/text_util.h"

namespace kiv {
namespace {

// Limits at or above 2^53 are treated as no limit, and the headroom is then reported as unknown.
constexpr int64_t kNoLimit = int64_t{1} << 53;

// A whole number with optional sign and surrounding white space; values beyond 64 bits saturate.
std::optional<int64_t> parse_whole(std::string_view s) {
  s = trim_ascii(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Checks before multiplying so the value cannot overflow; once it hits the maximum, every
    // later digit keeps it there.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
      value = std::numeric_limits<int64_t>::max();
    else
      value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<int64_t> read_whole_number(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return parse_whole(*text);
}

// "name value" lines; other lines are skipped.
std::map<std::string, int64_t, std::less<>> read_stats(const std::filesystem::path& path) {
  std::map<std::string, int64_t, std::less<>> stats;
  auto text = read_small_file(path);
  if (!text) return stats;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, value, extra;
    if (!(fields >> name >> value) || (fields >> extra)) continue;
    if (auto v = parse_whole(value)) stats[name] = *v;
  }
  return stats;
}

int64_t stat_or(const std::map<std::string, int64_t, std::less<>>& stats, std::string_view name,
                int64_t def) {
  auto it = stats.find(name);
  return it == stats.end() ? def : it->second;
}

}  // namespace

std::optional<double> memory_headroom_mb() { return memory_headroom_mb("/sys/fs/cgroup"); }

std::optional<double> memory_headroom_mb(const std::filesystem::path& root) {
  int64_t limit = 0;
  double used = 0;
  // A memory.max that is not a whole number, such as "max", fails to parse, so the v1 files are
  // tried next.
  if (auto v2 = read_whole_number(root / "memory.max")) {
    limit = *v2;
    auto stats = read_stats(root / "memory.stat");
    used = static_cast<double>(stat_or(stats, "anon", 0)) +
           static_cast<double>(stat_or(stats, "unevictable", 0)) +
           static_cast<double>(stat_or(stats, "slab_unreclaimable", 0));
  } else if (auto v1 = read_whole_number(root / "memory" / "memory.limit_in_bytes")) {
    limit = *v1;
    auto stats = read_stats(root / "memory" / "memory.stat");
    // total_rss is preferred and rss is used when it is missing; with neither present, usage
    // counts as 0.
    used = static_cast<double>(stat_or(stats, "total_rss", stat_or(stats, "rss", 0)));
  } else {
    return std::nullopt;
  }
  if (limit >= kNoLimit) return std::nullopt;
  // Example: a 536870912-byte limit with 268435456 bytes used gives (536870912 - 268435456) /
  // 1048576 = 256.0 MiB.
  double headroom = (static_cast<double>(limit) - used) / 1048576.0;
  return headroom > 0 ? headroom : 0.0;
}

}  // namespace kiv
