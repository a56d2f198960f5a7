// The tool contract: every capability the model can call derives from BaseTool, describes itself
// by a name, a description and a JSON schema of its arguments, and answers each call with a
// ToolResult. The agent loop drives tools only through this contract.
//
// Threading: a tool instance serves one call at a time, because the per-call fields (model,
// context, cancel event, callbacks, call id) live on the instance. For calls that run in
// parallel the loop works on clone()s of a parallel-safe tool; a clone is a shallow copy, so
// whatever the tool reaches through shared pointers (clients, caches, registries) is shared by
// concurrent calls and must be safe for concurrent use. Callbacks may be invoked from any thread
// the tool uses; their failures never reach the tool.
//
// Writing a tool:
//   class TimeTool : public ClonableTool<TimeTool> {
//    public:
//     TimeTool() { set_name("time"); set_description("..."); set_params_json(R"({...})"); }
//     ToolResult execute(const nlohmann::json& args) override;
//   };
// Constructors take no settings: the tool manager builds a throwaway instance of every tool to
// learn its name and hands the settings over with set_config().
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/protocol/llm.h"
#include "common/cancel_event.h"
#include "common/result.h"

namespace kiv {

class Agent;          // the calling agent (the agent loop's)
class MemoryIndexNotifier;  // an agent's long-term memory, as writers notify it

enum class ToolStage { kPreProcess, kPostProcess };

// "pre_process" or "post_process".
std::string_view tool_stage_name(ToolStage stage);

// The outcome of one call.
struct ToolResult {
  std::string status = "success";  // "success" or "error" ("critical_error" only from the loop)
  // What the model reads: plain text, or (result_is_json) the JSON text of a mapping or list.
  std::string result;
  bool result_is_json = false;
  std::string ext_data_json;           // extra data for the caller as JSON text, never sent on
  std::optional<std::string> display;  // the outcome in Markdown for a person, when set

  bool ok() const { return status == "success"; }

  // Builders. A JSON result that is a string counts as text; any other JSON value is written
  // as compact JSON text (non-ASCII kept, invalid UTF-8 replaced) with result_is_json set.
  static ToolResult success(std::string result, std::string ext_data_json = {},
                            std::optional<std::string> display = std::nullopt);
  static ToolResult success(const char* result, std::string ext_data_json = {},
                            std::optional<std::string> display = std::nullopt);
  static ToolResult success(const nlohmann::json& result, std::string ext_data_json = {},
                            std::optional<std::string> display = std::nullopt);
  // A record whose keys keep the order they were set in, as compact JSON text (result_is_json).
  static ToolResult success_ordered(const nlohmann::ordered_json& record);
  static ToolResult fail(std::string result, std::string ext_data_json = {},
                         std::optional<std::string> display = std::nullopt);
  static ToolResult fail(const char* result, std::string ext_data_json = {},
                         std::optional<std::string> display = std::nullopt);
  static ToolResult fail(const nlohmann::json& result, std::string ext_data_json = {},
                         std::optional<std::string> display = std::nullopt);
};

class BaseTool {
 public:
  using ProgressCallback = std::function<void(const std::string& message)>;
  using EventCallback = std::function<void(const std::string& type, const nlohmann::json& data)>;

  // name "base_tool", description "Base tool", params "{}", stage pre_process, not parallel-safe,
  // empty settings.
  BaseTool();
  virtual ~BaseTool();
  BaseTool& operator=(const BaseTool&) = delete;

  // ---- Description ----
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  // Read whenever a schema is built; a tool may compute it on every read.
  virtual std::string description() const { return description_; }
  void set_description(std::string description) { description_ = std::move(description); }
  // JSON schema of the arguments: an object schema with `properties` (name -> schema with at
  // least `type`) and usually `required`.
  const std::string& params_json() const { return params_json_; }
  void set_params_json(std::string params_json) { params_json_ = std::move(params_json); }
  ToolStage stage() const { return stage_; }
  void set_stage(ToolStage stage) { stage_ = stage; }
  // True when calls may run at the same time as the other calls of their turn (on clones).
  bool parallel_safe() const { return parallel_safe_; }
  void set_parallel_safe(bool parallel_safe) { parallel_safe_ = parallel_safe; }

  // Working directory of file and shell tools; empty means none. set_cwd is how the agent
  // retargets it; a tool that derives state from it (the shell tool) overrides it.
  const std::string& cwd() const { return cwd_; }
  virtual void set_cwd(std::string dir) { cwd_ = std::move(dir); }
  // The folder a call's relative paths resolve against: cwd(), else the `cwd` setting, else the
  // process working directory ("/" when even that cannot be read).
  std::string working_folder() const;

  // The tool's settings mapping (an object; empty when none was given). set_config keeps a copy
  // of `config` (anything but a mapping gives an empty one); clones share it.
  const nlohmann::json& config() const { return *config_; }
  void set_config(const nlohmann::json& config);

  // ---- Per-call fields, set by the loop around each call ----
  // The running model and the calling agent: borrowed, valid during a call; left in place
  // afterwards.
  LLMModel* model() const { return model_; }
  void set_model(LLMModel* model) { model_ = model; }
  Agent* context() const { return context_; }
  void set_context(Agent* context) { context_ = context; }
  const CancelEventPtr& cancel_event() const { return cancel_event_; }
  void set_cancel_event(CancelEventPtr event) { cancel_event_ = std::move(event); }
  void set_progress_callback(ProgressCallback callback) { progress_ = std::move(callback); }
  void set_event_callback(EventCallback callback) { event_ = std::move(callback); }
  const std::string& tool_call_id() const { return tool_call_id_; }
  void set_tool_call_id(std::string id) { tool_call_id_ = std::move(id); }
  // Clears the progress callback, cancel event, event callback and call id (model and context
  // stay), as the loop does after every call.
  void clear_call_fields();

