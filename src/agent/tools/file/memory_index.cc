/*
 * Wraps feeds_memory_index and the notifier's mark_dirty so that a failure, whether reported or
 * thrown, reaches the caller as a message.
 */
#include "agent/tools/file/memory_index.h"

#include <exception>

#include "agent/tools/file/memory_path.h"

namespace kiv::file_tools {

std::optional<std::string> notify_memory_index(MemoryIndexNotifier* notifier,
                                               std::string_view real_path, std::string_view cwd) {
  if (!notifier) return std::nullopt;
  try {
    if (!feeds_memory_index(real_path, notifier->workspace_root(), cwd)) return std::nullopt;
    auto marked = notifier->mark_dirty();
    if (!marked) return marked.error().message;
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

}  // namespace kiv::file_tools
