#include "agent/runtime/agent_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/runtime/runtime_fixtures.h"
#include "common/runtime_identity.h"

namespace kiv::runtime_test {
namespace {

using testing_support::finish_chunk;
using testing_support::ScriptedReply;
using testing_support::text_chunk;
using testing_support::text_reply;
using testing_support::tool_call_chunk;
using testing_support::tool_call_reply;

using AgentStreamTest = RuntimeTest;

std::vector<std::string> roles(const MessageList& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m->role);
  return out;
}

// A text answer of `n` one-letter pieces.
ScriptedReply long_text_reply(int n) {
  std::vector<std::string> pieces;
  for (int i = 0; i < n; ++i) pieces.push_back("w");
  return text_reply(pieces);
}

TEST_F(AgentStreamTest, PlainAnswerEventOrder) {
  model_->push(text_reply({"  Hello", " world  "}));
  auto exec = executor();
  auto answer = exec->run_stream("hi");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "Hello world");
  EXPECT_EQ(log_.types(),
            (std::vector<std::string>{"agent_start", "turn_start", "message_start",
                                      "message_update", "message_end", "turn_end", "agent_end"}));
  json turn_end = log_.of("turn_end").front();
  EXPECT_EQ(turn_end["turn"], 1);
  EXPECT_EQ(turn_end["has_tool_calls"], false);
  EXPECT_EQ(turn_end["stop_reason"], "stop");
  json end = log_.of("agent_end").front();
  EXPECT_EQ(end["final_response"], "Hello world");
  EXPECT_EQ(end["cancelled"], false);
  EXPECT_EQ(roles(exec->messages()), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(exec->run_start_index(), 0u);
  // The inbox is closed once the run finished.
  EXPECT_EQ(inbox_->submit("late").status, SteerStatus::CLOSING);
}

TEST_F(AgentStreamTest, TwoToolCallsThenAnswer) {
  model_->push(two_calls_reply("echo", R"({"x":1})", "echo", R"({"x":2})"));
  model_->push(text_reply({"done"}));
  auto exec = executor({echo_tool()});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "done");
  EXPECT_EQ(log_.types(), (std::vector<std::string>{
                              "agent_start", "turn_start", "message_start", "message_end",
                              "tool_execution_start", "tool_execution_end", "tool_execution_start",
                              "tool_execution_end", "turn_end", "turn_start", "message_start",
                              "message_update", "message_end", "turn_end", "agent_end"}));
  json first_end = log_.of("turn_end").front();
  EXPECT_EQ(first_end["tool_count"], 2);
  EXPECT_EQ(first_end["has_tool_calls"], true);
  EXPECT_EQ(log_.of("message_end").front()["tool_calls"].size(), 2u);
  const MessageList& history = exec->messages();
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  auto results = results_of(*history[2]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].tool_use_id, "call_a");
  EXPECT_EQ(results[0].text, R"(echo:{"x":1})");
  EXPECT_EQ(results[1].tool_use_id, "call_b");
  EXPECT_FALSE(results[0].is_error);
  // The second request carried the results.
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages.size(), 3u);
  ASSERT_TRUE(requests[0].tools.has_value());
  EXPECT_EQ(requests[0].tools->front().name, "echo");
}

TEST_F(AgentStreamTest, SteeringAfterTheLastProbeSkipsTheCalls) {
  ScriptedReply reply = two_calls_reply("echo", "{}", "echo", R"({"x":3})");
  reply.before_chunk = [this](size_t n) {
    if (n == 2) {
      EXPECT_TRUE(inbox_->submit("use the other file").accepted());
    }
  };
  model_->push(std::move(reply));
  model_->push(text_reply({"redirected"}));
  auto tool = echo_tool();
  auto exec = executor({tool});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "redirected");
  EXPECT_EQ(tool->calls(), 0);
  EXPECT_EQ(log_.types(),
            (std::vector<std::string>{"agent_start", "turn_start", "message_start", "message_end",
                                      "agent_steered", "turn_end", "turn_start", "message_start",
                                      "message_update", "message_end", "turn_end", "agent_end"}));
  json steered_end = log_.of("turn_end").front();
  EXPECT_EQ(steered_end["steered"], true);
  EXPECT_EQ(steered_end["tool_count"], 2);
  const MessageList& history = exec->messages();
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  auto results = results_of(*history[2]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, kSteeringSkippedText);
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(history[2]->blocks.back().text, steering_message_text({"use the other file"}));
}