  // ---- Operations ----
  // Whether this call reports its own progress cards (the loop then emits no generic start and
  // end events for it). Default false.
  virtual bool renders_own_cards(const nlohmann::json& args) const;
  // Whether the tool is offered to the model now; asked once per turn. Default true.
  virtual bool is_available() const;
  // True once the per-call cancel event is set; long-running tools poll it.
  bool is_cancelled() const;
  // Hands `message` to the progress callback; nothing without one. A failing callback is logged
  // at debug level and swallowed.
  void report_progress(const std::string& message) const;
  // Hands a tool-level event to the event callback; nothing without one. Failures as above.
  void emit_event(const std::string& type, const nlohmann::json& data) const;
  // {name, description, parameters} from the current fields (parameters in input_schema_json).
  virtual ToolSchema get_json_schema() const;

  // The one entry point of the loop: coerces integer arguments, then runs execute. Never throws
  // and always answers a result: a refused argument gives the coercion's error text, and any
  // exception gives the failed result "Error: {type}: {message}" (and an error log line).
  ToolResult execute_tool(nlohmann::json args) noexcept;

  // Converts, in place, every non-null argument whose schema in params has `type` "integer":
  // integers stay, integral reals and texts that read as an integer (or as an integral real)
  // become integers; booleans and everything else are refused. Answers the error text
  // "Error: {name} must be an integer, got {value}" (the value as a Python literal) for the first
  // refused value and then leaves `args` untouched; nullopt on success. Arguments that are not a
  // mapping, and arguments not declared in params, are left alone.
  [[nodiscard]] virtual std::optional<std::string> coerce_integer_args(nlohmann::json& args) const;

  // The tool's work. Every tool overrides it; the base answers a failed result.
  virtual ToolResult execute(const nlohmann::json& args);
  // True exactly for post-process tools.
  virtual bool should_auto_execute() const { return stage_ == ToolStage::kPostProcess; }
  // Releases held resources (a browser, connections). Default nothing.
  virtual void close() {}

  // A shallow copy for one parallel call, or nullptr when the tool cannot be copied (the loop
  // then runs its calls one by one). ClonableTool below provides it.
  virtual std::unique_ptr<BaseTool> clone() const { return nullptr; }

  // ---- Optional capabilities (the default answers "not supported") ----
  // The vision tool: whether a run's images would be analysed by the agent's own main model.
  // nullopt when the tool has no such notion. May throw; callers treat that as false.
  virtual std::optional<bool> runs_on_main_model() { return std::nullopt; }
  // File-tool settings copied onto the tools that have them; each answers whether it took the
  // value.
  virtual bool set_timeout(double seconds) { return false; }
  virtual bool set_default_timeout(double seconds) { return false; }
  virtual bool set_safety_mode(bool on) { return false; }
  virtual bool set_memory_index(std::shared_ptr<MemoryIndexNotifier> notifier) { return false; }
  // Tools whose changes the live agents must pick up (the credentials editor): how they ask the
  // agent bridge to reload the agents' environment files and refresh their skills and conditional
  // tools; the refresher answers how many runtimes it refreshed, may be called from any agent's
  // run thread, and may fail or throw. Given by agent set-up.
  using SkillRefresher = std::function<Result<int>()>;
  virtual bool set_skill_refresher(SkillRefresher refresher) { return false; }

 protected:
  // For clones (ClonableTool): a member-wise, shallow copy.
  BaseTool(const BaseTool&);

 private:
  std::string name_;
  std::string description_;
  std::string params_json_;
  ToolStage stage_ = ToolStage::kPreProcess;
  bool parallel_safe_ = false;
  std::string cwd_;
  std::shared_ptr<const nlohmann::json> config_;  // never null

  LLMModel* model_ = nullptr;
  Agent* context_ = nullptr;
  CancelEventPtr cancel_event_;
  ProgressCallback progress_;
  EventCallback event_;
  std::string tool_call_id_;
};

// Gives a tool clone() for free: derive as `class X : public ClonableTool<X>` (or
// `ClonableTool<X, SomeToolBase>` to put a shared intermediate base in between). The tool's
// members must be copyable; state that concurrent calls share belongs behind a shared_ptr.
template <typename Derived, typename Base = BaseTool>
class ClonableTool : public Base {
 public:
  using Base::Base;
  std::unique_ptr<BaseTool> clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// The tool's is_available(); a check that throws is logged at debug level
// ("[{name}] availability check failed: {e}") and answers true, so a broken check costs a log
// line and not a capability.
bool is_tool_available(const BaseTool& tool) noexcept;

// False for no tool; else the tool's renders_own_cards(args); a check that throws is logged at
// debug level ("[{name}] card check failed: {e}") and answers false.
bool renders_own_cards(const BaseTool* tool, const nlohmann::json& args) noexcept;

// The schema record handed to the model for `tool`: its name and description, and as input
// schema the parameters of get_json_schema() when they have a non-empty `properties` mapping,
// else the static params (MCP tools rely on this). A get_json_schema() that throws counts as
// absent.
ToolSchema build_tool_schema(const BaseTool& tool);

}  // namespace kiv
