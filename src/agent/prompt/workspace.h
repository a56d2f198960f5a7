// An agent's workspace files: laying out a workspace with its starting files, and loading the
// files that shape the agent into the system prompt.
//
// Five Markdown files in the workspace shape the agent: its persona (AGENT.md), what it knows of
// its user (USER.md), its working rules (RULE.md), its long-term memory index (MEMORY.md) and, in
// a brand-new workspace, a first-conversation onboarding script (BOOTSTRAP.md). The model edits
// them with its ordinary file tools; the templates (templates.h) tell it when and how.
//
// Onboarding runs through the files themselves: ensure_workspace writes BOOTSTRAP.md only into a
// workspace without AGENT.md; load_context_files puts it into every prompt until the name line of
// AGENT.md or USER.md has been filled in, and then deletes it.
//
// Thread-safety: every function is safe for concurrent use. ensure_workspace takes no lock:
// several sessions of one agent may lay out one workspace together, directory creation tolerates
// existing directories and exclusive creation lets exactly one caller write each template.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv::prompt {

inline constexpr std::string_view DEFAULT_AGENT_FILENAME = "AGENT.md";
inline constexpr std::string_view DEFAULT_USER_FILENAME = "USER.md";
inline constexpr std::string_view DEFAULT_RULE_FILENAME = "RULE.md";
inline constexpr std::string_view DEFAULT_MEMORY_FILENAME = "MEMORY.md";
inline constexpr std::string_view DEFAULT_BOOTSTRAP_FILENAME = "BOOTSTRAP.md";

// The context files in load order.
inline constexpr std::array<std::string_view, 5> DEFAULT_CONTEXT_FILES = {
    DEFAULT_AGENT_FILENAME, DEFAULT_USER_FILENAME, DEFAULT_RULE_FILENAME, DEFAULT_MEMORY_FILENAME,
    DEFAULT_BOOTSTRAP_FILENAME};

// MEMORY.md enters the prompt capped to its newest lines: whichever cap is hit first.
inline constexpr size_t MEMORY_MAX_LINES = 200;
inline constexpr size_t MEMORY_MAX_BYTES = 25000;

// Texts of the templates' placeholders; a filled-in file has lost them.
inline constexpr std::array<std::string_view, 8> PLACEHOLDER_MARKERS = {
    "*(填写",          "*(在首次对话时填写", "*(可选)",     "*(根据需要添加",
    "*(filled during", "*(ask during",       "*(optional)", "*(how the user"};
// The name placeholders of the two files that onboarding fills in.
inline constexpr std::array<std::string_view, 2> AGENT_ONBOARDING_PLACEHOLDERS = {
    "*(在首次对话时填写", "*(filled during the first conversation"};
inline constexpr std::array<std::string_view, 2> USER_ONBOARDING_PLACEHOLDERS = {
    "*(在首次对话时询问", "*(ask during the first conversation"};

// One loaded workspace file: `path` is the name exactly as it was asked for (relative to the
// workspace, such as "AGENT.md"), `content` the text, trimmed and, for MEMORY.md, capped.
struct ContextFile {
  std::string path;
  std::string content;

  bool operator==(const ContextFile&) const = default;
};

// What ensure_workspace answers: the full paths of the four standing files and of the daily-notes
// folder of the workspace.
struct WorkspaceFiles {
  std::string agent_path;
  std::string user_path;
  std::string rule_path;
  std::string memory_path;
  std::string memory_dir;
};

// Makes sure the workspace `workspace_dir` (an absolute path) has what an agent needs; only ever
// adds what is missing:
// - the workspace folder and its memory/ folder, the skills folder (the agent's own skills/ when
//   it has one, else the shared one), the agent's websites/ and, when the setting `knowledge`
//   (default true) is on, the knowledge folder (own, else shared);
// - with `create_templates`: AGENT.md, USER.md, RULE.md and MEMORY.md from the templates of the
//   current interface language ("en" English, anything else Chinese), each only when missing;
//   an empty index.md and log.md in the knowledge folder (when `knowledge` is on); and BOOTSTRAP.md
//   only when the workspace had no AGENT.md when the call began.
// An existing file is never touched, whatever it holds. A folder that cannot be created (or
// resolved) is the error; a template that cannot be written is logged ("[Workspace] Failed to
// create template {path}: {e}") and left out, and the other files are still written.
[[nodiscard]] Result<WorkspaceFiles> ensure_workspace(const std::string& workspace_dir,
                                                      bool create_templates = true);

// Loads the context files of a workspace for the system prompt, in the order asked for
// (default DEFAULT_CONTEXT_FILES). Names are relative to the workspace and may be nested. A file
// is skipped when it is missing, blank after trimming, still an untouched template placeholder
// (is_template_placeholder) or not readable as UTF-8 (warning "[Workspace] Failed to load
// {filename}: {e}"). BOOTSTRAP.md is deleted instead of loaded once onboarding is done
// (is_onboarding_done). MEMORY.md is capped with truncate_memory_content. Never fails.
std::vector<ContextFile> load_context_files(
    const std::string& workspace_dir,
    const std::optional<std::vector<std::string>>& files_to_load = std::nullopt);

// True when `content` is an untouched template placeholder: at most three meaningful lines
// (non-blank, trimmed, not starting with "#") and at least one of them holds a placeholder marker.
// The shipped templates are longer, so they count as written.
bool is_template_placeholder(std::string_view content);

// True when AGENT.md, else USER.md, of the workspace exists, can be read, is not blank and holds
// none of its own onboarding placeholders. A missing, unreadable or blank file decides nothing;
// when neither decides, onboarding is not done.
bool is_onboarding_done(const std::string& workspace_dir);

// MEMORY.md as it enters the prompt: the newest entries sit at the bottom, so the tail stays. The
// last MEMORY_MAX_LINES lines (split at "\n") are kept, then the oldest are dropped until the
// rest takes at most MEMORY_MAX_BYTES bytes. When anything was dropped, the truncation note and an
// empty line are put in front (the note alone when nothing is left). Otherwise unchanged.
std::string truncate_memory_content(std::string_view content);

// The note put in front of a capped MEMORY.md (English whatever the language).
inline constexpr std::string_view MEMORY_TRUNCATION_NOTE =
    "...(older entries truncated, use `memory_search` or `memory_get` for full content)";

}  // namespace kiv::prompt
