// The `edit` tool: changes part of an existing text file. It replaces one occurrence of an old
// text by a new text, every occurrence when asked, or appends the new text when the old text is
// empty. The old text is found exactly when possible and otherwise with tolerance for differences
// in blanks and indentation; a copy that still carries the read tool's line-number gutter is
// accepted after the gutter is stripped (text_match.h).
//
// The file keeps its byte-order mark and its line-ending style, is written crash-safely (a reader
// sees the old file or the new one, never a mix), and the result reports a unified diff of the LF
// text. Like `write` it refuses the service's secret files, runs the write review (invalid
// JSON/YAML/TOML refused, broken source code warned about), warns about outside changes since
// this conversation last read the file, and marks the memory index dirty when the file feeds it.
//
// All changes of one file are serialised by the shared path-lock table (path_locks.h), which the
// write tool and the console's workspace file service take too: the whole read, match, review and
// write is one step, and the file is read under the lock, so a second edit matches against the
// first one's result.
//
// Settings (its entry of the `tools` section, merged with `cwd` by agent set-up): `cwd` (default
// the tool's cwd(), else the process working directory). Permission modes are enforced by the
// agent loop before the tool runs; the tool knows nothing of them.
//
// Threading: a tool instance serves one call at a time (BaseTool); calls on different instances
// may run at once. The memory notifier is shared and must be safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agent/tools/base_tool.h"
#include "agent/tools/file/memory_index.h"

namespace kiv {

class Edit : public ClonableTool<Edit> {
 public:
  Edit();

  // The agent's memory index to mark dirty after changing a file that feeds it; null for none.
  bool set_memory_index(std::shared_ptr<MemoryIndexNotifier> notifier) override {
    memory_index_ = std::move(notifier);
    return true;
  }

  // Success: the JSON record {message, path, diff, first_changed_line, replacements?, warning?}.
  // Failure: an "Error..." text; the file is left as it was.
  ToolResult execute(const nlohmann::json& args) override;

  // Called with "checked" after the file was found to be a readable and writable regular file
  // (before it is read) and with "before_write" right before it is replaced; both under the path
  // lock.
  using StepHook = std::function<void(std::string_view step)>;
  void set_step_hook_for_test(StepHook hook) { step_hook_ = std::move(hook); }

 private:
  std::shared_ptr<MemoryIndexNotifier> memory_index_;
  StepHook step_hook_;
};

}  // namespace kiv
