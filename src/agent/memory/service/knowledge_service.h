// KnowledgeService: the management side of an agent's knowledge base, a tree of Markdown pages
// grouped in category folders under the knowledge root (the workspace's own `knowledge` folder
// when it exists, a real folder or a link to the shared one, else the shared root's). It lists
// the tree, reads a page, draws the link graph, creates, edits, imports, moves and deletes pages
// and categories, regenerates the root's `index.md` from the pages on disk (keeping the one-line
// summaries written in it) and re-indexes changed pages into the agent's memory index.
//
// Paths are relative to the knowledge root and resolved and contained: empty, "." and ".."
// parts, refused characters, links leading out of the root and secret files are refused.
// Recursive deletes and moves never follow links. The root's "index.md" and "log.md" are
// protected: they can be read but never written, moved or deleted here.
//
// Re-indexing drops the memory-index entries of the changed pages (keys "knowledge/<path>"),
// marks the memory manager dirty and runs its sync. With `reindex_in_background` that happens on
// a worker thread "knowledge-reindex", at most one per knowledge root, which takes every change
// queued meanwhile in one go, so bursts of edits coalesce into few syncs; `index.md` is still
// rebuilt before an operation answers.
//
// File operations take no lock (a concurrent edit of one page is caught by the expected
// modification time of update_document); every write replaces files crash-safely. A service is
// cheap: callers build one per request. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::memory {

class MemoryManager;

inline constexpr size_t MAX_IMPORT_FILES = 100;
inline constexpr size_t MAX_IMPORT_FILE_SIZE = 10485760;     // 10 MiB; also a created page's limit
inline constexpr size_t MAX_IMPORT_TOTAL_SIZE = 209715200;   // 200 MiB per import
inline constexpr size_t MAX_KNOWLEDGE_EDIT_BYTES = 1048576;  // editable pages and updates

// Why an operation failed; dispatch turns each kind into its code.
enum class KnowledgeErrorKind {
  kInvalid,   // a refused path, name, type, size, protected file or content: 403
  kNotFound,  // 404
  kExists,    // an existing target: 409
  kConflict,  // the page changed on disk since it was read: 409 with `conflict` true
  kOther,     // 500
};

struct KnowledgeError {
  KnowledgeErrorKind kind = KnowledgeErrorKind::kOther;
  std::string message;
};

template <typename T>
using KnowledgeResult = tl::expected<T, KnowledgeError>;

// One file of an import: `filename` and `content` as they came (an entry that was not a mapping
// has neither).
struct KnowledgeImportFile {
  enum class Content { kNone, kText, kBytes };
  std::optional<std::string> filename;
  Content kind = Content::kNone;
  std::string content;  // text (UTF-8) or raw bytes, by `kind`
};

class KnowledgeService {
 public:
  struct Options {
    // The manager whose index is kept in step; null: one is built on first use over the
    // workspace (default memory configuration, the default embedding provider).
    std::shared_ptr<MemoryManager> memory_manager;
    bool reindex_in_background = false;
    // The import limits; tests shrink them.
    size_t max_import_file_size = MAX_IMPORT_FILE_SIZE;
    size_t max_import_total_size = MAX_IMPORT_TOTAL_SIZE;
  };

  // `workspace_root` is made absolute without resolving links.
  explicit KnowledgeService(const std::filesystem::path& workspace_root, Options options);
  explicit KnowledgeService(const std::filesystem::path& workspace_root)
      : KnowledgeService(workspace_root, Options{}) {}
  ~KnowledgeService();
  KnowledgeService(KnowledgeService&&) noexcept;
  KnowledgeService& operator=(KnowledgeService&&) noexcept;

  const std::filesystem::path& knowledge_root() const { return knowledge_root_; }

  // The operations answer the records the management actions send (payload of `dispatch`).
  nlohmann::ordered_json list_tree() const;
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> read_file(std::string_view path) const;
  nlohmann::ordered_json build_graph() const;
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> create_category(std::string_view path);
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> rename_category(std::string_view path,
                                                                        std::string_view new_path);
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> delete_category(std::string_view path,
                                                                        bool confirm = false);
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> create_document(std::string_view path,
                                                                        std::string_view content,
                                                                        bool overwrite = false);
  // `expected_mtime`: the modification time (seconds) the caller read; a page modified since is
  // refused with kConflict and left unchanged.
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> update_document(
      std::string_view path, std::string_view content, std::optional<double> expected_mtime);
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> import_documents(
      std::string_view target_category, const std::vector<KnowledgeImportFile>& files,
      std::string_view conflict_strategy = "skip");
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> delete_documents(
      const std::vector<std::string>& paths);
  [[nodiscard]] KnowledgeResult<nlohmann::ordered_json> move_documents(
      const std::vector<std::string>& paths, std::string_view target_category);

  // Regenerates `index.md` from the pages on disk, carrying summaries along `renamed` (old page
  // path -> new). False when the root is no folder or the write failed (logged).
  bool rebuild_index_md(const std::map<std::string, std::string>& renamed = {});

  // Waits for every running re-index worker of the process, each up to `timeout_seconds`
  // (none: without limit). True when all ended.
  static bool wait_for_reindex(std::optional<double> timeout_seconds = std::nullopt);

  // The management actions (list, read, graph, create_category, rename_category,
  // delete_category, delete_documents, move_documents, create_document, update_document,
  // import_documents); answers the management action result and never throws.
  nlohmann::ordered_json dispatch(std::string_view action, const nlohmann::json& payload);

  struct ManagerSource;  // the manager, built on first use; shared with re-index workers

 private:
  struct Resolved {
    std::string rel;             // cleaned, "/" separators
    std::filesystem::path full;  // the real root joined with `rel`
  };
  enum class PathKind { kNone, kDocument, kCategory };
  [[nodiscard]] KnowledgeResult<Resolved> resolve(std::string_view path, PathKind kind,
                                                  bool must_exist) const;
  // Every path as a page that is not protected; the first refusal refuses them all.
  [[nodiscard]] KnowledgeResult<std::vector<Resolved>> resolve_pages(
      const std::vector<std::string>& paths) const;
  void reindex(std::vector<std::string> old_paths, bool force);

  std::filesystem::path workspace_root_;
  std::filesystem::path knowledge_root_;
  std::shared_ptr<ManagerSource> manager_source_;
  bool reindex_in_background_ = false;
  size_t max_import_file_size_ = MAX_IMPORT_FILE_SIZE;
  size_t max_import_total_size_ = MAX_IMPORT_TOTAL_SIZE;
};

// A service over the workspace of agent `agent_id` (the default agent when empty). Fails when the
// agent is unknown.
[[nodiscard]] Result<KnowledgeService> knowledge_service_for_agent(const std::string& agent_id,
                                                                   bool reindex_in_background);

}  // namespace kiv::memory
