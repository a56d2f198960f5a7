// The part of an agent's long-term memory that the file-writing tools notify. After the write or
// edit tool stored a file that feeds the memory index, it marks the index dirty so the next search
// re-scans it instead of missing what the agent just wrote.
//
// The memory subsystem's manager implements MemoryIndexNotifier; agent set-up hands it to the
// tools (BaseTool::set_memory_index). Implementations must be safe for concurrent use: tools of
// several conversations call them from their own threads.
#pragma once

#include <string>

#include "common/result.h"

namespace kiv {

class MemoryIndexNotifier {
 public:
  virtual ~MemoryIndexNotifier() = default;

  // The workspace root the index scans (`workspace_root` of the memory's configuration); empty
  // when unknown.
  virtual std::string workspace_root() const = 0;
  // Marks the index for a re-scan. An error's message is the reason the writer reports.
  [[nodiscard]] virtual Result<void> mark_dirty() = 0;
};

}  // namespace kiv
