/*
 * Tests MemoryStorage against a real SQLite file in a temporary directory. Each test opens the
 * storage through open_storage, writes chunks, then checks the results two ways: through the
 * storage API, and by querying the same file over a second raw connection that can also alter rows
 * behind the storage's back. The helpers build one-line chunks hashed from their text, read a
 * single integer from SQL, and reduce search results to their paths in rank order. The cases cover
 * in-place updates, the keyword search cascade, substring scoring, user scope, vector search with
 * its shared in-memory copy, per-file transactions, migration and repair, unreadable files, and
 * clear_all.
 */
#include "agent/memory/index/memory_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "agent/memory/sqlite_db.h"
#include "support/test_env.h"

namespace kiv::memory {
namespace {

using testing_support::captured_log;
using testing_support::TempDir;

// Builds a chunk that spans a single line, so start_line and end_line are both `line` and a HitKey
// of {path, line, line} addresses it.
MemoryChunk make_chunk(std::string id, std::string path, int line, std::string text,
                       std::optional<std::vector<float>> embedding = std::nullopt) {
  MemoryChunk chunk;
  chunk.id = std::move(id);
  chunk.path = std::move(path);
  chunk.start_line = line;
  chunk.end_line = line;
  // The hash is computed before `text` is moved into the chunk; with the two lines swapped, it
  // would hash a moved-from string.
  chunk.hash = compute_hash(text);
  chunk.text = std::move(text);
  chunk.embedding = std::move(embedding);
  return chunk;
}

// Records a test failure and returns nullptr when opening fails, so callers must ASSERT_TRUE the
// pointer. Waiting for maintenance keeps background index repair from racing the checks that
// follow.
std::unique_ptr<MemoryStorage> open_storage(const std::filesystem::path& path) {
  auto storage = MemoryStorage::open(path);
  EXPECT_TRUE(storage) << storage.error().message;
  if (!storage) return nullptr;
  EXPECT_TRUE((*storage)->wait_for_maintenance(std::chrono::seconds(30)));
  return std::move(*storage);
}

// A separate connection to the same file, used to read tables directly and to tamper with them the
// way another process could.
std::unique_ptr<sqlite::Database> raw_db(const std::filesystem::path& path) {
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().message;
  return db ? std::move(*db) : nullptr;
}

// Returns column 0 of the first row as an integer; the query is expected to produce at least one
// row.
int64_t scalar(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare_uncached(sql);
  EXPECT_TRUE(st) << st.error().message;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->int64(0);
}

// Keeps result order, so a comparison with an expected vector also checks ranking.
std::vector<std::string> paths_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.path);
  return out;
}

// Saving an existing id must update the row in place: the rowid, created_at and hit_count are
// kept, updated_at moves forward, and both full-text tables forget the old words and index the new
// ones.
TEST(MemoryStorage, SavingAgainUpdatesInPlaceAndBothTextIndexesFollow) {
  TempDir dir;
  const auto path = dir.path() / "index.db";
  auto storage = open_storage(path);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->fts5_available());
  ASSERT_TRUE(storage->trigram_fts5_available());
  ASSERT_TRUE(storage->save_chunk(make_chunk("c1", "MEMORY.md", 1, "the old harbour story")));
  const std::vector<HitKey> key{{"MEMORY.md", 1, 1}};
  ASSERT_TRUE(storage->record_hits(key));
  auto db = raw_db(path);
  const int64_t rowid = scalar(*db, "SELECT rowid FROM chunks WHERE id = 'c1'");
  // Both timestamps are forced to 5 so the checks after the resave can tell a kept value
  // (created_at still 5) from a refreshed one (updated_at above 5).
  ASSERT_TRUE(db->exec("UPDATE chunks SET created_at = 5, updated_at = 5 WHERE id = 'c1'"));

  ASSERT_TRUE(storage->save_chunk(make_chunk("c1", "MEMORY.md", 1, "a new lighthouse 灯塔记录")));
  EXPECT_EQ(scalar(*db, "SELECT rowid FROM chunks WHERE id = 'c1'"), rowid);
  EXPECT_EQ(scalar(*db, "SELECT created_at FROM chunks WHERE id = 'c1'"), 5);
  EXPECT_GT(scalar(*db, "SELECT updated_at FROM chunks WHERE id = 'c1'"), 5);
  EXPECT_EQ(scalar(*db, "SELECT hit_count FROM chunks WHERE id = 'c1'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'lighthouse'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'harbour'"), 0);
  // The trigram table is probed with a three-character run taken from the new CJK text, and with a
  // word from the old text that must be gone.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks_fts_trigram WHERE chunks_fts_trigram "
                        "MATCH '灯塔记'"),
            1);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks_fts_trigram WHERE chunks_fts_trigram "
                        "MATCH 'harbour'"),
            0);
  EXPECT_EQ(paths_of(storage->search_keyword("lighthouse", std::nullopt, std::nullopt)),
            std::vector<std::string>{"MEMORY.md"});
}

