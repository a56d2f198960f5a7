/*
 * Implements ConversationStore, a per-agent handle on a shared SQLite file of conversations, and
 * the process-wide lookup that binds a workspace to a file and an agent id. Every operation goes
 * through connection(): it enters the shared side of the operations Gate, leases a pooled
 * connection and, when the file appears new or replaced, sets the schema up again through
 * ensure_schema. Every query filters on the handle's agent_id_. get_conversation_store resolves
 * the binding through the agent registry and caches one handle per file and agent.
 * close_conversation_stores_for_exit closes unfinished runs, shuts every gate for good and
 * checkpoints each file once. Messages are ordered by a per-conversation seq, and a turn begins at
 * a visible user message.
 */
#include "agent/memory/conversation_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "agent/memory/conversation_json.h"
#include "agent/memory/conversation_migration.h"
#include "agent/memory/conversation_schema.h"
#include "agent/protocol/message_codec.h"
#include "agent/registry.h"
#include "common/file_stamp.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/runtime_identity.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {

using conversation_json::OJson;
namespace cj = conversation_json;

namespace {

// The title length counted in characters through utf8::prefix in title_from.
constexpr size_t kTitleChars = 50;
constexpr int64_t kSecondsPerDay = 86400;
// Later user messages are read in slices when looking for the end of a turn.
constexpr int kUserSlice = 100;

// The ten-second busy timeout lets handles sharing one file wait for each other's locks instead of
// failing at once. WAL lets readers run alongside a writer.
sqlite::OpenOptions store_open_options() {
  sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::seconds(10);
  options.wal = true;
  options.synchronous = sqlite::Synchronous::kNormal;
  return options;
}

// The display text of decoded content.
std::string display_text_of(const OJson& content) {
  if (content.is_string()) return strip_whitespace(content.get_ref<const std::string&>());
  if (!content.is_array()) return {};
  // Text blocks are joined by newlines, and only the joined result is trimmed. For example,
  // [{"type":"text","text":" hi"},{"type":"image"},{"type":"text","text":"there "}] gives
  // "hi\nthere". JSON that is neither a string nor an array gives empty text.
  std::string joined;
  bool first = true;
  for (const auto& block : content) {
    if (!block.is_object() || cj::string_member(block, "type") != "text") continue;
    std::string text = cj::string_member(block, "text");
    // Empty text blocks are skipped so that they add no blank line.
    if (text.empty()) continue;
    if (!first) joined += '\n';
    joined += text;
    first = false;
  }
  return strip_whitespace(joined);
}

// A user message is visible when it carries something a person typed: stored text that does not
// decode and is not blank, a string that is not blank, or a list holding at least one text block,
// even an empty one. Objects, numbers and null are invisible. load_messages and
// delete_message_pair rely on this test to find the start of a turn.
bool is_visible_user_decoded(const OJson& content, std::string_view stored) {
  if (content.is_discarded()) return !strip_whitespace(stored).empty();
  if (content.is_string()) return !strip_whitespace(content.get_ref<const std::string&>()).empty();
  if (!content.is_array()) return false;
  for (const auto& block : content) {
    if (block.is_object() && cj::string_member(block, "type") == "text") return true;
  }
  return false;
}

// The display text of a message about to be stored.
std::string display_text_of_message(const Message& message) {
  // A plain-text message uses its text directly; otherwise its typed text blocks are joined the
  // same way display_text_of joins decoded ones.
  if (message.plain_text) return strip_whitespace(message.text);
  std::string joined;
  bool first = true;
  for (const auto& block : message.blocks) {
    if (block.type != BlockType::kText || block.text.empty()) continue;
    if (!first) joined += '\n';
    joined += block.text;
    first = false;
  }
  return strip_whitespace(joined);
}

// A title: the first 50 characters, cut at the first line break.
std::string title_from(std::string_view text) {
  // The cut looks for a line break only within the first 50 characters. For example, "Fix bug\nin
  // parser" becomes "Fix bug".
  std::string_view head = utf8::prefix(text, kTitleChars);
  size_t cut = head.find_first_of("\r\n");
  if (cut != std::string_view::npos) head = head.substr(0, cut);
  return std::string(head);
}

// The text a scheduled marker is looked for in: a string as it is, the trimmed join of the text
// blocks of a list, the stored text when it does not decode.
std::string scheduled_test_text(std::string_view stored) {
  // Unlike display_text_of, this does not trim a string, so leading spaces keep a marker from
  // matching. JSON that is neither a string nor a list gives empty text, which matches no marker.
  OJson content = cj::parse(stored);
  if (content.is_discarded()) return std::string(stored);
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) return display_text_of(content);
  return {};
}

bool starts_with_any(std::string_view text, const std::vector<std::string>& markers) {
  for (const auto& marker : markers) {
    // Empty markers are skipped, since they would match every text. A text shorter than the marker
    // yields itself from substr and therefore does not match.
    if (!marker.empty() && text.substr(0, marker.size()) == marker) return true;
  }
  return false;
}

