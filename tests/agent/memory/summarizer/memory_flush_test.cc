// Daily memory notes: flushes from trimming and overflow, end-of-day summaries, the rule-based
// fallback, deduplication of message texts and concurrent appends, with the agent's model served
// by the fake OpenAI server.
#include "agent/memory/summarizer/memory_flush.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/index/memory_manager.h"
#include "agent/memory/summarizer/summarizer_fixtures.h"
#include "agent/memory/summarizer/summary_text.h"
#include "common/i18n.h"
#include "common/runtime_identity.h"
#include "common/state_dir.h"
#include "support/test_env.h"

namespace kiv::memory {
namespace {

namespace fs = std::filesystem;
using summarizer_test::chat_answer;
using summarizer_test::local_date_of;
using summarizer_test::local_hhmm_of;
using summarizer_test::ServerModel;
using testing_support::FakeAnswer;
using testing_support::FakeClock;
using testing_support::FakeOpenAIServer;
using testing_support::read_text;
using testing_support::TempDataRoot;

// Upper bound for waiting on a background flush worker.
constexpr auto kWorkerGuard = std::chrono::seconds(60);

// Builders for one-text user and assistant messages, which the prompt renders as user and
// assistant lines.
MessagePtr user_says(std::string text) { return make_user_text_message(std::move(text)); }
MessagePtr assistant_says(std::string text) {
  return make_message("assistant", {ContentBlock::make_text(std::move(text))});
}

// Waits for the manager's last worker; false only when it never ends (a hung test, not timing).
bool wait_last_flush(const MemoryFlushManager& manager) {
  // last_flush is the future of the most recently started worker. An invalid future, meaning no
  // worker was ever started, also yields false.
  auto done = manager.last_flush();
  return done.valid() && done.wait_for(kWorkerGuard) == std::future_status::ready;
}

// Fixture with a fixed wall time and Chinese selected, so the Chinese prompts and labels apply.
// make() builds a manager over the workspace with the fixture clock; passing a null model forces
// the rule-based summary.
class MemoryFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    summarizer_test::set_fixed_wall_time(clock_);
    fs::create_directories(workspace());
    i18n::resolve_language(std::string("zh"));
  }
  void TearDown() override { i18n::reset_language_for_test(); }

  fs::path workspace() const { return root_.workspace(); }
  fs::path today_note() const { return workspace() / "memory" / (local_date_of(clock_) + ".md"); }
  std::unique_ptr<MemoryFlushManager> make(std::shared_ptr<LLMModel> model) {
    FlushOptions options;
    options.clock = &clock_;
    return std::make_unique<MemoryFlushManager>(workspace(), std::move(model), options);
  }
  // A two-message exchange used as the default input of the flushes.
  MessageList conversation() const {
    return {user_says("Please move the weekly sync to Thursday at 10"),
            assistant_says("Done: the weekly sync is now on Thursday at 10.")};
  }

  TempDataRoot root_;
  FakeClock clock_;
  FakeOpenAIServer server_;
};

// Today's note is a symlink into the secrets directory. The append is refused, with a logged
// reason, and the target keeps its content; the null model means no request is made either.
TEST_F(MemoryFlushTest, ANoteLinkedToASecretFileIsNeverAppendedTo) {
  const fs::path secret = secrets_dir() / ".env";
  testing_support::write_text(secret, "OPENAI_API_KEY=sk-service-own-key\n");
  fs::create_directories(today_note().parent_path());
  fs::create_symlink(secret, today_note());
  auto flush = make(nullptr);
  std::string log = testing_support::captured_log(
      [&] { EXPECT_FALSE(flush->write_daily_summary("- a note", std::nullopt, "trim")); });
  EXPECT_NE(log.find("leads to a secret file"), std::string::npos) << log;
  EXPECT_EQ(read_text(secret), "OPENAI_API_KEY=sk-service-own-key\n");
}

