// The conversation store: the chat history of every agent (one row per conversation, one row per
// message), the runs ledger and the artifact index, in one SQLite file shared by all agents (the
// default agent's memory index database).
//
// A ConversationStore handle is bound to one database file and one agent id; every conversation
// query it makes is limited to rows of that agent ("" is the default agent, whatever its roster
// id). The runs ledger is the exception: one ledger for all agents. Callers get handles through
// get_conversation_store(); tests and tools may build one directly.
//
// Messages are stored as JSON text: `content` is the message content (a text or a list of
// blocks), `extras` the side data map (display text, author, usage, audio), never given to a
// model. A "visible user message" is a user message whose content is a non-blank text or holds at
// least one text block; turns are counted by visible user messages.
//
// File replacement: before each operation the handle compares the file's identity with the one
// it set the schema up on; when the file was deleted or replaced while the process runs, it logs
// "[ConversationStore] Shared DB file was replaced; recreating conversation schema" and sets the
// schema up again, so the conversation tables stay available.
//
// Failures: database errors of the conversation, message and ledger operations (a lock still held
// after 10 seconds, a full disk, a corrupt file) are returned as errors; every write is one
// transaction, so a failed write leaves nothing behind. The attach operations and
// unfinished_runs never fail (they log and answer nothing). While the runs or artifacts table
// could not be set up, their operations answer their empty result.
//
// Thread-safety: a handle is safe for concurrent use. Its operations run side by side, each on a
// pooled connection of its own, and SQLite's locking orders them: every write is one immediate
// transaction, with write-ahead logging readers never wait for the writer, and a writer waits up
// to 10 seconds for another; reads whose answers must agree (a history page and its run states,
// the newest question/answer pair) share one read transaction, so they see one snapshot. Handles of different agents share the file and the pool the same
// way. The handle's own lock is held briefly: only while an operation checks the file's identity
// (and, when the file is new or was replaced, while it sets the schema up, which every operation
// must wait for anyway). Operations pass an operations gate that only lock() closes, for work
// that must keep this handle's operations out (the conversation migration).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/memory/conversation_history.h"
#include "agent/memory/sqlite_db.h"
#include "agent/protocol/artifacts.h"
#include "agent/protocol/message.h"
#include "agent/protocol/step_writer.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "common/result.h"

