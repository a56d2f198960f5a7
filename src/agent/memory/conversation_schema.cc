/*
 * Renders the current layout of the conversation tables and their indexes as fixed statement text,
 * and applies it to a database in separate transactions, with the column upgrades and the legacy
 * runs set-aside of conversation_migration run between them. Each table renderer takes a name, so
 * a rebuild can create the same layout under another name; ensure_schema uses the defaults. The
 * order of steps matters: the conversation tables come first, then their missing columns, then the
 * indexes that name those columns, then `runs` once an older `runs` has been moved aside, then
 * `artifacts`. Only a failure on the conversation tables fails the call; the other parts report
 * through the SchemaState flags.
 */
#include "agent/memory/conversation_schema.h"

#include <fmt/format.h>

#include "agent/memory/conversation_migration.h"
#include "common/log.h"

namespace kiv::conversation_schema {

// The key (agent_id, session_id) lets several agents keep a conversation with the same id. An
// empty agent_id, the column default, is the id the store gives the default agent.
std::string sessions_table_sql(std::string_view name) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    agent_id          TEXT NOT NULL DEFAULT '',\n"
      "    session_id        TEXT NOT NULL,\n"
      "    channel_type      TEXT NOT NULL DEFAULT '',\n"
      "    title             TEXT NOT NULL DEFAULT '',\n"
      "    context_start_seq INTEGER NOT NULL DEFAULT 0,\n"
      "    created_at        INTEGER NOT NULL,\n"
      "    last_active       INTEGER NOT NULL,\n"
      "    msg_count         INTEGER NOT NULL DEFAULT 0,\n"
      "    pinned            INTEGER NOT NULL DEFAULT 0,\n"
      "    context_usage     TEXT NOT NULL DEFAULT '',\n"
      "    PRIMARY KEY (agent_id, session_id)\n"
      ")",
      sqlite::quote_identifier(name));
}

// seq orders the messages of one conversation and is unique within it. The autoincrement id is
// separate, so SQLite never hands a deleted row's id to a new row.
std::string messages_table_sql(std::string_view name) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    agent_id   TEXT NOT NULL DEFAULT '',\n"
      "    session_id TEXT NOT NULL,\n"
      "    seq        INTEGER NOT NULL,\n"
      "    role       TEXT NOT NULL,\n"
      "    content    TEXT NOT NULL,\n"
      "    created_at INTEGER NOT NULL,\n"
      "    extras     TEXT NOT NULL DEFAULT '',\n"
      "    run_id     TEXT NOT NULL DEFAULT '',\n"
      "    UNIQUE (agent_id, session_id, seq)\n"
      ")",
      sqlite::quote_identifier(name));
}

// ended_at is the one nullable column, because a run that is still in progress has no end, and
// status starts as 'running'. task_source is the column whose absence marks an earlier layout for
// retire_legacy_runs_table.
std::string runs_table_sql(std::string_view name) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    run_id        TEXT PRIMARY KEY,\n"
      "    agent_id      TEXT NOT NULL DEFAULT '',\n"
      "    user_id       TEXT NOT NULL DEFAULT '',\n"
      "    session_id    TEXT NOT NULL DEFAULT '',\n"
      "    parent_run_id TEXT NOT NULL DEFAULT '',\n"
      "    task_id       TEXT NOT NULL DEFAULT '',\n"
      "    task_source   TEXT NOT NULL DEFAULT '',\n"
      "    status        TEXT NOT NULL DEFAULT 'running',\n"
      "    started_at    INTEGER NOT NULL,\n"
      "    ended_at      INTEGER,\n"
      "    error         TEXT NOT NULL DEFAULT '',\n"
      "    extras        TEXT NOT NULL DEFAULT ''\n"
      ")",
      sqlite::quote_identifier(name));
}

// Unlike the other tables, these columns have defaults but no NOT NULL. extras, pinned_at and
// title are the later columns that add_missing_artifact_columns adds to older files.
std::string artifacts_table_sql(std::string_view name) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    agent_id   TEXT DEFAULT '',\n"
      "    session_id TEXT DEFAULT '',\n"
      "    turn_seq   INTEGER,\n"
      "    path       TEXT DEFAULT '',\n"
      "    kind       TEXT DEFAULT 'file',\n"
      "    size       INTEGER DEFAULT 0,\n"
      "    source     TEXT DEFAULT '',\n"
      "    created_at INTEGER DEFAULT 0,\n"
      "    updated_at INTEGER DEFAULT 0,\n"
      "    extras     TEXT DEFAULT '',\n"
      "    pinned_at  INTEGER DEFAULT 0,\n"
      "    title      TEXT DEFAULT ''\n"
      ")",
      sqlite::quote_identifier(name));
}

