// MemoryStorage's records, writes and the two search channels.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "agent/memory/index/keyword_rank.h"
#include "agent/memory/index/memory_storage.h"
#include "agent/memory/index/memory_storage_schema.h"
#include "agent/memory/index/query_terms.h"
#include "agent/memory/sqlite_db.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/text_util.h"

namespace kiv::memory {

std::string compute_hash(std::string_view text) { return sha256_hex(text); }

// A write: the file's write lock, a connection and an immediate transaction. The vector backend
// hears how the transaction ended, so its in-memory copy follows committed changes only.
struct MemoryStorage::WriteScope {
  // The write lock is taken on construction, before any connection is leased, and is held for the
  // scope's whole life.
  explicit WriteScope(MemoryStorage& storage) : storage_(storage), writers_(*storage.write_lock_) {}
  // Runs when a write returns early on an error after begin() succeeded: the open transaction is
  // rolled back and the backend hears it failed, so its in-memory copy does not take up those
  // changes. After commit(), or after a failed begin(), tx_ is empty and nothing happens.
  ~WriteScope() {
    if (tx_) {
      tx_->rollback();
      storage_.backend_->transaction_ended(false);
    }
  }
  // Leases a connection and opens the transaction on it. The returned pointer is valid only while
  // this scope lives, since the lease is a member. When the transaction cannot start, tx_ stays
  // empty, and the lease is still given back when the scope ends.
  Result<sqlite::Database*> begin() {
    auto lease = storage_.pool_->acquire();
    if (!lease) return fail(lease.error());
    lease_ = std::move(*lease);
    auto tx = sqlite::Transaction::begin(lease_.db());
    if (!tx) return fail(tx.error());
    tx_.emplace(std::move(*tx));
    return &lease_.db();
  }
  // Must follow a successful begin(). tx_ is reset before the backend is told, so the destructor
  // never rolls back or notifies a second time. The backend hears true only when the commit
  // succeeded.
  Result<void> commit() {
    auto committed = tx_->commit();
    tx_.reset();
    storage_.backend_->transaction_ended(static_cast<bool>(committed));
    return committed;
  }

