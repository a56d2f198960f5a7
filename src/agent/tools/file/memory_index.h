// Marking an agent's memory index dirty after a write that feeds it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/memory_index_notifier.h"
#include "common/result.h"

namespace kiv::file_tools {

using ::kiv::MemoryIndexNotifier;

// Marks the index of `notifier` dirty when the file at `real_path` (just written) feeds it, judged
// against the memory's workspace root and the tool's working folder `cwd` (feeds_memory_index).
// Answers the failure's reason when marking failed; nullopt otherwise (no notifier, a file that
// does not feed the index, success). Never throws: an exception from the notifier is a failure.
std::optional<std::string> notify_memory_index(MemoryIndexNotifier* notifier,
                                               std::string_view real_path, std::string_view cwd);

}  // namespace kiv::file_tools
