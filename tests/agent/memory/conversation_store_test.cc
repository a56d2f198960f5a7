/*
 * Exercises ConversationStore on a real database file: its table and index layout, numbering and
 * metadata of appended messages, windowed loading, deleting and pruning, merging side data into
 * replies, and the writer and indexer it serves. Also covers how workspaces and agents are bound
 * to cached handles. The StoreTest fixture owns a temporary folder, a fake clock and one store on
 * that folder. Its helpers read the store's own connection with fixed SQL. The binding tests clear
 * the process-wide handle cache before and after, because handles there outlive a single test.
 */
#include "agent/memory/conversation_store.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/conversation_schema.h"
#include "agent/registry.h"
#include "common/runtime_identity.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

// Handed to `posix_spawnp` so the spawned tool inherits this process's environment.
extern char** environ;

namespace kiv {
namespace {

using testing_support::FakeClock;
using testing_support::TempDir;

// ---- helpers ----------------------------------------------------------------------------------

MessagePtr user_msg(std::string text) { return make_user_text_message(std::move(text)); }
MessagePtr plain_user(std::string text) { return make_plain_message("user", std::move(text)); }
MessagePtr assistant_msg(std::string text) {
  return make_message("assistant", {ContentBlock::make_text(std::move(text))});
}
// An assistant message with only a tool-use block has no text. It therefore shows as "assistant:"
// in `texts`.
MessagePtr tool_call(std::string id) {
  return make_message("assistant", {ContentBlock::make_tool_use(std::move(id), "read", "{}")});
}
// A user-role message holding only a tool result. The load, title and delete tests show it is not
// taken as a visible user message that starts a turn.
MessagePtr tool_result(std::string id) {
  return make_message("user", {ContentBlock::make_tool_result(std::move(id), "ok")});
}

class StoreTest : public ::testing::Test {
 protected:
  // `dir_` and `clock_` are declared before `store_`, so both exist when the store is built from
  // `path()` and the clock. The clock is moved 400 days forward only after the store exists, and
  // every test's timestamps count from that point.
  StoreTest() : clock_(), store_(path(), "", clock_) {
    clock_.advance(std::chrono::hours(24 * 400));
  }

  // None of these folders exist when the store is built, so the store must create them for the
  // first append to succeed.
  std::filesystem::path path() const { return dir_.path() / "memory" / "long-term" / "index.db"; }

