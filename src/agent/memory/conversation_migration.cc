/*
 * Upgrades the conversation database schema and merges each non-default agent's own conversation
 * file into the shared store. add_missing_conversation_columns and add_missing_artifact_columns
 * add absent columns with ALTER TABLE. retire_legacy_runs_table moves a runs table of the old
 * layout aside, and ensure_composite_keys rebuilds sessions and messages keyed by (agent_id,
 * session_id). migrate_conversations_to_global runs the key rebuild under the store lock, resets
 * the store's schema state, then runs the merge either on the calling thread or on a single
 * background thread. Each agent's merge attaches its file, copies rows with INSERT OR IGNORE in
 * one transaction, tries to rename the source tables, and writes a marker row so later starts skip
 * that agent.
 */
#include "agent/memory/conversation_migration.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/conversation_schema.h"
#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/no_destructor.h"
#include "common/paths.h"

namespace kiv {

namespace conversation_migration {

namespace {

// Column upgrades in the order they are applied. The declarations are fixed text.
struct ColumnUpgrade {
  const char* table;
  const char* column;
  const char* declaration;
  const char* label;  // the name the log lines use
  bool qualified;     // whether the success line names the table
};

// Applied top to bottom against column sets read once per call. The empty label of the first entry
// drops the parenthesised name from its failure line.
constexpr ColumnUpgrade kColumnUpgrades[] = {
    {"sessions", "channel_type", "TEXT NOT NULL DEFAULT ''", "", false},
    {"sessions", "title", "TEXT NOT NULL DEFAULT ''", "title", false},
    {"sessions", "context_start_seq", "INTEGER NOT NULL DEFAULT 0", "context_start_seq", false},
    {"sessions", "pinned", "INTEGER NOT NULL DEFAULT 0", "pinned", false},
    {"sessions", "context_usage", "TEXT NOT NULL DEFAULT ''", "context_usage", false},
    {"messages", "extras", "TEXT NOT NULL DEFAULT ''", "extras", true},
    {"messages", "run_id", "TEXT NOT NULL DEFAULT ''", "run_id", true},
    {"sessions", "agent_id", "TEXT NOT NULL DEFAULT ''", "sessions.agent_id", true},
    {"messages", "agent_id", "TEXT NOT NULL DEFAULT ''", "messages.agent_id", true},
};

// Unlike kColumnUpgrades these declarations carry no NOT NULL; add_missing_artifact_columns adds
// them in this order.
constexpr std::pair<const char*, const char*> kArtifactColumns[] = {
    {"extras", "TEXT DEFAULT ''"},
    {"pinned_at", "INTEGER DEFAULT 0"},
    {"title", "TEXT DEFAULT ''"},
};

// A failed read passes its error on instead of returning an empty set, so callers never mistake an
// unreadable table for one with no columns.
Result<std::set<std::string>> column_names(sqlite::Database& db, std::string_view table) {
  auto columns = db.table_columns(table);
  if (!columns) return fail(columns.error());
  std::set<std::string> names;
  for (const auto& column : *columns) names.insert(column.name);
  return names;
}

// Both names go through quote_identifier, but the declaration is appended verbatim, so it must be
// fixed text as in the tables above.
std::string add_column_sql(std::string_view table, std::string_view column,
                           std::string_view declaration) {
  return "ALTER TABLE " + sqlite::quote_identifier(table) + " ADD COLUMN " +
         sqlite::quote_identifier(column) + " " + std::string(declaration);
}

// The columns of the unique indexes of a table, each as a set.
Result<std::vector<std::set<std::string>>> unique_index_columns(sqlite::Database& db,
                                                                std::string_view table) {
  auto list = db.prepare("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1");
  if (!list) return fail(list.error());
  list->bind(1, table);
  std::vector<std::string> names;
  auto scan = list->for_each_row([&] { names.push_back(list->text(0)); });
  if (!scan) return fail(scan.error());
  std::vector<std::set<std::string>> indexes;
  for (const auto& name : names) {
    auto info = db.prepare("SELECT name FROM pragma_index_info(?)");
    if (!info) return fail(info.error());
    info->bind(1, name);
    std::set<std::string> columns;
    auto scan = info->for_each_row([&] { columns.insert(info->text(0)); });
    if (!scan) return fail(scan.error());
    // Stored as a set, so column order is lost: an index on (seq, session_id, agent_id) compares
    // equal to one on (agent_id, session_id, seq).
    indexes.push_back(std::move(columns));
  }
  return indexes;
}

}  // namespace

// Both column sets are read before any ALTER; if either read fails nothing changes and one warning
// is logged. Each upgrade stands alone: a failed ALTER is logged and the loop moves on.
void add_missing_conversation_columns(sqlite::Database& db) {
  auto sessions = column_names(db, "sessions");
  auto messages = column_names(db, "messages");
  if (!sessions || !messages) {
    LOG_WARNING("[ConversationStore] Migration failed: {}",
                (!sessions ? sessions.error() : messages.error()).message);
    return;
  }
  for (const auto& upgrade : kColumnUpgrades) {
    // Any table other than "sessions" selects the messages set; kColumnUpgrades only names these
    // two.
    auto& present = std::string_view(upgrade.table) == "sessions" ? *sessions : *messages;
    if (present.count(upgrade.column)) continue;
    auto added = db.exec(add_column_sql(upgrade.table, upgrade.column, upgrade.declaration));
    const std::string label = *upgrade.label ? fmt::format(" ({})", upgrade.label) : "";
    if (!added) {
      LOG_WARNING("[ConversationStore] Migration{} failed: {}", label, added.error().message);
      continue;
    }
    // Keeps the cached set in step with the table after a successful ALTER.
    present.insert(upgrade.column);
    // A qualified entry logs e.g. "added messages.extras column"; otherwise "added pinned column".
    if (upgrade.qualified) {
      LOG_INFO("[ConversationStore] Migrated: added {}.{} column", upgrade.table, upgrade.column);
    } else {
      LOG_INFO("[ConversationStore] Migrated: added {} column", upgrade.column);
    }
  }
}

// The lambda yields an empty string when there is nothing to do (no runs table, or one that
// already has task_source) and the backup name after a rename. If runs_legacy_backup is taken and
// now is 42, the table becomes runs_legacy_backup_42. Errors are only logged; nothing is returned.
void retire_legacy_runs_table(sqlite::Database& db, int64_t now) {
  auto retire = [&]() -> Result<std::string> {
    auto is_table = db.has_table("runs");
    if (!is_table) return fail(is_table.error());
    if (!*is_table) return std::string();
    auto columns = column_names(db, "runs");
    if (!columns) return fail(columns.error());
    if (columns->count("task_source")) return std::string();
    std::string backup = "runs_legacy_backup";
    auto taken = db.has_table(backup);
    if (!taken) return fail(taken.error());
    if (*taken) backup += "_" + std::to_string(now);

    // Index drops and the rename share one transaction; any early return leaves it uncommitted.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    std::vector<std::string> indexes;
    {
      // Names starting with "sqlite_" are SQLite's automatic indexes, which DROP INDEX cannot
      // remove. The others are dropped because indexes keep their names when a table is renamed,
      // so the names would otherwise stay taken.
      auto stmt = db.prepare(
          "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'runs' "
          "AND substr(name, 1, 7) <> 'sqlite_'");
      if (!stmt) return fail(stmt.error());
      auto scan = stmt->for_each_row([&] { indexes.push_back(stmt->text(0)); });
      if (!scan) return fail(scan.error());
    }
    for (const auto& index : indexes) {
      if (auto r = db.exec("DROP INDEX IF EXISTS " + sqlite::quote_identifier(index)); !r) {
        return fail(r.error());
      }
    }
    if (auto r = db.exec("ALTER TABLE runs RENAME TO " + sqlite::quote_identifier(backup)); !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return backup;
  };
  auto backup = retire();
  if (!backup) {
    LOG_WARNING("[ConversationStore] Could not retire legacy runs table: {}",
                backup.error().message);
  } else if (!backup->empty()) {
    LOG_WARNING(
        "[ConversationStore] Renamed a legacy runs table to {}; its rows are preserved there",
        *backup);
  }
}

// Unlike the conversation upgrade, the first failed ALTER stops the loop and returns its error;
// columns added before it stay.
Result<void> add_missing_artifact_columns(sqlite::Database& db) {
  auto present = column_names(db, "artifacts");
  if (!present) return fail(present.error());
  for (const auto& [column, declaration] : kArtifactColumns) {
    if (present->count(column)) continue;
    if (auto r = db.exec(add_column_sql("artifacts", column, declaration)); !r) return r;
  }
  return {};
}

// Key columns are compared in the order table_columns lists them. A key on session_id alone yields
// {"session_id"} and returns false without reading the messages indexes.
Result<bool> has_composite_keys(sqlite::Database& db) {
  auto columns = db.table_columns("sessions");
  if (!columns) return fail(columns.error());
  std::vector<std::string> key;
  for (const auto& column : *columns) {
    if (column.primary_key_position > 0) key.push_back(column.name);
  }
  if (key != std::vector<std::string>{"agent_id", "session_id"}) return false;
  auto unique = unique_index_columns(db, "messages");
  if (!unique) return fail(unique.error());
  const std::set<std::string> wanted{"agent_id", "session_id", "seq"};
  // True when some unique index on messages covers exactly these three columns, in any order.
  return std::find(unique->begin(), unique->end(), wanted) != unique->end();
}

// Returns false when the keys are already composite and true after a rebuild. The whole rebuild is
// one exec inside one transaction, so a failing statement returns before the commit.
Result<bool> ensure_composite_keys(sqlite::Database& db) {
  auto current = has_composite_keys(db);
  if (!current) return fail(current.error());
  if (*current) return false;
  LOG_INFO(
      "[ConversationStore] Rebuilding sessions/messages under composite (agent_id, session_id) "
      "keys for multi-Agent merge");
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // Old indexes are dropped before conversation_indexes_sql recreates them. Each INSERT names its
  // columns, so the old tables must already have them all (agent_id, pinned, extras, run_id and so
  // on), or the SELECT fails.
  const std::string sql =
      "DROP INDEX IF EXISTS idx_messages_session;"
      "DROP INDEX IF EXISTS idx_sessions_last_active;"
      "DROP TABLE IF EXISTS sessions_new;" +
      conversation_schema::sessions_table_sql("sessions_new") +
      ";INSERT INTO sessions_new (agent_id, session_id, channel_type, title, context_start_seq, "
      "created_at, last_active, msg_count, pinned, context_usage) "
      "SELECT agent_id, session_id, channel_type, title, context_start_seq, created_at, "
      "last_active, msg_count, pinned, context_usage FROM sessions;"
      "DROP TABLE sessions;"
      "ALTER TABLE sessions_new RENAME TO sessions;"
      "DROP TABLE IF EXISTS messages_new;" +
      conversation_schema::messages_table_sql("messages_new") +
      ";INSERT INTO messages_new (id, agent_id, session_id, seq, role, content, created_at, "
      "extras, run_id) "
      "SELECT id, agent_id, session_id, seq, role, content, created_at, extras, run_id "
      "FROM messages;"
      "DROP TABLE messages;"
      "ALTER TABLE messages_new RENAME TO messages;" +
      std::string(conversation_schema::conversation_indexes_sql());
  if (auto r = db.exec(sql); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return true;
}

// For agent id "helper" the key is "merged_agent:helper".
std::string merge_marker_key(std::string_view agent_id) {
  return "merged_agent:" + std::string(agent_id);
}

// Relative to a workspace root; own_file_of joins the two.
const std::filesystem::path& index_db_relative() {
  static const NoDestructor<std::filesystem::path> path(std::filesystem::path("memory") /
                                                        "long-term" / "index.db");
  return *path;
}

}  // namespace conversation_migration

namespace {

namespace cm = conversation_migration;
namespace fs = std::filesystem;

// Whole seconds of wall time, used for rename suffixes and the marker's done_at.
int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             system_clock().wall_now().time_since_epoch())
      .count();
}

// A workspace's conversation file: "~" expanded, absolute, links resolved. None when the path
// cannot be formed.
std::optional<fs::path> own_file_of(const fs::path& workspace) {
  // "~/a" is expanded, made absolute, joined with memory/long-term/index.db, then resolved.
  // weakly_canonical does not require the file to exist, and resolving links lets the comparison
  // with the shared path in merge_other_agents match through a symlink.
  if (workspace.empty()) return std::nullopt;
  std::error_code ec;
  auto absolute = fs::absolute(fs::path(expand_path(workspace.string())), ec);
  if (ec) return std::nullopt;
  auto canonical = fs::weakly_canonical(absolute / cm::index_db_relative(), ec);
  if (ec) return std::nullopt;
  return canonical;
}

// create = false keeps a missing source from being created; the busy timeout lets the open wait up
// to 10 seconds for a file another connection holds.
sqlite::OpenOptions source_open_options() {
  sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::seconds(10);
  options.wal = false;  // leave the source file's journal mode as it is
  options.create = false;
  return options;
}

// key is the primary key, so each marker has one row; write_marker's INSERT OR REPLACE overwrites
// it.
Result<void> ensure_meta_table(sqlite::Database& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS _migration_meta (key TEXT PRIMARY KEY, "
      "value TEXT NOT NULL DEFAULT '', done_at INTEGER NOT NULL DEFAULT 0)");
}

// Whether the marker is there; a marker table that cannot be read counts as "not merged".
bool has_marker(sqlite::Database& db, const std::string& key) {
  // Every failure path returns false, so the merge is retried; INSERT OR IGNORE in copy_agent
  // keeps a retry from duplicating keyed rows.
  if (!ensure_meta_table(db)) return false;
  auto stmt = db.prepare("SELECT 1 FROM _migration_meta WHERE key = ?");
  if (!stmt) return false;
  stmt->bind(1, key);
  auto row = stmt->step();
  // True only when the step succeeded and produced a row.
  return row && *row;
}

Result<void> write_marker(sqlite::Database& db, const std::string& key, const std::string& value,
                          int64_t now) {
  if (auto r = ensure_meta_table(db); !r) return r;
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto stmt =
      db.prepare("INSERT OR REPLACE INTO _migration_meta (key, value, done_at) VALUES (?, ?, ?)");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(key, value, now);
  if (auto r = stmt->run(); !r) return fail(r.error());
  return tx->commit();
}

// Detaches the source schema when the copy is over, whatever happened.
class AttachedSource {
 public:
  explicit AttachedSource(sqlite::Database& db) : db_(db) {}
  ~AttachedSource() {
    // Only detaches after a successful attach; errors are logged because a destructor cannot
    // return them.
    if (!attached_) return;
    if (auto r = db_.exec("DETACH DATABASE src"); !r) {
      LOG_WARNING("[ConvMigrate] could not detach a source file: {}", r.error().message);
    }
  }
  AttachedSource(const AttachedSource&) = delete;
  AttachedSource& operator=(const AttachedSource&) = delete;