 private:
  MemoryStorage& storage_;
  // Its place before lease_ and tx_ matters: members are destroyed in reverse order, so the
  // transaction ends and the connection goes back to the pool while the lock is still held.
  std::lock_guard<std::recursive_mutex> writers_;
  sqlite::ConnectionPool::Lease lease_;
  std::optional<sqlite::Transaction> tx_;
};

namespace {

// The cast truncates fractional seconds toward zero.
int64_t unix_seconds() { return static_cast<int64_t>(unix_now()); }

// Scope conditions on `chunks` (aliased by `alias`), with the values to bind in order.
struct ScopeFilter {
  std::string sql;
  std::vector<std::string> values;
};

// Builds an IN list with one placeholder per scope, then, given a user id, a clause that keeps
// only shared rows or that user's own. Example: scopes {"shared", "user"}, user "u1" and an empty
// alias give " AND scope IN (?, ?) AND (scope = 'shared' OR user_id = ?)" with the values shared,
// user, u1. The alias is pasted before each column as it stands, so a non-empty one needs its
// trailing dot.
ScopeFilter scope_filter(std::string_view alias, const std::vector<std::string>& scopes,
                         const std::optional<std::string>& user_id) {
  ScopeFilter filter;
  filter.sql = fmt::format(" AND {}scope IN (", alias);
  for (size_t i = 0; i < scopes.size(); ++i) {
    filter.sql += i ? ", ?" : "?";
    filter.values.push_back(scopes[i]);
  }
  filter.sql += ")";
  if (user_id) {
    filter.sql += fmt::format(" AND ({0}scope = 'shared' OR {0}user_id = ?)", alias);
    filter.values.push_back(*user_id);
  }
  return filter;
}

// An explicit list wins even when empty. Otherwise a call without a user gives {"shared"}, and one
// with a user id gives {"shared", "user"}.
std::vector<std::string> effective_scopes(const std::optional<std::vector<std::string>>& scopes,
                                          const std::optional<std::string>& user_id) {
  if (scopes) return *scopes;
  std::vector<std::string> out{"shared"};
  if (user_id) out.push_back("user");
  return out;
}

// Expects the columns path, start_line, end_line, text, source, user_id in that order, as both
// keyword engines select them. The line numbers are narrowed from 64-bit to int, and a NULL user
// id stays unset.
SearchResult result_from_row(const sqlite::Statement& st, double score) {
  SearchResult result;
  result.path = st.text(0);
  result.start_line = static_cast<int>(st.int64(1));
  result.end_line = static_cast<int>(st.int64(2));
  result.snippet = memory_snippet(st.text_view(3));
  result.source = st.text(4);
  if (!st.is_null(5)) result.user_id = st.text(5);
  result.score = score;
  return result;
}

}  // namespace

// ---- writes -----------------------------------------------------------------------------------

Result<void> MemoryStorage::save_chunks_locked(sqlite::Database& db,
                                               std::span<const MemoryChunk> chunks) {
  // An empty batch touches nothing, not even the vector backend.
  if (chunks.empty()) return {};
  // In place, so the row keeps its rowid (the full-text indexes' key), created_at and hit
  // counters. SQLite before 3.24 has no UPSERT: the row is replaced instead.
  static const bool has_upsert = sqlite3_libversion_number() >= 3024000;
  // The embedding column is always written as NULL here, and the upsert copies that NULL over any
  // old value; each chunk's vector goes to the vector backend afterwards instead. Without UPSERT,
  // the replacing row gets defaults for every column not listed, so its created_at and hit
  // counters start over.
  auto st = db.prepare(
      has_upsert
          ? "INSERT INTO chunks (id, user_id, scope, source, path, start_line, end_line, text, "
            "embedding, hash, metadata, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, scope = excluded.scope, "
            "source = excluded.source, path = excluded.path, start_line = excluded.start_line, "
            "end_line = excluded.end_line, text = excluded.text, embedding = excluded.embedding, "
            "hash = excluded.hash, metadata = excluded.metadata, updated_at = excluded.updated_at"
          : "INSERT OR REPLACE INTO chunks (id, user_id, scope, source, path, start_line, "
            "end_line, text, embedding, hash, metadata, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?)");
  if (!st) return fail(st.error());
  const int64_t now = unix_seconds();
  std::vector<VectorRecord> records;
  records.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    // Fills parameters 1 to 9 in column order. The statement is prepared once and reused for every
    // chunk of the batch.
    st->bind_all(chunk.id, chunk.user_id, chunk.scope, chunk.source, chunk.path,
                 static_cast<int64_t>(chunk.start_line), static_cast<int64_t>(chunk.end_line),
                 chunk.text, chunk.hash);
    // An empty text and "{}" are both stored as NULL, so get_chunk answers an empty metadata_json
    // for either.
    if (chunk.metadata_json.empty() || chunk.metadata_json == "{}") {
      st->bind(10, std::nullopt);
    } else {
      st->bind(10, chunk.metadata_json);
    }
    st->bind(11, now);
    auto ran = st->run();
    if (!ran) return fail(ran.error());
    // Vectors are gathered and handed to the backend in one call after every row is written. A
    // backend failure is returned to the caller, whose scope then rolls the rows back too.
    records.push_back(VectorRecord{chunk.id, chunk.embedding});
  }
  return backend_->upsert(db, records);
}