namespace kiv {

// Conversations older than this many days are removed by cleanup_old_sessions when neither the
// caller nor the setting `conversation_max_age_days` says otherwise.
inline constexpr int DEFAULT_MAX_AGE_DAYS = 30;

// The texts that open an injected scheduled output in a user message ("Scheduled task" is the
// marker of earlier versions).
inline const std::vector<std::string> SCHEDULED_MARKERS = {"[SCHEDULED]", "Scheduled task"};

// The error of a run closed as interrupted because its process stopped (or was killed) first.
inline constexpr std::string_view kStoppedRunError = "the service stopped before the turn finished";

// ---- Texts of stored content ----------------------------------------------------------------

// The display text of stored content (JSON text; text that does not decode is taken as a
// string): a string trimmed; a list the non-empty `text` of its text blocks joined by "\n" and
// trimmed; anything else "".
std::string stored_display_text(std::string_view stored_content);
// Whether stored content of a user message makes it a visible user message.
bool is_visible_user_content(std::string_view stored_content);

// ---- Records --------------------------------------------------------------------------------

// The captured state of an assistant message (its row id and stored content text).
struct AssistantSnapshot {
  int64_t id = 0;
  std::string content;
  bool operator==(const AssistantSnapshot&) const = default;
};

// What a run is opened with; every text defaults to "".
struct RunOptions {
  std::string agent_id;
  std::string user_id;
  std::string session_id;
  std::string parent_run_id;
  std::string task_id;
  std::string task_source;
  std::string status = "running";
  std::string extras_json;  // a JSON object as text; "" or "{}" for none
};

// One row of the runs ledger.
struct RunRecord {
  std::string run_id;
  std::string agent_id;
  std::string user_id;
  std::string session_id;
  std::string parent_run_id;
  std::string task_id;
  std::string task_source;
  std::string status;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;  // none while running
  std::string error;
  // The decoded extras as compact JSON object text: "{}" when the column is empty, does not decode
  // or is not an object.
  std::string extras_json = "{}";
};

// Filters of list_runs: each one given adds an equality test on its column ("" included: a
// parent_run_id of "" selects top-level runs); `since` keeps runs started strictly after it.
struct RunFilter {
  std::optional<std::string> session_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> task_source;
  std::optional<std::string> task_id;
  std::optional<std::string> status;
  std::optional<std::string> agent_id;
  std::optional<int64_t> since;
  int limit = 100;  // at least 1
  int offset = 0;   // at least 0
};

// The detail view of a run (a scheduled execution): the record without extras, the scheduler's
// extras as fields ("" when absent), and the full text it delivered when exactly one stored
// scheduled pair of the run can be found.
struct RunDetail {
  RunRecord run;  // extras_json left "{}"
  std::string task_name;
  std::string action_type;
  std::string channel_type;
  std::string instance_id;
  std::string trigger;
  std::string output_preview;
  std::optional<std::string> full_output;
};

// One row of the artifact index as listed. Stored nulls read as "" and 0 ("file" for the kind).
struct ArtifactRow {
  int64_t id = 0;
  std::string agent_id;  // "" for the default agent
  std::string session_id;
  std::optional<int64_t> turn_seq;
  std::string path;
  std::string kind = "file";
  int64_t size = 0;
  std::string source;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> session_title;    // none when the conversation row is gone
  std::optional<std::string> session_channel;  // the conversation's channel type
  bool session_exists = false;
  int64_t pinned_at = 0;
  std::string title;
};

struct ArtifactQuery {
  // The stored agent ids to list ("" is the default agent); none: the handle's own agent.
  std::optional<std::vector<std::string>> agent_ids;
  std::vector<std::string> kinds;  // empty: every kind
  std::string query;               // plain substring of the path or title, ASCII case ignored
  std::string path;                // exact path
  int offset = 0;                  // at least 0
  int limit = 60;                  // clamped to 1..200
};

struct ArtifactPage {
  std::vector<ArtifactRow> items;
  bool has_more = false;
};

// The records of a turn written together in one transaction (see write_turn_records), in this
// order: the run opened, each append, the context usage, the run closed.
struct TurnRecords {
  struct OpenRun {
    std::string run_id;
    RunOptions options;
  };
  struct Append {
    MessageList messages;
    AppendOptions options;
    std::string run_id;  // the run the messages are attributed to ("" for none)
  };
  struct CloseRun {
    std::string run_id;
    std::string status;
    std::string error;
  };
  std::string session_id;  // of the appends and the context usage
  std::optional<OpenRun> open_run;
  std::vector<Append> appends;
  std::optional<std::string> context_usage;  // the snapshot's text (see context_usage_text)
  std::optional<CloseRun> close_run;
};

// What write_turn_records wrote: each part as its own operation would answer.
struct TurnRecordsWritten {
  bool run_opened = false;     // create_run
  std::vector<bool> appended;  // append_messages, per append
  bool context_usage_stored = false;
  bool run_closed = false;  // finish_run
};

// ---- The store ------------------------------------------------------------------------------

class ConversationStore : public ConversationAppender, public ArtifactStore {
 public:
  // Binds to `db_path` and `agent_id` ("" for the default agent): creates the file's folder and
  // sets the schema up. A set-up that fails (a file that is not a database, an unwritable folder)
  // is logged; each later operation tries again and fails with the cause until it succeeds.
  // `clock` (borrowed, must outlive the handle) gives the stored times.
  explicit ConversationStore(std::filesystem::path db_path, std::string agent_id = "",
                             const Clock& clock = system_clock());
  ~ConversationStore() override;
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::string& agent_id() const { return agent_id_; }
  bool runs_ready() const EXCLUDES(schema_mu_);
  bool artifacts_ready() const EXCLUDES(schema_mu_);

