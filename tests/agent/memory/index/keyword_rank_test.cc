#include "agent/memory/index/keyword_rank.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/memory/index/memory_storage.h"
#include "agent/memory/index/query_terms.h"
#include "agent/memory/sqlite_db.h"
#include "support/test_env.h"

namespace kiv::memory {
namespace {

using testing_support::TempDir;

// 600 chunks over a vocabulary whose words sit in every row ("common"), in most rows
// ("frequent"), in some ("often", "seldom") and in few ("rareN", 12 rows each), with lengths and
// repetitions varied so that the ranks spread; every 97th text repeats, so equal ranks occur.
std::vector<MemoryChunk> ranking_fixture_chunks() {
  std::vector<MemoryChunk> chunks;
  for (int i = 0; i < 600; ++i) {
    const int shape = i % 97 == 0 ? 0 : i;
    std::string text = "common";
    if (shape % 10 < 7) text += " frequent";
    if (shape % 4 == 0) text += " often";
    if (shape % 5 == 0) text += " seldom seldom";
    for (int r = 0; r <= shape % 4; ++r) text += " rare" + std::to_string(shape % 50);
    for (int f = 0; f < (shape * 7) % 23; ++f) text += " filler" + std::to_string((shape + f) % 31);
    if (shape % 11 == 0) text += " common frequent frequent";
    MemoryChunk chunk;
    chunk.id = "chunk-" + std::to_string(i);
    chunk.path = "memory/notes-" + std::to_string(i) + ".md";
    chunk.start_line = chunk.end_line = 1;
    chunk.hash = compute_hash(text);
    chunk.text = std::move(text);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

class KeywordRankTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "index.db";
    auto storage = MemoryStorage::open(path_);
    ASSERT_TRUE(storage) << storage.error().message;
    storage_ = std::move(*storage);
    ASSERT_TRUE(storage_->wait_for_maintenance(std::chrono::seconds(30)));
    ASSERT_TRUE(storage_->fts5_available());
    ASSERT_TRUE(storage_->save_chunks_batch(ranking_fixture_chunks()));
    auto db = sqlite::Database::open(path_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<MemoryStorage> storage_;
  std::unique_ptr<sqlite::Database> db_;
};

TEST_F(KeywordRankTest, RankingFromTheRarerPhrasesGivesTheRanksAndOrderOfTheWholeStatement) {
  struct Case {
    std::string query;
    int64_t depth;
    bool pruned;  // answered from the rarer phrases' rows alone
  } cases[] = {
      {"common rare7", 5, true},                 // a word of every row beside a rare one
      {"frequent rare3 rare4", 20, true},        // two rare words give the rows
      {"often rare9", 10, true},                 // a word of some rows bounded by a rare one
      {"common frequent often", 20, true},       // the least frequent of three frequent words
      {"common frequent seldom rare1", 40, true},
      {"common often rare1", 100, true},         // the rare word's rows, then the next word's
      {"common frequent often", 200, false},     // the rarer words' rows are most rows
      {"common rare7", 20, false},               // too few rare rows: every match ranked
      {"common frequent", 20, false},            // nothing rare enough to bound the rest
      {"rare1 rare2", 20, false},                // all rare: ranked as a whole
      {"seldom often", 1000, false},             // deeper than the matches
      {"Common common RARE5 rare5", 6, true},    // one word twice, in two spellings
      {"common _ rare7", 5, true},               // a phrase of no token counts for nothing
      {"nothing matches this", 20, false},
      {"rare0", 20, false},                      // one phrase
  };
  int pruned = 0;
  for (const auto& c : cases) {
    const std::vector<std::string> phrases = word_fts_phrases(c.query);
    auto whole = rank_matches(*db_, "chunks_fts", join_fts_phrases(phrases, " OR "), c.depth);
    ASSERT_TRUE(whole) << whole.error().message;
    AnyPhraseRanker ranker(*db_, "chunks_fts", phrases);
    auto fast = ranker.top(c.depth);
    ASSERT_TRUE(fast) << fast.error().message;
    // The same rows in the same order with the same ranks, to the last bit.
    EXPECT_EQ(*fast, *whole) << c.query << " at depth " << c.depth;
    EXPECT_EQ(ranker.pruned_answers_for_test(), c.pruned ? 1 : 0)
        << c.query << " at depth " << c.depth;
    // A deeper call of the same ranker (the channel's second round) agrees as well.
    auto deeper = ranker.top(4 * c.depth);
    auto whole_deeper =
        rank_matches(*db_, "chunks_fts", join_fts_phrases(phrases, " OR "), 4 * c.depth);
    ASSERT_TRUE(deeper && whole_deeper);
    EXPECT_EQ(*deeper, *whole_deeper) << c.query << " at depth " << 4 * c.depth;
    pruned += c.pruned;
  }
  EXPECT_GT(pruned, 0);
}

TEST_F(KeywordRankTest, EqualRanksKeepTheOrderOfTheWholeStatement) {
  // Every 97th chunk has the same text: their ranks are equal, and both ways list them by rowid.
  const std::vector<std::string> phrases = word_fts_phrases("common frequent often rare0");
  auto whole = rank_matches(*db_, "chunks_fts", join_fts_phrases(phrases, " OR "), 30);
  ASSERT_TRUE(whole);
  int equal = 0;
  for (size_t i = 1; i < whole->size(); ++i)
    equal += (*whole)[i].rank == (*whole)[i - 1].rank;
  EXPECT_GT(equal, 2);
  AnyPhraseRanker ranker(*db_, "chunks_fts", phrases);
  auto fast = ranker.top(30);
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, *whole);
  EXPECT_EQ(ranker.pruned_answers_for_test(), 1);
}

TEST_F(KeywordRankTest, TheKeywordChannelListsTheWholeStatementsBestRows) {
  for (const std::string query : {"common rare7", "common frequent often", "often rare9"}) {
    const auto results = storage_->search_keyword(query, std::nullopt, std::nullopt, 10);
    auto whole = rank_matches(*db_, "chunks_fts", word_fts_query(query), 10);
    ASSERT_TRUE(whole);
    ASSERT_EQ(results.size(), whole->size()) << query;
    for (size_t i = 0; i < results.size(); ++i) {
      auto st = db_->prepare("SELECT path FROM chunks WHERE rowid = ?");
      ASSERT_TRUE(st);
      st->bind(1, (*whole)[i].rowid);
      auto row = st->step();
      ASSERT_TRUE(row && *row);
      EXPECT_EQ(results[i].path, st->text(0)) << query << " #" << i;
      const double rank = -*(*whole)[i].rank;
      EXPECT_EQ(results[i].score, 0.3 + 0.69 * rank / (1 + rank)) << query << " #" << i;
    }
  }
}

}  // namespace
}  // namespace kiv::memory