// Each query shows which stage of the keyword search answers it, or why none does; the inline
// notes give the stage.
TEST(MemoryStorage, KeywordCascadeFromWordsToTrigramsToSubstrings) {
  TempDir dir;
  auto storage = open_storage(dir.path() / "index.db");
  ASSERT_TRUE(storage);
  std::vector<MemoryChunk> chunks{
      make_chunk("a", "memory/a.md", 1, "deploying kubernetes clusters on bare metal"),
      make_chunk("b", "memory/b.md", 1, "我们在周五部署了新的集群"),
      make_chunk("c", "memory/c.md", 1, "snake_case and 100% coverage notes"),
      make_chunk("d", "memory/d.md", 1, "alpha beta gamma delta"),
      make_chunk("e", "memory/e.md", 1, "alpha beta only"),
  };
  ASSERT_TRUE(storage->save_chunks_batch(chunks));
  struct Case {
    std::string query;
    std::vector<std::string> paths;
  } cases[] = {
      {"kubernetes", {"memory/a.md"}},               // word index
      {"ubernete", {"memory/a.md"}},                 // no word: trigram index
      {"部署集群", {}},                               // trigram AND of one run: no such substring
      {"部署了", {"memory/b.md"}},                    // trigram
      {"zz", {}},                                    // too short for trigrams and substrings
      {"!!!", {}},                                   // no term at all
      {"a_b", {}},  // "_" matches itself only (unescaped, it would match "alpha beta")
  };
  // Every query runs on its own with no user and no scope filter; the expected paths are in rank
  // order.
  for (const auto& c : cases)
    EXPECT_EQ(paths_of(storage->search_keyword(c.query, std::nullopt, std::nullopt)), c.paths)
        << c.query;
  // Word hits score between 0.3 and 0.99.
  const auto word = storage->search_keyword("alpha gamma", std::nullopt, std::nullopt);
  ASSERT_EQ(word.size(), 2u);
  EXPECT_EQ(word[0].path, "memory/d.md");
  for (const auto& r : word) EXPECT_TRUE(r.score > 0.3 && r.score < 0.99) << r.score;
}