TEST_F(MemoryFlushTest, TrimFlushFromTheMemoryManagerAppendsTrimmedContext) {
  auto config = MemoryConfig::for_workspace(workspace().string());
  auto manager = MemoryManager::create(config, MemoryManager::Options{nullptr, nullptr, &clock_});
  ASSERT_TRUE(manager) << manager.error().message;
  auto model = std::make_shared<ServerModel>(server_);
  (*manager)->flush_manager().set_llm_model(model);
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("- 周会改到周四 10 点"));

  // Set from the callback handed to flush_memory when the summary is ready; get() below blocks
  // until then.
  std::promise<std::string> handed;
  ASSERT_TRUE(
      (*manager)->flush_memory(conversation(), std::nullopt, "trim", 0,
                               [&](const std::string& summary) { handed.set_value(summary); }));
  // Checked right after flush_memory returns, before the worker has finished.
  EXPECT_TRUE((*manager)->dirty());
  ASSERT_TRUE(wait_last_flush((*manager)->flush_manager()));

  EXPECT_EQ(handed.get_future().get(), "- 周会改到周四 10 点");
  // A new note opens with "# Daily Memory: <date>", then two blank lines, then a section headed by
  // the reason's title and the local hour and minute.
  EXPECT_EQ(read_text(today_note()), "# Daily Memory: " + local_date_of(clock_) +
                                         "\n\n\n## Trimmed Context (" + local_hhmm_of(clock_) +
                                         ")\n\n- 周会改到周四 10 点\n");

  // The request: one user message with the conversation in the Chinese prompt, the system prompt,
  // 500 tokens at most, not streamed.
  ASSERT_EQ(server_.requests(testing_support::kChatEndpoint).size(), 1u);
  const auto body = server_.requests(testing_support::kChatEndpoint)[0].json();
  EXPECT_EQ(body.value("stream", false), false);
  const auto& messages = body["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"], std::string(SUMMARIZE_SYSTEM_PROMPT_ZH));
  EXPECT_EQ(messages[1]["role"], "user");
  const std::string prompt = messages[1]["content"].is_string()
                                 ? messages[1]["content"].get<std::string>()
                                 : messages[1]["content"][0]["text"].get<std::string>();
  EXPECT_EQ(prompt,
            "请归纳以下对话的日常记录：\n\n用户: Please move the weekly sync to Thursday at 10\n"
            "助手: Done: the weekly sync is now on Thursday at 10.");
  // The cap may be sent as max_tokens or as max_completion_tokens. The nested value() reads
  // whichever one is present, and gives 0 when neither is.
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 500);

  // The same texts again: already flushed, nothing starts.
  EXPECT_FALSE((*manager)->flush_memory(conversation(), std::nullopt, "trim", 0, nullptr));
  // Still one request: texts that were already flushed stop the flush before any model call.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(MemoryFlushTest, HeadingsFollowTheReasonAndEnglishUsesTheEnglishPrompts) {
  i18n::resolve_language(std::string("en"));
  auto flush = make(std::make_shared<ServerModel>(server_));
  // Each reason chooses its own heading; "trim" (Trimmed Context) is covered by the other tests.
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {"overflow", "## Context Overflow Recovery ("}, {"threshold", "## Session Notes ("}};
  int n = 0;
  for (const auto& [reason, heading] : reasons) {
    server_.enqueue(testing_support::kChatEndpoint, chat_answer("- event " + reason));
    // The counter makes each text different, so the second flush is not skipped as already
    // flushed.
    ASSERT_TRUE(flush->flush_from_messages({user_says("distinct question " + std::to_string(n++))},
                                           std::nullopt, reason));
    ASSERT_TRUE(wait_last_flush(*flush));
    EXPECT_NE(read_text(today_note())
                  .find(heading + local_hhmm_of(clock_) + ")\n\n- event " + reason + "\n"),
              std::string::npos);
  }
  const auto body = server_.last_request().json();
  // Only the last request is checked; with English selected it carries the English system prompt.
  EXPECT_EQ(body["messages"][0]["content"], std::string(SUMMARIZE_SYSTEM_PROMPT_EN));
}

