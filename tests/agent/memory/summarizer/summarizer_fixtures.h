// Shared pieces of the summarizer tests: a model adapter whose non-streamed call goes to the fake
// OpenAI server through the OpenAI-compatible bot, a fixed wall time, and helpers for the local
// date and time the notes are named and headed by.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/protocol/llm.h"
#include "support/fake_clock.h"
#include "support/fake_openai_server.h"
#include "support/fake_server_bot.h"

namespace kiv::summarizer_test {

// The agent's model as the flush manager sees it: call() is one chat completion on the server.
// `before_call`, when set, runs first (a test edits files while "the model thinks").
class ServerModel : public LLMModel {
 public:
  explicit ServerModel(const testing_support::FakeOpenAIServer& server)
      : LLMModel(std::string("gpt-4o-mini")),
        bot_(std::make_shared<testing_support::FakeServerBot>(server.base_url())) {}

  Result<LLMResponse> call(const LLMRequest& request) override {
    if (before_call) before_call();
    ToolCallRequest call;
    call.messages = request.messages;
    call.model = model().value_or("");
    call.max_tokens = request.max_tokens;
    call.system = request.system;
    return bot_->call_with_tools(call);
  }

  std::function<void()> before_call;

 private:
  std::shared_ptr<testing_support::FakeServerBot> bot_;
};

// 2026-02-20 12:34:56 UTC as the fake clock's wall time.
inline void set_fixed_wall_time(testing_support::FakeClock& clock) {
  using namespace std::chrono;
  const auto target = sys_days{year{2026} / February / 20} + hours(12) + minutes(34) + seconds(56);
  clock.advance(duration_cast<Clock::Duration>(target.time_since_epoch()));
}

inline std::tm local_tm_of(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

inline std::string local_date_of(const Clock& clock) {
  const std::tm tm = local_tm_of(clock);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

inline std::string local_hhmm_of(const Clock& clock) {
  const std::tm tm = local_tm_of(clock);
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

inline testing_support::FakeAnswer chat_answer(std::string text) {
  testing_support::FakeChatTurn turn;
  turn.content = {std::move(text)};
  return testing_support::FakeAnswer::chat(turn, false);
}

}  // namespace kiv::summarizer_test
