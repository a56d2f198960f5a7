// The runs ledger and the artifact index of the conversation store.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "agent/memory/conversation_json.h"
#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "common/log.h"
#include "common/mutex.h"

namespace kiv {

using conversation_json::OJson;
namespace cj = conversation_json;

namespace {

// The run's stored extras with `extras` laid over them, as JSON text; none when the run does not
// exist.
Result<std::optional<std::string>> merged_run_extras(sqlite::Database& db,
                                                     const std::string& run_id,
                                                     const OJson& extras) {
  // Callers begin their transaction before calling this, so the read of the stored extras and
  // their later UPDATE happen under one write lock and no other writer can slip a change in
  // between.
  auto select = db.prepare("SELECT extras FROM runs WHERE run_id = ?");
  if (!select) return fail(select.error());
  select->bind(1, run_id);
  auto row = select->step();
  if (!row) return fail(row.error());
  // A missing run gives an empty optional, not an error, so callers answer false. Example: stored
  // {"a":1,"b":2} merged with {"b":3} gives {"a":1,"b":3}; stored text that is damaged or not an
  // object counts as {}, giving just {"b":3}.
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(
      cj::dump(cj::merge_objects(cj::object_or_empty(select->text_view(0)), extras)));
}

// Upper bound for list_artifacts: its limit is clamped to 1..200 before the query is built.
constexpr int kMaxArtifactPage = 200;

// Run ids opened in this process and not finished yet. Not stored: after a restart every run
// still marked "running" in the file is known to have been cut off.
class LiveRuns {
 public:
  // Each method locks mu_ only for its own single set operation. The one instance from live_runs()
  // is shared by every caller in this process.
  void add(const std::string& id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ids_.insert(id);
  }
  void remove(const std::string& id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ids_.erase(id);
  }
  bool contains(const std::string& id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return ids_.count(id) > 0;
  }
  size_t size() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return ids_.size();
  }

 private:
  Mutex mu_;
  std::unordered_set<std::string> ids_ GUARDED_BY(mu_);
};

// A function-local static is built on first use, and its initialisation is thread-safe in C++11,
// giving one live set per process.
LiveRuns& live_runs() {
  static LiveRuns runs;
  return runs;
}

// The extras argument as stored: the compact object when it has members, else "".
std::string extras_column(std::string_view extras_json) {
  // Example: "", "{}", "[1]" and damaged text all store "" rather than an empty object; {"k":1} is
  // stored as its compact text.
  OJson extras = cj::object_or_empty(extras_json);
  return extras.empty() ? std::string() : cj::dump(extras);
}

// The order here fixes the column indexes run_from_row reads, 0 (run_id) through 11 (extras);
// changing one needs the other changed too.
constexpr const char* kRunColumns =
    "run_id, agent_id, user_id, session_id, parent_run_id, task_id, task_source, status, "
    "started_at, ended_at, error, extras";

// The extras column is normalised on read: "" or damaged text comes back as "{}", so extras_json
// is always the text of an object.
RunRecord run_from_row(const sqlite::Statement& stmt) {
  RunRecord run;
  run.run_id = stmt.text(0);
  run.agent_id = stmt.text(1);
  run.user_id = stmt.text(2);
  run.session_id = stmt.text(3);
  run.parent_run_id = stmt.text(4);
  run.task_id = stmt.text(5);
  run.task_source = stmt.text(6);
  run.status = stmt.text(7);
  run.started_at = stmt.int64(8);
  run.ended_at = stmt.optional_int64(9);
  run.error = stmt.text(10);
  run.extras_json = cj::dump(cj::object_or_empty(stmt.text_view(11)));
  return run;
}

// Only a NULL column takes the fallback; a stored empty string stays empty. list_artifacts uses
// this to read a NULL kind as "file".
std::string text_or(const sqlite::Statement& stmt, int column, std::string_view fallback) {
  return stmt.is_null(column) ? std::string(fallback) : stmt.text(column);
}

}  // namespace

// Only runs added in this process count; a run marked "running" in the file but absent here is
// treated as cut off by unfinished_runs and interrupt_running_runs.
bool is_live_run(const std::string& run_id) { return live_runs().contains(run_id); }

size_t live_run_count() { return live_runs().size(); }

// ---- Runs ledger ------------------------------------------------------------------------------

