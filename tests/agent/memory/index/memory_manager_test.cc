/*
 * Tests for the memory manager: which workspace files a sync indexes and under which scope, which
 * links and linked folders it refuses, how it recovers from a failed embedding batch or a file
 * written mid-sync, how hybrid search scores, decays, reranks and boosts results, and how added
 * memories and rebuilds behave. WordCountEmbedder gives predictable vectors and counts calls, so
 * tests can check what was embedded and when. Each test writes files into the fixture's temporary
 * workspace, builds a manager with make, calls sync, and then checks the index through keys,
 * through a separate SQLite connection, or through search results. All dates come from the
 * fixture's fake clock, so decay is measured against a fixed time.
 */
#include "agent/memory/index/memory_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/memory/index/rebuild.h"
#include "agent/memory/sqlite_db.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kiv::memory {
namespace {

namespace fs = std::filesystem;
using testing_support::captured_log;
using testing_support::FakeClock;
using testing_support::TempDataRoot;
using testing_support::write_text;

// Vectors over a small vocabulary: one dimension per word, so similarity follows shared words.
class WordCountEmbedder final : public EmbeddingProvider {
 public:
  // Each word is one dimension, in this order, so every vector has five entries and two texts are
  // similar only when they share these words.
  static constexpr const char* kWords[] = {"apple", "river", "rocket", "garden", "violin"};

  // The hook runs before the lock is taken and is cleared by the exchange before it is called, so
  // it fires once and a nested batch cannot start it again. A failing batch returns before the
  // counter and the text log change, so a failed sync leaves batch_calls and embedded_texts as
  // they were.
  Result<std::vector<EmbeddingVector>> embed_batch(const std::vector<std::string>& texts) override {
    if (during_batch) std::exchange(during_batch, nullptr)();
    std::lock_guard lock(mu);
    if (failing) return fail(ErrorCode::kNetwork, "embedding service down");
    ++batch_calls;
    std::vector<EmbeddingVector> out;
    for (const auto& text : texts) {
      embedded_texts.push_back(text);
      out.push_back(vectorise(text));
    }
    return out;
  }
  // Counted so that a test can show a repeated search is answered without a new query embedding.
  Result<EmbeddingVector> embed_query(const std::string& text) override {
    std::lock_guard lock(mu);
    ++query_calls;
    return vectorise(text);
  }
  std::string kind() const override { return "WordCountEmbedder"; }
  std::string model() const override { return "words-1"; }

  // Counts substring matches, overlapping ones and those inside longer words included. For
  // example, "apple apple river" gives {2, 1, 0, 0, 0}, and "pineapple" also counts one apple.
  static EmbeddingVector vectorise(const std::string& text) {
    EmbeddingVector v;
    for (const char* word : kWords) {
      float count = 0;
      for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
      v.push_back(count);
    }
    return v;
  }