// zh-Hant falls under the same Chinese system prompt as zh.
TEST_F(MemoryFlushTest, TraditionalChineseUsesTheChinesePrompts) {
  i18n::resolve_language(std::string("zh-Hant"));
  auto flush = make(std::make_shared<ServerModel>(server_));
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("- 記錄"));
  ASSERT_TRUE(flush->flush_from_messages(conversation()));
  ASSERT_TRUE(wait_last_flush(*flush));
  EXPECT_EQ(server_.last_request().json()["messages"][0]["content"],
            std::string(SUMMARIZE_SYSTEM_PROMPT_ZH));
}

TEST_F(MemoryFlushTest, EndOfDaySummaryUsesTheInjectedClockAndRunsOncePerBatch) {
  auto flush = make(std::make_shared<ServerModel>(server_));
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("- 决定周四开会"));
  const MessageList day = conversation();
  ASSERT_TRUE(flush->create_daily_summary(day));
  ASSERT_TRUE(wait_last_flush(*flush));
  // The literal date is the local date of the fixed wall time, which the next check confirms.
  EXPECT_EQ(read_text(today_note()), "# Daily Memory: 2026-02-20\n\n\n## Daily Summary (" +
                                         local_hhmm_of(clock_) + ")\n\n- 决定周四开会\n");
  EXPECT_EQ(local_date_of(clock_), "2026-02-20");

  // Unchanged messages: skipped without a model call.
  EXPECT_FALSE(flush->create_daily_summary(day));
  EXPECT_EQ(server_.request_count(), 1u);

  // A new day (the clock moved on), with a new message: only the new text is summarised, into
  // the new day's note.
  clock_.advance(std::chrono::hours(24));
  // The earlier messages plus one new one. Only the new text reaches the prompt, because the
  // earlier texts were already summarised.
  MessageList more = day;
  more.push_back(user_says("Also book the big meeting room"));
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("- 订大会议室"));
  ASSERT_TRUE(flush->create_daily_summary(more));
  ASSERT_TRUE(wait_last_flush(*flush));
  EXPECT_NE(read_text(today_note()).find("- 订大会议室"), std::string::npos);
  // today_note() follows the advanced clock, so this reads the new day's file, which lacks the
  // previous day's summary.
  EXPECT_EQ(read_text(today_note()).find("决定周四开会"), std::string::npos);
  const auto body = server_.last_request().json();
  const std::string prompt = body["messages"][1]["content"].is_string()
                                 ? body["messages"][1]["content"].get<std::string>()
                                 : body["messages"][1]["content"][0]["text"].get<std::string>();
  EXPECT_EQ(prompt, "请归纳以下对话的日常记录：\n\n用户: Also book the big meeting room");
}

TEST_F(MemoryFlushTest, FailedEndOfDaySummaryIsRetriedNextTime) {
  auto flush = make(std::make_shared<ServerModel>(server_));
  // The model fails and the rule-based summary is empty (texts of three characters or fewer):
  // nothing is written and everything stays retryable.
  server_.enqueue(testing_support::kChatEndpoint,
                  FakeAnswer::error(400, "bad request", "invalid_request_error"));
  const MessageList day = {user_says("ok"), assistant_says("fine")};
  // Still true, because a worker was started even though it ends up writing nothing.
  ASSERT_TRUE(flush->create_daily_summary(day));
  ASSERT_TRUE(wait_last_flush(*flush));
  EXPECT_FALSE(fs::exists(today_note()));

  server_.enqueue(testing_support::kChatEndpoint, chat_answer("- 简短确认"));
  ASSERT_TRUE(flush->create_daily_summary(day));
  ASSERT_TRUE(wait_last_flush(*flush));
  // The same messages ran again after the failure and this time wrote a section.
  EXPECT_NE(read_text(today_note()).find("## Daily Summary"), std::string::npos);
}