Result<bool> ConversationStore::create_run(const std::string& run_id, const RunOptions& options) {
  // An empty id is the one argument error; a failed connection is an error; without the runs
  // ledger (runs_ready() false) the call writes nothing and answers false.
  if (run_id.empty()) return fail(ErrorCode::kInvalidArgument, "run_id is required");
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!runs_ready()) return false;
  // The run becomes live before the insert, and only for status "running"; other statuses are
  // written as given without entering the live set.
  if (options.status == "running") live_runs().add(run_id);
  return insert_run(conn->db(), run_id, options);
}

Result<bool> ConversationStore::insert_run(sqlite::Database& db, const std::string& run_id,
                                           const RunOptions& options) {
  // INSERT OR IGNORE makes a second open of an existing run id a no-op that reports false instead
  // of failing. ended_at starts NULL and error starts ''.
  auto stmt = db.prepare(
      "INSERT OR IGNORE INTO runs (run_id, agent_id, user_id, session_id, parent_run_id, "
      "task_id, task_source, status, started_at, ended_at, error, extras) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, '', ?)");
  if (!stmt) return fail(stmt.error());
  // Values are bound in the column order above; started_at is now(), and extras go through
  // extras_column, so an empty object is stored as "".
  stmt->bind_all(run_id, options.agent_id, options.user_id, options.session_id,
                 options.parent_run_id, options.task_id, options.task_source, options.status, now(),
                 extras_column(options.extras_json));
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  // True only when a new row was inserted.
  return *changed > 0;
}

Result<bool> ConversationStore::close_run(sqlite::Database& db, const std::string& run_id,
                                          const std::string& status, const std::string& error) {
  // Sets status, error and end time but leaves extras alone; it takes the database from the caller
  // so write_turn_records can run it inside its own transaction.
  auto update = db.prepare("UPDATE runs SET status = ?, error = ?, ended_at = ? WHERE run_id = ?");
  if (!update) return fail(update.error());
  update->bind_all(status, error, now(), run_id);
  auto r = update->run();
  if (!r) return fail(r.error());
  // False when no run has this id.
  return *r > 0;
}

Result<bool> ConversationStore::finish_run(const std::string& run_id, const std::string& status,
                                           const std::string& error,
                                           const std::string& extras_json) {
  // The live entry is dropped first, even for an empty id or a missing connection or ledger, so
  // finishing always ends the in-process live state.
  live_runs().remove(run_id);
  if (run_id.empty()) return false;
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!runs_ready()) return false;
  sqlite::Database& db = conn->db();
  // Empty or non-object extras take the single-UPDATE path; only real members need the merge
  // below.
  const OJson extras = cj::object_or_empty(extras_json);
  // One statement, atomic on its own: no transaction around it.
  if (extras.empty()) return close_run(db, run_id, status, error);
  // The extras are read and merged: both under one write lock.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  int64_t changed = 0;
  {
    auto merged_or_none = merged_run_extras(db, run_id, extras);
    if (!merged_or_none) return fail(merged_or_none.error());
    // Run not found: nothing is updated and the answer is false.
    if (!*merged_or_none) return false;
    const std::string& merged = **merged_or_none;
    auto update = db.prepare(
        "UPDATE runs SET status = ?, error = ?, ended_at = ?, extras = ? WHERE run_id = ?");
    if (!update) return fail(update.error());
    // Example: stored {"task_name":"x"} finished with {"output_preview":"y"} stores both keys; a
    // key present in both takes the new value.
    update->bind_all(status, error, now(), merged, run_id);
    auto r = update->run();
    if (!r) return fail(r.error());
    changed = *r;
  }
  // The count is taken inside the block and reported only after a successful commit; a failed
  // commit returns its error instead.
  if (auto r = tx->commit(); !r) return fail(r.error());
  return changed > 0;
}