// A stored row turned back into a message: the decoded content (the stored text when it does not
// decode); thinking blocks of assistant messages left out.
MessagePtr message_from_row(const std::string& role, OJson content, std::string_view stored) {
  auto message = std::make_shared<Message>();
  message->role = role;
  if (content.is_discarded()) {
    message->plain_text = true;
    message->text = std::string(stored);
  } else if (content.is_array()) {
    // Thinking blocks are dropped only from assistant messages; user and other roles keep theirs.
    const bool drop_thinking = role == "assistant";
    for (const auto& item : content) {
      auto block = content_block_from_json(item);
      // A block that content_block_from_json cannot read is left out without notice.
      if (!block) continue;
      if (drop_thinking && block->type == BlockType::kThinking) continue;
      message->blocks.push_back(std::move(*block));
    }
  } else {
    // JSON null gives an empty text. Numbers, booleans and objects are kept as their dumped JSON.
    message->plain_text = true;
    if (content.is_string()) {
      message->text = content.get<std::string>();
    } else if (!content.is_null()) {
      message->text = cj::dump(content);
    }
  }
  return message;
}

}  // namespace

std::string stored_display_text(std::string_view stored_content) {
  OJson content = cj::parse(stored_content);
  // Stored text that does not decode is trimmed as it is. Decoded JSON that is neither a string
  // nor a list gives empty text.
  if (content.is_discarded()) return strip_whitespace(stored_content);
  return display_text_of(content);
}

bool is_visible_user_content(std::string_view stored_content) {
  // The content is parsed once and the decoded form is passed on with the raw text, which the
  // invisible-or-not rule needs when decoding fails.
  return is_visible_user_decoded(cj::parse(stored_content), stored_content);
}

// ---- Handle lifecycle -------------------------------------------------------------------------

ConversationStore::ConversationStore(std::filesystem::path db_path, std::string agent_id,
                                     const Clock& clock)
    : db_path_(std::move(db_path)),
      agent_id_(std::move(agent_id)),
      clock_(clock),
      pool_(sqlite::ConnectionPool::shared(db_path_, store_open_options())) {
  // Taking a connection here runs the replaced-file test and the schema set-up early. A failure is
  // only logged; the next operation tries again, because a failed set-up leaves no schema
  // identity.
  auto connection = this->connection();
  if (!connection) {
    LOG_WARNING("[ConversationStore] Could not set up {}: {}", db_path_.string(),
                connection.error().message);
  }
}

ConversationStore::~ConversationStore() = default;

// Unix seconds from the injected clock. Every stored timestamp and the expiry cutoff come from
// here, so a test clock fixes them all.
int64_t ConversationStore::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
      .count();
}

bool ConversationStore::runs_ready() const {
  // schema_mu_ guards these flags because a set-up can run from checked_lease on any thread.
  MutexLock lock(schema_mu_);
  return runs_ready_;
}

bool ConversationStore::artifacts_ready() const {
  MutexLock lock(schema_mu_);
  return artifacts_ready_;
}

void ConversationStore::forget_schema_identity() {
  MutexLock lock(schema_mu_);
  // Without a recorded identity, the next checked_lease treats the file as replaced and runs
  // ensure_schema again.
  schema_identity_.reset();
}

// Only connections that are not leased out are closed; leased ones stay open until they are
// returned.
void ConversationStore::release_connections() { pool_->close_idle(); }

void ConversationStore::Gate::lock_shared() {
  MutexLock lock(mu_);
  // A shared entry waits while the gate is closed; inside_ counts the operations that have entered
  // and not yet left.
  changed_.wait(lock, [this]() REQUIRES(mu_) { return !closed_; });
  ++inside_;
}

void ConversationStore::Gate::unlock_shared() {
  bool last = false;
  {
    MutexLock lock(mu_);
    last = --inside_ == 0;
  }
  // Waiters are woken only when the count reaches zero, the condition lock() waits for. The notify
  // runs after mu_ is released.
  if (last) changed_.notify_all();
}

void ConversationStore::Gate::lock() {
  MutexLock lock(mu_);
  // Closes only once no operation is inside: an operation inside may enter again (a nested
  // connection), and must not find the gate closed behind it.
  changed_.wait(lock, [this]() REQUIRES(mu_) { return !closed_ && inside_ == 0; });
  // From here on, new lock_shared callers block until unlock().
  closed_ = true;
}

void ConversationStore::Gate::unlock() {
  {
    MutexLock lock(mu_);
    closed_ = false;
  }
  // notify_all wakes both the blocked shared entrants and any other lock() waiting for its turn.
  changed_.notify_all();
}

Result<void> ConversationStore::lower_message_count(sqlite::Database& db,
                                                    const std::string& session_id,
                                                    int64_t removed) {
  // MAX(0, ...) keeps the count from going negative when msg_count was already below the number of
  // rows. The update runs on the caller's db, inside the caller's transaction.
  auto update = db.prepare(
      "UPDATE sessions SET msg_count = MAX(0, msg_count - ?) WHERE agent_id = ? AND "
      "session_id = ?");
  if (!update) return fail(update.error());
  update->bind_all(removed, agent_id_, session_id);
  if (auto r = update->run(); !r) return fail(r.error());
  return {};
}

Result<void> ConversationStore::set_up_schema_locked(sqlite::Database& db) {
  // The caller holds schema_mu_. A failure clears both flags and the identity, so the next lease
  // retries the set-up. A success records the identity of the file it set up, which checked_lease
  // compares against.
  auto state = conversation_schema::ensure_schema(db, now());
  if (!state) {
    schema_failed_ = true;
    schema_identity_.reset();
    runs_ready_ = false;
    artifacts_ready_ = false;
    return fail(state.error());
  }
  runs_ready_ = state->runs_ready;
  artifacts_ready_ = state->artifacts_ready;
  schema_identity_ = sqlite::file_identity(db_path_);
  schema_failed_ = false;
  return {};
}

