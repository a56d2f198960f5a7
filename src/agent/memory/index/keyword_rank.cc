#include "agent/memory/index/keyword_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

#include "agent/memory/index/query_terms.h"
#include "agent/memory/sqlite_db.h"
#include "common/log.h"

namespace kiv::memory {
namespace {

// bm25's constants as SQLite's full-text engine uses them.
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;

// The inverse document frequency bm25 gives a phrase found in `hits` of `rows` rows: never below
// one millionth (a phrase in half the rows or more would otherwise count against a row).
double phrase_idf(int64_t rows, int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

std::string int64_blob(const std::vector<int64_t>& values) {
  std::string bytes(values.size() * sizeof(int64_t), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

int count_phrase_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// memory_phrase_hits(<table>): a BLOB of native 64-bit integers, the index's row count and then,
// for each phrase of the query, the number of rows it occurs in (what bm25 counts for its
// inverse document frequencies).
void phrase_hits_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                          int /*argc*/, sqlite3_value** /*argv*/) noexcept {
  try {
    sqlite3_int64 rows = 0;
    int rc = api->xRowCount(fts, &rows);
    std::vector<int64_t> out{rows};
    const int phrases = api->xPhraseCount(fts);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
      sqlite3_int64 hits = 0;
      rc = api->xQueryPhrase(fts, i, &hits, count_phrase_row);
      out.push_back(hits);
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    const std::string bytes = int64_blob(out);
    sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "memory ranking failed", -1);
  }
}

// What memory_bm25 keeps for one statement.
struct TailBm25Data {
  int phrases = 0;
  int skip = 0;
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;
};

void delete_tail_bm25_data(void* data) { delete static_cast<TailBm25Data*>(data); }

// memory_bm25(<table>, skip, hits): bm25 over the query's phrases from index `skip` on, the
// earlier ones ignored; `hits` is a BLOB of native 64-bit integers, the rows each counted phrase
// occurs in. The arithmetic is bm25's own, term for term and in the same order, so for a query
// "(A) AND (Q)" with A's phrases skipped a row gets exactly the rank bm25 gives it for Q alone.
void tail_bm25_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                        int argc, sqlite3_value** argv) noexcept {
  try {
    auto* data = static_cast<TailBm25Data*>(api->xGetAuxdata(fts, 0));
    if (!data) {
      if (argc != 2 || sqlite3_value_type(argv[1]) != SQLITE_BLOB) {
        sqlite3_result_error(ctx, "memory_bm25: expected a phrase count and a BLOB", -1);
        return;
      }
      const int phrases = api->xPhraseCount(fts);
      const sqlite3_int64 skip = sqlite3_value_int64(argv[0]);
      const size_t bytes = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
      if (skip < 0 || skip > phrases ||
          bytes != static_cast<size_t>(phrases - skip) * sizeof(int64_t)) {
        sqlite3_result_error(ctx, "memory_bm25: the counts do not fit the query's phrases", -1);
        return;
      }
      auto owned = std::make_unique<TailBm25Data>();
      owned->phrases = phrases;
      owned->skip = static_cast<int>(skip);
      owned->idf.assign(static_cast<size_t>(phrases), 0.0);
      owned->freq.assign(static_cast<size_t>(phrases), 0.0);
      sqlite3_int64 rows = 0;
      sqlite3_int64 tokens = 0;
      int rc = api->xRowCount(fts, &rows);
      if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      owned->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
      const auto* hits = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
      for (int i = owned->skip; i < phrases; ++i) {
        int64_t count = 0;
        std::memcpy(&count, hits + static_cast<size_t>(i - owned->skip) * sizeof(int64_t),
                    sizeof(int64_t));
        owned->idf[static_cast<size_t>(i)] = phrase_idf(rows, count);
      }
      data = owned.get();
      // The engine frees the data itself when it cannot keep it.
      rc = api->xSetAuxdata(fts, owned.release(), delete_tail_bm25_data);
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
    }
    // Each counted phrase's occurrences in the row (bm25 adds 1 per instance; walking each
    // phrase's own list spares merging every phrase's, the skipped ones included, in order).
    int rc = SQLITE_OK;
    for (int phrase = data->skip; rc == SQLITE_OK && phrase < data->phrases; ++phrase) {
      Fts5PhraseIter iter;
      int column = 0;
      int offset = 0;
      double count = 0;
      rc = api->xPhraseFirst(fts, phrase, &iter, &column, &offset);
      for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset))
        count += 1.0;
      data->freq[static_cast<size_t>(phrase)] = count;
    }
    int row_tokens = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &row_tokens);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    const double length = static_cast<double>(row_tokens);
    double score = 0.0;
    for (size_t i = static_cast<size_t>(data->skip); i < data->freq.size(); ++i) {
      const double f = data->freq[i];
      score += data->idf[i] * ((f * (kBm25K1 + 1.0)) /
                               (f + kBm25K1 * (1 - kBm25B + kBm25B * length / data->avgdl)));
    }
    sqlite3_result_double(ctx, -1.0 * score);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "memory ranking failed", -1);
  }
}

