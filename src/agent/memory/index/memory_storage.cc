// Opening the index: schema, migrations, what this SQLite can do, and the background maintenance
// that keeps the full-text indexes healthy. Records and searches are in memory_storage_ops.cc.
#include "agent/memory/index/memory_storage.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <pthread.h>
#include <set>
#include <thread>

#include "agent/memory/index/memory_storage_schema.h"
#include "agent/memory/sqlite_db.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv::memory {
namespace {

// ---- process-wide state: write locks and maintenance ----------------------------------------

struct MaintenanceState {
  std::mutex mu;
  // Notified each time a maintenance thread removes its path from running; wait_for_maintenance
  // waits on it.
  std::condition_variable idle;
  // One recursive mutex per database path string, created on first request and never erased, so a
  // pointer handed out stays valid for the rest of the process and every MemoryStorage on the same
  // path string shares one lock.
  std::map<std::string, std::unique_ptr<std::recursive_mutex>> write_locks;
  // Paths that have had a maintenance thread started in this process; only the first start for a
  // path runs the integrity scan.
  std::set<std::string> started;
  // Paths whose maintenance thread has not finished yet; schedule_maintenance starts no second
  // thread for a path listed here.
  std::set<std::string> running;
  // The last maintenance thread of each path; a finished one is joined when the path's next
  // maintenance starts. Never destroyed (the state is process-wide), so nothing waits at exit.
  std::map<std::string, std::jthread> threads;
};

// Built on first call through a function-local static; NoDestructor keeps it from being torn down.
MaintenanceState& maintenance_state() {
  static NoDestructor<MaintenanceState> state;
  return *state;
}

// Returns the write lock of a database path, creating it on first use. The pointer stays valid
// because entries are never removed, and the unique_ptr keeps the mutex at a fixed address.
std::recursive_mutex* path_write_lock(const std::string& key) {
  auto& state = maintenance_state();
  std::lock_guard lock(state.mu);
  auto& slot = state.write_locks[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return slot.get();
}

// Case-insensitive substring test for SQLite's wording of a damaged or unreadable file; it decides
// whether an open or scan error is reported or treated as damage.
bool is_corruption_message(std::string_view message) {
  const std::string lower = ascii_lower(message);
  for (std::string_view marker : {"malformed", "corrupt", "file is not a database", "encrypted"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

// True when sqlite_master holds an object of this type and name; the step result is whether a row
// came back.
Result<bool> schema_object_exists(sqlite::Database& db, std::string_view type,
                                  std::string_view name) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
  if (!st) return fail(st.error());
  st->bind_all(type, name);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row;
}

// The stored CREATE TRIGGER text, or an empty optional when no such trigger exists or its sql
// column is NULL.
Result<std::optional<std::string>> trigger_sql(sqlite::Database& db, std::string_view name) {
  auto st = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
  if (!st) return fail(st.error());
  st->bind(1, name);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || st->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

// Normalises SQL for matching: each run of whitespace becomes one space, leading and trailing
// whitespace is dropped, and ASCII letters are upper-cased. Example: "  delete\n from chunks_fts "
// becomes "DELETE FROM CHUNKS_FTS".
std::string collapse_upper(std::string_view sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// Removes one _meta flag; a key that is absent is not an error.
Result<void> delete_meta_on(sqlite::Database& db, std::string_view key) {
  auto st = db.prepare("DELETE FROM _meta WHERE key = ?");
  if (!st) return fail(st.error());
  st->bind(1, key);
  auto ran = st->run();
  if (!ran) return fail(ran.error());
  return {};
}

// Answers whether a _meta row exists for the key, whatever its value.
Result<bool> meta_is_set(sqlite::Database& db, std::string_view key) {
  auto st = db.prepare("SELECT 1 FROM _meta WHERE key = ?");
  if (!st) return fail(st.error());
  st->bind(1, key);
  return st->step();
}

// Emptiness check that stops at the first row.
Result<bool> chunks_has_rows(sqlite::Database& db) {
  auto st = db.prepare("SELECT 1 FROM chunks LIMIT 1");
  if (!st) return fail(st.error());
  return st->step();
}

// Drops the trigram triggers: in a SQLite without the tokenizer each of them fails and would block
// every write to `chunks`. The table itself stays (dropping it fails there as well).
void detach_trigram_index(sqlite::Database& db) {
  // Drops the three trigram triggers in one batch. The backfill flag is cleared only when that
  // succeeds, so a later open whose SQLite has the tokenizer copies the chunks into the trigram
  // table again.
  auto dropped = db.exec(
      "DROP TRIGGER IF EXISTS chunks_trigram_ai; DROP TRIGGER IF EXISTS chunks_trigram_ad; "
      "DROP TRIGGER IF EXISTS chunks_trigram_au");
  if (dropped) dropped = delete_meta_on(db, kTrigramBackfillDone);
  // Failure is only logged; opening goes on without the trigram index.
  if (!dropped)
    LOG_WARNING("[MemoryStorage] Failed to drop trigram triggers: {}", dropped.error().message);
}

// Replaces triggers that change the index tables with plain statements (older layouts). Answers
// whether the trigram index must be rebuilt.
Result<bool> migrate_legacy_triggers(sqlite::Database& db) {
  // A trigger name and an upper-cased fragment whose presence in its collapsed SQL marks the older
  // layout.
  struct Legacy {
    const char* trigger;
    const char* marker;
  };
  const Legacy legacy[] = {{"chunks_ad", "DELETE FROM CHUNKS_FTS"},
                           {"chunks_au", "UPDATE CHUNKS_FTS"},
                           {"chunks_trigram_ad", "DELETE FROM CHUNKS_FTS_TRIGRAM"},
                           {"chunks_trigram_au", "UPDATE CHUNKS_FTS_TRIGRAM"}};
  // Set only when chunks_trigram_au is dropped.
  bool rebuild = false;
  for (const auto& [trigger, marker] : legacy) {
    auto sql = trigger_sql(db, trigger);
    if (!sql) return fail(sql.error());
    // A trigger that does not exist needs no migration.
    if (!*sql) continue;
    const std::string text = collapse_upper(**sql);
    const std::string needle = std::string(marker);
    // "DELETE FROM CHUNKS_FTS" must not also match the trigram table's name.
    size_t at = text.find(needle);
    bool found = false;
    // A match counts only when the next character ends the identifier: end of text, or anything
    // but a letter, digit or underscore. Example: in "DELETE FROM CHUNKS_FTS_TRIGRAM" the needle
    // is followed by '_', so the search moves on one character and finds nothing.
    while (at != std::string::npos) {
      const size_t end = at + needle.size();
      if (end >= text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) ||
                                  text[end] == '_')) {
        found = true;
        break;
      }
      at = text.find(needle, at + 1);
    }
    if (!found) continue;
    // This runs inside open()'s schema transaction, so a later failure there undoes the drop
    // together with the rest.
    auto dropped = db.exec(std::string("DROP TRIGGER IF EXISTS ") +
                           sqlite::quote_identifier(trigger));
    if (!dropped) return fail(dropped.error());
    // Only the trigram update trigger forces a rebuild: its backfill flag is cleared so
    // repair_fts_indexes refills the trigram table. The other legacy triggers are just dropped.
    if (std::string_view(trigger) == "chunks_trigram_au") {
      auto cleared = delete_meta_on(db, kTrigramBackfillDone);
      if (!cleared) return fail(cleared.error());
      rebuild = true;
    }
  }
  return rebuild;
}

// ---- maintenance --------------------------------------------------------------------------

// Empties (drops and recreates) one full-text index and refills it from `chunks` in batches.
Result<void> rebuild_fts_index(sqlite::Database& db, const FtsIndexSchema& index,
                               std::stop_token stop) {
  {
    // The drop and recreate commit together, so a failure keeps the old index. After the commit
    // the index is empty until the batches below refill it.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto dropped = db.exec(index.drop_sql);
    if (dropped) dropped = db.exec(index.create_sql);
    if (!dropped) return fail(dropped.error());
    auto committed = tx->commit();
    if (!committed) return fail(committed.error());
  }
  auto bounds = db.prepare("SELECT min(rowid), max(rowid) FROM chunks");
  if (!bounds) return fail(bounds.error());
  auto row = bounds->step();
  if (!row) return fail(row.error());
  // max(rowid) is NULL only when chunks is empty, so there is nothing to refill.
  if (bounds->is_null(1)) return {};
  // last is the highest rowid already copied; starting one below the smallest makes the first
  // range include it. Example: rowids 5 to 1200 give last = 4 and top = 1200.
  int64_t last = bounds->int64(0) - 1;
  const int64_t top = bounds->int64(1);
  // Finishes the bounds statement before the batches start writing.
  bounds = sqlite::Statement();
  // Finds the 500th rowid after last, so each batch covers at most 500 rows however sparse the
  // rowids are.
  auto next_end = db.prepare(
      "SELECT rowid FROM chunks WHERE rowid > ? AND rowid <= ? ORDER BY rowid LIMIT 1 OFFSET 499");
  if (!next_end) return fail(next_end.error());
  auto fill = db.prepare_uncached(index.refill_sql);
  if (!fill) return fail(fill.error());
  // Each pass copies the rows in (last, end] in its own transaction. Example: rowids 1 to 1200
  // with no gaps and last = 0 give end = 500, then 1000; past 1000 there is no 500th row, so end =
  // top = 1200 and the loop stops.
  while (last < top) {
    // Checked between batches: a stop leaves the index partly filled and its pending flag still
    // set, so the next maintenance run starts the rebuild over.
    if (stop.stop_requested()) return fail(ErrorCode::kCancelled, "stopped");
    next_end->bind_all(last, top);
    auto found = next_end->step();
    if (!found) return fail(found.error());
    const int64_t end = *found ? next_end->int64(0) : top;
    // Reset so the statement can be rebound on the next pass.
    next_end->reset();
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // refill_sql takes the exclusive lower and inclusive upper rowid as its two parameters.
    fill->bind_all(last, end);
    auto ran = fill->run();
    if (!ran) return fail(ran.error());
    auto committed = tx->commit();
    if (!committed) return fail(committed.error());
    last = end;
  }
  return {};
}

// Probes the word index with a one-term MATCH and its bm25 ranking. Only a failure whose text says
// malformed or corrupt counts as damage; success or any other error does not.
bool word_index_corrupt(sqlite::Database& db) {
  auto probe = db.prepare_uncached(
      "SELECT bm25(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH 'a' LIMIT 1");
  Result<bool> stepped = probe ? probe->step() : Result<bool>(fail(probe.error()));
  if (stepped) return false;
  const std::string lower = ascii_lower(stepped.error().message);
  return lower.find("malformed") != std::string::npos ||
         lower.find("corrupt") != std::string::npos;
}

// Holds the path's write lock for the whole repair, so writers that take the same lock wait
// instead of writing into a half-rebuilt index.
Result<void> repair_fts_indexes(sqlite::Database& db, std::recursive_mutex& write_lock,
                                bool fts5, bool trigram, std::stop_token stop) {
  // Without FTS5 there is no full-text index to repair.
  if (!fts5) return {};
  std::lock_guard writers(write_lock);
  auto pending = meta_is_set(db, kFtsRebuildPending);
  if (!pending) return fail(pending.error());
  auto backfilled = meta_is_set(db, kTrigramBackfillDone);
  if (!backfilled) return fail(backfilled.error());
  // The word index is rebuilt when a rebuild was flagged or the probe finds it damaged; the flag
  // is cleared only after the rebuild has finished.
  if (*pending || word_index_corrupt(db)) {
    LOG_WARNING("[MemoryStorage] Rebuilding FTS5 index from chunks.");
    auto rebuilt = rebuild_fts_index(db, word_fts_schema(), stop);
    if (!rebuilt) return rebuilt;
    auto cleared = delete_meta_on(db, kFtsRebuildPending);
    if (!cleared) return cleared;
  }
  // The trigram backfill runs until its done flag is written. When chunks is empty, only the flag
  // is written, since there is nothing to copy.
  if (trigram && !*backfilled) {
    auto has_rows = chunks_has_rows(db);
    if (!has_rows) return fail(has_rows.error());
    if (*has_rows) {
      LOG_INFO("[MemoryStorage] Rebuilding trigram index from chunks.");
      auto rebuilt = rebuild_fts_index(db, trigram_fts_schema(), stop);
      if (!rebuilt) return rebuilt;
    }
    auto marked = write_meta_value(db, kTrigramBackfillDone, "1");
    if (!marked) return marked;
  }
  return {};
}

// Answers whether a repair is due after the scan.
Result<bool> scan_integrity(sqlite::Database& db, const std::string& path) {
  // An unset memory_integrity_check gives the cheaper quick_check. If reading the setting throws,
  // full stays true and the full integrity_check runs.
  bool full = true;
  try {
    full = conf().get_bool("memory_integrity_check", false);
  } catch (...) {
  }
  std::string report;
  auto st = db.prepare_uncached(full ? "PRAGMA integrity_check" : "PRAGMA quick_check");
  // Each result row is one finding; the rows are joined with newlines.
  Result<void> walked = st ? st->for_each_row([&] {
    if (!report.empty()) report += '\n';
    report += st->text(0);
  })
                           : Result<void>(fail(st.error()));
  // A failure that reads as corruption becomes the report itself, so its lines are classified
  // below. Any other failure skips the scan and schedules no repair.
  if (!walked) {
    if (!is_corruption_message(walked.error().message)) {
      LOG_WARNING("[MemoryStorage] Integrity check skipped: {}", walked.error().message);
      return false;
    }
    report = walked.error().message;
  }
  report = trimmed(report);
  // A healthy database reports the single line "ok".
  if (report == "ok") return false;

  std::vector<std::string> fts_findings;
  std::vector<std::string> damage;
  size_t start = 0;
  // Splits the report into trimmed, non-empty lines. Lines naming fts5 are full-text findings; the
  // rest is damage outside the indexes.
  while (start <= report.size()) {
    size_t nl = report.find('\n', start);
    if (nl == std::string::npos) nl = report.size();
    std::string line = trimmed(std::string_view(report).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    if (ascii_lower(line).find("fts5") != std::string::npos) {
      fts_findings.push_back(std::move(line));
    } else {
      damage.push_back(std::move(line));
    }
  }
  // Damage outside the indexes is only logged; nothing here rewrites it.
  if (!damage.empty()) {
    LOG_ERROR(
        "[MemoryStorage] Database damage found in {}, left in place (repair manually, e.g. "
        "sqlite3 .recover): {}",
        path, fmt::join(damage, "; "));
  }
  if (fts_findings.empty()) return false;
  LOG_WARNING("[MemoryStorage] FTS5 index damaged, rebuilding from chunks: {}",
              fmt::join(fts_findings, "; "));
  bool word = false;
  bool trigram = false;
  // Tells which index a finding names. The trigram name is tested first because "chunks_fts" is a
  // prefix of it, so a finding naming chunks_fts_trigram sets only trigram.
  for (const auto& finding : fts_findings) {
    if (finding.find("chunks_fts_trigram") != std::string::npos) {
      trigram = true;
    } else if (finding.find("chunks_fts") != std::string::npos) {
      word = true;
    }
  }
  // A finding that names neither table schedules both rebuilds.
  if (!word && !trigram) word = trigram = true;
  // The flags are written together; the caller then runs repair_fts_indexes again, which acts on
  // them.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (word) {
    auto set = write_meta_value(db, kFtsRebuildPending, "1");
    if (!set) return fail(set.error());
  }
  if (trigram) {
    auto cleared = delete_meta_on(db, kTrigramBackfillDone);
    if (!cleared) return fail(cleared.error());
  }
  auto committed = tx->commit();
  if (!committed) return fail(committed.error());
  return true;
}

// Body of one maintenance thread: a repair pass, then, on the path's first run, an integrity scan
// and a second repair pass if the scan flagged an index. Errors become exceptions so each ends in
// one log line, and the running mark is cleared afterwards in every case.
void run_maintenance(std::stop_token stop, const std::filesystem::path& path,
                     std::recursive_mutex* write_lock, bool fts5, bool trigram, bool scan) {
  const std::string key = path.string();
  try {
    // Works on its own pooled connection, not on the opener's lease.
    auto pool = sqlite::ConnectionPool::shared(path);
    auto lease = pool->acquire();
    if (!lease) throw std::runtime_error(lease.error().message);
    auto repaired = repair_fts_indexes(lease->db(), *write_lock, fts5, trigram, stop);
    if (!repaired) throw std::runtime_error(repaired.error().message);
    if (scan && !stop.stop_requested()) {
      auto due = scan_integrity(lease->db(), key);
      if (!due) throw std::runtime_error(due.error().message);
      if (*due) {
        repaired = repair_fts_indexes(lease->db(), *write_lock, fts5, trigram, stop);
        if (!repaired) throw std::runtime_error(repaired.error().message);
      }
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[MemoryStorage] Background maintenance of {} failed: {}", key, e.what());
  } catch (...) {
    LOG_WARNING("[MemoryStorage] Background maintenance of {} failed: unknown error", key);
  }
  // Clearing the mark and notifying under mu lets wait_for_maintenance return and lets a later
  // schedule_maintenance start a new thread.
  auto& state = maintenance_state();
  std::lock_guard lock(state.mu);
  state.running.erase(key);
  state.idle.notify_all();
}

// The first call for a path starts a thread that also runs the integrity scan. Later calls start
// one only when a repair is pending and no thread is running; otherwise the call does nothing, and
// the pending flags stay in _meta for a later open.
void schedule_maintenance(const std::filesystem::path& path, std::recursive_mutex* write_lock,
                          bool fts5, bool trigram, bool repair_pending) {
  auto& state = maintenance_state();
  const std::string key = path.string();
  std::lock_guard lock(state.mu);
  const bool scan_due = !state.started.contains(key);
  if (state.running.contains(key) || (!scan_due && !repair_pending)) return;
  state.started.insert(key);
  state.running.insert(key);
  // The path's previous thread (if any) has left its running mark: it is returning, so joining
  // it under the lock is brief.
  state.threads[key] = std::jthread([path, write_lock, fts5, trigram, scan_due](std::stop_token stop) {
    // Names the thread for debuggers and process listings; the name fits Linux's 15-character
    // limit.
    pthread_setname_np(pthread_self(), "memory-db-maint");
    run_maintenance(stop, path, write_lock, fts5, trigram, scan_due);
  });
}

}  // namespace

// ---- opening ------------------------------------------------------------------------------

Result<void> write_meta_value(sqlite::Database& db, std::string_view key, std::string_view value) {
  // Upsert: a second write to the same key replaces its value instead of failing on the key's
  // uniqueness.
  auto st = db.prepare(
      "INSERT INTO _meta (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return fail(st.error());
  st->bind_all(key, value);
  auto ran = st->run();
  if (!ran) return fail(ran.error());
  return {};
}

// Probes SQLite's features, creates and migrates the schema in one transaction, and notes whether
// a background repair is due. Only then does it attach the vector backend and schedule
// maintenance.
Result<std::unique_ptr<MemoryStorage>> MemoryStorage::open(const std::filesystem::path& db_path,
                                                           std::unique_ptr<VectorBackend> backend) {
  std::unique_ptr<MemoryStorage> storage(new MemoryStorage());
  storage->path_ = db_path;
  storage->write_lock_ = path_write_lock(db_path.string());
  // Every failure goes through this: a corruption message gets an extra log line naming the file,
  // then the error is returned unchanged.
  auto report = [&](const Error& error) {
    if (is_corruption_message(error.message)) {
      LOG_ERROR(
          "[MemoryStorage] Database unreadable, left in place (repair manually, e.g. sqlite3 "
          ".recover): {}: {}",
          db_path.string(), error.message);
    }
    LOG_ERROR("[MemoryStorage] Unexpected error during database initialization: {}",
              error.message);
    return fail(error);
  };
  storage->pool_ = sqlite::ConnectionPool::shared(db_path);
  auto lease = storage->pool_->acquire();
  if (!lease) return report(lease.error());
  sqlite::Database& db = lease->db();

  // What this SQLite can do.
  if (sqlite3_libversion_number() < 3024000) {
    LOG_WARNING(
        "[MemoryStorage] SQLite {} < 3.24 — UPSERT unavailable. Falling back to INSERT OR "
        "REPLACE; FTS5 rowid may drift on chunk updates (rebuild index periodically to recover).",
        sqlite3_libversion());
  }
  // Creates a throwaway FTS5 table in the temp schema. Only the missing-module error means no
  // FTS5; any other error fails the open.
  auto probe = db.exec("CREATE VIRTUAL TABLE temp.fts5_test USING fts5(test)");
  if (probe) {
    (void)db.exec("DROP TABLE temp.fts5_test");
    storage->fts5_available_ = true;
  } else if (probe.error().message.find("no such module: fts5") != std::string::npos) {
    LOG_DEBUG("[MemoryStorage] FTS5 not available, using LIKE-based keyword search");
  } else {
    return report(probe.error());
  }

  bool repair_pending = false;
  {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return report(tx.error());
    auto made = db.exec(kCreateChunksSql);
    if (!made) return report(made.error());
    auto columns = db.table_columns("chunks");
    if (!columns) return report(columns.error());
    // Columns added after the first layout are added in place, so older index files keep their
    // rows.
    auto has_column = [&](std::string_view name) {
      return std::any_of(columns->begin(), columns->end(),
                         [&](const auto& column) { return column.name == name; });
    };
    if (!has_column("hit_count")) {
      made = db.exec("ALTER TABLE chunks ADD COLUMN hit_count INTEGER NOT NULL DEFAULT 0");
      if (!made) return report(made.error());
    }
    if (!has_column("last_hit_at")) {
      made = db.exec("ALTER TABLE chunks ADD COLUMN last_hit_at INTEGER");
      if (!made) return report(made.error());
    }
    made = db.exec(kCreateChunkIndexesSql);
    if (made) made = db.exec(kCreateMetaSql);
    if (!made) return report(made.error());

    if (storage->fts5_available_) {
      // The word index's table and triggers must exist together. A table with none of the three
      // triggers, or a trigger without the table, flags a background rebuild. A probe error skips
      // this check instead of failing the open.
      auto table = schema_object_exists(db, "table", "chunks_fts");
      bool any_trigger = false;
      bool probes_ok = static_cast<bool>(table);
      for (const char* name : {"chunks_ai", "chunks_ad", "chunks_au"}) {
        auto exists = schema_object_exists(db, "trigger", name);
        if (!exists) {
          probes_ok = false;
          break;
        }
        any_trigger = any_trigger || *exists;
      }
      if (probes_ok && *table != any_trigger) {
        LOG_WARNING(
            "[MemoryStorage] FTS5 state inconsistent (triggers/table mismatch). Rebuilding "
            "chunks_fts in the background.");
        auto set = write_meta_value(db, kFtsRebuildPending, "1");
        if (!set) return report(set.error());
        repair_pending = true;
      }
      // Legacy triggers are dropped before the word index's create statement runs; a dropped
      // trigram update trigger also marks a repair.
      auto migrated = migrate_legacy_triggers(db);
      if (!migrated) return report(migrated.error());
      repair_pending = repair_pending || *migrated;
      made = db.exec(word_fts_schema().create_sql);
      if (!made) return report(made.error());

      // Creating the trigram table and reading one row from it tests for the trigram tokenizer.
      // Either step failing turns trigram search off for this storage.
      auto trigram = [&]() -> Result<void> {
        auto created = db.exec(trigram_fts_schema().create_sql);
        if (!created) return created;
        auto st = db.prepare_uncached("SELECT rowid FROM chunks_fts_trigram LIMIT 1");
        if (!st) return fail(st.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        return {};
      }();
      if (trigram) {
        storage->trigram_fts5_available_ = true;
        auto has_rows = chunks_has_rows(db);
        if (!has_rows) return report(has_rows.error());
        // With chunks empty there is nothing to backfill, so the flag is set at once and no repair
        // is scheduled for the trigram index.
        if (!*has_rows) {
          auto done = meta_is_set(db, kTrigramBackfillDone);
          if (!done) return report(done.error());
          if (!*done) {
            auto set = write_meta_value(db, kTrigramBackfillDone, "1");
            if (!set) return report(set.error());
          }
        }
      } else {
        LOG_WARNING("[MemoryStorage] trigram FTS5 unavailable, CJK search will use LIKE fallback: {}",
                    trigram.error().message);
        detach_trigram_index(db);
      }
    }
    made = db.exec(kCreateFilesSql);
    if (!made) return report(made.error());
    auto committed = tx->commit();
    if (!committed) return report(committed.error());
  }
  // A trigram index that still waits for its backfill is a repair too.
  if (storage->trigram_fts5_available_) {
    auto done = meta_is_set(db, kTrigramBackfillDone);
    if (done && !*done) repair_pending = true;
  }
  // The lease goes back to the pool before maintenance starts, since maintenance acquires its own
  // connection from the same pool.
  lease = {};

  // Without a given backend, the SQLite one is used, sharing this path's write lock.
  storage->backend_ = backend ? std::move(backend)
                              : std::make_unique<SQLiteVectorBackend>(db_path,
                                                                      *storage->write_lock_);
  schedule_maintenance(db_path, storage->write_lock_, storage->fts5_available_,
                       storage->trigram_fts5_available_, repair_pending);
  return storage;
}

MemoryStorage::~MemoryStorage() = default;

// Waits up to `timeout` for this path's maintenance thread to finish. It answers true when none is
// running, including when none was ever started.
bool MemoryStorage::wait_for_maintenance(std::chrono::milliseconds timeout) const {
  auto& state = maintenance_state();
  std::unique_lock lock(state.mu);
  return state.idle.wait_for(lock, timeout,
                             [&] { return !state.running.contains(path_.string()); });
}

// Empties the word index by dropping and recreating it under the write lock, without refilling it
// from chunks.
Result<void> MemoryStorage::reset_fts5() {
  if (!fts5_available_) return {};
  std::lock_guard writers(*write_lock_);
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  auto tx = sqlite::Transaction::begin(lease->db());
  if (!tx) return fail(tx.error());
  auto made = lease->db().exec(word_fts_schema().drop_sql);
  if (made) made = lease->db().exec(word_fts_schema().create_sql);
  if (!made) return made;
  return tx->commit();
}

}  // namespace kiv::memory
