// Agent: one agent conversation. It holds the system prompt, the model, the tools, the message
// history and its lock, the run budgets, the memory and skill managers, the workspace, an optional
// project folder and the session's permission mode, and runs one user message at a time through a
// stream executor (agent_stream.h), keeping the resulting history.
//
// It also knows the model's context window, estimates token counts (by character class, never
// with a tokenizer) for trimming and for the console's context chart, and compacts the history on
// demand.
//
// Ownership: Agents are always held by std::shared_ptr (Agent::create, or std::make_shared of a
// derived class): a run hands the Agent to tool calls that may outlive it on worker threads, and
// those keep it alive. The Agent borrows nothing; its model, tools, memory and skill managers are
// shared with whoever else holds them (sub-agents share their parent's model).
//
// Thread-safety: the history is guarded by messages_lock(), held only for short moments (copying
// and replacing the history, clearing it, the first and third phase of compact_context);
// get_context_usage reads the history without it. The tool list has a lock of its own (the bridge's
// MCP hot reload edits it from another thread). Settings (project folder, permission mode) are
// plain fields set by the session's own thread between runs. One run per Agent at a time is the
// callers' rule; overlapping runs each work on their own copy and the last one to return wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/prompt/builder.h"
#include "agent/prompt/kept_prompt.h"
#include "agent/protocol/agent_stream_memory.h"
#include "agent/protocol/cancel_registry.h"
#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "agent/protocol/steer_registry.h"
#include "agent/tools/base_tool.h"
#include "agent/tools/tool_manager.h"
#include "common/result.h"
#include "common/shared_copy.h"
#include "message/channel_traits.h"

namespace kiv {

class AgentStreamExecutor;
struct RunEvent;
using RunEventCallback = std::function<void(const RunEvent&)>;

// ---- what the Agent uses of the neighbouring subsystems -----------------------------------------

// One installed skill.
struct SkillInfo {
  std::string name;
  std::string file_path;  // its SKILL.md
  std::string description;
};

// An agent's skill manager as the runtime uses it. Implemented by the skills subsystem; calls come
// from the run's thread and may throw (the Agent logs and degrades).
class AgentSkillManager : public prompt::SkillsPromptSource {
 public:
  // Reloads the skills; with `allow_cache` loaded skills may be reused.
  virtual void refresh_skills(bool allow_cache) = 0;
  virtual size_t skill_count() const = 0;
  virtual std::optional<SkillInfo> get_skill(const std::string& name) const = 0;
};

// Builds the skill manager for a workspace (build_skill_manager of the skills subsystem). The
// skills subsystem installs it at start-up; without one, an Agent gets a skill manager only when
// given one.
using SkillManagerFactory =
    std::function<Result<std::shared_ptr<AgentSkillManager>>(const std::string& workspace_dir)>;
void set_skill_manager_factory(SkillManagerFactory factory);

// An agent's long-term memory as the runtime uses it: the flush of MemoryFlusher plus the flush
// manager's summariser, used by on-demand compaction. Implemented by the memory subsystem; the
// defaults describe a memory without a flush manager.
class AgentMemory : public MemoryFlusher {
 public:
  virtual bool has_flush_manager() const { return false; }
  // The raw summary of `messages` (0 = all), or nothing when none could be produced. May throw.
  virtual std::optional<std::string> summarize_messages(const MessageList& /*messages*/,
                                                        int /*max_messages*/) {
    return std::nullopt;
  }
  // The daily-note part of a raw summary; empty when there is nothing to record.
  virtual std::string clean_summary_output(const std::string& raw) { return raw; }
  // Appends the summary to today's daily memory under the heading for `reason`; true when written.
  virtual bool write_daily_summary(const std::string& /*summary*/,
                                   const std::optional<std::string>& /*user_id*/,
                                   std::string_view /*reason*/) {
    return false;
  }
};

// ---- model families and token estimates ---------------------------------------------------------

// (context window, max output tokens) of a model name from the family table; both absent when no
// family matches (or for an empty name).
struct FamilySpec {
  std::optional<int64_t> context_window;
  std::optional<int64_t> max_output_tokens;
  bool operator==(const FamilySpec&) const = default;
};
FamilySpec resolve_family_spec(std::string_view model_name);

inline constexpr int64_t kDefaultContextWindow = 128000;

// 0 for an empty text, else int(non-ASCII code points x 1.5 + ASCII x 0.25) + 1.
int64_t estimate_text_tokens(std::string_view text);
// Plain text: its estimate (at least 1); blocks: text blocks their text, image blocks 1200,
// tool_use 50 + the estimate of its input JSON, tool_result 30 + its text, others 10; at least 1.
int64_t estimate_message_tokens(const Message& message);

// The schema records of the tools to offer (build_tool_schema of each, in order).
std::vector<ToolSchema> build_tools_schema(const std::vector<ToolPtr>& tools);
// The records written as one JSON list [{name, description, input_schema}] (non-ASCII kept).
std::string tools_schema_json(const std::vector<ToolSchema>& schema);

// The schema records of a tool list, built once and reused while the list holds the same tools in
// the same order and each still describes itself the same way (name, description, static
// parameters and get_json_schema()); with the token estimate of their JSON list, worked out on
// first request. A tool added, removed or replaced (an MCP reload), or one whose description
// changed (a shell tool moved to another folder), gives new records. Safe for concurrent use.
class ToolSchemaCache {
 public:
  // build_tools_schema(tools), from the cache when nothing changed.
  std::vector<ToolSchema> schemas(const std::vector<ToolPtr>& tools);
  // estimate_text_tokens(tools_schema_json(build_tools_schema(tools))); 0 for no tools.
  int64_t tokens(const std::vector<ToolPtr>& tools);

