/*
 * Runs one agent step's batch of tool calls and turns their outcomes into the messages and events
 * the rest of the agent sees. run_tool_calls starts calls whose tools report parallel_safe() on
 * clones in a process-wide thread pool, then walks every call in the model's order, running the
 * rest through execute_tool_call. That function passes each call through argument, permission and
 * loop-guard checks before running the tool and emitting start and end events through a
 * RunEventChannel. ToolFailureHistory is the shared record of successes and failures that both the
 * loop guard and the loop hint read. Results land in messages_ as one user message of tool
 * results, with placeholder error results when the step is interrupted before any result or
 * redirected by steering.
 */
#include "agent/runtime/agent_stream_tools.h"


#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/permission/policy.h"
#include "agent/protocol/artifacts.h"
#include "agent/runtime/agent.h"
#include "common/i18n.h"
#include "common/sha256.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/on_demand_thread_pool.h"
#include "common/runtime_identity.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {

using json = nlohmann::json;

namespace {

// Reads of a skill file stop at this many bytes (1 MiB); the rest of a longer file is not read.
constexpr size_t kMaxSkillFileBytes = 1024 * 1024;
// Passed to the pool as its idle-worker lifetime.
constexpr std::chrono::seconds kIdleWorkerLifetime{60};
// The file name of the skill-creation script of the built-in skill set.
constexpr std::string_view kSkillCreationScript = "init_skill.py";

// Per-thread set of models active in the current run; pool threads see it only through
// ActiveRunModelsScope, so run_tool_calls copies it into each parallel task.
thread_local std::set<const LLMModel*> t_active_models;

// ---- the process-wide pool of tool threads ----

OnDemandThreadPool& tool_pool() {
  // Never destroyed: abandoned calls may still run at exit.
  static NoDestructor<OnDemandThreadPool> pool("parallel-tool", "[Agent] parallel tool task",
                                               kIdleWorkerLifetime);
  return *pool;
}

// Drops the event once the call's silenced flag is set, which happens to parallel calls abandoned
// after cancellation, and when no channel is attached.
void emit_for_call(const ToolCallEnv& env, const std::string& type, const json& data) {
  if (env.silenced && env.silenced->load()) return;
  if (env.events) env.events->emit(type, data);
}

// Value put in an end event's result field: the parsed JSON when the tool flagged its result as
// JSON and it parses, else the raw string, so a bad JSON result still reaches listeners as text.
json result_value(const ToolOutcome& outcome) {
  if (!outcome.result_is_json) return outcome.result;
  json parsed = json::parse(outcome.result, nullptr, false);
  return parsed.is_discarded() ? json(outcome.result) : parsed;
}

// Reads the names in the schema's top-level required array, skipping non-string entries; for
// {"required": ["path", 3, "content"]} it returns path and content. A schema that doesn't parse or
// lacks the array gives an empty list, which the caller treats as nothing required.
std::vector<std::string> required_arguments(const std::string& params_json) {
  std::vector<std::string> out;
  json params = json::parse(params_json, nullptr, false);
  if (params.is_discarded() || !params.is_object()) return out;
  auto it = params.find("required");
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& name : *it) {
    if (name.is_string()) out.push_back(name.get<std::string>());
  }
  return out;
}

// Returns the first kMaxSkillFileBytes of the file, or empty when it can't be opened or the bytes
// read are not valid UTF-8; unknown_tool_text falls back to the skill description on empty.
std::string read_skill_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  text.resize(kMaxSkillFileBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Shrinks to what was actually read: gcount is below the buffer size for shorter files.
  text.resize(static_cast<size_t>(in.gcount()));
  if (!utf8::is_valid(text)) return {};
  return text;
}

}  // namespace

// ---- texts ----

std::string loop_hint_text() {
  // Text of the user message that inject_loop_hint appends when the same call keeps succeeding.
  return i18n::t(
      "工具已成功执行并返回结果。请基于这些信息向用户做出回复，不要重复调用相同的工具。",
      "The tool already ran successfully and returned its result. Reply to the user from that "
      "result; do not call the same tool with the same arguments again.");
}

