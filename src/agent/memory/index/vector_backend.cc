#include "agent/memory/index/vector_backend.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <queue>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "agent/memory/sqlite_db.h"
#include "common/log.h"
#include "common/no_destructor.h"

namespace kiv::memory {

// ---- the per-file in-memory copy ------------------------------------------------------------

class SharedVectorIndex {
 public:
  struct Row {
    int64_t rowid = 0;
    std::string id;
    std::string scope;
    std::optional<std::string> user_id;
    std::string path;
    std::string source;
    size_t offset = 0;  // into data (and codes)
    uint32_t dim = 0;   // 0: a removed row
    double norm = 0;
    // The vector in bytes: vector = code_scale * codes + residual. What bounds the error of a
    // dot product over the codes: code_error * |query residual| + vector_error * |query|.
    float code_scale = 0;
    double code_error = 0;    // code_scale * |codes|
    double vector_error = 0;  // |residual| plus a margin for the rounding of dot_product
  };

  std::shared_mutex mu;
  bool loaded = false;     // guarded by mu
  int64_t revision = -1;   // guarded by mu: the file's vector revision the copy reflects
  std::vector<Row> rows;   // guarded by mu
  std::unordered_map<std::string, size_t> by_id;  // guarded by mu
  std::vector<float> data;                        // guarded by mu
  std::vector<int8_t> codes;                      // guarded by mu: data in bytes, same offsets
  size_t dead_floats = 0;                         // guarded by mu
  uint64_t loads = 0;                             // guarded by mu

  // Callers hold mu exclusively.
  void put(Row meta, std::span<const float> vector) {
    erase(meta.id);
    meta.offset = data.size();
    meta.dim = static_cast<uint32_t>(vector.size());
    data.insert(data.end(), vector.begin(), vector.end());
    if (byte_codes_supported()) {
      codes.resize(data.size());
      encode_codes(meta, vector, codes.data() + meta.offset);
    }
    by_id[meta.id] = rows.size();
    rows.push_back(std::move(meta));
  }
  void erase(const std::string& id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    Row& row = rows[it->second];
    dead_floats += row.dim;
    row.dim = 0;
    by_id.erase(it);
    // Removed rows leave holes; close them once they outweigh the live vectors.
    if (dead_floats > 4096 && dead_floats * 2 > data.size()) compact();
  }
  void clear() {
    rows.clear();
    by_id.clear();
    data.clear();
    data.shrink_to_fit();
    codes.clear();
    codes.shrink_to_fit();
    dead_floats = 0;
  }

  // Whether searches can use the byte codes (the processor has the instructions for their dot
  // product); when not, none are kept.
  static bool byte_codes_supported();
  // Fills `out` with the byte codes of `vector` and `row`'s code fields; row.norm is set and the
  // vector is finite.
  static void encode_codes(Row& row, std::span<const float> vector, int8_t* out);

 private:
  void compact() {
    std::vector<Row> kept;
    std::vector<float> packed;
    std::vector<int8_t> packed_codes;
    packed.reserve(data.size() - dead_floats);
    packed_codes.reserve(data.size() - dead_floats);
    by_id.clear();
    for (auto& row : rows) {
      if (row.dim == 0) continue;
      const size_t offset = packed.size();
      const auto from = static_cast<ptrdiff_t>(row.offset);
      const auto to = static_cast<ptrdiff_t>(row.offset + row.dim);
      packed.insert(packed.end(), data.begin() + from, data.begin() + to);
      if (!codes.empty())
        packed_codes.insert(packed_codes.end(), codes.begin() + from, codes.begin() + to);
      row.offset = offset;
      by_id[row.id] = kept.size();
      kept.push_back(std::move(row));
    }
    rows = std::move(kept);
    data = std::move(packed);
    codes = std::move(packed_codes);
    dead_floats = 0;
  }
};

namespace {

std::shared_ptr<SharedVectorIndex> shared_vector_index(const std::filesystem::path& db_path) {
  static NoDestructor<std::mutex> mu;
  static NoDestructor<std::map<std::string, std::weak_ptr<SharedVectorIndex>>> indexes;
  std::lock_guard lock(*mu);
  for (auto it = indexes->begin(); it != indexes->end();)
    it = it->second.expired() ? indexes->erase(it) : std::next(it);
  auto& slot = (*indexes)[db_path.string()];
  auto index = slot.lock();
  if (!index) {
    index = std::make_shared<SharedVectorIndex>();
    slot = index;
  }
  return index;
}

constexpr std::string_view kVectorRevisionKey = "vector_revision";

Result<int64_t> read_vector_revision(sqlite::Database& db) {
  auto st = db.prepare("SELECT value FROM _meta WHERE key = ?");
  if (!st) return fail(st.error());
  st->bind(1, kVectorRevisionKey);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return 0;
  return std::strtoll(st->text(0).c_str(), nullptr, 10);
}

bool all_finite(std::span<const float> vector) {
  return std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); });
}

