/*
 * Tests the run ledger and the artifact index that ConversationStore keeps in a SQLite file inside
 * a temporary directory. The fixture opens two stores on the same file: one under the empty agent
 * id and one under "helper". Both share a FakeClock, so every recorded timestamp can be predicted
 * exactly. Tests create, finish, list and delete runs, and check the process-wide live-run set
 * through is_live_run and live_run_count. Some states are forced with raw SQL through
 * connection(). Artifacts are recorded, queried, pinned, titled and deleted per agent. Each store
 * call returns an expected-like result: dereferencing yields the value, and error() carries a code
 * and a message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::FakeClock;
using testing_support::TempDir;

class LedgerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ and clock_ exist before these constructors
  // call path() and read clock_. Both stores point at the same index.db, which lets tests see one
  // agent's rows from the other.
  LedgerTest() : store_(path(), "", clock_), helper_(path(), "helper", clock_) {}

  std::filesystem::path path() const { return dir_.path() / "index.db"; }
  // Ten-second steps keep successive timestamps distinct, which the ordering, paging and "since"
  // checks rely on.
  void tick() { clock_.advance(std::chrono::seconds(10)); }
  // Whole seconds since the epoch of the fake wall clock, the unit the store writes into
  // started_at, ended_at, created_at, updated_at and pinned_at.
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
        .count();
  }
  // A failed listing is recorded as a non-fatal failure; otherwise the run ids come back in the
  // store's own order.
  std::vector<std::string> ids(const RunFilter& filter) {
    auto runs = store_.list_runs(filter);
    EXPECT_TRUE(runs) << runs.error().message;
    std::vector<std::string> out;
    for (const auto& run : *runs) out.push_back(run.run_id);
    return out;
  }
  // Keeps the page's item order, so callers can compare sorted listings.
  std::vector<std::string> paths(const ArtifactPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.path);
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  ConversationStore store_;
  ConversationStore helper_;
};

// ---- runs ---------------------------------------------------------------------------------------

TEST_F(LedgerTest, CreateIsIdempotentAndRequiresAnId) {
  // The inner bool is true only when a new row is written. A second create with the same id
  // reports false and leaves the first row (agent "main") in place. An empty id is an error
  // result, not false.
  auto first = store_.create_run("r1", {.agent_id = "main", .session_id = "s"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*store_.create_run("r1", {.agent_id = "main"}));
  auto empty = store_.create_run("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(empty.error().message, "run_id is required");

  // A missing run is a successful lookup holding nullopt; only bad input produces an error result.
  auto run = *store_.get_run("r1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "running");
  EXPECT_EQ(run->agent_id, "main");
  EXPECT_EQ(run->ended_at, std::nullopt);
  // With no extras given, the stored extras are the empty JSON object.
  EXPECT_EQ(run->extras_json, "{}");
  // Creating a run also enters it into the process-wide live set.
  EXPECT_TRUE(is_live_run("r1"));
  EXPECT_EQ(*store_.get_run("missing"), std::nullopt);
}

TEST_F(LedgerTest, FinishMergesExtrasAndLeavesTheLiveSet) {
  // Five scheduler keys. The finish adds output_preview, so the merged object is expected to hold
  // 6 keys with none lost.
  const std::string scheduler_extras =
      R"({"action_type":"agent_task","channel_type":"web","instance_id":"i1",)"
      R"("task_name":"Daily news","trigger":"scheduled"})";
  ASSERT_TRUE(*store_.create_run("sched", {.session_id = "s",
                                           .task_id = "t1",
                                           .task_source = "scheduler",
                                           .extras_json = scheduler_extras}));
  // The tick makes ended_at provably the finish time rather than the start time.
  tick();
  auto finished = store_.finish_run("sched", "done", "", R"({"output_preview":"hello"})");
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
  EXPECT_FALSE(is_live_run("sched"));
  auto run = **store_.get_run("sched");
  EXPECT_EQ(run.status, "done");
  EXPECT_EQ(run.ended_at, now());
  auto extras = nlohmann::json::parse(run.extras_json);
  EXPECT_EQ(extras["task_name"], "Daily news");
  EXPECT_EQ(extras["output_preview"], "hello");
  EXPECT_EQ(extras.size(), 6u);

  // The third argument of finish_run is stored as the run's error text.
  ASSERT_TRUE(*store_.create_run("bad"));
  EXPECT_TRUE(*store_.finish_run("bad", "failed", "boom"));
  EXPECT_EQ((**store_.get_run("bad")).error, "boom");
  // Finishing an unknown run reports false with or without extras to merge.
  EXPECT_FALSE(*store_.finish_run("never-created"));
  EXPECT_FALSE(*store_.finish_run("never-created", "done", "", R"({"a":1})"));

  // update_run_extras merges into the extras without touching the status. An empty object reports
  // false, as does an unknown run id.
  EXPECT_TRUE(*store_.update_run_extras("bad", R"({"note":"seen"})"));
  EXPECT_EQ((**store_.get_run("bad")).status, "failed");
  EXPECT_FALSE(*store_.update_run_extras("bad", "{}"));
  EXPECT_FALSE(*store_.update_run_extras("nope", R"({"a":1})"));
}

// Start times: top-a at T, child and top-b at T+10, task at T+20. The listing is newest first, and
// of the two runs sharing T+10, top-b (inserted later) comes first. Each case below traces a
// filter over these four runs.
TEST_F(LedgerTest, ListFiltersOrdersAndPages) {
  ASSERT_TRUE(*store_.create_run("top-a", {.agent_id = "main", .session_id = "s"}));
  tick();
  // second_start is T+10. The "since" case returns only task, so the bound is strict: runs
  // starting exactly at T+10 are excluded.
  const int64_t second_start = now();
  ASSERT_TRUE(*store_.create_run(
      "child", {.agent_id = "main", .session_id = "s", .parent_run_id = "top-a"}));
  // top-b's agent id is the empty string, the only such run, so the agent_empty case selects it
  // alone.
  ASSERT_TRUE(*store_.create_run("top-b", {.agent_id = "", .session_id = "s2"}));
  tick();
  ASSERT_TRUE(*store_.create_run(
      "task", {.agent_id = "helper", .task_id = "t1", .task_source = "scheduler"}));
  struct Case {
    const char* name;
    RunFilter filter;
    std::vector<std::string> expected;
  };
  // An empty parent_run_id selects top-level runs. The bad_paging case shows a limit of 0 yielding
  // one row and a negative offset starting from the first row.
  const std::vector<Case> cases = {
      {"all", {}, {"task", "top-b", "child", "top-a"}},
      {"top_level", {.parent_run_id = ""}, {"task", "top-b", "top-a"}},
      {"children", {.parent_run_id = "top-a"}, {"child"}},
      {"session", {.session_id = "s"}, {"child", "top-a"}},
      {"scheduler", {.task_source = "scheduler", .task_id = "t1"}, {"task"}},
      {"agent_empty", {.agent_id = ""}, {"top-b"}},
      {"since_excludes_equal", {.since = second_start}, {"task"}},
      {"status", {.status = "running", .limit = 2}, {"task", "top-b"}},
      {"offset", {.limit = 2, .offset = 3}, {"top-a"}},
      {"bad_paging", {.limit = 0, .offset = -4}, {"task"}},
  };
  // SCOPED_TRACE labels any failing comparison with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.filter), c.expected);
  }
}

// Given an agent id, delete_run removes the run only if that agent owns it. Without one, it
// removes the run whatever its agent. A second delete of the same id reports false.
TEST_F(LedgerTest, DeleteOnlyTheNamedAgentsRun) {
  ASSERT_TRUE(*store_.create_run("r", {.agent_id = "main"}));
  EXPECT_FALSE(*store_.delete_run("r", std::string("helper")));
  EXPECT_TRUE(*store_.get_run("r"));
  EXPECT_TRUE(*store_.delete_run("r", std::string("main")));
  EXPECT_FALSE(*store_.delete_run("r"));
}

// get_run_detail lifts task_name, trigger, channel_type and output_preview out of the extras into
// fields; what remains in run.extras_json is then "{}". channel_type is empty when the extras lack
// it. full_output comes from the assistant reply among the messages tagged with this run id. The
// message tagged "other" is not used.
TEST_F(LedgerTest, RunDetailFindsTheDeliveredOutput) {
  const std::string extras =
      R"({"task_name":"News","action_type":"agent_task","trigger":"manual"})";
  ASSERT_TRUE(*store_.create_run(
      "sched",
      {.agent_id = "", .session_id = "chat", .task_source = "scheduler", .extras_json = extras}));
  ASSERT_TRUE(*store_.finish_run("sched", "done", "", R"({"output_preview":"short"})"));
  ASSERT_TRUE(
      *store_.append_messages("chat", {make_user_text_message("hi")}, {}, std::string("other")));
  ASSERT_TRUE(*store_.append_messages(
      "chat",
      {make_user_text_message("  [SCHEDULED] News"),
       make_message("assistant", {ContentBlock::make_text("The full output")})},
      {}, std::string("sched")));
  auto detail = *store_.get_run_detail("sched");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->task_name, "News");
  EXPECT_EQ(detail->trigger, "manual");
  EXPECT_EQ(detail->channel_type, "");
  EXPECT_EQ(detail->output_preview, "short");
  EXPECT_EQ(detail->run.extras_json, "{}");
  EXPECT_EQ(detail->full_output, "The full output");

  // Once the pair was pruned, only the stored preview remains.
  ASSERT_EQ(*store_.prune_scheduled_messages("chat", 0), 2);
  // prune_scheduled_messages removed the user/assistant pair, so there is no reply left to read
  // full_output from.
  detail = *store_.get_run_detail("sched");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->full_output, std::nullopt);
  EXPECT_EQ(detail->output_preview, "short");
  // An unknown run gives a successful nullopt here too.
  EXPECT_EQ(*store_.get_run_detail("missing"), std::nullopt);
}

TEST_F(LedgerTest, RunDetailLooksUpTheDefaultAgentUnderTheEmptyId) {
  // TempDataRoot gives this test a roster whose default agent is "default".
  testing_support::TempDataRoot root;  // the roster's default agent is "default"
  // The run's agent is "default", but its messages are written by store_ under the empty id. The
  // lookup still finds the reply "y", so the default agent's conversation is read under "".
  ASSERT_TRUE(*store_.create_run("r", {.agent_id = "default", .session_id = "c"}));
  ASSERT_TRUE(*store_.append_messages(
      "c", {make_plain_message("user", "Scheduled task: x"), make_plain_message("assistant", "y")},
      {}, std::string("r")));
  EXPECT_EQ((**store_.get_run_detail("r")).full_output, "y");
}

TEST_F(LedgerTest, UnfinishedRunsOfAConversation) {
  // unfinished_runs maps each run id of a conversation to a displayed status. A live running run
  // shows "running". A failed run shows "interrupted". A done run is left out. helper_'s run is
  // included, so agents are not filtered.
  ASSERT_TRUE(*store_.create_run("live", {.session_id = "s"}));
  ASSERT_TRUE(*store_.create_run("failed", {.session_id = "s"}));
  ASSERT_TRUE(*store_.finish_run("failed", "failed", "x"));
  ASSERT_TRUE(*store_.create_run("done", {.session_id = "s"}));
  ASSERT_TRUE(*store_.finish_run("done"));
  ASSERT_TRUE(*helper_.create_run("other-agent", {.session_id = "s"}));
  // A run still marked running that this process does not run (cut off by a stop).
  ASSERT_TRUE(*store_.create_run("cut-off", {.session_id = "s", .status = "queued"}));
  {
    // The connection handle lives only inside this block.
    auto conn = store_.connection();
    ASSERT_TRUE(conn->db().exec("UPDATE runs SET status = 'running' WHERE run_id = 'cut-off'"));
  }
  std::map<std::string, std::string> expected = {{"live", "running"},
                                                 {"failed", "interrupted"},
                                                 {"other-agent", "running"},
                                                 {"cut-off", "interrupted"}};
  EXPECT_EQ(store_.unfinished_runs("s"), expected);
  // A conversation with no runs yields an empty map.
  EXPECT_TRUE(store_.unfinished_runs("elsewhere").empty());
}

// At start-up the runs an earlier process left marked running are closed as interrupted; the
// runs this process runs stay open until a stop closes them too.
TEST_F(LedgerTest, RunsLeftRunningAreClosedAsInterrupted) {
  ASSERT_TRUE(*store_.create_run("live", {.session_id = "s"}));
  ASSERT_TRUE(*store_.create_run("done", {.session_id = "s"}));
  ASSERT_TRUE(*store_.finish_run("done"));
  // A run an earlier process opened: marked running in the file, not live here.
  ASSERT_TRUE(*store_.create_run("cut-off", {.session_id = "s", .status = "queued"}));
  {
    auto conn = store_.connection();
    ASSERT_TRUE(conn->db().exec("UPDATE runs SET status = 'running' WHERE run_id = 'cut-off'"));
  }
  tick();
  // With include_live false, only running rows that are not in the live set are closed. Here that
  // is one row: "cut-off". Each closed row gets status interrupted, the given error text and
  // ended_at set to now.
  auto closed = store_.interrupt_running_runs(/*include_live=*/false, "the service stopped");
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(*closed, 1);
  const RunRecord cut_off = **store_.get_run("cut-off");
  EXPECT_EQ(cut_off.status, "interrupted");
  EXPECT_EQ(cut_off.error, "the service stopped");
  EXPECT_EQ(cut_off.ended_at, now());
  EXPECT_EQ((**store_.get_run("live")).status, "running");
  EXPECT_EQ((**store_.get_run("done")).status, "done");
  // The history still shows the closed run as interrupted.
  EXPECT_EQ(store_.unfinished_runs("s"),
            (std::map<std::string, std::string>{{"live", "running"}, {"cut-off", "interrupted"}}));

  // A stopping process closes its own runs too.
  const size_t live_before = live_run_count();  // the set is the process's (other tests add)
  // With include_live true, helper_ also closes "live", which store_ created. That is the only
  // running row left, so the count is 1 and the run leaves the live set. A repeat call finds
  // nothing and returns 0.
  EXPECT_EQ(*helper_.interrupt_running_runs(/*include_live=*/true, "stopping"), 1);
  EXPECT_EQ((**store_.get_run("live")).status, "interrupted");
  EXPECT_EQ(live_run_count(), live_before - 1);
  EXPECT_FALSE(is_live_run("live"));
  EXPECT_EQ(*store_.interrupt_running_runs(/*include_live=*/true, "stopping"), 0);
}