Result<TurnRecordsWritten> ConversationStore::write_turn_records(const TurnRecords& records) {
  // The only validation is done before any encoding or database work: an open_run with an empty id
  // fails as an invalid argument.
  if (records.open_run && records.open_run->run_id.empty())
    return fail(ErrorCode::kInvalidArgument, "run_id is required");
  // Messages are encoded before the connection is taken and the transaction begins, so this work
  // stays outside the transaction.
  std::vector<EncodedAppend> encoded;
  encoded.reserve(records.appends.size());
  for (const TurnRecords::Append& append : records.appends)
    encoded.push_back(encode_append(append.messages));

  auto conn = connection();
  if (!conn) return fail(conn.error());
  // Read once, so the live-set step here and the ledger writes inside the transaction agree.
  const bool ledger = runs_ready();
  // A run opened here is live at once, as create_run makes it; it stops being live again when
  // the transaction fails, as nothing of it was stored.
  bool made_live = false;
  // Only a "running" open run that is not yet live is added, and made_live records that this call
  // added it, so a failure below removes only what this call added.
  if (ledger && records.open_run && records.open_run->options.status == "running" &&
      !is_live_run(records.open_run->run_id)) {
    live_runs().add(records.open_run->run_id);
    made_live = true;
  }
  // Immediately invoked lambda: every early return leaves the transaction uncommitted and hands
  // its error to the cleanup after the call.
  auto written = [&]() -> Result<TurnRecordsWritten> {
    sqlite::Database& db = conn->db();
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    TurnRecordsWritten done;
    if (ledger && records.open_run) {
      // The run row is inserted in the same transaction as the turn's messages and closes, so
      // either all of them are committed or none are.
      auto opened = insert_run(db, records.open_run->run_id, records.open_run->options);
      if (!opened) return fail(opened.error());
      done.run_opened = *opened;
    }
    for (size_t i = 0; i < encoded.size(); ++i) {
      // appended gets one entry per append, in input order; an append that encoded to no rows is
      // recorded as false with no write.
      bool appended = false;
      if (!encoded[i].rows.empty()) {
        auto r = append_encoded(db, records.session_id, encoded[i], records.appends[i].options,
                                records.appends[i].run_id);
        if (!r) return fail(r.error());
        appended = *r;
      }
      done.appended.push_back(appended);
    }
    // Context usage is written only when the records carry it; otherwise context_usage_stored
    // keeps its default.
    if (records.context_usage) {
      auto stored = store_context_usage(db, records.session_id, *records.context_usage);
      if (!stored) return fail(stored.error());
      done.context_usage_stored = *stored;
    }
    // Without the ledger a requested close is skipped and run_closed keeps its default; the
    // live-set removal below still happens after a successful write.
    if (ledger && records.close_run) {
      auto closed = close_run(db, records.close_run->run_id, records.close_run->status,
                              records.close_run->error);
      if (!closed) return fail(closed.error());
      done.run_closed = *closed;
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return done;
  }();
  // made_live can only be true when open_run is set, so the dereference is sound. When open_run
  // and close_run name the same run and the write succeeds, the run is added above and removed
  // again below within this call.
  if (!written && made_live) live_runs().remove(records.open_run->run_id);
  // The run stops being live once its close is stored, never before: a stopping service waits for
  // live runs, so it waits for this write too. After a failure it stays live for the caller's
  // finish_run.
  if (written && records.close_run) live_runs().remove(records.close_run->run_id);
  return written;
}

Result<bool> ConversationStore::update_run_extras(const std::string& run_id,
                                                  const std::string& extras_json) {
  // An empty id or extras without members is a no-op that answers false before any connection is
  // taken.
  const OJson extras = cj::object_or_empty(extras_json);
  if (run_id.empty() || extras.empty()) return false;
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!runs_ready()) return false;
  sqlite::Database& db = conn->db();
  // The read, merge and write share one transaction, as in finish_run.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto merged_or_none = merged_run_extras(db, run_id, extras);
  if (!merged_or_none) return fail(merged_or_none.error());
  if (!*merged_or_none) return false;
  const std::string& merged = **merged_or_none;
  auto update = db.prepare("UPDATE runs SET extras = ? WHERE run_id = ?");
  if (!update) return fail(update.error());
  update->bind_all(merged, run_id);
  auto r = update->run();
  if (!r) return fail(r.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  // True only when the run row was updated and the transaction committed.
  return *r > 0;
}

Result<std::optional<RunRecord>> ConversationStore::get_run(const std::string& run_id) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  // Without the ledger the answer is the same as for an unknown run: an empty optional.
  if (!runs_ready()) return std::optional<RunRecord>();
  auto stmt =
      conn->db().prepare(std::string("SELECT ") + kRunColumns + " FROM runs WHERE run_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, run_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<RunRecord>();
  return std::optional<RunRecord>(run_from_row(*stmt));
}

Result<std::vector<RunRecord>> ConversationStore::list_runs(const RunFilter& filter) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!runs_ready()) return std::vector<RunRecord>();

  // Column names are fixed here; only values are bound.
  std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs";
  // Holds pointers into `filter`, which outlives the statement built and run here.
  std::vector<const std::string*> values;
  // Each set filter adds "column = ?" in this fixed order, and the bind loop below walks `values`
  // in the same order. Example: agent_id and status set give " WHERE agent_id = ? AND status = ?".
  const std::pair<const char*, const std::optional<std::string>*> equals[] = {
      {"agent_id", &filter.agent_id},
      {"session_id", &filter.session_id},
      {"parent_run_id", &filter.parent_run_id},
      {"task_source", &filter.task_source},
      {"task_id", &filter.task_id},
      {"status", &filter.status},
  };
  const char* joiner = " WHERE ";
  for (const auto& [column, value] : equals) {
    if (!*value) continue;
    sql += joiner;
    sql += column;
    sql += " = ?";
    values.push_back(&**value);
    joiner = " AND ";
  }
  // `since` follows the equality filters; joiner is still " WHERE " only when none of them was
  // set.
  if (filter.since) {
    sql += joiner;
    sql += "started_at > ?";
  }
  // run_id DESC breaks ties between runs that started at the same second, so successive offset
  // pages keep one order.
  sql += " ORDER BY started_at DESC, run_id DESC LIMIT ? OFFSET ?";

  auto stmt = conn->db().prepare(sql);
  if (!stmt) return fail(stmt.error());
  int index = 0;
  for (const auto* value : values) stmt->bind(++index, *value);
  if (filter.since) stmt->bind(++index, *filter.since);
  // Example: limit 0 and offset -5 are bound as 1 and 0. The limit has no upper cap here.
  stmt->bind(++index, std::max(1, filter.limit));
  stmt->bind(++index, std::max(0, filter.offset));
  std::vector<RunRecord> runs;
  auto scan = stmt->for_each_row([&] { runs.push_back(run_from_row(*stmt)); });
  if (!scan) return fail(scan.error());
  return runs;
}

