// Where memory retrieval keeps chunk vectors: the VectorBackend contract and its SQLite
// implementation.
//
// SQLiteVectorBackend stores each vector in the `embedding` column of its `chunks` row (n IEEE-754
// floats in native byte order, no header; rows of older builds may hold a JSON array text) and
// searches by cosine similarity. It never decodes stored vectors per query: every index file has
// one in-memory copy of its vectors per process, contiguous, shared by all backends on that file,
// loaded on the first search and kept in step with every write of this process (a revision in
// `_meta` tells a copy that another process wrote, and it is loaded again). Where the processor
// has AVX2 the copy also holds each vector in bytes: a search first bounds every score from
// them, then scores exactly only the rows that can be among the best (the same answer as
// scoring every row, for a quarter of the memory read, and a quarter more memory held).
//
// The backend never commits: upsert and remove run inside the caller's open write transaction on
// the connection given, and transaction_ended() tells it how that transaction ended, so the
// in-memory copy follows only committed changes. Writers of one file hold the file's write lock
// around their transaction (MemoryStorage does). search() may run on any thread at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace kiv::sqlite {
class Database;
}

namespace kiv::memory {

// Conditions on chunk rows, joined with AND. `scopes`: the row's scope is one of them (an empty
// list matches nothing). `user_id`: in a search the row is shared or that user's; in a removal the
// row's user_id equals it. The other fields: the column equals the value.
struct VectorFilter {
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> user_id;
  std::optional<std::string> id;
  std::optional<std::string> path;
  std::optional<std::string> scope;
  std::optional<std::string> source;
  bool empty() const { return !scopes && !user_id && !id && !path && !scope && !source; }
};

struct VectorRecord {
  std::string id;
  std::optional<std::vector<float>> embedding;  // none stores no vector
};

struct VectorMatch {
  std::string id;
  double score = 0;  // cosine similarity, > 0
  std::optional<std::string> user_id;
  std::string scope;
  std::string source;
  std::string path;
  int start_line = 0;
  int end_line = 0;
  std::string text;
  std::string metadata_json;  // empty when the row has none
};

class VectorBackend {
 public:
  virtual ~VectorBackend() = default;
  // Stores each record's vector for its id (a record whose row is missing changes nothing).
  [[nodiscard]] virtual Result<void> upsert(sqlite::Database& db,
                                            const std::vector<VectorRecord>& records) = 0;
  // Removes the vectors matching every condition given: `ids` (an empty list removes nothing)
  // and `filter`. Fails when neither gives a condition.
  [[nodiscard]] virtual Result<void> remove(sqlite::Database& db,
                                            const std::optional<std::vector<std::string>>& ids,
                                            const VectorFilter& filter) = 0;
  // Every chunk row is being deleted.
  [[nodiscard]] virtual Result<void> remove_all(sqlite::Database& db) = 0;
  // At most `limit` matches of the filter, highest score first; scores <= 0 are dropped.
  [[nodiscard]] virtual Result<std::vector<VectorMatch>> search(sqlite::Database& db,
                                                                std::span<const float> query,
                                                                int limit,
                                                                const VectorFilter& filter) = 0;
  // The caller's transaction around the last upsert/remove calls ended.
  virtual void transaction_ended(bool committed) = 0;
  // Makes the first search fast (loads what search needs); optional.
  [[nodiscard]] virtual Result<void> preload(sqlite::Database& /*db*/) { return {}; }
};

class SharedVectorIndex;

// Safe for concurrent use under the rules above.
class SQLiteVectorBackend final : public VectorBackend {
 public:
  // `db_path`: the index file whose vectors this backend serves; `write_lock`: that file's write
  // lock, taken while an outdated in-memory copy is loaded again.
  SQLiteVectorBackend(const std::filesystem::path& db_path, std::recursive_mutex& write_lock);
  ~SQLiteVectorBackend() override;

  Result<void> upsert(sqlite::Database& db, const std::vector<VectorRecord>& records) override;
  Result<void> remove(sqlite::Database& db, const std::optional<std::vector<std::string>>& ids,
                      const VectorFilter& filter) override;
  Result<void> remove_all(sqlite::Database& db) override;
  Result<std::vector<VectorMatch>> search(sqlite::Database& db, std::span<const float> query,
                                          int limit, const VectorFilter& filter) override;
  void transaction_ended(bool committed) override;
  // Loads the in-memory copy of the file's vectors unless it is current.
  Result<void> preload(sqlite::Database& db) override;

  // How many times the in-memory copy was (re)loaded from the file; for tests.
  uint64_t loads_for_test() const;
  // Off: searches score every vector exactly, without the byte codes' bounds first; for tests.
  void use_byte_codes_for_test(bool use) { use_byte_codes_ = use; }

 private:
  struct Pending;
  std::shared_ptr<SharedVectorIndex> index_;
  std::recursive_mutex& write_lock_;
  std::unique_ptr<Pending> pending_;  // changes of the open transaction
  bool use_byte_codes_ = true;
};

// The stored form of a vector: 4 × n bytes of native floats; none gives nullopt (SQL NULL).
std::string encode_vector(std::span<const float> vector);
// A BLOB's floats; fails when its length is not a multiple of 4.
[[nodiscard]] Result<std::vector<float>> decode_vector_blob(std::string_view blob);
// A JSON array text's numbers (rows of older builds).
[[nodiscard]] Result<std::vector<float>> decode_vector_json(std::string_view text);

}  // namespace kiv::memory
