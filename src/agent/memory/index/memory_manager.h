// One agent's long-term memory: its index (a MemoryStorage on the workspace's index.db), the
// chunker, the optional embedding provider and reranker, and a cache of query vectors.
//
// sync() brings the index in line with the Markdown files on disk (MEMORY.md, the memory folder,
// the knowledge pages): unchanged files cost one read and one hash; the chunks of every changed
// file are embedded in one batch, then each file's entries are replaced in one transaction.
// Folders are walked without following links; a file whose real path leaves its folder, or that
// is one of the service's secret files (config/secret_files.h), is never indexed.
// search() is the hybrid retrieval: a vector channel (with a provider) and a keyword channel,
// fused by rank, old daily notes decayed with a 30-day half-life, optionally reranked and
// boosted by past hits.
//
// Each manager owns the flush manager of its workspace (daily notes and the nightly rewrite); a
// flush that writes a note marks the index for re-sync.
//
// Safe for concurrent use: syncs may run on several threads for one workspace (their writes
// serialise on the file's write lock, chunk ids are deterministic, so they converge); searches
// run on their callers' threads and may block on a sync, the provider and the reranker.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/memory/embedding/cache.h"
#include "agent/memory/index/chunker.h"
#include "agent/memory/index/memory_config.h"
#include "agent/memory/index/memory_storage.h"
#include "agent/memory/index/reranker.h"
#include "agent/memory/summarizer/memory_flush.h"
#include "agent/runtime/agent.h"
#include "agent/tools/embedding_provider.h"
#include "agent/tools/memory_index_notifier.h"
#include "common/clock.h"
#include "common/result.h"

namespace kiv::memory {

struct MemoryStatus {
  int64_t chunks = 0;
  int64_t files = 0;
  std::string workspace;
  bool dirty = false;
  bool embedding_enabled = false;
  std::string embedding_provider;  // "disabled" without a provider
  std::string embedding_model;     // "N/A" without a provider
  std::string search_mode;
  bool rerank_enabled = false;
};

// What a sync did.
struct SyncOutcome {
  size_t files_stored = 0;
  // Set when the changed files could not be embedded (they were left for the next sync).
  std::optional<std::string> embedding_error;
};

// The real path (links resolved) of `folder`, a memory or knowledge folder of the agent whose
// workspace is `workspace`; nullopt when it cannot be resolved or when it holds the workspace
// itself or the secret folder (a folder linked to "/", to the home folder or to the workspace is
// no memory folder: walking it would read the whole disk). Sync and memory_get read files only
// under the folders this accepts.
std::optional<std::string> memory_folder_real_path(const std::filesystem::path& folder,
                                                   const std::filesystem::path& workspace);

class MemoryManager final : public AgentMemory, public MemoryIndexNotifier {
 public:
  struct Options {
    std::shared_ptr<EmbeddingProvider> embedding_provider;  // null: keyword-only memory
    std::shared_ptr<Reranker> reranker;                     // null: no reranking
    const Clock* clock = nullptr;                           // null: the system clock
  };

  // Opens the index and creates the memory folder and an empty MEMORY.md when missing. Fails when
  // the index cannot be opened.
  [[nodiscard]] static Result<std::shared_ptr<MemoryManager>> create(MemoryConfig config,
                                                                     Options options);
  ~MemoryManager() override;

  const MemoryConfig& config() const { return config_; }
  MemoryStorage& storage() { return *storage_; }
  const std::shared_ptr<EmbeddingProvider>& embedding_provider() const { return provider_; }

  // Brings the index in line with the files on disk. `force` changes nothing (a full rebuild
  // empties the index first). Fails when storing a changed file fails; an embedding failure is
  // logged and leaves every changed file for the next sync.
  [[nodiscard]] Result<SyncOutcome> sync(bool force = false);
  // Hybrid search, best first, at most `limit` (0 or none: the configured maximum) results of at
  // least `min_score`. Runs a sync first when files were reported changed.
  [[nodiscard]] Result<std::vector<SearchResult>> search(
      std::string_view query, const std::optional<std::string>& user_id = std::nullopt,
      std::optional<int> limit = std::nullopt, std::optional<double> min_score = std::nullopt,
      bool include_shared = true);
  // Indexes `text` without writing a file, under `key` (default: a key made from the text's
  // digest). A user id that cannot be a path segment is refused.
  [[nodiscard]] Result<void> add_memory(std::string_view text,
                                        const std::optional<std::string>& user_id = std::nullopt,
                                        std::string_view scope = "shared",
                                        std::string_view source = "memory",
                                        std::optional<std::string> key = std::nullopt,
                                        std::string metadata_json = {});
  MemoryStatus get_status();
  bool dirty() const { return dirty_.load(); }

  // MemoryIndexNotifier
  std::string workspace_root() const override { return config_.workspace_root; }
  Result<void> mark_dirty() override;

  // The daily notes and the nightly rewrite of this workspace.
  MemoryFlushManager& flush_manager() { return *flush_manager_; }

  // AgentMemory: a flush starts a background summary into today's note (and marks the index for
  // re-sync when one was started); the others forward to the flush manager.
  bool flush_memory(const MessageList& messages, const std::optional<std::string>& user_id,
                    std::string_view reason, int max_messages,
                    ContextSummaryCallback on_summary) override;
  bool has_flush_manager() const override { return true; }
  std::optional<std::string> summarize_messages(const MessageList& messages,
                                                int max_messages) override;
  std::string clean_summary_output(const std::string& raw) override;
  bool write_daily_summary(const std::string& summary, const std::optional<std::string>& user_id,
                           std::string_view reason) override;

  // The decay multiplier of an index key at wall time `now` (1 for anything but a dated note).
  static double temporal_decay(std::string_view path, std::chrono::system_clock::time_point now);
  // The chunk id of a chunk of the file under `key`.
  static std::string chunk_id(std::string_view key, const TextChunk& chunk);

 private:
  MemoryManager(MemoryConfig config, Options options, std::unique_ptr<MemoryStorage> storage);
  Result<std::vector<float>> query_vector(std::string_view query);
  // The body of sync(), under its lock; `completed` is set when every changed file was stored.
  Result<SyncOutcome> sync_files(bool& completed);

  MemoryConfig config_;
  std::unique_ptr<MemoryStorage> storage_;
  TextChunker chunker_;
  std::shared_ptr<EmbeddingProvider> provider_;
  std::shared_ptr<Reranker> reranker_;
  const Clock& clock_;
  std::atomic<bool> dirty_{false};
  // One sync at a time: a search that finds the index dirty waits for a running sync and then
  // runs its own, so it sees files written while the running one was scanning.
  std::mutex sync_mu_;
  embedding::EmbeddingCache query_cache_;
  std::unique_ptr<MemoryFlushManager> flush_manager_;
};

}  // namespace kiv::memory