  Result<void> attach(const fs::path& path) {
    // The path is bound as a parameter rather than spliced into SQL. The alias is always "src", so
    // each connection holds one source at a time.
    auto stmt = db_.prepare_uncached("ATTACH DATABASE ? AS src");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, path.string());
    if (auto r = stmt->run(); !r) return fail(r.error());
    attached_ = true;
    return {};
  }

 private:
  sqlite::Database& db_;
  bool attached_ = false;
};

Result<std::set<std::string>> source_columns(sqlite::Database& db, std::string_view table) {
  auto stmt = db.prepare_uncached("SELECT name FROM pragma_table_info(?, 'src')");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, table);
  std::set<std::string> names;
  auto scan = stmt->for_each_row([&] { names.insert(stmt->text(0)); });
  if (!scan) return fail(scan.error());
  return names;
}

// A source column, or a fixed fallback when the source has no such column. Both are fixed text.
std::string column_or(const std::set<std::string>& present, const std::string& column,
                      const std::string& fallback) {
  // If "title" is present this gives "COALESCE(title, '')", else just "''". The column name is
  // spliced unquoted.
  return present.count(column) ? "COALESCE(" + column + ", " + fallback + ")" : fallback;
}

// Every ?1 in the statement receives the same agent id.
Result<void> run_with_agent(sqlite::Database& db, const std::string& sql,
                            const std::string& agent_id) {
  auto stmt = db.prepare_uncached(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, agent_id);
  if (auto r = stmt->run(); !r) return fail(r.error());
  return {};
}

