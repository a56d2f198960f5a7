// How the full-text indexes rank their matches for the keyword channel: SQLite's bm25 order
// (ascending rank; bm25 is zero or negative, more negative is more relevant).
//
// rank_matches() runs the ranking statement as it is written. AnyPhraseRanker answers the same
// rows, ranks and order for a query of phrases joined by OR, without scoring every match when it
// can prove that most of them cannot reach the top: a phrase found in many rows has a small
// inverse document frequency, so a row holding only such phrases has a small score, bounded by
// the sum of their largest contributions. The rows that hold one of the rarer phrases are ranked
// first, each with its full score (every phrase of the query counted, in the query's order, so
// the values are those of bm25 to the last bit); when the worst row of the answer still scores
// above that bound, no other row can enter it. Otherwise the ranking statement runs whole.
//
// Not safe for concurrent use; each works on the connection it is given, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::sqlite {
class Database;
}

namespace kiv::memory {

struct RankedRow {
  int64_t rowid = 0;
  std::optional<double> rank;  // none when the index gave no rank
  bool operator==(const RankedRow&) const = default;
};

// The first `depth` rows of `SELECT rowid, bm25(<table>) AS rank FROM <table> WHERE <table>
// MATCH <match> ORDER BY rank LIMIT <depth>`. `table` is one of the index's fixed table names.
[[nodiscard]] Result<std::vector<RankedRow>> rank_matches(sqlite::Database& db,
                                                          std::string_view table,
                                                          std::string_view match, int64_t depth);

class AnyPhraseRanker {
 public:
  // `phrases`: FTS5 phrases (quoted strings), the query being them joined by " OR ".
  AnyPhraseRanker(sqlite::Database& db, std::string_view table, std::vector<std::string> phrases);

  // What rank_matches(db, table, <the phrases joined by " OR ">, depth) answers.
  [[nodiscard]] Result<std::vector<RankedRow>> top(int64_t depth);

  // How many calls of top() were answered from the rarer phrases' rows alone; for tests.
  int pruned_answers_for_test() const { return pruned_answers_; }

 private:
  struct PhraseStats {
    int64_t rows = 0;               // rows in the index
    std::vector<int64_t> hits;      // per phrase, the rows it occurs in
  };
  [[nodiscard]] Result<void> load_stats();
  // The pruned ranking with the `rare` first phrases of `order_` as the rows' source; none when
  // the answer cannot be proven.
  [[nodiscard]] Result<std::optional<std::vector<RankedRow>>> try_pruned(size_t rare,
                                                                         int64_t depth);
  // The most a row holding none of the `rare` first phrases of `order_` can score.
  double bound_without(size_t rare) const;
  // The best `depth` rows holding one of the `rare` first phrases of `order_` (0: any phrase),
  // with their full ranks.
  [[nodiscard]] Result<std::vector<RankedRow>> rank_from(size_t rare, int64_t depth);

  sqlite::Database& db_;
  std::string table_;
  std::vector<std::string> phrases_;
  std::string match_;  // the whole query (after phrases_: built from it)
  bool stats_loaded_ = false;
  std::optional<PhraseStats> stats_;  // none: the query's phrases could not be told apart
  std::vector<size_t> order_;         // phrase indexes, fewest rows first
  int pruned_answers_ = 0;
};

}  // namespace kiv::memory