  // Guards the counters and the text log while the manager calls the embedder.
  std::mutex mu;
  // Runs once, at the next batch (a file written while a sync embeds).
  std::function<void()> during_batch;
  // When set, every batch fails with a network error.
  bool failing = false;
  int batch_calls = 0;
  int query_calls = 0;
  std::vector<std::string> embedded_texts;
};

class MemoryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.advance(std::chrono::hours(24 * 365 * 55));  // a wall time well after 2020
    fs::create_directories(workspace());
  }
  fs::path workspace() const { return root_.workspace(); }
  // A null provider gives a keyword-only manager, as the status check further down shows. The call
  // waits for storage maintenance so that each test starts on a ready index. On a failed create it
  // records a failed expectation and returns null.
  std::shared_ptr<MemoryManager> make(std::shared_ptr<EmbeddingProvider> provider = nullptr,
                                      std::shared_ptr<Reranker> reranker = nullptr,
                                      double hit_boost = 0.0) {
    auto config = MemoryConfig::for_workspace(workspace().string());
    config.hit_boost_weight = hit_boost;
    auto manager = MemoryManager::create(
        config, MemoryManager::Options{std::move(provider), std::move(reranker), &clock_});
    EXPECT_TRUE(manager) << manager.error().message;
    if (manager) (*manager)->storage().wait_for_maintenance(std::chrono::seconds(30));
    return manager ? *manager : nullptr;
  }
  // The name of the daily note `days` days before the clock's local date.
  std::string dated_note(int days) const {
    // Subtracts whole days of seconds from the clock's wall time and formats the result in local
    // time, so a negative `days` names a future note. For example, 30 gives the note dated 30 days
    // before today.
    const std::time_t t = std::chrono::system_clock::to_time_t(clock_.wall_now()) - days * 86400;
    std::tm local{};
    localtime_r(&t, &local);
    char name[32];
    std::strftime(name, sizeof(name), "%Y-%m-%d.md", &local);
    return name;
  }
  // Sorted so that comparisons do not depend on the order storage returns paths.
  std::vector<std::string> keys(MemoryManager& manager, std::string_view source) {
    auto paths = manager.storage().list_paths(source);
    EXPECT_TRUE(paths);
    std::sort(paths->begin(), paths->end());
    return *paths;
  }

  // Supplies the workspace, home and root folders that the link tests point into.
  TempDataRoot root_;
  FakeClock clock_;
};

// The memory source covers MEMORY.md and the notes under memory/, the user and daily subfolders
// included. Dreams, backups and the empty note are left out. The knowledge source skips the
// top-level index.md but keeps the nested one and accepts an upper-case .MD suffix.
TEST_F(MemoryManagerTest, SyncIndexesTheRightFilesWithScopesAndSkipsWhatIsUnchanged) {
  write_text(workspace() / "MEMORY.md", "# Memory\nThe user likes apple pie.\n");
  write_text(workspace() / "memory" / "2026-01-01.md", "river walk notes\n");
  write_text(workspace() / "memory" / "users" / "alice" / "MEMORY.md", "alice plays violin\n");
  write_text(workspace() / "memory" / "daily" / "2026-01-02.md", "shared daily garden\n");
  write_text(workspace() / "memory" / "daily" / "bob" / "2026-01-03.md", "bob rocket\n");
  write_text(workspace() / "memory" / "dreams" / "2026-01-01.md", "a dream\n");
  write_text(workspace() / "memory" / ".evolution_backups" / "x.md", "backup\n");
  // Empty at first, so it yields no chunk and is not listed. Once it is given text, the later sync
  // embeds it.
  write_text(workspace() / "memory" / "empty.md", "");
  write_text(workspace() / "knowledge" / "index.md", "index\n");
  write_text(workspace() / "knowledge" / "topics" / "index.md", "topic index page\n");
  write_text(workspace() / "knowledge" / "Rockets.MD", "rocket engines\n");
  auto embedder = std::make_shared<WordCountEmbedder>();
  auto manager = make(embedder);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->sync());

  EXPECT_EQ(keys(*manager, "memory"),
            (std::vector<std::string>{"MEMORY.md", "memory/2026-01-01.md",
                                      "memory/daily/2026-01-02.md",
                                      "memory/daily/bob/2026-01-03.md",
                                      "memory/users/alice/MEMORY.md"}));
  EXPECT_EQ(keys(*manager, "knowledge"),
            (std::vector<std::string>{"knowledge/Rockets.MD", "knowledge/topics/index.md"}));
  // Every chunk of the first sync goes out in a single batch.
  EXPECT_EQ(embedder->batch_calls, 1);
  // The first sync of an empty index writes the chunker record.
  EXPECT_EQ(manager->storage().get_meta("chunker_version"), "3");
  auto db = sqlite::Database::open(*manager->config().get_db_path());
  ASSERT_TRUE(db);
  auto scope_of = [&](const std::string& path) {
    // ifnull turns a missing user_id into "-", so a shared scope reads "shared/-".
    auto st = (*db)->prepare_uncached("SELECT scope, ifnull(user_id, '-') FROM chunks WHERE path = ?");
    st->bind(1, path);
    EXPECT_TRUE(*st->step()) << path;
    return st->text(0) + "/" + st->text(1);
  };
  EXPECT_EQ(scope_of("memory/users/alice/MEMORY.md"), "user/alice");
  EXPECT_EQ(scope_of("memory/daily/2026-01-02.md"), "shared/-");
  EXPECT_EQ(scope_of("memory/daily/bob/2026-01-03.md"), "user/bob");
  EXPECT_FALSE(manager->dirty());

  // Nothing changed: no embedding request. One note changed: only its chunks are embedded.
  ASSERT_TRUE(manager->sync());
  EXPECT_EQ(embedder->batch_calls, 1);
  embedder->embedded_texts.clear();
  write_text(workspace() / "memory" / "2026-01-01.md", "river walk notes, and a garden\n");
  fs::remove(workspace() / "knowledge" / "Rockets.MD");
  write_text(workspace() / "memory" / "empty.md", "now with apple\n");
  // One more batch, holding only the changed note and the note that was empty, in that order. The
  // deleted knowledge file drops out of the index.
  ASSERT_TRUE(manager->sync());
  EXPECT_EQ(embedder->batch_calls, 2);
  EXPECT_EQ(embedder->embedded_texts,
            (std::vector<std::string>{"river walk notes, and a garden\n", "now with apple\n"}));
  EXPECT_EQ(keys(*manager, "knowledge"), std::vector<std::string>{"knowledge/topics/index.md"});
  // An index that already had files gets no chunker record from a sync.
  EXPECT_TRUE(manager->storage().set_meta("chunker_version", "2"));
  ASSERT_TRUE(manager->sync());
  EXPECT_EQ(manager->storage().get_meta("chunker_version"), "2");
}