// Copies one agent's sessions, messages and runs from `source` into the shared file under
// `agent_id`, skipping rows whose keys exist. One transaction; the source is not changed.
Result<void> copy_agent(sqlite::Database& db, const std::string& agent_id, const fs::path& source) {
  // The source is attached and its table list read before the transaction begins.
  AttachedSource attached(db);
  if (auto r = attached.attach(source); !r) return r;
  std::set<std::string> tables;
  {
    auto stmt = db.prepare_uncached("SELECT name FROM src.sqlite_master WHERE type = 'table'");
    if (!stmt) return fail(stmt.error());
    auto scan = stmt->for_each_row([&] { tables.insert(stmt->text(0)); });
    if (!scan) return fail(scan.error());
  }
  // Declared after `attached`: rolled back (when not committed) before the source is detached.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // Each table is copied only when the source has it; a missing table is skipped without error.
  if (tables.count("sessions")) {
    auto cols = source_columns(db, "sessions");
    if (!cols) return fail(cols.error());
    // Rows whose (agent_id, session_id) already exists in main are kept as they are; source rows
    // with a null session_id are dropped.
    const std::string sql =
        "INSERT OR IGNORE INTO main.sessions (agent_id, session_id, channel_type, title, "
        "context_start_seq, created_at, last_active, msg_count, pinned, context_usage) "
        "SELECT ?1, session_id, " +
        column_or(*cols, "channel_type", "''") + ", " + column_or(*cols, "title", "''") + ", " +
        column_or(*cols, "context_start_seq", "0") +
        ", COALESCE(created_at, 0), COALESCE(last_active, 0), COALESCE(msg_count, 0), " +
        column_or(*cols, "pinned", "0") + ", " + column_or(*cols, "context_usage", "''") +
        " FROM src.sessions WHERE session_id IS NOT NULL";
    if (auto r = run_with_agent(db, sql, agent_id); !r) return r;
  }
  if (tables.count("messages")) {
    auto cols = source_columns(db, "messages");
    if (!cols) return fail(cols.error());
    // id is not in the column list. ORDER BY inserts each session's messages in seq order.
    const std::string sql =
        "INSERT OR IGNORE INTO main.messages (agent_id, session_id, seq, role, content, "
        "created_at, extras, run_id) "
        "SELECT ?1, session_id, seq, COALESCE(role, ''), COALESCE(content, ''), "
        "COALESCE(created_at, 0), " +
        column_or(*cols, "extras", "''") + ", " + column_or(*cols, "run_id", "''") +
        " FROM src.messages WHERE session_id IS NOT NULL AND seq IS NOT NULL "
        "ORDER BY session_id, seq";
    if (auto r = run_with_agent(db, sql, agent_id); !r) return r;
  }
  if (tables.count("runs")) {
    // A runs table of another layout fails here, so the agent is tried again next time.
    const std::string sql =
        "INSERT OR IGNORE INTO main.runs (run_id, agent_id, user_id, session_id, parent_run_id, "
        "task_id, task_source, status, started_at, ended_at, error, extras) "
        "SELECT run_id, CASE WHEN agent_id IS NULL OR agent_id = '' THEN ?1 ELSE agent_id END, "
        "user_id, session_id, parent_run_id, task_id, task_source, status, started_at, ended_at, "
        "COALESCE(error, ''), COALESCE(extras, '') FROM src.runs";
    if (auto r = run_with_agent(db, sql, agent_id); !r) return r;
  }
  // Commits only after all present tables copied; any earlier return leaves the whole copy
  // uncommitted.
  return tx->commit();
}

