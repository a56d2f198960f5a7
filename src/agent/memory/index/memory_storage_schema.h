// The memory index's schema: tables, indexes, the two full-text indexes with their triggers, and
// the flags kept in `_meta`. Internal to the index library.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::sqlite {
class Database;
}

namespace kiv::memory {

inline constexpr std::string_view kFtsRebuildPending = "fts_rebuild_pending";
inline constexpr std::string_view kTrigramBackfillDone = "trigram_backfill_done";
inline constexpr std::string_view kChunkerVersionKey = "chunker_version";

inline constexpr const char* kCreateChunksSql =
    "CREATE TABLE IF NOT EXISTS chunks ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT,"
    " scope TEXT NOT NULL DEFAULT 'shared',"
    " source TEXT NOT NULL DEFAULT 'memory',"
    " path TEXT NOT NULL,"
    " start_line INTEGER NOT NULL,"
    " end_line INTEGER NOT NULL,"
    " text TEXT NOT NULL,"
    " embedding TEXT,"
    " hash TEXT NOT NULL,"
    " metadata TEXT,"
    " created_at INTEGER DEFAULT (strftime('%s', 'now')),"
    " updated_at INTEGER DEFAULT (strftime('%s', 'now')),"
    " hit_count INTEGER NOT NULL DEFAULT 0,"
    " last_hit_at INTEGER)";

inline constexpr const char* kCreateChunkIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_chunks_user ON chunks(user_id);"
    "CREATE INDEX IF NOT EXISTS idx_chunks_scope ON chunks(scope);"
    "CREATE INDEX IF NOT EXISTS idx_chunks_hash ON chunks(path, hash)";

inline constexpr const char* kCreateMetaSql =
    "CREATE TABLE IF NOT EXISTS _meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

inline constexpr const char* kCreateFilesSql =
    "CREATE TABLE IF NOT EXISTS files ("
    " path TEXT PRIMARY KEY,"
    " source TEXT NOT NULL DEFAULT 'memory',"
    " hash TEXT NOT NULL,"
    " mtime INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"
    " updated_at INTEGER DEFAULT (strftime('%s', 'now')))";

// One external-content full-text index over `chunks` and the triggers that keep it. The update
// trigger fires only when an indexed or stored column changes, so writing a vector or counting a
// hit does not re-index the text.
struct FtsIndexSchema {
  std::string create_sql;  // table and triggers, each "IF NOT EXISTS"
  std::string drop_sql;    // triggers, then the table
  std::string refill_sql;  // copies chunks with ?1 < rowid <= ?2 into the index
};

const FtsIndexSchema& word_fts_schema();
// Sets `key` in _meta (inside the caller's transaction, if any).
[[nodiscard]] Result<void> write_meta_value(sqlite::Database& db, std::string_view key,
                                            std::string_view value);
const FtsIndexSchema& trigram_fts_schema();

}  // namespace kiv::memory