  // -- Connections, for the operations that build on this store ---------------------------------

  // The operations gate: any number of operations are inside at once (one thread may enter again
  // while inside), and lock() closes it, waiting until none is inside and keeping new ones out
  // until it opens again. Entering never waits for a closer that merely waits, so nested entries
  // cannot deadlock. Shared- and exclusive-lockable, for std::shared_lock and std::unique_lock.
  class Gate {
   public:
    void lock_shared() EXCLUDES(mu_);
    void unlock_shared() EXCLUDES(mu_);
    void lock() EXCLUDES(mu_);
    void unlock() EXCLUDES(mu_);

   private:
    Mutex mu_;
    CondVar changed_;
    int inside_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
  };

  // A pooled connection to the handle's file after the replaced-file test, inside the operations
  // gate until the Connection is destroyed (so lock() waits for it). Use on the calling thread
  // only; do not keep it.
  class Connection {
   public:
    sqlite::Database& db() const { return lease_.db(); }
    sqlite::Database* operator->() const { return &lease_.db(); }

   private:
    friend class ConversationStore;
    Connection(std::shared_lock<Gate> gate, sqlite::ConnectionPool::Lease lease)
        : gate_(std::move(gate)), lease_(std::move(lease)) {}
    std::shared_lock<Gate> gate_;
    sqlite::ConnectionPool::Lease lease_;
  };
  [[nodiscard]] Result<Connection> connection() EXCLUDES(schema_mu_);
  // A connection of the caller's own (not pooled, outside the gate) after the replaced-file test,
  // with the store's settings (busy time-out 10 s, WAL, synchronous=NORMAL); the caller closes it.
  // May be called while holding lock().
  [[nodiscard]] Result<std::unique_ptr<sqlite::Database>> open_connection() EXCLUDES(schema_mu_);
  // Closes the operations gate: this handle's operations wait until the lock is released, for
  // work that must keep them out for longer than one connection (a copy of another agent's
  // history into this file). While holding it, use open_connection(), not connection() or the
  // operations (they would wait for the caller itself).
  std::unique_lock<Gate> lock() { return std::unique_lock(gate_); }
  // Forgets the schema identity, so the next operation sets the schema up again (after the file's
  // layout was changed outside the store).
  void forget_schema_identity() EXCLUDES(schema_mu_);
  // Closes the idle pooled connections of the file (before the file is copied or restored).
  void release_connections();

  // -- Conversations and messages (limited to the handle's agent) --------------------------------

  // The model context of a conversation, oldest first: the messages from the context boundary on,
  // windowed to the newest `max_turns` (at least 1) visible user messages and what follows them
  // (a conversation with no more turns comes back whole). Content as stored, less the thinking
  // blocks of assistant messages. With `with_authors`, a message whose extras name a non-empty
  // `agent_id` carries it in extras.agent_id. A non-empty `except_run_id` leaves that run's
  // messages out.
  [[nodiscard]] Result<MessageList> load_messages(const std::string& session_id, int max_turns = 30,
                                                  bool with_authors = false,
                                                  const std::string& except_run_id = {});

  // Appends `messages` with the next seq numbers in one transaction. `run_id`: none means the
  // ambient run id (or ""); "" stays "". True when written; false for an empty list, or when the
  // conversation is missing and options.create_if_missing is false. The first user text of the
  // call titles a conversation that has no title (50 characters, cut at the first line break).
  [[nodiscard]] Result<bool> append_messages(const std::string& session_id,
                                             const MessageList& messages,
                                             const AppendOptions& options,
                                             const std::optional<std::string>& run_id);
  // ConversationAppender: attributed to the ambient run id.
  [[nodiscard]] Result<bool> append_messages(const std::string& session_id,
                                             const MessageList& messages,
                                             const AppendOptions& options) override;