// Removes the key's vectors through the backend first. A failure there stops before any row is
// touched, and the caller's scope then rolls back. Deleting a key that has no rows succeeds.
Result<void> MemoryStorage::delete_key_locked(sqlite::Database& db, std::string_view key) {
  VectorFilter filter;
  filter.path = std::string(key);
  auto removed = backend_->remove(db, std::nullopt, filter);
  if (!removed) return removed;
  // Deleting chunk rows fires the full-text delete triggers, so both indexes lose the key's rows
  // in the same transaction.
  for (const char* sql : {"DELETE FROM chunks WHERE path = ?", "DELETE FROM files WHERE path = ?"}) {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, key);
    auto ran = st->run();
    if (!ran) return fail(ran.error());
  }
  return {};
}

Result<void> MemoryStorage::save_chunk(const MemoryChunk& chunk) {
  return save_chunks_batch(std::span<const MemoryChunk>(&chunk, 1));
}

// Any early return leaves the WriteScope to roll back on destruction, so a batch is stored whole
// or not at all.
Result<void> MemoryStorage::save_chunks_batch(std::span<const MemoryChunk> chunks) {
  WriteScope scope(*this);
  auto db = scope.begin();
  if (!db) return fail(db.error());
  auto saved = save_chunks_locked(**db, chunks);
  if (!saved) return saved;
  return scope.commit();
}

Result<void> MemoryStorage::delete_by_path(std::string_view key) {
  WriteScope scope(*this);
  auto db = scope.begin();
  if (!db) return fail(db.error());
  auto deleted = delete_key_locked(**db, key);
  if (!deleted) return deleted;
  return scope.commit();
}

namespace {

// Stamps updated_at with the current time. The row is written under file.path, whatever key the
// caller deleted by.
Result<void> write_file_row(sqlite::Database& db, const FileRecord& file) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO files (path, source, hash, mtime, size, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!st) return fail(st.error());
  st->bind_all(file.path, file.source, file.hash, file.mtime, file.size, unix_seconds());
  auto ran = st->run();
  if (!ran) return fail(ran.error());
  return {};
}

}  // namespace

// The steps run in a fixed order: delete `key`, then each extra key until one fails, then save the
// chunks, then write the files row. Chunks land under their own path fields and the files row
// under file.path, so the next replace_file finds and removes them only when those equal `key`. A
// key listed twice, or `key` among the extras, is harmless: the second delete finds nothing.
Result<void> MemoryStorage::replace_file(std::string_view key,
                                         std::span<const std::string> extra_keys,
                                         std::span<const MemoryChunk> chunks,
                                         const FileRecord& file) {
  WriteScope scope(*this);
  auto db = scope.begin();
  if (!db) return fail(db.error());
  auto deleted = delete_key_locked(**db, key);
  for (size_t i = 0; deleted && i < extra_keys.size(); ++i)
    deleted = delete_key_locked(**db, extra_keys[i]);
  if (!deleted) return deleted;
  auto saved = save_chunks_locked(**db, chunks);
  if (!saved) return saved;
  auto recorded = write_file_row(**db, file);
  if (!recorded) return recorded;
  return scope.commit();
}

Result<void> MemoryStorage::update_file_metadata(const FileRecord& file) {
  WriteScope scope(*this);
  auto db = scope.begin();
  if (!db) return fail(db.error());
  auto recorded = write_file_row(**db, file);
  if (!recorded) return recorded;
  return scope.commit();
}

// Same write pattern as the others: on a failure the transaction is rolled back and any old value
// stays.
Result<void> MemoryStorage::set_meta(std::string_view key, std::string_view value) {
  WriteScope scope(*this);
  auto db = scope.begin();
  if (!db) return fail(db.error());
  auto written = write_meta_value(**db, key, value);
  if (!written) return written;
  return scope.commit();
}

