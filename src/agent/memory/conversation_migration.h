// Upgrades of older conversation-store files and the start-up merge of per-agent files into the
// shared one.
//
// Older files lack columns of the current tables, key conversations by conversation id alone, or
// hold a `runs` table of an earlier feature; and before all agents shared the default agent's file
// every agent kept its conversations in its own workspace's memory/long-term/index.db. The schema
// steps below run inside every schema set-up (conversation_schema::ensure_schema); the start-up
// migration rebuilds the keys and folds the other agents' files in.
//
// Nothing here stops the process: failures are logged, the store keeps the layout it has, and a
// merge that failed is tried again at the next start. Source tables are archived under new names,
// never dropped; a merge never starts while the shared file still keys conversations by id alone,
// so no source row can end up only in an archived table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "agent/memory/sqlite_db.h"
#include "common/result.h"

namespace kiv {

namespace conversation_migration {

// Adds the columns an older file lacks to `sessions` and `messages`, each in its own statement;
// every success is logged at info level and every failure as a warning, and the next column is
// tried either way. Requires both tables to exist.
void add_missing_conversation_columns(sqlite::Database& db);

// Moves a `runs` table of an earlier layout (no `task_source` column) aside, with its rows, to
// `runs_legacy_backup` (or "runs_legacy_backup_<now>" when that name is taken), so the current
// ledger can be created. Logs the outcome; never fails. `now` is Unix seconds.
void retire_legacy_runs_table(sqlite::Database& db, int64_t now);

// Adds the later columns of `artifacts` (extras, pinned_at, title) when missing. Run inside the
// caller's transaction.
[[nodiscard]] Result<void> add_missing_artifact_columns(sqlite::Database& db);

// Whether `sessions` is keyed by (agent_id, session_id) and `messages` unique on (agent_id,
// session_id, seq), so that several agents' conversations with one id can live side by side.
[[nodiscard]] Result<bool> has_composite_keys(sqlite::Database& db);

// Rebuilds `sessions` and `messages` under the composite keys when they are not (rows, columns
// and message row ids kept), in one transaction: an interruption leaves the old layout. Answers
// whether a rebuild happened. Requires the current columns (add_missing_conversation_columns).
[[nodiscard]] Result<bool> ensure_composite_keys(sqlite::Database& db);

// Where a workspace keeps its conversation file, relative to the workspace.
const std::filesystem::path& index_db_relative();

// The key of the marker a finished merge of `agent_id` writes into `_migration_meta`.
std::string merge_marker_key(std::string_view agent_id);

}  // namespace conversation_migration

// The start-up migration. Sets the shared file's schema up (column upgrades); with more than one
// agent on the roster, rebuilds its keys and then copies every other agent's own conversation
// file into it under that agent's id (on a background thread named "conv-merge" when
// `kickoff_async`, else before returning), archiving the source tables. Safe to call any number
// of times: merged agents carry a marker and their source tables are gone. An error answers only
// a failure outside those steps (each step logs its own).
[[nodiscard]] Result<void> migrate_conversations_to_global(bool kickoff_async = true) noexcept;

// Waits up to `timeout` for a background merge to end; true when none is running.
bool wait_for_conversation_merge_for_test(std::chrono::milliseconds timeout);

}  // namespace kiv
