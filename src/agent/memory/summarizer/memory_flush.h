// MemoryFlushManager: writes an agent's daily memory notes from the conversation turns that leave
// its working context, and once a night rewrites its MEMORY.md from those notes.
//
// Files, below the workspace root (for a user id, below memory/users/<user id>/ instead):
//   MEMORY.md            curated long-term memory, created empty when absent
//   memory/<date>.md     the daily note of one local date, "# Daily Memory: <date>" then sections
//   memory/dreams/<date>.md   the diary of the nightly rewrite of that date
//
// A flush summarises messages with the agent's model (or, without one or when the call fails,
// by rules) on a background worker and appends one section to today's note. Each message text is
// summarised at most once per manager: its digest is claimed while a flush runs and kept once the
// flush completed; a flush that produced nothing releases it for a later attempt.
//
// Daily notes are shared by every session of an agent (all its users' conversations end up in its
// notes): a note is created with its header in one step that never replaces an existing note, and
// each section is one write on an append-mode descriptor, so concurrent flushes of any number of
// managers lose nothing and never interleave.
//
// Ownership and threads: the manager's state is shared with its running workers, so destroying
// the manager never waits for a summary in flight and a worker never outlives what it uses.
// Summaries run on a few process-wide workers, in the order they were handed over; handing one
// over only queues it. All members are safe for concurrent use. deep_dream runs on the caller's
// thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/protocol/agent_stream_memory.h"
#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "common/clock.h"
#include "common/result.h"

namespace kiv::memory {

// What get_status reports.
struct FlushStatus {
  std::optional<std::string> last_flush_time;  // ISO 8601 local time of the last write
  std::string today_file;
  std::string main_file;
};

struct FlushOptions {
  const Clock* clock = nullptr;  // borrowed, must outlive the manager; null: the system clock
  // Waits `delay` between two rewrite attempts, or less when `stop` is requested. Empty: sleeps.
  std::function<void(std::chrono::seconds delay, std::stop_token stop)> wait_between_attempts;
  // Called on the worker after a section was appended (the index then re-reads the note). Must
  // not throw; may run after the manager is gone.
  std::function<void()> on_note_written;
};

// Rewrite constants.
inline constexpr int DEEP_DREAM_MAX_ATTEMPTS = 3;
inline constexpr std::chrono::seconds DEEP_DREAM_RETRY_DELAY{60};

class MemoryFlushManager {
 public:
  // Creates the memory folder (with parents) of `workspace_dir`. `llm_model` may be null.
  explicit MemoryFlushManager(std::filesystem::path workspace_dir,
                              std::shared_ptr<LLMModel> llm_model = nullptr,
                              FlushOptions options = {});
  ~MemoryFlushManager();
  MemoryFlushManager(const MemoryFlushManager&) = delete;
  MemoryFlushManager& operator=(const MemoryFlushManager&) = delete;

  const std::filesystem::path& workspace_dir() const;
  // The model that writes summaries and rewrites; null: rule-based summaries, no rewrite.
  void set_llm_model(std::shared_ptr<LLMModel> model);
  std::shared_ptr<LLMModel> llm_model() const;

  // Starts a background summary of `messages` (scheduler pairs, messages without text and texts
  // already claimed left out) into today's note under the heading for `reason`; `max_messages`
  // 0 means all. `on_summary` receives the written text on the worker. `daily_content_hash` is
  // the end-of-day batch this flush settles. True when a worker was started. On the caller's
  // thread it only takes each text, digests and claims it, and queues the job (the texts are its
  // copies; the messages and the prompt are built on the worker); never blocks on the model.
  bool flush_from_messages(const MessageList& messages,
                           const std::optional<std::string>& user_id = std::nullopt,
                           std::string_view reason = "trim", int max_messages = 0,
                           ContextSummaryCallback on_summary = {},
                           std::optional<std::string> daily_content_hash = std::nullopt);
  // Appends a ready summary (trimmed; empty writes nothing) to today's note. True when written.
  bool write_daily_summary(std::string_view summary,
                           const std::optional<std::string>& user_id = std::nullopt,
                           std::string_view reason = "trim");
  // The end-of-day summary of a session's messages; skipped when the same batch was summarised
  // (or is being summarised). True when a worker was started.
  bool create_daily_summary(const MessageList& messages,
                            const std::optional<std::string>& user_id = std::nullopt);
  // The same, answering the started summary's completion (nullopt when none was started), so
  // that a caller waits for exactly this summary.
  std::optional<std::shared_future<void>> start_daily_summary(
      const MessageList& messages, const std::optional<std::string>& user_id = std::nullopt);
  // Completion of the worker most recently started (invalid before the first one).
  std::shared_future<void> last_flush() const;

  // Today's note; with `ensure_exists` the folders and the note (with its header) are created.
  // Fails for a user id that is not one path segment, or when the note cannot be created.
  [[nodiscard]] Result<std::filesystem::path> get_today_memory_file(
      const std::optional<std::string>& user_id = std::nullopt, bool ensure_exists = false) const;
  // MEMORY.md; for a user id its folder is created.
  [[nodiscard]] Result<std::filesystem::path> get_main_memory_file(
      const std::optional<std::string>& user_id = std::nullopt) const;
  FlushStatus get_status() const;

  // The summary of `messages` (0 = all): the model's (trimmed), "" when nothing is worth
  // recording, nullopt when none could be produced. Blocks on the model call.
  std::optional<std::string> summarize_messages(const MessageList& messages, int max_messages);

  // The nightly rewrite: MEMORY.md rewritten by the model from its content and the daily notes
  // of the last `lookback_days` days (today included), and the day's dream diary written. True
  // when MEMORY.md was replaced. Unforced runs obey `deep_dream_enabled` and skip a day's second
  // run over unchanged notes. The previous text is kept in MEMORY.md.bak; the file is replaced
  // only when nobody changed it while the model was asked, and never by an empty memory section.
  // Blocks for the model calls and the waits between attempts (which `stop` cuts short).
  bool deep_dream(const std::optional<std::string>& user_id = std::nullopt, int lookback_days = 1,
                  bool force = false, std::stop_token stop = {});

  struct State;

 private:
  // flush_from_messages, answering the started worker's completion.
  std::optional<std::shared_future<void>> dispatch_flush(
      const MessageList& messages, const std::optional<std::string>& user_id,
      std::string_view reason, int max_messages, ContextSummaryCallback on_summary,
      std::optional<std::string> daily_content_hash);

  std::shared_ptr<State> state_;
};

// Creates the memory folder (and the user's folder) and an empty MEMORY.md where none exists.
// Daily notes are never created here.
[[nodiscard]] Result<void> create_memory_files_if_needed(
    const std::filesystem::path& workspace_dir,
    const std::optional<std::string>& user_id = std::nullopt);
// Creates today's daily note (by `clock`) with its header when missing; answers its path. An
// existing note is never touched.
[[nodiscard]] Result<std::filesystem::path> ensure_daily_memory_file(
    const std::filesystem::path& workspace_dir,
    const std::optional<std::string>& user_id = std::nullopt, const Clock& clock = system_clock());

}  // namespace kiv::memory