TEST_F(MemoryFlushTest, ModelFailureFallsBackToTheRuleBasedSummary) {
  auto flush = make(std::make_shared<ServerModel>(server_));
  // A 500 from the model makes the worker log the failure and write the rule-based line instead.
  server_.enqueue(testing_support::kChatEndpoint,
                  FakeAnswer::error(500, "The server had an error", "server_error"));
  const MessageList messages = {
      user_says("How do I rotate the service's API key safely?"),
      assistant_says("## Steps\n\n🔑 Open the console, create a new key, then revoke the old one.")};
  // captured_log covers the wait for the worker as well, so the worker's fallback message is
  // captured.
  std::string log = testing_support::captured_log([&] {
    ASSERT_TRUE(flush->flush_from_messages(messages, std::nullopt, "trim"));
    ASSERT_TRUE(wait_last_flush(*flush));
  });
  EXPECT_NE(log.find("[MemoryFlush] LLM summarization failed, using fallback:"), std::string::npos);
  // The rule-based line pairs the question with the reply, and the reply's Markdown heading and
  // leading emoji are stripped.
  EXPECT_NE(read_text(today_note())
                .find("## Trimmed Context (" + local_hhmm_of(clock_) +
                      ")\n\n- 用户: How do I rotate the service's API key safely? → 回复: Open the "
                      "console, create a new key, then revoke the old one.\n"),
            std::string::npos);
}

TEST_F(MemoryFlushTest, WithoutAModelTheRuleBasedSummaryIsWritten) {
  auto flush = make(nullptr);
  // With no model there is no request; the rule-based line is written straight away.
  ASSERT_TRUE(flush->flush_from_messages(conversation(), std::nullopt, "overflow"));
  ASSERT_TRUE(wait_last_flush(*flush));
  EXPECT_NE(read_text(today_note())
                .find("- 用户: Please move the weekly sync to Thursday at 10 → "
                      "回复: Done: the weekly sync is now on Thursday at 10."),
            std::string::npos);
}

TEST_F(MemoryFlushTest, WhatIsNotSummarisedAnswersFalseOrCommits) {
  auto flush = make(std::make_shared<ServerModel>(server_));
  // Only tool calls and tool results: nothing to claim.
  const MessageList tools_only = {
      make_message("assistant", {ContentBlock::make_tool_use("c1", "ls", "{}")}),
      make_message("user", {ContentBlock::make_tool_result("c1", "a.txt")})};
  EXPECT_FALSE(flush->flush_from_messages(tools_only));
  // A scheduled report with its output: removed before hashing.
  EXPECT_FALSE(flush->flush_from_messages(
      {user_says("[SCHEDULED] daily report"), assistant_says("the report body")}));
  // Neither call reached the model.
  EXPECT_EQ(server_.request_count(), 0u);

  // "None" from the model: nothing written, and the texts are not flushed again.
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("None"));
  const MessageList chat = {user_says("hello there"), assistant_says("hi, how can I help?")};
  ASSERT_TRUE(flush->flush_from_messages(chat));
  ASSERT_TRUE(wait_last_flush(*flush));
  EXPECT_FALSE(fs::exists(today_note()));
  // The "None" answer counted as flushed, so the same texts are refused although nothing was
  // written.
  EXPECT_FALSE(flush->flush_from_messages(chat));
}

