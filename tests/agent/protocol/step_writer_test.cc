/*
 * Tests StepWriter, which copies a running agent's messages into a conversation store in steps.
 * FakeRun plays the executor through StepSource, exposing the history, the index where the run
 * starts, and the run usage. StepStore plays the store: it records each accepted append as a chunk
 * and can be scripted to refuse or fail. After bind, step() writes new messages up to the last
 * tool call whose results are all present, and finish() writes whatever is still unwritten from
 * the list it is given. The tests check this by position and pointer identity, and also cover
 * retries after failed writes, the usage stamp on the closing answer, and skip_query.
 */
#include "agent/protocol/step_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/message_codec.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::captured_log;

MessagePtr query(const std::string& text) { return make_user_text_message(text); }

MessagePtr answer(const std::string& text) {
  return make_message("assistant", {ContentBlock::make_text(text)});
}

// The leading text block makes each call message ordinary assistant content, with one bash
// tool_use block per id.
MessagePtr calls(const std::vector<std::string>& ids) {
  std::vector<ContentBlock> blocks = {ContentBlock::make_text("working")};
  for (const auto& id : ids) blocks.push_back(ContentBlock::make_tool_use(id, "bash"));
  return make_message("assistant", std::move(blocks));
}

MessagePtr results(const std::vector<std::string>& ids) {
  std::vector<ContentBlock> blocks;
  for (const auto& id : ids) blocks.push_back(ContentBlock::make_tool_result(id, "ok"));
  return make_message("user", std::move(blocks));
}

// A history from a short script, one word per message: "q" a user query, "ans" a closing
// answer, "call:a,b" an assistant message calling tools a and b ("call:" one call without an
// id), "res:a" a user message of tool results.
MessageList script(const std::string& words) {
  // Splits on commas, keeping empty pieces. "a,b" gives {"a","b"}, and "" gives {""}, which is how
  // "call:" produces a single call with an empty id.
  auto ids = [](const std::string& list) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (true) {
      size_t comma = list.find(',', begin);
      out.push_back(list.substr(begin, comma - begin));
      if (comma == std::string::npos) return out;
      begin = comma + 1;
    }
  };
  MessageList out;
  size_t begin = 0;
  while (begin < words.size()) {
    size_t space = words.find(' ', begin);
    if (space == std::string::npos) space = words.size();
    const std::string word = words.substr(begin, space - begin);
    // At the last word begin passes words.size() and the loop ends. A doubled space yields an
    // empty word and fails the test.
    begin = space + 1;
    if (word == "q") {
      out.push_back(query("hi"));
    } else if (word == "ans") {
      out.push_back(answer("done"));
    } else if (word == "plain") {
      out.push_back(make_plain_message("assistant", "ok"));
    } else if (word.rfind("call:", 0) == 0) {
      out.push_back(calls(ids(word.substr(5))));
    } else if (word.rfind("res:", 0) == 0) {
      out.push_back(results(ids(word.substr(4))));
    } else {
      ADD_FAILURE() << "unknown word " << word;
    }
  }
  return out;
}

// The executor as the writer sees it.
struct FakeRun : StepSource {
  MessageList history;
  // Defaults to 0 so the whole history is the run. nullopt means the run has no known start.
  std::optional<size_t> start = 0;
  std::optional<Usage> usage;

  const MessageList& messages() const override { return history; }
  std::optional<size_t> run_start_index() const override { return start; }
  std::optional<Usage> run_usage() const override { return usage; }

  // Builds the list the tests pass to finish: the messages from the run start onward, or the whole
  // history when start is nullopt.
  MessageList run_messages() const {
    return MessageList(history.begin() + static_cast<std::ptrdiff_t>(start.value_or(0)),
                       history.end());
  }
};