Result<bool> ConversationStore::delete_run(const std::string& run_id,
                                           const std::optional<std::string>& agent_id) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!runs_ready()) return false;
  // With an agent id the row must also belong to that agent; a mismatch deletes nothing and
  // answers false.
  auto stmt = agent_id ? conn->db().prepare("DELETE FROM runs WHERE run_id = ? AND agent_id = ?")
                       : conn->db().prepare("DELETE FROM runs WHERE run_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, run_id);
  if (agent_id) stmt->bind(2, *agent_id);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

Result<std::optional<RunDetail>> ConversationStore::get_run_detail(const std::string& run_id) {
  auto run = get_run(run_id);
  if (!run) return fail(run.error());
  if (!*run) return std::optional<RunDetail>();

  RunDetail detail;
  // Extras are parsed before the run is moved out. The detail's run then carries "{}", and the
  // known keys become fields, "" when absent or not a string.
  const OJson extras = cj::object_or_empty((*run)->extras_json);
  detail.run = std::move(**run);
  detail.run.extras_json = "{}";
  detail.task_name = cj::string_member(extras, "task_name");
  detail.action_type = cj::string_member(extras, "action_type");
  detail.channel_type = cj::string_member(extras, "channel_type");
  detail.instance_id = cj::string_member(extras, "instance_id");
  detail.trigger = cj::string_member(extras, "trigger");
  detail.output_preview = cj::string_member(extras, "output_preview");
  // A run without a session has no conversation to search, so full_output stays unset.
  if (detail.run.session_id.empty()) return std::optional<RunDetail>(std::move(detail));

  // Conversations store the default agent under "", the ledger under its roster id.
  std::string conversation_agent = detail.run.agent_id;
  // When the registry is unavailable, the ledger's agent id is used as is for the message lookup.
  if (auto registry = get_agent_registry();
      registry && (*registry)->default_agent_id() == conversation_agent) {
    conversation_agent.clear();
  }

  auto conn = connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->db().prepare(
      "SELECT role, content FROM messages WHERE agent_id = ? AND session_id = ? AND run_id = ? "
      "ORDER BY seq");
  if (!stmt) return std::optional<RunDetail>(std::move(detail));  // a file without run ids
  stmt->bind_all(conversation_agent, detail.run.session_id, detail.run.run_id);
  std::vector<std::pair<std::string, std::string>> rows;  // role, display text
  auto scan = stmt->for_each_row(
      [&] { rows.emplace_back(stmt->text(0), stored_display_text(stmt->text_view(1))); });
  if (!scan) return fail(scan.error());
  std::vector<std::string> candidates;
  // i + 1 < size guarantees a following row for every user row; zero or one row means no pair.
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const std::string& role = rows[i].first;
    const std::string& text = rows[i].second;
    if (role != "user") continue;
    // rfind(m, 0) == 0 is a prefix test on the display text, with no leading white space skipped.
    bool marked = std::any_of(SCHEDULED_MARKERS.begin(), SCHEDULED_MARKERS.end(),
                              [&](const std::string& m) { return text.rfind(m, 0) == 0; });
    if (!marked) continue;
    const auto& [next_role, next_text] = rows[i + 1];
    // Example: two marked user rows, each followed by a non-empty assistant reply, give two
    // candidates, so full_output stays unset.
    if (next_role == "assistant" && !next_text.empty()) candidates.push_back(next_text);
  }
  // Only an unambiguous pair is shown; otherwise the caller falls back to the stored preview.
  if (candidates.size() == 1) detail.full_output = std::move(candidates.front());
  return std::optional<RunDetail>(std::move(detail));
}