// Each planted link or extra name either leads outside the memory folder or reaches credentials,
// another agent's files or the process environment. The only exception is inside.md, whose target
// stays in the folder. The loops and the dangling link must neither hang the walk nor stop it
// early.
TEST_F(MemoryManagerTest, SyncIndexesNothingThatLinksLeadOutOfTheMemoryFolderOrToSecrets) {
  const fs::path secret = root_.home() / ".kiv" / ".env";
  write_text(secret, "OPENAI_API_KEY=sksecretvalue\n");
  const fs::path other = root_.root() / "agent2";
  write_text(other / "MEMORY.md", "othersecret of another agent\n");
  const fs::path memory = workspace() / "memory";
  write_text(memory / "kept.md", "zebra kept note\n");
  write_text(memory / "sub" / "inner.md", "zebra inner note\n");
  struct Plant {
    const char* name;
    fs::path target;  // a link to it; empty: a hard link to the secret file
  } plants[] = {
      {"leak.md", secret},                     // a link to the credentials file
      {"hard.md", {}},                         // a second name of it
      {"env.md", "/proc/self/environ"},        // the process environment
      {"other", other},                        // another agent's workspace
      {"other.md", other / "MEMORY.md"},       // one of its files
      {"inside.md", memory / "kept.md"},       // a link that stays inside: kept
      {"loop_a", "."},                         // links back into the folder: no endless walk
      {"loop_b", ".."},                        // and up to the workspace
      {"dangling.md", memory / "missing.md"},  // no file, and not the end of the walk
  };
  // An empty target makes a hard link, a second name for the credentials file's content that has
  // no link to follow.
  for (const Plant& plant : plants) {
    if (plant.target.empty())
      fs::create_hard_link(secret, memory / plant.name);
    else
      fs::create_symlink(plant.target, memory / plant.name);
  }
  auto manager = make();
  ASSERT_TRUE(manager->sync());
  EXPECT_EQ(
      keys(*manager, "memory"),
      (std::vector<std::string>{"memory/inside.md", "memory/kept.md", "memory/sub/inner.md"}));
  for (const char* query : {"sksecretvalue", "othersecret", "OPENAI_API_KEY"})
    EXPECT_TRUE(manager->search(query)->empty()) << query;
  // Three hits: kept.md, inside.md (the same text reached through a link) and sub/inner.md.
  EXPECT_EQ(manager->search("zebra")->size(), 3u);

  // The main memory file itself linked to the secret file is not indexed either.
  fs::remove(workspace() / "MEMORY.md");
  // The same refusal has to hold for the top-level memory file.
  fs::create_symlink(secret, workspace() / "MEMORY.md");
  ASSERT_TRUE(manager->sync());
  EXPECT_TRUE(manager->search("sksecretvalue")->empty());
}