TEST_F(MemoryFlushTest, ATextInFlightIsNotClaimedTwice) {
  auto model = std::make_shared<ServerModel>(server_);
  auto flush = make(model);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The once_flag is held through a shared_ptr because std::once_flag can be neither copied nor
  // moved into the capture. Only the first model call blocks.
  model->before_call = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      entered.set_value();
      released.wait();
    });
  };
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("- one summary"));
  ASSERT_TRUE(flush->flush_from_messages(conversation()));
  // Waits until the worker is inside the model call, so the second flush happens while the texts
  // are claimed.
  entered.get_future().wait();
  EXPECT_FALSE(flush->flush_from_messages(conversation()));  // claimed by the running flush
  release.set_value();
  ASSERT_TRUE(wait_last_flush(*flush));
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(MemoryFlushTest, TheTextsAreTakenWhenTheFlushIsHandedOver) {
  auto flush = make(std::make_shared<ServerModel>(server_));
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("- noted"));
  // A message of several blocks counts by its text; the history goes on after the hand-over
  // and edits its messages in place, which the summary never sees.
  MessageList history = conversation();
  history.push_back(make_message("assistant", {ContentBlock::make_text("first part"),
                                               ContentBlock::make_tool_use("c1", "ls", "{}"),
                                               ContentBlock::make_text("second part")}));
  ASSERT_TRUE(flush->flush_from_messages(history));
  // The edits go through the shared MessagePtr objects after the hand-over. The expected prompt
  // below still holds only the original texts.
  for (const MessagePtr& message : history) {
    message->plain_text = true;
    message->text = "edited after the hand-over";
  }
  ASSERT_TRUE(wait_last_flush(*flush));
  ASSERT_EQ(server_.requests(testing_support::kChatEndpoint).size(), 1u);
  const auto body = server_.requests(testing_support::kChatEndpoint)[0].json();
  const auto& content = body["messages"][1]["content"];
  const std::string prompt =
      content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
  // The multi-block message is rendered as its text blocks joined by a newline, and the tool-use
  // block is left out.
  EXPECT_EQ(prompt,
            "请归纳以下对话的日常记录：\n\n用户: Please move the weekly sync to Thursday at 10\n"
            "助手: Done: the weekly sync is now on Thursday at 10.\n助手: first part\nsecond part");
  EXPECT_NE(read_text(today_note()).find(")\n\n- noted\n"), std::string::npos);
}

// The answer is fenced and holds [DAILY] and [MEMORY] sections. Only the [DAILY] body goes into
// the note, and neither the fence nor the [MEMORY] text appears.
TEST_F(MemoryFlushTest, ModelAnswerWithDailyAndMemorySectionsWritesTheDailyPart) {
  auto flush = make(std::make_shared<ServerModel>(server_));
  server_.enqueue(testing_support::kChatEndpoint,
                  chat_answer("```\n[DAILY]\n- daily line\n[MEMORY]\n- lasting line\n```"));
  ASSERT_TRUE(flush->flush_from_messages(conversation()));
  ASSERT_TRUE(wait_last_flush(*flush));
  const std::string note = read_text(today_note());
  EXPECT_NE(note.find(")\n\n- daily line\n"), std::string::npos);
  EXPECT_EQ(note.find("lasting"), std::string::npos);
  EXPECT_EQ(note.find("```"), std::string::npos);
}

TEST_F(MemoryFlushTest, UserScopedNotesAndRefusedUserIds) {
  auto flush = make(nullptr);
  ASSERT_TRUE(flush->write_daily_summary("- a user's note", std::string("alice"), "trim"));
  const fs::path note =
      workspace() / "memory" / "users" / "alice" / (local_date_of(clock_) + ".md");
  EXPECT_NE(read_text(note).find("- a user's note"), std::string::npos);
  EXPECT_EQ(*flush->get_main_memory_file(std::string("alice")),
            workspace() / "memory" / "users" / "alice" / "MEMORY.md");

  // Each of these ids is refused both for writing and for resolving today's file. "../escape" must
  // not create a folder outside the workspace.
  for (const char* bad : {"..", "../escape", "a/b", ""}) {
    EXPECT_FALSE(flush->write_daily_summary("- refused", std::string(bad), "trim")) << bad;
    EXPECT_FALSE(flush->get_today_memory_file(std::string(bad), true)) << bad;
  }
  EXPECT_FALSE(fs::exists(workspace() / "escape"));
  // A summary of only whitespace is refused.
  EXPECT_FALSE(flush->write_daily_summary("   ", std::nullopt, "trim"));

  const FlushStatus status = flush->get_status();
  ASSERT_TRUE(status.last_flush_time);
  // The first ten characters are the date part of the last flush time.
  EXPECT_EQ(status.last_flush_time->substr(0, 10), "2026-02-20");
  EXPECT_EQ(status.today_file, today_note().string());
  EXPECT_EQ(status.main_file, (workspace() / "MEMORY.md").string());
}