double vector_norm(std::span<const float> vector) {
  double sum = 0;
  for (float v : vector) sum += static_cast<double>(v) * v;
  return std::sqrt(sum);
}

// The dot product over eight lanes, which the compiler turns into packed instructions (the
// widest the processor offers, where the build allows picking it at run time).
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
float dot_product(const float* a, const float* b, size_t n) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) lanes[k] += a[i + k] * b[i + k];
  float sum = 0;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (float lane : lanes) sum += lane;
  return sum;
}

// How far dot_product may stray from the exact sum, relative to the product of the norms: far
// above the rounding of a float sum over a few hundred terms per lane.
constexpr double kDotRoundingMargin = 1e-4;
// The query's codes have 15 bits (its rounding then counts for little); products of a byte and
// such a code are summed in 32-bit lanes, which holds for this many dimensions.
constexpr size_t kMaxCodedDims = 4096;
constexpr float kQueryCodeLevels = 16383;

// The dot product of byte codes (-127..127) with query codes (-16383..16383).
#if defined(__x86_64__)
__attribute__((target("avx2"))) int64_t code_dot_product(const int8_t* a, const int16_t* b,
                                                         size_t n) {
  __m256i sums = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i wide = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    sums = _mm256_add_epi32(sums, _mm256_madd_epi16(wide, vb));
  }
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  int64_t sum = 0;
  for (int32_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += static_cast<int64_t>(a[i]) * b[i];
  return sum;
}
#else
int64_t code_dot_product(const int8_t* a, const int16_t* b, size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<int64_t>(a[i]) * b[i];
  return sum;
}
#endif

// The query's codes: code = round(value / scale) with scale = largest |value| / 16383; answers
// the scale and the residual's norm.
double encode_query_codes(std::span<const float> query, int16_t* out, double& residual) {
  float largest = 0;
  for (float v : query) largest = std::max(largest, std::abs(v));
  const double scale = static_cast<double>(largest) / kQueryCodeLevels;
  double residual_sq = 0;
  for (size_t j = 0; j < query.size(); ++j) {
    const long rounded = scale > 0 ? std::lround(query[j] / scale) : 0;
    const int code = static_cast<int>(std::clamp(rounded, -16383L, 16383L));
    out[j] = static_cast<int16_t>(code);
    const double rest = static_cast<double>(query[j]) - scale * code;
    residual_sq += rest * rest;
  }
  residual = std::sqrt(residual_sq);
  return scale;
}

// A vector's byte codes: code = round(value / scale) with scale = largest |value| / 127; answers
// the scale, the residual's norm (`residual`) and the codes' norm (`code_norm`).
float encode_bytes(std::span<const float> vector, int8_t* out, double& residual,
                   double& code_norm) {
  float largest = 0;
  for (float v : vector) largest = std::max(largest, std::abs(v));
  const float scale = largest / 127.0f;
  double residual_sq = 0;
  double code_sq = 0;
  for (size_t j = 0; j < vector.size(); ++j) {
    const long rounded = scale > 0 ? std::lround(vector[j] / scale) : 0;
    const int code = static_cast<int>(std::clamp(rounded, -127L, 127L));
    out[j] = static_cast<int8_t>(code);
    const double rest = static_cast<double>(vector[j]) - static_cast<double>(scale) * code;
    residual_sq += rest * rest;
    code_sq += static_cast<double>(code) * code;
  }
  residual = std::sqrt(residual_sq);
  code_norm = std::sqrt(code_sq);
  return scale;
}

