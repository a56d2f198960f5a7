// MemoryService: a read-only view of one agent's memory files for people, page by page: the
// curated MEMORY.md and the daily notes ("memory"), the dream diaries of the nightly rewrite
// ("dream", memory/dreams/), and the self-evolution logs together with the diaries
// ("evolution", memory/evolution/ and memory/dreams/). It reads the workspace's files directly,
// never the memory index, and changes nothing.
//
// The console and the cloud client build one per request over the workspace of the agent the
// request names (memory_service_for_agent). Holds only its two paths: safe for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::memory {

struct MemoryFileEntry {
  std::string filename;    // the bare name
  std::string type;        // "global", "daily", "dream" or "evolution"
  int64_t size = 0;        // bytes
  std::string updated_at;  // local modification time, "%Y-%m-%d %H:%M:%S"
};

struct MemoryFileList {
  int64_t page = 1;
  int64_t page_size = 20;
  int64_t total = 0;  // entries in the whole category
  std::vector<MemoryFileEntry> list;
};

struct MemoryFileContent {
  std::string filename;  // as requested
  std::string rel_path;  // relative to the real workspace root, "/" separators
  std::string content;
};

nlohmann::ordered_json memory_file_list_json(const MemoryFileList& list);
nlohmann::ordered_json memory_file_content_json(const MemoryFileContent& content);

class MemoryService {
 public:
  explicit MemoryService(std::filesystem::path workspace_root);

  // One page of a category ("memory" for any unrecognised value). Page and size are clamped
  // (page at least 1, size 1 to 200); a page past the end is empty with the true total.
  MemoryFileList list_files(std::optional<int64_t> page = 1, std::optional<int64_t> page_size = 20,
                            std::string_view category = "memory") const;

  // The whole text of one file of a category ("MEMORY.md" always means the root's file).
  // Errors: kPermission "Invalid filename: path traversal detected" for a name that leads out of
  // its folder (also through a link) or to a secret file; kNotFound "Memory file not found:
  // {filename}"; kInvalidArgument for a file that is not UTF-8 text; kIo when it cannot be read.
  [[nodiscard]] Result<MemoryFileContent> get_content(std::string_view filename,
                                                      std::string_view category = "memory") const;

  // The management actions "list" and "content" (a null or absent payload counts as empty);
  // answers the management action result (management_result.h) and never throws.
  nlohmann::ordered_json dispatch(std::string_view action, const nlohmann::json& payload) const;

  const std::filesystem::path& workspace_root() const { return workspace_root_; }

 private:
  [[nodiscard]] Result<std::filesystem::path> resolve_path(std::string_view filename,
                                                           std::string_view category) const;

  std::filesystem::path workspace_root_;
  std::filesystem::path memory_dir_;
};

// A service over the workspace of agent `agent_id` (the default agent when empty). Fails when the
// agent is unknown.
[[nodiscard]] Result<MemoryService> memory_service_for_agent(const std::string& agent_id);

}  // namespace kiv::memory