// Several statements joined in one string, which ensure_schema hands to db.exec whole. They index
// agent_id, so they must run after add_missing_conversation_columns.
std::string_view conversation_indexes_sql() {
  return "CREATE INDEX IF NOT EXISTS idx_messages_session ON messages (agent_id, session_id, seq);"
         "CREATE INDEX IF NOT EXISTS idx_sessions_last_active ON sessions (agent_id, last_active)";
}

// idx_runs_task names task_source, so these indexes can only be built on the current `runs`
// layout. That is why they share a transaction with the table creation.
std::string_view runs_indexes_sql() {
  return "CREATE INDEX IF NOT EXISTS idx_runs_session ON runs (session_id, started_at);"
         "CREATE INDEX IF NOT EXISTS idx_runs_parent ON runs (parent_run_id);"
         "CREATE INDEX IF NOT EXISTS idx_runs_task ON runs (task_source, task_id)";
}

std::string_view artifacts_indexes_sql() {
  return "CREATE INDEX IF NOT EXISTS idx_artifacts_recent ON artifacts (agent_id, updated_at);"
         "CREATE INDEX IF NOT EXISTS idx_artifacts_updated ON artifacts (updated_at);"
         "CREATE INDEX IF NOT EXISTS idx_artifacts_path ON artifacts (agent_id, path)";
}

namespace {

// Runs `statements` in one transaction; nothing of them stays when one fails.
Result<void> run_in_transaction(sqlite::Database& db, const std::string& statements) {
  // When the transaction cannot begin, none of the statements runs.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto r = db.exec(statements); !r) return r;
  return tx->commit();
}

}  // namespace

Result<SchemaState> ensure_schema(sqlite::Database& db, int64_t now) {
  SchemaState state;
  // Both CREATE statements share one transaction. Failing here fails the whole set-up, because
  // nothing else in the store works without these two tables.
  auto conversations = run_in_transaction(db, sessions_table_sql() + ";" + messages_table_sql());
  if (!conversations) return fail(conversations.error());
  // An older file gets its missing columns before the indexes that name them.
  conversation_migration::add_missing_conversation_columns(db);
  // A failure to create the indexes is only logged, because queries still work without them.
  if (auto indexes = run_in_transaction(db, std::string(conversation_indexes_sql())); !indexes) {
    LOG_WARNING("[ConversationStore] Index creation failed: {}", indexes.error().message);
  }
  // This must come before the runs creation below: CREATE TABLE IF NOT EXISTS would otherwise keep
  // an older `runs`, and the task_source index would then fail.
  conversation_migration::retire_legacy_runs_table(db, now);

  auto runs = run_in_transaction(db, runs_table_sql() + ";" + std::string(runs_indexes_sql()));
  // runs_ready reflects only this one transaction: the table and its three indexes.
  state.runs_ready = runs.has_value();
  if (!runs) {
    LOG_WARNING(
        "[ConversationStore] Run tracking unavailable ({}); conversation history is unaffected",
        runs.error().message);
  }

  // The table, its column upgrade and its indexes commit together or not at all, so a failed
  // upgrade leaves no half-built index.
  auto artifacts = [&]() -> Result<void> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    if (auto r = db.exec(artifacts_table_sql()); !r) return r;
    if (auto r = conversation_migration::add_missing_artifact_columns(db); !r) return r;
    if (auto r = db.exec(artifacts_indexes_sql()); !r) return r;
    return tx->commit();
  }();
  state.artifacts_ready = artifacts.has_value();
  if (!artifacts) {
    LOG_WARNING(
        "[ConversationStore] Artifact index unavailable ({}); conversation history is unaffected",
        artifacts.error().message);
  }
  // A state with both flags false still means conversations and messages are usable.
  return state;
}

}  // namespace kiv::conversation_schema
