// Older files made with the sqlite3 command-line tool, upgraded by the store, and per-agent files
// merged into the shared one at start-up.
#include "agent/memory/conversation_migration.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "support/test_env.h"

// Handed to posix_spawnp so the tool runs with the test's own environment.
extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;
namespace cm = conversation_migration;

// ---- the sqlite3 command-line tool ----

struct ToolRun {
  // -1 when the pipe or the spawn fails, or when the child does not exit normally.
  int status = -1;
  std::string output;  // standard output and error
};

// Spawns argv[0], found through PATH, with stdout and stderr both duplicated onto the pipe's write
// end. The child closes its copy of the read end. Output is read before waiting on the child.
ToolRun run_tool(const std::vector<std::string>& argv) {
  ToolRun result;
  int fds[2];
  // Without a pipe nothing is spawned, and the result keeps status -1 and empty output.
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end; otherwise read never sees end of file once the child
  // exits.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, n);
  close(fds[0]);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The tool's exit code, or -1 if it was ended by a signal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

// Tests that need the command-line tool skip themselves when no executable is at this path.
bool have_sqlite3() { return access("/usr/bin/sqlite3", X_OK) == 0; }

// Runs SQL on a file with the command-line tool (the file and its folder are created) and answers
// what it printed; a failure of the tool fails the test.
std::string cli(const fs::path& file, const std::string& sql) {
  // The tool creates the file but not its folders.
  fs::create_directories(file.parent_path());
  ToolRun run = run_tool({"sqlite3", "-batch", file.string(), sql});
  // EXPECT rather than ASSERT, so the output is still returned for the caller's own checks.
  EXPECT_EQ(run.status, 0) << sql << "\n" << run.output;
  return run.output;
}

// The layout of the first releases: conversations keyed by id alone, no side-data columns.
constexpr const char* kLegacyConversations =
    "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, "
    "last_active INTEGER NOT NULL, msg_count INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
    "seq INTEGER NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, UNIQUE (session_id, seq));";

// Two messages, at seq 0 and 1, under session counters of created 100, active 200 and count 2. The
// user content is stored as a JSON string and the reply as a list of text blocks. The arguments
// are pasted into the SQL unescaped, so they must not contain quotes.
std::string legacy_conversation(const std::string& session, const std::string& question,
                                const std::string& answer) {
  return "INSERT INTO sessions VALUES ('" + session + "', 100, 200, 2);" +
         "INSERT INTO messages (session_id, seq, role, content, created_at) VALUES ('" + session +
         "', 0, 'user', '\"" + question + "\"', 100), ('" + session +
         "', 1, 'assistant', '[{\"type\":\"text\",\"text\":\"" + answer + "\"}]', 110);";
}

// Pins a roster for the scope and forgets cached store handles on both ends.
class RosterScope {
 public:
  // Builds a registry with one entry per id and the first id as the default, installs it globally,
  // and clears cached stores so none keeps an agent mapping from before.
  RosterScope(const testing_support::TempDataRoot& root, const std::vector<std::string>& ids) {
    nlohmann::json agents = nlohmann::json::array();
    for (const auto& id : ids) agents.push_back({{"id", id}});
    auto registry =
        AgentRegistry::from_config(nlohmann::json{{"agent_workspace", root.workspace().string()},
                                                  {"agents", agents},
                                                  {"default_agent_id", ids.front()}});
    EXPECT_TRUE(registry) << registry.error().message;
    if (registry) set_agent_registry(*registry);
    clear_conversation_store_cache();
  }
  ~RosterScope() {
    // Waits up to 30 seconds for any background merge before the roster is removed and the cache
    // cleared.
    EXPECT_TRUE(wait_for_conversation_merge_for_test(std::chrono::seconds(30)));
    set_agent_registry(nullptr);
    clear_conversation_store_cache();
  }
};

// Canonical form, so the path compares equal to the store's db_path().
fs::path db_of(const fs::path& workspace) {
  return fs::weakly_canonical(workspace) / "memory" / "long-term" / "index.db";
}

// Runs the start-up migration while capturing the log. In async mode the wait happens inside the
// capture, so the background merge's lines are in the log too.
std::string log_of(bool kickoff_async = false) {
  return testing_support::captured_log([&] {
    auto r = migrate_conversations_to_global(kickoff_async);
    EXPECT_TRUE(r) << r.error().message;
    if (kickoff_async) {
      EXPECT_TRUE(wait_for_conversation_merge_for_test(std::chrono::seconds(30)));
    }
  });
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> texts(const MessageList& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(text_of(*m));
  return out;
}

// ---- upgrades of older files ----

TEST(ConversationUpgrade, LegacyFileOfASingleAgentInstallIsUpgradedInPlace) {
  // The upgrade is run against a file built by the real tool, so there is nothing to test without
  // it.
  if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  testing_support::TempDataRoot root;
  const fs::path file = db_of(root.workspace());
  // The first-release conversation tables, plus a "runs" table of another layout with its own
  // index, and an artifacts table lacking the newer columns.
  cli(file, std::string(kLegacyConversations) +
                legacy_conversation("old", "Hello from before", "Hi!") +
                "CREATE TABLE runs (id INTEGER PRIMARY KEY, session_id TEXT, state TEXT);"
                "CREATE INDEX idx_runs_state ON runs (state);"
                "INSERT INTO runs VALUES (1, 'old', 'done');"
                "CREATE TABLE artifacts (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT "
                "DEFAULT '', session_id TEXT DEFAULT '', turn_seq INTEGER, path TEXT DEFAULT '', "
                "kind TEXT DEFAULT 'file', size INTEGER DEFAULT 0, source TEXT DEFAULT '', "
                "created_at INTEGER DEFAULT 0, updated_at INTEGER DEFAULT 0);");
  // Cleared so the next store open reads the file afresh and runs the upgrade.
  clear_conversation_store_cache();

  const std::string log = log_of();
  for (const char* line : {
           "[ConversationStore] Migrated: added channel_type column",
           "[ConversationStore] Migrated: added title column",
           "[ConversationStore] Migrated: added context_start_seq column",
           "[ConversationStore] Migrated: added pinned column",
           "[ConversationStore] Migrated: added context_usage column",
           "[ConversationStore] Migrated: added messages.extras column",
           "[ConversationStore] Migrated: added messages.run_id column",
           "[ConversationStore] Migrated: added sessions.agent_id column",
           "[ConversationStore] Migrated: added messages.agent_id column",
           "[ConversationStore] Renamed a legacy runs table to runs_legacy_backup; its rows are "
           "preserved there",
       }) {
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  }
  // With one agent the old single-column keys are kept; no composite rebuild happens.
  EXPECT_FALSE(contains(log, "Rebuilding")) << "a single-agent install keeps its keys";

  auto store = get_conversation_store();
  ASSERT_EQ(store->db_path(), file);
  EXPECT_TRUE(store->runs_ready());
  EXPECT_TRUE(store->artifacts_ready());
  // Earlier conversations read as the default agent's.
  EXPECT_EQ(texts(*store->load_messages("old")),
            (std::vector<std::string>{"Hello from before", "Hi!"}));
  auto page = store->load_history_page("old");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->total, 2);
  // Appending under "run-1" and creating that run afterwards both work. msg_count becomes 3: the
  // two old messages plus this one.
  ASSERT_TRUE(*store->append_messages("old", {make_user_text_message("And now?")}, {},
                                      std::string("run-1")));
  ASSERT_TRUE(*store->create_run("run-1", {.session_id = "old"}));
  ASSERT_TRUE(*store->record_artifacts("old", {{"/w/a.md", "file", 1, "write"}}));
  EXPECT_EQ(store->list_sessions()->sessions.at(0).msg_count, 3);
  // Connections are released before the tool reads the same file.
  store->release_connections();

  // What the command-line tool sees now.
  EXPECT_EQ(cli(file, "SELECT group_concat(name) FROM pragma_table_info('sessions')"),
            "session_id,created_at,last_active,msg_count,channel_type,title,context_start_seq,"
            "pinned,context_usage,agent_id\n");
  EXPECT_EQ(cli(file, "SELECT group_concat(name) FROM pragma_table_info('messages')"),
            "id,session_id,seq,role,content,created_at,extras,run_id,agent_id\n");
  // The primary key is still session_id alone.
  EXPECT_EQ(cli(file, "SELECT group_concat(name) FROM pragma_table_info('sessions') WHERE pk"),
            "session_id\n");
  // The old runs row survives in the backup table, while its index is gone from the schema.
  EXPECT_EQ(cli(file, "SELECT id, state FROM runs_legacy_backup"), "1|done\n");
  EXPECT_EQ(cli(file, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_runs_state'"), "0\n");
  // The old artifacts table had ten columns (cids 0–9), so the added ones start at cid 10.
  EXPECT_EQ(cli(file,
                "SELECT group_concat(name) FROM pragma_table_info('artifacts') "
                "WHERE cid >= 10"),
            "extras,pinned_at,title\n");
  // The tool prints nothing: a single-agent upgrade creates no merge-marker table.
  EXPECT_EQ(cli(file, "SELECT name FROM sqlite_master WHERE name = '_migration_meta'"), "");

  // Opening it again changes nothing.
  clear_conversation_store_cache();
  // Reopening logs no migration, so each step checks the schema before acting.
  const std::string again = log_of();
  EXPECT_FALSE(contains(again, "Migrated")) << again;
  EXPECT_FALSE(contains(again, "legacy runs")) << again;

  // A second table of the earlier feature, found later, is set aside under a name with the time.
  cli(file,
      "DROP TABLE runs; CREATE TABLE runs (id INTEGER PRIMARY KEY, note TEXT);"
      "INSERT INTO runs VALUES (7, 'second');");
  // forget_schema_identity makes the store re-inspect the schema on its next use, which latest_seq
  // triggers. runs_legacy_backup is already taken, so the new backup gets a suffixed name.
  store = get_conversation_store();
  store->forget_schema_identity();
  const std::string later = testing_support::captured_log([&] { (void)store->latest_seq("old"); });
  EXPECT_TRUE(contains(later, "Renamed a legacy runs table to runs_legacy_backup_")) << later;
  EXPECT_TRUE(store->runs_ready());
  store->release_connections();
  // 19 is the length of "runs_legacy_backup_".
  EXPECT_EQ(cli(file, "SELECT name FROM sqlite_master WHERE name LIKE 'runs_legacy_backup_%'")
                .substr(0, 19),
            "runs_legacy_backup_");
  clear_conversation_store_cache();
}

TEST(ConversationUpgrade, CompositeKeysRebuildKeepsRowsAndIds) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "index.db";
  if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  // Message 1 is replaced by the same message under id 40, so ids are 40 for seq 0 and 2 for seq
  // 1. That checks that the rebuild keeps ids as they were.
  cli(file, std::string(kLegacyConversations) + legacy_conversation("s", "q", "a") +
                "DELETE FROM messages WHERE seq = 0;"
                "INSERT INTO messages (id, session_id, seq, role, content, created_at) "
                "VALUES (40, 's', 0, 'user', '\"q\"', 100);");
  ConversationStore store(file, "");
  auto conn = store.open_connection();
  ASSERT_TRUE(conn) << conn.error().message;
  // ensure_composite_keys reports true when it rebuilt and false when the keys were already
  // composite.
  EXPECT_FALSE(*cm::has_composite_keys(**conn));
  EXPECT_TRUE(*cm::ensure_composite_keys(**conn));
  EXPECT_TRUE(*cm::has_composite_keys(**conn));
  EXPECT_FALSE(*cm::ensure_composite_keys(**conn));  // already current
  // The connection opened by hand is dropped before the tool reads the file.
  conn->reset();
  store.release_connections();
  EXPECT_EQ(cli(file, "SELECT id, seq FROM messages ORDER BY seq"), "40|0\n2|1\n");
  EXPECT_EQ(cli(file, "SELECT group_concat(name) FROM pragma_index_list('messages')"),
            "idx_messages_session,sqlite_autoindex_messages_1\n");
  // Two agents may now hold a conversation with the same id.
  ConversationStore other(file, "helper");
  // "helper" writes its own conversation "s"; each agent then loads only its own messages.
  ASSERT_TRUE(*other.append_messages("s", {make_user_text_message("mine")}, {}, std::string()));
  EXPECT_EQ(texts(*other.load_messages("s")), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(store.load_messages("s")->size(), 2u);
  // New rows continue after the highest id kept.
  ASSERT_TRUE(*store.append_messages("s", {make_user_text_message("more")}, {}, std::string()));
  store.release_connections();
  other.release_connections();
  // Traced: the highest kept id is 40, helper's row takes 41 and "more" takes 42.
  EXPECT_EQ(cli(file, "SELECT max(id) FROM messages"), "42\n");
}

// ---- merging per-agent files ----

class MergeTest : public ::testing::Test {
 protected:
  // The default agent "main" lives at the root workspace; every other agent lives under
  // agents/<id>.
  fs::path workspace(const std::string& agent) const {
    return agent == "main" ? root_.workspace() : root_.workspace() / "agents" / agent;
  }
  fs::path file(const std::string& agent) const { return db_of(workspace(agent)); }

  // The shared file and the helpers' own files, all in older layouts made by the tool.
  void lay_out_files(bool shared_keys_fail = false) {
    // With the failure flag, created_at allows NULL and one session row holds NULL. That row makes
    // the composite-key rebuild of the shared file fail.
    std::string shared = shared_keys_fail
                             ? std::string(
                                   "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, "
                                   "created_at INTEGER, last_active INTEGER NOT NULL, "
                                   "msg_count INTEGER NOT NULL DEFAULT 0);"
                                   "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "session_id TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT "
                                   "NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL, "
                                   "UNIQUE (session_id, seq));"
                                   "INSERT INTO sessions VALUES ('broken', NULL, 1, 0);")
                             : std::string(kLegacyConversations);
    // Both the shared file and the helper's file hold a conversation "s1", so the merge must keep
    // them apart.
    cli(file("main"), shared + legacy_conversation("s1", "Main question", "Main answer"));
    // The helper's file: older conversations, a current runs ledger and an artifact index.
    cli(file("helper"),
        std::string(kLegacyConversations) +
            legacy_conversation("s1", "Helper question", "Helper answer") +
            legacy_conversation("h2", "Second", "Reply") +
            "CREATE TABLE runs (run_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL DEFAULT '', "
            "user_id TEXT NOT NULL DEFAULT '', session_id TEXT NOT NULL DEFAULT '', "
            "parent_run_id TEXT NOT NULL DEFAULT '', task_id TEXT NOT NULL DEFAULT '', "
            "task_source TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'running', "
            "started_at INTEGER NOT NULL, ended_at INTEGER, error TEXT, extras TEXT);"
            "INSERT INTO runs (run_id, agent_id, session_id, status, started_at) VALUES "
            "('hr1', '', 's1', 'done', 5), ('hr2', 'someone', 'h2', 'done', 6);"
            "CREATE TABLE artifacts (id INTEGER PRIMARY KEY, path TEXT);");
    // No runs table at all.
    cli(file("norun"),
        std::string(kLegacyConversations) + legacy_conversation("n1", "No runs", "Fine"));
    // A runs table of another layout: this agent's copy fails and waits for the next start.
    cli(file("odd"), std::string(kLegacyConversations) + legacy_conversation("o1", "Odd", "Kept") +
                         "CREATE TABLE runs (id INTEGER PRIMARY KEY, state TEXT);");
    // "idle" has no file at all.
  }

  // One table name per line of the tool's output.
  std::vector<std::string> tables_of(const fs::path& db) {
    std::string out = cli(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> names;
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\n', start);
      names.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
  // The merge markers of the shared file, "" when it has no marker table.
  std::string markers() {
    // The store's connections are released first, so the tool reads the file directly.
    auto store = get_conversation_store();
    store->release_connections();
    // Without the marker table there is nothing to query, and the answer is "".
    if (cli(file("main"), "SELECT count(*) FROM sqlite_master WHERE name = '_migration_meta'") ==
        "0\n") {
      return "";
    }
    return cli(file("main"), "SELECT key, value FROM _migration_meta ORDER BY key");
  }
  // Counts the messages stored under an agent id in the shared file, read through the store's own
  // connection.
  int64_t count(const std::string& agent) {
    auto store = get_conversation_store();
    auto conn = store->connection();
    auto stmt = conn->db().prepare("SELECT count(*) FROM messages WHERE agent_id = ?");
    stmt->bind(1, agent);
    EXPECT_TRUE(*stmt->step());
    return stmt->int64(0);
  }

  testing_support::TempDataRoot root_;
};

// "idle" has no file and "odd" has a runs table of another layout, so only "helper" and "norun"
// are expected to merge.
TEST_F(MergeTest, OtherAgentsFilesAreMergedAndArchived) {
  if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  lay_out_files();
  RosterScope roster(root_, {"main", "helper", "idle", "norun", "odd"});

  const std::string log = log_of();
  EXPECT_TRUE(contains(log,
                       "[ConversationStore] Rebuilding sessions/messages under composite "
                       "(agent_id, session_id) keys for multi-Agent merge"))
      << log;
  EXPECT_TRUE(contains(
      log, "[ConvMigrate] merged conversations for agent 'helper' from " + file("helper").string()))
      << log;
  EXPECT_TRUE(contains(log, "[ConvMigrate] merged conversations for agent 'norun' from "));
  EXPECT_TRUE(contains(log, "[ConvMigrate] merge for agent 'odd' failed ("));
  EXPECT_TRUE(contains(log, "); source left intact, will retry next start"));

  // Both agents hold a conversation "s1", each its own.
  auto main_store = get_conversation_store();
  auto helper = get_conversation_store(workspace("helper"));
  ASSERT_EQ(helper->agent_id(), "helper");
  ASSERT_EQ(helper->db_path(), main_store->db_path());
  EXPECT_EQ(texts(*main_store->load_messages("s1")),
            (std::vector<std::string>{"Main question", "Main answer"}));
  EXPECT_EQ(texts(*helper->load_messages("s1")),
            (std::vector<std::string>{"Helper question", "Helper answer"}));
  // The helper has two conversations: s1 and h2. "odd" shows none, because its copy failed.
  EXPECT_EQ(helper->list_sessions()->total, 2);
  EXPECT_EQ(get_conversation_store(workspace("norun"))->list_sessions()->total, 1);
  EXPECT_EQ(get_conversation_store(workspace("odd"))->list_sessions()->total, 0);
  // A run stored without an agent belongs to the merged agent; others keep theirs.
  EXPECT_EQ((*main_store->get_run("hr1"))->agent_id, "helper");
  EXPECT_EQ((*main_store->get_run("hr2"))->agent_id, "someone");

  // One marker per successful merge: key merged_agent:<id>, value the source file. "odd" has no
  // marker.
  EXPECT_EQ(markers(), "merged_agent:helper|" + file("helper").string() + "\nmerged_agent:norun|" +
                           file("norun").string() + "\n");
  EXPECT_EQ(cli(file("main"), "SELECT done_at > 0 FROM _migration_meta LIMIT 1"), "1\n");

  // The source tables are archived under one time; other tables stay.
  const auto helper_tables = tables_of(file("helper"));
  ASSERT_EQ(helper_tables.size(), 5u) << ::testing::PrintToString(helper_tables);
  EXPECT_EQ(helper_tables[0], "artifacts");
  const std::string stamp = helper_tables[1].substr(std::string("messages_migrated_").size());
  EXPECT_EQ(helper_tables[1], "messages_migrated_" + stamp);
  EXPECT_EQ(helper_tables[2], "runs_migrated_" + stamp);
  EXPECT_EQ(helper_tables[3], "sessions_migrated_" + stamp);
  EXPECT_EQ(helper_tables[4], "sqlite_sequence");
  // The failed source is left exactly as it was, ready for a later retry.
  EXPECT_EQ(tables_of(file("odd")),
            (std::vector<std::string>{"messages", "runs", "sessions", "sqlite_sequence"}));
  // No file is created for an agent that had none.
  EXPECT_FALSE(fs::exists(file("idle")));

  // A second start merges nothing again.
  const int64_t helper_rows = count("helper");
  // The markers stop a second start from copying again or rebuilding keys.
  const std::string second = log_of();
  EXPECT_FALSE(contains(second, "merged conversations")) << second;
  EXPECT_FALSE(contains(second, "Rebuilding")) << second;
  EXPECT_EQ(count("helper"), helper_rows);
  // The two messages of "s1" in the shared file belong to the default agent, stored under "".
  EXPECT_EQ(count(""), 2);  // the default agent is stored under ""
}

TEST_F(MergeTest, CopyCommittedBeforeTheMarkerIsNotCopiedTwice) {
  if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  lay_out_files();
  RosterScope roster(root_, {"main", "helper"});
  log_of();
  const int64_t rows = count("helper");
  // Four rows: two messages each in s1 and h2.
  ASSERT_EQ(rows, 4);

  // As if the process stopped after the copy: no marker, source tables under their names.
  get_conversation_store()->release_connections();
  // Undoes the marker and the archiving, as if the process had stopped between committing the copy
  // and writing the marker.
  cli(file("main"), "DELETE FROM _migration_meta");
  const auto tables = tables_of(file("helper"));
  std::string restore;
  for (const auto& name : tables) {
    size_t at = name.find("_migrated_");
    // Everything from "_migrated_" onward is cut to recover the table's original name.
    if (at != std::string::npos) {
      restore += "ALTER TABLE \"" + name + "\" RENAME TO \"" + name.substr(0, at) + "\";";
    }
  }
  cli(file("helper"), restore);

  const std::string log = log_of();
  EXPECT_TRUE(contains(log, "merged conversations for agent 'helper'")) << log;
  // The count is unchanged after the rerun, so rows already copied are not copied twice; the
  // marker and the archive are written again.
  EXPECT_EQ(count("helper"), rows);
  EXPECT_EQ(markers(), "merged_agent:helper|" + file("helper").string() + "\n");
  EXPECT_EQ(tables_of(file("helper")).size(), 5u);
}

TEST_F(MergeTest, MergeWaitsWhileTheKeyRebuildFails) {
  if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  lay_out_files(/*shared_keys_fail=*/true);
  RosterScope roster(root_, {"main", "helper"});

  // The NULL created_at row stops the key rebuild, and the merge is skipped entirely.
  const std::string log = log_of();
  EXPECT_TRUE(contains(log, "[ConvMigrate] composite-key upgrade failed: ")) << log;
  EXPECT_TRUE(contains(log, "[ConvMigrate] merge of per-agent conversations skipped")) << log;
  EXPECT_FALSE(contains(log, "merged conversations")) << log;
  // Nothing was copied, marked or archived; the default agent's history still works.
  EXPECT_EQ(count("helper"), 0);
  EXPECT_EQ(markers(), "");
  // The helper's file keeps all its tables under their original names.
  EXPECT_EQ(tables_of(file("helper")), (std::vector<std::string>{"artifacts", "messages", "runs",
                                                                 "sessions", "sqlite_sequence"}));
  EXPECT_EQ(get_conversation_store()->load_messages("s1")->size(), 2u);

  // Once the damaged row is mended, the next start (merging in the background) completes.
  get_conversation_store()->release_connections();
  // Filling in the NULL lets the rebuild succeed on the next start.
  cli(file("main"), "UPDATE sessions SET created_at = 1 WHERE created_at IS NULL");
  const std::string later = log_of(/*kickoff_async=*/true);
  EXPECT_TRUE(contains(later, "Rebuilding")) << later;
  EXPECT_TRUE(contains(later, "merged conversations for agent 'helper'")) << later;
  // All four of the helper's messages arrive, and its "s1" is kept apart from the main agent's.
  EXPECT_EQ(count("helper"), 4);
  EXPECT_EQ(texts(*get_conversation_store(workspace("helper"))->load_messages("s1")),
            (std::vector<std::string>{"Helper question", "Helper answer"}));
}

// No roster is installed here; the migration logs nothing under [ConvMigrate] and still creates
// the shared file.
TEST(ConversationMigration, SingleAgentNeedsNothingMore) {
  testing_support::TempDataRoot root;
  clear_conversation_store_cache();
  const std::string log = log_of(/*kickoff_async=*/true);
  EXPECT_FALSE(contains(log, "[ConvMigrate]")) << log;
  EXPECT_TRUE(fs::exists(db_of(root.workspace())));
  clear_conversation_store_cache();
}

}  // namespace
}  // namespace kiv
