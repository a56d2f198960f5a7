// Internal to the workspace stores (session preferences, projects): the small JSON files they keep
// in the shared root, and the session key both use.
//
// Neither function locks: each store serialises its own read-change-write sequence.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::workspace_store {

// One store's file and lock: `name` in the shared root, or the file a test pinned.
class StoreFile {
 public:
  explicit StoreFile(std::string name) : name_(std::move(name)) {}
  // Guards every read and read-change-write of the file, and the pinned path.
  std::mutex& mutex() { return mu_; }
  // The file; call with mutex() held. Fails when the shared root cannot be resolved.
  [[nodiscard]] Result<std::filesystem::path> path_locked() const;
  // An empty path unpins. Call with mutex() held.
  void pin_locked(std::filesystem::path file) { pinned_ = std::move(file); }

  // The document in `file` as load_store reads it, parsed again only when the file changed since
  // the last read: another device, inode, size or modification time, or it appeared or went. A
  // file modified in the last few seconds (a change within one tick of the file system's clock
  // could keep its stamp), and a file that could not be used (its warning logged each time), are
  // read on every call. Call with mutex() held; the answer stays valid after the lock is released.
  std::shared_ptr<const nlohmann::ordered_json> load_cached_locked(
      const std::filesystem::path& file, std::string_view tag);
  // The "sessions" object of the store's document, as load_cached_locked reads it; nullptr when
  // the file cannot be resolved or holds no such object. Call with mutex() held.
  std::shared_ptr<const nlohmann::ordered_json> cached_sessions_locked(std::string_view tag);
  // Drops the kept document; call after the store wrote its file. Call with mutex() held.
  void forget_cached_locked() { cached_.reset(); }

 private:
  struct CachedDoc;  // the file, its identity when read, and its document

  const std::string name_;
  std::mutex mu_;
  std::filesystem::path pinned_;
  std::shared_ptr<const CachedDoc> cached_;
};

// "<agent id, or default when empty>::<session id>".
std::string session_key(std::string_view session_id, std::string_view agent_id);
// "<agent id, or default when empty>::": the prefix of every key of that agent.
std::string agent_key_prefix(std::string_view agent_id);

// Reads `file` into `doc`, and answers whether an existing file could not be used. A missing file
// is silently empty; a file that exists but cannot be read or parsed logs
// "[<tag>] Could not read <file>: <error>" and is empty; a top level that is not an object is
// empty without a warning.
bool load_store(const std::filesystem::path& file, std::string_view tag,
                nlohmann::ordered_json& doc);

// Writes `doc` crash-safely (2-space indentation, non-ASCII kept, invalid UTF-8 replaced),
// creating the parent folder; an existing file keeps its permission bits. When the file on disk
// was unusable when last loaded, a copy is set aside first (corrupted_copy_name) so that
// replacing it loses nothing. A failure logs "[<tag>] Could not write <file>: <error>" and is
// returned.
[[nodiscard]] Result<void> save_store(const std::filesystem::path& file,
                                      const nlohmann::ordered_json& doc, bool was_unusable,
                                      std::string_view tag);

}  // namespace kiv::workspace_store