Result<sqlite::ConnectionPool::Lease> ConversationStore::checked_lease() {
  MutexLock lock(schema_mu_);
  const auto current = sqlite::file_identity(db_path_);
  // The file counts as replaced when no set-up has succeeded yet or when its identity differs from
  // the recorded one.
  bool replaced = !schema_identity_ || current != schema_identity_;
  if (replaced) {
    std::error_code ec;
    // Recreating the folder lets a file whose directory was removed be opened again. Errors are
    // ignored here; the open that follows reports them.
    std::filesystem::create_directories(db_path_.parent_path(), ec);
  }
  auto lease = pool_->acquire(current);
  if (!lease) {
    schema_failed_ = true;
    // A failed lease clears the identity, so the next call repeats the replaced-file handling.
    schema_identity_.reset();
    return fail(with_context(lease.error(), "conversation store " + db_path_.string()));
  }
  // A pooled connection keeps the file it was opened on alive, so an unchanged identity means the
  // same file; a new connection may meet a new file that received the same inode number.
  if (!replaced && lease->fresh()) {
    // A fresh connection to a file with an unchanged identity is checked for `sessions`. A missing
    // table, or a check that fails, counts as a replaced file.
    auto has = lease->db().has_table("sessions");
    replaced = !has || !*has;
  }
  if (replaced) {
    // The warning appears only when an earlier set-up succeeded and the last attempt did not fail,
    // so the first set-up and retries after a failure stay quiet.
    if (set_up_once_ && !schema_failed_) {
      LOG_WARNING(
          "[ConversationStore] Shared DB file was replaced; recreating conversation schema");
    }
    if (auto r = set_up_schema_locked(lease->db()); !r) {
      // The lease is discarded rather than kept with a file whose schema failed.
      lease->discard();
      return fail(with_context(r.error(), "conversation store " + db_path_.string()));
    }
    set_up_once_ = true;
  }
  return std::move(*lease);
}

Result<ConversationStore::Connection> ConversationStore::connection() {
  // The gate is entered before any file work, so a closed gate blocks here. The returned
  // Connection keeps both the gate and the lease until the operation ends.
  std::shared_lock gate(gate_);
  auto lease = checked_lease();
  if (!lease) return fail(lease.error());
  return Connection(std::move(gate), std::move(*lease));
}

// This path does not enter the gate, so checkpoint can use it while
// close_conversation_stores_for_exit holds the gates closed. It opens a new Database outside the
// pool.
Result<std::unique_ptr<sqlite::Database>> ConversationStore::open_connection() {
  // The replaced-file test and set-up; the pooled connection goes back at once.
  if (auto pooled = checked_lease(); !pooled) return fail(pooled.error());
  return sqlite::Database::open(db_path_, store_open_options());
}

// ---- The file as a whole -----------------------------------------------------------------------

Result<void> ConversationStore::checkpoint() {
  // A connection of its own: the caller may hold the operations gate closed.
  auto db = open_connection();
  if (!db) return fail(db.error());
  // Answers one row: whether a reader kept the log from being emptied, the log's frames, and
  // the frames moved into the file.
  auto stmt = (*db)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // The first column is the busy flag, and a nonzero value means a reader stopped the log from
  // being truncated, answered as kIo. When no row comes back, the call counts as a success.
  if (*row && stmt->int64(0) != 0) {
    return fail(ErrorCode::kIo, "the write-ahead log of " + db_path_.string() +
                                    " could not be emptied: a reader still uses it");
  }
  return {};
}

// ---- Conversations and messages ---------------------------------------------------------------

