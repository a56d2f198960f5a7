// The conversation store's tables in its shared database file: conversations (`sessions`),
// messages, the runs ledger (`runs`) and the artifact index (`artifacts`), with their indexes.
//
// The statements here are fixed text. The upgrade and merge code that rebuilds a table under
// another name renders the same layout with table_sql(), so every copy of a table has one
// definition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/memory/sqlite_db.h"
#include "common/result.h"

namespace kiv::conversation_schema {

// The current layout of each table as "CREATE TABLE IF NOT EXISTS <name> (...)", with `name`
// spliced in quoted (default: the table's own name).
std::string sessions_table_sql(std::string_view name = "sessions");
std::string messages_table_sql(std::string_view name = "messages");
std::string runs_table_sql(std::string_view name = "runs");
std::string artifacts_table_sql(std::string_view name = "artifacts");

// "CREATE INDEX IF NOT EXISTS ..." statements, joined by ";".
std::string_view conversation_indexes_sql();  // idx_messages_session, idx_sessions_last_active
std::string_view runs_indexes_sql();          // idx_runs_session, idx_runs_parent, idx_runs_task
// idx_artifacts_recent, idx_artifacts_updated, idx_artifacts_path
std::string_view artifacts_indexes_sql();

// What the schema set-up could make available.
struct SchemaState {
  bool runs_ready = false;
  bool artifacts_ready = false;
};

// Creates what is missing and brings older layouts up to date (conversation_migration.h), each
// part in its own transaction: `sessions` and `messages` (a failure is the result's error:
// conversations cannot work), their missing columns, then their indexes (a failure is logged);
// a `runs` table of an earlier layout is set aside; then `runs` and `artifacts` with their later
// columns and indexes (a failure is logged as a warning and clears that part's flag; history is
// unaffected). `now` (Unix seconds) names a set-aside table when its usual name is taken.
[[nodiscard]] Result<SchemaState> ensure_schema(sqlite::Database& db, int64_t now);

}  // namespace kiv::conversation_schema