// Renames the source's conversation tables to "<name>_migrated_<now>", so they can never be
// imported twice.
Result<void> archive_source(const fs::path& source, int64_t now) {
  // Opens the source file directly; copy_agent has returned by now, so its ATTACH is gone. All
  // renames share one transaction: with now = 42, sessions becomes sessions_migrated_42.
  auto db = sqlite::Database::open(source, source_open_options());
  if (!db) return fail(db.error());
  auto tx = sqlite::Transaction::begin(**db);
  if (!tx) return fail(tx.error());
  for (const char* table : {"sessions", "messages", "runs"}) {
    auto present = (*db)->has_table(table);
    if (!present) return fail(present.error());
    // A source lacking some of the three tables still has the others renamed.
    if (!*present) continue;
    const std::string archived = std::string(table) + "_migrated_" + std::to_string(now);
    if (auto r = (*db)->exec("ALTER TABLE " + sqlite::quote_identifier(table) + " RENAME TO " +
                             sqlite::quote_identifier(archived));
        !r) {
      return r;
    }
  }
  return tx->commit();
}

void merge_agent(ConversationStore& store, const std::string& agent_id, const fs::path& source) {
  // The default agent's operations wait while its history grows by another agent's.
  auto lock = store.lock();
  auto db = store.open_connection();
  if (!db) {
    LOG_WARNING(
        "[ConvMigrate] merge for agent '{}' failed ({}); source left intact, will retry next "
        "start",
        agent_id, db.error().message);
    return;
  }
  const std::string key = cm::merge_marker_key(agent_id);
  // Checked under the store lock, just before any copy.
  if (has_marker(**db, key)) return;
  const int64_t now = unix_seconds_now();
  auto done = [&]() -> Result<void> {
    if (auto r = copy_agent(**db, agent_id, source); !r) return r;
    // An archive failure is only logged: the marker is still written, and the marker alone keeps
    // the agent from being merged again.
    if (auto r = archive_source(source, now); !r) {
      LOG_WARNING("[ConvMigrate] could not archive source tables in {}: {}", source.string(),
                  r.error().message);
    }
    // The value records the source path. If this write fails after the copy committed, the next
    // start copies again and INSERT OR IGNORE skips the keys already present.
    return write_marker(**db, key, source.string(), now);
  }();
  if (!done) {
    LOG_WARNING(
        "[ConvMigrate] merge for agent '{}' failed ({}); source left intact, will retry next "
        "start",
        agent_id, done.error().message);
    return;
  }
  LOG_INFO("[ConvMigrate] merged conversations for agent '{}' from {}", agent_id, source.string());
}