// Returned as the critical loop-guard reason; run_tool_calls ends the step with it as
// critical_text.
std::string loop_guard_critical_text() {
  return i18n::t(
      "抱歉，我没能完成这个任务。可能是我理解有误或者当前方法不太合适。\n\n建议你：\n"
      "• 换个方式描述需求试试\n• 把任务拆分成更小的步骤\n• 或者换个思路来解决",
      "Sorry, I couldn't complete this task. I may have misunderstood, or my current approach "
      "isn't quite right.\n\nYou could try:\n• Rephrasing your request\n• Breaking the task "
      "into smaller steps\n• Taking a different approach");
}

// Joins the required names with commas, e.g. path and content give "path, content"; write and edit
// calls also get kSplitWriteAdvice appended.
std::string missing_arguments_text(std::string_view tool_name,
                                   const std::vector<std::string>& required) {
  std::string names;
  for (const auto& name : required) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  std::string text = fmt::format(
      "Your {} call arrived with no arguments at all, so it did not run and nothing was written. "
      "It requires: {}. The arguments were most likely cut off before they were sent.",
      tool_name, names);
  if (tool_name == "write" || tool_name == "edit") {
    text += " ";
    text += kSplitWriteAdvice;
  }
  return text;
}

// Formats names as a quoted list, e.g. bash and read give ['bash', 'read'], and an empty list
// gives [].
std::string quoted_tool_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// Without a matching skill the model gets the list of tool names; with one it gets the skill
// file's text, or its description when the file reads empty, to follow using existing tools.
std::string unknown_tool_text(std::string_view tool_name, const std::vector<std::string>& names,
                              const std::optional<SkillInfo>& skill) {
  if (!skill) {
    return fmt::format("Tool '{}' not found. Available tools: {}", tool_name,
                       quoted_tool_list(names));
  }
  std::string content = read_skill_file(skill->file_path);
  if (content.empty()) content = skill->description;
  return fmt::format(
      "Tool '{}' is not a built-in tool, but a matching skill '{}' is available. You should use "
      "existing tools (e.g. bash with curl) to accomplish this task following the skill "
      "instructions below:\n\n--- SKILL: {} (path: {}) ---\n{}\n--- END SKILL ---\n\nAvailable "
      "tools: {}",
      tool_name, skill->name, skill->name, skill->file_path, content, quoted_tool_list(names));
}

// Fingerprint of the arguments used by the loop guard and loop hint: the first 8 hex digits of the
// digest of the compact dump, so the same arguments in another key order hash alike. Invalid UTF-8
// in strings is replaced rather than throwing.
std::string tool_args_hash(const json& arguments) {
  // nlohmann's default object type keeps keys sorted, which makes the text canonical.
  const std::string text = arguments.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string digest = md5_hex(text);
  // An empty digest maps to a fixed placeholder so every call still gets an 8-character hash.
  return digest.empty() ? "00000000" : digest.substr(0, 8);
}

// Counts and cuts in UTF-8 characters, not bytes; a text over MAX_CURRENT_TURN_RESULT_CHARS keeps
// that many characters plus a note giving the total length.
std::string cap_tool_result(std::string text, std::string_view tool_name) {
  const size_t length = utf8::length(text);
  if (length <= MAX_CURRENT_TURN_RESULT_CHARS) return text;
  std::string cut(utf8::prefix(text, MAX_CURRENT_TURN_RESULT_CHARS));
  cut += fmt::format("\n\n[Output truncated: {} chars total, showing first {} chars]", length,
                     MAX_CURRENT_TURN_RESULT_CHARS);
  LOG_INFO("[Agent] Truncated {} result: {} -> {} chars", tool_name, length,
           MAX_CURRENT_TURN_RESULT_CHARS);
  return cut;
}