 private:
  // What a tool says of itself now; a record is reused only while this is unchanged.
  struct ToolFace {
    std::string name;
    std::string description;
    std::string params_json;
    std::optional<ToolSchema> dynamic;  // get_json_schema(); absent when it threw
    bool operator==(const ToolFace& other) const;
  };
  // The faces and records are shared with every cache holding equal ones (each conversation's
  // agent has a cache of its own, and their tools usually say the same).
  struct Built {
    std::shared_ptr<const std::vector<ToolFace>> faces;
    std::shared_ptr<const std::vector<ToolSchema>> schemas;
    std::optional<int64_t> tokens;
  };
  static std::vector<ToolFace> faces_of(const std::vector<ToolPtr>& tools);
  // The records for `tools`, rebuilt when their faces changed. Called with mu_ held.
  Built& current(const std::vector<ToolPtr>& tools);

  std::mutex mu_;
  Built built_;
  bool valid_ = false;
};

// ---- records --------------------------------------------------------------------------------

// Usage of the latest model call that reported one, with the history estimate at that moment.
struct LastUsage {
  Usage usage;
  std::optional<int64_t> est_history;
};

// The answer of get_context_usage (drawn by the console). All counts are integers.
struct ContextUsage {
  bool available = true;
  bool estimated = true;
  std::optional<std::string> model;
  int64_t window = 0;
  int64_t limit = 0;
  int64_t used = 0;
  int64_t messages = 0;
  int64_t system = 0;
  int64_t tools = 0;
  int64_t history = 0;
  int64_t free = 0;