// Level 2: every other agent's own file into the shared one.
void merge_other_agents(const std::stop_token& stop) {
  // No registry means no agents to merge, so the merge ends without a log line.
  auto registry = get_agent_registry();
  if (!registry) return;
  auto store = get_conversation_store();
  const fs::path shared = store->db_path();
  {
    auto lock = store->lock();
    auto db = store->open_connection();
    // Merging needs composite keys first: under session_id-only keys, INSERT OR IGNORE would drop
    // another agent's session that shares an id.
    Result<bool> composite = db ? cm::has_composite_keys(**db) : Result<bool>(fail(db.error()));
    if (!composite || !*composite) {
      LOG_WARNING(
          "[ConvMigrate] merge of per-agent conversations skipped: {} does not key "
          "conversations by agent yet ({}); will retry next start",
          shared.string(), composite ? "single-column keys" : composite.error().message);
      return;
    }
  }
  const std::string default_id = (*registry)->default_agent_id();
  // Disabled agents are merged too; stop is checked between agents only, so an agent in progress
  // always finishes.
  for (const auto& profile : (*registry)->list(/*include_disabled=*/true)) {
    if (stop.stop_requested()) return;
    if (profile.id == default_id) continue;
    auto source = own_file_of(profile.workspace);
    // A workspace resolving to the shared file is skipped, so the shared file is never attached to
    // itself.
    if (!source || *source == shared) continue;
    std::error_code ec;
    if (!fs::exists(*source, ec)) continue;
    merge_agent(*store, profile.id, *source);
  }
}

