/*
 * Builds, once per process, the SQL that creates, drops and refills each of the two full-text
 * indexes over `chunks`: the word index under the default tokenizer and the trigram index with
 * case-insensitive trigrams. Each index is an external-content FTS5 table keyed by the chunk
 * rowid. Three triggers keep it in step with `chunks`, so writes to `chunks` need no index code of
 * their own. The refill statement copies one rowid range (lo, hi] per run, for rebuilds done in
 * batches.
 */
#include "agent/memory/index/memory_storage_schema.h"

#include <fmt/format.h>

#include "common/no_destructor.h"

namespace kiv::memory {
namespace {

constexpr const char* kFtsColumns = "text, id, user_id, path, source, scope";

// The 'delete' inserts hand FTS5 the old column values, which must equal what was indexed for the
// row's tokens to be removed. An update that touches only other columns (hit counters, timestamps,
// embedding, metadata) fires no trigger and leaves the index alone. An empty tokenizer leaves the
// tokenize option out.
FtsIndexSchema make_fts_schema(const char* table, const char* trigger_prefix,
                               const char* tokenizer) {
  const std::string new_values = "new.text, new.id, new.user_id, new.path, new.source, new.scope";
  const std::string old_values = "old.text, old.id, old.user_id, old.path, old.source, old.scope";
  FtsIndexSchema schema;
  schema.create_sql = fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS {t} USING fts5(text, id UNINDEXED, user_id UNINDEXED, "
      "path UNINDEXED, source UNINDEXED, scope UNINDEXED, content='chunks', "
      "content_rowid='rowid'{tok});"
      "CREATE TRIGGER IF NOT EXISTS {p}_ai AFTER INSERT ON chunks BEGIN "
      "INSERT INTO {t}(rowid, {c}) VALUES (new.rowid, {nv}); END;"
      "CREATE TRIGGER IF NOT EXISTS {p}_ad AFTER DELETE ON chunks BEGIN "
      "INSERT INTO {t}({t}, rowid, {c}) VALUES ('delete', old.rowid, {ov}); END;"
      "CREATE TRIGGER IF NOT EXISTS {p}_au AFTER UPDATE OF text, id, user_id, path, source, scope "
      "ON chunks BEGIN "
      "INSERT INTO {t}({t}, rowid, {c}) VALUES ('delete', old.rowid, {ov}); "
      "INSERT INTO {t}(rowid, {c}) VALUES (new.rowid, {nv}); END",
      fmt::arg("t", table), fmt::arg("p", trigger_prefix), fmt::arg("c", kFtsColumns),
      fmt::arg("nv", new_values), fmt::arg("ov", old_values),
      fmt::arg("tok", tokenizer[0] ? fmt::format(", tokenize='{}'", tokenizer) : std::string()));
  schema.drop_sql = fmt::format(
      "DROP TRIGGER IF EXISTS {p}_ai; DROP TRIGGER IF EXISTS {p}_ad; "
      "DROP TRIGGER IF EXISTS {p}_au; DROP TABLE IF EXISTS {t}",
      fmt::arg("t", table), fmt::arg("p", trigger_prefix));
  schema.refill_sql = fmt::format(
      "INSERT INTO {t}(rowid, {c}) SELECT rowid, {c} FROM chunks WHERE rowid > ? AND rowid <= ?",
      fmt::arg("t", table), fmt::arg("c", kFtsColumns));
  return schema;
}

}  // namespace

const FtsIndexSchema& word_fts_schema() {
  // Built on first use; NoDestructor never destroys it, so the reference stays valid through
  // static destruction.
  static const NoDestructor<FtsIndexSchema> schema(make_fts_schema("chunks_fts", "chunks", ""));
  return *schema;
}

const FtsIndexSchema& trigram_fts_schema() {
  // The trigram index folds case, so it matches regardless of letter case, like the LIKE fallback
  // does for ASCII.
  static const NoDestructor<FtsIndexSchema> schema(
      make_fts_schema("chunks_fts_trigram", "chunks_trigram", "trigram case_sensitive 0"));
  return *schema;
}

}  // namespace kiv::memory