  // {available, estimated, model, window, limit, used, messages, breakdown{system, tools,
  // history, free}} as JSON text.
  std::string to_json_text() const;
};

// The answer of compact_context.
struct CompactionResult {
  bool ok = false;
  std::string reason;  // "nothing_to_compact", "history_changed" or "compacted"
  int compacted_turns = 0;
  int64_t before = 0;
  int64_t after = 0;
};

struct AgentOptions {
  std::string system_prompt;
  std::string description = "AI Agent";
  std::string name = "Agent";
  std::shared_ptr<LLMModel> model;
  std::vector<ToolPtr> tools;
  int max_steps = 100;
  std::optional<int64_t> max_context_tokens;
  std::shared_ptr<AgentMemory> memory_manager;
  std::optional<std::string> workspace_dir;
  std::shared_ptr<AgentSkillManager> skill_manager;
  bool enable_skills = true;
  std::optional<prompt::RuntimeInfo> runtime_info;
  bool skip_context_files = false;
};

// Options of one run.
struct AgentRunOptions {
  RunEventCallback on_event;
  bool clear_history = false;
  CancelEventPtr cancel_event;
  SteerInboxPtr steer_inbox;
  bool allow_empty_response = false;
  // What the channel of this run shows itself (reasoning inline).
  ChannelTraits channel;
  // Called once with the executor before the run starts (the step writer binds itself here).
  std::function<void(const std::shared_ptr<AgentStreamExecutor>&)> on_executor;
  // Called once after a failed run, while its executor still exists (the step writer stores the
  // steps that closed before the failure).
  std::function<void(AgentStreamExecutor&)> on_failure;
};

class Agent : public std::enable_shared_from_this<Agent>, public McpSyncTarget {
 public:
  // With skills enabled and no skill manager given, one is built with the installed factory
  // (a failure logs "Failed to initialize SkillManager: {e}" and leaves none). The tools are added
  // with add_tool, in order.
  static std::shared_ptr<Agent> create(AgentOptions options);
  // Public for derived agents, which must still be made with std::make_shared.
  explicit Agent(AgentOptions options);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- the four operations a guest agent overrides, in this order ----
  // This session's mode normalised against the instance default, else the instance default.
  virtual std::string effective_permission_mode() const;
  // [effective_cwd, then the workspace when there is one].
  virtual std::vector<std::string> write_roots() const;
  // The files that decide what the Agent may run or reach (configuration, stores, mcp.json, .env).
  virtual std::vector<std::string> protected_paths() const;
  // The system prompt rebuilt from the current files; the stored prompt when that fails.
  virtual std::string get_full_system_prompt();

  // ---- tools ----
  // Sets the tool's model to the Agent's model and appends it.
  void add_tool(ToolPtr tool);
  std::vector<ToolPtr> tools() const;
  // The schema records of this Agent's tools, shared with its runs.
  const std::shared_ptr<ToolSchemaCache>& tool_schemas() const { return tool_schemas_; }
  // McpSyncTarget (the bridge's hot reload and the loop bring MCP tools up to date).
  bool evolution_restricted() const override { return evolution_restricted_; }
  std::vector<ToolPtr> held_tools() const override { return tools(); }
  void remove_tools(const std::vector<ToolPtr>& tools) override;
  void add_tools(const std::vector<ToolPtr>& tools) override;
  void set_evolution_restricted(bool restricted) { evolution_restricted_ = restricted; }

  // ---- folders and permission ----
  // The project folder, else the workspace, else the process's working directory.
  std::string effective_cwd() const;
  // Resolves the folder ("~" expanded, links resolved); the workspace itself counts as none.
  // Points every tool at effective_cwd (set_cwd, and `cwd` in its settings). Answers the folder now
  // in force.
  std::optional<std::string> apply_project_dir(const std::optional<std::string>& folder);
  const std::optional<std::string>& project_dir() const { return project_dir_; }
  const std::optional<std::string>& workspace_dir() const { return workspace_dir_; }
  // Stores normalize_mode of the mode, or clears it; takes effect at the next call and prompt.
  std::optional<std::string> apply_permission_mode(const std::optional<std::string>& mode);
  std::optional<std::string> permission_mode() const;

  // ---- skills ----
  std::string get_skills_prompt() const;
  void refresh_skills();
  AgentSkillManager* skill_manager() const { return skill_manager_.get(); }
  // The same manager shared, for an agent built beside this one (a sub-agent), and the switch.
  const std::shared_ptr<AgentSkillManager>& shared_skill_manager() const { return skill_manager_; }
  bool skills_enabled() const { return enable_skills_; }

  // ---- budgets and estimates ----
  int64_t model_context_window() const;
  int64_t output_reserve_tokens() const { return model_context_window() / 5; }
  std::optional<int64_t> max_context_tokens() const;
  void set_max_context_tokens(std::optional<int64_t> tokens);
  ContextUsage get_context_usage() const;

  // ---- runs ----
  // Runs one user message and answers the final text. Fails with "No model available for agent",
  // or with the executor's failure: the history then holds the run's messages as after a finished
  // run (the question, the partial answer and the failure note), or is emptied after a context
  // reset; last_run_new_messages() follows it either way.
  [[nodiscard]] Result<std::string> run_stream(const std::string& user_message,
                                               AgentRunOptions options = {});
  [[nodiscard]] CompactionResult compact_context(int keep_recent_turns = 2);