// Catches everything so an exception cannot leave the noexcept thread body, which would call
// std::terminate.
void merge_other_agents_noexcept(const std::stop_token& stop) noexcept {
  try {
    merge_other_agents(stop);
  } catch (const std::exception& e) {
    LOG_WARNING("[ConvMigrate] merge stopped: {}", e.what());
  } catch (...) {
    LOG_WARNING("[ConvMigrate] merge stopped");
  }
}

// The background merge. One at a time: a new start stops and joins the previous one first (it
// resumes where the earlier one stopped, agent by agent).
class MergeRunner {
 public:
  // start_mu_ serialises concurrent starts. The old thread is joined before running_ is set, so
  // its final running_ = false cannot overwrite the new true.
  void start() EXCLUDES(start_mu_, mu_) {
    MutexLock start_lock(start_mu_);
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    {
      MutexLock lock(mu_);
      running_ = true;
    }
    thread_ = std::jthread([this](std::stop_token stop) noexcept {
      pthread_setname_np(pthread_self(), "conv-merge");
      merge_other_agents_noexcept(stop);
      {
        MutexLock lock(mu_);
        running_ = false;
      }
      // Notified after mu_ is released; waiters recheck running_ through the predicate.
      done_.notify_all();
    });
  }

  bool wait(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // True when no merge is running within the timeout, including immediately when none was ever
    // started, since running_ starts false.
    return done_.wait_for(lock, timeout, [this]() REQUIRES(mu_) { return !running_; });
  }

