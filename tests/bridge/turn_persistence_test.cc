/*
 * Checks how AgentBridge writes a conversation's turns into the agent's ConversationStore and
 * keeps the run ledger that goes with them. Each fixture test builds a one-agent registry
 * ("main"), a Bridge and an AgentBridge over it, and takes the same store the bridge uses, so
 * assertions can read the messages table directly through column and session_exists. Tests call
 * the bridge's persist, pre-persist, accept and run methods, then check stored rows, run rows, the
 * ambient run id and captured log text. The disk-failure tests mount a small TinyFileSystem over
 * the store's folder and drop the store cache so the store reopens there, then watch writes being
 * held, retried or flushed at exit. The static helpers for stripping thinking, pruning scheduled
 * output and trimming turns are tested on plain message lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "bridge/agent_bridge.h"
#include "bridge/bridge.h"
#include "common/i18n.h"
#include "common/runtime_identity.h"
#include "config/config.h"
#include "support/test_env.h"
#include "support/tiny_fs.h"

namespace kiv {
namespace {

using Json = nlohmann::json;
using testing_support::captured_log;
using testing_support::TempDataRoot;
using testing_support::TinyFileSystem;

// Message builders for the tests; tool_call and tool_result take the same id so a test can build a
// matching call/result pair, always naming the bash tool and always answering "ok".
MessagePtr user(const std::string& text) { return make_user_text_message(text); }
MessagePtr assistant(const std::string& text) {
  return make_message("assistant", {ContentBlock::make_text(text)});
}
MessagePtr tool_call(const std::string& id) {
  return make_message("assistant", {ContentBlock::make_tool_use(id, "bash")});
}
MessagePtr tool_result(const std::string& id) {
  return make_message("user", {ContentBlock::make_tool_result(id, "ok")});
}

// The run id of the ambient identity as set by set_agent_run_id (no environment fallback here:
// TempDataRoot drops inherited variables).
std::string ambient_run_id() { return current_agent_run_id(); }

// Members are destroyed in reverse order, so agents (built on *bridge) goes before bridge, bridge
// (holding &bots) goes before bots, and root, which owns the data folders, goes last.
struct TurnPersistenceTest : ::testing::Test {
  TempDataRoot root;
  BotFactoryTable bots;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<AgentBridge> agents;
  std::shared_ptr<ConversationStore> store;

  // An ASSERT failing here aborts SetUp and the test body is skipped, so every test can assume
  // bridge, agents and store are set.
  void SetUp() override {
    std::vector<AgentProfile> profiles(1);
    profiles[0].id = "main";
    profiles[0].name = "Main";
    profiles[0].workspace = root.workspace();
    auto registry = AgentRegistry::create(profiles, "main");
    ASSERT_TRUE(registry) << registry.error().message;
    std::shared_ptr<const AgentRegistry> shared = *registry;
    // The bridge keeps a pointer to bots, which the member order above keeps alive for the
    // bridge's whole life.
    bridge = std::make_unique<Bridge>(Bridge::Factories{&bots, nullptr});
    agents = std::make_shared<AgentBridge>(*bridge, shared, std::make_shared<AgentRouter>(shared));
    // The fixture reads through the bridge's own store for "main", so what a test reads back is
    // exactly what the bridge wrote.
    auto found = agents->get_conversation_store("main");
    ASSERT_TRUE(found) << found.error().message;
    store = *found;
  }

  // One text column of the session's messages, in seq order.
  std::vector<std::string> column(const std::string& name, const std::string& session_id) {
    // Returns an empty vector, after recording a non-fatal failure, when no connection or
    // statement can be had; the column name is spliced into the SQL, so only the fixed column
    // names the tests pass belong here. Example: after persisting user("q") and assistant("a"),
    // column("role", "s1") gives {"user", "assistant"}.
    std::vector<std::string> out;
    auto conn = store->connection();
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto stmt =
        conn->db().prepare("SELECT " + name + " FROM messages WHERE session_id = ? ORDER BY seq");
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    stmt->bind(1, session_id);
    while (true) {
      auto row = stmt->step();
      // step yields an error or a false value at the end of the rows; either one ends the loop.
      if (!row || !*row) break;
      out.push_back(stmt->text(0));
    }
    return out;
  }

  bool session_exists(const std::string& session_id) {
    // A failed listing counts as "no such session" and also records a test failure.
    auto ids = store->list_session_ids();
    EXPECT_TRUE(ids);
    return ids && std::find(ids->begin(), ids->end(), session_id) != ids->end();
  }
};

// With persistence off, no messages reach the store, yet begin_run/end_run still write the ledger
// row with its final status and session.
TEST_F(TurnPersistenceTest, PersistenceOffStoresNothingButTheLedgerRowIsWritten) {
  conf().set("conversation_persistence", false);
  Context context(ContextType::TEXT, "hi");
  RunHandle run = agents->begin_run("s1", "main", context);
  ASSERT_FALSE(run.run_id.empty());
  // Pre-persisting answers false because nothing was stored, while persist_messages below answers
  // true: the messages are accepted even though they are not saved.
  EXPECT_FALSE(agents->pre_persist_user_message("s1", "hi", context, false, "main"));
  EXPECT_TRUE(agents->persist_messages("s1", {user("hi"), assistant("hello")}, "web", "main"));
  agents->end_run(run, "done");
  EXPECT_FALSE(session_exists("s1"));
  auto row = store->get_run(run.run_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "done");
  EXPECT_EQ((*row)->session_id, "s1");
}

TEST_F(TurnPersistenceTest, PrePersistStoresTheQueryAsTyped) {
  // Each case gives the inputs and whether pre-persisting stores the query; a stored query is kept
  // as typed, so "@ops hello" keeps its mention.
  struct Case {
    const char* name;
    const char* session_id;
    const char* query;
    bool scheduled_task;
    const char* display;
    bool stored;
    const char* extras;  // the stored extras text when stored
  };
  const Case cases[] = {
      {"plain", "s1", "@ops hello", false, "", true, ""},
      {"display", "s2", "hello", false, "shown", true, R"({"display":"shown"})"},
      {"no session", "", "hello", false, "", false, nullptr},
      {"no query", "s3", "", false, "", false, nullptr},
      {"scheduler session", "scheduler_main_t1", "run", false, "", false, nullptr},
      {"scheduled task", "s4", "run", true, "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context context(ContextType::TEXT, c.query);
    context.set("channel_type", "web");
    if (c.scheduled_task) context.set("is_scheduled_task", true);
    // An empty display string means the key is not set at all; only a non-empty display ends up in
    // extras, as {"display":"shown"}.
    if (*c.display) context.set("display", c.display);
    EXPECT_EQ(agents->pre_persist_user_message(c.session_id, c.query, context, false, "main"),
              c.stored);
    // With no session id there is no conversation to look up.
    if (!*c.session_id) continue;
    EXPECT_EQ(session_exists(c.session_id), c.stored);
    if (!c.stored) continue;
    auto loaded = store->load_messages(c.session_id);
    ASSERT_TRUE(loaded && loaded->size() == 1u);
    const Message& stored = *loaded->front();
    EXPECT_EQ(stored.role, "user");
    ASSERT_EQ(stored.blocks.size(), 1u);
    EXPECT_EQ(stored.blocks[0].type, BlockType::kText);
    EXPECT_EQ(stored.blocks[0].text, c.query);
    // The plain case stores an empty extras text, not an empty JSON object.
    EXPECT_EQ(column("extras", c.session_id), std::vector<std::string>{c.extras});
  }
}

// With clear_history true, the earlier two messages are dropped and the new user message is the
// only row.
TEST_F(TurnPersistenceTest, ClearHistoryStartsTheConversationAgain) {
  Context context(ContextType::TEXT, "q");
  ASSERT_TRUE(agents->persist_messages("s1", {user("old"), assistant("old answer")}, "", "main"));
  ASSERT_TRUE(agents->pre_persist_user_message("s1", "new", context, true, "main"));
  EXPECT_EQ(column("role", "s1"), std::vector<std::string>{"user"});
}

// Once the session is cleared mid-run, a reply written with create_if_missing false is dropped,
// not stored as a new conversation.
TEST_F(TurnPersistenceTest, AReplyToADeletedConversationIsDropped) {
  Context context(ContextType::TEXT, "q");
  ASSERT_TRUE(agents->pre_persist_user_message("s1", "q", context, false, "main"));
  ASSERT_TRUE(store->clear_session("s1"));
  bool answered = false;
  const std::string logged = captured_log([&] {
    answered = agents->persist_messages("s1", {tool_call("c1"), assistant("done")}, "web", "main",
                                        /*create_if_missing=*/false);
  });
  // True tells the caller the reply was dealt with, so it is not offered again; the log counts the
  // two dropped messages.
  EXPECT_TRUE(answered);  // not to be offered again
  EXPECT_NE(logged.find("[AgentBridge] Session s1 was deleted mid-run, dropped 2 reply message(s)"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(session_exists("s1"));
  // An empty reply with create_if_missing false does not bring the session back either.
  EXPECT_TRUE(agents->persist_messages("s1", {}, "web", "main", false));
  EXPECT_FALSE(session_exists("s1"));
}

// "ghost" is no registered agent, so both writes fail, answer false and log the session they were
// for.
TEST_F(TurnPersistenceTest, StorageFailuresAnswerFalse) {
  std::string logged = captured_log([&] {
    EXPECT_FALSE(agents->persist_messages("s1", {user("q")}, "", "ghost"));
    Context context(ContextType::TEXT, "q");
    EXPECT_FALSE(agents->pre_persist_user_message("s1", "q", context, false, "ghost"));
  });
  EXPECT_NE(logged.find("[AgentBridge] Failed to persist messages for session=s1: "),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[AgentBridge] Failed to pre-persist user message for session=s1: "),
            std::string::npos)
      << logged;
}

// The conversation store on a small file system that fills up: the writes it refuses are held,
// the log says so as an error, the reason is given in the configured language, and the held
// writes land in order, with their own run ids, once there is room again.
TEST_F(TurnPersistenceTest, WritesAFullDiskRefusesAreHeldAndLandInOrderOnceThereIsRoom) {
  // A 1 MiB file system over the store's folder; the test is skipped with the mount's error when
  // it cannot be mounted here.
  TinyFileSystem disk(root.workspace() / "memory" / "long-term", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  // The cached store was opened before the mount; dropping the cache makes the next lookup reopen
  // it on the small disk.
  clear_conversation_store_cache();
  store = *agents->get_conversation_store("main");

  ASSERT_TRUE(agents->persist_messages("s1", {user("q1"), assistant("a1")}, "web", "main"));
  // Nothing is held yet, so there is no reason to report.
  EXPECT_FALSE(agents->unsaved_reason("s1", "main"));
  // The disk must actually take some filler for the refused writes below to happen.
  ASSERT_GT(disk.fill(), 0u);

  std::string logged = captured_log([&] {
    // Each write runs under its own ambient run id, restored by the token afterwards; those ids
    // must come back later on the rows once the held writes land.
    auto run = set_agent_run_id("run-2");
    EXPECT_TRUE(agents->persist_messages("s1", {user("q2"), assistant("a2")}, "web", "main"));
    clear_agent_run_id(run);
    run = set_agent_run_id("run-3");
    // The session already exists, so create_if_missing false does not drop this write; it is held
    // like the one before.
    EXPECT_TRUE(agents->persist_messages("s1", {assistant("a2b")}, "web", "main", false));
    clear_agent_run_id(run);
  });
  EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Conversation s1 of agent main is not being saved"), std::string::npos)
      << logged;
  // Logged once for the failing store, not once per refused write.
  EXPECT_EQ(logged.find("is not being saved"), logged.rfind("is not being saved")) << logged;
  // Only q1 and a1 reached the store; the three later messages are held.
  EXPECT_EQ(column("content", "s1").size(), 2u);

  struct Case {
    std::string_view language;
    std::string reason;
    std::string notice;
  };
  // The reason is given in the current language, and unsaved_notice wraps it in the user-facing
  // sentence of that language.
  const Case cases[] = {
      {i18n::EN, "disk full", "This conversation is not being saved: disk full"},
      {i18n::ZH, "磁盘已满", "此对话没有被保存：磁盘已满"},
      {i18n::ZH_HANT, i18n::to_traditional("磁盘已满"),
       i18n::to_traditional("此对话没有被保存：磁盘已满")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // resolve_language switches the language used for the reason; English is restored after the
    // loop so later checks see the English text.
    i18n::resolve_language(std::string(c.language));
    std::optional<std::string> reason = agents->unsaved_reason("s1", "main");
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, c.reason);
    EXPECT_EQ(AgentBridge::unsaved_notice(*reason), c.notice);
  }
  i18n::resolve_language(std::string(i18n::EN));
  // Held writes are kept per agent as well as per session; "other" has none.
  EXPECT_FALSE(agents->unsaved_reason("s1", "other"));

  // Still full: retrying changes nothing.
  EXPECT_EQ(agents->retry_unsaved_writes(), 1u);
  disk.free_space();
  logged = captured_log([&] { EXPECT_EQ(agents->retry_unsaved_writes(), 0u); });
  EXPECT_NE(logged.find("Conversation s1 is saved again: 2 held write(s) stored"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(agents->unsaved_reason("s1", "main"));
  auto loaded = store->load_messages("s1");
  ASSERT_TRUE(loaded);
  std::vector<std::string> texts;
  for (const MessagePtr& message : *loaded) texts.push_back(text_of(*message));
  // The held writes land after the ones already stored and in the order they were made.
  EXPECT_EQ(texts, (std::vector<std::string>{"q1", "a1", "q2", "a2", "a2b"}));
  const std::vector<std::string> run_ids = column("run_id", "s1");
  ASSERT_EQ(run_ids.size(), 5u);
  // Rows 2 and 3 are q2 and a2 under run-2; row 4 is a2b under run-3, not under whatever run is
  // ambient when they finally land.
  EXPECT_EQ(run_ids[2], "run-2");
  EXPECT_EQ(run_ids[4], "run-3");
}

// At exit the held writes are offered once more: stored when the store takes them, otherwise
// reported lost in an ERROR that counts them.
TEST_F(TurnPersistenceTest, HeldWritesAreTriedOnceMoreAtExitAndTheLostOnesCounted) {
  // Same small-disk setup as above: mount, then reopen the store on it.
  TinyFileSystem disk(root.workspace() / "memory" / "long-term", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  clear_conversation_store_cache();
  store = *agents->get_conversation_store("main");
  ASSERT_TRUE(agents->persist_messages("s1", {user("q1")}, "", "main"));
  // With nothing held, the exit save has nothing to report and answers 0.
  EXPECT_EQ(agents->save_unsaved_writes_before_exit(), 0u);  // nothing held
  ASSERT_GT(disk.fill(), 0u);
  // These three refused writes are held: two for s1 and one for s2.
  captured_log([&] {
    EXPECT_TRUE(agents->persist_messages("s1", {assistant("a1")}, "", "main"));
    EXPECT_TRUE(agents->persist_messages("s1", {user("q2")}, "", "main"));
    EXPECT_TRUE(agents->persist_messages("s2", {user("other")}, "", "main"));
  });
  // The exit save answers how many writes it could not store, 3 here, and its ERROR counts both
  // writes and conversations.
  std::string logged =
      captured_log([&] { EXPECT_EQ(agents->save_unsaved_writes_before_exit(), 3u); });
  EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
  EXPECT_NE(logged.find("3 held write(s) of 2 conversation(s) could not be saved before exit"),
            std::string::npos)
      << logged;
  // The failed exit attempt kept the writes held, so a second exit save after freeing space stores
  // all of them and reports nothing lost.
  disk.free_space();
  logged = captured_log([&] { EXPECT_EQ(agents->save_unsaved_writes_before_exit(), 0u); });
  EXPECT_EQ(logged.find("could not be saved"), std::string::npos) << logged;
  EXPECT_EQ(column("role", "s1"), (std::vector<std::string>{"user", "assistant", "user"}));
}

// While writes are held, a new write of the same conversation queues behind them instead of
// overtaking them, even when the store takes it.
TEST_F(TurnPersistenceTest, AWriteNeverOvertakesHeldOnes) {
  // Same small-disk setup: mount, then reopen the store on it.
  TinyFileSystem disk(root.workspace() / "memory" / "long-term", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  clear_conversation_store_cache();
  store = *agents->get_conversation_store("main");
  ASSERT_TRUE(agents->persist_messages("s1", {user("q1")}, "", "main"));
  ASSERT_GT(disk.fill(), 0u);
  captured_log([&] { EXPECT_TRUE(agents->persist_messages("s1", {assistant("a1")}, "", "main")); });
  disk.free_space();
  // No retry is called: this write, which the store now takes, first lets the held a1 land, so the
  // rows stay in order user, assistant, user.
  EXPECT_TRUE(agents->persist_messages("s1", {user("q2")}, "", "main"));
  EXPECT_EQ(column("role", "s1"), (std::vector<std::string>{"user", "assistant", "user"}));
  EXPECT_FALSE(agents->unsaved_reason("s1", "main"));
}

// Each way a store can refuse writes is named in the reason, and the held write lands once the
// store is writable again.
TEST_F(TurnPersistenceTest, TheReasonNamesWhatIsWrongWithTheStore) {
  const std::filesystem::path folder = root.workspace() / "memory" / "long-term";
  struct Case {
    const char* name;
    // break_store makes the store refuse writes in one way, mend_store undoes it, and reason is
    // the text unsaved_reason must then give.
    std::function<bool(TinyFileSystem&)> break_store;  // false: the case cannot run here
    std::function<void(TinyFileSystem&)> mend_store;
    const char* reason;
  };
  const Case cases[] = {
      {"index.db is a directory",
       [&](TinyFileSystem&) {
         // The database and its -wal and -shm side files go first, so that a directory can take
         // the database's name.
         std::filesystem::remove_all(folder / "index.db");
         for (const char* suffix : {"-wal", "-shm"})
           std::filesystem::remove(folder / (std::string("index.db") + suffix));
         return std::filesystem::create_directory(folder / "index.db");
       },
       [&](TinyFileSystem&) { std::filesystem::remove(folder / "index.db"); },
       "the store file cannot be opened"},
      {"a read-only file system", [](TinyFileSystem& disk) { return disk.set_read_only(true); },
       [](TinyFileSystem& disk) { disk.set_read_only(false); }, "the store is read-only"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh disk for each case, and a distinct session (r1, r2), so one case's held writes
    // cannot mix with the next one's.
    TinyFileSystem disk(folder, 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.error();
    const std::string session = "r" + std::to_string(++n);
    clear_conversation_store_cache();
    store = *agents->get_conversation_store("main");
    ASSERT_TRUE(agents->persist_messages(session, {user("before")}, "", "main"));
    // No connection stays open on the file (a file open for writing keeps a mount writable).
    store.reset();
    // Clearing the cache as well as resetting store closes every handle on the file before the
    // store is broken.
    clear_conversation_store_cache();
    ASSERT_TRUE(c.break_store(disk)) << std::strerror(errno);
    const std::string logged = captured_log(
        [&] { EXPECT_TRUE(agents->persist_messages(session, {assistant("held")}, "", "main")); });
    // The write is still accepted (true) and held, and the reason names this case's fault.
    EXPECT_EQ(agents->unsaved_reason(session, "main"), c.reason) << logged;
    c.mend_store(disk);
    // The store is reopened on the mended disk before retrying, since the cached one was dropped.
    clear_conversation_store_cache();
    store = *agents->get_conversation_store("main");
    // After the retry nothing is held, and the held "assistant" message is the last row of the
    // session.
    captured_log([&] { EXPECT_EQ(agents->retry_unsaved_writes(), 0u); });
    EXPECT_FALSE(agents->unsaved_reason(session, "main"));
    EXPECT_EQ(column("role", session).back(), "assistant");
  }
}

TEST_F(TurnPersistenceTest, ThinkingBlocksAreStoredOnlyWhenThinkingIsOn) {
  // Thinking is kept in storage when enable_thinking is on, or when the configured model is
  // glm-5.3, as the last case shows even with enable_thinking off; in the other cases it is left
  // out.
  struct Case {
    const char* name;
    bool enable_thinking;
    const char* model;
    bool kept;
  };
  const Case cases[] = {
      {"off with an ordinary model", false, "gpt-4o", false},
      {"off without a model", false, "", false},
      {"on", true, "gpt-4o", true},
      {"thinking-only global model", false, "glm-5.3", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf().set("enable_thinking", c.enable_thinking);
    conf().set("model", c.model);
    MessagePtr answer = make_message(
        "assistant", {ContentBlock::make_thinking("hmm"), ContentBlock::make_text("answer")});
    const std::string session = "s" + std::to_string(++n);
    ASSERT_TRUE(agents->persist_messages(session, {user("q"), answer}, "", "main"));
    auto contents = column("content", session);
    ASSERT_EQ(contents.size(), 2u);
    // The content column holds the stored blocks as text, so finding "hmm" in it shows whether the
    // thinking block was kept.
    EXPECT_EQ(contents[1].find("hmm") != std::string::npos, c.kept) << contents[1];
    EXPECT_NE(contents[1].find("answer"), std::string::npos);
    // The in-memory message keeps its thinking whatever is stored.
    EXPECT_EQ(answer->blocks.size(), 2u);
  }
}

// Messages needing no change come back as the same pointers, including a user message with
// thinking; only an assistant message with thinking is copied without it, and the original keeps
// both blocks.
TEST(StripThinkingBlocksTest, CopiesOnlyAssistantMessagesWithThinking) {
  MessagePtr plain = make_plain_message("assistant", "plain");
  MessagePtr user_thinking = make_message("user", {ContentBlock::make_thinking("x")});
  MessagePtr thinking = make_message(
      "assistant", {ContentBlock::make_thinking("t"), ContentBlock::make_tool_use("c1", "bash")});
  const MessageList out = AgentBridge::strip_thinking_blocks({plain, user_thinking, thinking});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], plain);
  EXPECT_EQ(out[1], user_thinking);
  EXPECT_NE(out[2], thinking);
  ASSERT_EQ(out[2]->blocks.size(), 1u);
  EXPECT_EQ(out[2]->blocks[0].type, BlockType::kToolUse);
  EXPECT_EQ(thinking->blocks.size(), 2u);
}

// run_id, parent_run_id, task_id and task_source set on the context go into the ledger row; the
// parent comes from the context (p1) even though "outer" is ambient.
TEST_F(TurnPersistenceTest, RunIdsFromTheContextReachTheLedgerAndTheMessages) {
  auto outer = set_agent_run_id("outer");
  Context context(ContextType::TEXT, "q");
  context.set("run_id", "r1");
  context.set("parent_run_id", "p1");
  context.set("task_id", "t1");
  context.set("task_source", "scheduler");
  RunHandle run = agents->begin_run("s1", "main", context);
  EXPECT_EQ(run.run_id, "r1");
  EXPECT_TRUE(run.token && run.store);
  // begin_run makes its run ambient for the turn, and end_run gives the earlier ambient id back.
  EXPECT_EQ(ambient_run_id(), "r1");
  ASSERT_TRUE(agents->pre_persist_user_message("s1", "q", context, false, "main"));
  ASSERT_TRUE(agents->persist_messages("s1", {assistant("a")}, "", "main", false));
  agents->end_run(run, "failed", "boom");
  EXPECT_EQ(ambient_run_id(), "outer");
  clear_agent_run_id(outer);

  // The pre-persisted question and the reply both carry the run id of the turn.
  EXPECT_EQ(column("run_id", "s1"), (std::vector<std::string>{"r1", "r1"}));
  auto row = store->get_run("r1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->parent_run_id, "p1");
  EXPECT_EQ((*row)->task_id, "t1");
  EXPECT_EQ((*row)->task_source, "scheduler");
  EXPECT_EQ((*row)->agent_id, "main");
  EXPECT_EQ((*row)->status, "failed");
  EXPECT_EQ((*row)->error, "boom");
}

// With no run id in the context, a new id is made and the ambient "outer" becomes the parent in
// the ledger.
TEST_F(TurnPersistenceTest, TheAmbientRunIsTheParentOfANewRun) {
  auto outer = set_agent_run_id("outer");
  Context context(ContextType::TEXT, "q");
  RunHandle run = agents->begin_run("", "main", context);
  // A generated id is 32 lowercase hex characters.
  ASSERT_EQ(run.run_id.size(), 32u);
  EXPECT_EQ(run.run_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ambient_run_id(), run.run_id);
  agents->end_run(run, "cancelled");
  EXPECT_EQ(ambient_run_id(), "outer");
  // A second close does not restore again.
  agents->end_run(run, "cancelled");
  EXPECT_EQ(ambient_run_id(), "outer");
  clear_agent_run_id(outer);
  auto row = store->get_run(run.run_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->parent_run_id, "outer");
  // An empty session id is allowed and stored as empty.
  EXPECT_EQ((*row)->session_id, "");
  EXPECT_EQ((*row)->status, "cancelled");
}

TEST_F(TurnPersistenceTest, ARowThatWasNotWrittenStillMakesTheIdAmbient) {
  // A row for r1 already exists, so begin_run cannot write its own row; the row keeps agent
  // "earlier", yet r1 is still used for the turn.
  ASSERT_TRUE(store->create_run("r1", RunOptions{.agent_id = "earlier"}));
  Context context(ContextType::TEXT, "q");
  context.set("run_id", "r1");
  RunHandle run = agents->begin_run("s1", "main", context);
  EXPECT_EQ(run.run_id, "r1");
  EXPECT_EQ(ambient_run_id(), "r1");
  ASSERT_TRUE(agents->persist_messages("s1", {user("q"), assistant("a")}, "", "main"));
  agents->end_run(run, "done");
  // Nothing was ambient before the run, so closing it leaves the ambient id empty.
  EXPECT_EQ(ambient_run_id(), "");
  EXPECT_EQ(column("run_id", "s1"), (std::vector<std::string>{"r1", "r1"}));
  EXPECT_EQ((*store->get_run("r1"))->agent_id, "earlier");
}

// A message accepted before its turn runs is stored at once under a run that stays open for the
// turn; a turn that never runs closes it through close_accepted_run, once.
TEST_F(TurnPersistenceTest, AnAcceptedMessageIsStoredAndItsRunStaysOpenUntilClosed) {
  // accept_user_message reads session_id, channel_type and agent_id from the context, stores the
  // message at once and opens a run left "running" for the turn.
  Context context(ContextType::TEXT, "queued question");
  context.set("session_id", "s1");
  context.set("channel_type", "web");
  context.set("agent_id", "main");
  ASSERT_TRUE(agents->accept_user_message(context));
  // The new run id and the stored flag are written back into the context, so the later turn can
  // find that the message is already stored and which run it belongs to.
  ASSERT_TRUE(context.keys()->run_id);
  const std::string run_id = *context.keys()->run_id;
  // The run is not made ambient on the accepting thread.
  EXPECT_EQ(ambient_run_id(), "");  // the accepting thread goes on to other requests
  const bool* stored = context.keys()->find<bool>(kUserMessageStoredKey);
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(*stored);
  EXPECT_EQ(column("run_id", "s1"), std::vector<std::string>{run_id});
  auto loaded = store->load_messages("s1");
  ASSERT_TRUE(loaded && loaded->size() == 1u);
  EXPECT_EQ(loaded->front()->role, "user");
  auto row = store->get_run(run_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "running");
  EXPECT_EQ((*row)->session_id, "s1");
  EXPECT_EQ((*row)->agent_id, "main");
  EXPECT_TRUE(is_live_run(run_id));

  // Closing the accepted run ends it as live and records the given status.
  agents->close_accepted_run(context, "cancelled");
  EXPECT_FALSE(is_live_run(run_id));
  EXPECT_EQ((*store->get_run(run_id))->status, "cancelled");
  // Closed once: a later close (the turn's completion) leaves it as it is.
  agents->close_accepted_run(context, "done");
  EXPECT_EQ((*store->get_run(run_id))->status, "cancelled");
}

TEST_F(TurnPersistenceTest, MessagesATurnWouldNotStoreAreNotAccepted) {
  struct Case {
    const char* name;
    const char* session_id;
    const char* content;
    bool persistence;
    const char* agent_id;
  };
  // Each case lacks one thing a turn would need to store the message: a session, content, a
  // non-scheduler session, persistence on, or a known agent.
  const Case cases[] = {
      {"no session", "", "hi", true, "main"},
      {"no content", "s2", "", true, "main"},
      {"scheduler session", "scheduler_main_t1", "run", true, "main"},
      {"persistence off", "s3", "hi", false, "main"},
      {"unknown agent", "s4", "hi", true, "ghost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf().set("conversation_persistence", c.persistence);
    Context context(ContextType::TEXT, c.content);
    if (*c.session_id) context.set("session_id", c.session_id);
    context.set("agent_id", c.agent_id);
    EXPECT_FALSE(agents->accept_user_message(context));
    // A refused message leaves the context untouched: no run id, no stored flag.
    EXPECT_FALSE(context.keys()->run_id);
    EXPECT_EQ(context.keys()->find<bool>(kUserMessageStoredKey), nullptr);
    if (*c.session_id) EXPECT_FALSE(session_exists(c.session_id));
  }
  // The persistence-off case changed the global config, so persistence is turned back on after the
  // loop.
  conf().set("conversation_persistence", true);
}

TEST_F(TurnPersistenceTest, ARunThatCannotOpenAnswersNothing) {
  Context context(ContextType::TEXT, "q");
  RunHandle run;
  // "ghost" has no store, so no run opens: the handle stays empty and the failure is only logged.
  const std::string logged = captured_log([&] { run = agents->begin_run("s1", "ghost", context); });
  EXPECT_TRUE(run.run_id.empty());
  EXPECT_FALSE(run.token);
  EXPECT_FALSE(run.store);
  EXPECT_EQ(ambient_run_id(), "");
  EXPECT_NE(logged.find("[AgentBridge] Could not open run: "), std::string::npos) << logged;
  // end_run on an empty handle is a no-op: no row to close and no ambient id to restore.
  agents->end_run(run, "failed", "x");  // nothing to close, nothing to restore
  EXPECT_EQ(ambient_run_id(), "");
}

TEST_F(TurnPersistenceTest, ContextUsageIsKeptOnTheConversation) {
  ASSERT_TRUE(agents->persist_messages("s1", {user("q"), assistant("a")}, "", "main"));
  AgentOptions options;
  options.system_prompt = "You help.";
  options.enable_skills = false;
  // A runtime of its own, not tied to any session, is enough to take a usage snapshot from.
  AgentRuntime runtime = Agent::create(std::move(options));
  // With an empty session id nothing is written, so s1 still has no usage afterwards.
  agents->remember_context_usage(runtime, "", "main");
  EXPECT_TRUE(store->get_context_usage("s1").is_null());
  agents->remember_context_usage(runtime, "s1", "main");
  const auto usage = store->get_context_usage("s1");
  // The stored usage is a JSON object that holds at least the window and the breakdown.
  ASSERT_TRUE(usage.is_object()) << usage.dump();
  EXPECT_TRUE(usage.contains("window"));
  EXPECT_TRUE(usage.contains("breakdown"));
}

// The turn's closing write stores the snapshot's text as it is: what the store would make of the
// decoded snapshot is that same text, whatever the model's name holds.
TEST(TurnPersistenceContextUsage, TheSnapshotTextIsWhatTheStoreWouldMakeOfIt) {
  // Model names cover none, a plain name, quotes, backslashes, control characters, an embedded
  // NUL, non-ASCII bytes, invalid byte sequences and an empty name.
  const std::optional<std::string> models[] = {
      std::nullopt,
      std::string("gpt-4o-mini"),
      std::string("quote \" back\\slash / tab\t line\n bell\x07 nul") + '\0' + "after",
      std::string("caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D \xF0\x9F\x98\x80 \xE2\x80\xA8"),
      std::string("bad \xC3 \xFF \xED\xA0\x80 end"),
      std::string(),
  };
  for (const auto& model : models) {
    ContextUsage usage;
    usage.model = model;
    usage.window = 128000;
    usage.limit = 100000;
    usage.used = 1234;
    usage.messages = 3;
    usage.system = 1000;
    usage.tools = 200;
    usage.history = 34;
    // The numbers agree with one another: free is limit minus used (100000 − 1234 = 98766) and
    // history is used minus system and tools (1234 − 1000 − 200 = 34).
    usage.free = 98766;
    usage.estimated = false;
    const std::string text = usage.to_json_text();
    SCOPED_TRACE(text);
    // ordered_json keeps the keys in the order of the text, so writing the parsed snapshot back
    // out can give the same text byte for byte.
    EXPECT_EQ(ConversationStore::context_usage_text(nlohmann::ordered_json::parse(text)), text);
  }
}

TEST_F(TurnPersistenceTest, ScheduledOutputIsCutAndMarked) {
  auto outer = set_agent_run_id("turn");
  // The output is 4990 x's, three spaces, a newline and 10 y's, 5004 characters in all; it is cut
  // to its first 4000 characters, all x's, followed by an ellipsis.
  agents->remember_scheduled_output("s1", std::string(4990, 'x') + "   \n" + std::string(10, 'y'),
                                    ScheduledOutput{.channel_type = "web",
                                                    .task_description = "daily report",
                                                    .agent_id = "main",
                                                    .run_id = "sr1"});
  // The options' run id (sr1) goes to the stored rows without changing the ambient id.
  EXPECT_EQ(ambient_run_id(), "turn");
  clear_agent_run_id(outer);
  auto loaded = store->load_messages("s1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // Each output is stored as a pair: a user marker naming the task, then the assistant text.
  EXPECT_EQ(text_of(*(*loaded)[0]), "[SCHEDULED] daily report");
  EXPECT_EQ(text_of(*(*loaded)[1]), std::string(4000, 'x') + "…");
  EXPECT_EQ(column("run_id", "s1"), (std::vector<std::string>{"sr1", "sr1"}));

  // Trailing white space at the cut goes before the ellipsis; short output stays whole.
  agents->remember_scheduled_output(
      "s2", std::string(3998, 'x') + "    tail" + std::string(999, 'z'), {});
  agents->remember_scheduled_output("s3", "short", {});
  loaded = store->load_messages("s2");
  ASSERT_TRUE(loaded && loaded->size() == 2u);
  EXPECT_EQ(text_of(*(*loaded)[0]), "[SCHEDULED]");
  EXPECT_EQ(text_of(*(*loaded)[1]), std::string(3998, 'x') + "…");
  EXPECT_EQ(text_of(*(*store->load_messages("s3"))[1]), "short");
}

TEST_F(TurnPersistenceTest, ScheduledOutputSettings) {
  struct Case {
    const char* name;
    // inject and keep hold the config values to set, or null to leave them unset.
    Json inject;  // null: unset
    Json keep;    // null: unset
    int pairs;    // stored after four outputs
  };
  const Case cases[] = {
      {"defaults keep three", nullptr, nullptr, 3},
      {"keep one", nullptr, 1, 1},
      {"keep zero prunes the new pair", nullptr, 0, 0},
      {"empty counts as zero", nullptr, "", 0},
      {"negative counts as zero", nullptr, -2, 0},
      {"numeric text", nullptr, "2", 2},
      {"injection off", false, nullptr, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are erased first, so a value from an earlier case cannot leak into this one.
    conf().erase("scheduler_inject_to_session");
    conf().erase("scheduler_inject_max_per_session");
    if (!c.inject.is_null()) conf().set("scheduler_inject_to_session", c.inject);
    if (!c.keep.is_null()) conf().set("scheduler_inject_max_per_session", c.keep);
    const std::string session = "s" + std::to_string(++n);
    ASSERT_TRUE(agents->persist_messages(session, {user("hello"), assistant("hi")}, "", "main"));
    for (int i = 1; i <= 4; ++i)
      agents->remember_scheduled_output(session, "out" + std::to_string(i), {});
    auto loaded = store->load_messages(session);
    ASSERT_TRUE(loaded);
    // Four outputs follow the hello/hi pair, and only the newest `pairs` of them are kept.
    // Example: pairs 2 leaves out3 and out4, at rows 3 and 5.
    ASSERT_EQ(loaded->size(), 2u + 2u * static_cast<size_t>(c.pairs));
    EXPECT_EQ(text_of(*(*loaded)[0]), "hello");
    // The newest pairs stay.
    for (int p = 0; p < c.pairs; ++p)
      EXPECT_EQ(text_of(*(*loaded)[3 + 2 * p]), "out" + std::to_string(4 - c.pairs + 1 + p));
  }
}

// The assistant texts of the injected pairs held in memory, oldest first.
std::vector<std::string> injected_outputs(const MessageList& messages) {
  // Takes the message after each user message whose text starts with the marker; that next message
  // is taken whatever its role.
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < messages.size(); ++i)
    if (messages[i]->role == "user" && text_of(*messages[i]).starts_with("[SCHEDULED]"))
      out.push_back(text_of(*messages[i + 1]));
  return out;
}

TEST_F(TurnPersistenceTest, ACachedRuntimeReceivesTheOutputAndIsPrunedToo) {
  // get_agent makes and caches a runtime for s1, so later scheduled output has a live runtime to
  // reach.
  auto runtime = agents->get_agent(std::string("s1"), "main");
  ASSERT_TRUE(runtime && *runtime) << (runtime ? "null" : runtime.error().message);
  for (int i = 1; i <= 4; ++i)
    agents->remember_scheduled_output("s1", "out" + std::to_string(i), {});
  // The cached runtime gets each output and is pruned to the default three pairs, the same as the
  // store.
  EXPECT_EQ(injected_outputs((*runtime)->messages()),
            (std::vector<std::string>{"out2", "out3", "out4"}));
  auto loaded = store->load_messages("s1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(injected_outputs(*loaded), (std::vector<std::string>{"out2", "out3", "out4"}));
}

TEST_F(TurnPersistenceTest, ScheduledOutputWithPersistenceOffStaysInMemoryOnly) {
  auto runtime = agents->get_agent(std::string("s1"), "main");
  ASSERT_TRUE(runtime && *runtime) << (runtime ? "null" : runtime.error().message);
  conf().set("conversation_persistence", false);
  // With persistence off, the output still reaches the live runtime but creates no stored session.
  agents->remember_scheduled_output("s1", "out", {});
  EXPECT_FALSE(session_exists("s1"));
  EXPECT_EQ(injected_outputs((*runtime)->messages()), std::vector<std::string>{"out"});
}

// ---- in-memory helpers ----

std::vector<std::string> texts(const MessageList& messages) {
  // Renders each message as "role:text" so whole histories compare as plain strings.
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m->role + ":" + text_of(*m));
  return out;
}

TEST(PruneScheduledInMemoryTest, DropsTheOldestPairs) {
  struct Case {
    const char* name;
    int keep;
    std::vector<std::string> expected;
  };
  // Two current pairs, a legacy one, and a marker without an answer.
  const MessageList history = {
      user("Scheduled task: old"),
      assistant("o0"),
      user("hello"),
      assistant("hi"),
      user("[SCHEDULED] a"),
      assistant("o1"),
      user("[SCHEDULED] lone"),
      user("[SCHEDULED] b"),
      assistant("o2"),
  };
  const Case cases[] = {
      {"all kept", 4, texts(history)},
      {"keep two",
       2,
       {"user:hello", "assistant:hi", "user:[SCHEDULED] lone", "user:[SCHEDULED] b",
        "assistant:o2"}},
      {"keep zero", 0, {"user:hello", "assistant:hi"}},
      {"negative is zero", -1, {"user:hello", "assistant:hi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case prunes a fresh copy, since pruning changes the list in place.
    MessageList messages = history;
    AgentBridge::prune_scheduled_in_memory(messages, c.keep);
    EXPECT_EQ(texts(messages), c.expected);
  }
  // A marker that only appears later in the text, or in an assistant message, is no marker.
  MessageList other = {user("see [SCHEDULED]"), assistant("[SCHEDULED] x")};
  AgentBridge::prune_scheduled_in_memory(other, 0);
  EXPECT_EQ(other.size(), 2u);
}

TEST(TrimInMemoryToTurnsTest, KeepsTheLastTurnsWithTheirToolCalls) {
  AgentOptions options;
  options.enable_skills = false;
  AgentRuntime runtime = Agent::create(std::move(options));
  MessageList history;
  // Ten turns of four messages each (question, tool call, tool result, answer), 40 messages, with
  // turn t starting at index 4(t − 1).
  for (int t = 1; t <= 10; ++t) {
    const std::string id = "c" + std::to_string(t);
    history.push_back(user("q" + std::to_string(t)));
    history.push_back(tool_call(id));
    history.push_back(tool_result(id));
    history.push_back(assistant("a" + std::to_string(t)));
  }
  // Blank user text is no turn.
  history.insert(history.begin() + 36, make_plain_message("user", "  "));
  runtime->set_messages(history);

  // 0 leaves the history untouched, and so does a limit of 10, which equals the number of turns.
  AgentBridge::trim_in_memory_to_turns(*runtime, 0);
  EXPECT_EQ(runtime->messages().size(), history.size());
  AgentBridge::trim_in_memory_to_turns(*runtime, 10);
  EXPECT_EQ(runtime->messages().size(), history.size());

  AgentBridge::trim_in_memory_to_turns(*runtime, 6);
  const MessageList kept = runtime->messages();
  // Keeping 6 turns keeps q5 through a10 with their tool calls, 24 messages, plus the blank one,
  // 25 in all.
  ASSERT_EQ(kept.size(), 6u * 4u + 1u);
  // The insert at 36 did not shift index 16, which is still q5; trimming keeps the same message
  // objects instead of copying them.
  EXPECT_EQ(kept.front(), history[16]);  // q5, the same message object
  EXPECT_EQ(text_of(*kept.front()), "q5");
  EXPECT_EQ(kept.back(), history.back());

  // Already within the limit: untouched.
  AgentBridge::trim_in_memory_to_turns(*runtime, 6);
  EXPECT_EQ(runtime->messages(), kept);
}

}  // namespace
}  // namespace kiv