// A stored vector: a BLOB, or the JSON array text of an older build.
Result<std::vector<float>> decode_stored_vector(const sqlite::Statement& st, int column) {
  if (st.column_type(column) == sqlite::Statement::ColumnType::kBlob)
    return decode_vector_blob(st.blob_view(column));
  return decode_vector_json(st.text_view(column));
}

bool filter_matches(const VectorFilter& filter, const SharedVectorIndex::Row& row) {
  if (filter.scopes &&
      std::find(filter.scopes->begin(), filter.scopes->end(), row.scope) == filter.scopes->end())
    return false;
  if (filter.user_id && row.scope != "shared" && row.user_id != *filter.user_id) return false;
  if (filter.id && row.id != *filter.id) return false;
  if (filter.path && row.path != *filter.path) return false;
  if (filter.scope && row.scope != *filter.scope) return false;
  if (filter.source && row.source != *filter.source) return false;
  return true;
}

}  // namespace

bool SharedVectorIndex::byte_codes_supported() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

void SharedVectorIndex::encode_codes(Row& row, std::span<const float> vector, int8_t* out) {
  double residual = 0;
  double code_norm = 0;
  row.code_scale = encode_bytes(vector, out, residual, code_norm);
  row.code_error = static_cast<double>(row.code_scale) * code_norm;
  row.vector_error = residual + kDotRoundingMargin * row.norm;
}

std::string encode_vector(std::span<const float> vector) {
  std::string bytes(vector.size() * sizeof(float), '\0');
  if (!vector.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
  return bytes;
}

Result<std::vector<float>> decode_vector_blob(std::string_view blob) {
  if (blob.size() % sizeof(float) != 0)
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("blob of {} bytes is not a whole number of floats", blob.size()));
  std::vector<float> vector(blob.size() / sizeof(float));
  if (!vector.empty()) std::memcpy(vector.data(), blob.data(), blob.size());
  return vector;
}

Result<std::vector<float>> decode_vector_json(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array())
    return fail(ErrorCode::kInvalidArgument, "not a JSON array of numbers");
  std::vector<float> vector;
  vector.reserve(parsed.size());
  for (const auto& value : parsed) {
    if (!value.is_number()) return fail(ErrorCode::kInvalidArgument, "not a JSON array of numbers");
    vector.push_back(value.get<float>());
  }
  return vector;
}

// ---- SQLiteVectorBackend ---------------------------------------------------------------------

struct SQLiteVectorBackend::Pending {
  struct Op {
    enum class Kind { kPut, kErase, kClear } kind;
    SharedVectorIndex::Row row;  // kPut: the row's columns; kErase: its id
    std::vector<float> vector;
  };
  std::vector<Op> ops;
  std::optional<int64_t> revision;  // the file's revision after this transaction
};

SQLiteVectorBackend::SQLiteVectorBackend(const std::filesystem::path& db_path,
                                         std::recursive_mutex& write_lock)
    : index_(shared_vector_index(db_path)),
      write_lock_(write_lock),
      pending_(std::make_unique<Pending>()) {}

SQLiteVectorBackend::~SQLiteVectorBackend() = default;

namespace {

// Bumps the file's vector revision inside the open transaction; answers the new value.
Result<int64_t> bump_vector_revision(sqlite::Database& db) {
  auto st = db.prepare(
      "INSERT INTO _meta (key, value) VALUES (?, '1') ON CONFLICT(key) DO UPDATE SET "
      "value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) RETURNING value");
  if (!st) return fail(st.error());
  st->bind(1, kVectorRevisionKey);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorCode::kInternal, "vector revision not returned");
  int64_t value = std::strtoll(st->text(0).c_str(), nullptr, 10);
  while (true) {  // finish the statement so the transaction can commit
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  return value;
}

}  // namespace