// A memory folder that is a link to the data root, to the workspace itself or to the home folder
// resolves to no real path. The sync then indexes nothing from it and search reaches neither
// planted file.
TEST_F(MemoryManagerTest, AMemoryFolderLinkedAboveTheWorkspaceIsNotWalked) {
  write_text(root_.root() / "agent2" / "MEMORY.md", "othersecret of another agent\n");
  write_text(root_.home() / "notes" / "diary.md", "homesecret diary\n");
  const fs::path memory = workspace() / "memory";
  // "/" itself would be the same case; the data root and the home folder keep the test small.
  for (const fs::path& target : {root_.root(), workspace(), root_.home()}) {
    SCOPED_TRACE(target.string());
    // remove_all on a symlink deletes only the link, so each round removes the previous link and
    // leaves its target alone.
    fs::remove_all(memory);
    fs::create_symlink(target, memory);
    EXPECT_EQ(memory_folder_real_path(memory, workspace()), std::nullopt);
    auto manager = make();
    ASSERT_TRUE(manager->sync());
    EXPECT_EQ(keys(*manager, "memory"), std::vector<std::string>{});
    EXPECT_TRUE(manager->search("othersecret")->empty());
    EXPECT_TRUE(manager->search("homesecret")->empty());
  }
  // A memory folder kept elsewhere is still a memory folder.
  const fs::path elsewhere = root_.root() / "synced";
  write_text(elsewhere / "note.md", "zebra synced note\n");
  fs::remove(memory);
  fs::create_symlink(elsewhere, memory);
  // A link to a folder outside these trees resolves to the target's path, and its notes are keyed
  // under memory/.
  EXPECT_EQ(memory_folder_real_path(memory, workspace()), elsewhere.string());
  auto manager = make();
  ASSERT_TRUE(manager->sync());
  EXPECT_EQ(keys(*manager, "memory"), std::vector<std::string>{"memory/note.md"});
}

TEST_F(MemoryManagerTest, AHugeResultCountDoesNotOverflow) {
  write_text(workspace() / "memory" / "note.md", "zebra note\n");
  auto manager = make();
  ASSERT_TRUE(manager->sync());
  // A result count of INT_MAX must still return the single match.
  auto hits = manager->search("zebra", std::nullopt, INT_MAX);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

// The failed sync still returns success, but it logs the failure and leaves the index dirty. The
// old chunk stays searchable by "apple". Once the embedder works again, the next sync replaces it,
// so "rocket" is found and "apple" is gone.
TEST_F(MemoryManagerTest, AnEmbeddingFailureLeavesTheIndexAsItWasAndTheNextSyncRetries) {
  write_text(workspace() / "memory" / "note.md", "apple river\n");
  auto embedder = std::make_shared<WordCountEmbedder>();
  auto manager = make(embedder);
  ASSERT_TRUE(manager->sync());
  write_text(workspace() / "memory" / "note.md", "rocket garden\n");
  ASSERT_TRUE(manager->mark_dirty());
  embedder->failing = true;
  const std::string log = captured_log([&] { ASSERT_TRUE(manager->sync()); });
  EXPECT_NE(log.find("Batch embedding failed for 1 chunks across 1 files"), std::string::npos);
  EXPECT_TRUE(manager->dirty());
  EXPECT_EQ(manager->storage().search_keyword("apple", std::nullopt, std::nullopt).size(), 1u);
  embedder->failing = false;
  ASSERT_TRUE(manager->sync());
  EXPECT_EQ(manager->storage().search_keyword("rocket", std::nullopt, std::nullopt).size(), 1u);
  EXPECT_TRUE(manager->storage().search_keyword("apple", std::nullopt, std::nullopt).empty());
}

// The hook writes later.md while the first sync embeds first.md. That sync has already listed the
// folder, so the index stays dirty. The search then picks up the note, and afterwards the index is
// clean.
TEST_F(MemoryManagerTest, AFileWrittenDuringASyncIsPickedUpByTheNextSearch) {
  write_text(workspace() / "memory" / "first.md", "apple river\n");
  auto embedder = std::make_shared<WordCountEmbedder>();
  auto manager = make(embedder);
  // The note lands (and marks the index) after this sync read the folder.
  embedder->during_batch = [&] {
    write_text(workspace() / "memory" / "later.md", "violin lessons on Friday\n");
    ASSERT_TRUE(manager->mark_dirty());
  };
  ASSERT_TRUE(manager->sync());
  EXPECT_TRUE(manager->dirty());
  auto found = manager->search("violin", std::nullopt, 5, 0.0);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0].path, "memory/later.md");
  EXPECT_FALSE(manager->dirty());
}

