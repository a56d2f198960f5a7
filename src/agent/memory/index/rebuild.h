// Emptying and rebuilding a memory index: the way to change the embedding vendor, model or
// dimension once an index holds vectors of another kind. The Markdown files are never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kiv::memory {

class MemoryManager;
class MemoryStorage;

struct RebuildResult {
  bool ok = false;
  int64_t removed = 0;  // chunks deleted
  int64_t chunks = 0;   // chunks after the re-sync
  int64_t files = 0;    // indexed files after the re-sync
  std::optional<std::string> error;
};

// Deletes every chunk and file record of the index at `db_path` (through `storage` when given,
// else a storage opened for the call) and resets the word index; answers the chunks removed.
[[nodiscard]] Result<int64_t> clear_index(const std::filesystem::path& db_path,
                                          MemoryStorage* storage = nullptr);
// Probes the manager's embedding provider, clears its index and syncs it again. Never fails for a
// fault it knows: the answer says what happened.
RebuildResult rebuild_in_process(MemoryManager* manager);
// The dimension of the first stored vector; none for an index without vectors.
std::optional<int> detect_index_dim(MemoryStorage& storage);
// The chunking rules the index was built with (`chunker_version`); none when unrecorded.
std::optional<int> detect_chunker_version(MemoryStorage& storage);

}  // namespace kiv::memory
