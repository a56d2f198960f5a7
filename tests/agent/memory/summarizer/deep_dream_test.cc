// The nightly rewrite of MEMORY.md from the daily notes, with the agent's model served by the fake
// OpenAI server and the waits between attempts recorded instead of slept.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/summarizer/memory_flush.h"
#include "agent/memory/summarizer/summarizer_fixtures.h"
#include "common/i18n.h"
#include "common/state_dir.h"
#include "config/config.h"
#include "support/test_env.h"

namespace kiv::memory {
namespace {

namespace fs = std::filesystem;
using summarizer_test::chat_answer;
using summarizer_test::local_date_of;
using summarizer_test::ServerModel;
using testing_support::FakeAnswer;
using testing_support::FakeClock;
using testing_support::FakeOpenAIServer;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::write_text;

// The tests expect the model to answer in this shape: a [MEMORY] section that becomes the new
// MEMORY.md text and a [DREAM] section that becomes the diary entry. Only the text under each
// marker, ending in one newline, reaches its file.
constexpr const char* kGoodAnswer =
    "[MEMORY]\n## People\n- Alice prefers Thursday meetings\n\n[DREAM]\nMerged two notes about "
    "Alice.";

// Index 1 is the user message, after the system prompt at index 0. Its content may arrive as a
// plain string or as an array of parts; for an array, the first part's text is read.
std::string user_prompt_of(const testing_support::RecordedRequest& request) {
  const auto body = request.json();
  const auto& content = body["messages"][1]["content"];
  return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
}

// Fixture shared by the tests below. Every run reads the same fixed wall time, and English is
// selected so the English prompts and headings apply. The manager's waits between attempts are
// appended to waits_ instead of slept, so the retry tests can check the delays without taking
// time.
class DeepDreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    summarizer_test::set_fixed_wall_time(clock_);
    fs::create_directories(workspace() / "memory");
    i18n::resolve_language(std::string("en"));
    model_ = std::make_shared<ServerModel>(server_);
    FlushOptions options;
    options.clock = &clock_;
    // The hook ignores the stop token and returns at once, so a retry loop goes straight on to its
    // next attempt.
    options.wait_between_attempts = [this](std::chrono::seconds delay, std::stop_token) {
      waits_.push_back(delay);
    };
    // Built last because it takes the clock, the model and the wait hook set up just above.
    flush_ = std::make_unique<MemoryFlushManager>(workspace(), model_, options);
  }
  void TearDown() override { i18n::reset_language_for_test(); }

  fs::path workspace() const { return root_.workspace(); }
  fs::path memory_file() const { return workspace() / "MEMORY.md"; }
  // Uses a fresh FakeClock set to the same fixed wall time, shifts it back by days_back * 86400
  // seconds and names the file after the local date. For example, days_back 2 gives the note dated
  // two days before today's.
  fs::path note_for(int days_back) const {
    FakeClock earlier;
    summarizer_test::set_fixed_wall_time(earlier);
    const std::time_t t =
        std::chrono::system_clock::to_time_t(earlier.wall_now()) - days_back * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d", &tm);
    return workspace() / "memory" / (std::string(name) + ".md");
  }
  // Today's diary lives under memory/dreams and is named by the fixture clock's local date.
  fs::path diary() const {
    return workspace() / "memory" / "dreams" / (local_date_of(clock_) + ".md");
  }

  TempDataRoot root_;
  FakeClock clock_;
  FakeOpenAIServer server_;
  std::shared_ptr<ServerModel> model_;
  std::vector<std::chrono::seconds> waits_;
  std::unique_ptr<MemoryFlushManager> flush_;
};