// The existing header and text stay as they are; the new section is appended after a blank line,
// and no second header is added.
TEST_F(MemoryFlushTest, AnExistingNoteIsNeverTruncated) {
  testing_support::write_text(today_note(), "# Daily Memory: kept\n\nearlier text\n");
  auto flush = make(nullptr);
  ASSERT_TRUE(flush->write_daily_summary("- appended", std::nullopt, "trim"));
  EXPECT_EQ(read_text(today_note()),
            "# Daily Memory: kept\n\nearlier text\n\n## Trimmed Context (" + local_hhmm_of(clock_) +
                ")\n\n- appended\n");
}

// Twenty managers share one model, and each flushes one distinct message on its own thread.
TEST_F(MemoryFlushTest, TwentyConcurrentFlushesKeepAllTwentySections) {
  // Twenty sessions of one agent (one manager each) flush at once into a note that does not
  // exist yet; the model answers each with its own summary.
  constexpr int kFlushes = 20;
  auto model = std::make_shared<ServerModel>(server_);
  std::vector<std::unique_ptr<MemoryFlushManager>> managers;
  for (int i = 0; i < kFlushes; ++i) {
    managers.push_back(make(model));
    server_.enqueue(testing_support::kChatEndpoint,
                    chat_answer("- summary line " + std::to_string(i)));
  }
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int i = 0; i < kFlushes; ++i) {
    threads.emplace_back([&, i] {
      if (managers[i]->flush_from_messages(
              {user_says("session " + std::to_string(i) + " asked something long enough")}))
        ++started;
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(started.load(), kFlushes);
  for (const auto& manager : managers) ASSERT_TRUE(wait_last_flush(*manager));

  const std::string note = read_text(today_note());
  // The note must start with its header. The loop below counts the section headings, each of which
  // follows a newline.
  EXPECT_EQ(note.rfind("# Daily Memory: " + local_date_of(clock_) + "\n\n", 0), 0u);
  size_t sections = 0;
  for (size_t at = note.find("\n## Trimmed Context ("); at != std::string::npos;
       at = note.find("\n## Trimmed Context (", at + 1))
    ++sections;
  EXPECT_EQ(sections, static_cast<size_t>(kFlushes));
  for (int i = 0; i < kFlushes; ++i)
    EXPECT_NE(note.find(")\n\n- summary line " + std::to_string(i) + "\n"), std::string::npos) << i;
}

// The identity is set only around the flush call. The worker may run after that scope ends, yet it
// must still see the caller's agent id.
TEST_F(MemoryFlushTest, WorkersCarryTheCallersRunContext) {
  auto model = std::make_shared<ServerModel>(server_);
  auto flush = make(model);
  std::promise<std::string> seen;
  // Runs inside the worker's model call, so it records the identity the worker carries.
  model->before_call = [&] { seen.set_value(current_identity().agent_id); };
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("- x"));
  {
    use_identity as_agent(RuntimeIdentity{"agent-7", "", "", ""});
    ASSERT_TRUE(flush->flush_from_messages(conversation()));
  }
  ASSERT_TRUE(wait_last_flush(*flush));
  EXPECT_EQ(seen.get_future().get(), "agent-7");
}

}  // namespace
}  // namespace kiv::memory