// After a checkpoint the database file alone holds every write: a copy of it without the log
// reads them all.
TEST_F(LedgerTest, CheckpointLeavesAWholeDatabaseFile) {
  ASSERT_TRUE(*store_.create_run("r", {.session_id = "s"}));
  ASSERT_TRUE(*store_.append_messages("s", {make_plain_message("user", "kept in the file")}, {},
                                      std::string("r")));
  // The appended rows sit in the write-ahead log first, so the -wal file exists and is non-empty.
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "index.db-wal"));
  ASSERT_GT(std::filesystem::file_size(dir_.path() / "index.db-wal"), 0u);
  auto checkpointed = store_.checkpoint();
  ASSERT_TRUE(checkpointed) << checkpointed.error().message;
  // After the checkpoint the log is empty, so the main file alone holds every write.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "index.db-wal"), 0u);

  TempDir copy_dir;
  // Only index.db is copied, without its -wal file, so the copy can read only what the checkpoint
  // moved into the file.
  std::filesystem::copy_file(path(), copy_dir.path() / "index.db");
  ConversationStore copy(copy_dir.path() / "index.db", "", clock_);
  auto messages = copy.load_messages("s");
  ASSERT_TRUE(messages) << messages.error().message;
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0]->text, "kept in the file");
  EXPECT_EQ((**copy.get_run("r")).status, "running");
}

