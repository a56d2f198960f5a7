// The conversation store sits on the path of every turn: the user message and every closed step
// are appended while the run goes on, and a runtime restores its history with one load. An append
// must stay far below a model call (target: under 200 microseconds), a text turn makes two writes
// (its opening and its closing one, see BM_TextTurnWrites), and loading the last 1,000
// messages of a long conversation must stay under 10 milliseconds. Of the console's conversation
// list only the asked page reaches the program, whatever the number of conversations behind it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/memory/conversation_store.h"
#include "agent/protocol/message.h"

namespace {

namespace fs = std::filesystem;

// A store in a fresh folder for the whole process, removed at exit.
struct World {
  fs::path root;
  std::unique_ptr<kiv::ConversationStore> store;

  World() {
    std::string pattern = (fs::temp_directory_path() / "kiv-store-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    store = std::make_unique<kiv::ConversationStore>(root / "memory" / "long-term" / "index.db");
    fill_long_conversation();
    fill_many_conversations();
  }
  ~World() {
    lister.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // 2,500 turns: a question, a tool call with its result, and an answer of a few hundred bytes.
  void fill_long_conversation() {
    for (int turn = 0; turn < 2500; ++turn) {
      const std::string id = "call_" + std::to_string(turn);
      kiv::MessageList messages = {
          kiv::make_user_text_message("Question number " + std::to_string(turn) +
                                      ": please look at the report and summarise the changes."),
          kiv::make_message("assistant", {kiv::ContentBlock::make_thinking("Reading the file."),
                                          kiv::ContentBlock::make_tool_use(
                                              id, "read", R"({"path":"reports/q3.md"})")}),
          kiv::make_message("user",
                            {kiv::ContentBlock::make_tool_result(id, std::string(600, 'r'))}),
          kiv::make_message("assistant",
                            {kiv::ContentBlock::make_text("The report shows three changes: " +
                                                          std::string(300, 'a'))}),
      };
      (void)store->append_messages("long", messages, {},
                                   std::string("run-" + std::to_string(turn)));
    }
  }
  // 10,000 console conversations of another agent, one in a thousand pinned.
  void fill_many_conversations() {
    lister = std::make_unique<kiv::ConversationStore>(store->db_path(), "lister");
    auto conn = lister->connection();
    if (!conn) return;
    auto tx = kiv::sqlite::Transaction::begin(conn->db());
    auto stmt = conn->db().prepare(
        "INSERT INTO sessions (agent_id, session_id, channel_type, title, created_at, "
        "last_active, pinned) VALUES ('lister', ?, 'web', ?, ?, ?, ?)");
    if (!tx || !stmt) return;
    for (int i = 0; i < 10000; ++i) {
      stmt->bind_all("conv-" + std::to_string(i), "Conversation " + std::to_string(i), i, i,
                     i % 1000 == 0 ? 1 : 0);
      (void)stmt->run();
    }
    (void)tx->commit();
  }

  std::unique_ptr<kiv::ConversationStore> lister;
};

World& world() {
  static World w;
  return w;
}

void BM_AppendMessage(benchmark::State& state) {
  auto& store = *world().store;
  auto message = kiv::make_user_text_message(
      "Please find the latest sales figures and put them in a table — 谢谢！");
  message->extras.display = "Please find the latest sales figures";
  kiv::MessageList one = {message};
  int64_t i = 0;
  for (auto _ : state) {
    auto r = store.append_messages("append-" + std::to_string(i++ / 1000), one, {},
                                   std::string("run-bench"));
    if (!r || !*r) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond);

// One closed step as the step writer hands it over: a tool call and its result.
void BM_AppendStep(benchmark::State& state) {
  auto& store = *world().store;
  kiv::MessageList step = {
      kiv::make_message("assistant", {kiv::ContentBlock::make_tool_use("call_1", "bash",
                                                                       R"({"command":"ls -la"})")}),
      kiv::make_message("user",
                        {kiv::ContentBlock::make_tool_result("call_1", std::string(2000, 'o'))}),
  };
  int64_t i = 0;
  for (auto _ : state) {
    auto r = store.append_messages("step-" + std::to_string(i++ / 1000), step, {},
                                   std::string("run-bench"));
    if (!r || !*r) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendStep)->Unit(benchmark::kMicrosecond);

// What a text turn writes: the run and the question before the model is called, then the answer,
// the context usage and the run's close. Arg 0: five separate writes (create_run, two appends,
// set_context_usage, finish_run); arg 1: the two combined writes a turn makes (write_turn_records).
void BM_TextTurnWrites(benchmark::State& state) {
  auto& store = *world().store;
  const bool combined = state.range(0) == 1;
  const std::string usage_text =
      R"({"used_tokens":1234,"max_tokens":128000,"percent":0.96,"messages":2})";
  const nlohmann::ordered_json usage = nlohmann::ordered_json::parse(usage_text);
  int64_t i = 0;
  for (auto _ : state) {
    const std::string session = std::string(combined ? "turn-c-" : "turn-s-") +
                                std::to_string(i / 100);
    const std::string run_id = session + "-run-" + std::to_string(i++);
    kiv::RunOptions options;
    options.session_id = session;
    kiv::MessageList question = {kiv::make_user_text_message("What is on my calendar today?")};
    kiv::MessageList answer = {kiv::make_message(
        "assistant", {kiv::ContentBlock::make_text("Two meetings: " + std::string(200, 'a'))})};
    bool ok = true;
    if (combined) {
      kiv::TurnRecords opening;
      opening.session_id = session;
      opening.open_run = kiv::TurnRecords::OpenRun{run_id, options};
      opening.appends.push_back({question, {}, run_id});
      ok = ok && store.write_turn_records(opening).has_value();
      kiv::TurnRecords closing;
      closing.session_id = session;
      closing.appends.push_back({answer, {}, run_id});
      closing.context_usage = usage_text;
      closing.close_run = kiv::TurnRecords::CloseRun{run_id, "done", ""};
      ok = ok && store.write_turn_records(closing).has_value();
    } else {
      ok = ok && store.create_run(run_id, options).has_value();
      ok = ok && store.append_messages(session, question, {}, run_id).has_value();
      ok = ok && store.append_messages(session, answer, {}, run_id).has_value();
      ok = ok && store.set_context_usage(session, usage);
      ok = ok && store.finish_run(run_id).has_value();
    }
    if (!ok) state.SkipWithError("turn write failed");
  }
}
BENCHMARK(BM_TextTurnWrites)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The newest 250 turns of 2,500 are the last 1,000 messages.
void BM_LoadLast1000(benchmark::State& state) {
  auto& store = *world().store;
  size_t loaded = 0;
  for (auto _ : state) {
    auto messages = store.load_messages("long", 250);
    if (!messages) {
      state.SkipWithError("load failed");
      break;
    }
    loaded = messages->size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["messages"] = static_cast<double>(loaded);
}
BENCHMARK(BM_LoadLast1000)->Unit(benchmark::kMillisecond);

// One page of the console's conversation list out of 10,000: the page is cut in SQL, so only
// its rows reach the program whatever the page number.
void BM_ListSessionsPage(benchmark::State& state) {
  auto& store = *world().lister;
  const int64_t page = state.range(0);
  size_t listed = 0;
  for (auto _ : state) {
    auto list = store.list_sessions(std::string("web"), page, 50);
    if (!list || list->total != 10000) {
      state.SkipWithError("list failed");
      break;
    }
    listed = list->sessions.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListSessionsPage)->Arg(1)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