// Text sent to the model as the tool result. Non-error results pass through unless they are JSON
// that parses to a non-object; e.g. a result [1,2] becomes
// {"execution_time":…,"result":[1,2],"status":"success"}, while objects and unparseable text stay
// as they are.
std::string tool_result_text(const ToolOutcome& outcome) {
  if (outcome.status == "error") {
    // Most tools word their failures "Error: ..." (or "Error reading ...") already; the model
    // gets one prefix, never "Error: Error: ...".
    if (outcome.result.starts_with("Error")) return outcome.result;
    // An empty error result becomes "Error: Unknown error".
    return "Error: " + (outcome.result.empty() ? std::string("Unknown error") : outcome.result);
  }
  if (!outcome.result_is_json) return outcome.result;
  json value = json::parse(outcome.result, nullptr, false);
  if (value.is_discarded() || value.is_object()) return outcome.result;
  json record = {{"status", outcome.status},
                 {"result", std::move(value)},
                 {"execution_time", outcome.execution_time}};
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- failure history ----

void ToolFailureHistory::record(const std::string& tool_name, const std::string& args_hash,
                                bool success) {
  // The history is shared by parallel tool threads, hence the mutex; it keeps only the newest
  // kFailureHistoryLength entries, dropping the oldest first.
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back({tool_name, args_hash, success});
  while (entries_.size() > kFailureHistoryLength) entries_.pop_front();
}

// Each count runs backwards from the newest entry and ends at the first entry that breaks it.
// Example, newest first: read/h1 failed, read/h2 failed, bash succeeded; for read with h1,
// tool_failures is 2, identical is 1 and identical_failures is 1. The tests run in order: critical
// tool failures, identical calls, identical failures, then plain tool failures; the first limit
// reached decides, and only the first test is critical.
LoopGuardDecision ToolFailureHistory::check(const std::string& tool_name,
                                            const std::string& args_hash) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Failures of this tool in a row, whatever their arguments. Refusals by this guard count too,
  // so the critical stop is tested first: otherwise a model repeating one refused call would be
  // refused without end by the identical-call tests below and never reach it.
  int tool_failures = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->tool_name != tool_name || it->success) break;
    ++tool_failures;
  }
  if (tool_failures >= kToolFailureCriticalLimit) return {true, loop_guard_critical_text(), true};
  // Identical calls count whether they succeeded or failed, so a call repeated successfully often
  // enough is refused as well.
  int identical = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->tool_name != tool_name || it->args_hash != args_hash) break;
    ++identical;
  }
  if (identical >= kIdenticalCallLimit) {
    return {true,
            fmt::format("工具 '{}' 使用相同参数已被调用 {} 次，停止执行以防止无限循环。"
                        "如果需要查看配置，结果已在之前的调用中返回。",
                        tool_name, identical),
            false};
  }
  int identical_failures = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->tool_name != tool_name || it->args_hash != args_hash || it->success) break;
    ++identical_failures;
  }
  if (identical_failures >= kIdenticalFailureLimit) {
    return {true,
            fmt::format("工具 '{}' 使用相同参数连续失败 {} 次，停止执行以防止无限循环", tool_name,
                        identical_failures),
            false};
  }
  if (tool_failures >= kToolFailureLimit) {
    return {true,
            fmt::format("工具 '{}' 连续失败 {} 次（使用不同参数），停止执行以防止无限循环",
                        tool_name, tool_failures),
            false};
  }
  return {};
}

// Looks only at the newest window entries of any tool and counts the successes with this tool and
// hash among them; unlike check, other entries in between don't end the count.
int ToolFailureHistory::recent_successes(const std::string& tool_name, const std::string& args_hash,
                                         size_t window) const {
  std::lock_guard<std::mutex> lock(mu_);
  int count = 0;
  size_t seen = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend() && seen < window; ++it, ++seen) {
    if (it->tool_name == tool_name && it->args_hash == args_hash && it->success) ++count;
  }
  return count;
}

// Copy taken under the lock, so callers can read it while tools keep recording.
std::vector<ToolFailureHistory::Entry> ToolFailureHistory::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {entries_.begin(), entries_.end()};
}

// ---- events ----

RunEventChannel::RunEventChannel(RunEventCallback callback) : callback_(std::move(callback)) {}

// Emits hold the lock shared, so several threads can emit at once, while close takes it
// exclusively: once close returns no emit is inside the callback and later ones stop at the open_
// test. A null payload is sent as an empty object, and callback exceptions are logged and
// swallowed so they don't reach the tool call.
void RunEventChannel::emit(const std::string& type, const json& data) {
  if (!callback_) return;
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (!open_) return;
  // Wall-clock seconds since the epoch, with fractions.
  const double timestamp =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  try {
    static const json kEmpty = json::object();
    callback_(RunEvent{type, timestamp, data.is_null() ? kEmpty : data});
  } catch (const std::exception& e) {
    LOG_WARNING("Event callback error: {}", e.what());
  } catch (...) {
    LOG_WARNING("Event callback error: unknown failure");
  }
}