 private:
  Mutex start_mu_;
  Mutex mu_;
  CondVar done_;
  bool running_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last member: joined before the others go
};

MergeRunner& merge_runner() {
  // Function-local static, built on first use.
  static MergeRunner runner;
  return runner;
}

}  // namespace

// Succeeds without doing anything when the registry is unavailable or lists at most one agent.
// Exceptions are turned into kInternal errors so none leave this noexcept function.
Result<void> migrate_conversations_to_global(bool kickoff_async) noexcept {
  try {
    auto registry = get_agent_registry();
    if (!registry) {
      LOG_DEBUG("[ConvMigrate] registry unavailable, skipping: {}", registry.error().message);
      return {};
    }
    // Creating the handle sets the schema up, column upgrades included.
    auto store = get_conversation_store();
    if (!store) return fail(ErrorCode::kInternal, "no conversation store");
    if ((*registry)->list(/*include_disabled=*/true).size() <= 1) return {};
    {
      auto lock = store->lock();
      auto db = store->open_connection();
      // A failed rebuild is only logged; merge_other_agents checks the keys itself and skips the
      // merge if they are not composite.
      Result<bool> rebuilt = db ? cm::ensure_composite_keys(**db) : Result<bool>(fail(db.error()));
      if (!rebuilt) {
        LOG_WARNING("[ConvMigrate] composite-key upgrade failed: {}", rebuilt.error().message);
      }
      // The next operation of every handle sets the schema up again over the new layout.
      store->forget_schema_identity();
    }
    // Runs after the lock scope ends, before any merge starts.
    clear_conversation_store_cache();
    if (kickoff_async) {
      merge_runner().start();
    } else {
      // A default-constructed stop_token never reports a stop, so the synchronous merge walks
      // every agent.
      merge_other_agents_noexcept(std::stop_token());
    }
    return {};
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  } catch (...) {
    return fail(ErrorCode::kInternal, "conversation migration failed");
  }
}

// Returns what MergeRunner::wait reports: whether no merge is running before the timeout.
bool wait_for_conversation_merge_for_test(std::chrono::milliseconds timeout) {
  return merge_runner().wait(timeout);
}

}  // namespace kiv