TEST_F(MemoryManagerTest, HybridSearchFusesRanksAndDecaysOldDailyNotes) {
  write_text(workspace() / "MEMORY.md", "apple apple river\n");
  write_text(workspace() / "memory" / dated_note(99), "apple orchard\n");
  write_text(workspace() / "memory" / dated_note(100), "apple cider\n");
  write_text(workspace() / "knowledge" / "fruit.md", "garden apple\n");
  auto embedder = std::make_shared<WordCountEmbedder>();
  auto manager = make(embedder);
  ASSERT_TRUE(manager->sync());

  // First in both channels, or first in the only channel that found it: 1 before decay.
  auto river = manager->search("river");
  ASSERT_TRUE(river) << river.error().message;
  ASSERT_EQ(river->size(), 1u);
  EXPECT_EQ(river->front().path, "MEMORY.md");
  EXPECT_DOUBLE_EQ(river->front().score, 1.0);
  // A 99-day-old note first in its channel still passes the minimum of 0.1; at 100 days it does
  // not (0.5^(100/30) < 0.1).
  auto orchard = manager->search("orchard");
  ASSERT_TRUE(orchard);
  ASSERT_EQ(orchard->size(), 1u);
  EXPECT_NEAR(orchard->front().score, std::pow(0.5, 99.0 / 30), 1e-9);
  EXPECT_TRUE(manager->search("cider")->empty());
  // A chunk found by both channels scores the weighted average of its two ranks.
  auto apple = manager->search("apple", std::nullopt, 10, 0.0);
  ASSERT_TRUE(apple);
  EXPECT_EQ(apple->size(), 4u);
  (void)manager->search("apple");
  // A repeated query is answered from the query cache.
  const int queries = embedder->query_calls;
  ASSERT_TRUE(manager->search("apple"));
  EXPECT_EQ(embedder->query_calls, queries);

  // Keyword-only scores are the keyword ranks.
  auto keyword_only = make();
  auto plain = keyword_only->search("garden river");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_DOUBLE_EQ((*plain)[0].score, 1.0);
  EXPECT_DOUBLE_EQ((*plain)[1].score, 0.5);
  EXPECT_TRUE(keyword_only->search("apple", std::nullopt, 0, 0.0, /*include_shared=*/false)
                  ->empty());
}