// Each key bumps every chunk row with that path and line range, so a key listed twice counts
// twice. A key with no matching row updates nothing and is not an error. All rows get one shared
// timestamp.
Result<void> MemoryStorage::record_hits(std::span<const HitKey> keys) {
  if (keys.empty()) return {};
  WriteScope scope(*this);
  auto db = scope.begin();
  if (!db) return fail(db.error());
  auto st = (*db)->prepare(
      "UPDATE chunks SET hit_count = hit_count + 1, last_hit_at = ? "
      "WHERE path = ? AND start_line = ? AND end_line = ?");
  if (!st) return fail(st.error());
  const int64_t now = unix_seconds();
  for (const auto& [path, start, end] : keys) {
    st->bind_all(now, path, static_cast<int64_t>(start), static_cast<int64_t>(end));
    auto ran = st->run();
    if (!ran) return fail(ran.error());
  }
  return scope.commit();
}

// The count is taken inside the same transaction as the deletes, so it equals the number of chunk
// rows removed.
Result<int64_t> MemoryStorage::clear_all() {
  int64_t removed = 0;
  {
    WriteScope scope(*this);
    auto db = scope.begin();
    if (!db) return fail(db.error());
    auto count = (*db)->prepare("SELECT count(*) FROM chunks");
    if (!count) return fail(count.error());
    auto row = count->step();
    if (!row) return fail(row.error());
    removed = count->int64(0);
    count = sqlite::Statement();
    // Vectors are cleared first, and the SQL deletes run only when that succeeded. Any failure
    // returns early and the scope rolls everything back.
    auto cleared = backend_->remove_all(**db);
    if (cleared) cleared = (*db)->exec("DELETE FROM chunks; DELETE FROM files");
    if (!cleared) return fail(cleared.error());
    auto committed = scope.commit();
    if (!committed) return fail(committed.error());
  }
  // The full-text shadow tables can drift over rebuilds; start them over empty.
  auto reset = reset_fts5();
  // By now the scope block has ended (committed, connection returned, lock released). A failing
  // reset therefore returns an error even though the chunks are already gone.
  if (!reset) return fail(reset.error());
  return removed;
}

// ---- reads ------------------------------------------------------------------------------------

Result<std::optional<MemoryChunk>> MemoryStorage::get_chunk(std::string_view id) {
  // Reads on its own leased connection without the write lock, so it sees the last committed
  // state.
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  auto st = lease->db().prepare(
      "SELECT id, user_id, scope, source, path, start_line, end_line, text, embedding, hash, "
      "metadata FROM chunks WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  // No row with that id is a success holding none.
  if (!*row) return std::optional<MemoryChunk>();
  MemoryChunk chunk;
  chunk.id = st->text(0);
  if (!st->is_null(1)) chunk.user_id = st->text(1);
  chunk.scope = st->text(2);
  chunk.source = st->text(3);
  chunk.path = st->text(4);
  chunk.start_line = static_cast<int>(st->int64(5));
  chunk.end_line = static_cast<int>(st->int64(6));
  chunk.text = st->text(7);
  // A stored vector may be a blob or JSON text and is decoded either way. A vector that cannot be
  // decoded fails the whole read instead of being dropped.
  if (!st->is_null(8)) {
    auto vector = st->column_type(8) == sqlite::Statement::ColumnType::kBlob
                      ? decode_vector_blob(st->blob_view(8))
                      : decode_vector_json(st->text_view(8));
    if (!vector) return fail(vector.error());
    chunk.embedding = std::move(*vector);
  }
  chunk.hash = st->text(9);
  if (!st->is_null(10)) chunk.metadata_json = st->text(10);
  return std::optional<MemoryChunk>(std::move(chunk));
}

// Every failure (no connection, a statement that cannot be prepared, a failed step) reads the same
// as an absent key, so callers cannot tell them apart.
std::optional<std::string> MemoryStorage::get_meta(std::string_view key) {
  auto lease = pool_->acquire();
  if (!lease) return std::nullopt;
  auto st = lease->db().prepare("SELECT value FROM _meta WHERE key = ?");
  if (!st) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->text(0);
}

Result<std::optional<std::string>> MemoryStorage::get_file_hash(std::string_view key) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  auto st = lease->db().prepare("SELECT hash FROM files WHERE path = ?");
  if (!st) return fail(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Result<std::vector<std::string>> MemoryStorage::list_paths(std::string_view source) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  // There is no ORDER BY, so paths come back in whatever order SQLite walks the rows.
  auto st = lease->db().prepare("SELECT path FROM files WHERE source = ?");
  if (!st) return fail(st.error());
  st->bind(1, source);
  std::vector<std::string> paths;
  auto walked = st->for_each_row([&] { paths.push_back(st->text(0)); });
  if (!walked) return fail(walked.error());
  return paths;
}

// One prepared statement is re-bound for each key. Where several chunks share a path and line
// range, ORDER BY rowid picks the one with the lowest rowid. Duplicate keys in the input yield one
// map entry.
Result<std::map<HitKey, HitStats>> MemoryStorage::get_hit_stats(std::span<const HitKey> keys) {
  std::map<HitKey, HitStats> stats;
  if (keys.empty()) return stats;
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  auto st = lease->db().prepare(
      "SELECT hit_count, last_hit_at FROM chunks WHERE path = ? AND start_line = ? AND "
      "end_line = ? ORDER BY rowid LIMIT 1");
  if (!st) return fail(st.error());
  for (const auto& key : keys) {
    const auto& [path, start, end] = key;
    st->bind_all(path, static_cast<int64_t>(start), static_cast<int64_t>(end));
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) stats[key] = HitStats{st->int64(0), st->optional_int64(1)};
  }
  return stats;
}

