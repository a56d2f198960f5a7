/*
 * Checks that vector search over byte codes returns exactly the hits, order and scores that
 * scoring every stored vector returns. A fixed-seed generator builds 1562 chunks that stress the
 * codes: noise, near and exact copies of one target at scales from 1e-9 to 1000, a zero vector and
 * a spike. Each query, user filter and limit runs twice on the same backend, with
 * use_byte_codes_for_test off and then on. The comparison is repeated after rewrites and mass
 * deletions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/memory/index/memory_storage.h"
#include "agent/memory/index/vector_backend.h"
#include "support/test_env.h"

namespace kiv::memory {
namespace {

using testing_support::TempDir;

constexpr size_t kCodesTestDims = 100;  // three blocks of 32 and a tail

// A deterministic generator of values in [-1, 1).
struct CodesTestNoise {
  uint64_t state;
  float next() {
    // A 64-bit linear congruential step: the same seed always yields the same sequence, so every
    // run stores and queries the same vectors.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits of the state and scales them into [-1, 1).
    return static_cast<float>(static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0);
  }
  std::vector<float> vector(float scale = 1) {
    std::vector<float> v(kCodesTestDims);
    // Each component is the sum of three draws, so it lies in [-3, 3) before scaling.
    for (auto& x : v) x = scale * (next() + next() + next());
    return v;
  }
};

MemoryChunk codes_test_chunk(int i, std::vector<float> vector, bool user = false) {
  MemoryChunk chunk;
  chunk.id = "v" + std::to_string(i);
  chunk.path = "memory/v" + std::to_string(i) + ".md";
  chunk.start_line = chunk.end_line = 1;
  chunk.text = chunk.id;
  chunk.hash = compute_hash(chunk.text);
  if (user) {
    chunk.scope = "user";
    // Odd indices go to alice and even ones to bob, so a user filter keeps about half of the
    // scoped chunks.
    chunk.user_id = i % 2 ? "alice" : "bob";
  }
  chunk.embedding = std::move(vector);
  return chunk;
}

// Vectors that make the byte codes' bounds matter: near copies of one target (scores closer than
// the codes can tell), exact copies (equal scores), norms from 1e-9 to 1e3, a zero vector, one
// dominated by a single component, some of them scoped to users.
std::vector<MemoryChunk> codes_test_chunks(const std::vector<float>& target) {
  CodesTestNoise noise{42};
  std::vector<MemoryChunk> chunks;
  int i = 0;
  // Every seventh noise chunk (0, 7, 14, ...) is user-scoped.
  for (; i < 1500; ++i) chunks.push_back(codes_test_chunk(i, noise.vector(), i % 7 == 0));
  for (int n = 0; n < 60; ++n, ++i) {
    std::vector<float> near = target;
    for (auto& x : near) x += 1e-5f * noise.next();
    // Every third copy (n = 0, 3, 6, ...) drops the jitter and equals the target. The next line
    // then scales by n % 4: n = 0 is exact at x1000, n = 1 is jittered at x1e-9, and n = 3 is
    // exact at x1.
    if (n % 3 == 0) near = target;
    for (auto& x : near) x *= n % 4 == 0 ? 1000.0f : n % 4 == 1 ? 1e-9f : 1.0f;
    chunks.push_back(codes_test_chunk(i, std::move(near)));
  }
  chunks.push_back(codes_test_chunk(i++, std::vector<float>(kCodesTestDims, 0.0f)));
  std::vector<float> spike(kCodesTestDims, 1e-4f);
  spike[3] = 50;
  chunks.push_back(codes_test_chunk(i++, std::move(spike)));
  return chunks;
}

struct CodesTestHit {
  std::string path;
  double score;
  bool operator==(const CodesTestHit&) const = default;
};

std::vector<CodesTestHit> codes_test_search(MemoryStorage& storage, const std::vector<float>& query,
                                            const std::optional<std::string>& user, int limit) {
  auto results = storage.search_vector(query, user, std::nullopt, limit);
  // A failed search records a test failure and yields no hits, so the comparison still runs.
  EXPECT_TRUE(results) << results.error().message;
  std::vector<CodesTestHit> hits;
  if (results)
    for (const auto& r : *results) hits.push_back({r.path, r.score});
  return hits;
}

TEST(VectorCodes, BoundedByteCodeSearchAnswersWhatScoringEveryVectorAnswers) {
  TempDir dir;
  auto opened = MemoryStorage::open(dir.path() / "index.db");
  ASSERT_TRUE(opened) << opened.error().message;
  auto& storage = **opened;
  CodesTestNoise noise{7};
  const std::vector<float> target = noise.vector();
  ASSERT_TRUE(storage.save_chunks_batch(codes_test_chunks(target)));
  auto& backend = static_cast<SQLiteVectorBackend&>(storage.vector_backend());

  std::vector<float> small = noise.vector(1e-6f);
  std::vector<float> negated = target;
  for (auto& x : negated) x = -x;
  const std::vector<std::vector<float>> queries{
      target, noise.vector(), noise.vector(), negated, small,
      std::vector<float>(kCodesTestDims, 0.0f)};
  auto compare_all = [&](const std::string& when) {
    for (size_t q = 0; q < queries.size(); ++q) {
      for (const auto& user : {std::optional<std::string>(), std::optional<std::string>("alice")}) {
        for (int limit : {1, 5, 20, 100}) {
          backend.use_byte_codes_for_test(false);
          const auto exhaustive = codes_test_search(storage, queries[q], user, limit);
          backend.use_byte_codes_for_test(true);
          const auto bounded = codes_test_search(storage, queries[q], user, limit);
          EXPECT_EQ(bounded, exhaustive)
              << when << ": query " << q << ", limit " << limit << ", user " << user.has_value();
          // For the target query, every limit up to 100 must be filled in full.
          if (q == 0) EXPECT_EQ(bounded.size(), static_cast<size_t>(limit)) << when;
        }
      }
    }
  };
  compare_all("loaded");
  // Equal scores come in row order.
  backend.use_byte_codes_for_test(true);
  const auto best = codes_test_search(storage, target, std::nullopt, 30);
  int equal = 0;
  // Counts neighbouring hits with equal scores, which the exact copies of the target produce. The
  // comparisons above already require them in the same order as the exhaustive search.
  for (size_t i = 1; i < best.size(); ++i) equal += best[i].score == best[i - 1].score;
  EXPECT_GT(equal, 3);

  // The codes follow writes, and the packing of the copy once most of it was removed.
  CodesTestNoise more{99};
  std::vector<MemoryChunk> changed;
  for (int i = 0; i < 40; ++i) changed.push_back(codes_test_chunk(i, more.vector()));
  ASSERT_TRUE(storage.save_chunks_batch(changed));
  // Deletes 1300 of the 1500 noise rows, after rows 0 to 39 were rewritten with new vectors under
  // the same paths.
  for (int i = 100; i < 1400; ++i)
    ASSERT_TRUE(storage.delete_by_path("memory/v" + std::to_string(i) + ".md"));
  compare_all("after writes");
}

}  // namespace
}  // namespace kiv::memory
