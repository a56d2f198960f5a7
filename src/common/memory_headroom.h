// How much memory a new child process may still use under the container's memory limit.
#pragma once

#include <filesystem>
#include <optional>

namespace kiv {

// Megabytes (a fraction, never below 0) left under the control-group memory limit, or nullopt
// when no limit applies. Version 2 ("memory.max", used = anon + unevictable + slab_unreclaimable
// of "memory.stat"; page cache does not count) is tried first, then version 1
// ("memory/memory.limit_in_bytes", used = total_rss, else rss of "memory/memory.stat"). A limit of
// 2^53 bytes or more means none. Unreadable files count as missing. Never fails.
std::optional<double> memory_headroom_mb();
// The same under another control-group root (the real one is "/sys/fs/cgroup").
std::optional<double> memory_headroom_mb(const std::filesystem::path& cgroup_root);

}  // namespace kiv
