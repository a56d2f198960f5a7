// The part of an agent's long-term memory that the file-writing tools notify. After the write or
// edit tool stored a file that feeds the memory index (memory_path.h), it marks the index dirty
// so the next search re-scans it instead of missing what the agent just wrote.
//
// The memory subsystem implements MemoryIndexNotifier; agent set-up hands one to the tools through
// a shared pointer (the memory outlives no tool call it serves). Implementations must be safe for
// concurrent use: tools of several conversations call them from their own threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::file_tools {

class MemoryIndexNotifier {
 public:
  virtual ~MemoryIndexNotifier() = default;

  // The workspace root the index scans (`workspace_root` of the memory's configuration); empty
  // when unknown.
  virtual std::string workspace_root() const = 0;
  // Marks the index for a re-scan. An error's message is the reason the writer reports.
  [[nodiscard]] virtual Result<void> mark_dirty() = 0;
};

// Marks the index of `notifier` dirty when the file at `real_path` (just written) feeds it, judged
// against the memory's workspace root and the tool's working folder `cwd` (feeds_memory_index).
// Answers the failure's reason when marking failed; nullopt otherwise (no notifier, a file that
// does not feed the index, success). Never throws: an exception from the notifier is a failure.
std::optional<std::string> notify_memory_index(MemoryIndexNotifier* notifier,
                                               std::string_view real_path, std::string_view cwd);

}  // namespace kiv::file_tools