// Scores rows by how many "/"-separated terms each contains as a substring.
TEST(MemoryStorage, SubstringSearchScoresTermCountsAndEscapesLikeWildcards) {
  TempDir dir;
  const auto path = dir.path() / "index.db";
  auto storage = open_storage(path);
  ASSERT_TRUE(storage);
  // The five rows contain 1, 2, 3, 5 and 0 of the query terms lpha, eta, amma, elta and mega.
  ASSERT_TRUE(storage->save_chunks_batch(std::vector<MemoryChunk>{
      make_chunk("1", "memory/one.md", 1, "xxxalpha"),
      make_chunk("2", "memory/two.md", 1, "xxxalpha xxxbeta"),
      make_chunk("3", "memory/three.md", 1, "xxxalpha xxxbeta xxxgamma"),
      make_chunk("4", "memory/four.md", 1, "xxxalpha xxxbeta xxxgamma xxxdelta xxxomega"),
      make_chunk("5", "memory/five.md", 1, "unrelated text"),
  }));
  // No row holds every term, so the trigram index finds nothing and substrings are counted.
  const auto results = storage->search_keyword("lpha/eta/amma/elta/mega/zzq", std::nullopt,
                                               std::nullopt);
  // "zzq" occurs nowhere and "unrelated text" matches no term, so four rows come back.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].path, "memory/four.md");
  // Traced from the rows: 5 matched terms give 0.85, 3 give 0.75, 2 give 0.6 and 1 gives 0.45.
  EXPECT_DOUBLE_EQ(results[0].score, 0.85);
  EXPECT_DOUBLE_EQ(results[1].score, 0.75);
  EXPECT_DOUBLE_EQ(results[2].score, 0.6);
  EXPECT_DOUBLE_EQ(results[3].score, 0.45);
  // The first `limit` candidates are taken.
  EXPECT_EQ(storage->search_keyword("lpha/zzq", std::nullopt, std::nullopt, 2).size(), 2u);
}

// A chunk with scope "user" is visible only to its user_id, while the default-scope chunk is
// visible to everyone. This holds for both keyword and vector search.
TEST(MemoryStorage, UserScopedChunksStayWithTheirUser) {
  TempDir dir;
  auto storage = open_storage(dir.path() / "index.db");
  ASSERT_TRUE(storage);
  // Left at the default scope with no user_id, this is the one chunk that a search without a user
  // returns.
  auto shared = make_chunk("s", "MEMORY.md", 1, "marmalade recipe", std::vector<float>{1, 0});
  auto mine = make_chunk("u1", "memory/users/alice/MEMORY.md", 1, "marmalade alice",
                         std::vector<float>{1, 0.1f});
  mine.scope = "user";
  mine.user_id = "alice";
  auto theirs = make_chunk("u2", "memory/users/bob/MEMORY.md", 1, "marmalade bob",
                           std::vector<float>{1, 0.2f});
  theirs.scope = "user";
  theirs.user_id = "bob";
  ASSERT_TRUE(storage->save_chunks_batch(std::vector<MemoryChunk>{shared, mine, theirs}));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> alice_sees{"MEMORY.md", "memory/users/alice/MEMORY.md"};
  EXPECT_EQ(sorted(paths_of(storage->search_keyword("marmalade", "alice", std::nullopt))),
            alice_sees);
  auto vec = storage->search_vector(std::vector<float>{1, 0}, "alice", std::nullopt);
  ASSERT_TRUE(vec);
  EXPECT_EQ(sorted(paths_of(*vec)), alice_sees);
  EXPECT_EQ(paths_of(storage->search_keyword("marmalade", std::nullopt, std::nullopt)),
            std::vector<std::string>{"MEMORY.md"});
  const std::vector<std::string> both{"shared", "user"};
  // With no user but both scopes named, all three rows match, including both users' chunks. An
  // empty scope list matches nothing, which is not the same as passing no list.
  EXPECT_EQ(storage->search_keyword("marmalade", std::nullopt, both).size(), 3u);
  EXPECT_TRUE(storage->search_keyword("marmalade", std::nullopt, std::vector<std::string>{})
                  .empty());
  // Many better-ranked rows of another user ahead of hers: the index is asked for more.
  std::vector<MemoryChunk> crowd;
  // Sixty bob chunks repeat the term three times, so they outrank alice's single mention and would
  // fill a small result window if the user filter were applied only after the index had been read.
  for (int i = 0; i < 60; ++i) {
    auto chunk = make_chunk("bob" + std::to_string(i), "memory/users/bob/n" + std::to_string(i) +
                                                            ".md",
                            1, "marmalade marmalade marmalade");
    chunk.scope = "user";
    chunk.user_id = "bob";
    crowd.push_back(std::move(chunk));
  }
  ASSERT_TRUE(storage->save_chunks_batch(crowd));
  // With limit 2, alice still gets exactly the shared chunk and her own, despite the sixty
  // better-ranked rows.
  EXPECT_EQ(sorted(paths_of(storage->search_keyword("marmalade", "alice", std::nullopt, 2))),
            alice_sees);
  // 60 crowd rows, bob's first chunk and the shared chunk make 62, all under the limit of 100.
  EXPECT_EQ(storage->search_keyword("marmalade", "bob", std::nullopt, 100).size(), 62u);
}