void RunEventChannel::close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  open_ = false;
}

// ---- context across threads ----

std::set<const LLMModel*> active_run_models() { return t_active_models; }

// Saves the thread's current set and installs the given one; the destructor restores the saved
// set, so scopes nest on one thread.
ActiveRunModelsScope::ActiveRunModelsScope(std::set<const LLMModel*> models)
    : previous_(std::move(t_active_models)) {
  t_active_models = std::move(models);
}

ActiveRunModelsScope::~ActiveRunModelsScope() { t_active_models = std::move(previous_); }

// Hands the task to the shared pool and returns without waiting; run_tool_calls tracks completion
// itself through its Batch.
void run_on_tool_thread(std::function<void()> task) { tool_pool().submit(std::move(task)); }

// ---- one call ----

ToolOutcome execute_tool_call(const ToolCallEnv& env, const AssembledToolCall& call,
                              const ToolPtr& tool) {
  const std::string& name = call.name;
  // Unparseable argument text is treated as an empty object, so it hashes like {} and counts as no
  // arguments in step 2.
  json args = json::parse(call.arguments_json, nullptr, false);
  if (args.is_discarded()) args = json::object();
  const std::string hash = tool_args_hash(args);
  // The failure history is optional; without env.failures nothing is recorded and step 4 is
  // skipped.
  auto record = [&](bool success) {
    if (env.failures) env.failures->record(name, hash, success);
  };

  // 1. Damaged arguments.
  if (call.parse_error) {
    record(false);
    return ToolOutcome{"error", *call.parse_error, false, 0, std::nullopt};
  }

  // 2. Missing arguments.
  const bool no_arguments = args.is_null() || (args.is_object() && args.empty());
  if (no_arguments && tool) {
    std::vector<std::string> required = required_arguments(tool->params_json());
    if (!required.empty()) {
      std::string list;
      for (const auto& r : required) list += (list.empty() ? "" : ", ") + r;
      LOG_WARNING("Tool {} called with no arguments (required: {})", name, list);
      record(false);
      return ToolOutcome{"error", missing_arguments_text(name, required), false, 0, std::nullopt};
    }
  }

  // 3. Permission.
  {
    // mode stays empty if reading it throws, which the end event then reports as null.
    std::optional<std::string> mode;
    std::optional<std::string> refusal;
    try {
      mode = env.agent ? env.agent->effective_permission_mode() : permission::global_mode();
      // FULL_ACCESS skips the check entirely.
      if (*mode != permission::FULL_ACCESS) {
        permission::CheckContext context;
        if (env.agent) {
          context.cwd = env.agent->effective_cwd();
          context.write_roots = env.agent->write_roots();
          context.protected_paths = env.agent->protected_paths();
        }
        auto decision = permission::check_tool_call(*mode, name, args, context);
        // An error from the check refuses the call, as does an exception below, so a failing check
        // refuses rather than allows.
        if (!decision) {
          LOG_WARNING("[Permission] check failed for tool {}: {}", name, decision.error().message);
          refusal = decision.error().message;
        } else if (!decision->allowed) {
          refusal = decision->reason;
        }
      }
    } catch (const std::exception& e) {
      LOG_WARNING("[Permission] check failed for tool {}: {}", name, e.what());
      refusal = e.what();
    }
    // A refusal emits its own start and end events, marked permission_denied, and returns without
    // recording to the failure history, so refusals don't feed the loop guard.
    if (refusal) {
      LOG_WARNING("🔐 Permission denied for tool {}: {}", name, *refusal);
      emit_for_call(env, "tool_execution_start",
                    {{"tool_call_id", call.id}, {"tool_name", name}, {"arguments", args}});
      emit_for_call(env, "tool_execution_end",
                    {{"tool_call_id", call.id},
                     {"tool_name", name},
                     {"permission_denied", true},
                     {"permission_mode", mode ? json(*mode) : json(nullptr)},
                     {"status", "error"},
                     {"result", *refusal},
                     {"execution_time", 0.0}});
      return ToolOutcome{"error", *refusal, false, 0, std::nullopt};
    }
  }

  // 4. Loop guard.
  if (env.failures) {
    // Runs after the permission check, so refused calls don't reach it. A stop is itself recorded
    // as a failure, which is how a repeated refused call builds up to the critical limit.
    LoopGuardDecision guard = env.failures->check(name, hash);
    if (guard.stop) {
      LOG_WARNING("🛑 {}", guard.reason);
      record(false);
      // Critical stops carry the bare reason and status critical_error, which ends the step in
      // run_tool_calls; others get kLoopGuardSuffix and go back to the model as an error.
      if (guard.critical)
        return ToolOutcome{"critical_error", guard.reason, false, 0, std::nullopt};
      return ToolOutcome{"error", guard.reason + std::string(kLoopGuardSuffix), false, 0,
                         std::nullopt};
    }
  }

  // 5-8. The tool.
  const bool own_cards = renders_own_cards(tool.get(), args);
  if (!own_cards) {
    emit_for_call(env, "tool_execution_start",
                  {{"tool_call_id", call.id}, {"tool_name", name}, {"arguments", args}});
  }
  auto own_start_seen = std::make_shared<std::atomic<bool>>(false);
  try {
    // An unknown tool is reported by throwing into the catch below, so it gets the same error
    // outcome, failure record and events as a tool that throws.
    if (!tool) {
      std::optional<SkillInfo> skill;
      if (env.agent && env.agent->skill_manager() && !name.empty()) {
        try {
          skill = env.agent->skill_manager()->get_skill(name);
        } catch (const std::exception& e) {
          LOG_DEBUG("[Agent] skill lookup failed: {}", e.what());
        }
      }
      if (skill) {
        LOG_INFO(
            "[Agent] Tool '{}' not found, but matched skill '{}'. Guiding LLM to use the skill "
            "instead.",
            name, skill->name);
      }
      throw std::runtime_error(unknown_tool_text(name, env.tool_names, skill));
    }
    // These set per-call fields on the tool object, which clear_call_fields resets after execution
    // or in the catch; parallel calls get clones so these fields are not shared between threads.
    tool->set_model(env.model.get());
    tool->set_context(env.agent.get());
    tool->set_cancel_event(env.cancel);
    // Captures env by value so the callbacks don't refer to this frame and still honour the
    // silenced flag.
    tool->set_progress_callback([env, id = call.id, name](const std::string& message) {
      emit_for_call(env, "tool_execution_progress",
                    {{"tool_call_id", id}, {"tool_name", name}, {"message", message}});
    });
    tool->set_event_callback(
        [env, own_cards, own_start_seen](const std::string& type, const json& data) {
          if (own_cards && type == "tool_execution_start") own_start_seen->store(true);
          emit_for_call(env, type, data);
        });
    tool->set_tool_call_id(call.id);
    // Timed on the steady clock; exceptions skip this and report 0 seconds.
    const auto started = std::chrono::steady_clock::now();
    ToolResult result = tool->execute_tool(args);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tool->clear_call_fields();

    ToolOutcome outcome{result.status, result.result, result.result_is_json, elapsed,
                        result.display};
    // Any status other than success counts as a failure for the loop guard.
    record(outcome.status == "success");
    // A successful bash command that runs the skill-creation script makes the agent reload its
    // skills so later lookups can find the new one; a failed reload is only logged.
    if (name == "bash" && outcome.status == "success" && env.agent && env.agent->skill_manager() &&
        args.is_object()) {
      auto command = args.find("command");
      if (command != args.end() && command->is_string() &&
          command->get<std::string>().find(kSkillCreationScript) != std::string::npos) {
        LOG_INFO("Detected skill creation, refreshing skills...");
        try {
          env.agent->refresh_skills();
          LOG_INFO("Skills refreshed! Now have {} skills",
                   env.agent->skill_manager()->skill_count());
        } catch (const std::exception& e) {
          LOG_WARNING("[Agent] skill refresh failed: {}", e.what());
        }
      }
    }
    json end = {{"tool_call_id", call.id},
                {"tool_name", name},
                {"status", outcome.status},
                {"result", result_value(outcome)},
                {"execution_time", outcome.execution_time}};
    // display is forwarded only when present and non-empty.
    if (outcome.display && !outcome.display->empty()) end["display"] = *outcome.display;
    // Tools with own cards that already sent a start get no end event from here; if they sent
    // none, both events are sent here with the result.
    if (!own_cards) {
      emit_for_call(env, "tool_execution_end", end);
    } else if (!own_start_seen->load()) {
      emit_for_call(env, "tool_execution_start",
                    {{"tool_call_id", call.id}, {"tool_name", name}, {"arguments", args}});
      emit_for_call(env, "tool_execution_end", end);
    }
    return outcome;
  } catch (const std::exception& e) {
    // Clears per-call fields so a failed call doesn't leave them set for the next use of the same
    // tool object.
    if (tool) tool->clear_call_fields();
    LOG_ERROR("Tool execution error: {}", e.what());
    record(false);
    ToolOutcome outcome{"error", e.what(), false, 0, std::nullopt};
    // With own cards no start was sent from here, so one is sent to pair with the end event.
    if (own_cards) {
      emit_for_call(env, "tool_execution_start",
                    {{"tool_call_id", call.id}, {"tool_name", name}, {"arguments", args}});
    }
    emit_for_call(env, "tool_execution_end",
                  {{"tool_call_id", call.id},
                   {"tool_name", name},
                   {"status", outcome.status},
                   {"result", outcome.result},
                   {"execution_time", 0.0}});
    return outcome;
  }
}