  // One integer from fixed test SQL with bound text arguments.
  template <typename... Args>
  int64_t scalar(const std::string& sql, const Args&... args) {
    auto conn = store_.connection();
    EXPECT_TRUE(conn) << conn.error().message;
    auto stmt = conn->db().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message;
    stmt->bind_all(args...);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->is_null(0) ? -1 : stmt->int64(0);
  }
  std::string text(const std::string& sql, const std::string& arg) {
    auto conn = store_.connection();
    auto stmt = conn->db().prepare(sql);
    stmt->bind(1, arg);
    auto row = stmt->step();
    return row && *row ? stmt->text(0) : "<none>";
  }
  // The agent defaults to "", the default agent's id in the `messages` rows.
  std::vector<int64_t> seqs(const std::string& session, const std::string& agent = "") {
    auto conn = store_.connection();
    auto stmt = conn->db().prepare(
        "SELECT seq FROM messages WHERE agent_id = ? AND session_id = ? ORDER BY seq");
    stmt->bind_all(agent, session);
    std::vector<int64_t> out;
    while (*stmt->step()) out.push_back(stmt->int64(0));
    return out;
  }
  // Passes an explicit empty run id. As the run-id test shows, this stores '' even when an ambient
  // run id is set.
  void append(const std::string& session, MessageList messages, AppendOptions options = {}) {
    auto r = store_.append_messages(session, messages, options, std::string());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
  }
  std::string title(const std::string& session) {
    return text("SELECT title FROM sessions WHERE session_id = ?", session);
  }
  // Each message becomes "role:text". Messages with no text block, such as tool calls and results,
  // give "role:".
  std::vector<std::string> texts(const MessageList& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m->role + ":" + text_of(*m));
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  ConversationStore store_;
};

// ---- schema -----------------------------------------------------------------------------------

// Runs a program with arguments (no shell) and answers its standard output.
std::string run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The child gets only the write end as its stdout. The parent closes its copy of the write end
  // before reading, so `read` sees end of file once the child exits.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  // Reaps the child only when the spawn succeeded; otherwise `pid` was never set.
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

// Only these three folders are checked, while `run_program` searches `PATH`. A tool elsewhere is
// treated as missing, and the test is skipped.
bool have_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// "CREATE TABLE x" / "CREATE INDEX y" names in schema text, in order.
std::set<std::string> created_names(const std::string& schema, const std::string& what) {
  std::set<std::string> names;
  std::istringstream in(schema);
  std::string line;
  const std::string prefix = "CREATE " + what + " ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string rest = line.substr(prefix.size());
    if (rest.rfind("IF NOT EXISTS ", 0) == 0) rest = rest.substr(14);
    std::string name = rest.substr(0, rest.find_first_of(" ("));
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    names.insert(name);
  }
  return names;
}

// `sqlite_sequence` is created by SQLite itself for a table with an AUTOINCREMENT key. Its
// presence is part of the expected layout.
const std::set<std::string> kTables = {"sessions", "messages", "runs", "artifacts",
                                       "sqlite_sequence"};
const std::set<std::string> kIndexes = {"idx_messages_session",  "idx_sessions_last_active",
                                        "idx_runs_session",      "idx_runs_parent",
                                        "idx_runs_task",         "idx_artifacts_recent",
                                        "idx_artifacts_updated", "idx_artifacts_path"};

TEST_F(StoreTest, CommandLineSchemaShowsExactlyTheStoreTablesAndIndexes) {
  if (!have_program("sqlite3")) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  // Checkpoints and closes the store's connections so the whole schema sits in the main file the
  // separate tool opens.
  store_.release_connections();
  std::string schema = run_program({"sqlite3", path().string(), ".schema"});
  ASSERT_FALSE(schema.empty());
  EXPECT_EQ(created_names(schema, "TABLE"), kTables) << schema;
  EXPECT_EQ(created_names(schema, "INDEX"), kIndexes) << schema;
  // The index columns, as the tool reports them.
  for (const auto& [index, columns] : std::vector<std::pair<std::string, std::string>>{
           {"idx_messages_session", "agent_id,session_id,seq"},
           {"idx_sessions_last_active", "agent_id,last_active"},
           {"idx_runs_session", "session_id,started_at"},
           {"idx_runs_parent", "parent_run_id"},
           {"idx_runs_task", "task_source,task_id"},
           {"idx_artifacts_recent", "agent_id,updated_at"},
           {"idx_artifacts_updated", "updated_at"},
           {"idx_artifacts_path", "agent_id,path"}}) {
    std::string out =
        run_program({"sqlite3", path().string(),
                     "SELECT group_concat(name) FROM pragma_index_info('" + index + "')"});
    EXPECT_EQ(out, columns + "\n") << index;
  }
}

TEST_F(StoreTest, SchemaColumnsMatchTheLayout) {
  // `pk` is the column's position in the primary key, with 0 meaning not part of it. `sessions`
  // thus has a two-column key (`agent_id`, `session_id`).
  struct Expected {
    const char* name;
    const char* type;
    bool not_null;
    const char* default_value;  // nullptr: none
    int pk;
  };
  const std::vector<std::pair<std::string, std::vector<Expected>>> tables = {
      {"sessions",
       {{"agent_id", "TEXT", true, "''", 1},
        {"session_id", "TEXT", true, nullptr, 2},
        {"channel_type", "TEXT", true, "''", 0},
        {"title", "TEXT", true, "''", 0},
        {"context_start_seq", "INTEGER", true, "0", 0},
        {"created_at", "INTEGER", true, nullptr, 0},
        {"last_active", "INTEGER", true, nullptr, 0},
        {"msg_count", "INTEGER", true, "0", 0},
        {"pinned", "INTEGER", true, "0", 0},
        {"context_usage", "TEXT", true, "''", 0}}},
      {"messages",
       {{"id", "INTEGER", false, nullptr, 1},
        {"agent_id", "TEXT", true, "''", 0},
        {"session_id", "TEXT", true, nullptr, 0},
        {"seq", "INTEGER", true, nullptr, 0},
        {"role", "TEXT", true, nullptr, 0},
        {"content", "TEXT", true, nullptr, 0},
        {"created_at", "INTEGER", true, nullptr, 0},
        {"extras", "TEXT", true, "''", 0},
        {"run_id", "TEXT", true, "''", 0}}},
      {"runs",
       {{"run_id", "TEXT", false, nullptr, 1},
        {"agent_id", "TEXT", true, "''", 0},
        {"user_id", "TEXT", true, "''", 0},
        {"session_id", "TEXT", true, "''", 0},
        {"parent_run_id", "TEXT", true, "''", 0},
        {"task_id", "TEXT", true, "''", 0},
        {"task_source", "TEXT", true, "''", 0},
        {"status", "TEXT", true, "'running'", 0},
        {"started_at", "INTEGER", true, nullptr, 0},
        {"ended_at", "INTEGER", false, nullptr, 0},
        {"error", "TEXT", true, "''", 0},
        {"extras", "TEXT", true, "''", 0}}},
      {"artifacts",
       {{"id", "INTEGER", false, nullptr, 1},
        {"agent_id", "TEXT", false, "''", 0},
        {"session_id", "TEXT", false, "''", 0},
        {"turn_seq", "INTEGER", false, nullptr, 0},
        {"path", "TEXT", false, "''", 0},
        {"kind", "TEXT", false, "'file'", 0},
        {"size", "INTEGER", false, "0", 0},
        {"source", "TEXT", false, "''", 0},
        {"created_at", "INTEGER", false, "0", 0},
        {"updated_at", "INTEGER", false, "0", 0},
        {"extras", "TEXT", false, "''", 0},
        {"pinned_at", "INTEGER", false, "0", 0},
        {"title", "TEXT", false, "''", 0}}},
  };
  auto conn = store_.connection();
  ASSERT_TRUE(conn);
  // The same names as the command-line tool shows, read in-process (SQLite's own automatic
  // indexes have no SQL and are left out, as the tool leaves them out).
  std::set<std::string> table_names, index_names;
  // Automatic indexes have a NULL `sql` column in `sqlite_master`, so the filter gives the same
  // name set the command-line `.schema` output gives.
  auto master = conn->db().prepare(
      "SELECT type, name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
  ASSERT_TRUE(master);
  while (*master->step()) {
    (master->text(0) == "table" ? table_names : index_names).insert(master->text(1));
  }
  EXPECT_EQ(table_names, kTables);
  EXPECT_EQ(index_names, kIndexes);
  for (const auto& [table, expected] : tables) {
    auto columns = conn->db().table_columns(table);
    ASSERT_TRUE(columns);
    ASSERT_EQ(columns->size(), expected.size()) << table;
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& got = (*columns)[i];
      const auto& want = expected[i];
      SCOPED_TRACE(table + "." + want.name);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.not_null, want.not_null);
      EXPECT_EQ(got.default_value,
                want.default_value ? std::optional<std::string>(want.default_value) : std::nullopt);
      EXPECT_EQ(got.primary_key_position, want.pk);
    }
  }
  EXPECT_TRUE(store_.runs_ready());
  EXPECT_TRUE(store_.artifacts_ready());
  // Every connection runs with write-ahead logging.
  auto mode = conn->db().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->text(0), "wal");
}

