// AgentStreamExecutor: runs one user message of one agent conversation to its final answer, the
// streamed tool-call loop. Each step sends the conversation to the model, streams the answer, runs
// the tools the model asked for (agent_stream_tools.h), feeds their results back as a user message
// of tool results, and repeats until the model answers without tool calls or the step limit is
// reached. Progress is reported as run events; a cancel event and a steering inbox are honoured at
// fixed safe points; the message list is left valid for the next request at every exit.
//
// The model request itself (retries, fallback, overflow recovery, reading the stream) is
// StreamModelCaller (agent_stream_model.h); trimming and compaction are HistoryTrimmer
// (agent_stream_trim.h). The executor is the host of both.
//
// Lifecycle: built per run (Agent::run_stream builds one from the Agent's history), run_stream
// called once, then only its fields are read (messages, files_to_send, run_usage,
// run_start_index). It holds the Agent only while run_stream runs.
//
// Threads: the loop runs on the caller's thread. Other threads touch a running executor only
// through the cancel event and the steering inbox, both safe for concurrent use. Parallel tool
// calls run on worker threads and emit their events from there, so the event callback must accept
// calls from several threads at once. Once run_stream has returned no event reaches the callback
// any more, also not from a tool call abandoned by cancellation that is still running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/agent_stream_assembly.h"
#include "agent/protocol/agent_stream_model.h"
#include "agent/protocol/agent_stream_trim.h"
#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "agent/protocol/steer_registry.h"
#include "agent/protocol/step_writer.h"
#include "agent/tools/tool_manager.h"
#include "common/cancel_event.h"
#include "common/result.h"
#include "message/channel_traits.h"

