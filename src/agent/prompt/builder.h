// The system prompt builder: turns what one agent has at hand into the system prompt, one
// Markdown text sent with every model request of a turn.
//
// The prompt is a fixed skeleton of sections, each included or left out by a plain condition,
// each in English (language "en") or Chinese (every other code, "zh-Hant" included):
//   1 Tooling            the tool list is not empty
//   2 Skills             a skill manager is given (also when it has no skill)
//   3 Memory             a memory manager is given and `memory_search` or `memory_get` is a tool
//   4 Knowledge          the setting `knowledge` (default true) is on and the knowledge folder
//                        holds a readable index.md
//   5 Workspace          always (plain or project form), then the cloud website lines
//   6 Permissions        a permission mode is given and its description has lines
//   7 Project context    at least one context file is given
//   8 Runtime info       the runtime facts are not empty
//   9 Team conversation  the runtime facts name at least one teammate with an id
//  10 Response language  always, last
// Every section is a list of lines ending with an empty line; the prompt is all lines joined with
// "\n". Each section has its own function below; the tooling and response-language ones are also
// used by the guest prompt and depend on nothing else.
//
// The builder keeps no state between builds: everything that varies (files, skills, tools,
// model, date, roster, mode) is read at build time, so a rebuild per turn shows every change.
// Only the date is given, never the clock time, so the text stays byte-identical across the turns
// of one day while its inputs do not change and the provider's prompt-prefix cache keeps hitting.
//
// Optional sources fail alone and quietly, leaving the rest of the prompt intact: the skills text
// (a warning; the section ends at "Available skills:"), the knowledge index (no section), the
// cloud website lines (nothing), the permission lines (debug "Permission prompt section skipped:
// {e}"), the date (a warning, no date line), the model getter (falls back to `model`), the
// teammate getter (a warning, no team section). A source that throws counts as failing.
//
// Thread-safety: a build runs on the caller's thread and shares nothing with other builds; the
// callbacks it is given are called on that thread. The only file read is the knowledge index.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/prompt/workspace.h"
#include "common/result.h"

namespace kiv {
class Clock;
}  // namespace kiv

namespace kiv::prompt {

// A knowledge index of up to this many characters (code points) is injected whole.
inline constexpr size_t INDEX_FULL_CHARS = 8000;
// The budget, in characters, of a compacted index.
inline constexpr size_t INDEX_MAX_CHARS = 20000;

// What the date getter answers (the time tool's current-time record).
struct CurrentTime {
  std::string date;      // "YYYY-MM-DD", local
  std::string weekday;   // in the interface language
  std::string timezone;  // "UTC+08", "UTC+05:30"

  bool operator==(const CurrentTime&) const = default;
};

// One other agent of a shared conversation; `name` and `description` may be empty.
struct Teammate {
  std::string id;
  std::string name;
  std::string description;

  bool operator==(const Teammate&) const = default;
};

// Facts about the running instance, read at every build. Empty texts and unset callables count as
// absent. Getters are called on the building thread and may fail (an error or an exception).
struct RuntimeInfo {
  std::function<Result<CurrentTime>()> get_current_time;  // the date line
  std::function<Result<std::string>()> get_model;         // the model entry
  std::string model;            // the model entry without a getter, or when the getter fails
  std::string workspace;        // the workspace entry
  std::string channel;          // channel types joined with ", "
  std::string console_channel;  // the console's type id: a `channel` naming only it is not shown
  std::function<Result<std::vector<Teammate>>()> get_teammates;  // called on every build
  std::string agent_id;  // the answering agent, for the team section
  std::string agent_name;