  // Deletes the conversation's messages and its row in one transaction (runs and artifacts stay).
  [[nodiscard]] Result<void> clear_session(const std::string& session_id);

  // Removes the turn opened by the user message at `user_seq` (its reply only when `delete_user`
  // is false; with `cascade`, every later message too). 0 when that message is not a user
  // message of the conversation. Answers the rows deleted.
  [[nodiscard]] Result<int64_t> delete_message_pair(const std::string& session_id, int64_t user_seq,
                                                    bool delete_user = true, bool cascade = false);

  // Keeps the newest `keep_last_n` injected scheduled pairs (a user message opening with a marker
  // and the assistant message right after it) and deletes the older ones. Answers the rows
  // selected for deletion (0 when there are no more pairs than that).
  [[nodiscard]] Result<int64_t> prune_scheduled_messages(
      const std::string& session_id, int keep_last_n,
      const std::vector<std::string>& markers = SCHEDULED_MARKERS);

  // Deletes the agent's conversations (messages, then the row) idle for longer than
  // `max_age_days` (none or 0: the setting `conversation_max_age_days`, default 30); conversations
  // stored with one of `kept_channel_types` (the channels that keep their own sessions, see
  // ChannelTraits::keeps_sessions) never expire. Answers how many were deleted.
  [[nodiscard]] Result<int64_t> cleanup_old_sessions(
      std::optional<int> max_age_days = std::nullopt,
      const std::vector<std::string>& kept_channel_types = {});

  // Merges `extras` (a JSON object; new keys win, one level deep) into the newest assistant
  // message. Answers its seq, or none (no such message, empty extras, any failure: logged).
  std::optional<int64_t> attach_extras_to_last_assistant(const std::string& session_id,
                                                         const nlohmann::json& extras) noexcept;
  // The assistant message at `message_seq` as it is now, or none.
  [[nodiscard]] Result<std::optional<AssistantSnapshot>> get_assistant_message_snapshot(
      const std::string& session_id, int64_t message_seq);
  // As attach_extras_to_last_assistant, for the assistant message at `message_seq`, and only
  // while its row id and content still equal `snapshot` (a message regenerated meanwhile is left
  // alone). None without a snapshot or for a negative seq.
  std::optional<int64_t> attach_extras_to_assistant(
      const std::string& session_id, int64_t message_seq, const nlohmann::json& extras,
      const std::optional<AssistantSnapshot>& snapshot) noexcept;

  // -- History views, context clearing and conversation listing (limited to the handle's agent) ---
  // A conversation that does not exist gives an empty page, an empty index, boundary 0 and a
  // latest pair of three nones. Paging values are untrusted: none stands for a value that is not
  // a number (see page_window).

