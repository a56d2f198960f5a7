// Long-term memory at scale: an index of N chunks (about 1,500 characters each, 1,536-dimension
// vectors from an instant fake embedder) is synced from Markdown files, then searched.
//
// Reports, for the process it runs in (pin it to one core: `taskset -c 2 ...`):
//   - sync throughput (chunks per second), resident memory at its peak while syncing and after;
//   - hybrid search (vector and keyword channels, fusion, decay) median and p99, and each channel
//     alone (which one makes the tail);
//   - the keyword channel beside the sqlite3 command line running the same MATCH statements on
//     the same file, as a ratio of the two totals (the command line's own timer).
// Targets: hybrid search under 5 ms at 10,000 chunks and under 50 ms at 100,000; keyword channel
// at most 1.5 times the command line's time.
//
// Usage: memory_index_bench [--chunks 10000] [--searches 200] [--keep DIR]
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/memory/index/memory_manager.h"
#include "agent/memory/index/query_terms.h"
#include "agent/registry.h"
#include "common/environment.h"
#include "common/log.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDims = 1536;
constexpr int kChunksPerFile = 100;

// Deterministic unit-length vectors from the text: instant, and each text gets its own.
class InstantEmbedder final : public kiv::EmbeddingProvider {
 public:
  kiv::Result<std::vector<kiv::EmbeddingVector>> embed_batch(
      const std::vector<std::string>& texts) override {
    std::vector<kiv::EmbeddingVector> out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.push_back(vectorise(text));
    return out;
  }
  kiv::Result<kiv::EmbeddingVector> embed_query(const std::string& text) override {
    return vectorise(text);
  }
  int dimensions() const override { return kDims; }
  std::string kind() const override { return "InstantEmbedder"; }
  std::string model() const override { return "instant-1536"; }

  static kiv::EmbeddingVector vectorise(const std::string& text) {
    std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(text)));
    std::normal_distribution<float> normal;
    kiv::EmbeddingVector v(kDims);
    double norm = 0;
    for (auto& x : v) {
      x = normal(rng);
      norm += static_cast<double>(x) * x;
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (auto& x : v) x *= scale;
    return v;
  }
};

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::vector<std::string> make_vocabulary(size_t count) {
  std::vector<std::string> words;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(4, 10);
  for (size_t i = 0; i < count; ++i) {
    std::string word;
    for (int n = length(rng); n > 0; --n) word += static_cast<char>(letter(rng));
    words.push_back(std::move(word));
  }
  return words;
}