// ---- appending ----------------------------------------------------------------------------------

TEST_F(StoreTest, AppendNumbersFromZeroAndStoresTheMessageForm) {
  // Non-ASCII text must be stored unescaped in the JSON content, as the exact string compared
  // below shows. The display text becomes the only key of the stored extras, and a message without
  // extras stores "".
  auto u = user_msg("héllo “world”");
  u->extras.display = "shown";
  append("s1", {u, assistant_msg("hi")}, {.channel_type = "web"});
  append("s1", {user_msg("again")});
  EXPECT_EQ(seqs("s1"), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(scalar("SELECT msg_count FROM sessions WHERE session_id = ?", "s1"), 3);
  EXPECT_EQ(text("SELECT channel_type FROM sessions WHERE session_id = ?", "s1"), "web");
  EXPECT_EQ(text("SELECT content FROM messages WHERE seq = 0 AND session_id = ?", "s1"),
            R"([{"type":"text","text":"héllo “world”"}])");
  EXPECT_EQ(text("SELECT extras FROM messages WHERE seq = 0 AND session_id = ?", "s1"),
            R"({"display":"shown"})");
  EXPECT_EQ(text("SELECT extras FROM messages WHERE seq = 1 AND session_id = ?", "s1"), "");
  // An existing row keeps its channel type.
  append("s1", {user_msg("x")}, {.channel_type = "telegram"});
  EXPECT_EQ(text("SELECT channel_type FROM sessions WHERE session_id = ?", "s1"), "web");
  // Nothing to write.
  auto empty = store_.append_messages("s1", {}, {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// Appends within one second leave the last activity as it is (its index entry untouched); a
// later one moves it. Its index always agrees with the rows.
TEST_F(StoreTest, LastActivityFollowsTheAppendsAndItsIndexAgrees) {
  const auto now = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
        .count();
  };
  // Seconds since the epoch on the fake clock. `last_active` is compared in these units.
  const int64_t start = now();
  append("a", {user_msg("first"), assistant_msg("one")});
  append("b", {user_msg("other")});
  append("a", {user_msg("second")});
  append("a", {assistant_msg("two")}, {.create_if_missing = false});
  // The fake clock has not moved, so all four appends fall in one second and `last_active` stays
  // at `start`. The append with `create_if_missing = false` still writes, because the session
  // exists.
  EXPECT_EQ(scalar("SELECT last_active FROM sessions WHERE session_id = ?", "a"), start);
  EXPECT_EQ(scalar("SELECT msg_count FROM sessions WHERE session_id = ?", "a"), 4);
  EXPECT_EQ(title("a"), "first");
  clock_.advance(std::chrono::seconds(5));
  append("b", {assistant_msg("later")});
  EXPECT_EQ(scalar("SELECT last_active FROM sessions WHERE session_id = ?", "b"), start + 5);
  EXPECT_EQ(scalar("SELECT msg_count FROM sessions WHERE session_id = ?", "b"), 2);
  clock_.advance(std::chrono::seconds(5));
  append("a", {user_msg("third")});
  EXPECT_EQ(scalar("SELECT last_active FROM sessions WHERE session_id = ?", "a"), start + 10);
  EXPECT_EQ(scalar("SELECT msg_count FROM sessions WHERE session_id = ?", "a"), 5);
  // Ordered by last activity, newest first: "a" at start+10 comes before "b" at start+5.
  auto sessions = store_.list_sessions();
  ASSERT_TRUE(sessions) << sessions.error().message;
  ASSERT_EQ(sessions->sessions.size(), 2u);
  EXPECT_EQ(sessions->sessions[0].session_id, "a");
  EXPECT_EQ(sessions->sessions[1].session_id, "b");
  // `INDEXED BY` makes SQLite answer from `idx_sessions_last_active` alone. The count of 1 shows
  // the index entry for "a" moved to start+10. `integrity_check` then compares every index with
  // its table.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions INDEXED BY idx_sessions_last_active "
                   "WHERE agent_id = ? AND last_active = ?",
                   std::string(), start + 10),
            1);
  auto conn = store_.connection();
  ASSERT_TRUE(conn);
  auto check = conn->db().prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->text(0), "ok");
}

TEST_F(StoreTest, RunIdComesFromTheCallOrTheAmbientRun) {
  // The returned token is handed back to `clear_agent_run_id` to end the ambient run.
  auto token = set_agent_run_id("run-ambient");
  ASSERT_TRUE(*store_.append_messages("s", {user_msg("a")}, {}));
  ASSERT_TRUE(*store_.append_messages("s", {user_msg("b")}, {}, std::string("run-x")));
  ASSERT_TRUE(*store_.append_messages("s", {user_msg("c")}, {}, std::string()));
  clear_agent_run_id(token);
  auto conn = store_.connection();
  auto stmt = conn->db().prepare("SELECT group_concat(run_id, '|') FROM messages ORDER BY seq");
  ASSERT_TRUE(*stmt->step());
  // The first append takes the ambient id, the second uses the explicit id, and the third stores
  // '' because an explicit empty string wins over the ambient id. Hence the trailing empty field.
  EXPECT_EQ(stmt->text(0), "run-ambient|run-x|");
}