  // Starts a fresh model context: the boundary becomes the highest seq + 1 (0 without messages)
  // and the stored context usage is cleared. Every message stays stored and shown. Answers the
  // boundary (also when the conversation has no row; then nothing is stored).
  [[nodiscard]] Result<int64_t> clear_context(const std::string& session_id);
  // The context boundary, 0 when the conversation has no row.
  [[nodiscard]] Result<int64_t> get_context_start_seq(const std::string& session_id);
  // The newest assistant message's seq and usage, and the newest user message that counts as a
  // user turn (content that is not a list, or a list with a text block and no tool result).
  [[nodiscard]] Result<LatestPair> get_latest_pair_seqs(const std::string& session_id);
  // The highest stored seq, none for an empty conversation.
  [[nodiscard]] Result<std::optional<int64_t>> latest_seq(const std::string& session_id);
  // The display entries of the whole conversation, paged from the newest entry (page 1 holds the
  // newest `page_size`; default 20, at most 200). With `until_seq`, the answer runs on from `page`
  // through the page holding the newest entry at or before that seq. With `max_seq`, messages
  // above it are left out. Thinking steps appear when the setting `enable_thinking` is true.
  [[nodiscard]] Result<HistoryPage> load_history_page(
      const std::string& session_id, std::optional<int64_t> page = 1,
      std::optional<int64_t> page_size = 20, std::optional<int64_t> until_seq = std::nullopt,
      std::optional<int64_t> max_seq = std::nullopt);
  // Every visible user message with a first-line preview, unpaged; scheduled outputs left out.
  [[nodiscard]] Result<UserMessageIndex> list_user_messages(const std::string& session_id,
                                                            int preview_chars = 60);
  // The agent's conversations (of `channel_type` when given and non-empty), pinned first, then
  // most recently active; paged in SQL (default 50, no upper bound), so only one page is read.
  // A non-empty `title_query` keeps the conversations whose title contains it (ASCII letters
  // compared without case); the total counts those.
  [[nodiscard]] Result<SessionList> list_sessions(
      const std::optional<std::string>& channel_type = std::nullopt,
      std::optional<int64_t> page = 1, std::optional<int64_t> page_size = 50,
      std::string_view title_query = {});
  // Sets the title as given. True when the conversation existed.
  [[nodiscard]] Result<bool> rename_session(const std::string& session_id,
                                            const std::string& title);
  // Titles a conversation, creating a missing row (with `channel_type`, now as its times, no
  // messages). True when it existed, false when this call created it.
  [[nodiscard]] Result<bool> upsert_title(const std::string& session_id, const std::string& title,
                                          const std::string& channel_type = "");
  // True when the conversation existed.
  [[nodiscard]] Result<bool> set_pinned(const std::string& session_id, bool pinned);
  // Stores the last context-usage snapshot (an opaque map; null stores nothing). Never fails:
  // false when the conversation is missing, the value cannot be encoded or the write failed
  // (logged at debug level).
  bool set_context_usage(const std::string& session_id,
                         const nlohmann::ordered_json& usage) noexcept;
  // The stored snapshot, or null for a missing row, an empty or damaged value, or a failed read.
  nlohmann::ordered_json get_context_usage(const std::string& session_id) noexcept;
  // Every conversation id of the agent (of `channel_type` when given and non-empty), unordered.
  [[nodiscard]] Result<std::vector<std::string>> list_session_ids(
      const std::optional<std::string>& channel_type = std::nullopt);
  [[nodiscard]] Result<ConversationStats> get_stats();

  // -- Runs ledger (one ledger for all agents) ----------------------------------------------------

  // Opens a run (started now). kInvalidArgument "run_id is required" for an empty id. True when a
  // row was written; false when it existed or the ledger is unavailable. A run opened as
  // "running" is live in this process until finish_run.
  [[nodiscard]] Result<bool> create_run(const std::string& run_id, const RunOptions& options = {});
  // Closes a run (ended now) with `status` and `error`, merging `extras_json` (an object; "" for
  // none) over its stored extras. The run stops being live first, whatever follows. True when the
  // run existed.
  [[nodiscard]] Result<bool> finish_run(const std::string& run_id,
                                        const std::string& status = "done",
                                        const std::string& error = "",
                                        const std::string& extras_json = "");
  // Merges keys into a run's extras without touching its state or times.
  [[nodiscard]] Result<bool> update_run_extras(const std::string& run_id,
                                               const std::string& extras_json);
  [[nodiscard]] Result<std::optional<RunRecord>> get_run(const std::string& run_id);
  // Newest first (then run id descending), paged.
  [[nodiscard]] Result<std::vector<RunRecord>> list_runs(const RunFilter& filter = {});
  // Deletes a run; with `agent_id`, only when the run is that agent's. True when a row went.
  [[nodiscard]] Result<bool> delete_run(const std::string& run_id,
                                        const std::optional<std::string>& agent_id = std::nullopt);
  [[nodiscard]] Result<std::optional<RunDetail>> get_run_detail(const std::string& run_id);
  // The runs of a conversation (any agent) that did not finish well: run id -> "running" (still
  // marked running and live in this process) or "interrupted" (marked running but not live, or
  // "failed"). Empty when the ledger is unavailable or on any error.
  std::map<std::string, std::string> unfinished_runs(const std::string& session_id) noexcept;
  // Closes as "interrupted" (ended now, with `error`) every run still marked running that no
  // process runs any more: the runs an earlier process left behind when it was killed. With
  // `include_live`, the runs live in this process too (a stopping process closes what it could
  // not finish); they stop being live. Answers how many runs were closed.
  [[nodiscard]] Result<int64_t> interrupt_running_runs(bool include_live, const std::string& error);

