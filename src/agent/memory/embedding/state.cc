#include "agent/memory/embedding/state.h"

#include <system_error>

namespace kiv::embedding {

void cleanup_legacy_state_file(const std::filesystem::path& db_path) noexcept {
  try {
    std::error_code ignored;
    std::filesystem::remove(db_path.parent_path() / "embedding_state.json", ignored);
  } catch (...) {
    // A path that cannot even be formed has no state file to remove.
  }
}

}  // namespace kiv::embedding
