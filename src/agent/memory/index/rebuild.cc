/*
 * Empties a memory index and rebuilds it from its source files, and reads two facts back from a
 * stored index. rebuild_in_process runs its steps in a fixed order: probe the embedding provider,
 * clear through clear_index, run a forced sync, then check the stats. Any failure stops it and is
 * reported in the RebuildResult rather than as an error. detect_index_dim and
 * detect_chunker_version only read: the first stored vector and the chunker_version value in
 * _meta.
 */
#include "agent/memory/index/rebuild.h"

#include <charconv>

#include "agent/memory/embedding/state.h"
#include "agent/memory/index/memory_manager.h"
#include "agent/memory/index/memory_storage.h"
#include "agent/memory/sqlite_db.h"
#include "common/log.h"

namespace kiv::memory {

Result<int64_t> clear_index(const std::filesystem::path& db_path, MemoryStorage* storage) {
  // A storage opened here is owned by `opened` and closed when the call returns.
  std::unique_ptr<MemoryStorage> opened;
  if (!storage) {
    auto made = MemoryStorage::open(db_path);
    if (!made) return fail(made.error());
    opened = std::move(*made);
    storage = opened.get();
  }
  auto removed = storage->clear_all();
  if (!removed) return removed;
  // The legacy state file is cleaned only after the clear has succeeded.
  embedding::cleanup_legacy_state_file(db_path);
  return removed;
}

std::optional<int> detect_index_dim(MemoryStorage& storage) {
  // Reads through the file's shared connection pool; no connection, a failed query or an
  // undecodable vector all answer "unknown" rather than an error.
  auto pool = sqlite::ConnectionPool::shared(storage.path());
  auto lease = pool->acquire();
  if (!lease) return std::nullopt;
  auto st = lease->db().prepare(
      "SELECT embedding FROM chunks WHERE embedding IS NOT NULL ORDER BY rowid LIMIT 1");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // A blob holds raw floats and text holds a JSON array, so the column type picks the decoder; a
  // 3072-byte blob gives 768 floats.
  auto vector = st->column_type(0) == sqlite::Statement::ColumnType::kBlob
                    ? decode_vector_blob(st->blob_view(0))
                    : decode_vector_json(st->text_view(0));
  if (!vector) return std::nullopt;
  return static_cast<int>(vector->size());
}

std::optional<int> detect_chunker_version(MemoryStorage& storage) {
  auto value = storage.get_meta("chunker_version");
  if (!value) return std::nullopt;
  int version = 0;
  // The whole value must parse: "3" gives 3, while "3x" or an empty value gives none.
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), version);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return version;
}

RebuildResult rebuild_in_process(MemoryManager* manager) {
  RebuildResult result;
  if (!manager) {
    result.error = "no memory manager given";
    return result;
  }
  const auto& provider = manager->embedding_provider();
  if (!provider) {
    result.error = "embedding_provider is not initialized";
    return result;
  }
  // A one-word query checks the endpoint before anything is deleted, so an unreachable provider
  // leaves the old index as it was.
  if (auto probe = provider->embed_query("ping"); !probe) {
    LOG_ERROR("[RebuildIndex] embedding probe failed, aborting rebuild: {}",
              probe.error().message);
    result.error = "embedding endpoint not reachable: " + probe.error().message;
    return result;
  }
  auto db_path = manager->config().get_db_path();
  // A missing database path becomes a failed Result so it takes the same error path as a failed
  // clear.
  Result<int64_t> removed = db_path ? clear_index(*db_path, &manager->storage())
                                    : Result<int64_t>(fail(db_path.error()));
  if (!removed) {
    LOG_ERROR("[RebuildIndex] clear_index failed: {}", removed.error().message);
    result.error = "clear failed: " + removed.error().message;
    return result;
  }
  result.removed = *removed;
  auto synced = manager->sync(/*force=*/true);
  if (!synced) {
    LOG_ERROR("[RebuildIndex] sync failed: {}", synced.error().message);
    result.error = "re-embed failed: " + synced.error().message;
    return result;
  }
  // An embedding failure leaves the changed files unstored: after the clear that is everything,
  // and an empty index must not pass for a rebuilt one.
  if (synced->embedding_error) {
    result.error = "re-embed failed: " + *synced->embedding_error;
    return result;
  }
  auto stats = manager->storage().get_stats();
  if (!stats) {
    result.error = "re-embed failed: " + stats.error().message;
    return result;
  }
  result.chunks = stats->chunks;
  result.files = stats->files;
  // For example 120 chunks with 0 embedded: text was stored but no vector was, so the counts are
  // filled in while ok stays false.
  if (stats->chunks > 0 && stats->embedded == 0) {
    result.error =
        "embedding API failed during sync; index now has chunks but no vectors. Check embedding "
        "provider/model/key and retry.";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace kiv::memory
