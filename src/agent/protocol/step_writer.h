// The step writer: stores the closed steps of one agent run in the conversation store while the
// run goes on, so that a run that fails half-way keeps every step it had finished.
//
// Who calls what (one writer per run, never reused):
//   1. The code that drives a run (the bridge's agent_reply, the chat service) creates a
//      StepWriter with a write function, only when the run has a session id. The write function
//      is usually make_store_write_function() over the conversation store, or the caller's own
//      function that annotates copies of the messages and then appends them.
//   2. The Agent, through its executor hook, calls bind() once with the run's executor before the
//      run starts. The executor implements StepSource.
//   3. The driver's run-event callback calls step() on every "turn_end" event, and the driver
//      calls step() once more when the run fails.
//   4. After the run returned (finished, cancelled or failed), the driver calls finish() once with
//      the messages the run added.
//
// What gets written: step() writes the run's messages that are not stored yet, up to the last
// point where every tool call has its result, so the store never holds a tool call without its
// result; a trailing assistant tool call still waiting for its results is held back to the next
// step. finish() writes whatever is left, holding nothing back. Messages are recognised by
// identity (the shared Message object), never by position: the loop inserts, drops and rewrites
// messages in place while it runs, so a position would drift. When a chunk ends with the run's
// closing answer (an assistant message without tool_use blocks) and the run has a token usage,
// a copy of that message carrying the usage in its extras is written instead; the live message
// is left unchanged.
//
// Failures never reach the run: a failed write (the write function's error, or an exception it
// threw) is logged and nothing of that chunk counts as written, so the same messages are offered
// again, in order, by the next step() or by finish().
//
// Threads: a StepWriter is used from the run's thread only (turn_end events are emitted on it)
// and has no lock. The write function is called on that thread; it must be safe against other
// sessions writing to the same store at the same time.
//
// Ownership: the writer borrows the StepSource given to bind(); it must stay alive until the
// writer's last call (finish() reads the run's usage from it). The Agent keeps the executor of its
// latest run, which satisfies this. The writer holds every message it wrote (shared), so that no
// identity it remembers can be reused by a new message while it lives.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "common/result.h"

namespace kiv {

// What the step writer reads of a running executor. AgentStreamExecutor implements it. Read on
// the run's thread only, between the executor's own changes.
class StepSource {
 public:
  virtual ~StepSource() = default;
  // The run's working history.
  virtual const MessageList& messages() const = 0;
  // The position in messages() of the run's user message, or nullopt when there is no current
  // run or trimming, compaction or a context reset replaced or removed that message.
  virtual std::optional<size_t> run_start_index() const = 0;
  // The token usage summed over the run so far, or nullopt when no call reported one.
  virtual std::optional<Usage> run_usage() const = 0;
};

// Stores one chunk of messages, in order, as one append. Fails when the store refused the chunk
// or could not write it; a failed chunk must leave nothing stored.
using StepWriteFunction = std::function<Result<void>(const MessageList& chunk)>;

class StepWriter {
 public:
  // `skip_query`: the run's user message is already stored and must never be written again.
  explicit StepWriter(StepWriteFunction write, bool skip_query = false);
  StepWriter(const StepWriter&) = delete;
  StepWriter& operator=(const StepWriter&) = delete;

  // Attaches the run's executor (borrowed; see Ownership above). Call once, before the run.
  void bind(const StepSource* source);
  // Writes the run's closed steps that are not stored yet. Writes nothing while unbound or while
  // the executor cannot say where the run starts.
  void step();
  // Writes every message of `messages` (the messages the run added, as the caller determined
  // them) that is not stored yet, nothing held back. Null entries are skipped.
  void finish(const MessageList& messages);
  // Whether any message was written.
  bool started() const { return started_; }

 private:
  // Marks the run's user message as written, once, when skip_query asks for it. `fallback` is
  // consulted when the executor no longer knows the run's user message: its first message counts
  // when it is a user query.
  void skip_query_once(const MessageList& fallback);
  // Hands `chunk` to the write function; on success marks its messages written.
  Result<void> write_chunk(const MessageList& chunk);
  bool is_written(const MessagePtr& message) const;
  void mark_written(const MessagePtr& message);

  StepWriteFunction write_;
  const bool skip_query_;
  bool query_skipped_ = false;
  bool started_ = false;
  const StepSource* source_ = nullptr;
  std::unordered_set<const Message*> written_ids_;
  MessageList written_;  // keeps every remembered identity alive
};

// ---- the conversation store, as far as the step writer needs it ------------------------------

struct AppendOptions {
  // The channel type stamped on a conversation row that the append creates; an existing row
  // keeps its own.
  std::string channel_type;
  // false: a conversation that does not exist (deleted while the run went on) is not created
  // again and the append is refused.
  bool create_if_missing = true;
};

// The one operation of the conversation store the step writer's write function relies on.
// Implementations must be safe for concurrent use by the runs of different sessions.
class ConversationAppender {
 public:
  virtual ~ConversationAppender() = default;
  // Appends `messages` (role, content, extras) in order after the conversation's last message,
  // all or nothing, attributed to the calling thread's run id. Answers true when written, false
  // when refused (an empty list; a missing conversation with create_if_missing false). Database
  // failures are errors.
  [[nodiscard]] virtual Result<bool> append_messages(const std::string& session_id,
                                                     const MessageList& messages,
                                                     const AppendOptions& options) = 0;
};

// A write function that appends each chunk to `session_id` of `store` (borrowed; it must outlive
// the function). A refused append fails with "conversation write failed; step remains pending";
// a store error is passed on as it is.
StepWriteFunction make_store_write_function(ConversationAppender& store, std::string session_id,
                                            AppendOptions options = {});

}  // namespace kiv