// Only dated names under memory/ decay, by half every 30 days: 30 days gives 0.5 and 60 days gives
// 0.25. Backslash separators count as well. Dated names under knowledge/ or nested below a user's
// folder do not decay, nor do an impossible calendar date and a future date. The 0.02 tolerance
// allows for local-time shifts.
TEST_F(MemoryManagerTest, TemporalDecayOfDatedNotesOnly) {
  const auto now = clock_.wall_now();
  struct Case {
    std::string path;
    double expected;
  } cases[] = {
      {"MEMORY.md", 1.0},
      {"knowledge/" + dated_note(60), 1.0},
      {"memory/" + dated_note(0), 1.0},
      {"memory/" + dated_note(30), 0.5},
      {"memory/users/alice/" + dated_note(60), 0.25},
      {"memory\\dreams\\" + dated_note(30), 0.5},
      {"memory/users/a/b/" + dated_note(30), 1.0},
      {"memory/2026-02-30.md", 1.0},
      {"memory/" + dated_note(-3), 1.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(MemoryManager::temporal_decay(c.path, now), c.expected, 0.02) << c.path;
  EXPECT_GT(MemoryManager::temporal_decay("memory/" + dated_note(99), now), 0.1);
  EXPECT_LT(MemoryManager::temporal_decay("memory/" + dated_note(100), now), 0.1);
}

class ScriptedReranker final : public Reranker {
 public:
  explicit ScriptedReranker(std::vector<double> scores) : scores_(std::move(scores)) {}
  // Returns the fixed list whatever the query and documents are, so a list of the wrong length
  // reaches the miscount path.
  Result<std::vector<double>> rerank(std::string_view, const std::vector<std::string>&) override {
    return scores_;
  }

 private:
  std::vector<double> scores_;
};

// The scores apply in fused order, so the fused second result takes 0.9 and moves first. Element 1
// after the rerank is therefore the fused first.
TEST_F(MemoryManagerTest, RerankReordersAndAMiscountKeepsTheFusedOrder) {
  write_text(workspace() / "memory" / "a.md", "violin violin lesson\n");
  write_text(workspace() / "memory" / "b.md", "violin repair\n");
  auto reranked = make(nullptr, std::make_shared<ScriptedReranker>(std::vector<double>{0.2, 0.9}));
  ASSERT_TRUE(reranked->sync());
  auto results = reranked->search("violin");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  const std::string fused_first = (*results)[1].path;
  EXPECT_DOUBLE_EQ((*results)[0].score, 0.9);

  auto short_answer = make(nullptr, std::make_shared<ScriptedReranker>(std::vector<double>{0.2}));
  std::vector<SearchResult> kept;
  // With one score for two results, the rerank is given up, and the fused order and fused top
  // score of 1.0 are kept.
  const std::string log = captured_log([&] { kept = *short_answer->search("violin"); });
  EXPECT_NE(log.find("Rerank failed, keeping fused order: expected 2 scores, got 1"),
            std::string::npos);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, fused_first);
  EXPECT_DOUBLE_EQ(kept[0].score, 1.0);
}

// Each search records a hit for the chunk it returns, so search i sees i earlier hits. At 19 hits
// the uncapped value would be 1 + 0.05·log2(20) + 0.05 ≈ 1.266, above the 1.25 cap.
TEST_F(MemoryManagerTest, HitBoostRaisesOftenFoundChunksUpToTheCap) {
  write_text(workspace() / "memory" / "a.md", "garden tools\n");
  auto manager = make(nullptr, nullptr, /*hit_boost=*/0.05);
  ASSERT_TRUE(manager->sync());
  std::vector<double> scores;
  for (int i = 0; i < 20; ++i) scores.push_back(manager->search("garden")->front().score);
  EXPECT_DOUBLE_EQ(scores[0], 1.0);  // no hits yet
  // Three earlier hits, the last one just now: 1 + 0.05*log2(4) + 0.05*e^0 = 1.15.
  EXPECT_NEAR(scores[3], 1.15, 1e-9);
  EXPECT_NEAR(scores[19], 1.25, 1e-9);  // capped
}

TEST_F(MemoryManagerTest, AddedMemoryUsesADigestKeyAndRefusesUnsafeUserIds) {
  auto manager = make();
  // Adding the same text twice yields one key, so the key is derived from the content. The entry
  // is stored under the user's folder and found by a search for that user.
  ASSERT_TRUE(manager->add_memory("remember the rocket launch", "carol", "user"));
  ASSERT_TRUE(manager->add_memory("remember the rocket launch", "carol", "user"));
  const auto memory_keys = keys(*manager, "memory");
  ASSERT_EQ(memory_keys.size(), 1u);
  EXPECT_TRUE(memory_keys[0].starts_with("memory/users/carol/memory_")) << memory_keys[0];
  EXPECT_EQ(manager->search("rocket", "carol")->size(), 1u);
  // Traversal, a separator, the parent name and an empty ID are all refused.
  for (const char* bad : {"../escape", "a/b", "..", ""}) {
    auto refused = manager->add_memory("text", std::string(bad), "user");
    EXPECT_FALSE(refused) << bad;
  }
  // Not a file on disk: the next sync drops it as stale.
  ASSERT_TRUE(manager->sync());
  EXPECT_TRUE(keys(*manager, "memory").empty());
  auto status = manager->get_status();
  EXPECT_EQ(status.search_mode, "keyword only (FTS5)");
  EXPECT_EQ(status.embedding_provider, "disabled");
}

// Fails its probe ("ping") or its batches on request.
class SwitchableEmbedder final : public EmbeddingProvider {
 public:
  // Returns a constant 1024-wide vector for each text unless batches are set to fail.
  Result<std::vector<EmbeddingVector>> embed_batch(const std::vector<std::string>& texts) override {
    if (fail_batches) return fail(ErrorCode::kHttpStatus, "Embedding API rate limit exceeded");
    return std::vector<EmbeddingVector>(texts.size(), EmbeddingVector(1024, 0.5f));
  }
  Result<EmbeddingVector> embed_query(const std::string&) override {
    if (fail_probe) return fail(ErrorCode::kNetwork, "connection refused");
    return EmbeddingVector(1024, 0.5f);
  }
  bool fail_probe = false;
  bool fail_batches = false;
};

// The rebuild probes the endpoint first. A failed probe leaves both chunks in place. A successful
// rebuild removes them, deletes the stored embedding state file, and syncs the two markdown files
// again; the JSON file is not among them. If batches fail after the clear, the rebuild reports the
// error along with the removed count. A null manager, or one without an embedder, is refused.
TEST_F(MemoryManagerTest, RebuildProbesClearsAndSyncsAgainAndSaysWhenItFailed) {
  write_text(workspace() / "MEMORY.md", "alpha\n");
  write_text(workspace() / "memory" / "a.md", "beta\n");
  write_text(workspace() / "memory" / "long-term" / "embedding_state.json", "{}");
  auto embedder = std::make_shared<SwitchableEmbedder>();
  auto manager = make(embedder);
  // No dimension is known until a sync has stored vectors, and then it is the embedder's 1024.
  EXPECT_FALSE(detect_index_dim(manager->storage()));
  ASSERT_TRUE(manager->sync());
  EXPECT_EQ(detect_index_dim(manager->storage()), 1024);
  EXPECT_EQ(detect_chunker_version(manager->storage()), 3);

  embedder->fail_probe = true;
  RebuildResult probe_failed = rebuild_in_process(manager.get());
  EXPECT_FALSE(probe_failed.ok);
  EXPECT_EQ(probe_failed.error, "embedding endpoint not reachable: connection refused");
  EXPECT_EQ(manager->storage().get_stats()->chunks, 2);  // untouched

  embedder->fail_probe = false;
  RebuildResult done = rebuild_in_process(manager.get());
  EXPECT_TRUE(done.ok) << done.error.value_or("");
  EXPECT_EQ(done.removed, 2);
  EXPECT_EQ(done.chunks, 2);
  EXPECT_EQ(done.files, 2);
  EXPECT_FALSE(fs::exists(workspace() / "memory" / "long-term" / "embedding_state.json"));

  // Batches failing after the clear: reported, never passed off as an empty rebuilt index.
  embedder->fail_batches = true;
  RebuildResult failed = rebuild_in_process(manager.get());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "re-embed failed: Embedding API rate limit exceeded");
  EXPECT_EQ(failed.removed, 2);
  EXPECT_EQ(rebuild_in_process(nullptr).ok, false);
  auto keyword_only = make();
  EXPECT_EQ(rebuild_in_process(keyword_only.get()).error, "embedding_provider is not initialized");
}

}  // namespace
}  // namespace kiv::memory