namespace kiv {

class Agent;
class RunEventChannel;
class ToolSchemaCache;
class ToolFailureHistory;
struct ToolOutcome;

// One run event: `type`, `timestamp` (seconds since the Unix epoch, taken when emitted) and
// `data` (a mapping; empty when the event carries nothing). Valid during the callback only.
struct RunEvent {
  const std::string& type;
  double timestamp;
  const nlohmann::json& data;
};
using RunEventCallback = std::function<void(const RunEvent&)>;

// {"type", "timestamp", "data"} as JSON text.
std::string run_event_to_json_text(const RunEvent& event);

// What the service's model adapter tells the loop beyond LLMModel (looked up with dynamic_cast).
class ModelRunInfo {
 public:
  virtual ~ModelRunInfo() = default;
  // The reasoning effort in force for the active model, or nothing.
  virtual std::optional<std::string> normalized_reasoning_effort() const = 0;
};

// One background shell command, as the shell tool reports it.
struct BackgroundJob {
  std::string id;
  std::string command;
  bool running = false;
  double elapsed_seconds = 0;
};
// Lists the shell tool's background jobs; installed by the shell tool. May fail.
using BackgroundJobLister = std::function<Result<std::vector<BackgroundJob>>()>;
void set_background_job_lister(BackgroundJobLister lister);

// ---- texts the loop puts into the history or returns ------------------------------------------

inline constexpr std::string_view kSteeringHeader =
    "[Steering update for the active task]\nUse this new instruction for the current task before "
    "continuing.";
inline constexpr std::string_view kSteeringSkippedText =
    "Skipped because the user redirected the active task.";
inline constexpr std::string_view kCancelledToolText =
    "Cancelled by user before this tool finished.";
inline constexpr std::string_view kInterruptedToolText = "Error: Tool execution was interrupted";
inline constexpr std::string_view kCancelledMarker = "_(Cancelled by user)_";
inline constexpr std::string_view kCancelledAnswer = "_(Cancelled)_";
// The note that closes a run that failed: "_(The reply failed: {error})_", the error with
// credentials masked.
std::string failed_marker_text(std::string_view error);

// The steering message for drained instructions: the header, an empty line, then the instruction
// (several numbered "1. ", "2. " ..., one per line).
std::string steering_message_text(const std::vector<std::string>& instructions);
std::string empty_answer_fallback_text();
std::string step_limit_prompt_text(int turns);
std::string step_limit_answer_text(int turns);
std::string explicit_response_prompt_text(bool allow_empty_response);

// The image blocks of a user message's picture markers: only files that a channel produced (under
// the ambient identity's tmp folder, links resolved) whose bytes decode as an image are read; a
// file over 3 MiB is recompressed as JPEG. Any other reference is left out (logged).
std::vector<ContentBlock> build_run_image_blocks(const std::vector<std::string>& references);

struct AgentStreamOptions {
  std::shared_ptr<Agent> agent;     // may be null (no trimming, no permission check)
  std::shared_ptr<LLMModel> model;  // required
  std::string system_prompt;
  std::vector<ToolPtr> tools;  // keyed by name; a later tool of the same name replaces the earlier
  int max_turns = 50;
  RunEventCallback on_event;
  MessageList messages;  // the working history (shared messages)
  int max_context_turns = kDefaultMaxContextTurns;
  CancelEventPtr cancel_event;
  SteerInboxPtr steer_inbox;
  bool allow_empty_response = false;
  ModelCallSettings model_call_settings;  // retry waits (injected in tests)
  ChannelTraits channel;                  // what the channel of this run shows itself
};

class AgentStreamExecutor : public StepSource,
                            private ModelCallHost,
                            private TrimHost,
                            private McpSyncTarget {
 public:
  explicit AgentStreamExecutor(AgentStreamOptions options);
  ~AgentStreamExecutor() override;
  AgentStreamExecutor(const AgentStreamExecutor&) = delete;
  AgentStreamExecutor& operator=(const AgentStreamExecutor&) = delete;

  // Runs the whole loop and answers the final text (trimmed). Cancellation ends it normally with
  // the partial text or "_(Cancelled)_". Any other failure is passed on after the "error" and
  // "agent_end" events; the working history then keeps the question, closed like a cancelled run
  // (the partial answer streamed before the failure, then failed_marker_text), or is empty after
  // a context reset.
  [[nodiscard]] Result<std::string> run_stream(const std::string& user_message);

  // StepSource.
  const MessageList& messages() const override { return messages_; }
  std::optional<size_t> run_start_index() const override;
  std::optional<Usage> run_usage() const override { return caller_.run_usage(); }

  MessageList& mutable_messages() { return messages_; }
  // Files the tools asked to deliver (each the tool's record as JSON text); the bridge reads and
  // empties them after the run.
  std::vector<std::string>& files_to_send() { return files_to_send_; }
  // The tool names of the executor's map, in map order.
  std::vector<std::string> tool_names() const;
  const std::shared_ptr<LLMModel>& model_ptr() const { return model_; }

  // Builds and delivers one run event; nothing without a callback or after the run ended. A
  // failing callback is logged ("Event callback error: {error}") and never reaches the run.
  void emit(const std::string& type, const nlohmann::json& data);

 private:
  struct RunState;
  struct ToolStepOutcome {
    bool critical = false;
    std::string critical_text;
    bool cancelled = false;
  };

  // ---- ModelCallHost ----
  MessageList& working_messages() override { return messages_; }
  LLMModel& model() override { return *model_; }
  std::string system_prompt() override { return trimmer_.system_prompt(); }
  PreparedMessages prepare_messages() override;
  void disable_run_images() override { run_images_disabled_ = true; }
  std::optional<std::vector<ToolSchema>> tools_for_request() override;
  void emit_event(const std::string& type, const nlohmann::json& data) override {
    emit(type, data);
  }
  const CancelEvent* cancel_event() const override { return cancel_event_.get(); }
  SteerInbox* steer_inbox() override { return steer_inbox_.get(); }
  bool enable_thinking() const override;
  bool think_inline() const override;
  MemoryFlusher* memory_flusher() override;
  bool smart_compact_to_budget(std::string_view failure_text) override;
  std::optional<int64_t> estimate_history_tokens() override;
  void record_last_usage(const Usage& snapshot, std::optional<int64_t> estimate) override;

  // ---- TrimHost ----
  int64_t estimate_message_tokens(const Message& message) const override;
  int64_t context_window() const override;
  int64_t output_reserve_tokens() const override;
  std::optional<int64_t> max_context_tokens() const override;
  std::shared_ptr<std::mutex> messages_lock() override;

  // ---- McpSyncTarget (the executor's own tool map) ----
  bool evolution_restricted() const override;
  std::vector<ToolPtr> held_tools() const override;
  void remove_tools(const std::vector<ToolPtr>& tools) override;
  void add_tools(const std::vector<ToolPtr>& tools) override;

  // ---- the loop (agent_stream.cc) ----
  Result<StreamAnswer> call_model(bool allow_empty_retry);
  bool cancelled() const { return cancel_event_ && cancel_event_->is_set(); }
  std::vector<std::string> drain_steering();
  // Appends a user message with a skipped result per call id and the steering text.
  void append_steering(const std::vector<std::string>& instructions,
                       const std::vector<std::string>& skipped_call_ids);
  void handle_cancelled(int turn);
  // Closes the run's question after a failure like a cancellation: open tool calls get an
  // interrupted result, then the partial answer (when not blank) and the failure note follow.
  // Nothing after a context reset (the run's question is no longer in the history).
  void handle_failed(const Error& failure, const std::string& partial);
  // Gives every tool call of a trailing assistant message an error result with `result_text`;
  // answers how many.
  size_t close_open_tool_calls(std::string_view result_text);
  void remove_prompt_at(size_t position, const MessagePtr& prompt);
  std::vector<ContentBlock> run_image_blocks();
  std::vector<ToolPtr> select_tools_for_injection();
  void put_tool(const ToolPtr& tool);
  ToolPtr find_tool(const std::string& name) const;

  // ---- tool execution (agent_stream_tools.cc) ----
  ToolStepOutcome run_tool_calls(const std::vector<AssembledToolCall>& calls, int turn);
  void report_file_and_artifacts(const std::string& tool_name, const AssembledToolCall& call,
                                 const ToolOutcome& outcome);
  void inject_loop_hint();
  void drop_pending_loop_hint();

  std::shared_ptr<Agent> agent_;
  std::shared_ptr<LLMModel> model_;
  std::vector<std::pair<std::string, ToolPtr>> tools_;  // map order
  // The schema records when the run has no Agent (which otherwise keeps them).
  std::shared_ptr<ToolSchemaCache> own_tool_schemas_;
  int max_turns_;
  int max_context_turns_;
  CancelEventPtr cancel_event_;
  SteerInboxPtr steer_inbox_;
  bool allow_empty_response_;
  ChannelTraits channel_;

  MessageList messages_;
  MessagePtr run_user_message_;
  std::vector<std::string> files_to_send_;
  MessagePtr pending_loop_hint_;
  std::set<std::string> emitted_artifacts_;
  std::set<std::string> retrieved_mcp_names_;

  // Per-run image state.
  bool run_images_built_ = false;
  bool run_images_disabled_ = false;
  std::vector<ContentBlock> run_images_;

  std::shared_ptr<RunEventChannel> events_;
  std::shared_ptr<ToolFailureHistory> failures_;
  HistoryTrimmer trimmer_;
  StreamModelCaller caller_;
};

}  // namespace kiv