TEST_F(LedgerTest, UnusableRunsNameDisablesOnlyTheLedger) {
  // A view named "runs" occupies the ledger table's name. The store logs a warning and disables
  // only run tracking: artifacts and messages keep working.
  TempDir dir;
  const auto file = dir.path() / "legacy.db";
  {
    // A view holds the name, so the ledger table cannot be made (a legacy table would be set
    // aside instead).
    auto db = sqlite::Database::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec("CREATE VIEW runs AS SELECT 1 AS id, 'x' AS name"));
  }
  std::string log;
  std::unique_ptr<ConversationStore> store;
  log = testing_support::captured_log(
      [&] { store = std::make_unique<ConversationStore>(file, "", clock_); });
  EXPECT_NE(log.find("[ConversationStore] Run tracking unavailable ("), std::string::npos) << log;
  EXPECT_NE(log.find("); conversation history is unaffected"), std::string::npos);
  EXPECT_FALSE(store->runs_ready());
  EXPECT_TRUE(store->artifacts_ready());
  // With the ledger disabled, writes report false, lookups give nullopt, and listings and
  // unfinished maps are empty. No errors are raised.
  EXPECT_FALSE(*store->create_run("r"));
  EXPECT_FALSE(*store->finish_run("r"));
  EXPECT_EQ(*store->get_run("r"), std::nullopt);
  EXPECT_TRUE(store->list_runs()->empty());
  EXPECT_TRUE(store->unfinished_runs("s").empty());
  // The argument check comes first, so an empty id is still an error result here.
  EXPECT_FALSE(store->create_run(""));  // an empty id is still refused
  EXPECT_TRUE(*store->append_messages("s", {make_user_text_message("q")}, {}, std::string()));
  EXPECT_EQ(store->load_messages("s")->size(), 1u);
}