  // -- A turn's records in one transaction ---------------------------------------------------------

  // Writes what create_run, append_messages (each append, with its own options and run id),
  // set_context_usage and finish_run (without extras) would write, all or nothing, in one write
  // transaction. A failure writes nothing and leaves the live runs as they were (the run to open
  // is not live, the run to close still is: close it with finish_run); on success the closed run
  // stops being live after the write, so that a stopping process that waits for live runs waits
  // for it. Without a ledger the run parts are skipped, as those operations would.
  [[nodiscard]] Result<TurnRecordsWritten> write_turn_records(const TurnRecords& records);
  // The text set_context_usage stores for `usage` ("" for null); none when it cannot be encoded
  // (logged at debug level).
  static std::optional<std::string> context_usage_text(const nlohmann::ordered_json& usage) noexcept;

  // -- The file as a whole ------------------------------------------------------------------------

  // Moves everything the write-ahead log holds into the database file and empties the log, so
  // the database file alone is a whole copy of the store. kIo when a reader kept the log from
  // being emptied. Uses a connection of its own: may be called while holding lock().
  [[nodiscard]] Result<void> checkpoint();

  // -- Artifact index -----------------------------------------------------------------------------

  // Records produced files for a turn of the conversation (default: the newest visible user
  // message's seq). A path the agent already has a row for moves that row to this turn (keeping
  // its first time, title, pin and extras). Answers the number of items written.
  [[nodiscard]] Result<int> record_artifacts(const std::string& session_id,
                                             const std::vector<ArtifactEntry>& entries,
                                             std::optional<int64_t> turn_seq);
  // ArtifactStore: for the newest turn.
  [[nodiscard]] Result<int> record_artifacts(const std::string& session_id,
                                             const std::vector<ArtifactEntry>& entries) override;
  // Pinned first (newest pin first), then most recently produced, then id descending.
  [[nodiscard]] Result<ArtifactPage> list_artifacts(const ArtifactQuery& query = {});
  // These act on a row of the handle's agent only.
  [[nodiscard]] Result<bool> set_artifact_title(int64_t artifact_id, const std::string& title);
  // The pin time now stored (0 after unpinning), or none when the agent has no such row.
  [[nodiscard]] Result<std::optional<int64_t>> set_artifact_pinned(int64_t artifact_id,
                                                                   bool pinned);
  // Removes the row, never the file.
  [[nodiscard]] Result<bool> delete_artifact(int64_t artifact_id);