TEST_F(StoreTest, SeqAfterABoundaryPastTheDeletedTail) {
  append("s", {user_msg("q1"), assistant_msg("a1"), user_msg("q2"), assistant_msg("a2")});
  {
    auto conn = store_.connection();
    // Moves the context boundary to 4, past every existing row (seqs 0 to 3).
    ASSERT_TRUE(conn->db().exec("UPDATE sessions SET context_start_seq = 4"));
  }
  auto deleted = store_.delete_message_pair("s", 2);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2);
  append("s", {user_msg("q3")});
  // After seqs 2 and 3 are deleted, the highest remaining is 1, yet the new row gets 4. A new seq
  // is never below the context start.
  EXPECT_EQ(seqs("s"), (std::vector<int64_t>{0, 1, 4}));
  auto loaded = store_.load_messages("s");
  ASSERT_TRUE(loaded);
  // Loading returns only rows at or after the context start, so just the new turn.
  EXPECT_EQ(texts(*loaded), (std::vector<std::string>{"user:q3"}));
}

TEST_F(StoreTest, MissingConversationIsRecreatedOnlyWhenAllowed) {
  append("s", {user_msg("first question"), assistant_msg("a")});
  ASSERT_TRUE(store_.clear_session("s"));
  // The session row was cleared. With creation disallowed, the append answers false and writes
  // neither a session nor a message.
  auto refused = store_.append_messages("s", {assistant_msg("late reply")},
                                        {.create_if_missing = false}, std::string());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE session_id = ?", "s"), 0);
  EXPECT_TRUE(seqs("s").empty());

  // Recreated from scratch: the title skips the leading tool result, and `msg_count` restarts at 3
  // instead of adding to the cleared count.
  append("s", {tool_result("t"), user_msg("new question"), assistant_msg("b")});
  EXPECT_EQ(title("s"), "new question");
  EXPECT_EQ(scalar("SELECT msg_count FROM sessions WHERE session_id = ?", "s"), 3);
}

