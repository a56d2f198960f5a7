// Shared pieces of the agent runtime tests: an event recorder, small tools and a fixture with a
// temporary data root.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent/runtime/agent.h"
#include "agent/runtime/agent_stream.h"
#include "agent/tools/base_tool.h"
#include "common/cancel_event.h"
#include "support/scripted_model.h"
#include "support/test_env.h"

namespace kiv::runtime_test {

using nlohmann::json;

// Records every run event; safe for concurrent use.
class EventLog {
 public:
  // The callback captures this, so the EventLog must outlive every executor holding it. Each event
  // is copied in under mu_ and handed to the hook while the lock is still held. A hook must
  // therefore not call clear(), events(), types() or of(), because std::mutex is not recursive.
  RunEventCallback callback() {
    return [this](const RunEvent& event) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({event.type, event.data});
      if (hook_) hook_(event.type, event.data);
    };
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }
  // The assignment is not guarded by mu_, so set the hook before any executor starts sending
  // events.
  void on(std::function<void(const std::string&, const json&)> hook) { hook_ = std::move(hook); }
  // Returns a copy taken under the lock, so callers can walk it while new events keep arriving.
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Event types in order, runs of "message_update" (and of "reasoning_update") folded into one.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    // Only adjacent repeats fold. For example, message_update, message_update, reasoning_update,
    // message_update becomes message_update, reasoning_update, message_update.
    for (const auto& [type, data] : events()) {
      // Other event types are never folded, so two consecutive identical events of any other type
      // both appear.
      if ((type == "message_update" || type == "reasoning_update") && !out.empty() &&
          out.back() == type) {
        continue;
      }
      out.push_back(type);
    }
    return out;
  }
  // Returns the payloads of one event type in arrival order, or an empty vector when none match.
  std::vector<json> of(const std::string& type) const {
    std::vector<json> out;
    for (const auto& [t, data] : events()) {
      if (t == type) out.push_back(data);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
  std::function<void(const std::string&, const json&)> hook_;
};

// A tool whose behaviour is a function of its arguments. Clones share the function and counters.
class FnTool : public ClonableTool<FnTool> {
 public:
  using Fn = std::function<ToolResult(const json& args, FnTool& self)>;
  // The default parameter schema is an object with one integer property x. parallel defaults to
  // false, so a tool is not marked parallel-safe unless a test asks for it.
  FnTool(std::string name, Fn fn, bool parallel = false,
         std::string params = R"({"type":"object","properties":{"x":{"type":"integer"}}})")
      : fn_(std::make_shared<Fn>(std::move(fn))), calls_(std::make_shared<std::atomic<int>>(0)) {
    set_name(std::move(name));
    set_description("test tool");
    set_params_json(std::move(params));
    set_parallel_safe(parallel);
  }
  // The shared counter is bumped before fn runs, so a call that throws still counts. fn gets the
  // tool itself, so it can read calls() or its own name.
  ToolResult execute(const json& args) override {
    ++*calls_;
    return (*fn_)(args, *this);
  }
  int calls() const { return calls_->load(); }

 private:
  std::shared_ptr<Fn> fn_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// The result text is "echo:" followed by the compact dump of the arguments, so {"x":1} yields
// echo:{"x":1}. This lets a test assert exactly which arguments reached the tool.
inline std::shared_ptr<FnTool> echo_tool(std::string name = "echo", bool parallel = false) {
  return std::make_shared<FnTool>(
      std::move(name),
      [](const json& args, FnTool&) { return ToolResult::success("echo:" + args.dump()); },
      parallel);
}

// Two tool calls in one answer.
inline testing_support::ScriptedReply two_calls_reply(const std::string& name_a,
                                                      const std::string& args_a,
                                                      const std::string& name_b,
                                                      const std::string& args_b) {
  testing_support::ScriptedReply reply;
  // The two calls use indices 0 and 1 with ids call_a and call_b. The final chunk carries finish
  // reason "tool_calls".
  reply.chunks.push_back(testing_support::tool_call_chunk(0, "call_a", name_a, args_a));
  reply.chunks.push_back(testing_support::tool_call_chunk(1, "call_b", name_b, args_b));
  reply.chunks.push_back(testing_support::finish_chunk("tool_calls"));
  return reply;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh scripted model, shared by every executor this fixture builds.
  RuntimeTest() : model_(std::make_shared<testing_support::ScriptedModel>()) {}

  // An executor over the scripted model without an Agent.
  std::unique_ptr<AgentStreamExecutor> executor(std::vector<ToolPtr> tools = {}, int max_turns = 50,
                                                MessageList history = {}) {
    // Each call builds a new executor wired to the same model, log, cancel event and steer inbox.
    // Events from several executors therefore mix in log_, and signalling cancel_ reaches all of
    // them.
    AgentStreamOptions options;
    options.model = model_;
    options.system_prompt = "You are a test agent.";
    options.tools = std::move(tools);
    options.max_turns = max_turns;
    options.on_event = log_.callback();
    options.messages = std::move(history);
    options.cancel_event = cancel_;
    options.steer_inbox = inbox_;
    // allow_empty_ is read here, at build time, so set it before calling executor().
    options.allow_empty_response = allow_empty_;
    // Any wait the executor requests through this setting returns at once, keeping tests fast.
    options.model_call_settings.sleep = [](std::chrono::milliseconds) {};
    return std::make_unique<AgentStreamExecutor>(std::move(options));
  }

  // Declared first, so it is constructed before and destroyed after the other members.
  testing_support::TempDataRoot data_root_;
  std::shared_ptr<testing_support::ScriptedModel> model_;
  EventLog log_;
  CancelEventPtr cancel_ = std::make_shared<CancelEvent>();
  SteerInboxPtr inbox_ = std::make_shared<SteerInbox>();
  bool allow_empty_ = false;
};

// The tool_result blocks of a message.
inline std::vector<ContentBlock> results_of(const Message& message) {
  // Keeps only tool_result blocks, in message order; returns an empty vector if there are none.
  std::vector<ContentBlock> out;
  for (const auto& block : message.blocks) {
    if (block.type == BlockType::kToolResult) out.push_back(block);
  }
  return out;
}

}  // namespace kiv::runtime_test