// ---- artifacts ----------------------------------------------------------------------------------

TEST_F(LedgerTest, RecordingTheSamePathMovesTheRowToTheNewestTurn) {
  // Conversation "a" has a user message at seq 0, so this first record lands on turn 0 of "a".
  ASSERT_TRUE(*store_.append_messages(
      "a", {make_user_text_message("make it"), make_plain_message("assistant", "ok")}, {},
      std::string()));
  ASSERT_TRUE(*store_.record_artifacts("a", {{"/w/report.html", "html", 10, "write"}}));
  const int64_t first_time = now();
  tick();
  // In "b", seq 0 is the user message q0, 1 the assistant reply, 2 the user message "again", and 3
  // a user-role tool result. The default turn is the newest visible user message, seq 2.
  ASSERT_TRUE(
      *store_.append_messages("b",
                              {make_user_text_message("q0"), make_plain_message("assistant", "a0"),
                               make_user_text_message("again"),
                               make_message("user", {ContentBlock::make_tool_result("t", "done")})},
                              {}, std::string()));
  // The entry with an empty path is skipped, so only one artifact counts. Re-recording
  // /w/report.html moves the existing row to "b", keeping created_at and refreshing size, source
  // and updated_at.
  ASSERT_EQ(
      *store_.record_artifacts("b", {{"/w/report.html", "html", 20, "edit"}, {"", "file", 0, ""}}),
      1);
  auto page = *store_.list_artifacts();
  ASSERT_EQ(page.items.size(), 1u);
  const auto& row = page.items[0];
  EXPECT_EQ(row.session_id, "b");
  EXPECT_EQ(row.turn_seq, 2);  // the newest visible user message, not the tool result
  EXPECT_EQ(row.size, 20);
  EXPECT_EQ(row.source, "edit");
  EXPECT_EQ(row.created_at, first_time);
  EXPECT_EQ(row.updated_at, now());
  EXPECT_TRUE(row.session_exists);
  // The session title shown is the first user message of "b".
  EXPECT_EQ(row.session_title, "q0");

  // An explicit turn, a missing conversation row, the default kind.
  ASSERT_EQ(*store_.record_artifacts("gone", {{"/w/x.bin", "", 1, "manual"}}, int64_t{7}), 1);
  page = *store_.list_artifacts({.path = "/w/x.bin"});
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].turn_seq, 7);
  EXPECT_EQ(page.items[0].kind, "file");
  EXPECT_FALSE(page.items[0].session_exists);
  EXPECT_EQ(page.items[0].session_title, std::nullopt);
  // An empty session id or an empty list records nothing and returns 0.
  EXPECT_EQ(*store_.record_artifacts("", {{"/w/y", "file", 0, ""}}), 0);
  EXPECT_EQ(*store_.record_artifacts("a", {}), 0);
}