TEST_F(StoreTest, TitleRules) {
  struct Case {
    const char* name;
    MessageList call;
    std::string title;
  };
  auto displayed = user_msg("raw text");
  displayed->extras.display = "Display text";
  const std::string eighty(80, 'x');
  std::string cjk;
  for (int i = 0; i < 60; ++i) cjk += "字";
  std::string cjk50;
  for (int i = 0; i < 50; ++i) cjk50 += "字";
  // The cases show the rules. A title is cut to 50 code points, not bytes (80 "x" become 50, 60
  // CJK characters become 50). Only the first line is used, the display text wins over the raw
  // text, and surrounding spaces are trimmed. Tool results and assistant text never supply a
  // title.
  std::vector<Case> cases = {
      {"long", {user_msg(eighty)}, std::string(50, 'x')},
      {"two_lines", {plain_user("line one\nline two")}, "line one"},
      {"code_points", {user_msg(cjk)}, cjk50},
      {"tool_results_only", {tool_result("t"), assistant_msg("done")}, ""},
      {"display_wins", {displayed}, "Display text"},
      {"first_user_text", {assistant_msg("hello"), tool_result("t"), user_msg("  real  ")}, "real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    append(c.name, c.call);
    EXPECT_EQ(title(c.name), c.title);
  }
  // A later call never changes a non-empty title, but fills an empty one.
  append("long", {user_msg("other")});
  EXPECT_EQ(title("long"), std::string(50, 'x'));
  append("tool_results_only", {user_msg("now titled")});
  EXPECT_EQ(title("tool_results_only"), "now titled");
}

// ---- loading ----------------------------------------------------------------------------------

TEST_F(StoreTest, LoadWindowsByVisibleUserMessages) {
  // Two visible turns, with assistant rows stored before the first user message and a tool chain.
  append("s", {assistant_msg("greeting"), user_msg("q1"), tool_call("c1"), tool_result("c1"),
               assistant_msg("a1"), user_msg("q2"), assistant_msg("a2")});
  struct Case {
    int max_turns;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> whole = {"assistant:greeting", "user:q1", "assistant:",  "user:",
                                          "assistant:a1",       "user:q2", "assistant:a2"};
  // Two or more turns return the whole conversation, including the greeting stored before the
  // first user message. One turn starts at the last visible user message. Zero and negative counts
  // behave like one, and the tool-result row does not start a turn.
  const Case cases[] = {
      {3, whole},
      {2, whole},
      {1, {"user:q2", "assistant:a2"}},
      {0, {"user:q2", "assistant:a2"}},
      {-5, {"user:q2", "assistant:a2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_turns);
    auto loaded = store_.load_messages("s", c.max_turns);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(texts(*loaded), c.expected);
  }
  // A missing conversation loads empty.
  EXPECT_TRUE(store_.load_messages("nothing")->empty());
}

TEST_F(StoreTest, ThinkingIsStoredButNeverLoadedAndAuthorsOnRequest) {
  auto answer = make_message(
      "assistant", {ContentBlock::make_thinking("hmm"), ContentBlock::make_text("answer")});
  answer->extras.agent_id = "helper";
  append("s", {user_msg("q"), answer});
  // Thinking is kept in the stored content, but the load must drop it. The reply loads with a
  // single text block.
  EXPECT_NE(text("SELECT content FROM messages WHERE seq = 1 AND session_id = ?", "s")
                .find("\"thinking\":\"hmm\""),
            std::string::npos);
  auto loaded = store_.load_messages("s", 30, /*with_authors=*/false);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  ASSERT_EQ((*loaded)[1]->blocks.size(), 1u);
  EXPECT_EQ((*loaded)[1]->blocks[0].type, BlockType::kText);
  EXPECT_FALSE((*loaded)[1]->extras.agent_id);
  // With authors requested, the stored agent id is restored on the reply. The user message never
  // had one, so it stays empty.
  auto authored = store_.load_messages("s", 30, /*with_authors=*/true);
  EXPECT_EQ((*authored)[1]->extras.agent_id, "helper");
  EXPECT_FALSE((*authored)[0]->extras.agent_id);
}

TEST_F(StoreTest, StoredTextThatIsNotJsonLoadsAsText) {
  append("s", {user_msg("q")});
  {
    auto conn = store_.connection();
    // Replaces every row's content with text that is not JSON, and its extras with a JSON array
    // instead of an object. Loading must still succeed.
    ASSERT_TRUE(conn->db().exec("UPDATE messages SET content = 'not {json', extras = '[1]'"));
  }
  auto loaded = store_.load_messages("s", 30, true);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE((*loaded)[0]->plain_text);
  EXPECT_EQ((*loaded)[0]->text, "not {json");
  EXPECT_EQ(stored_display_text("  not {json "), "not {json");
  EXPECT_EQ(
      stored_display_text(R"([{"type":"text","text":" a "},{"type":"text","text":""},)"
                          R"({"type":"tool_result","content":"x"},{"type":"text","text":"b"}])"),
      "a \nb");
  EXPECT_EQ(stored_display_text("42"), "");
  // As asserted, a text block makes content visible even when it is empty. A tool result alone
  // does not, and neither does a JSON string of blanks.
  EXPECT_TRUE(is_visible_user_content(R"([{"type":"tool_result"},{"type":"text","text":""}])"));
  EXPECT_FALSE(is_visible_user_content(R"([{"type":"tool_result","content":"x"}])"));
  EXPECT_FALSE(is_visible_user_content(R"("   ")"));
}

TEST_F(StoreTest, AgentsSeeSeparateConversationsInOneFile) {
  // A second handle on the same file, for agent "helper". Its rows are kept apart by `agent_id`,
  // so each agent's "same" session starts at seq 0.
  ConversationStore other(path(), "helper", clock_);
  append("same", {user_msg("default agent")});
  ASSERT_TRUE(*other.append_messages("same", {user_msg("helper agent")}, {}, std::string()));
  EXPECT_EQ(texts(*store_.load_messages("same")), (std::vector<std::string>{"user:default agent"}));
  EXPECT_EQ(texts(*other.load_messages("same")), (std::vector<std::string>{"user:helper agent"}));
  EXPECT_EQ(seqs("same", "helper"), (std::vector<int64_t>{0}));
}

TEST_F(StoreTest, ConcurrentAppendsThroughSeveralHandlesNeverReuseASeq) {
  // Two handles of the same agent do not share a lock: only the database orders their writes.
  ConversationStore second(path(), "", clock_);
  constexpr int kThreads = 4;
  constexpr int kAppends = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Threads alternate between the two handles, so two threads share each handle. Four threads ×
    // 25 appends × 2 messages give 200 rows, which must carry seqs 0 to 199 with none skipped or
    // repeated.
    ConversationStore& store = t % 2 ? second : store_;
    threads.emplace_back([&store, &failures, t] {
      for (int i = 0; i < kAppends; ++i) {
        auto r = store.append_messages(
            "shared",
            {make_user_text_message(std::to_string(t) + ":" + std::to_string(i)),
             make_plain_message("assistant", "ok")},
            {}, std::string());
        if (!r || !*r) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const int64_t total = 2 * kThreads * kAppends;
  auto got = seqs("shared");
  ASSERT_EQ(static_cast<int64_t>(got.size()), total);
  for (int64_t i = 0; i < total; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(scalar("SELECT msg_count FROM sessions WHERE session_id = ?", "shared"), total);
  // Each call's messages stay together.
  auto loaded = store_.load_messages("shared", 1000);
  ASSERT_TRUE(loaded);
  // Each user row is followed by its own assistant row. Messages from one call are never split by
  // another thread's call.
  for (size_t i = 0; i < loaded->size(); i += 2) {
    EXPECT_EQ((*loaded)[i]->role, "user");
    EXPECT_EQ((*loaded)[i + 1]->role, "assistant");
  }
}

// ---- deleting -----------------------------------------------------------------------------------

TEST_F(StoreTest, DeleteMessagePair) {
  auto fill = [&](const std::string& s) {
    // 0 q1, 1 call, 2 result, 3 a1, 4 q2, 5 a2, 6 q3, 7 a3
    append(s, {user_msg("q1"), tool_call("c"), tool_result("c"), assistant_msg("a1"),
               user_msg("q2"), assistant_msg("a2"), user_msg("q3"), assistant_msg("a3")});
  };
  struct Case {
    const char* name;
    int64_t seq;
    bool delete_user;
    bool cascade;
    int64_t deleted;
    std::vector<int64_t> left;
  };
  // The seq must name a user message, otherwise nothing is deleted. A turn runs up to the next
  // visible user message, and the tool result at seq 2 does not end it. Deleting reply-only keeps
  // the user message, while cascade removes everything from the seq on. Starting at the tool
  // result (seq 2) removes it and the reply at seq 3.
  const Case cases[] = {
      // The tool-result user message does not end the turn.
      {"turn", 0, true, false, 4, {4, 5, 6, 7}},
      {"reply_only", 0, false, false, 3, {0, 4, 5, 6, 7}},
      {"cascade", 4, true, true, 4, {0, 1, 2, 3}},
      {"last_turn", 6, true, false, 2, {0, 1, 2, 3, 4, 5}},
      {"assistant_seq", 3, true, false, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"missing_seq", 42, true, false, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"tool_result_seq", 2, true, false, 2, {0, 1, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.name);
    auto deleted = store_.delete_message_pair(c.name, c.seq, c.delete_user, c.cascade);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, c.deleted);
    EXPECT_EQ(seqs(c.name), c.left);
    EXPECT_EQ(scalar("SELECT msg_count FROM sessions WHERE session_id = ?", c.name),
              static_cast<int64_t>(c.left.size()));
  }
}

TEST_F(StoreTest, DeletePairFindsTheNextTurnPastManyToolResults) {
  // Builds 463 messages: q1 at seq 0, then 230 call/result pairs at seqs 1 to 460, a1 at 461 and
  // q2 at 462. Deleting the reply to seq 0 must reach past all 460 chain rows to a1, which is 461
  // rows.
  MessageList call = {user_msg("q1")};
  for (int i = 0; i < 230; ++i) {
    call.push_back(tool_call("c" + std::to_string(i)));
    call.push_back(tool_result("c" + std::to_string(i)));
  }
  call.push_back(assistant_msg("a1"));
  call.push_back(user_msg("q2"));
  append("s", call);
  auto deleted = store_.delete_message_pair("s", 0, /*delete_user=*/false);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 461);
  EXPECT_EQ(seqs("s"), (std::vector<int64_t>{0, 462}));
}

TEST_F(StoreTest, PruneKeepsTheNewestScheduledPairs) {
  MessageList call = {user_msg("hello"), assistant_msg("hi")};
  for (int i = 0; i < 5; ++i) {
    call.push_back(plain_user("[SCHEDULED] task " + std::to_string(i)));
    call.push_back(assistant_msg("output " + std::to_string(i)));
  }
  // The five scheduled pairs occupy seqs 2 to 11. Keeping 3 removes the two oldest pairs (seqs 2
  // to 5, 4 rows). A second call finds only 3 pairs and removes nothing.
  append("s", call);
  auto pruned = store_.prune_scheduled_messages("s", 3);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 4);
  EXPECT_EQ(seqs("s"), (std::vector<int64_t>{0, 1, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(scalar("SELECT msg_count FROM sessions WHERE session_id = ?", "s"), 8);
  EXPECT_EQ(*store_.prune_scheduled_messages("s", 3), 0);

  // A marker followed by another user message goes alone; the old marker counts; a string is
  // tested untrimmed; negative keep counts as 0; ordinary turns stay.
  append("t", {plain_user("Scheduled task: old"), plain_user("[SCHEDULED] next"),
               assistant_msg("out"), plain_user(" [SCHEDULED] indented"), assistant_msg("kept")});
  auto all = store_.prune_scheduled_messages("t", -1);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 3);
  EXPECT_EQ(seqs("t"), (std::vector<int64_t>{3, 4}));
}

TEST_F(StoreTest, CleanupRemovesIdleConversationsExceptWeb) {
  append("old-telegram", {user_msg("a")}, {.channel_type = "telegram"});
  append("old-web", {user_msg("b")}, {.channel_type = "web"});
  clock_.advance(std::chrono::hours(24 * 10));
  append("fresh", {user_msg("c")}, {.channel_type = "telegram"});
  // The two old sessions are 10 days idle, so a 20-day limit removes none.
  auto none = store_.cleanup_old_sessions(20, {"web"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  std::string log;
  log = testing_support::captured_log([&] {
    // A 5-day limit removes only "old-telegram". "old-web" is exempt by its channel, and "fresh"
    // is 0 days idle.
    auto deleted = store_.cleanup_old_sessions(5, {"web"});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 1);
  });
  EXPECT_NE(log.find("[ConversationStore] Pruned 1 expired sessions"), std::string::npos) << log;
  EXPECT_TRUE(seqs("old-telegram").empty());
  EXPECT_EQ(seqs("old-web").size(), 1u);
  EXPECT_EQ(seqs("fresh").size(), 1u);
  // Without an age: the setting, else 30 days.
  clock_.advance(std::chrono::hours(24 * 31));
  // Thirty-one days later, "fresh" is 31 days idle, past the 30-day fallback, and is removed.
  // "old-web" stays exempt.
  EXPECT_EQ(*store_.cleanup_old_sessions(std::nullopt, {"web"}), 1);
  EXPECT_EQ(seqs("old-web").size(), 1u);
}

// ---- side data ----------------------------------------------------------------------------------

TEST_F(StoreTest, AttachExtras) {
  auto answer = assistant_msg("first");
  // The usage text is kept in the stored extras under "usage", and later merges must keep it.
  answer->extras.usage_json = R"({"total_tokens":7})";
  append("s", {user_msg("q"), answer, user_msg("q2"), assistant_msg("second")});

  // Newest assistant message; a merge keeps what was there.
  nlohmann::json audio = {{"audio", {{"url", "/a.mp3"}, {"kind", "tts"}}}};
  // Merges into the newest assistant message and returns its seq, 3. An empty object changes
  // nothing and returns nullopt, as does a session that does not exist.
  EXPECT_EQ(store_.attach_extras_to_last_assistant("s", audio), 3);
  EXPECT_EQ(store_.attach_extras_to_last_assistant("s", nlohmann::json::object()), std::nullopt);
  EXPECT_EQ(store_.attach_extras_to_last_assistant("none", audio), std::nullopt);

  auto snapshot = store_.get_assistant_message_snapshot("s", 1);
  ASSERT_TRUE(snapshot && *snapshot);
  // With a snapshot of seq 1, the merge adds "audio" next to the existing "usage". A negative seq
  // or a missing snapshot is refused.
  EXPECT_EQ(store_.attach_extras_to_assistant("s", 1, audio, *snapshot), 1);
  EXPECT_EQ(nlohmann::json::parse(
                text("SELECT extras FROM messages WHERE seq = 1 AND session_id = ?", "s")),
            nlohmann::json::parse(
                R"({"usage":{"total_tokens":7},"audio":{"url":"/a.mp3","kind":"tts"}})"));
  EXPECT_EQ(store_.attach_extras_to_assistant("s", -1, audio, *snapshot), std::nullopt);
  EXPECT_EQ(store_.attach_extras_to_assistant("s", 1, audio, std::nullopt), std::nullopt);
  EXPECT_EQ(*store_.get_assistant_message_snapshot("s", 0), std::nullopt);  // a user message

  // Regenerated after the snapshot: left alone.
  auto before = *store_.get_assistant_message_snapshot("s", 3);
  // Deletes the reply at seq 3 but keeps its user message at 2. The regenerated reply is then
  // numbered 3 again, so the snapshot taken before no longer matches and the merge is refused.
  ASSERT_TRUE(*store_.delete_message_pair("s", 2, /*delete_user=*/false));
  append("s", {assistant_msg("regenerated")});
  EXPECT_EQ(store_.attach_extras_to_assistant("s", 3, {{"x", 1}}, before), std::nullopt);
  EXPECT_EQ(text("SELECT extras FROM messages WHERE seq = 3 AND session_id = ?", "s"), "");
}

// ---- the interfaces the store serves
// -------------------------------------------------------------

TEST_F(StoreTest, ServesTheStepWriterAndTheArtifactIndexer) {
  // A reply arriving after the conversation was deleted is refused, not stored.
  auto refused = make_store_write_function(store_, "gone", {.create_if_missing = false});
  // A writer bound to a session that does not exist, with creation disallowed, fails instead of
  // storing the reply.
  auto r = refused({assistant_msg("late")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(seqs("gone").empty());

  auto write = make_store_write_function(store_, "s", {.channel_type = "web"});
  ASSERT_TRUE(write({user_msg("write a page"), tool_call("c1")}));

  const auto workspace = dir_.path() / "ws";
  testing_support::write_text(workspace / "site" / "index.html", "<p>hi</p>");
  auto call = make_message(
      "assistant", {ContentBlock::make_tool_use(
                       "w1", "write", R"({"path":"site/index.html","content":"<p>hi</p>"})")});
  auto result = make_message("user", {ContentBlock::make_tool_result("w1", "written")});
  MessageList step = {call, result, assistant_msg("done")};
  ASSERT_TRUE(write(step));
  // Indexes the file named in the write tool call, whose path is relative to the workspace. The
  // entry records the canonical absolute path, kind "html", source "write", the turn's first seq
  // (0) and the session's channel.
  index_message_artifacts(store_, "s", step, workspace.string());

  auto page = store_.list_artifacts();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].path,
            std::filesystem::weakly_canonical(workspace / "site" / "index.html").string());
  EXPECT_EQ(page->items[0].kind, "html");
  EXPECT_EQ(page->items[0].source, "write");
  EXPECT_EQ(page->items[0].turn_seq, 0);
  EXPECT_EQ(page->items[0].session_channel, "web");
}

// ---- binding and replacement
// ---------------------------------------------------------------------

TEST(ConversationStoreBinding, HandlesAreCachedPerFileAndAgent) {
  testing_support::TempDataRoot root;
  // Clears the process-wide cache so handles from earlier tests in this process are not returned.
  clear_conversation_store_cache();
  auto by_identity = get_conversation_store();
  const auto expected =
      std::filesystem::weakly_canonical(root.workspace()) / "memory" / "long-term" / "index.db";
  EXPECT_EQ(by_identity->db_path(), expected);
  EXPECT_EQ(by_identity->agent_id(), "");
  EXPECT_EQ(get_conversation_store().get(), by_identity.get());

  // A workspace nobody owns, in a one-agent roster: its own file. Written with "~" or absolute.
  const auto home_ws = root.home() / "elsewhere";
  // "~" is expanded to the home folder before the cache lookup, so both spellings yield one handle
  // and one file.
  auto tilde = get_conversation_store(std::filesystem::path("~/elsewhere"));
  auto absolute = get_conversation_store(home_ws);
  EXPECT_EQ(tilde.get(), absolute.get());
  EXPECT_EQ(tilde->db_path(),
            std::filesystem::weakly_canonical(home_ws) / "memory" / "long-term" / "index.db");

  // The default agent's workspace binds to the shared file with "".
  EXPECT_EQ(get_conversation_store(root.workspace()).get(), by_identity.get());

  // Clearing the cache builds new handles; the old ones keep working.
  clear_conversation_store_cache();
  auto fresh = get_conversation_store();
  EXPECT_NE(fresh.get(), by_identity.get());
  EXPECT_TRUE(*by_identity->append_messages("s", {user_msg("q")}, {}, std::string()));
  EXPECT_EQ(fresh->load_messages("s")->size(), 1u);
  clear_conversation_store_cache();
}

TEST(ConversationStoreBinding, SeveralAgentsShareTheDefaultAgentsFile) {
  testing_support::TempDataRoot root;
  auto registry =
      AgentRegistry::from_config(nlohmann::json{{"agent_workspace", root.workspace().string()},
                                                {"agents", {{{"id", "main"}}, {{"id", "helper"}}}},
                                                {"default_agent_id", "main"}});
  ASSERT_TRUE(registry) << registry.error().message;
  set_agent_registry(*registry);
  clear_conversation_store_cache();
  const auto shared =
      std::filesystem::weakly_canonical(root.workspace()) / "memory" / "long-term" / "index.db";
  struct Case {
    std::optional<std::filesystem::path> workspace;
    std::string agent;
  } cases[] = {
      {std::nullopt, ""},
      {root.workspace(), ""},
      {root.workspace() / "agents" / "helper", "helper"},
      {root.root() / "x" / "agents" / "ghost" / "deeper", "ghost"},
      {root.root() / "agents" / "main", ""},
      {root.root() / "plain", ""},
  };
  for (const auto& c : cases) {
    auto store = get_conversation_store(c.workspace);
    EXPECT_EQ(store->db_path(), shared);
    EXPECT_EQ(store->agent_id(), c.agent) << (c.workspace ? c.workspace->string() : "none");
  }
  {
    // With no workspace given, the agent comes from the ambient identity. The default agent "main"
    // again maps to "".
    use_identity scope(RuntimeIdentity{.agent_id = "helper"});
    EXPECT_EQ(get_conversation_store()->agent_id(), "helper");
  }
  {
    use_identity scope(RuntimeIdentity{.agent_id = "main"});
    EXPECT_EQ(get_conversation_store()->agent_id(), "");
  }
  clear_conversation_store_cache();
}

// Workspace paths are resolved once and kept: a path that appears later (here as a link to a
// folder) and a workspace moved in the roster must still bind to their agent.
TEST(ConversationStoreBinding, AWorkspaceThatAppearsOrMovesBindsAfresh) {
  testing_support::TempDataRoot root;
  const auto target = root.root() / "real-helper";
  const auto link = root.root() / "helper-link";
  const auto moved = root.root() / "moved-helper";
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(moved);
  auto install_roster = [&](const std::filesystem::path& helper_workspace) {
    auto registry = AgentRegistry::from_config(nlohmann::json{
        {"agent_workspace", root.workspace().string()},
        {"agents",
         {{{"id", "main"}}, {{"id", "helper"}, {"workspace", helper_workspace.string()}}}},
        {"default_agent_id", "main"}});
    ASSERT_TRUE(registry) << registry.error().message;
    set_agent_registry(*registry);
  };
  install_roster(link);
  clear_conversation_store_cache();
  // The roster names the link as the helper's workspace, but the link does not exist yet, so the
  // folder it will point to still belongs to no agent.
  EXPECT_EQ(get_conversation_store(target)->agent_id(), "");  // the link is not there yet

  std::filesystem::create_directory_symlink(target, link);
  EXPECT_EQ(get_conversation_store(target)->agent_id(), "helper");
  EXPECT_EQ(get_conversation_store(link)->agent_id(), "helper");

  // Installing a new roster must rebind on the next call: the old folder goes back to "" and the
  // new one binds "helper".
  install_roster(moved);
  EXPECT_EQ(get_conversation_store(target)->agent_id(), "");
  EXPECT_EQ(get_conversation_store(moved)->agent_id(), "helper");
  clear_conversation_store_cache();
}

// A workspace given through a link binds the folder the link leads to now: pointed at another
// agent's folder, the same spelling binds that agent.
TEST(ConversationStoreBinding, AWorkspaceLinkPointedElsewhereBindsItsNewFolder) {
  testing_support::TempDataRoot root;
  const auto first = root.root() / "helper-one";
  const auto second = root.root() / "helper-two";
  const auto link = root.root() / "helper-current";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  std::filesystem::create_directory_symlink(first, link);
  auto registry = AgentRegistry::from_config(nlohmann::json{
      {"agent_workspace", root.workspace().string()},
      {"agents",
       {{{"id", "main"}},
        {{"id", "one"}, {"workspace", first.string()}},
        {{"id", "two"}, {"workspace", second.string()}}}},
      {"default_agent_id", "main"}});
  ASSERT_TRUE(registry) << registry.error().message;
  set_agent_registry(*registry);
  clear_conversation_store_cache();
  EXPECT_EQ(get_conversation_store(link)->agent_id(), "one");

  std::filesystem::remove(link);
  // The same link spelling now leads to the second agent's folder, and the next lookup must bind
  // "two" instead of keeping "one".
  std::filesystem::create_directory_symlink(second, link);
  EXPECT_EQ(get_conversation_store(link)->agent_id(), "two");
  clear_conversation_store_cache();
}

TEST_F(StoreTest, RecoversWhenTheFileIsReplacedWhileRunning) {
  append("s", {user_msg("before")});
  // Removes the database and its `-wal` and `-shm` companions while the store still holds
  // connections to them.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path().string() + suffix);
  }
  std::string log = testing_support::captured_log([&] { append("s", {user_msg("after")}); });
  EXPECT_NE(log.find("[ConversationStore] Shared DB file was replaced; recreating conversation "
                     "schema"),
            std::string::npos)
      << log;
  // The old rows went with the file, so the append after recreation starts again at seq 0.
  EXPECT_EQ(seqs("s"), (std::vector<int64_t>{0}));
  EXPECT_TRUE(store_.runs_ready());

  // Another database moved over it: its tables stay, the conversation tables are added.
  const auto other = dir_.path() / "other.db";
  {
    auto db = sqlite::Database::open(other);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec("CREATE TABLE notes (t TEXT)"));
  }
  std::filesystem::rename(other, path());
  // The leftover log from the removed file is deleted so it is not applied to the database moved
  // in.
  std::filesystem::remove(path().string() + "-wal");
  log = testing_support::captured_log([&] { EXPECT_TRUE(store_.load_messages("s")->empty()); });
  EXPECT_NE(log.find("Shared DB file was replaced"), std::string::npos);
  auto conn = store_.connection();
  EXPECT_TRUE(*conn->db().has_table("notes"));
  EXPECT_TRUE(*conn->db().has_table("messages"));
}

TEST_F(StoreTest, ForgettingTheSchemaIdentitySetsTheSchemaUpAgain) {
  // The next access treats the file as replaced once, logs it and sets the schema up again. The
  // following append finds the identity known and logs nothing.
  store_.forget_schema_identity();
  std::string log = testing_support::captured_log([&] { append("s", {user_msg("q")}); });
  EXPECT_NE(log.find("Shared DB file was replaced"), std::string::npos);
  log = testing_support::captured_log([&] { append("s", {user_msg("q")}); });
  EXPECT_EQ(log.find("Shared DB file was replaced"), std::string::npos);
}

TEST_F(StoreTest, OwnConnectionSeesTheSameFile) {
  append("s", {user_msg("q")});
  // `open_connection` gives a connection separate from the store's own. A transaction committed on
  // it must be visible through the store's connection.
  auto own = store_.open_connection();
  ASSERT_TRUE(own) << own.error().message;
  auto tx = sqlite::Transaction::begin(**own);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*own)->exec("DELETE FROM messages; DELETE FROM sessions"));
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(seqs("s").empty());
}

}  // namespace
}  // namespace kiv