Result<MessageList> ConversationStore::load_messages(const std::string& session_id, int max_turns,
                                                     bool with_authors,
                                                     const std::string& except_run_id) {
  // A max_turns below 1 is treated as 1.
  const int turns = std::max(1, max_turns);
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();

  // Messages before context_start_seq are outside the context. A conversation without a session
  // row gets boundary 0, so all its messages are read.
  int64_t boundary = 0;
  {
    auto stmt =
        db.prepare("SELECT context_start_seq FROM sessions WHERE agent_id = ? AND session_id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) boundary = stmt->int64(0);
  }

  // With an empty except_run_id every row passes; otherwise that run's rows are left out, which is
  // why the id is bound to both placeholders. Reading newest first lets the scan stop as soon as
  // it has enough turns.
  auto stmt = db.prepare(
      "SELECT role, content, extras FROM messages WHERE agent_id = ? AND session_id = ? "
      "AND seq >= ? AND (? = '' OR IFNULL(run_id, '') <> ?) ORDER BY seq DESC");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(agent_id_, session_id, boundary, except_run_id, except_run_id);

  struct Row {
    std::string role;
    std::string content;
    std::string extras;
    OJson decoded;  // user rows only, decoded for the visibility test
    bool decoded_set = false;
  };
  std::vector<Row> taken;
  std::vector<Row> aside;
  int counted = 0;
  bool stopped = false;
  // Walking back from the newest row, rows are taken until `turns` visible user messages are in,
  // then held aside until the next visible user message stops the scan. Rows held aside are kept
  // only when no such message follows. For example, with turns 1 and seqs 0 (an assistant
  // greeting), 1 (user) and 2 (assistant), seqs 2 and 1 are taken, seq 0 is set aside, the scan
  // ends unstopped, and all three are returned.
  auto scan = stmt->for_each_row([&] {
    Row row;
    row.role = stmt->text(0);
    row.content = stmt->text(1);
    if (with_authors) row.extras = stmt->text(2);
    bool visible_user = false;
    if (row.role == "user") {
      row.decoded = cj::parse(row.content);
      row.decoded_set = true;
      visible_user = is_visible_user_decoded(row.decoded, row.content);
    }
    if (counted < turns) {
      taken.push_back(std::move(row));
      if (visible_user) ++counted;
      return true;
    }
    if (visible_user) {
      stopped = true;
      return false;
    }
    aside.push_back(std::move(row));
    return true;
  });
  if (!scan) return fail(scan.error());
  if (!stopped) {
    for (auto& row : aside) taken.push_back(std::move(row));
  }

  MessageList messages;
  messages.reserve(taken.size());
  // The rows were read newest first and are reversed here back into conversation order.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    // User rows reuse the JSON decoded during the scan; other rows are parsed here.
    OJson decoded = it->decoded_set ? std::move(it->decoded) : cj::parse(it->content);
    MessagePtr message = message_from_row(it->role, std::move(decoded), it->content);
    // extras were read only when with_authors is set, and only their agent_id member is used.
    if (with_authors && !it->extras.empty()) {
      std::string author = cj::string_member(cj::object_or_empty(it->extras), "agent_id");
      if (!author.empty()) message->extras.agent_id = std::move(author);
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

Result<bool> ConversationStore::append_messages(const std::string& session_id,
                                                const MessageList& messages,
                                                const AppendOptions& options) {
  // Passing no run id makes the append use current_agent_run_id().
  return append_messages(session_id, messages, options, std::nullopt);
}

// Null entries are skipped. The content column holds the JSON of the message's content member, and
// extras are stored only when they form a non-empty object. The title candidate comes from the
// first user message: its display extra when that is set and not empty, else its display text.
ConversationStore::EncodedAppend ConversationStore::encode_append(const MessageList& messages) {
  EncodedAppend encoded;
  encoded.rows.reserve(messages.size());
  for (const auto& message : messages) {
    if (!message) continue;
    OJson j = message_to_json(*message);
    EncodedAppend::Row row;
    row.role = message->role;
    row.content = cj::dump(j["content"]);
    auto extras = j.find("extras");
    if (extras != j.end() && extras->is_object() && !extras->empty())
      row.extras = cj::dump(*extras);
    if (encoded.title_candidate.empty() && message->role == "user") {
      const auto& display = message->extras.display;
      encoded.title_candidate =
          display && !display->empty() ? *display : display_text_of_message(*message);
    }
    encoded.rows.push_back(std::move(row));
  }
  return encoded;
}

Result<bool> ConversationStore::append_messages(const std::string& session_id,
                                                const MessageList& messages,
                                                const AppendOptions& options,
                                                const std::optional<std::string>& run_id) {
  const EncodedAppend encoded = encode_append(messages);
  // With nothing to store, the call answers false without opening a connection.
  if (encoded.rows.empty()) return false;
  const std::string call_run_id = run_id ? *run_id : current_agent_run_id();

  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto appended = append_encoded(db, session_id, encoded, options, call_run_id);
  if (!appended) return fail(appended.error());
  // A false result from append_encoded means nothing was written, so the transaction is left
  // uncommitted.
  if (!*appended) return false;
  if (auto r = tx->commit(); !r) return fail(r.error());
  return true;
}

Result<bool> ConversationStore::append_encoded(sqlite::Database& db, const std::string& session_id,
                                               const EncodedAppend& encoded,
                                               const AppendOptions& options,
                                               const std::string& run_id) {
  // One `now` is used for every inserted row and for the session update.
  const int64_t now = this->now();
  int64_t boundary = 0;
  std::string title;
  int64_t seq = 0;
  bool active_now = false;  // the session row's last activity is now already
  {
    // One row: the session's boundary, title and last activity (NULL when there is no session
    // row; the boundary column is NOT NULL) and the last seq of its messages.
    auto stmt = db.prepare(
        "SELECT s.context_start_seq, s.title, s.last_active, (SELECT MAX(seq) FROM messages "
        "WHERE agent_id = ?1 AND session_id = ?2) FROM (SELECT 1) "
        "LEFT JOIN sessions s ON s.agent_id = ?1 AND s.session_id = ?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // The LEFT JOIN from (SELECT 1) always yields exactly one row, so a missing row is an internal
    // error.
    if (!*row) return fail(ErrorCode::kInternal, "conversation store: no session row read");
    const bool has_session = !stmt->is_null(0);
    if (has_session) {
      boundary = stmt->int64(0);
      title = stmt->text(1);
      // Recording whether last_active already equals now lets the update below skip rewriting it.
      active_now = stmt->int64(2) == now;
    }
    // The next seq is the highest seq plus 1, or 0 when the conversation has no messages.
    if (!stmt->is_null(3)) seq = stmt->int64(3) + 1;
    stmt->reset();
    if (!has_session) {
      // Without create_if_missing, a missing session answers false before anything is written.
      if (!options.create_if_missing) return false;
      auto insert = db.prepare(
          "INSERT INTO sessions (agent_id, session_id, channel_type, created_at, last_active, "
          "msg_count) VALUES (?, ?, ?, ?, ?, 0)");
      if (!insert) return fail(insert.error());
      insert->bind_all(agent_id_, session_id, options.channel_type, now, now);
      if (auto r = insert->run(); !r) return fail(r.error());
      active_now = true;
    }
  }
  // A context boundary past the last message (its tail deleted since) still decides the next seq.
  seq = std::max(seq, boundary);

  int64_t inserted = 0;
  {
    // INSERT OR IGNORE skips a row whose (agent_id, session_id, seq) already exists and counts it
    // 0. seq still advances, and msg_count grows only by the rows actually inserted.
    auto stmt = db.prepare(
        "INSERT OR IGNORE INTO messages (agent_id, session_id, seq, role, content, created_at, "
        "extras, run_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return fail(stmt.error());
    for (size_t i = 0; i < encoded.rows.size(); ++i, ++seq) {
      const EncodedAppend::Row& row = encoded.rows[i];
      stmt->bind_all(agent_id_, session_id, seq, row.role, row.content, now, row.extras, run_id);
      auto changed = stmt->run();
      if (!changed) return fail(changed.error());
      inserted += *changed;
    }
  }

  // A title is set only while the session has none; an existing title is never replaced.
  if (title.empty() && !encoded.title_candidate.empty()) title = title_from(encoded.title_candidate);
  {
    // A last activity that stays as it is is left out: setting it rewrites its index entry even
    // when the value does not change.
    auto stmt = active_now ? db.prepare(
                                 "UPDATE sessions SET msg_count = msg_count + ?2, title = ?3 "
                                 "WHERE agent_id = ?4 AND session_id = ?5")
                           : db.prepare(
                                 "UPDATE sessions SET last_active = ?1, msg_count = msg_count + "
                                 "?2, title = ?3 WHERE agent_id = ?4 AND session_id = ?5");
    if (!stmt) return fail(stmt.error());
    // The ?1 placeholder exists only in the statement that also sets last_active.
    if (!active_now) stmt->bind(1, now);
    stmt->bind(2, inserted).bind(3, title).bind(4, agent_id_).bind(5, session_id);
    if (auto r = stmt->run(); !r) return fail(r.error());
  }
  return true;
}

// Walks the user messages newest first and stops at the first one `accept` takes. Answers nullopt
// when none is accepted.
Result<std::optional<int64_t>> ConversationStore::newest_user_seq(
    sqlite::Database& db, const std::string& session_id,
    const std::function<bool(std::string_view stored)>& accept) {
  auto stmt = db.prepare(
      "SELECT seq, content FROM messages WHERE agent_id = ? AND session_id = ? "
      "AND role = 'user' ORDER BY seq DESC");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(agent_id_, session_id);
  std::optional<int64_t> found;
  auto scan = stmt->for_each_row([&] {
    if (accept(stmt->text_view(1))) found = stmt->int64(0);
    // Returning false ends the scan once a seq has been found.
    return !found;
  });
  if (!scan) return fail(scan.error());
  return found;
}

// The messages and the session row are deleted in one transaction. A conversation that does not
// exist is not an error.
Result<void> ConversationStore::clear_session(const std::string& session_id) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  for (const char* sql : {"DELETE FROM messages WHERE agent_id = ? AND session_id = ?",
                          "DELETE FROM sessions WHERE agent_id = ? AND session_id = ?"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    if (auto r = stmt->run(); !r) return fail(r.error());
  }
  return tx->commit();
}

Result<int64_t> ConversationStore::delete_message_pair(const std::string& session_id,
                                                       int64_t user_seq, bool delete_user,
                                                       bool cascade) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  {
    auto stmt =
        db.prepare("SELECT role FROM messages WHERE agent_id = ? AND session_id = ? AND seq = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id, user_seq);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // When user_seq is not a user message, nothing is deleted and the call answers 0.
    if (!*row || stmt->text_view(0) != "user") return int64_t{0};
  }
  const int64_t start = delete_user ? user_seq : user_seq + 1;

  // When no rows come back, user_seq stands as the highest seq.
  int64_t highest = user_seq;
  {
    auto stmt = db.prepare("SELECT MAX(seq) FROM messages WHERE agent_id = ? AND session_id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row && !stmt->is_null(0)) highest = stmt->int64(0);
  }
  // The end is exclusive. With cascade, deletion runs to the last message.
  int64_t end = highest + 1;
  // Without cascade, deletion stops at the next visible user message, and invisible user rows
  // count as part of the pair. For example, with a user message at 4, an assistant at 5, an
  // invisible user row at 6, an assistant at 7 and a user message at 8, the call deletes 4 to 7,
  // or 5 to 7 when delete_user is false.
  if (!cascade) {
    auto stmt = db.prepare(
        "SELECT seq, content FROM messages WHERE agent_id = ? AND session_id = ? "
        "AND role = 'user' AND seq > ? ORDER BY seq LIMIT ?");
    if (!stmt) return fail(stmt.error());
    int64_t after = user_seq;
    bool found = false;
    while (!found) {
      stmt->bind_all(agent_id_, session_id, after, kUserSlice);
      int rows = 0;
      auto scan = stmt->for_each_row([&] {
        ++rows;
        after = stmt->int64(0);
        if (is_visible_user_content(stmt->text_view(1))) {
          end = after;
          found = true;
          return false;
        }
        return true;
      });
      if (!scan) return fail(scan.error());
      // `after` holds the last seq read, so the next page starts past it. A page shorter than
      // kUserSlice means the rows are exhausted, and end stays at the tail.
      if (rows < kUserSlice) break;
    }
  }

  // Deletes the half-open range [start, end) and lowers msg_count by the number of rows actually
  // removed.
  int64_t deleted = 0;
  {
    auto stmt = db.prepare(
        "DELETE FROM messages WHERE agent_id = ? AND session_id = ? AND seq >= ? AND seq < ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id, start, end);
    auto r = stmt->run();
    if (!r) return fail(r.error());
    deleted = *r;
  }
  if (deleted > 0) {
    if (auto r = lower_message_count(db, session_id, deleted); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return deleted;
}

// Reads every message of the conversation in seq order and groups each user message whose text
// starts with a marker with the assistant message directly after it, if any. All but the newest
// keep_last_n groups are deleted. For example, with keep 1 and three answered scheduled prompts,
// the first two pairs go, which is 4 ids.
Result<int64_t> ConversationStore::prune_scheduled_messages(
    const std::string& session_id, int keep_last_n, const std::vector<std::string>& markers) {
  // A negative keep_last_n is treated as 0, which deletes every group.
  const size_t keep = static_cast<size_t>(std::max(0, keep_last_n));
  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();

  struct Row {
    int64_t id;
    std::string role;
    std::string content;
  };
  std::vector<Row> rows;
  {
    auto stmt = db.prepare(
        "SELECT id, role, content FROM messages WHERE agent_id = ? AND session_id = ? "
        "ORDER BY seq");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, session_id);
    auto scan = stmt->for_each_row([&] {
      rows.push_back(Row{stmt->int64(0), stmt->text(1), stmt->text(2)});
    });
    if (!scan) return fail(scan.error());
  }
  std::vector<std::vector<int64_t>> pairs;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].role != "user" || !starts_with_any(scheduled_test_text(rows[i].content), markers)) {
      continue;
    }
    std::vector<int64_t> pair{rows[i].id};
    if (i + 1 < rows.size() && rows[i + 1].role == "assistant") pair.push_back(rows[++i].id);
    pairs.push_back(std::move(pair));
  }
  // The read happens outside the transaction. The delete below also filters on agent and session,
  // so it only ever removes this conversation's rows.
  if (pairs.size() <= keep) return int64_t{0};

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  int64_t selected = 0;
  int64_t deleted = 0;
  auto stmt = db.prepare("DELETE FROM messages WHERE id = ? AND agent_id = ? AND session_id = ?");
  if (!stmt) return fail(stmt.error());
  for (size_t p = 0; p < pairs.size() - keep; ++p) {
    for (int64_t id : pairs[p]) {
      ++selected;
      stmt->bind_all(id, agent_id_, session_id);
      auto r = stmt->run();
      if (!r) return fail(r.error());
      deleted += *r;
    }
  }
  if (deleted > 0) {
    if (auto r = lower_message_count(db, session_id, deleted); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  // The answer counts the ids selected for deletion; deleted, which can be smaller, only adjusts
  // msg_count.
  return selected;
}

Result<int64_t> ConversationStore::cleanup_old_sessions(
    std::optional<int> max_age_days, const std::vector<std::string>& kept_channel_types) {
  // An unset value or 0 takes conversation_max_age_days from the config. For example, 30 days at
  // now = 10,000,000 gives a cutoff of 7,408,000.
  int64_t days = max_age_days.value_or(0);
  if (days == 0) days = conf().get_int("conversation_max_age_days", DEFAULT_MAX_AGE_DAYS);
  const int64_t cutoff = now() - days * kSecondsPerDay;

  auto conn = connection();
  if (!conn) return fail(conn.error());
  sqlite::Database& db = conn->db();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  std::vector<std::string> expired;
  {
    auto stmt = db.prepare(
        "SELECT session_id, channel_type FROM sessions WHERE agent_id = ? AND last_active < ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(agent_id_, cutoff);
    // A session whose channel type is listed in kept_channel_types is never pruned, however old it
    // is.
    auto scan = stmt->for_each_row([&] {
      const std::string channel_type = stmt->text(1);
      if (std::find(kept_channel_types.begin(), kept_channel_types.end(), channel_type) ==
          kept_channel_types.end())
        expired.push_back(stmt->text(0));
    });
    if (!scan) return fail(scan.error());
  }
  for (const auto& session_id : expired) {
    for (const char* sql : {"DELETE FROM messages WHERE agent_id = ? AND session_id = ?",
                            "DELETE FROM sessions WHERE agent_id = ? AND session_id = ?"}) {
      auto stmt = db.prepare(sql);
      if (!stmt) return fail(stmt.error());
      stmt->bind_all(agent_id_, session_id);
      if (auto r = stmt->run(); !r) return fail(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  // The count is of sessions, not of messages.
  const auto deleted = static_cast<int64_t>(expired.size());
  if (deleted > 0) LOG_INFO("[ConversationStore] Pruned {} expired sessions", deleted);
  return deleted;
}

// Captures the id and content of the assistant message at message_seq, so a later
// attach_extras_to_assistant can confirm the row is still that message.
Result<std::optional<AssistantSnapshot>> ConversationStore::get_assistant_message_snapshot(
    const std::string& session_id, int64_t message_seq) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->db().prepare(
      "SELECT id, content FROM messages WHERE agent_id = ? AND session_id = ? AND seq = ? "
      "AND role = 'assistant'");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(agent_id_, session_id, message_seq);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<AssistantSnapshot>();
  return std::optional<AssistantSnapshot>(AssistantSnapshot{stmt->int64(0), stmt->text(1)});
}

std::optional<int64_t> ConversationStore::attach_extras_to_last_assistant(
    const std::string& session_id, const nlohmann::json& extras) noexcept {
  return attach_extras(session_id, std::nullopt, extras, std::nullopt);
}

std::optional<int64_t> ConversationStore::attach_extras_to_assistant(
    const std::string& session_id, int64_t message_seq, const nlohmann::json& extras,
    const std::optional<AssistantSnapshot>& snapshot) noexcept {
  // A negative seq or a missing snapshot attaches nothing.
  if (message_seq < 0 || !snapshot) return std::nullopt;
  return attach_extras(session_id, message_seq, extras, snapshot);
}

std::optional<int64_t> ConversationStore::attach_extras(
    const std::string& session_id, std::optional<int64_t> message_seq, const nlohmann::json& extras,
    const std::optional<AssistantSnapshot>& snapshot) noexcept {
  // The method is noexcept: failed results and thrown exceptions are logged and answered as
  // nullopt.
  try {
    // Extras that are not an object, or are an empty object, change nothing.
    if (!extras.is_object() || extras.empty()) return std::nullopt;
    auto conn = connection();
    if (!conn) {
      LOG_WARNING("[ConversationStore] attach_extras failed: {}", conn.error().message);
      return std::nullopt;
    }
    sqlite::Database& db = conn->db();
    auto run = [&]() -> Result<std::optional<int64_t>> {
      auto tx = sqlite::Transaction::begin(db);
      if (!tx) return fail(tx.error());
      auto select =
          message_seq ? db.prepare(
                            "SELECT id, seq, content, extras FROM messages WHERE agent_id = ? "
                            "AND session_id = ? AND seq = ? AND role = 'assistant'")
                      : db.prepare(
                            "SELECT id, seq, content, extras FROM messages WHERE agent_id = ? "
                            "AND session_id = ? AND role = 'assistant' ORDER BY seq DESC LIMIT 1");
      if (!select) return fail(select.error());
      select->bind_all(agent_id_, session_id);
      // Placeholder 3 exists only in the statement for a given seq.
      if (message_seq) select->bind(3, *message_seq);
      auto row = select->step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<int64_t>();
      const int64_t id = select->int64(0);
      const int64_t seq = select->int64(1);
      const std::string content = select->text(2);
      const std::string stored_extras = select->text(3);
      // A row whose id or content differs from the snapshot is treated as a different message, and
      // nothing is changed.
      if (snapshot && (snapshot->id != id || snapshot->content != content)) {
        return std::optional<int64_t>();
      }
      // The new extras are merged over the stored ones. Stored extras that are not an object start
      // from an empty object.
      OJson merged = cj::merge_objects(cj::object_or_empty(stored_extras), OJson(extras));
      auto update = db.prepare("UPDATE messages SET extras = ? WHERE id = ? AND content = ?");
      if (!update) return fail(update.error());
      update->bind_all(cj::dump(merged), id, content);
      auto changed = update->run();
      if (!changed) return fail(changed.error());
      if (auto r = tx->commit(); !r) return fail(r.error());
      // The answer is the seq of the updated message, or nullopt when the update changed no row.
      return *changed > 0 ? std::optional<int64_t>(seq) : std::nullopt;
    };
    auto result = run();
    if (!result) {
      LOG_WARNING("[ConversationStore] attach_extras failed: {}", result.error().message);
      return std::nullopt;
    }
    return *result;
  } catch (const std::exception& e) {
    LOG_WARNING("[ConversationStore] attach_extras failed: {}", e.what());
    return std::nullopt;
  }
}

// ---- Binding ----------------------------------------------------------------------------------

namespace {

// Every store look-up resolves the workspaces of the whole roster: resolutions are kept
// (weakly_canonical_kept), keyed by the absolute spelling (the home folder and the working folder
// already applied). clear_conversation_store_cache() forgets them.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto expanded = std::filesystem::path(expand_path(path.string()));
  auto absolute = std::filesystem::absolute(expanded, ec);
  // When a step fails, the path from the step before is used, normalised lexically.
  if (ec) return expanded.lexically_normal();
  auto canonical = weakly_canonical_kept(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return canonical;
}

struct Binding {
  std::filesystem::path db_path;
  std::string agent_id;
};

Binding own_file(const std::filesystem::path& workspace) {
  // The empty agent id marks the file as the workspace's own, outside the shared file.
  return Binding{resolved(workspace) / conversation_migration::index_db_relative(), ""};
}

// Without a registry or a default profile, the workspace's own file is used, or the fallback under
// ~/kiv. Without a workspace, the shared file is used under the current agent's id. A workspace
// that matches a profile takes that profile's id. An unknown workspace with several profiles takes
// the path component after "agents", so /srv/kiv/agents/writer/notes gives "writer". An unknown
// workspace with one profile keeps its own file.
Binding resolve_binding(const std::optional<std::filesystem::path>& workspace_root) {
  // Only without a usable roster: the path does not exist as a rule, so it is resolved afresh.
  auto fallback_global = [] {
    return resolved(std::filesystem::path("~/kiv") / conversation_migration::index_db_relative());
  };
  auto registry = get_agent_registry();
  if (!registry) {
    return workspace_root ? own_file(*workspace_root) : Binding{fallback_global(), ""};
  }
  const std::string default_id = (*registry)->default_agent_id();
  auto default_profile = (*registry)->get(default_id, /*require_enabled=*/false);
  if (!default_profile) {
    return workspace_root ? own_file(*workspace_root) : Binding{fallback_global(), ""};
  }
  const auto global =
      resolved(default_profile->workspace / conversation_migration::index_db_relative());

  if (!workspace_root) {
    std::string agent = current_agent_id();
    // The default agent is stored under the empty id.
    if (agent == default_id) agent.clear();
    return Binding{global, agent};
  }
  const auto workspace = resolved(*workspace_root);
  // Disabled profiles are included, so a disabled agent's workspace still binds to that agent's
  // id.
  const auto profiles = (*registry)->list(/*include_disabled=*/true);
  for (const auto& profile : profiles) {
    // The same spelling resolves the same: asked of the file system once.
    const bool same_spelling = profile.workspace.native() == workspace_root->native();
    if (same_spelling || resolved(profile.workspace) == workspace) {
      return Binding{global, profile.id == default_id ? std::string() : profile.id};
    }
  }
  if (profiles.size() > 1) {
    std::string agent;
    bool after_agents = false;
    for (const auto& part : workspace) {
      if (after_agents) {
        agent = part.string();
        break;
      }
      if (part == "agents") after_agents = true;
    }
    // With no "agents" component, agent stays empty and the conversations go to the default agent.
    if (agent == default_id) agent.clear();
    return Binding{global, agent};
  }
  return own_file(workspace);
}

struct StoreCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ConversationStore>> handles;
};

StoreCache& store_cache() {
  static StoreCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<ConversationStore> get_conversation_store(
    const std::optional<std::filesystem::path>& workspace_root) {
  Binding binding = resolve_binding(workspace_root);
  // The key joins the resolved file and the agent id, so each agent gets its own handle on the
  // shared file.
  const std::string key = binding.db_path.string() + "::" + binding.agent_id;
  StoreCache& cache = store_cache();
  {
    // The shared lock serves look-ups. On a miss, the exclusive lock below tests the slot again,
    // because another thread may have filled it in between.
    std::shared_lock lock(cache.mu);
    auto it = cache.handles.find(key);
    if (it != cache.handles.end()) return it->second;
  }
  std::unique_lock lock(cache.mu);
  auto& slot = cache.handles[key];
  if (!slot) {
    slot = std::make_shared<ConversationStore>(binding.db_path, binding.agent_id);
    LOG_DEBUG("[ConversationStore] Using global DB at: {} (agent_id={})", binding.db_path.string(),
              binding.agent_id.empty() ? "default" : binding.agent_id);
  }
  return slot;
}

void close_conversation_stores_for_exit(const std::string& error) {
  // The handles are copied under the cache lock so the slow calls below run without holding it.
  std::vector<std::shared_ptr<ConversationStore>> handles;
  {
    StoreCache& cache = store_cache();
    std::shared_lock lock(cache.mu);
    for (const auto& [key, handle] : cache.handles)
      if (handle) handles.push_back(handle);
  }
  // The ledger and the log belong to the file: one handle per file closes and checkpoints.
  std::vector<std::shared_ptr<ConversationStore>> files;
  for (const auto& handle : handles) {
    // The first handle met for each file speaks for it, so runs are closed and the file
    // checkpointed once per file.
    const bool seen = std::any_of(files.begin(), files.end(), [&](const auto& other) {
      return other->db_path() == handle->db_path();
    });
    if (!seen) files.push_back(handle);
  }
  for (const auto& store : files) {
    // include_live is true: runs still going in this process are closed as interrupted too.
    auto closed = store->interrupt_running_runs(/*include_live=*/true, error);
    if (!closed) {
      LOG_ERROR("[ConversationStore] Could not close the unfinished runs of {}: {}",
                store->db_path().string(), closed.error().message);
    } else if (*closed > 0) {
      LOG_INFO("[ConversationStore] Closed {} unfinished run(s) as interrupted", *closed);
    }
  }
  // No write may follow the checkpoint: every handle's operations gate stays closed until the
  // process ends (a turn still writing waits there for good).
  static NoDestructor<std::vector<std::unique_lock<ConversationStore::Gate>>> closed_gates;
  // Each lock() waits until the operations inside that handle have left, then keeps the gate shut.
  for (const auto& handle : handles) closed_gates->push_back(handle->lock());
  for (const auto& store : files) {
    // checkpoint goes through open_connection, which skips the gate, so it runs while every gate
    // is closed.
    if (auto checkpointed = store->checkpoint(); !checkpointed) {
      LOG_WARNING("[ConversationStore] Checkpoint before exit failed: {}",
                  checkpointed.error().message);
    }
  }
}

void clear_conversation_store_cache() {
  // Only the cache forgets the handles; a handle a caller still holds stays usable.
  forget_kept_canonical_paths();
  StoreCache& cache = store_cache();
  std::unique_lock lock(cache.mu);
  cache.handles.clear();
}

}  // namespace kiv
