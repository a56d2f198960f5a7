// One agent's memory index file (memory/long-term/index.db): the chunks of every indexed file
// with their vectors, one record per indexed file, a few persistent flags, and two full-text
// indexes over the chunk texts (a word index and, where SQLite has the trigram tokenizer, a
// trigram index for CJK text).
//
// Opening never reads through tables (it runs on every agent runtime build); checking and
// repairing the full-text indexes is the work of one background "memory-db-maintenance" thread
// per file. Whatever damage is found, the file is never moved, replaced or recreated: it may also
// hold the conversation store. Only the full-text indexes are rebuilt, in place, from `chunks`.
//
// Connections come from the file's pool: every operation takes its own, so a search never reads
// inside another thread's open write transaction (write-ahead logging gives it the last committed
// state). Writes of one file hold the file's re-entrant write lock (one per path in the process)
// and commit before they return; a failed write is rolled back whole. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/memory/index/vector_backend.h"
#include "common/result.h"

namespace kiv::sqlite {
class ConnectionPool;
class Database;
}  // namespace kiv::sqlite

namespace kiv::memory {

struct MemoryChunk {
  std::string id;
  std::optional<std::string> user_id;
  std::string scope = "shared";
  std::string source = "memory";
  std::string path;  // the file's index key
  int start_line = 0;
  int end_line = 0;
  std::string text;
  std::optional<std::vector<float>> embedding;
  std::string hash;           // SHA-256 of text, lower-case hex
  std::string metadata_json;  // a JSON object text; empty: none
};

// One search hit. A hit is identified by (path, start_line, end_line).
struct SearchResult {
  std::string path;
  int start_line = 0;
  int end_line = 0;
  double score = 0;
  std::string snippet;  // the text cut to 500 characters, "..." appended when longer
  std::string source;
  std::optional<std::string> user_id;
};

using HitKey = std::tuple<std::string, int, int>;  // path, start line, end line
struct HitStats {
  int64_t hit_count = 0;
  std::optional<int64_t> last_hit_at;
};

struct FileRecord {
  std::string path;  // index key
  std::string source = "memory";
  std::string hash;
  int64_t mtime = 0;  // whole Unix seconds
  int64_t size = 0;   // bytes
};

struct MemoryStats {
  int64_t chunks = 0;
  int64_t files = 0;
  int64_t embedded = 0;
};

class MemoryStorage {
 public:
  // Opens (creating when missing) the index at `db_path` and schedules its maintenance. With no
  // backend, a SQLiteVectorBackend on the file is used. A file that is not a database, or damage
  // that stops the schema from being created, fails here ("Database unreadable" is logged) and the
  // file is left exactly as it was.
  [[nodiscard]] static Result<std::unique_ptr<MemoryStorage>> open(
      const std::filesystem::path& db_path, std::unique_ptr<VectorBackend> backend = nullptr);
  ~MemoryStorage();
  MemoryStorage(const MemoryStorage&) = delete;
  MemoryStorage& operator=(const MemoryStorage&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool fts5_available() const { return fts5_available_; }
  bool trigram_fts5_available() const { return trigram_fts5_available_; }
  // The file's write lock, shared by every storage on the same path in this process.
  std::recursive_mutex& write_lock() const { return *write_lock_; }
  VectorBackend& vector_backend() { return *backend_; }

  // Inserts or updates each chunk by id in place (its rowid, created_at and hit counters stay),
  // then stores its vector; one transaction.
  [[nodiscard]] Result<void> save_chunk(const MemoryChunk& chunk);
  [[nodiscard]] Result<void> save_chunks_batch(std::span<const MemoryChunk> chunks);
  [[nodiscard]] Result<std::optional<MemoryChunk>> get_chunk(std::string_view id);
  // Removes the key's vectors, chunks and files row in one transaction.
  [[nodiscard]] Result<void> delete_by_path(std::string_view key);
  // One file's whole re-index in one transaction: the entries of `key` (and of `extra_keys`, the
  // same file under older spellings) are removed, `chunks` saved and `file` recorded. A failure
  // leaves the file's old entries whole.
  [[nodiscard]] Result<void> replace_file(std::string_view key,
                                          std::span<const std::string> extra_keys,
                                          std::span<const MemoryChunk> chunks,
                                          const FileRecord& file);

  // The value under `key` in _meta; none when absent or unreadable.
  std::optional<std::string> get_meta(std::string_view key);
  [[nodiscard]] Result<void> set_meta(std::string_view key, std::string_view value);
  [[nodiscard]] Result<std::optional<std::string>> get_file_hash(std::string_view key);
  [[nodiscard]] Result<std::vector<std::string>> list_paths(std::string_view source);
  // Writes the key's files row (replacing it); updated_at = now.
  [[nodiscard]] Result<void> update_file_metadata(const FileRecord& file);

  // One hit for every chunk row of each key; one transaction.
  [[nodiscard]] Result<void> record_hits(std::span<const HitKey> keys);
  // The counters of the first row of each key; keys without a row are left out.
  [[nodiscard]] Result<std::map<HitKey, HitStats>> get_hit_stats(std::span<const HitKey> keys);

  // The vector channel: cosine similarity through the backend. Scopes default to ["shared"]
  // (+ "user" with a user id); a user's chunks never reach another user.
  [[nodiscard]] Result<std::vector<SearchResult>> search_vector(
      std::span<const float> query, const std::optional<std::string>& user_id,
      const std::optional<std::vector<std::string>>& scopes, int limit = 10);
  // The keyword channel: the word index, then the trigram index, then substring matching. Each
  // engine logs its own errors and yields nothing, so this never fails.
  std::vector<SearchResult> search_keyword(std::string_view query,
                                           const std::optional<std::string>& user_id,
                                           const std::optional<std::vector<std::string>>& scopes,
                                           int limit = 10);

  [[nodiscard]] Result<MemoryStats> get_stats();
  // Loads what the vector channel keeps in memory, so the first search does not wait for it.
  [[nodiscard]] Result<void> preload_vectors();

  // Drops and recreates the word index and its triggers, empty (after every chunk was deleted).
  [[nodiscard]] Result<void> reset_fts5();
  // Deletes every chunk and files row, then resets the word index; answers the chunks removed.
  [[nodiscard]] Result<int64_t> clear_all();

  // Blocks until no maintenance of this file runs in the process (tests, the rebuild tool), at
  // most `timeout`; true when none runs.
  bool wait_for_maintenance(std::chrono::milliseconds timeout) const;

 private:
  MemoryStorage() = default;
  struct WriteScope;
  [[nodiscard]] Result<void> save_chunks_locked(sqlite::Database& db,
                                                std::span<const MemoryChunk> chunks);
  [[nodiscard]] Result<void> delete_key_locked(sqlite::Database& db, std::string_view key);
  // `any_of`: the phrases of `match` when it is them joined by " OR " (ranked faster), or none.
  std::vector<SearchResult> search_fts(std::string_view table, std::string_view match,
                                       const std::vector<std::string>& any_of,
                                       const std::optional<std::string>& user_id,
                                       const std::vector<std::string>& scopes, int limit);
  std::vector<SearchResult> search_like(std::string_view query,
                                        const std::optional<std::string>& user_id,
                                        const std::vector<std::string>& scopes, int limit);

  std::filesystem::path path_;
  std::shared_ptr<sqlite::ConnectionPool> pool_;
  std::recursive_mutex* write_lock_ = nullptr;  // process-wide, never freed
  std::unique_ptr<VectorBackend> backend_;
  bool fts5_available_ = false;
  bool trigram_fts5_available_ = false;
};

// SHA-256 of the text's UTF-8 bytes, lower-case hex.
std::string compute_hash(std::string_view text);

}  // namespace kiv::memory