// Four rows recorded at turn 0. Each case below treats the query as a literal, case-insensitive
// substring of the path. "%" matches only the name that contains it. "0_d" does not match
// "100%_done", because "_" is not a wildcard. The backslash matches itself.
TEST_F(LedgerTest, ListingQueriesArePlainSubstrings) {
  ASSERT_EQ(*store_.record_artifacts("s",
                                     {{"/w/100%_done.csv", "csv", 0, "write"},
                                      {"/w/1000_done.csv", "csv", 0, "write"},
                                      {"/w/UPPER.md", "markdown", 0, "write"},
                                      {"/w/back\\slash.txt", "text", 0, "write"}},
                                     int64_t{0}),
            4);
  struct Case {
    ArtifactQuery query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{.query = "%"}, {"/w/100%_done.csv"}},
      {{.query = "0_d"}, {"/w/1000_done.csv"}},
      {{.query = "upper"}, {"/w/UPPER.md"}},
      {{.query = "k\\s"}, {"/w/back\\slash.txt"}},
      {{.query = "' OR 1=1 --"}, {}},
      {{.kinds = {"markdown", "text"}}, {"/w/back\\slash.txt", "/w/UPPER.md"}},
      {{.agent_ids = std::vector<std::string>{}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.query);
    auto page = store_.list_artifacts(c.query);
    ASSERT_TRUE(page) << page.error().message;
    auto got = paths(*page);
    // Both sides are sorted because these cases check membership, not order.
    std::sort(got.begin(), got.end());
    auto want = c.expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // A title matches too.
  auto id = store_.list_artifacts({.path = "/w/UPPER.md"})->items[0].id;
  // The title is stored trimmed of surrounding spaces, and the query matches titles as well as
  // paths.
  ASSERT_TRUE(*store_.set_artifact_title(id, "  Quarterly %report  "));
  auto titled = *store_.list_artifacts({.query = "%rep"});
  ASSERT_EQ(titled.items.size(), 1u);
  EXPECT_EQ(titled.items[0].title, "Quarterly %report");
}

TEST_F(LedgerTest, PinTitleAndDeleteActOnTheHandlesAgentOnly) {
  // The artifact belongs to "helper". store_'s default listing does not show it, but an explicit
  // agent_ids filter does.
  ASSERT_EQ(*helper_.record_artifacts("s", {{"/h/file.png", "image", 5, "send"}}, int64_t{0}), 1);
  auto helper_rows = *store_.list_artifacts({.agent_ids = std::vector<std::string>{"helper"}});
  ASSERT_EQ(helper_rows.items.size(), 1u);
  const int64_t id = helper_rows.items[0].id;
  EXPECT_EQ(helper_rows.items[0].agent_id, "helper");
  // Changing another agent's artifact fails: pinning gives nullopt, and retitling or deleting
  // gives false.
  EXPECT_EQ(*store_.set_artifact_pinned(id, true), std::nullopt);
  EXPECT_FALSE(*store_.set_artifact_title(id, "x"));
  EXPECT_FALSE(*store_.delete_artifact(id));
  EXPECT_TRUE(store_.list_artifacts()->items.empty());

  tick();
  // Pinning returns the pin time and unpinning returns 0; only the owning agent's store gets these
  // results.
  EXPECT_EQ(*helper_.set_artifact_pinned(id, true), now());
  EXPECT_EQ(helper_.list_artifacts()->items[0].pinned_at, now());
  EXPECT_EQ(*helper_.set_artifact_pinned(id, false), 0);
  EXPECT_TRUE(*helper_.delete_artifact(id));
  // A second delete finds no row and reports false.
  EXPECT_FALSE(*helper_.delete_artifact(id));
}

TEST_F(LedgerTest, OrderAndPaging) {
  // f0 through f4 are recorded ten seconds apart, so f4 has the newest updated_at and f0 the
  // oldest.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(*store_.record_artifacts("s", {{"/w/f" + std::to_string(i), "file", 0, "write"}},
                                       int64_t{0}),
              1);
    tick();
  }
  auto id_of = [&](const std::string& p) {
    return store_.list_artifacts({.path = p})->items[0].id;
  };
  ASSERT_TRUE(*store_.set_artifact_pinned(id_of("/w/f1"), true));
  tick();
  ASSERT_TRUE(*store_.set_artifact_pinned(id_of("/w/f3"), true));
  // Pinned rows come first, most recently pinned first (f3, then f1). The rest follow newest
  // first: f4, f2, f0.
  EXPECT_EQ(paths(*store_.list_artifacts()),
            (std::vector<std::string>{"/w/f3", "/w/f1", "/w/f4", "/w/f2", "/w/f0"}));
  // Offset 4 reaches the last row, so has_more is false. Offset 1 with limit 2 leaves f2 and f0
  // beyond the page, so has_more is true.
  auto page = *store_.list_artifacts({.offset = 4, .limit = 2});
  EXPECT_EQ(paths(page), (std::vector<std::string>{"/w/f0"}));
  EXPECT_FALSE(page.has_more);
  page = *store_.list_artifacts({.offset = 1, .limit = 2});
  EXPECT_EQ(paths(page), (std::vector<std::string>{"/w/f1", "/w/f4"}));
  EXPECT_TRUE(page.has_more);
  // Bad paging is clamped: offset -3 starts at the first row and limit 0 returns one row, f3.
  page = *store_.list_artifacts({.offset = -3, .limit = 0});
  EXPECT_EQ(paths(page), (std::vector<std::string>{"/w/f3"}));
}

TEST_F(LedgerTest, ArtifactStoreInterfaceIndexesTheNewestTurn) {
  ASSERT_TRUE(*store_.append_messages(
      "s", {make_user_text_message("one"), make_user_text_message("two")}, {}, std::string()));
  // Calling through the ArtifactStore base shows the interface uses the same default turn.
  ArtifactStore& index = store_;
  auto written = index.record_artifacts("s", {{"/w/a.pdf", "pdf", 3, "write"}});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1);
  // "one" and "two" are user messages at seq 0 and 1, so the newest user turn is 1.
  EXPECT_EQ(store_.list_artifacts()->items[0].turn_seq, 1);
}

}  // namespace
}  // namespace kiv