TEST_F(DeepDreamTest, RewritesMemoryWritesTheDiaryAndKeepsABackup) {
  write_text(memory_file(), "- Alice likes meetings\n- Alice likes meetings\n");
  write_text(note_for(0),
             "# Daily Memory: today\n\n\n## Trimmed Context (10:00)\n\n- Alice asked "
             "for Thursday\n");
  // Only one answer is queued, so the run may make one chat call.
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));

  ASSERT_TRUE(flush_->deep_dream());
  // Only the [MEMORY] body is kept, ending in a single newline; the markers and the [DREAM] text
  // are dropped.
  EXPECT_EQ(read_text(memory_file()), "## People\n- Alice prefers Thursday meetings\n");
  EXPECT_EQ(read_text(diary()),
            "# Dream Diary: " + local_date_of(clock_) + "\n\nMerged two notes about Alice.\n");
  // The backup restores the previous text.
  EXPECT_EQ(read_text(workspace() / "MEMORY.md.bak"),
            "- Alice likes meetings\n- Alice likes meetings\n");

  const auto request = server_.last_request();
  // rfind(..., 0) returns 0 only when the text starts with these words, so this is a prefix check
  // on the system prompt.
  EXPECT_EQ(request.json()["messages"][0]["content"].get<std::string>().rfind(
                "You are a memory-curation assistant", 0),
            0u);
  // The note appears under a "###" heading of its date, and its final newline is not carried into
  // the prompt.
  EXPECT_EQ(user_prompt_of(request),
            "## Current long-term memory (MEMORY.md)\n\n- Alice likes meetings\n- Alice likes "
            "meetings\n\n## Recent diary (last 1 days)\n\n### " +
                local_date_of(clock_) +
                "\n\n# Daily Memory: today\n\n\n## Trimmed Context (10:00)\n\n- Alice asked for "
                "Thursday");
  // No token cap is sent here, unlike the 500-token cap of the daily summaries.
  EXPECT_FALSE(request.json().contains("max_tokens"));
}

// The first run records its input; a second run on the same notes is skipped; appending a section
// makes the input new again; and force runs even when nothing changed.
TEST_F(DeepDreamTest, SkipsUnchangedInputRunsAgainAfterANewSectionAndWhenForced) {
  write_text(note_for(0), "# Daily Memory\n\n- first event\n");
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  ASSERT_TRUE(flush_->deep_dream());
  EXPECT_EQ(server_.request_count(), 1u);

  EXPECT_FALSE(flush_->deep_dream());  // same day, same notes
  EXPECT_EQ(server_.request_count(), 1u);

  // Appending a Trimmed Context section changes today's note, so the next run calls the model
  // again.
  ASSERT_TRUE(flush_->write_daily_summary("- second event", std::nullopt, "trim"));
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  EXPECT_TRUE(flush_->deep_dream());
  EXPECT_EQ(server_.request_count(), 2u);

  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  // The arguments are the user (none here, meaning the shared memory), the number of days to look
  // back, and force.
  EXPECT_TRUE(flush_->deep_dream(std::nullopt, 1, /*force=*/true));
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(DeepDreamTest, NothingToDistilSendsNothing) {
  write_text(memory_file(), "- kept\n");
  EXPECT_FALSE(flush_->deep_dream());  // no note for today
  write_text(note_for(0), "  \n");     // an empty note contributes nothing
  EXPECT_FALSE(flush_->deep_dream());
  EXPECT_EQ(server_.request_count(), 0u);
  // No run took place, so MEMORY.md keeps its text.
  EXPECT_EQ(read_text(memory_file()), "- kept\n");
}

// With a lookback of 3 the days are listed newest first. A day without a note is shown as "(no
// records)", and a missing MEMORY.md is sent as "(empty)".
TEST_F(DeepDreamTest, LookbackListsMissingDaysAndEmptyMemoryIsSentAsEmpty) {
  write_text(note_for(0), "- today\n");
  write_text(note_for(2), "- two days ago\n");
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  ASSERT_TRUE(flush_->deep_dream(std::nullopt, 3));
  const std::string prompt = user_prompt_of(server_.last_request());
  const std::string expected_material =
      "### " + note_for(0).stem().string() + "\n\n- today\n\n### " + note_for(1).stem().string() +
      "\n\n(no records)\n\n### " + note_for(2).stem().string() + "\n\n- two days ago";
  EXPECT_EQ(prompt,
            "## Current long-term memory (MEMORY.md)\n\n(empty)\n\n## Recent diary (last 3 "
            "days)\n\n" +
                expected_material);
}

// A 429 and then a 503 are both treated as transient. Each is followed by a 60-second wait before
// the next attempt, and the third attempt succeeds.
TEST_F(DeepDreamTest, TransientFailuresAreRetriedUpToThreeAttempts) {
  write_text(note_for(0), "- event\n");
  server_.enqueue(testing_support::kChatEndpoint,
                  FakeAnswer::error(429, "Rate limit reached", "requests"));
  server_.enqueue(testing_support::kChatEndpoint,
                  FakeAnswer::error(503, "Service temporarily unavailable", "server_error"));
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  EXPECT_TRUE(flush_->deep_dream());
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{std::chrono::seconds(60),
                                                       std::chrono::seconds(60)}));

  // Three transient failures: the run gives up after the third attempt.
  waits_.clear();
  // Four failures are queued but only three are taken, so the count goes from 3 to 6. The run
  // waits only between attempts, giving two waits and none after the last one.
  for (int i = 0; i < 4; ++i)
    server_.enqueue(testing_support::kChatEndpoint,
                    FakeAnswer::error(429, "Rate limit reached", "requests"));
  EXPECT_FALSE(flush_->deep_dream(std::nullopt, 1, true));
  EXPECT_EQ(server_.request_count(), 6u);
  EXPECT_EQ(waits_.size(), 2u);
}