Result<void> SQLiteVectorBackend::upsert(sqlite::Database& db,
                                         const std::vector<VectorRecord>& records) {
  if (records.empty()) return {};
  if (!pending_->revision) {
    auto revision = bump_vector_revision(db);
    if (!revision) return fail(revision.error());
    pending_->revision = *revision;
  }
  auto st = db.prepare(
      "UPDATE chunks SET embedding = ? WHERE id = ? "
      "RETURNING rowid, scope, user_id, path, source");
  if (!st) return fail(st.error());
  for (const auto& record : records) {
    if (record.embedding) {
      st->bind_blob(1, encode_vector(*record.embedding));
    } else {
      st->bind(1, std::nullopt);
    }
    st->bind(2, record.id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) continue;  // no such chunk
    Pending::Op op;
    op.row.rowid = st->int64(0);
    op.row.id = record.id;
    op.row.scope = st->text(1);
    if (!st->is_null(2)) op.row.user_id = st->text(2);
    op.row.path = st->text(3);
    op.row.source = st->text(4);
    while (true) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    const bool usable = record.embedding && !record.embedding->empty() &&
                        all_finite(*record.embedding);
    if (usable) {
      op.kind = Pending::Op::Kind::kPut;
      op.row.norm = vector_norm(*record.embedding);
      op.vector = *record.embedding;
    } else {
      op.kind = Pending::Op::Kind::kErase;
    }
    pending_->ops.push_back(std::move(op));
  }
  return {};
}

Result<void> SQLiteVectorBackend::remove(sqlite::Database& db,
                                         const std::optional<std::vector<std::string>>& ids,
                                         const VectorFilter& filter) {
  if (ids && ids->empty()) return {};
  // The SQL is fixed fragments and placeholders; the values are bound below in the same order.
  std::string sql = "UPDATE chunks SET embedding = NULL WHERE embedding IS NOT NULL";
  std::vector<std::string> values;
  bool conditioned = false;
  if (filter.scopes) {
    conditioned = true;
    if (filter.scopes->empty()) return {};
    sql += " AND scope IN (";
    for (size_t i = 0; i < filter.scopes->size(); ++i) {
      sql += i ? ", ?" : "?";
      values.push_back((*filter.scopes)[i]);
    }
    sql += ")";
  }
  const std::pair<const char*, const std::optional<std::string>*> columns[] = {
      {" AND id = ?", &filter.id},         {" AND path = ?", &filter.path},
      {" AND scope = ?", &filter.scope},   {" AND source = ?", &filter.source},
      {" AND user_id = ?", &filter.user_id}};
  for (const auto& [fragment, value] : columns) {
    if (!*value) continue;
    conditioned = true;
    sql += fragment;
    values.push_back(**value);
  }
  if (ids) {
    conditioned = true;
    sql += " AND id IN (";
    for (size_t i = 0; i < ids->size(); ++i) {
      sql += i ? ", ?" : "?";
      values.push_back((*ids)[i]);
    }
    sql += ")";
  }
  if (!conditioned)
    return fail(ErrorCode::kInvalidArgument, "Vector deletion requires IDs or a metadata filter");
  sql += " RETURNING id";
  if (!pending_->revision) {
    auto revision = bump_vector_revision(db);
    if (!revision) return fail(revision.error());
    pending_->revision = *revision;
  }
  auto st = db.prepare_uncached(sql);
  if (!st) return fail(st.error());
  for (size_t i = 0; i < values.size(); ++i) st->bind(static_cast<int>(i + 1), values[i]);
  return st->for_each_row([&] {
    Pending::Op op;
    op.kind = Pending::Op::Kind::kErase;
    op.row.id = st->text(0);
    pending_->ops.push_back(std::move(op));
  });
}

Result<void> SQLiteVectorBackend::remove_all(sqlite::Database& db) {
  if (!pending_->revision) {
    auto revision = bump_vector_revision(db);
    if (!revision) return fail(revision.error());
    pending_->revision = *revision;
  }
  pending_->ops.clear();
  pending_->ops.push_back(Pending::Op{Pending::Op::Kind::kClear, {}, {}});
  return {};
}