std::map<std::string, std::string> ConversationStore::unfinished_runs(
    const std::string& session_id) noexcept {
  // Never throws: a failed connection or any std::exception gives an empty map, so a history view
  // simply shows no run states.
  try {
    auto conn = connection();
    if (!conn) return {};
    return unfinished_runs(conn->db(), session_id);
  } catch (const std::exception& e) {
    LOG_DEBUG("[ConversationStore] Unfinished runs unavailable: {}", e.what());
    return {};
  }
}

std::map<std::string, std::string> ConversationStore::unfinished_runs(
    sqlite::Database& db, const std::string& session_id) noexcept {
  std::map<std::string, std::string> states;
  try {
    if (!runs_ready()) return states;
    auto stmt = db.prepare(
        "SELECT run_id, status FROM runs WHERE session_id = ? AND status IN ('running', "
        "'failed', 'interrupted')");
    if (!stmt) return states;
    stmt->bind(1, session_id);
    auto scan = stmt->for_each_row([&] {
      std::string id = stmt->text(0);
      // A stored "running" run that is not live in this process is reported as "interrupted", as
      // are "failed" and "interrupted"; the map has the run_states form group_display_turns takes.
      const bool running = stmt->text_view(1) == "running" && is_live_run(id);
      states[std::move(id)] = running ? "running" : "interrupted";
    });
    // A failed scan discards partial results rather than returning a half-filled map.
    if (!scan) return {};
  } catch (const std::exception& e) {
    LOG_DEBUG("[ConversationStore] Unfinished runs unavailable: {}", e.what());
    return {};
  }
  return states;
}

// With include_live false, runs still open in this process are left as they are; true closes every
// stored "running" run.
Result<int64_t> ConversationStore::interrupt_running_runs(bool include_live,
                                                          const std::string& error) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!runs_ready()) return 0;
  sqlite::Database& db = conn->db();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // The select and the updates share one transaction; the UPDATE's status = 'running' condition
  // makes a run that is already closed count 0.
  auto select = db.prepare("SELECT run_id FROM runs WHERE status = 'running'");
  if (!select) return fail(select.error());
  std::vector<std::string> closing;
  auto scan = select->for_each_row([&] {
    std::string id = select->text(0);
    if (include_live || !is_live_run(id)) closing.push_back(std::move(id));
  });
  if (!scan) return fail(scan.error());
  auto update = db.prepare(
      "UPDATE runs SET status = 'interrupted', error = ?, ended_at = ? "
      "WHERE run_id = ? AND status = 'running'");
  if (!update) return fail(update.error());
  const int64_t ended = now();
  int64_t closed = 0;
  for (const std::string& id : closing) {
    update->bind_all(error, ended, id);
    auto changed = update->run();
    if (!changed) return fail(changed.error());
    closed += *changed;
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  // Live ids are dropped only after the commit; `closed` counts rows actually changed, which can
  // be fewer than `closing`.
  for (const std::string& id : closing) live_runs().remove(id);
  return closed;
}

// ---- Artifact index ---------------------------------------------------------------------------

