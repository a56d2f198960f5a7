/*
 * Holds the process-wide observation table behind note_read, note_write and staleness_warning: a
 * list in recording order plus a hash index from key to list node, both guarded by one mutex.
 * record moves a re-recorded key to the back and evicts from the front beyond MAX_TRACKED, so the
 * oldest recording goes first. Path resolution and stat calls happen before the lock is taken.
 */
#include "agent/tools/file/file_state.h"

#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

#include "agent/tools/file/file_access.h"
#include "common/runtime_identity.h"

namespace kiv::file_tools {
namespace {

struct Entry {
  std::string key;
  int64_t mtime_ns = 0;
};

// Oldest first; the index points into the list.
struct Table {
  std::mutex mu;
  std::list<Entry> entries;
  // std::list iterators stay valid when other nodes are inserted or erased, which is why the index
  // can store them.
  std::unordered_map<std::string, std::list<Entry>::iterator> index;
};

Table& table() {
  // A function-local static, built once on first use with thread-safe initialisation.
  static Table t;
  return t;
}

// The observation key: the ambient identity and the real path, joined by NUL characters (which
// none of them can hold).
std::optional<std::string> observation_key(std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto real = real_path(path);
  if (!real) return std::nullopt;
  const RuntimeIdentity& id = current_identity();
  std::string key;
  key.reserve(id.agent_id.size() + id.user_id.size() + id.session_id.size() + real->size() + 3);
  key.append(id.agent_id).push_back('\0');
  key.append(id.user_id).push_back('\0');
  key.append(id.session_id).push_back('\0');
  key.append(*real);
  return key;
}

std::optional<int64_t> mtime_of(std::string_view path) {
  auto status = stat_path(path);
  // A stat failure and a missing file both give no time, so neither is recorded nor warned about.
  if (!status || status->kind == FileKind::kMissing) return std::nullopt;
  return status->mtime_ns;
}

void record(std::string_view path) {
  auto key = observation_key(path);
  if (!key) return;
  auto mtime = mtime_of(path);
  if (!mtime) return;
  Table& t = table();
  std::lock_guard lock(t.mu);
  // The old node is erased and a new one appended, so a re-recorded file becomes the newest and is
  // evicted last.
  if (auto it = t.index.find(*key); it != t.index.end()) {
    t.entries.erase(it->second);
    t.index.erase(it);
  }
  t.entries.push_back({*key, *mtime});
  t.index.emplace(*key, std::prev(t.entries.end()));
  // With 512 entries held, recording a new key makes 513 and drops the front one.
  while (t.entries.size() > MAX_TRACKED) {
    t.index.erase(t.entries.front().key);
    t.entries.pop_front();
  }
}

}  // namespace

void note_read(std::string_view path) { record(path); }
void note_write(std::string_view path) { record(path); }

std::optional<std::string> staleness_warning(std::string_view path) {
  auto key = observation_key(path);
  if (!key) return std::nullopt;
  int64_t recorded = 0;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.index.find(*key);
    // A lookup does not move the entry, so checking never delays its eviction.
    if (it == t.index.end()) return std::nullopt;
    recorded = it->second->mtime_ns;
  }
  auto now = mtime_of(path);
  // Any difference, earlier or later, produces the warning.
  if (!now || *now == recorded) return std::nullopt;
  std::string_view real(*key);
  // The real path is everything after the last NUL; real paths cannot hold NUL, so this is the
  // separator after the session id.
  real = real.substr(real.rfind('\0') + 1);
  std::string name = std::filesystem::path(std::string(real)).filename().string();
  return name +
         " was modified after you last read it (by the user, a scheduled task, or another "
         "agent). Your change was applied on top of the older content - read the file again to "
         "confirm the result is what you intended.";
}

void reset_file_state_for_test() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.entries.clear();
  t.index.clear();
}

size_t tracked_count_for_test() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.entries.size();
}

}  // namespace kiv::file_tools