// A 401 is not retried: one request, no wait, and MEMORY.md is left as it was.
TEST_F(DeepDreamTest, APermanentFailureEndsTheRunAtOnce) {
  write_text(memory_file(), "- kept\n");
  write_text(note_for(0), "- event\n");
  server_.enqueue(testing_support::kChatEndpoint,
                  FakeAnswer::error(401, "Incorrect API key provided", "invalid_request_error"));
  EXPECT_FALSE(flush_->deep_dream());
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(read_text(memory_file()), "- kept\n");
}

// Four answers are refused in turn: one whose [MEMORY] comes after [DREAM], one without markers,
// one with an empty [MEMORY] body and a fenced one whose [MEMORY] is empty. None of them changes
// the file or creates a diary.
TEST_F(DeepDreamTest, AnswersWithoutAMemorySectionNeverWipeTheFile) {
  write_text(memory_file(), "- precious\n");
  write_text(note_for(0), "- event\n");
  const std::vector<std::string> answers = {"[DREAM]\nI dreamt\n[MEMORY]\n- late", "no sections",
                                            "[MEMORY]\n\n[DREAM]\nempty", "```\n[MEMORY]\n```"};
  for (const auto& answer : answers) {
    server_.enqueue(testing_support::kChatEndpoint, chat_answer(answer));
    // Forced so that each answer reaches the model instead of being skipped as unchanged input.
    EXPECT_FALSE(flush_->deep_dream(std::nullopt, 1, true)) << answer;
    EXPECT_EQ(read_text(memory_file()), "- precious\n") << answer;
  }
  EXPECT_FALSE(fs::exists(diary()));
}

// The code fence is stripped before parsing. With no [DREAM] section, the memory is still
// rewritten but no diary file is created.
TEST_F(DeepDreamTest, FencedAnswerWithoutDiaryRewritesMemoryOnly) {
  write_text(note_for(0), "- event\n");
  server_.enqueue(testing_support::kChatEndpoint, chat_answer("```\n[MEMORY]\n- fact one\n```"));
  ASSERT_TRUE(flush_->deep_dream());
  EXPECT_EQ(read_text(memory_file()), "- fact one\n");
  EXPECT_FALSE(fs::exists(diary()));
}

// The hook rewrites MEMORY.md after the run has read it and before the answer comes back. The run
// notices the change, logs it, and keeps the agent's edit instead of its own result.
TEST_F(DeepDreamTest, AnEditDuringTheModelCallWins) {
  write_text(memory_file(), "- old\n");
  write_text(note_for(0), "- event\n");
  model_->before_call = [&] { write_text(memory_file(), "- edited by the agent\n"); };
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  std::string log = testing_support::captured_log([&] { EXPECT_FALSE(flush_->deep_dream()); });
  EXPECT_EQ(read_text(memory_file()), "- edited by the agent\n");
  EXPECT_NE(log.find("MEMORY.md changed during distillation"), std::string::npos);
  EXPECT_FALSE(fs::exists(diary()));
}

TEST_F(DeepDreamTest, StoppingDuringAHangingModelCallEndsTheRunAtOnce) {
  write_text(memory_file(), "- old\n");
  write_text(note_for(0), "- event\n");
  FakeAnswer hanging = chat_answer(kGoodAnswer);
  hanging.hang = true;
  server_.enqueue(testing_support::kChatEndpoint, hanging);
  std::stop_source stop;
  bool rewritten = true;
  // rewritten starts as true, so the false checked later can only come from deep_dream.
  std::jthread runner(
      [&] { rewritten = flush_->deep_dream(std::nullopt, 1, false, stop.get_token()); });
  // Stop is requested only after the request has reached the server, so it lands while the model
  // call is still hanging.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(60)));
  stop.request_stop();
  runner.join();  // the model still hangs: the run ended without its answer
  EXPECT_FALSE(rewritten);
  EXPECT_EQ(read_text(memory_file()), "- old\n");
  EXPECT_FALSE(fs::exists(diary()));
  // Lets the hanging answer finish now that the checks are done.
  server_.release_hangs();
}

