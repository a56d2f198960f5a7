// The model's long-term memory: `memory_search` (hybrid search over the agent's memory files and
// knowledge pages) and `memory_get` (a line range of one memory or knowledge file).
//
// Both work on one agent's MemoryManager, which agent set-up builds and hands to them; they are
// not created by the tool manager's name lookup. memory_get reads only MEMORY.md, files under
// the memory folder and knowledge pages (the agent's own knowledge folder, or the shared one it
// reads), never a secret file.
//
// Threading: the manager is safe for concurrent use, so parallel calls (on clones) are fine.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "agent/tools/base_tool.h"

namespace kiv::memory {
class MemoryManager;
}

namespace kiv {

class MemorySearchTool : public ClonableTool<MemorySearchTool> {
 public:
  MemorySearchTool(std::shared_ptr<memory::MemoryManager> manager,
                   std::optional<std::string> user_id = std::nullopt);
  ToolResult execute(const nlohmann::json& args) override;

 private:
  std::shared_ptr<memory::MemoryManager> manager_;
  std::optional<std::string> user_id_;
};

class MemoryGetTool : public ClonableTool<MemoryGetTool> {
 public:
  explicit MemoryGetTool(std::shared_ptr<memory::MemoryManager> manager);
  ToolResult execute(const nlohmann::json& args) override;

 private:
  std::shared_ptr<memory::MemoryManager> manager_;
};

}  // namespace kiv