// The query is {1,0,0}. "near" and "far" point partly along it, "away" the opposite way and "zero"
// nowhere. "wide" has four dimensions, "nan" a non-finite value, "json" is rewritten as JSON text
// and "odd" as a short blob.
TEST(MemoryStorage, VectorSearchSkipsWhatCannotBeComparedAndFollowsWritesInMemory) {
  TempDir dir;
  const auto path = dir.path() / "index.db";
  auto storage = open_storage(path);
  ASSERT_TRUE(storage);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(storage->save_chunks_batch(std::vector<MemoryChunk>{
      make_chunk("near", "memory/near.md", 1, "near", std::vector<float>{1, 0.1f, 0}),
      make_chunk("far", "memory/far.md", 1, "far", std::vector<float>{0.2f, 1, 0}),
      make_chunk("away", "memory/away.md", 1, "away", std::vector<float>{-1, 0, 0}),
      make_chunk("zero", "memory/zero.md", 1, "zero", std::vector<float>{0, 0, 0}),
      make_chunk("wide", "memory/wide.md", 1, "wide", std::vector<float>{1, 0, 0, 0}),
      make_chunk("nan", "memory/nan.md", 1, "nan", std::vector<float>{nan, 0, 0}),
      make_chunk("json", "memory/json.md", 1, "json"),
      make_chunk("odd", "memory/odd.md", 1, "odd"),
  }));
  auto db = raw_db(path);
  // Stores this embedding as JSON text rather than in the storage's own encoding; it must still be
  // read, and it ranks between near and far.
  ASSERT_TRUE(db->exec("UPDATE chunks SET embedding = '[0.9, 0.0, 0.1]' WHERE id = 'json'"));
  // A six-byte blob, which the log below reports as malformed and the search skips.
  ASSERT_TRUE(db->exec("UPDATE chunks SET embedding = x'000000000000' WHERE id = 'odd'"));
  // Bumping the revision forces the next search to load vectors from the file instead of trusting
  // a copy taken before these raw edits.
  ASSERT_TRUE(db->exec("UPDATE _meta SET value = CAST(value AS INTEGER) + 1 "
                       "WHERE key = 'vector_revision'"));  // as another process would

  std::vector<SearchResult> found;
  // Collects the log lines written while the lambda runs; the skipped embeddings are checked
  // through them.
  const std::string log = captured_log([&] {
    auto results = storage->search_vector(std::vector<float>{1, 0, 0}, std::nullopt,
                                          std::nullopt, 10);
    ASSERT_TRUE(results) << results.error().message;
    found = *results;
  });
  // Only the three vectors that are comparable and point toward the query come back. away, zero,
  // wide, nan and odd are all absent.
  EXPECT_EQ(paths_of(found),
            (std::vector<std::string>{"memory/near.md", "memory/json.md", "memory/far.md"}));
  EXPECT_NE(log.find("embedding dim 4 != query dim 3"), std::string::npos) << log;
  EXPECT_NE(log.find("embedding contains nonfinite values"), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping malformed embedding for chunk odd"), std::string::npos) << log;

  // Writes of this process move the in-memory copy along: no reload.
  auto& backend = static_cast<SQLiteVectorBackend&>(storage->vector_backend());
  // Snapshot of the backend's load counter. Saves and deletes through this storage must leave it
  // unchanged.
  const uint64_t loads = backend.loads_for_test();
  ASSERT_TRUE(storage->save_chunk(
      make_chunk("new", "memory/new.md", 1, "new", std::vector<float>{1, 0, 0})));
  ASSERT_TRUE(storage->delete_by_path("memory/near.md"));
  auto after = storage->search_vector(std::vector<float>{1, 0, 0}, std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(after);
  // "new" equals the query exactly and takes first place; "near" was deleted. Both changes show up
  // without a reload.
  EXPECT_EQ(paths_of(*after), (std::vector<std::string>{"memory/new.md", "memory/json.md"}));
  EXPECT_EQ(backend.loads_for_test(), loads);
  // A second storage on the same file shares the copy and sees the same rows.
  auto other = MemoryStorage::open(path);
  ASSERT_TRUE(other);
  auto shared = (*other)->search_vector(std::vector<float>{1, 0, 0}, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(shared);
  EXPECT_EQ(paths_of(*shared), std::vector<std::string>{"memory/new.md"});
  EXPECT_EQ(backend.loads_for_test(), loads);
  // An empty query vector gives an empty success, not an error.
  EXPECT_TRUE(storage->search_vector({}, std::nullopt, std::nullopt, 5)->empty());
}

// Drives the vector backend directly on a pooled connection to check the guards on remove.
TEST(MemoryStorage, RemovingVectorsNeedsAConditionAndAnEmptyIdListRemovesNothing) {
  TempDir dir;
  const auto path = dir.path() / "index.db";
  auto storage = open_storage(path);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->save_chunk(
      make_chunk("v", "memory/v.md", 1, "v", std::vector<float>{1, 0})));
  // A lease from the connection pool shared for this file, so remove runs outside the storage's
  // own calls.
  auto pool = sqlite::ConnectionPool::shared(path);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  auto& backend = storage->vector_backend();
  VectorFilter by_path;
  by_path.path = "memory/v.md";
  // A filter combined with an empty id list succeeds but deletes nothing; the final count of 1
  // shows the embedding is still there.
  EXPECT_TRUE(backend.remove(lease->db(), std::vector<std::string>{}, by_path));
  // Neither ids nor a filter would mean deleting everything, so the call is refused with the
  // message checked below.
  auto refused = backend.remove(lease->db(), std::nullopt, VectorFilter{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Vector deletion requires IDs or a metadata filter");
  backend.transaction_ended(false);
  EXPECT_EQ(scalar(lease->db(), "SELECT count(*) FROM chunks WHERE embedding IS NOT NULL"), 1);
}

// Covers hits shared across pieces of one line, file records, and the rule that replace_file
// writes everything for a file or nothing.
TEST(MemoryStorage, FilesHitsAndOneTransactionPerFile) {
  TempDir dir;
  const auto path = dir.path() / "index.db";
  auto storage = open_storage(path);
  ASSERT_TRUE(storage);
  // Two pieces of one over-long line share one hit key.
  auto piece0 = make_chunk("p0", "memory/long.md", 3, "aaa");
  auto piece1 = make_chunk("p1", "memory/long.md", 3, "bbb");
  const FileRecord record{"memory/long.md", "memory", "h1", 100, 6};
  ASSERT_TRUE(storage->replace_file("memory/long.md", {},
                                    std::vector<MemoryChunk>{piece0, piece1}, record));
  const std::vector<HitKey> key{{"memory/long.md", 3, 3}};
  ASSERT_TRUE(storage->record_hits(key));
  ASSERT_TRUE(storage->record_hits(key));
  auto stats = storage->get_hit_stats(key);
  ASSERT_TRUE(stats);
  // Two record_hits calls give a count of 2 for the key.
  EXPECT_EQ((*stats)[key[0]].hit_count, 2);
  EXPECT_TRUE((*stats)[key[0]].last_hit_at);
  auto db = raw_db(path);
  // Each of the two chunks under that key got both hits, so the sum over chunks is 2 × 2 = 4.
  EXPECT_EQ(scalar(*db, "SELECT sum(hit_count) FROM chunks"), 4);
  EXPECT_EQ(**storage->get_file_hash("memory/long.md"), "h1");
  EXPECT_EQ(*storage->list_paths("memory"), std::vector<std::string>{"memory/long.md"});

  // A failing save leaves the file's old entries whole.
  ASSERT_TRUE(db->exec("CREATE TRIGGER test_refuse BEFORE INSERT ON chunks WHEN new.text = 'boom' "
                       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  auto failed = storage->replace_file(
      "memory/long.md", {}, std::vector<MemoryChunk>{make_chunk("x", "memory/long.md", 1, "boom")},
      FileRecord{"memory/long.md", "memory", "h2", 101, 4});
  ASSERT_FALSE(failed);
  // The failed call neither removed the two old chunks nor stored the new hash, so deletion,
  // insertion and the file record share one transaction.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE path = 'memory/long.md'"), 2);
  EXPECT_EQ(**storage->get_file_hash("memory/long.md"), "h1");

  ASSERT_TRUE(storage->delete_by_path("memory/long.md"));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks"), 0);
  EXPECT_TRUE(storage->list_paths("memory")->empty());
  // For an unknown path, get_file_hash succeeds with an empty value, so the outer result and the
  // inner value are checked separately.
  EXPECT_FALSE(*storage->get_file_hash("memory/long.md"));
  ASSERT_TRUE(storage->set_meta("chunker_version", "3"));
  EXPECT_EQ(storage->get_meta("chunker_version"), "3");
  EXPECT_FALSE(storage->get_meta("absent"));
}

// Builds an older schema by hand and checks that opening it adds the missing columns, replaces the
// triggers and rebuilds both full-text indexes.
TEST(MemoryStorage, OpeningMigratesOldLayoutsAndRepairsTextIndexesInTheBackground) {
  TempDir dir;
  const auto path = dir.path() / "index.db";
  {
    // An older layout: no hit columns, triggers that write the index tables directly.
    auto db = raw_db(path);
    // This layout has no hit columns, only a trigram update trigger, and a backfill flag claiming
    // the trigram index is complete although it holds no rows.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE chunks (id TEXT PRIMARY KEY, user_id TEXT, scope TEXT NOT NULL DEFAULT "
        "'shared', source TEXT NOT NULL DEFAULT 'memory', path TEXT NOT NULL, start_line INTEGER "
        "NOT NULL, end_line INTEGER NOT NULL, text TEXT NOT NULL, embedding TEXT, hash TEXT NOT "
        "NULL, metadata TEXT, created_at INTEGER, updated_at INTEGER);"
        "INSERT INTO chunks (id, path, start_line, end_line, text, hash) VALUES "
        "('old', 'MEMORY.md', 1, 1, 'quartz pebbles', 'h');"
        "CREATE VIRTUAL TABLE chunks_fts USING fts5(text, id UNINDEXED, user_id UNINDEXED, path "
        "UNINDEXED, source UNINDEXED, scope UNINDEXED, content='chunks', content_rowid='rowid');"
        "CREATE TABLE _meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE VIRTUAL TABLE chunks_fts_trigram USING fts5(text, id UNINDEXED, user_id "
        "UNINDEXED, path UNINDEXED, source UNINDEXED, scope UNINDEXED, content='chunks', "
        "content_rowid='rowid', tokenize='trigram case_sensitive 0');"
        "CREATE TRIGGER chunks_trigram_au AFTER UPDATE ON chunks BEGIN "
        "UPDATE chunks_fts_trigram SET text = new.text WHERE rowid = old.rowid; END;"
        "INSERT INTO _meta VALUES ('trigram_backfill_done', '1')"));
  }
  std::string log;
  std::unique_ptr<MemoryStorage> storage;
  log = captured_log([&] { storage = open_storage(path); });
  ASSERT_TRUE(storage);
  EXPECT_NE(log.find("FTS5 state inconsistent"), std::string::npos) << log;
  EXPECT_NE(log.find("Rebuilding FTS5 index from chunks."), std::string::npos) << log;
  EXPECT_NE(log.find("Rebuilding trigram index from chunks."), std::string::npos) << log;
  auto db = raw_db(path);
  // Opening added hit_count, and the existing row reads 0.
  EXPECT_EQ(scalar(*db, "SELECT hit_count FROM chunks WHERE id = 'old'"), 0);
  // Six triggers in all once the old one is replaced, and no rebuild flag left pending.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 6);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM _meta WHERE key = 'fts_rebuild_pending'"), 0);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM _meta WHERE key = 'trigram_backfill_done'"), 1);
  EXPECT_EQ(paths_of(storage->search_keyword("quartz", std::nullopt, std::nullopt)),
            std::vector<std::string>{"MEMORY.md"});
  // "artz pebb" is not a whole word, so only the rebuilt trigram index can find it.
  EXPECT_EQ(paths_of(storage->search_keyword("artz pebb", std::nullopt, std::nullopt)),
            std::vector<std::string>{"MEMORY.md"});

  // Broken again by hand (the triggers dropped): the next open flags it; a repair needs no new
  // process, since a repair is due.
  ASSERT_TRUE(db->exec("DROP TRIGGER chunks_ai; DROP TRIGGER chunks_ad; DROP TRIGGER chunks_au"));
  auto reopened = open_storage(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 6);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'quartz'"), 1);
}

// Opening a file that is not a database fails and logs, and the file's bytes stay exactly as
// written.
TEST(MemoryStorage, AFileThatIsNoDatabaseIsReportedAndLeftAlone) {
  TempDir dir;
  const auto path = dir.path() / "index.db";
  // 8192 bytes of one repeated character, compared whole after the failed open.
  const std::string junk(8192, 'J');
  testing_support::write_text(path, junk);
  std::string log = captured_log([&] { EXPECT_FALSE(MemoryStorage::open(path)); });
  EXPECT_NE(log.find("Database unreadable, left in place"), std::string::npos) << log;
  EXPECT_EQ(testing_support::read_text(path), junk);
}

// clear_all removes chunks, file records and vectors and rebuilds the word index, which must still
// track inserts afterwards.
TEST(MemoryStorage, ClearAllEmptiesTheIndexAndResetsWordIndex) {
  TempDir dir;
  const auto path = dir.path() / "index.db";
  auto storage = open_storage(path);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->save_chunks_batch(std::vector<MemoryChunk>{
      make_chunk("a", "memory/a.md", 1, "orchid", std::vector<float>{1, 0}),
      make_chunk("b", "memory/b.md", 1, "orchid two", std::vector<float>{0, 1})}));
  // Adds the file record so that get_stats has a nonzero file count to clear.
  ASSERT_TRUE(storage->update_file_metadata(FileRecord{"memory/a.md", "memory", "h", 1, 1}));
  // Preloaded once; the search that follows finds the copy current.
  auto& backend = static_cast<SQLiteVectorBackend&>(storage->vector_backend());
  const uint64_t loads = backend.loads_for_test();
  // A second preload with nothing changed loads nothing, so the counter rises by exactly 1.
  ASSERT_TRUE(storage->preload_vectors());
  ASSERT_TRUE(storage->preload_vectors());
  EXPECT_EQ(backend.loads_for_test(), loads + 1);
  // Only "a" is returned, because "b" is orthogonal to the query; this search reuses the preloaded
  // copy without another load.
  ASSERT_EQ(storage->search_vector(std::vector<float>{1, 0}, std::nullopt, std::nullopt)->size(),
            1u);
  EXPECT_EQ(backend.loads_for_test(), loads + 1);
  auto removed = storage->clear_all();
  ASSERT_TRUE(removed);
  // The value returned is the number of chunks removed: 2.
  EXPECT_EQ(*removed, 2);
  auto stats = storage->get_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->chunks + stats->files + stats->embedded, 0);
  EXPECT_TRUE(storage->search_keyword("orchid", std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(storage->search_vector(std::vector<float>{1, 0}, std::nullopt, std::nullopt)->empty());
  // The recreated word index still follows new rows.
  ASSERT_TRUE(storage->save_chunk(make_chunk("c", "memory/c.md", 1, "orchid again")));
  EXPECT_EQ(storage->search_keyword("orchid", std::nullopt, std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace kiv::memory