Result<MemoryStats> MemoryStorage::get_stats() {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  // All three counts come from one statement, so they are taken from one snapshot.
  auto st = lease->db().prepare(
      "SELECT (SELECT count(*) FROM chunks), (SELECT count(*) FROM files), "
      "(SELECT count(*) FROM chunks WHERE embedding IS NOT NULL)");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return MemoryStats{st->int64(0), st->int64(1), st->int64(2)};
}

Result<void> MemoryStorage::preload_vectors() {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  return backend_->preload(lease->db());
}

// ---- searches ---------------------------------------------------------------------------------

Result<std::vector<SearchResult>> MemoryStorage::search_vector(
    std::span<const float> query, const std::optional<std::string>& user_id,
    const std::optional<std::vector<std::string>>& scopes, int limit) {
  // Scopes are resolved the same way as in the keyword channel, and the user id travels
  // separately, so the backend applies both. Matches keep the backend's order; only their text is
  // cut into a snippet.
  VectorFilter filter;
  filter.scopes = effective_scopes(scopes, user_id);
  filter.user_id = user_id;
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  auto matches = backend_->search(lease->db(), query, limit, filter);
  if (!matches) return fail(matches.error());
  std::vector<SearchResult> results;
  results.reserve(matches->size());
  for (auto& match : *matches) {
    SearchResult result;
    result.path = std::move(match.path);
    result.start_line = match.start_line;
    result.end_line = match.end_line;
    result.score = match.score;
    result.snippet = memory_snippet(match.text);
    result.source = std::move(match.source);
    result.user_id = std::move(match.user_id);
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<SearchResult> MemoryStorage::search_fts(std::string_view table,
                                                    std::string_view match,
                                                    const std::vector<std::string>& any_of,
                                                    const std::optional<std::string>& user_id,
                                                    const std::vector<std::string>& scopes,
                                                    int limit) {
  // The table name only selects the log text. warn logs and yields an empty list, so every failure
  // below answers no hits.
  const bool word = table == "chunks_fts";
  auto warn = [&](const std::string& error) {
    if (word) {
      LOG_WARNING("[MemoryStorage] _search_fts5 failed, returning empty: {}", error);
    } else {
      LOG_WARNING("[MemoryStorage] _search_fts5_trigram failed, returning empty: {}", error);
    }
    return std::vector<SearchResult>();
  };
  auto lease = pool_->acquire();
  if (!lease) return warn(lease.error().message);
  // One snapshot for the whole search: the ranking may take more than one statement.
  auto snapshot = sqlite::Transaction::begin(lease->db(), sqlite::Transaction::Mode::kDeferred);
  if (!snapshot) return warn(snapshot.error().message);
  // The index ranks its matches alone, and only its best rows are read from `chunks` (reading a
  // chunk row for each of thousands of matches costs more than ranking them). When the scope
  // filter turns rows away and the index had more, it is asked for more: the answer is the same
  // as filtering every match and ranking what is left. `table` is one of the two fixed index
  // names; every value is bound.
  std::optional<AnyPhraseRanker> any_phrase;
  // When phrases are given, they are ranked through AnyPhraseRanker and `match` is not run.
  // Otherwise rank_matches runs `match` as one query.
  if (!any_of.empty()) any_phrase.emplace(lease->db(), table, any_of);
  const ScopeFilter filter = scope_filter("", scopes, user_id);
  // Parameter 1 is the rowid, and the scope values follow from parameter 2 on. A rowid that is out
  // of scope simply yields no row.
  auto row_of = lease->db().prepare(
      "SELECT path, start_line, end_line, text, source, user_id FROM chunks WHERE rowid = ?" +
      filter.sql);
  if (!row_of) return warn(row_of.error().message);
  std::vector<SearchResult> results;
  size_t checked = 0;  // ranked rows already looked at
  // The ranking depth starts at twice the limit, at least 20, and grows fourfold each round.
  // Example: limit 10 ranks 20 rows; if only 7 pass the scope filter, 80 are ranked and rows 21 to
  // 80 are checked, then 320, until 10 hits are found or the index returns fewer rows than asked.
  // A limit of zero or below stops after the first ranking with no hits.
  for (int64_t depth = std::max<int64_t>(2 * int64_t{limit}, 20);; depth *= 4) {
    auto ranked = any_phrase ? any_phrase->top(depth)
                             : rank_matches(lease->db(), table, match, depth);
    if (!ranked) return warn(ranked.error().message);
    for (size_t i = checked; i < ranked->size() && static_cast<int>(results.size()) < limit;
         ++i) {
      const auto& [rowid, rank] = (*ranked)[i];
      row_of->bind(1, rowid);
      for (size_t v = 0; v < filter.values.size(); ++v)
        row_of->bind(static_cast<int>(v + 2), filter.values[v]);
      auto row = row_of->step();
      if (!row) return warn(row.error().message);
      if (*row) {
        // A missing rank scores 0. Otherwise |rank| is squashed into [0.3, 0.99): rank 1 gives 0.3
        // + 0.69 × 0.5 = 0.645, and rank 3 gives 0.8175. Results keep the ranker's order and are
        // not re-sorted by this score.
        const double score =
            rank ? 0.3 + 0.69 * std::abs(*rank) / (1 + std::abs(*rank)) : 0.0;
        results.push_back(result_from_row(*row_of, score));
      }
      // Clears the step so the same statement can be bound to the next rowid.
      row_of->reset();
    }
    // Enough, or the index has no more.
    if (static_cast<int>(results.size()) >= limit || static_cast<int64_t>(ranked->size()) < depth)
      break;
    // Each round ranks again from the top. Within the one snapshot the earlier rows come back in
    // the same order, so the ones already looked at are skipped.
    checked = ranked->size();
  }
  return results;
}

std::vector<SearchResult> MemoryStorage::search_like(std::string_view query,
                                                     const std::optional<std::string>& user_id,
                                                     const std::vector<std::string>& scopes,
                                                     int limit) {
  const std::vector<std::string> terms = like_terms(query);
  // No usable term means no query is run at all.
  if (terms.empty()) return {};
  auto warn = [](const std::string& error) {
    LOG_WARNING("[MemoryStorage] _search_like failed, returning empty: {}", error);
    return std::vector<SearchResult>();
  };
  auto lease = pool_->acquire();
  if (!lease) return warn(lease.error().message);
  std::vector<std::string> lowered;
  std::string sql = "SELECT path, start_line, end_line, text, source, user_id FROM chunks WHERE (";
  for (size_t i = 0; i < terms.size(); ++i) {
    lowered.push_back(ascii_lower(terms[i]));
    // LIKE folds ASCII letters itself, as lower() would.
    sql += i ? " OR text LIKE ? ESCAPE '\\'" : "text LIKE ? ESCAPE '\\'";
  }
  const ScopeFilter filter = scope_filter("", scopes, user_id);
  // The scope filter applies to the whole OR group. LIMIT keeps the first rows SQLite returns,
  // before any scoring, so the best matches are not guaranteed to be among them. The SQL text
  // changes with the number of terms, hence the uncached statement.
  sql += ")" + filter.sql + " LIMIT ?";
  auto st = lease->db().prepare_uncached(sql);
  if (!st) return warn(st.error().message);
  int index = 0;
  // Parameters are bound in the order their placeholders appear: first each term wrapped in %…%
  // with LIKE's wildcards escaped, then the scope values, then the limit.
  for (const auto& term : lowered) st->bind(++index, "%" + sqlite::escape_like(term) + "%");
  for (const auto& value : filter.values) st->bind(++index, value);
  st->bind(++index, static_cast<int64_t>(limit));
  std::vector<SearchResult> results;
  // Each row is scored by how many terms its lower-cased text contains: 1 gives 0.45, 2 give 0.6,
  // 3 give 0.75, and 4 or more hit the 0.85 cap. A row that contains none of them is dropped.
  auto walked = st->for_each_row([&] {
    const std::string text = ascii_lower(st->text_view(3));
    int count = 0;
    for (const auto& term : lowered)
      if (text.find(term) != std::string::npos) ++count;
    if (count == 0) return;
    results.push_back(result_from_row(*st, std::min(0.85, 0.3 + 0.15 * count)));
  });
  if (!walked) return warn(walked.error().message);
  // The sort is stable, so rows of equal score keep the order SQLite returned them in.
  std::stable_sort(results.begin(), results.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  return results;
}

// Engines are tried in turn, and the first non-empty answer wins. A non-CJK query with the word
// index runs it, then the trigram index when present, then LIKE. A CJK query skips the word index.
// Without the word index, a non-CJK query goes straight to LIKE. When the word index exists but
// the query yields no phrases, nothing runs and the answer is empty.
std::vector<SearchResult> MemoryStorage::search_keyword(
    std::string_view query, const std::optional<std::string>& user_id,
    const std::optional<std::vector<std::string>>& scopes, int limit) {
  const std::vector<std::string> wanted = effective_scopes(scopes, user_id);
  // An explicit empty scope list can match nothing, so no engine is asked.
  if (wanted.empty()) return {};
  const bool cjk = has_cjk(query);
  bool word_ran = false;
  if (fts5_available_ && !cjk) {
    const std::vector<std::string> phrases = word_fts_phrases(query);
    if (!phrases.empty()) {
      word_ran = true;
      // phrases is non-empty here, so search_fts ranks through it and the joined text is never run
      // itself.
      auto results = search_fts("chunks_fts", join_fts_phrases(phrases, " OR "), phrases, user_id,
                                wanted, limit);
      if (!results.empty()) return results;
    }
  }
  if (trigram_fts5_available_ && (cjk || word_ran)) {
    const std::string match = trigram_fts_query(query);
    if (!match.empty()) {
      auto results = search_fts("chunks_fts_trigram", match, {}, user_id, wanted, limit);
      if (!results.empty()) return results;
    }
  }
  if (!fts5_available_ || cjk || word_ran) return search_like(query, user_id, wanted, limit);
  return {};
}

}  // namespace kiv::memory