// Each workspace file in turn is made a symlink into the secrets directory. The run must neither
// put the target's contents into a request nor write through the link.
TEST_F(DeepDreamTest, LinksToSecretFilesAreNeverReadNorReplaced) {
  const fs::path secret = secrets_dir() / ".env";
  write_text(secret, "OPENAI_API_KEY=sk-service-own-key\n");
  // Checks that the target file is unchanged and that no recorded request body contains its key.
  auto secret_untouched = [&] {
    EXPECT_EQ(read_text(secret), "OPENAI_API_KEY=sk-service-own-key\n");
    for (const auto& request : server_.requests())
      EXPECT_EQ(request.body.find("sk-service-own-key"), std::string::npos);
  };
  // MEMORY.md leading to the secret: nothing is sent.
  write_text(note_for(0), "- event\n");
  // With MEMORY.md as the link, the run stops before any request is made.
  fs::create_symlink(secret, memory_file());
  EXPECT_FALSE(flush_->deep_dream(std::nullopt, 1, true));
  EXPECT_EQ(server_.request_count(), 0u);
  secret_untouched();
  // Today's note leading to it: no material.
  fs::remove(memory_file());
  write_text(memory_file(), "- old\n");
  fs::remove(note_for(0));
  // With today's note as the link, the note is not read, so there is no material and no request.
  fs::create_symlink(secret, note_for(0));
  EXPECT_FALSE(flush_->deep_dream(std::nullopt, 1, true));
  EXPECT_EQ(server_.request_count(), 0u);
  secret_untouched();
  // The backup or the diary leading to it.
  fs::remove(note_for(0));
  write_text(note_for(0), "- event\n");
  // With the backup as the link, the run is also refused before the model call.
  fs::create_symlink(secret, workspace() / "MEMORY.md.bak");
  EXPECT_FALSE(flush_->deep_dream(std::nullopt, 1, true));
  EXPECT_EQ(server_.request_count(), 0u);
  fs::remove(workspace() / "MEMORY.md.bak");
  fs::create_directories(diary().parent_path());
  // With the diary as the link, the run succeeds and rewrites MEMORY.md, but the link is left in
  // place and its target untouched.
  fs::create_symlink(secret, diary());
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  EXPECT_TRUE(flush_->deep_dream(std::nullopt, 1, true));
  EXPECT_EQ(read_text(memory_file()), "## People\n- Alice prefers Thursday meetings\n");
  EXPECT_TRUE(fs::is_symlink(diary()));
  secret_untouched();
}

TEST_F(DeepDreamTest, TheSwitchStopsUnforcedRunsOnly) {
  write_text(note_for(0), "- event\n");
  // Turning deep_dream_enabled off in the config stops unforced runs. The key is erased at the end
  // of the test so later tests read the default.
  conf().set("deep_dream_enabled", false);
  EXPECT_FALSE(flush_->deep_dream());
  EXPECT_EQ(server_.request_count(), 0u);
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  EXPECT_TRUE(flush_->deep_dream(std::nullopt, 1, true));
  conf().erase("deep_dream_enabled");
}

// A user id puts the notes, MEMORY.md and dreams under memory/users/<id>. An id containing ".." is
// refused, and without a model even a forced run returns false.
TEST_F(DeepDreamTest, UserScopedRewriteAndNoModel) {
  write_text(workspace() / "memory" / "users" / "bob" / (local_date_of(clock_) + ".md"),
             "- bob's event\n");
  server_.enqueue(testing_support::kChatEndpoint, chat_answer(kGoodAnswer));
  ASSERT_TRUE(flush_->deep_dream(std::string("bob")));
  EXPECT_EQ(read_text(workspace() / "memory" / "users" / "bob" / "MEMORY.md"),
            "## People\n- Alice prefers Thursday meetings\n");
  EXPECT_TRUE(fs::exists(workspace() / "memory" / "users" / "bob" / "dreams" /
                         (local_date_of(clock_) + ".md")));
  EXPECT_FALSE(flush_->deep_dream(std::string("../bob")));

  flush_->set_llm_model(nullptr);
  EXPECT_FALSE(flush_->deep_dream(std::nullopt, 1, true));
}

}  // namespace
}  // namespace kiv::memory