// Registers the two functions above on the connection.
Result<void> install_rank_functions(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  if (!api || api->iVersion < 2)
    return fail(ErrorCode::kInternal, "the full-text engine's API is not available");
  int rc = api->xCreateFunction(api, "memory_phrase_hits", nullptr, phrase_hits_function, nullptr);
  if (rc == SQLITE_OK)
    rc = api->xCreateFunction(api, "memory_bm25", nullptr, tail_bm25_function, nullptr);
  if (rc != SQLITE_OK)
    return fail(ErrorCode::kInternal,
                fmt::format("cannot register the ranking functions: {}", sqlite3_errstr(rc)));
  return {};
}

// Prepares a statement that calls the ranking functions, registering them on the connection the
// first time it needs them.
Result<sqlite::Statement> prepare_with_rank_functions(sqlite::Database& db,
                                                      const std::string& sql) {
  auto st = db.prepare(sql);
  if (st || st.error().message.find("no such function") == std::string::npos) return st;
  auto installed = install_rank_functions(db.raw());
  if (!installed) return fail(installed.error());
  return db.prepare(sql);
}

Result<std::vector<RankedRow>> collect_ranked(sqlite::Statement& st) {
  std::vector<RankedRow> rows;
  auto walked = st.for_each_row([&] {
    rows.push_back(RankedRow{st.int64(0), st.is_null(1) ? std::nullopt
                                                         : std::optional<double>(st.real(1))});
  });
  if (!walked) return fail(walked.error());
  return rows;
}


}  // namespace

Result<std::vector<RankedRow>> rank_matches(sqlite::Database& db, std::string_view table,
                                            std::string_view match, int64_t depth) {
  auto st = db.prepare(fmt::format(
      "SELECT rowid, bm25({0}) AS rank FROM {0} WHERE {0} MATCH ? ORDER BY rank LIMIT ?", table));
  if (!st) return fail(st.error());
  st->bind_all(match, depth);
  return collect_ranked(*st);
}

AnyPhraseRanker::AnyPhraseRanker(sqlite::Database& db, std::string_view table,
                                 std::vector<std::string> phrases)
    : db_(db), table_(table), phrases_(std::move(phrases)),
      match_(join_fts_phrases(phrases_, " OR ")) {}

Result<void> AnyPhraseRanker::load_stats() {
  stats_loaded_ = true;
  auto st = prepare_with_rank_functions(
      db_, fmt::format("SELECT memory_phrase_hits({0}) FROM {0} WHERE {0} MATCH ? LIMIT 1",
                       table_));
  if (!st) return fail(st.error());
  st->bind(1, match_);
  auto row = st->step();
  if (!row) return fail(row.error());
  PhraseStats stats;
  if (*row) {
    const std::string_view blob = st->blob_view(0);
    std::vector<int64_t> values(blob.size() / sizeof(int64_t));
    if (!values.empty()) std::memcpy(values.data(), blob.data(), values.size() * sizeof(int64_t));
    // One count per phrase of the query, or the query is ranked as written.
    if (values.size() != phrases_.size() + 1) return {};
    stats.rows = values[0];
    stats.hits.assign(values.begin() + 1, values.end());
  }
  order_.resize(stats.hits.size());
  std::iota(order_.begin(), order_.end(), size_t{0});
  std::stable_sort(order_.begin(), order_.end(),
                   [&](size_t a, size_t b) { return stats.hits[a] < stats.hits[b]; });
  stats_ = std::move(stats);
  return {};
}

