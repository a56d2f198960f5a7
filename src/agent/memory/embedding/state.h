// Embedding state on disk: there is none any more. The index itself records what was embedded
// and config.json what is wanted; an older program kept "embedding_state.json" beside the index,
// which is removed here.
#pragma once

#include <filesystem>

namespace kiv::embedding {

// Deletes "embedding_state.json" in the folder of the index database `db_path`; a missing file
// or any error is ignored.
void cleanup_legacy_state_file(const std::filesystem::path& db_path) noexcept;

}  // namespace kiv::embedding