// ---- the step ----

AgentStreamExecutor::ToolStepOutcome AgentStreamExecutor::run_tool_calls(
    const std::vector<AssembledToolCall>& calls, int turn) {
  ToolStepOutcome step;
  std::vector<ContentBlock> blocks;
  // silenced is null for sequential calls; only parallel calls share a flag.
  ToolCallEnv env{agent_, model_, cancel_event_, events_, failures_, tool_names(), nullptr};

  // The step closes the same way however it ends: results so far, or interruption results.
  auto close_step = [&] {
    if (!blocks.empty()) {
      messages_.push_back(make_message("user", std::move(blocks)));
      blocks.clear();
      // The hint looks only at the step's first call: from turn kLoopHintFromTurn on, if its name
      // and argument hash succeeded at least kLoopHintSuccesses times among recent history
      // entries, a user message asks the model to answer from the results.
      if (turn >= kLoopHintFromTurn && !calls.empty()) {
        const AssembledToolCall& first = calls.front();
        json args = json::parse(first.arguments_json, nullptr, false);
        if (args.is_discarded()) args = json::object();
        int count = failures_->recent_successes(first.name, tool_args_hash(args));
        if (count >= kLoopHintSuccesses) {
          LOG_WARNING(
              "⚠️  Detected potential loop: '{}' called {} times with same args. Adding hint "
              "to "
              "LLM to provide final response.",
              first.name, count);
          inject_loop_hint();
        }
      }
    } else if (!calls.empty()) {
      std::vector<ContentBlock> interrupted;
      for (const auto& call : calls) {
        interrupted.push_back(
            ContentBlock::make_tool_result(call.id, std::string(kInterruptedToolText), true));
      }
      messages_.push_back(make_message("user", std::move(interrupted)));
      LOG_WARNING(
          "⚠️ Tool execution interrupted, adding error results to maintain message history");
    }
  };

  try {
    // 1. Parallel-safe calls run ahead, each on a clone of its tool.
    std::map<size_t, ToolOutcome> ahead;
    std::vector<std::pair<size_t, ToolPtr>> parallel;
    for (size_t i = 0; i < calls.size(); ++i) {
      ToolPtr tool = find_tool(calls[i].name);
      // Unknown tools, tools whose parallel_safe() is false and tools whose clone returns null run
      // later in step 2 on the shared tool object.
      if (!tool || !tool->parallel_safe()) continue;
      std::unique_ptr<BaseTool> copy = tool->clone();
      if (copy) parallel.emplace_back(i, ToolPtr(std::move(copy)));
    }
    // Fewer than two candidates gain nothing from the pool, so they too run in step 2.
    if (parallel.size() >= 2) {
      LOG_INFO("[Agent] Running {} tool calls in parallel", parallel.size());
      // Shared with the workers through shared_ptr so a worker finishing after this step stops
      // waiting still writes to live state; abandoned tells such workers to drop their results.
      struct Batch {
        std::mutex mu;
        std::condition_variable cv;
        std::map<size_t, ToolOutcome> done;
        size_t pending = 0;
        bool abandoned = false;
      };
      auto batch = std::make_shared<Batch>();
      batch->pending = parallel.size();
      // One flag for the whole batch; setting it stops events from calls still running after the
      // step moves on.
      auto silenced = std::make_shared<std::atomic<bool>>(false);
      const std::set<const LLMModel*> models = active_run_models();
      for (auto& [index, tool] : parallel) {
        ToolCallEnv call_env = env;
        call_env.silenced = silenced;
        // Each task gets its own copy of the call, env and clone; exceptions become error
        // outcomes, so every task that finishes lowers pending.
        run_on_tool_thread(wrap([batch, call_env, call = calls[index], tool, index, models] {
          ActiveRunModelsScope scope(models);
          ToolOutcome outcome;
          try {
            outcome = execute_tool_call(call_env, call, tool);
          } catch (const std::exception& e) {
            outcome = ToolOutcome{"error", std::string("Tool call failed: ") + e.what(), false, 0,
                                  std::nullopt};
          } catch (...) {
            outcome =
                ToolOutcome{"error", "Tool call failed: unknown failure", false, 0, std::nullopt};
          }
          std::lock_guard<std::mutex> lock(batch->mu);
          if (batch->abandoned) return;
          batch->done[index] = std::move(outcome);
          --batch->pending;
          batch->cv.notify_all();
        }));
      }
      std::unique_lock<std::mutex> lock(batch->mu);
      while (batch->pending > 0) {
        const size_t before = batch->pending;
        // Wakes on a finished call or after PARALLEL_POLL_INTERVAL, so cancellation is checked at
        // least once per interval while calls run.
        batch->cv.wait_for(lock, PARALLEL_POLL_INTERVAL, [&] { return batch->pending < before; });
        if (batch->pending > 0 && cancelled()) {
          LOG_WARNING(
              "[Agent] Cancelled while waiting for parallel tool calls; {} call(s) abandoned",
              batch->pending);
          break;
        }
      }
      // Still under the lock: the copy and the abandoned flag are set before any late worker can
      // add to done, so late results are dropped.
      ahead = batch->done;
      if (batch->pending > 0) {
        batch->abandoned = true;
        silenced->store(true);
        // Each abandoned call gets kParallelAbandonedText as an error result.
        for (const auto& [index, tool] : parallel) {
          if (!ahead.count(index)) {
            ahead[index] =
                ToolOutcome{"error", std::string(kParallelAbandonedText), false, 0, std::nullopt};
          }
        }
      }
    }

    // 2. Every call in the model's order.
    for (size_t i = 0; i < calls.size(); ++i) {
      const AssembledToolCall& call = calls[i];
      // Checked before every call; on cancellation the results gathered so far are what close_step
      // writes.
      if (cancelled()) {
        step.cancelled = true;
        break;
      }
      // Steering instructions stop the step: this and every later call, even ones already run in
      // parallel, get kSteeringSkippedText as an error result, followed by a text block with the
      // instructions in the same user message.
      if (auto instructions = drain_steering(); !instructions.empty()) {
        for (size_t j = i; j < calls.size(); ++j) {
          blocks.push_back(
              ContentBlock::make_tool_result(calls[j].id, std::string(kSteeringSkippedText), true));
        }
        blocks.push_back(ContentBlock::make_text(steering_message_text(instructions)));
        emit("agent_steered", {{"count", instructions.size()}});
        LOG_INFO("[Agent] Applied {} steering update(s)", instructions.size());
        break;
      }
      ToolOutcome outcome;
      if (auto it = ahead.find(i); it != ahead.end()) {
        outcome = it->second;
      } else {
        outcome = execute_tool_call(env, call, find_tool(call.name));
      }
      // Runs for every outcome, parallel ones included, before the critical check; it does nothing
      // for non-success outcomes.
      report_file_and_artifacts(call.name, call, outcome);
      // A critical outcome adds no result block for its call and ends the step; the caller
      // receives the reason as critical_text.
      if (outcome.status == "critical_error") {
        step.critical = true;
        step.critical_text = outcome.result;
        break;
      }
      // The result itself stays out of the log: it may hold keys or the files the agent read.
      LOG_INFO("{} {} ({:.2f}s, {} chars)", outcome.status == "success" ? "✅" : "❌", call.name,
               outcome.execution_time, utf8::length(outcome.result));
      // Only status error flags the result block as an error; the cap applies after the error
      // prefix and JSON wrapping.
      std::string text = cap_tool_result(tool_result_text(outcome), call.name);
      blocks.push_back(
          ContentBlock::make_tool_result(call.id, std::move(text), outcome.status == "error"));
      blocks.back().execution_time = outcome.execution_time;
    }
  } catch (...) {
    // Writes what was produced before the exception, then rethrows it unchanged.
    close_step();
    throw;
  }
  close_step();
  return step;
}

