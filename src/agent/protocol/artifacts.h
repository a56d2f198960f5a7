// Artifacts: the files of a run that a person wants to open.
//
// An agent writes many files; only some are user-facing outputs. This module classifies every
// file into a preview kind, decides which files are bookkeeping (never reported), and finds the
// artifacts of a run: files written or edited by the file tools, files a shell command named and
// changed, files a sub agent reported, files delivered with `send`, and media embedded in the
// answer text. The loop reports them live as "artifact" run events; after messages are stored
// their artifacts are indexed in the conversation store.
//
// Nothing here fails a tool call, a run or a store write: the detection functions give nothing
// (or log at debug level and go on) for missing files, vanished files and unparsable results.
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/message.h"
#include "common/result.h"

namespace kiv {

// The record of one artifact (the data of the "artifact" run event).
struct Artifact {
  std::string path;       // absolute, symbolic links resolved
  std::string rel_path;   // relative to the artifact root with "/"; `path` when outside it
  std::string dir;        // the directory of `path`
  std::string file_name;  // the last component of `path`
  std::string kind;       // preview kind, see classify_kind
  bool previewable = false;
  uint64_t size = 0;  // 0 when it cannot be read

  bool operator==(const Artifact&) const = default;
};

// {"type": "artifact", "path", "rel_path", "dir", "file_name", "kind", "previewable", "size"}.
nlohmann::json artifact_to_json(const Artifact& artifact);

// One entry of the conversation store's artifact index.
struct ArtifactEntry {
  std::string path;
  std::string kind = "file";
  uint64_t size = 0;
  std::string source;  // "write", "edit", "send", "bash", "subagent" or "embed"

  bool operator==(const ArtifactEntry&) const = default;
};

// The preview kind of a path by its lower-cased extension: "html", "markdown", "image",
// "video", "audio", "pdf", "csv", "code", "text", "office", or "file" when none matches.
std::string classify_kind(std::string_view path);
// csv, pdf, code, html, text, audio, image, video, markdown.
bool is_previewable(std::string_view kind);
// csv, code, html, text, markdown.
bool is_editable(std::string_view kind);

// The resolved workspace of the routed agent (the ambient identity's state root).
[[nodiscard]] Result<std::string> get_workspace_root();

// Resolves a tool's `path` argument as the file tools do: a leading "~" is expanded; a relative
// path is joined to `root`; symbolic links are then resolved (the part that does not exist is
// kept, normalised).
std::string resolve_workspace_path(std::string_view path, std::string_view root);

// The artifact record of a file the agent wrote, or nothing: for an empty path, a path that is
// not a regular file, or a bookkeeping file (a name beginning with "."; a file outside the root;
// at the root RULE.md, USER.md, AGENT.md, mcp.json, MEMORY.md and BOOTSTRAP.md; anything whose
// first folder is tmp, memory, skills, knowledge or scheduler; anything below a folder whose name
// begins with "."). `root` defaults to get_workspace_root(); it is "~"-expanded and
// link-resolved. Fails only when the default root cannot be resolved.
[[nodiscard]] Result<std::optional<Artifact>> build_artifact(
    std::string_view path, const std::optional<std::string>& root = std::nullopt);
// build_artifact that never fails: a failure is logged at debug level and gives nothing.
std::optional<Artifact> safe_build_artifact(
    std::string_view path, const std::optional<std::string>& root = std::nullopt) noexcept;
// The record of a file delivered with `send`: nothing for an empty path, an http(s) address or a
// name beginning with "."; otherwise described without the bookkeeping filter (a sent file under
// tmp counts). Never fails.
std::optional<Artifact> build_sent_artifact(
    std::string_view path, const std::optional<std::string>& root = std::nullopt) noexcept;

// ---- Files named by a shell command ----

struct FileSignature {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const FileSignature&) const = default;
};
// Candidate path -> its signature before the command ran (nothing when it was no regular file).
using CommandFileSnapshot = std::map<std::string, std::optional<FileSignature>>;

// The paths a command may have written: every file token of the kinds html, markdown, image,
// video, audio, pdf, csv and office (the first 60 in the command), joined to the working
// directory and to the target of every `cd` in the command, normalised without resolving links,
// each once in order of appearance. None for an empty command or working directory.
std::vector<std::string> command_file_candidates(std::string_view command, std::string_view cwd);
// Taken by the shell tool before it runs a command.
CommandFileSnapshot snapshot_command_files(std::string_view command, std::string_view cwd);
// After the command: the link-resolved paths of the candidates that are now regular files whose
// signature differs from the snapshot and that are artifacts under the working directory; at most
// 20, in candidate order.
std::vector<std::string> files_changed_by_command(std::string_view command, std::string_view cwd,
                                                  const CommandFileSnapshot& snapshot);

// The paths a stored shell-tool result reports under `files_written` (a JSON list taken as is).
// A result cut short (history trimming) still yields the member when its array is complete.
std::vector<std::string> command_files_from_result(std::string_view result);

// ---- Indexing stored messages ----

// The index entries of stored messages, unique by path (first occurrence wins), in first-seen
// order. `root` is "~"-expanded and link-resolved; nothing for no messages or no root.
std::vector<ArtifactEntry> collect_message_artifacts(const MessageList& messages,
                                                     std::string_view root);

// Where a session's file tools resolve paths: the project folder bound to the session, else
// `workspace_root`, else the workspace of `agent_id` in the roster (disabled agents included),
// else the ambient identity's resolved state root. Fails only when that last one fails.
[[nodiscard]] Result<std::string> artifact_root_for(const std::string& session_id,
                                                    const std::string& agent_id = "",
                                                    const std::string& workspace_root = "");

// The project folder bound to a session (nothing when none, or when the folder is gone).
// Installed by the project store; without it no session has a project folder.
using ProjectDirResolver = std::function<std::optional<std::filesystem::path>(
    const std::string& session_id, const std::string& agent_id)>;
void set_project_dir_resolver(ProjectDirResolver resolver);
// The installed resolver's answer; nothing without a resolver, a session id or a folder. The
// resolver may throw; callers that must not fail catch.
std::optional<std::filesystem::path> project_dir_for(const std::string& session_id,
                                                     const std::string& agent_id);

// What indexing needs of the conversation store.
class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;
  // Records the entries for the session's newest turn; answers how many were written.
  [[nodiscard]] virtual Result<int> record_artifacts(const std::string& session_id,
                                                     const std::vector<ArtifactEntry>& entries) = 0;
};

// Records the artifacts of newly stored messages. Nothing without a session id or messages;
// every failure is logged at debug level and swallowed.
void index_message_artifacts(ArtifactStore& store, const std::string& session_id,
                             const MessageList& messages, const std::string& workspace_root = "",
                             const std::string& agent_id = "") noexcept;

}  // namespace kiv