Result<std::vector<RankedRow>> AnyPhraseRanker::rank_from(size_t rare, int64_t depth) {
  auto st = prepare_with_rank_functions(
      db_, fmt::format("SELECT rowid, memory_bm25({0}, ?, ?) AS rank FROM {0} WHERE {0} MATCH ? "
                       "ORDER BY rank LIMIT ?",
                       table_));
  if (!st) return fail(st.error());
  st->bind(1, static_cast<int64_t>(rare));
  st->bind_blob(2, int64_blob(stats_->hits));
  if (rare == 0) {
    st->bind(3, match_);
  } else {
    std::vector<size_t> sources(order_.begin(), order_.begin() + static_cast<ptrdiff_t>(rare));
    std::sort(sources.begin(), sources.end());
    std::vector<std::string> chosen;
    for (size_t i : sources) chosen.push_back(phrases_[i]);
    st->bind(3, "(" + join_fts_phrases(chosen, " OR ") + ") AND (" + match_ + ")");
  }
  st->bind(4, depth);
  return collect_ranked(*st);
}

double AnyPhraseRanker::bound_without(size_t rare) const {
  // Each phrase adds less than its inverse document frequency times (k1 + 1) to a row's score.
  double bound = 0;
  for (size_t i = rare; i < order_.size(); ++i)
    bound += phrase_idf(stats_->rows, stats_->hits[order_[i]]) * (kBm25K1 + 1.0);
  return bound;
}

Result<std::optional<std::vector<RankedRow>>> AnyPhraseRanker::try_pruned(size_t rare,
                                                                          int64_t depth) {
  using Answer = std::optional<std::vector<RankedRow>>;
  const double bound = bound_without(rare);
  auto rows = rank_from(rare, depth);
  if (!rows) return fail(rows.error());
  if (static_cast<int64_t>(rows->size()) < depth) return Answer();
  const std::optional<double> worst = rows->back().rank;
  // A margin far above the rounding of a few sums keeps the proof strict.
  if (!worst || !(-*worst > bound * (1 + 1e-9))) return Answer();
  return Answer(std::move(*rows));
}

Result<std::vector<RankedRow>> AnyPhraseRanker::top(int64_t depth) {
  if (depth <= 0) return std::vector<RankedRow>();
  auto counted = [&]() -> Result<std::optional<std::vector<RankedRow>>> {
    using Answer = std::optional<std::vector<RankedRow>>;
    if (phrases_.size() < 2) return Answer();
    if (!stats_loaded_) {
      auto loaded = load_stats();
      if (!loaded) return fail(loaded.error());
    }
    if (!stats_) return Answer();
    if (stats_->hits.empty()) return Answer(std::vector<RankedRow>());  // nothing matches
    // The rarest phrases that may give `depth` rows, then one more at a time. A set is tried
    // when its rows are fewer than those of the most frequent phrase (the work the proof saves)
    // and either far fewer or the others' bound is below 1.5 times the inverse document frequency
    // of its most frequent phrase (a little more than two occurrences of it give a row of average
    // length): the proof then mostly holds.
    size_t rare = 0;
    int64_t source_rows = 0;
    while (rare < order_.size() && (rare == 0 || source_rows < depth))
      source_rows += stats_->hits[order_[rare++]];
    const int64_t most = stats_->hits[order_.back()];
    for (int attempts = 0; attempts < 3 && rare < order_.size() && source_rows < most;
         source_rows += stats_->hits[order_[rare++]]) {
      if (source_rows * 8 > most &&
          bound_without(rare) >= 1.5 * phrase_idf(stats_->rows, stats_->hits[order_[rare - 1]]))
        continue;
      ++attempts;
      auto answer = try_pruned(rare, depth);
      if (!answer) return fail(answer.error());
      if (*answer) {
        ++pruned_answers_;
        return answer;
      }
    }
    // Every match scored, with the counts already known.
    auto all = rank_from(0, depth);
    if (!all) return fail(all.error());
    return Answer(std::move(*all));
  }();
  if (counted && *counted) return std::move(**counted);
  if (!counted)
    LOG_DEBUG("[MemoryStorage] Ranking with counted phrases failed, ranking as written: {}",
              counted.error().message);
  return rank_matches(db_, table_, match_, depth);
}

}  // namespace kiv::memory