Result<int> ConversationStore::record_artifacts(const std::string& session_id,
                                                const std::vector<ArtifactEntry>& entries) {
  // Without a turn seq, the overload below uses the session's newest visible user message, when
  // there is one.
  return record_artifacts(session_id, entries, std::nullopt);
}

Result<int> ConversationStore::record_artifacts(const std::string& session_id,
                                                const std::vector<ArtifactEntry>& entries,
                                                std::optional<int64_t> turn_seq) {
  // Empty entries or an empty session id answer 0 without touching the file.
  if (entries.empty() || session_id.empty()) return 0;
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!artifacts_ready()) return 0;
  sqlite::Database& db = conn->db();

  if (!turn_seq) {
    // When no seq is given, the newest visible user message's seq is used; when none is found,
    // turn_seq stays unset.
    auto user = newest_user_seq(db, session_id, is_visible_user_content);
    if (!user) return fail(user.error());
    if (*user) turn_seq = **user;
  }

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  const int64_t now = this->now();
  int written = 0;
  // The index keys on agent and path: the newest row for a path is updated in place, and a path
  // not yet recorded is inserted. Recording a path again moves it to the latest session and turn
  // while keeping its created_at.
  auto find = db.prepare(
      "SELECT id FROM artifacts WHERE agent_id = ? AND path = ? "
      "ORDER BY updated_at DESC, id DESC LIMIT 1");
  auto update = db.prepare(
      "UPDATE artifacts SET session_id = ?, turn_seq = ?, kind = ?, size = ?, source = ?, "
      "updated_at = ? WHERE id = ?");
  auto insert = db.prepare(
      "INSERT INTO artifacts (agent_id, session_id, turn_seq, path, kind, size, source, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // All three statements are prepared before any is checked; any failure returns before a row is
  // written.
  if (!find) return fail(find.error());
  if (!update) return fail(update.error());
  if (!insert) return fail(insert.error());
  for (const auto& entry : entries) {
    // Entries with an empty path are skipped and not counted.
    if (entry.path.empty()) continue;
    // Example: a kind of "" is stored as "file".
    const std::string kind = entry.kind.empty() ? "file" : entry.kind;
    const auto size = static_cast<int64_t>(entry.size);
    find->bind_all(agent_id_, entry.path);
    auto row = find->step();
    if (!row) return fail(row.error());
    if (*row) {
      const int64_t id = find->int64(0);
      update->bind_all(session_id, turn_seq, kind, size, entry.source, now, id);
      if (auto r = update->run(); !r) return fail(r.error());
    } else {
      insert->bind_all(agent_id_, session_id, turn_seq, entry.path, kind, size, entry.source, now,
                       now);
      if (auto r = insert->run(); !r) return fail(r.error());
    }
    // Updates and inserts count alike.
    ++written;
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return written;
}

Result<ArtifactPage> ConversationStore::list_artifacts(const ArtifactQuery& query) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!artifacts_ready()) return ArtifactPage{};
  // With no explicit agent list the scope is this store's agent; an explicit empty list gives an
  // empty page.
  const std::vector<std::string> scope =
      query.agent_ids ? *query.agent_ids : std::vector<std::string>{agent_id_};
  if (scope.empty()) return ArtifactPage{};
  // Example: limit 0 becomes 1 and 500 becomes 200; offset -3 becomes 0.
  const int limit = std::clamp(query.limit, 1, kMaxArtifactPage);
  const int offset = std::max(0, query.offset);

  // Fixed fragments and placeholders only; every value is bound below.
  auto placeholders = [](size_t n) {
    std::string out = "(";
    for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out + ")";
  };
  std::string sql =
      "SELECT a.id, a.agent_id, a.session_id, a.turn_seq, a.path, a.kind, a.size, a.source, "
      "a.created_at, a.updated_at, s.title, s.channel_type, s.session_id IS NOT NULL, "
      "a.pinned_at, a.title FROM artifacts a LEFT JOIN sessions s "
      "ON s.agent_id = a.agent_id AND s.session_id = a.session_id WHERE a.agent_id IN " +
      placeholders(scope.size());
  // COALESCE lets rows with a NULL kind match a filter that asks for "file".
  if (!query.kinds.empty())
    sql += " AND COALESCE(a.kind, 'file') IN " + placeholders(query.kinds.size());
  if (!query.path.empty()) sql += " AND a.path = ?";
  if (!query.query.empty()) {
    // The query text is matched as a substring of path or title; it goes through
    // sqlite::escape_like with backslash as the ESCAPE character.
    sql += " AND (a.path LIKE ? ESCAPE '\\' OR a.title LIKE ? ESCAPE '\\')";
  }
  // Pinned rows come first, newest pin first, then the most recently updated; id breaks ties.
  sql +=
      " ORDER BY COALESCE(a.pinned_at, 0) DESC, COALESCE(a.updated_at, 0) DESC, a.id DESC "
      "LIMIT ? OFFSET ?";

  // The SQL text varies with the number of agents and kinds and with which filters are set.
  auto stmt = conn->db().prepare_uncached(sql);
  if (!stmt) return fail(stmt.error());
  int index = 0;
  for (const auto& agent : scope) stmt->bind(++index, agent);
  for (const auto& kind : query.kinds) stmt->bind(++index, kind);
  if (!query.path.empty()) stmt->bind(++index, query.path);
  if (!query.query.empty()) {
    const std::string pattern = "%" + sqlite::escape_like(query.query) + "%";
    stmt->bind(++index, pattern);
    stmt->bind(++index, pattern);
  }
  // One extra row is asked for. Example: with limit 20, 21 rows are fetched, and the 21st only
  // sets has_more.
  stmt->bind(++index, limit + 1);
  stmt->bind(++index, offset);

  ArtifactPage page;
  auto scan = stmt->for_each_row([&] {
    if (static_cast<int>(page.items.size()) == limit) {
      page.has_more = true;
      // Returning false ends the scan once the page is full.
      return false;
    }
    ArtifactRow item;
    item.id = stmt->int64(0);
    item.agent_id = text_or(*stmt, 1, "");
    item.session_id = text_or(*stmt, 2, "");
    item.turn_seq = stmt->optional_int64(3);
    item.path = text_or(*stmt, 4, "");
    item.kind = text_or(*stmt, 5, "file");
    item.size = stmt->is_null(6) ? 0 : stmt->int64(6);
    item.source = text_or(*stmt, 7, "");
    item.created_at = stmt->is_null(8) ? 0 : stmt->int64(8);
    item.updated_at = stmt->is_null(9) ? 0 : stmt->int64(9);
    // Column 12 is 1 when the LEFT JOIN found the session; otherwise the session title and channel
    // stay "".
    item.session_exists = stmt->int64(12) != 0;
    if (item.session_exists) {
      item.session_title = text_or(*stmt, 10, "");
      item.session_channel = text_or(*stmt, 11, "");
    }
    // 0 means unpinned, the value set_artifact_pinned stores on unpin.
    item.pinned_at = stmt->is_null(13) ? 0 : stmt->int64(13);
    item.title = text_or(*stmt, 14, "");
    page.items.push_back(std::move(item));
    return true;
  });
  if (!scan) return fail(scan.error());
  return page;
}