TEST_F(AgentStreamTest, SteeringSeenAtAProbeAbandonsTheStream) {
  ScriptedReply reply = long_text_reply(12);
  reply.before_chunk = [this](size_t n) {
    if (n == 3) {
      EXPECT_TRUE(inbox_->submit("stop and summarise").accepted());
    }
  };
  model_->push(std::move(reply));
  model_->push(text_reply({"summary"}));
  auto exec = executor();
  auto answer = exec->run_stream("write a lot");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "summary");
  json first_end = log_.of("message_end").front();
  EXPECT_EQ(first_end["steered"], true);
  const MessageList& history = exec->messages();
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  EXPECT_EQ(text_of(*history[1]), "wwwwwww");  // chunks 1..7; the 8th was not used
  EXPECT_EQ(text_of(*history[2]), steering_message_text({"stop and summarise"}));
}

TEST_F(AgentStreamTest, SteeringBeforeAStepAndSeveralInstructionsAreNumbered) {
  ScriptedReply reply = text_reply({"first"});
  reply.before_chunk = [this](size_t n) {
    if (n == 1) {
      EXPECT_TRUE(inbox_->submit("one").accepted());
      EXPECT_TRUE(inbox_->submit("two").accepted());
    }
  };
  model_->push(std::move(reply));
  model_->push(text_reply({"second"}));
  auto exec = executor();
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "second");
  json end = log_.of("turn_end").front();
  EXPECT_EQ(end["has_tool_calls"], false);
  EXPECT_EQ(end["steered"], true);
  EXPECT_EQ(log_.of("agent_steered").front()["count"], 2);
  EXPECT_NE(steering_message_text({"one", "two"}).find("1. one\n2. two"), std::string::npos);
}

TEST_F(AgentStreamTest, CancellationMidStreamKeepsThePartialText) {
  ScriptedReply reply = long_text_reply(20);
  reply.before_chunk = [this](size_t n) {
    if (n == 10) cancel_->set();
  };
  model_->push(std::move(reply));
  auto exec = executor();
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "wwwwwwwwwwwwwww");  // chunks 1..15; the probe at 16 saw the event
  auto types = log_.types();
  EXPECT_EQ(types, (std::vector<std::string>{"agent_start", "turn_start", "message_start",
                                             "message_update", "message_end", "agent_cancelled",
                                             "agent_end"}));
  EXPECT_EQ(log_.of("message_end").front()["cancelled"], true);
  EXPECT_EQ(log_.of("agent_end").front()["cancelled"], true);
  const MessageList& history = exec->messages();
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "assistant"}));
  EXPECT_EQ(text_of(*history[2]), kCancelledMarker);
}

TEST_F(AgentStreamTest, CancellationBeforeToolsRanInterruptsEveryCall) {
  model_->push(two_calls_reply("echo", "{}", "echo", R"({"x":1})"));
  log_.on([this](const std::string& type, const json&) {
    if (type == "message_end") cancel_->set();
  });
  auto tool = echo_tool();
  auto exec = executor({tool});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kCancelledAnswer);
  EXPECT_EQ(tool->calls(), 0);
  const MessageList& history = exec->messages();
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  auto results = results_of(*history[2]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, kInterruptedToolText);
  EXPECT_EQ(results[1].text, kInterruptedToolText);
  EXPECT_EQ(text_of(*history[3]), kCancelledMarker);
  EXPECT_EQ(log_.of("turn_end").size(), 0u);
}

