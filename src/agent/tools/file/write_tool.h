// The `write` tool: creates a file or replaces its whole content with the text the model sends,
// creating missing parent folders. Meant for new files and complete rewrites; changes to an
// existing file go through `edit`.
//
// Before writing it refuses text that still carries the read tool's line-number gutter, the
// service's secret files (credential_guard.h; and a ".env" in any folder ending in ".kiv"), and,
// with the setting `restrict_to_workspace`, any target outside the working folder; the write
// review refuses invalid JSON, YAML and TOML and warns about broken source code (syntax_check.h).
// It keeps the line-ending style of the file it replaces, writes crash-safely (a reader sees the
// old file or the new one, never a mix), records the write for staleness tracking, warns when the
// file changed on disk since this conversation last read it, and marks the memory index dirty when
// the file feeds it.
//
// The whole read-review-write step runs under the file's lock of the shared path-lock table
// (path_locks.h), the same locks the edit tool and the console's workspace file service take, and
// the previous content is read under it.
//
// Settings (its entry of the `tools` section, merged with `cwd` by agent set-up): `cwd` (the
// working folder relative paths resolve against; default the tool's cwd(), else the process
// working directory) and `restrict_to_workspace` (default false). Permission modes are enforced by
// the agent loop before the tool runs; the tool knows nothing of them.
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

class Write : public ClonableTool<Write> {
 public:
  Write();

  // The agent's memory index to mark dirty after writing a file that feeds it; null for none.
  bool set_memory_index(std::shared_ptr<MemoryIndexNotifier> notifier) override {
    memory_index_ = std::move(notifier);
    return true;
  }

  // Success: the JSON record {message, path, bytes_written, warning?}. Failure: an "Error..."
  // text; the file is left as it was.
  ToolResult execute(const nlohmann::json& args) override;

  // Called with "checked" once the lock is held and the parent folders exist (before the previous
  // content is read) and with "before_write" right before the file is replaced; both under the
  // path lock.
  using StepHook = std::function<void(std::string_view step)>;
  void set_step_hook_for_test(StepHook hook) { step_hook_ = std::move(hook); }

 private:
  std::shared_ptr<MemoryIndexNotifier> memory_index_;
  StepHook step_hook_;
};

}  // namespace kiv