// The conversation store: remembers every accepted append; can refuse or fail the next ones.
struct StepStore : ConversationAppender {
  enum class Next { kAccept, kRefuse, kError };
  // Each append pops the front entry; once the script is empty, every later append is accepted.
  std::vector<Next> script;  // consumed front first; accept once empty
  std::vector<MessageList> chunks;
  std::vector<std::string> session_ids;
  std::vector<AppendOptions> options;

  Result<bool> append_messages(const std::string& session_id, const MessageList& messages,
                               const AppendOptions& opts) override {
    Next next = Next::kAccept;
    if (!script.empty()) {
      next = script.front();
      script.erase(script.begin());
    }
    // A refusal returns false rather than an error; the writer logs that case as "conversation
    // write failed". In both the error and refusal cases nothing is recorded, so chunks lists only
    // what was actually stored.
    if (next == Next::kError) return fail(ErrorCode::kIo, "database is locked");
    if (next == Next::kRefuse) return false;
    chunks.push_back(messages);
    session_ids.push_back(session_id);
    options.push_back(opts);
    return true;
  }

  // Every stored message, in store order.
  MessageList stored() const {
    MessageList all;
    for (const auto& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
  }
};

// Positions in `history` of the stored messages: the live message itself, else the message a
// stamped copy stands in for (same content apart from the usage); -1 when neither is found.
std::vector<int> positions(const MessageList& stored, const MessageList& history) {
  // Drops only usage_json before comparing JSON text, so a stamped copy matches the live message
  // it was made from.
  auto sans_usage = [](const Message& m) {
    Message copy = m;
    copy.extras.usage_json.clear();
    return message_to_json_text(copy);
  };
  std::vector<int> out;
  for (const MessagePtr& s : stored) {
    int found = -1;
    // Pointer identity is tried first, so a message with the same content as an earlier one still
    // maps to its own position. Content matching is only the fallback for stamped copies.
    for (size_t i = 0; i < history.size() && found < 0; ++i) {
      if (history[i] == s) found = static_cast<int>(i);
    }
    for (size_t i = 0; i < history.size() && found < 0; ++i) {
      if (sans_usage(*history[i]) == sans_usage(*s)) found = static_cast<int>(i);
    }
    out.push_back(found);
  }
  return out;
}

// step() holds back everything from the first tool call that is not fully answered. With "q
// call:a,b res:a", b has no result, so only position 0 is stored. A result for z closes nothing,
// and a call with an empty id is not waited on.
TEST(StepWriterTest, StepWritesUpToTheLastClosedToolCall) {
  struct Case {
    const char* name;
    const char* history;          // the run, starting with its user message
    std::vector<int> after_step;  // positions stored by step()
  };
  const Case cases[] = {
      {"plain answer", "q ans", {0, 1}},
      {"trailing tool call held back", "q call:a", {0}},
      {"answered tool call written", "q call:a res:a", {0, 1, 2}},
      {"parallel calls, one answered", "q call:a,b res:a", {0}},
      {"answered call, then a new trailing one", "q call:a res:a call:b", {0, 1, 2}},
      {"result for another id closes nothing", "q call:a res:z", {0}},
      {"tool_use without an id holds nothing back", "q call:", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepStore store;
    FakeRun run;
    run.history = script(c.history);
    StepWriter writer(make_store_write_function(store, "s1"));
    writer.bind(&run);

    writer.step();
    EXPECT_EQ(positions(store.stored(), run.history), c.after_step);

    // finish writes what step held back, nothing twice.
    writer.finish(run.run_messages());
    // After finish, every position must appear exactly once and in order, so a duplicate write or
    // a missing message fails the comparison.
    std::vector<int> all(run.history.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    EXPECT_EQ(positions(store.stored(), run.history), all);
  }
}

TEST(StepWriterTest, HeldBackToolCallIsWrittenWithItsResultsByTheNextStep) {
  StepStore store;
  FakeRun run;
  // With start 1, the answer at index 0 belongs to an earlier run and is never written. The first
  // step stores only the query and holds back the open call.
  run.history = {answer("earlier run"), query("list files"), calls({"a"})};
  run.start = 1;
  StepWriter writer(make_store_write_function(store, "s1"));
  writer.bind(&run);

  writer.step();
  ASSERT_EQ(store.chunks.size(), 1u);
  EXPECT_EQ(store.chunks[0], (MessageList{run.history[1]}));

  run.history.push_back(results({"a"}));
  run.history.push_back(answer("two files"));
  writer.step();
  ASSERT_EQ(store.chunks.size(), 2u);
  // The held call goes out in the same chunk as its result and the new answer.
  EXPECT_EQ(store.chunks[1], (MessageList{run.history[2], run.history[3], run.history[4]}));

  // A step and a finish with nothing new add no chunk.
  writer.step();
  writer.finish(run.run_messages());
  EXPECT_EQ(store.chunks.size(), 2u);
}

// Whether the store refuses, fails, or the write function throws, step logs the error, stores
// nothing, and stays not started. The next step then writes the whole run, old messages included,
// in order as one chunk.
TEST(StepWriterTest, FailedWriteIsRetriedInOrderEachMessageOnce) {
  struct Case {
    const char* name;
    std::function<StepWriteFunction(StepStore&)> write;
    std::string logged;
  };
  const Case cases[] = {
      {"store refuses",
       [](StepStore& store) {
         store.script = {StepStore::Next::kRefuse};
         return make_store_write_function(store, "s1");
       },
       "[StepWriter] Step write skipped: conversation write failed; step remains pending"},
      {"store fails",
       [](StepStore& store) {
         store.script = {StepStore::Next::kError};
         return make_store_write_function(store, "s1");
       },
       "[StepWriter] Step write skipped: database is locked"},
      {"write function throws",
       [](StepStore& store) {
         StepWriteFunction inner = make_store_write_function(store, "s1");
         // Throws only on the first call (thrown is captured by value in the mutable lambda) and
         // delegates afterwards, so the retry reaches the store.
         return [inner, thrown = false](const MessageList& chunk) mutable -> Result<void> {
           if (!thrown) {
             thrown = true;
             throw std::runtime_error("disk gone");
           }
           return inner(chunk);
         };
       },
       "[StepWriter] Step write skipped: disk gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepStore store;
    FakeRun run;
    run.history = {query("hi"), calls({"a"}), results({"a"})};
    StepWriter writer(c.write(store));
    writer.bind(&run);

    const std::string log = captured_log([&] { writer.step(); });
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_TRUE(store.chunks.empty());
    EXPECT_FALSE(writer.started());

    run.history.push_back(calls({"b"}));
    run.history.push_back(results({"b"}));
    writer.step();
    ASSERT_EQ(store.chunks.size(), 1u);
    EXPECT_EQ(store.chunks[0], run.history);
    EXPECT_TRUE(writer.started());

    run.history.push_back(answer("done"));
    writer.finish(run.run_messages());
    ASSERT_EQ(store.chunks.size(), 2u);
    // finish adds only the new answer at position 5; the five messages already written are not
    // stored again.
    EXPECT_EQ(positions(store.chunks[1], run.history), (std::vector<int>{5}));
  }
}

TEST(StepWriterTest, FailedFinalWriteIsLogged) {
  StepStore store;
  store.script = {StepStore::Next::kRefuse};
  StepWriter writer(make_store_write_function(store, "s1"));
  // An unbound writer writes the list in finish directly. A refused final write is logged and
  // leaves started() false.
  const std::string log = captured_log([&] { writer.finish({query("hi"), answer("hello")}); });
  EXPECT_NE(log.find("[StepWriter] Final write failed: conversation write failed; step remains "
                     "pending"),
            std::string::npos)
      << log;
  EXPECT_FALSE(writer.started());
}

// The JSON expected for run_usage(), with its fields in this order.
constexpr const char kUsageJson[] =
    R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
    R"("prompt_cache_hit_tokens":2,"prompt_cache_miss_tokens":8,"calls":2})";

Usage run_usage() {
  Usage usage;
  usage.prompt_tokens = 10;
  usage.completion_tokens = 5;
  usage.total_tokens = 15;
  usage.prompt_cache_hit_tokens = 2;
  usage.prompt_cache_miss_tokens = 8;
  usage.calls = 2;
  return usage;
}

// The first step stores q, call a and result a, and holds back call b. The second step adds call
// b, its result and the answer, for six messages in all.
TEST(StepWriterTest, UsageIsStoredOnTheClosingAnswerOnly) {
  StepStore store;
  FakeRun run;
  run.history = {query("hi"), calls({"a"}), results({"a"}), calls({"b"})};
  run.usage = run_usage();
  StepWriter writer(make_store_write_function(store, "s1"));
  writer.bind(&run);

  writer.step();  // stores up to the first result; the call to b waits
  run.history.push_back(results({"b"}));
  run.history.push_back(answer("done"));
  writer.step();

  const MessageList stored = store.stored();
  ASSERT_EQ(stored.size(), 6u);
  for (size_t i = 0; i + 1 < stored.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i], run.history[i]);
    EXPECT_TRUE(stored[i]->extras.usage_json.empty());
  }
  // The closing answer is stored as a stamped copy; the live message keeps no usage.
  const MessagePtr& closing = stored.back();
  // A different pointer means the stored answer is a copy that carries the usage.
  EXPECT_NE(closing, run.history.back());
  EXPECT_EQ(closing->extras.usage_json, kUsageJson);
  // The live answer gains no extras at all, not only no usage.
  EXPECT_TRUE(run.history.back()->extras.empty());
  EXPECT_NE(message_to_json_text(*closing).find(std::string(R"("extras":{"usage":)") + kUsageJson),
            std::string::npos);

  // The live answer counts as written: nothing is stored again.
  writer.finish(run.run_messages());
  EXPECT_EQ(store.stored().size(), 6u);
}

TEST(StepWriterTest, UsageStampOnFinish) {
  struct Case {
    const char* name;
    const char* history;
    bool with_usage;
    bool stamped;
  };
  // A stamp appears only when the run has usage and the last message is an answer without tool
  // calls; a plain-text message counts as an answer. Ending in a call or in results gets no stamp.
  const Case cases[] = {
      {"closing answer", "q ans", true, true},
      {"plain-text closing answer", "q plain", true, true},
      {"no run usage", "q ans", false, false},
      {"ends with a tool call", "q call:a", true, false},
      {"ends with tool results", "q call:a res:a", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepStore store;
    FakeRun run;
    run.history = script(c.history);
    // Setting agent_id on the last message shows that stamping copies the other extras along with
    // adding the usage.
    run.history.back()->extras.agent_id = "helper";
    if (c.with_usage) run.usage = run_usage();
    StepWriter writer(make_store_write_function(store, "s1"));
    writer.bind(&run);

    writer.finish(run.run_messages());
    const MessageList stored = store.stored();
    ASSERT_EQ(stored.size(), run.history.size());
    EXPECT_EQ(stored.back()->extras.usage_json, c.stamped ? kUsageJson : "");
    EXPECT_EQ(stored.back()->extras.agent_id, "helper");  // other extras are kept
    EXPECT_TRUE(run.history.back()->extras.usage_json.empty());
  }
}

// With skip_query the user message at index 0 is never stored, whether the writer is bound,
// stepped first, or only finished.
TEST(StepWriterTest, SkipQueryNeverWritesTheUserMessage) {
  struct Case {
    const char* name;
    bool bound;
    bool step_first;
  };
  const Case cases[] = {
      {"steps, then finish with the whole run", true, true},
      {"finish alone with the whole run", true, false},
      {"unbound, finish with the whole run", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepStore store;
    FakeRun run;
    run.history = {query("hi"), calls({"a"}), results({"a"}), answer("done")};
    StepWriter writer(make_store_write_function(store, "s1"), /*skip_query=*/true);
    if (c.bound) writer.bind(&run);
    if (c.step_first) writer.step();
    writer.finish(run.run_messages());
    EXPECT_EQ(positions(store.stored(), run.history), (std::vector<int>{1, 2, 3}));
  }
}

TEST(StepWriterTest, FinishWithoutTheUserMessageWritesEverythingGiven) {
  // The caller already left the stored user message out: the first message given is not
  // mistaken for it.
  StepStore store;
  FakeRun run;
  run.history = {query("hi"), answer("done")};
  // With no run start, step writes nothing. With skip_query, finish must not drop its first
  // message, because the caller has already left the query out.
  run.start = std::nullopt;  // compaction replaced the run's user message
  StepWriter writer(make_store_write_function(store, "s1"), /*skip_query=*/true);
  writer.bind(&run);
  writer.step();
  EXPECT_TRUE(store.chunks.empty());
  writer.finish({run.history[1]});
  EXPECT_EQ(store.stored(), (MessageList{run.history[1]}));
}

TEST(StepWriterTest, MessagesAreTrackedByIdentityNotPosition) {
  StepStore store;
  FakeRun run;
  run.history = {query("hi"), calls({"a"}), results({"a"})};
  StepWriter writer(make_store_write_function(store, "s1"));
  writer.bind(&run);
  writer.step();
  ASSERT_EQ(store.stored().size(), 3u);

  // The loop inserts a note among stored messages and goes on; equal content is still a new
  // message.
  const MessagePtr note = query("note");
  // The note lands among messages that are already stored; the writer still writes it, so it
  // tracks pointers rather than counting positions.
  run.history.insert(run.history.begin() + 1, note);
  // twin has the same content as a stored result but is a new pointer, so it counts as unwritten.
  const MessagePtr twin = results({"a"});
  run.history.push_back(twin);
  run.history.push_back(answer("done"));
  writer.step();
  ASSERT_EQ(store.chunks.size(), 2u);
  EXPECT_EQ(store.chunks[1], (MessageList{note, twin, run.history.back()}));
}

TEST(StepWriterTest, WritesNothingWithoutARunStart) {
  struct Case {
    const char* name;
    bool bound;
    std::optional<size_t> start;
  };
  // Start 5 lies past the end of the two-message history, which is treated like having no start.
  const Case cases[] = {
      {"unbound", false, 0},
      {"no run start", true, std::nullopt},
      {"start past the end", true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepStore store;
    FakeRun run;
    run.history = {query("hi"), answer("done")};
    run.start = c.start;
    StepWriter writer(make_store_write_function(store, "s1"));
    if (c.bound) writer.bind(&run);
    writer.step();
    EXPECT_TRUE(store.chunks.empty());
    EXPECT_FALSE(writer.started());
    // The null entry is skipped: the stored list equals the history without it.
    writer.finish({run.history[0], nullptr, run.history[1]});
    EXPECT_EQ(store.stored(), run.history);
    EXPECT_TRUE(writer.started());
  }
}

TEST(StepWriterTest, StoreWriteFunctionAppendsToTheSession) {
  StepStore store;
  AppendOptions options;
  options.channel_type = "web";
  options.create_if_missing = false;
  // The write function passes the session id and options through to append_messages unchanged, and
  // passes the store's error message through on failure.
  StepWriteFunction write = make_store_write_function(store, "chat-7", options);
  const MessageList chunk = {query("hi"), answer("hello")};
  ASSERT_TRUE(write(chunk).has_value());
  ASSERT_EQ(store.chunks.size(), 1u);
  EXPECT_EQ(store.chunks[0], chunk);
  EXPECT_EQ(store.session_ids[0], "chat-7");
  EXPECT_EQ(store.options[0].channel_type, "web");
  EXPECT_FALSE(store.options[0].create_if_missing);

  store.script = {StepStore::Next::kError};
  Result<void> failed = write(chunk);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "database is locked");
}

}  // namespace
}  // namespace kiv