void SQLiteVectorBackend::transaction_ended(bool committed) {
  auto pending = std::exchange(pending_, std::make_unique<Pending>());
  if (!committed || !pending->revision) return;
  std::unique_lock lock(index_->mu);
  if (!index_->loaded) return;  // loaded at the next search, with this change
  if (index_->revision != *pending->revision - 1) {
    // Another process wrote in between: the copy loads again at the next search.
    index_->loaded = false;
    index_->clear();
    return;
  }
  for (auto& op : pending->ops) {
    switch (op.kind) {
      case Pending::Op::Kind::kPut: index_->put(std::move(op.row), op.vector); break;
      case Pending::Op::Kind::kErase: index_->erase(op.row.id); break;
      case Pending::Op::Kind::kClear: index_->clear(); break;
    }
  }
  index_->revision = *pending->revision;
}

uint64_t SQLiteVectorBackend::loads_for_test() const {
  std::shared_lock lock(index_->mu);
  return index_->loads;
}

Result<void> SQLiteVectorBackend::preload(sqlite::Database& db) {
  auto revision = read_vector_revision(db);
  if (!revision) return fail(revision.error());

  {
    std::shared_lock shared(index_->mu);
    if (index_->loaded && index_->revision == *revision) return {};
  }
  {
    // Writers of this process finish first (they move the copy along themselves); then, if the
    // copy is still behind the file, it is read again in one snapshot.
    std::lock_guard writers(write_lock_);
    auto begun = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::kDeferred);
    if (!begun) return fail(begun.error());
    auto current = read_vector_revision(db);
    if (!current) return fail(current.error());
    std::unique_lock exclusive(index_->mu);
    if (!index_->loaded || index_->revision != *current) {
      index_->clear();
      auto st = db.prepare_uncached(
          "SELECT rowid, id, scope, user_id, path, source, embedding FROM chunks "
          "WHERE embedding IS NOT NULL");
      if (!st) return fail(st.error());
      auto scanned = st->for_each_row([&] {
        SharedVectorIndex::Row row;
        row.id = st->text(1);
        auto vector = decode_stored_vector(*st, 6);
        if (!vector) {
          LOG_WARNING("[SQLiteVectorBackend] Skipping malformed embedding for chunk {}: {}",
                      row.id, vector.error().message);
          return;
        }
        if (vector->empty()) return;
        if (!all_finite(*vector)) {
          LOG_WARNING("[SQLiteVectorBackend] Skipping malformed embedding for chunk {}: {}",
                      row.id, "embedding contains nonfinite values");
          return;
        }
        row.rowid = st->int64(0);
        row.scope = st->text(2);
        if (!st->is_null(3)) row.user_id = st->text(3);
        row.path = st->text(4);
        row.source = st->text(5);
        row.norm = vector_norm(*vector);
        index_->put(std::move(row), *vector);
      });
      if (!scanned) {
        index_->clear();
        return fail(scanned.error());
      }
      index_->loaded = true;
      index_->revision = *current;
      ++index_->loads;
    }
    exclusive.unlock();
    (void)begun->commit();
  }
  return {};
}