  // True when nothing is set: no runtime section at all.
  bool empty() const;
};

// What the builder asks of an agent's skill manager.
class SkillsPromptSource {
 public:
  virtual ~SkillsPromptSource() = default;
  // The skills section text (an <available_skills> element and, when some are not ready, an
  // <unavailable_skills> one); empty when there is nothing to list. May fail.
  virtual Result<std::string> build_skills_prompt() const = 0;
};

// The permission policy's prompt lines for `mode` (heading included; none for full-access), with
// `cwd` the session's working directory. The agent wires the policy's describe_mode here.
using PermissionLinesFn = std::function<Result<std::vector<std::string>>(
    std::string_view mode, std::string_view language, const std::string& cwd)>;
// The cloud deployment's website lines for a workspace; none outside a cloud deployment.
using WebsiteLinesFn =
    std::function<Result<std::vector<std::string>>(const std::string& workspace_dir)>;

// The inputs of one build; every one is optional. Borrowed pointers must stay valid during the
// build only.
struct PromptInputs {
  std::vector<std::string> tools;          // tool names as the model sees them
  std::vector<ContextFile> context_files;  // from load_context_files, in its order
  const SkillsPromptSource* skill_manager = nullptr;
  bool has_memory_manager = false;  // the agent has a long-term memory manager
  RuntimeInfo runtime_info;
  std::string project_dir;      // the directory the session was pointed at; empty: none
  std::string permission_mode;  // a permission mode id; empty: none
  PermissionLinesFn describe_mode;
  WebsiteLinesFn website_prompt;
  // "YYYY-MM-DD", naming today's daily-memory file; empty: the local date now.
  std::string today;
};

// Builds the prompt for the workspace `workspace_dir` (may be empty) in `language`. Fails only on
// an unexpected failure (the caller then keeps its previous prompt).
[[nodiscard]] Result<std::string> build_agent_system_prompt(const std::string& workspace_dir,
                                                            std::string_view language,
                                                            const PromptInputs& inputs);

// Keeps the workspace and the language; a fresh one is cheap to make per build.
class PromptBuilder {
 public:
  explicit PromptBuilder(std::string workspace_dir, std::string language = "zh")
      : workspace_dir_(std::move(workspace_dir)), language_(std::move(language)) {}

  [[nodiscard]] Result<std::string> build(const PromptInputs& inputs) const {
    return build_agent_system_prompt(workspace_dir_, language_, inputs);
  }
  const std::string& workspace_dir() const { return workspace_dir_; }
  const std::string& language() const { return language_; }

 private:
  std::string workspace_dir_;
  std::string language_;
};

// ---- Sections: each answers its lines, possibly none ----

std::vector<std::string> build_tooling_section(const std::vector<std::string>& tools,
                                               std::string_view language);
std::vector<std::string> build_skills_section(const SkillsPromptSource* skill_manager,
                                              const std::vector<std::string>& tools,
                                              std::string_view language);
// `today` as in PromptInputs (already resolved: "YYYY-MM-DD").
std::vector<std::string> build_memory_section(
    bool has_memory_manager, const std::vector<std::string>& tools, std::string_view language,
    const std::string& workspace_dir, const std::string& project_dir, std::string_view today);
std::vector<std::string> build_knowledge_section(const std::string& workspace_dir,
                                                 std::string_view language,
                                                 const std::string& project_dir);
// The plain form, or the project form in project mode.
std::vector<std::string> build_workspace_section(const std::string& workspace_dir,
                                                 std::string_view language,
                                                 bool context_files_loaded,
                                                 const std::string& project_dir);
std::vector<std::string> build_project_workspace_section(const std::string& workspace_dir,
                                                         std::string_view language,
                                                         bool context_files_loaded,
                                                         const std::string& project_dir);
std::vector<std::string> build_cloud_website_section(const WebsiteLinesFn& website_prompt,
                                                     const std::string& workspace_dir);
std::vector<std::string> build_permission_section(const PermissionLinesFn& describe_mode,
                                                  const std::string& permission_mode,
                                                  std::string_view language,
                                                  const std::string& cwd);
std::vector<std::string> build_context_files_section(const std::vector<ContextFile>& context_files,
                                                     std::string_view language);
std::vector<std::string> build_runtime_section(const RuntimeInfo& runtime_info,
                                               std::string_view language);
std::vector<std::string> build_team_section(const RuntimeInfo& runtime_info,
                                            std::string_view language);
std::vector<std::string> build_response_language_section(std::string_view language);

// ---- Helpers of the sections ----

// True in project mode: a project directory is given and differs from the workspace after "~"
// expansion and resolution of symbolic links. Relative paths of the file tools then resolve
// against the project, so the prompt names memory and knowledge paths with the workspace.
bool is_project_mode(const std::string& workspace_dir, const std::string& project_dir);
// "" outside project mode, else the workspace without trailing "/" followed by "/".
std::string state_path_prefix(const std::string& workspace_dir, const std::string& project_dir);
// The knowledge path the prompt names: the prefix followed by "knowledge", or the absolute
// knowledge folder when the workspace draws on another one (the shared copy).
std::string knowledge_base_path(const std::string& workspace_dir, const std::string& project_dir);

// A large index reduced to headings and bare entry links within INDEX_MAX_CHARS.
struct CompactedIndex {
  std::string text;
  size_t omitted = 0;  // entry lines left out for the budget
  bool compacted = false;
};
CompactedIndex compact_knowledge_index(std::string_view content);
// The matched part of an index entry line (optional blanks, "-" or "*", blanks, "[title](path)"),
// or an empty view when the line is no entry.
std::string_view match_index_entry(std::string_view line);

// The local date of `clock`'s wall time as "YYYY-MM-DD".
std::string local_date(const Clock& clock);

}  // namespace kiv::prompt