// Files of kChunksPerFile sections, each a heading and about 1,450 characters of words.
void write_workspace(const fs::path& workspace, int chunks, const std::vector<std::string>& vocab) {
  std::mt19937 rng(11);
  // Zipf-like: some words are common, most are rare, as in notes.
  std::vector<double> weights;
  for (size_t i = 0; i < vocab.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  fs::create_directories(workspace / "memory");
  for (int file = 0; file * kChunksPerFile < chunks; ++file) {
    std::ofstream out(workspace / "memory" / ("notes-" + std::to_string(file) + ".md"));
    const int sections = std::min(kChunksPerFile, chunks - file * kChunksPerFile);
    for (int s = 0; s < sections; ++s) {
      out << "# Section " << file << "." << s << "\n";
      size_t written = 0;
      while (written < 1450) {
        const std::string& word = vocab[pick(rng)];
        out << word << (written % 97 < 10 ? ".\n" : " ");
        written += word.size() + 1;
      }
      out << "\n";
    }
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// The keyword channel's ranking statement for `query` (values written in), for the command line:
// the channel asks the word index for its best 2 x limit rows, then reads those rows.
std::string keyword_sql(const std::string& match, int limit) {
  std::string quoted;
  for (char c : match) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return "SELECT rowid, bm25(chunks_fts) AS rank FROM chunks_fts WHERE chunks_fts MATCH '" +
         quoted + "' ORDER BY rank LIMIT " + std::to_string(2 * limit) + ";";
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = 10000;
  int searches = 200;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--chunks") chunks = std::stoi(argv[i + 1]);
    if (flag == "--searches") searches = std::stoi(argv[i + 1]);
    if (flag == "--keep") keep = argv[i + 1];
  }
  std::string pattern = (fs::temp_directory_path() / "kiv-memory-bench-XXXXXX").string();
  const fs::path root = keep.empty() ? fs::path(mkdtemp(pattern.data())) : fs::path(keep);
  const fs::path workspace = root / "workspace";
  fs::create_directories(root / "home");
  kiv::process_env().set("KIV_DATA_DIR", root.string());
  kiv::process_env().set("HOME", (root / "home").string());
  kiv::install_config(std::make_unique<kiv::Config>(
      nlohmann::json{{"agent_workspace", workspace.string()}, {"knowledge", false}}));
  kiv::set_agent_registry(nullptr);
  kiv::log::set_console_level(kiv::log::Level::kWarning);

  const auto vocab = make_vocabulary(20000);
  if (!fs::exists(workspace / "memory" / "notes-0.md")) write_workspace(workspace, chunks, vocab);

  auto manager = kiv::memory::MemoryManager::create(
      kiv::memory::MemoryConfig::for_workspace(workspace.string()),
      {.embedding_provider = std::make_shared<InstantEmbedder>()});
  if (!manager) {
    std::fprintf(stderr, "cannot open the index: %s\n", manager.error().message.c_str());
    return 1;
  }
  (*manager)->storage().wait_for_maintenance(std::chrono::minutes(10));

  // Sync, with the peak resident memory sampled while it runs.
  std::atomic<bool> syncing{true};
  std::atomic<long> peak{rss_kib()};
  std::thread sampler([&] {
    while (syncing) {
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto sync_start = Clock::now();
  auto synced = (*manager)->sync();
  const double sync_seconds = std::chrono::duration<double>(Clock::now() - sync_start).count();
  syncing = false;
  sampler.join();
  if (!synced) {
    std::fprintf(stderr, "sync failed: %s\n", synced.error().message.c_str());
    return 1;
  }
  auto stats = (*manager)->storage().get_stats();
  std::printf("memory index: %lld chunks (%lld with vectors) in %lld files, %d dimensions\n",
              static_cast<long long>(stats->chunks), static_cast<long long>(stats->embedded),
              static_cast<long long>(stats->files), kDims);
  std::printf("  sync: %.1f s, %.0f chunks/s; resident memory peak %.1f MiB while syncing, "
              "%.1f MiB after\n",
              sync_seconds, static_cast<double>(stats->chunks) / sync_seconds,
              static_cast<double>(peak.load()) / 1024, static_cast<double>(rss_kib()) / 1024);

  // Queries of two or three words, mostly of the common half of the vocabulary.
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> word(0, 2000);
  std::vector<std::string> queries;
  for (int i = 0; i < searches; ++i)
    queries.push_back(vocab[word(rng)] + " " + vocab[word(rng)] +
                      (i % 2 ? " " + vocab[word(rng) * 5] : std::string()));

  // The first search loads the vectors into memory: timed apart.
  const auto first_start = Clock::now();
  (void)(*manager)->search("warm up");
  const double first_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - first_start).count();
  std::vector<double> hybrid_ms;
  size_t hits = 0;
  for (const auto& query : queries) {
    const auto start = Clock::now();
    auto results = (*manager)->search(query);
    hybrid_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (results) hits += results->size();
  }
  std::printf("  hybrid search: median %.2f ms, p99 %.2f ms over %d queries (%.1f results "
              "each); the first, loading the vectors: %.0f ms; resident memory then %.1f MiB\n",
              percentile(hybrid_ms, 0.5), percentile(hybrid_ms, 0.99), searches,
              static_cast<double>(hits) / searches, first_ms,
              static_cast<double>(rss_kib()) / 1024);

  // Each channel alone, to tell which one makes the tail.
  std::vector<double> vector_ms;
  for (const auto& query : queries) {
    const auto vector = InstantEmbedder::vectorise(query);
    const auto start = Clock::now();
    (void)(*manager)->storage().search_vector(vector, std::nullopt, std::nullopt, 20);
    vector_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("  vector channel: median %.2f ms, p99 %.2f ms\n", percentile(vector_ms, 0.5),
              percentile(vector_ms, 0.99));

  // The keyword channel, then the same statements in the sqlite3 command line.
  double ours_total = 0;
  std::vector<double> keyword_ms;
  for (const auto& query : queries) {
    const auto start = Clock::now();
    auto results = (*manager)->storage().search_keyword(query, std::nullopt, std::nullopt, 20);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    keyword_ms.push_back(ms);
    ours_total += ms;
  }
  const fs::path script = root / "keyword.sql";
  {
    std::ofstream out(script);
    out << ".timer on\n.output /dev/null\n";
    for (const auto& query : queries) out << keyword_sql(kiv::memory::word_fts_query(query), 20) << "\n";
  }
  const std::string command = "sqlite3 -batch '" + ((*manager)->storage().path()).string() +
                              "' < '" + script.string() + "' 2>&1";
  double cli_total = 0;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof(line), pipe)) {
      double real = 0;
      if (std::sscanf(line, "Run Time: real %lf", &real) == 1) cli_total += real * 1000;
    }
    pclose(pipe);
  }
  std::printf("  keyword channel: median %.2f ms, p99 %.2f ms, total %.1f ms; sqlite3 command "
              "line, same MATCH statements: total %.1f ms; ratio %.2f\n",
              percentile(keyword_ms, 0.5), percentile(keyword_ms, 0.99), ours_total, cli_total,
              cli_total > 0 ? ours_total / cli_total : 0.0);
  if (keep.empty()) fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);  // the index's maintenance thread may still hold its connection
}