Result<std::vector<VectorMatch>> SQLiteVectorBackend::search(sqlite::Database& db,
                                                             std::span<const float> query,
                                                             int limit,
                                                             const VectorFilter& filter) {
  std::vector<VectorMatch> matches;
  if (limit <= 0 || query.empty()) return matches;
  if (filter.scopes && filter.scopes->empty()) return matches;
  auto loaded = preload(db);
  if (!loaded) return fail(loaded.error());
  std::shared_lock shared(index_->mu);

  // Score every candidate in place; only the best rows are read back from the file.
  const double query_norm = vector_norm(query);
  struct Scored {
    double score;
    size_t row;
  };
  std::vector<Scored> scored;
  size_t mismatched = 0;
  const SharedVectorIndex::Row* first_mismatch = nullptr;
  auto comparable = [&](const SharedVectorIndex::Row& row) {
    if (row.dim == 0 || !filter_matches(filter, row)) return false;
    if (row.dim != query.size()) {
      if (mismatched++ == 0) first_mismatch = &row;
      return false;
    }
    return true;
  };
  auto score_of = [&](const SharedVectorIndex::Row& row) {
    const double dot = dot_product(index_->data.data() + row.offset, query.data(), query.size());
    return dot / std::max(row.norm * query_norm, 1e-10);
  };
  const auto& rows = index_->rows;
  const bool by_codes = use_byte_codes_ && !index_->codes.empty() &&
                        query.size() <= kMaxCodedDims && all_finite(query);
  if (by_codes) {
    // First the codes bound each score from both sides (the vector's rounding to bytes, the
    // query's to 15 bits and dot_product's own are all bounded); only the rows whose upper bound
    // reaches the limit-th best lower bound can be among the best, and only they are scored
    // exactly. The answer is the exhaustive one, for a quarter of the memory traffic.
    std::vector<int16_t> query_codes(query.size());
    double query_residual = 0;
    const double query_scale = encode_query_codes(query, query_codes.data(), query_residual);
    std::priority_queue<double, std::vector<double>, std::greater<>> best_lows;
    std::vector<std::pair<double, size_t>> candidates;  // upper bound, row
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      if (!comparable(row)) continue;
      const int64_t codes_dot =
          code_dot_product(index_->codes.data() + row.offset, query_codes.data(), query.size());
      const double centre =
          static_cast<double>(row.code_scale) * query_scale * static_cast<double>(codes_dot);
      const double spread =
          (row.code_error * query_residual + row.vector_error * query_norm) * (1 + 1e-6);
      const double divisor = std::max(row.norm * query_norm, 1e-10);
      const double high = (centre + spread) / divisor;
      if (!(high > 0)) continue;  // the exact score is not positive either
      const double low = (centre - spread) / divisor;
      const bool full = best_lows.size() >= static_cast<size_t>(limit);
      if (full && high < best_lows.top()) continue;
      candidates.emplace_back(high, i);
      if (!full) {
        best_lows.push(low);
      } else if (low > best_lows.top()) {
        best_lows.pop();
        best_lows.push(low);
      }
    }
    const double threshold = best_lows.size() >= static_cast<size_t>(limit)
                                 ? best_lows.top()
                                 : -std::numeric_limits<double>::infinity();
    for (const auto& [high, i] : candidates) {
      if (high < threshold) continue;
      const double score = score_of(rows[i]);
      if (score > 0) scored.push_back({score, i});
    }
  } else {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!comparable(rows[i])) continue;
      const double score = score_of(rows[i]);
      if (score > 0) scored.push_back({score, i});
    }
  }
  if (first_mismatch) {
    LOG_WARNING("[SQLiteVectorBackend] Skipping chunk {}: embedding dim {} != query dim {}{}",
                first_mismatch->id, first_mismatch->dim, query.size(),
                mismatched > 1 ? fmt::format(" (and {} more)", mismatched - 1) : "");
  }
  // Equal scores in row order, so the answer does not depend on the way it was found.
  const size_t keep = std::min(scored.size(), static_cast<size_t>(limit));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep), scored.end(),
                    [](const Scored& a, const Scored& b) {
                      return a.score != b.score ? a.score > b.score : a.row < b.row;
                    });
  scored.resize(keep);
  std::vector<std::pair<int64_t, std::string>> picked;
  picked.reserve(keep);
  for (const auto& s : scored)
    picked.emplace_back(index_->rows[s.row].rowid, index_->rows[s.row].id);
  shared.unlock();

  auto st = db.prepare(
      "SELECT id, user_id, scope, source, path, start_line, end_line, text, metadata "
      "FROM chunks WHERE rowid = ?");
  if (!st) return fail(st.error());
  for (size_t i = 0; i < picked.size(); ++i) {
    st->bind(1, picked[i].first);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row || st->text_view(0) != picked[i].second) continue;  // gone since
    VectorMatch match;
    match.id = st->text(0);
    match.score = scored[i].score;
    if (!st->is_null(1)) match.user_id = st->text(1);
    match.scope = st->text(2);
    match.source = st->text(3);
    match.path = st->text(4);
    match.start_line = static_cast<int>(st->int64(5));
    match.end_line = static_cast<int>(st->int64(6));
    match.text = st->text(7);
    if (!st->is_null(8)) match.metadata_json = st->text(8);
    matches.push_back(std::move(match));
  }
  return matches;
}

}  // namespace kiv::memory