TEST_F(AgentStreamTest, CancellationBetweenToolCallsKeepsTheFirstResult) {
  auto stopper = std::make_shared<FnTool>("stopper", [this](const json&, FnTool&) {
    cancel_->set();
    return ToolResult::success("stopped");
  });
  auto other = echo_tool();
  model_->push(two_calls_reply("stopper", "{}", "echo", "{}"));
  auto exec = executor({stopper, other});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(other->calls(), 0);
  const MessageList& history = exec->messages();
  ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  auto results = results_of(*history[2]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "stopped");
  EXPECT_EQ(text_of(*history[3]), kCancelledMarker);
}

TEST_F(AgentStreamTest, CancelledBeforeTheFirstStep) {
  cancel_->set();
  auto exec = executor();
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kCancelledAnswer);
  EXPECT_EQ(model_->call_count(), 0u);
  EXPECT_EQ(log_.types(),
            (std::vector<std::string>{"agent_start", "agent_cancelled", "agent_end"}));
}

TEST_F(AgentStreamTest, StepLimitAsksForOneSummaryAndDropsThePrompt) {
  for (int i = 0; i < 2; ++i)
    model_->push(
        tool_call_reply("c" + std::to_string(i), "echo", "{\"x\":" + std::to_string(i) + "}"));
  model_->push(text_reply({""}));  // an empty summary
  auto exec = executor({echo_tool()}, /*max_turns=*/2);
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, step_limit_answer_text(2));
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(text_of(requests[2].messages.back()), step_limit_prompt_text(2));
  for (const auto& message : exec->messages()) {
    EXPECT_NE(text_of(*message), step_limit_prompt_text(2));
  }
  EXPECT_EQ(log_.of("turn_end").size(), 2u);
  EXPECT_EQ(inbox_->submit("late").status, SteerStatus::CLOSING);
}

TEST_F(AgentStreamTest, StepLimitSummaryTextIsTheAnswer) {
  model_->push(tool_call_reply("c1", "echo", "{}"));
  model_->push(text_reply({"I did one step."}));
  auto exec = executor({echo_tool()}, /*max_turns=*/1);
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "I did one step.");
}

TEST_F(AgentStreamTest, EmptyFirstAnswerGivesTheFallbackAndAddsNothing) {
  model_->push(text_reply({""}));
  model_->push(text_reply({""}));  // the empty-answer retry
  auto exec = executor();
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, empty_answer_fallback_text());
  EXPECT_EQ(roles(exec->messages()), (std::vector<std::string>{"user"}));
  EXPECT_EQ(model_->call_count(), 2u);
}

TEST_F(AgentStreamTest, EmptyAnswerAllowedStaysEmpty) {
  allow_empty_ = true;
  model_->push(text_reply({""}));
  model_->push(text_reply({""}));
  auto exec = executor();
  auto answer = exec->run_stream("check quietly");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(roles(exec->messages()), (std::vector<std::string>{"user"}));
}

TEST_F(AgentStreamTest, EmptyAnswerAfterToolsAsksExplicitlyOnce) {
  model_->push(tool_call_reply("c1", "echo", "{}"));
  model_->push(text_reply({""}));
  model_->push(text_reply({""}));  // empty-answer retry of step 2
  model_->push(text_reply({"explained"}));
  auto exec = executor({echo_tool()});
  auto answer = exec->run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "explained");
  auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(text_of(requests[3].messages.back()), explicit_response_prompt_text(false));
  for (const auto& message : exec->messages()) {
    EXPECT_NE(text_of(*message), explicit_response_prompt_text(false));
  }
}