Result<bool> ConversationStore::set_artifact_title(int64_t artifact_id, const std::string& title) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!artifacts_ready()) return false;
  auto stmt = conn->db().prepare("UPDATE artifacts SET title = ? WHERE id = ? AND agent_id = ?");
  if (!stmt) return fail(stmt.error());
  // The title is stored with surrounding white space stripped; the agent_id_ condition limits the
  // change to this store's agent.
  stmt->bind_all(strip_whitespace(title), artifact_id, agent_id_);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

Result<std::optional<int64_t>> ConversationStore::set_artifact_pinned(int64_t artifact_id,
                                                                      bool pinned) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!artifacts_ready()) return std::optional<int64_t>();
  // Pinning stores the current time as the pin time; unpinning stores 0.
  const int64_t value = pinned ? now() : 0;
  auto stmt =
      conn->db().prepare("UPDATE artifacts SET pinned_at = ? WHERE id = ? AND agent_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(value, artifact_id, agent_id_);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  // The stored value is returned when a row changed; none when this agent has no artifact with
  // that id.
  return *changed > 0 ? std::optional<int64_t>(value) : std::nullopt;
}

Result<bool> ConversationStore::delete_artifact(int64_t artifact_id) {
  auto conn = connection();
  if (!conn) return fail(conn.error());
  if (!artifacts_ready()) return false;
  // Scoped to this store's agent: another agent's artifact with the same id is not deleted, and
  // the answer is false.
  auto stmt = conn->db().prepare("DELETE FROM artifacts WHERE id = ? AND agent_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(artifact_id, agent_id_);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

}  // namespace kiv