  // ---- state read by callers ----
  // A copy of the history (under the lock).
  MessageList messages() const;
  void set_messages(MessageList messages);
  // Runs `edit` on the history under the messages lock (a read-change-write that nothing may
  // interleave with). `edit` must be quick and must not call back into the Agent's history.
  void edit_messages(const std::function<void(MessageList&)>& edit);
  const std::shared_ptr<std::mutex>& messages_lock() const { return messages_lock_; }
  std::optional<LastUsage> last_usage() const;
  void set_last_usage(std::optional<LastUsage> usage);
  // The executor of the latest successful run (the bridge reads and empties its files_to_send).
  std::shared_ptr<AgentStreamExecutor> stream_executor() const;
  MessageList last_run_new_messages() const;

  const std::string& system_prompt() const { return *system_prompt_; }
  // Runtimes of one agent hold equal prompts: they share one copy (shared_copy_of).
  void set_system_prompt(std::string prompt) { system_prompt_ = shared_copy_of(prompt); }
  const std::shared_ptr<LLMModel>& model() const { return model_; }
  int max_steps() const { return max_steps_.load(); }
  void set_max_steps(int steps) { max_steps_.store(steps); }
  AgentMemory* memory_manager() const { return memory_manager_.get(); }
  const std::optional<prompt::RuntimeInfo>& runtime_info() const { return runtime_info_; }
  void set_runtime_info(std::optional<prompt::RuntimeInfo> info) {
    runtime_info_ = std::move(info);
  }
  const std::optional<std::string>& extra_system_suffix() const { return extra_system_suffix_; }
  void set_extra_system_suffix(std::optional<std::string> suffix) {
    extra_system_suffix_ = std::move(suffix);
  }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }

  // ---- identity and the turn in progress, set by the bridge ----
  std::string agent_id() const;
  void set_agent_id(std::string agent_id);
  // The session and the owning agent of the turn in progress (the sub-agent runner reads them).
  std::string current_session_id() const;
  std::string current_owner_id() const;
  void set_current_turn(std::string session_id, std::string owner_id);

 private:
  void point_tools_at_cwd();

  std::shared_ptr<const std::string> system_prompt_;  // never null
  std::string description_;
  std::string name_;
  std::shared_ptr<LLMModel> model_;
  // Changed by the console while a run may be going on (limits, the conversation's permission).
  std::atomic<int> max_steps_;
  std::optional<int64_t> max_context_tokens_;  // guarded by identity_mu_
  std::shared_ptr<AgentMemory> memory_manager_;
  std::optional<std::string> workspace_dir_;
  std::optional<std::string> project_dir_;
  std::optional<std::string> permission_mode_;  // guarded by identity_mu_
  bool enable_skills_;
  std::shared_ptr<AgentSkillManager> skill_manager_;
  std::optional<prompt::RuntimeInfo> runtime_info_;
  bool skip_context_files_;
  std::optional<std::string> extra_system_suffix_;
  bool evolution_restricted_ = false;
  // The prompt of the last turn, answered again while its inputs are the same.
  std::shared_ptr<prompt::KeptPrompt> kept_prompt_ = std::make_shared<prompt::KeptPrompt>();

  mutable std::mutex tools_mu_;
  std::vector<ToolPtr> tools_;
  std::shared_ptr<ToolSchemaCache> tool_schemas_ = std::make_shared<ToolSchemaCache>();

  // Shared because a memory summary callback may edit a kept message after the Agent is gone.
  std::shared_ptr<std::mutex> messages_lock_;
  MessageList messages_;  // guarded by *messages_lock_
  MessageList last_run_new_messages_;
  std::shared_ptr<AgentStreamExecutor> stream_executor_;

  mutable std::mutex usage_mu_;
  std::optional<LastUsage> last_usage_;

  mutable std::mutex identity_mu_;
  std::string agent_id_;            // guarded by identity_mu_
  std::string current_session_id_;  // guarded by identity_mu_
  std::string current_owner_id_;    // guarded by identity_mu_
};

}  // namespace kiv