TEST_F(AgentStreamTest, ModelFailureEmitsErrorAndEnd) {
  model_->push(testing_support::error_reply("invalid api key", 401));
  auto exec = executor();
  auto answer = exec->run_stream("go");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("invalid api key"), std::string::npos);
  auto types = log_.types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "error");
  EXPECT_EQ(types.back(), "agent_end");
  // The question stays, closed by the failure note.
  EXPECT_EQ(roles(exec->messages()), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(text_of(*exec->messages().back()), failed_marker_text(answer.error().message));
  EXPECT_EQ(exec->run_start_index(), 0u);
}

// A failure after a tool step and part of an answer keeps the step and that part before the
// failure note.
TEST_F(AgentStreamTest, ModelFailureKeepsThePartialAnswerBeforeTheNote) {
  model_->push(tool_call_reply("c1", "echo", "{}"));
  testing_support::ScriptedReply cut = text_reply({"Half of "});
  for (StreamChunk& chunk : testing_support::error_reply("invalid api key", 401).chunks)
    cut.chunks.push_back(std::move(chunk));
  model_->push(std::move(cut));
  auto exec = executor();
  ASSERT_FALSE(exec->run_stream("go"));
  const MessageList& history = exec->messages();
  EXPECT_EQ(roles(history),
            (std::vector<std::string>{"user", "assistant", "user", "assistant", "assistant"}));
  EXPECT_EQ(text_of(*history[3]), "Half of ");
  EXPECT_TRUE(text_of(*history.back()).starts_with("_(The reply failed: invalid api key"))
      << text_of(*history.back());
}

TEST(FailedMarkerText, MasksCredentialsAndTrims) {
  EXPECT_EQ(failed_marker_text(" boom \n"), "_(The reply failed: boom)_");
  EXPECT_EQ(failed_marker_text("bad https://h/v1?api_key=sk-secret").find("sk-secret"),
            std::string::npos);
}

TEST_F(AgentStreamTest, ThrowingEventCallbackDoesNotChangeTheRun) {
  model_->push(tool_call_reply("c1", "echo", "{}"));
  model_->push(text_reply({"ok"}));
  AgentStreamOptions options;
  options.model = model_;
  options.tools = {echo_tool()};
  options.on_event = [](const RunEvent&) { throw std::runtime_error("listener broke"); };
  AgentStreamExecutor exec(std::move(options));
  auto answer = exec.run_stream("go");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ok");
}

TEST_F(AgentStreamTest, RunIdIsSetForTheRunAndRestored) {
  ScriptedReply reply = text_reply({"ok"});
  std::string seen;
  reply.before_chunk = [&](size_t) { seen = current_agent_run_id(); };
  model_->push(std::move(reply));
  auto exec = executor();
  ASSERT_TRUE(exec->run_stream("go"));
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(current_identity().run_id, "");
}

TEST_F(AgentStreamTest, NestedRunSharingTheModelKeepsTheFallback) {
  auto shared_model = std::make_shared<testing_support::ScriptedModel>(
      "primary", std::vector<std::string>{"backup"});
  // The outer run fails over to the backup; the inner run (a sub-agent tool) reuses the model.
  shared_model->push(testing_support::error_reply("bad request", 400));
  shared_model->push(tool_call_reply("c1", "subagent", "{}"));
  shared_model->push(text_reply({"inner done"}));
  shared_model->push(text_reply({"outer done"}));
  std::string model_in_inner_run;
  auto sub = std::make_shared<FnTool>("subagent", [&](const json&, FnTool&) {
    AgentStreamOptions inner;
    inner.model = shared_model;
    AgentStreamExecutor child(std::move(inner));
    auto answer = child.run_stream("child task");
    model_in_inner_run = shared_model->model().value_or("");
    return ToolResult::success(answer ? *answer : answer.error().message);
  });
  AgentStreamOptions options;
  options.model = shared_model;
  options.tools = {sub};
  AgentStreamExecutor exec(std::move(options));
  auto answer = exec.run_stream("go");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "outer done");
  EXPECT_EQ(model_in_inner_run, "backup");
}

}  // namespace
}  // namespace kiv::runtime_test