 private:
  // The rows of messages about to be appended, encoded outside the write transaction.
  struct EncodedAppend {
    struct Row {
      std::string role;
      std::string content;
      std::string extras;
    };
    std::vector<Row> rows;
    std::string title_candidate;  // the first user text, for an untitled conversation
  };
  static EncodedAppend encode_append(const MessageList& messages);
  // The append of encoded messages inside the caller's write transaction (see append_messages).
  Result<bool> append_encoded(sqlite::Database& db, const std::string& session_id,
                              const EncodedAppend& encoded, const AppendOptions& options,
                              const std::string& run_id);
  // The single statements of create_run, finish_run and set_context_usage, on `db`.
  Result<bool> insert_run(sqlite::Database& db, const std::string& run_id,
                          const RunOptions& options);
  Result<bool> close_run(sqlite::Database& db, const std::string& run_id,
                         const std::string& status, const std::string& error);
  Result<bool> store_context_usage(sqlite::Database& db, const std::string& session_id,
                                   const std::string& text);
  int64_t now() const;
  // The seq of the session's newest user message whose stored content passes `accept` (read
  // newest first, stopping at the first that passes); none when no message does.
  Result<std::optional<int64_t>> newest_user_seq(
      sqlite::Database& db, const std::string& session_id,
      const std::function<bool(std::string_view stored)>& accept);
  // unfinished_runs read on `db` (inside the caller's transaction).
  std::map<std::string, std::string> unfinished_runs(sqlite::Database& db,
                                                     const std::string& session_id) noexcept;
  // A pooled connection after the replaced-file test (and the schema set-up it calls for).
  Result<sqlite::ConnectionPool::Lease> checked_lease() EXCLUDES(schema_mu_);
  // Runs the schema set-up on `db`; records the identity on success.
  Result<void> set_up_schema_locked(sqlite::Database& db) REQUIRES(schema_mu_);
  // Lowers the session's message count by `removed` (never below 0); inside the caller's
  // transaction.
  Result<void> lower_message_count(sqlite::Database& db, const std::string& session_id,
                                   int64_t removed);
  std::optional<int64_t> attach_extras(const std::string& session_id,
                                       std::optional<int64_t> message_seq,
                                       const nlohmann::json& extras,
                                       const std::optional<AssistantSnapshot>& snapshot) noexcept;

  const std::filesystem::path db_path_;
  const std::string agent_id_;
  const Clock& clock_;
  std::shared_ptr<sqlite::ConnectionPool> pool_;

  Gate gate_;  // entered before schema_mu_ is taken, never the other way round
  mutable Mutex schema_mu_;
  std::optional<sqlite::FileIdentity> schema_identity_ GUARDED_BY(schema_mu_);
  bool schema_failed_ GUARDED_BY(schema_mu_) = false;  // the last set-up failed
  bool set_up_once_ GUARDED_BY(schema_mu_) = false;
  bool runs_ready_ GUARDED_BY(schema_mu_) = false;
  bool artifacts_ready_ GUARDED_BY(schema_mu_) = false;
};

// The handle for the agent that owns `workspace_root`, or, without one, for the ambient identity's
// agent, on the shared file (the default agent's memory/long-term/index.db). A workspace no roster
// agent owns maps by its "agents/<id>" path component when the roster has several agents, and to
// its own file otherwise. Handles are cached per (file, agent) for the life of the process, and so
// is the resolution (links followed) of each existing path, per its spelling: a workspace path
// changed in the roster binds afresh. Never fails: when the roster cannot be read, the handle of
// the workspace's own file (or of ~/kiv/memory/long-term/index.db) is answered.
std::shared_ptr<ConversationStore> get_conversation_store(
    const std::optional<std::filesystem::path>& workspace_root = std::nullopt);
// Forgets every cached handle, and the resolved workspace paths; handles still held keep working.
void clear_conversation_store_cache();

// Whether a run opened in this process is still running here (the process-wide live-run set).
bool is_live_run(const std::string& run_id);
// How many runs opened in this process are still running here.
size_t live_run_count();

// For a process about to exit: on every database file a cached handle uses, closes the runs
// still running as interrupted (with `error`), then closes every cached handle's operations gate
// for good (later operations wait until the process ends) and checkpoints the file, so nothing
// is written after the checkpoint. Call once, right before the exit. Failures are logged.
void close_conversation_stores_for_exit(const std::string& error);

}  // namespace kiv