// Publishes successful results for listeners: a JSON result of type file_to_send is queued in
// files_to_send_ and emitted with artifact details, and write, edit and bash results become
// artifact events for the paths they wrote.
void AgentStreamExecutor::report_file_and_artifacts(const std::string& tool_name,
                                                    const AssembledToolCall& call,
                                                    const ToolOutcome& outcome) {
  if (outcome.status != "success") return;
  json result;
  if (outcome.result_is_json) {
    result = json::parse(outcome.result, nullptr, false);
    if (result.is_discarded()) result = nullptr;
  }
  std::optional<std::string> root;
  if (agent_) root = agent_->effective_cwd();

  if (result.is_object() && result.value("type", json()).is_string() &&
      result["type"].get<std::string>() == "file_to_send") {
    // The raw result text is queued, not the enriched data.
    files_to_send_.push_back(outcome.result);
    std::string path = result.value("path", json()).is_string() ? result["path"].get<std::string>()
                                                                : std::string();
    std::string shown = result.value("file_name", json()).is_string()
                            ? result["file_name"].get<std::string>()
                            : path;
    LOG_INFO("📎 File queued for sending: {}", shown);
    json data = result;
    // Artifact details are optional: a failure to build them leaves the event with the tool's own
    // fields.
    try {
      if (auto artifact = build_sent_artifact(path, root)) {
        data["rel_path"] = artifact->rel_path;
        data["kind"] = artifact->kind;
        data["previewable"] = artifact->previewable;
        data["size"] = artifact->size;
      }
    } catch (const std::exception& e) {
      LOG_DEBUG("[Agent] sent file not described: {}", e.what());
    }
    emit("file_to_send", data);
  }

  // Artifact building is skipped when no callback listens.
  if (!events_->has_callback()) return;
  if (tool_name != "write" && tool_name != "edit" && tool_name != "bash") return;
  std::vector<std::string> paths;
  if (tool_name == "bash") {
    if (result.is_object()) {
      auto it = result.find("files_written");
      if (it != result.end() && it->is_array()) {
        for (const auto& item : *it) {
          if (item.is_string() && !item.get<std::string>().empty()) {
            paths.push_back(item.get<std::string>());
          }
        }
      }
    }
  } else {
    // write and edit take the path from the result, falling back to the call's path argument.
    if (result.is_object() && result.value("path", json()).is_string()) {
      paths.push_back(result["path"].get<std::string>());
    } else {
      json args = json::parse(call.arguments_json, nullptr, false);
      if (args.is_object() && args.value("path", json()).is_string()) {
        paths.push_back(args["path"].get<std::string>());
      }
    }
  }
  for (const auto& path : paths) {
    std::optional<Artifact> artifact = safe_build_artifact(path, root);
    // emitted_artifacts_ is keyed by the artifact's path, so a file written again is not announced
    // a second time.
    if (!artifact || emitted_artifacts_.count(artifact->path)) continue;
    emitted_artifacts_.insert(artifact->path);
    LOG_INFO("🗂  Artifact: {} ({})", artifact->rel_path, artifact->kind);
    emit("artifact", artifact_to_json(*artifact));
  }
}

// Keeps at most one pending hint in messages_: the earlier one is removed before the new one is
// appended.
void AgentStreamExecutor::inject_loop_hint() {
  drop_pending_loop_hint();
  pending_loop_hint_ = make_user_text_message(loop_hint_text());
  messages_.push_back(pending_loop_hint_);
}

void AgentStreamExecutor::drop_pending_loop_hint() {
  if (!pending_loop_hint_) return;
  // Found by equality with the stored message, so the hint is removed wherever it now sits; if it
  // is already gone, only the pending marker is cleared.
  auto it = std::find(messages_.begin(), messages_.end(), pending_loop_hint_);
  if (it != messages_.end()) messages_.erase(it);
  pending_loop_hint_.reset();
}

}  // namespace kiv
