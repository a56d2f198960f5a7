// The agent turn: one user message (or scheduled or delegated task) in, one Reply out.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "agent/protocol/cancel_registry.h"
#include "agent/protocol/step_writer.h"
#include "agent/runtime/agent_stream.h"
#include "agent/tools/tool_manager.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_event_handler.h"
#include "bridge/agent_hooks.h"
#include "bridge/agent_initializer.h"
#include "bridge/agent_llm_model.h"
#include "common/log.h"
#include "common/runtime_identity.h"
#include "common/secrets.h"
#include "common/text_util.h"
#include "config/config.h"
#include "message/channel_traits.h"
#include "message/turn_events.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSchedulerPrefix = "scheduler_";

// A failure of the turn that ends in the error reply.
struct TurnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_web_address(std::string_view text) {
  const std::string lower = ascii_lower(text.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string json_text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Everything the turn registered or changed that must be undone however the turn ends.
struct TurnCleanup {
  std::string cancel_key;
  std::string steer_key;
  SteerInboxPtr inbox;
  std::shared_ptr<Agent> runtime;
  std::vector<ToolPtr> removed_tools;
  bool marked_active = false;

  void release() {
    if (runtime && marked_active) {
      marked_active = false;
      if (const auto hook = agent_hooks()->mark_run_active) {
        try {
          hook(*runtime, false);
        } catch (...) {
        }
      }
    }
    if (runtime && !removed_tools.empty()) {
      runtime->add_tools(removed_tools);
      removed_tools.clear();
    }
    if (!cancel_key.empty()) {
      get_cancel_registry().unregister(cancel_key);
      cancel_key.clear();
    }
    if (inbox) {
      get_steer_registry().unregister(steer_key, inbox);
      inbox.reset();
    }
  }
  ~TurnCleanup() { release(); }
};

}  // namespace

Reply AgentBridge::create_file_reply(const Json& file_record, const std::string& text) {
  const std::string file_type =
      json_text(file_record, "file_type").empty() ? "file" : json_text(file_record, "file_type");
  const std::string path = json_text(file_record, "path");
  const std::string url_field = json_text(file_record, "url");
  std::string url;
  if (is_web_address(url_field))
    url = url_field;
  else if (is_web_address(path))
    url = path;
  else
    url = "file://" + path;

  Reply reply;
  if (file_type == "image") {
    LOG_INFO("[AgentBridge] Sending image: {}", url);
    reply = Reply(ReplyType::IMAGE_URL, url);
  } else {
    if (file_type == "document" || file_type == "video" || file_type == "audio")
      LOG_INFO("[AgentBridge] Sending {}: {}", file_type, url);
    else
      LOG_INFO("[AgentBridge] Sending generic file: {}", url);
    reply = Reply(ReplyType::FILE, url);
    reply.file_type = file_type;
    std::string name = json_text(file_record, "file_name");
    if (name.empty()) name = std::filesystem::path(path).filename().string();
    reply.file_name = name;
  }
  if (!text.empty()) reply.text_content = text;
  return reply;
}

void AgentBridge::schedule_mcp_hot_reload(const AgentRuntime& runtime) {
  if (!runtime) return;
  auto sync_tools = [](const std::shared_ptr<ToolManager>& manager, const AgentRuntime& agent) {
    McpSyncResult synced = manager->sync_mcp_into_agent(agent.get());
    if (!synced.empty())
      LOG_INFO("[AgentBridge] Agent tools synced — added={}, removed={}", synced.added,
               synced.removed);
  };
  try {
    // While mcp.json is as last read there is nothing to reload: the tools are brought in line on
    // this thread, without a hand-off to the reload thread.
    if (auto manager = ToolManager::current(); manager && (*manager)->mcp_config_unchanged()) {
      mcp_reloads_.run_here(runtime.get(), [&]() noexcept {
        try {
          sync_tools(*manager, runtime);
        } catch (const std::exception& e) {
          LOG_WARNING("[AgentBridge] MCP hot-reload failed (non-fatal): {}", e.what());
        }
      });
      return;
    }
    mcp_reloads_.schedule(runtime.get(), [runtime, sync_tools,
                                          context = current_run_context()]() noexcept {
      RunContextScope scope(context);
      try {
        auto manager = ToolManager::current();
        if (!manager) throw std::runtime_error(manager.error().message);
        (*manager)->refresh_mcp_if_changed();
        sync_tools(*manager, runtime);
      } catch (const std::exception& e) {
        LOG_WARNING("[AgentBridge] MCP hot-reload failed (non-fatal): {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentBridge] MCP hot-reload failed (non-fatal): {}", e.what());
  }
}

Reply AgentBridge::agent_reply(const std::string& query, Context& context,
                               const AgentEventCallback& on_event, bool clear_history) {
  // Declared first so that it ends last: the run's ambient id (end_run) is restored inside it.
  std::optional<identity_scope> speaking;
  std::string status = "done";
  std::string run_error;
  RunHandle run;
  Reply reply;
  TurnCleanup cleanup;
  // The conversation whose writes may wait for the turn's end; whatever still waits when the turn
  // ends some other way is written before the run closes.
  Key conversation;
  try {
    const ContextKeys& keys = *context.keys();
    const std::string session_id = keys.session_id.value_or("");
    const std::string request_id = keys.request_id.value_or("");
    const std::string channel_type = keys.channel_type.value_or("");

    auto routed = route_context(context);
    if (!routed) throw TurnError(routed.error().message);
    const std::string owner = *routed;
    conversation = Key{owner, session_id};
    // A message accepted earlier is stored and its run open: the turn adopts the run.
    const bool* stored_flag = keys.find<bool>(kUserMessageStoredKey);
    const bool accepted = stored_flag != nullptr && *stored_flag;
    const bool* run_stored = keys.find<bool>(kRunStoredKey);
    if (accepted && run_stored != nullptr && *run_stored && keys.run_id &&
        is_live_run(*keys.run_id)) {
      if (auto store = get_conversation_store(owner)) {
        run.run_id = *keys.run_id;
        run.store = std::move(*store);
      }
    }
    if (accepted && run.run_id.empty()) {
      run = begin_run(session_id, owner, context);
      // Its id becomes ambient once the speaker's identity is in place (below): a scope opened
      // after the token would bring the id back when it closes, after the run has ended.
      if (run.token) clear_agent_run_id(*run.token);
      run.token.reset();
    }

    seed_team_members(session_id, owner, &context);

    if (auto remote = peer_speaker(keys.speaker_agent_id.value_or(""), owner))
      return speak_on_peer(query, session_id, owner, *remote, channel_type);

    const std::string speaker = resolve_speaker(owner, &context);
    auto registry = agent_registry();
    try {
      if (registry->size() > 1) {
        const std::string instance = keys.instance_id.value_or("");
        const std::string via = instance.empty() ? "" : " | " + instance;
        auto speaker_profile = registry->get(speaker, false);
        auto owner_profile = registry->get(owner, false);
        const std::string speaker_name = speaker_profile ? speaker_profile->name : speaker;
        const std::string owner_name = owner_profile ? owner_profile->name : owner;
        if (speaker != owner)
          LOG_INFO("[Routing] → 🤖 {}({}) in {}({})'s conversation{}", speaker_name, speaker,
                   owner_name, owner, via);
        else
          LOG_INFO("[Routing] → 🤖 {}({}){}", speaker_name, speaker, via);
      }
    } catch (...) {
    }

    const std::string model_query = speaker != owner ? strip_address(query, speaker) : query;
    // The turn works on behalf of the speaker: its tools, memory and skills resolve their folders
    // through the ambient identity.
    speaking.emplace(IdentityOverrides{.agent_id = speaker, .session_id = session_id});

    // Keys are always scoped by the owner. The token is registered before the runtime is built,
    // so a cancel during a slow build still stops the run at its first checkpoint.
    const std::string default_id = registry->default_agent_id();
    const std::string scoped_session =
        session_id.empty() ? std::string() : cancel_key(owner, session_id, default_id);
    const std::string token = !request_id.empty() ? request_id : session_id;
    CancelEventPtr cancel_event;
    if (!token.empty()) {
      auto [key, event] =
          get_cancel_registry().register_turn(cancel_key(owner, token, default_id), scoped_session);
      cleanup.cancel_key = key;
      cancel_event = event;
    } else {
      cancel_event = std::make_shared<CancelEvent>();
    }

    auto cached = has_runtime(speaker, session_id);
    const bool was_cached = cached && *cached;
    std::optional<std::string> permission;
    if (auto mode = keys.delegated_permission_mode.value_or(""); !mode.empty()) permission = mode;
    AgentRuntime runtime;
    {
      // The question stored on acceptance is the turn's own: the run adds it once, not the
      // restored history (which would also take it for an interrupted turn).
      std::optional<RestoreSkipsRun> skip_accepted;
      if (accepted && keys.run_id) skip_accepted.emplace(*keys.run_id);
      auto fetched = get_agent(session_id.empty() ? std::nullopt : std::optional(session_id),
                               speaker, owner, permission);
      if (!fetched) throw TurnError(fetched.error().message);
      runtime = *fetched;
      cleanup.runtime = runtime;
      if (was_cached) sync_shared_transcript(runtime, session_id, owner);
    }

    AgentEventHandler relay(&context, on_event);

    // Tools of this turn: a scheduled task does not schedule tasks.
    const bool scheduled = keys.is_scheduled_task.value_or(false);
    const bool delegated = keys.is_delegated_task.value_or(false);
    const auto hooks_snapshot = agent_hooks();
    const AgentHooks& hooks = *hooks_snapshot;
    {
      std::vector<ToolPtr> tools = runtime->tools();
      if (scheduled) {
        std::vector<ToolPtr> schedulers;
        for (const auto& tool : tools)
          if (tool->name() == "scheduler") schedulers.push_back(tool);
        if (!schedulers.empty()) {
          runtime->remove_tools(schedulers);
          cleanup.removed_tools = schedulers;
        }
        LOG_INFO("[AgentBridge] Scheduled task execution: excluded scheduler tool ({}/{} tools)",
                 tools.size() - schedulers.size(), tools.size());
      }
      for (const auto& tool : tools) {
        if (!scheduled && tool->name() == "scheduler" && hooks.attach_scheduler_to_tool) {
          try {
            if (auto attached = hooks.attach_scheduler_to_tool(*tool, context); !attached)
              throw std::runtime_error(attached.error().message);
          } catch (const std::exception& e) {
            LOG_WARNING("[AgentBridge] Failed to attach context to scheduler: {}", e.what());
          }
        }
        if (tool->name() == "agent_delegate" && hooks.attach_agent_delegate_to_tool) {
          try {
            if (auto attached = hooks.attach_agent_delegate_to_tool(*tool, *this, context);
                !attached)
              throw std::runtime_error(attached.error().message);
          } catch (const std::exception& e) {
            LOG_WARNING("[AgentBridge] Failed to attach delegation context: {}", e.what());
          }
        }
      }
    }

    if (auto* model = dynamic_cast<AgentLLMModel*>(runtime->model().get())) {
      model->set_channel_type(channel_type);
      model->set_session_id(session_id);
      model->set_agent_id(speaker);
    }
    runtime->set_current_turn(session_id, owner);

    if (session_id.starts_with(kSchedulerPrefix)) {
      const auto turns = conf().get_int("agent_max_context_turns", 30);
      trim_in_memory_to_turns(*runtime, static_cast<int>(std::max<int64_t>(1, turns / 5)));
    }

    // Writes an earlier turn could not store are offered first: the store may take them again.
    retry_failed_writes();
    bool user_stored = accepted;
    if (!accepted)
      run = open_turn(session_id, query, context, clear_history, owner, user_stored);
    else if (!run.run_id.empty())
      run.token = std::make_shared<RunIdToken>(set_agent_run_id(run.run_id));
    // The user hears once per turn that the store refuses this conversation's writes.
    bool unsaved_told = false;
    auto tell_unsaved = [this, &unsaved_told, &relay, session_id, owner] {
      if (unsaved_told || session_id.empty()) return;
      std::optional<std::string> reason = unsaved_reason(session_id, owner);
      if (!reason) return;
      unsaved_told = true;
      relay.handle_event(std::string(kConversationUnsavedEvent),
                         Json{{"message", unsaved_notice(*reason)}, {"reason", *reason}});
    };
    tell_unsaved();

    // Set once the run's last step closed: what is written from then on waits for the turn's
    // closing write (close_turn), which also carries the context usage and the run's close.
    bool closing = false;
    std::unique_ptr<StepWriter> writer;
    if (!session_id.empty()) {
      writer = std::make_unique<StepWriter>(
          [this, session_id, owner, speaker, channel_type, user_stored, &closing,
           &tell_unsaved](const MessageList& chunk) -> Result<void> {
            MessageList cleaned =
                strip_speaker_prefix_from_messages(attribute_to_speaker(chunk, speaker));
            if (cleaned.empty()) return {};
            const bool taken = persist_step(session_id, cleaned, channel_type, owner,
                                            /*create_if_missing=*/!user_stored, closing);
            tell_unsaved();
            if (!taken)
              return fail(ErrorCode::kInternal, "conversation write failed; step remains pending");
            return {};
          },
          /*skip_query=*/user_stored);
    }

    if (hooks.mark_run_active) {
      try {
        hooks.mark_run_active(*runtime, true);
        cleanup.marked_active = true;
      } catch (...) {
      }
    }
    if (!scoped_session.empty()) {
      cleanup.steer_key = scoped_session;
      cleanup.inbox = get_steer_registry().register_inbox(scoped_session);
    }

    AgentRunOptions options;
    options.channel = channel_traits(channel_type);
    StepWriter* writer_ptr = writer.get();
    options.on_event = [&relay, writer_ptr, &closing](const RunEvent& event) {
      if (event.type == "turn_end" && writer_ptr) {
        // The step that answers without tool calls and was not steered is the run's last.
        const auto tools = event.data.find("has_tool_calls");
        if (tools != event.data.end() && tools->is_boolean() && !tools->get<bool>() &&
            !event.data.contains("steered"))
          closing = true;
        writer_ptr->step();
      }
      relay.handle_event(event.type, event.data);
    };
    options.clear_history = clear_history;
    options.cancel_event = cancel_event;
    options.steer_inbox = cleanup.inbox;
    options.allow_empty_response = scheduled;
    // This run's own executor: another run of the same runtime (a default runtime serves several
    // callers) must never hand this turn its files.
    std::shared_ptr<AgentStreamExecutor> executor;
    options.on_executor = [writer_ptr, &executor](const std::shared_ptr<AgentStreamExecutor>& e) {
      executor = e;
      if (writer_ptr) writer_ptr->bind(e.get());
    };
    // After a failure the steps that closed before it are stored once more, while the executor
    // the writer follows still exists.
    options.on_failure = [writer_ptr](AgentStreamExecutor&) {
      if (writer_ptr) writer_ptr->step();
    };

    auto answer = runtime->run_stream(model_query, std::move(options));
    cleanup.release();

    // A failed run is stored like a cancelled one: its partial answer and the failure note.
    if (writer) {
      MessageList added = runtime->last_run_new_messages();
      if (user_stored && !added.empty() && added.front() && is_user_query(*added.front()))
        added.erase(added.begin());
      if (answer) closing = true;
      writer->finish(added);
    }
    if (answer) {
      if (cancel_event->is_set()) status = "cancelled";
      close_turn(run, runtime, session_id, owner, status);
    } else if (!session_id.empty()) {
      write_held_for_turn_end(conversation);
    }
    tell_unsaved();
    if (!answer) throw TurnError(answer.error().message);

    if (!session_id.starts_with(kSchedulerPrefix) && !scheduled && !delegated &&
        hooks.note_user_turn) {
      try {
        const std::string receiver =
            keys.isgroup.value_or(false) ? std::string() : keys.receiver.value_or("");
        hooks.note_user_turn(*runtime, channel_type, receiver);
      } catch (...) {
      }
    }

    schedule_mcp_hot_reload(runtime);
    const std::string text = strip_speaker_prefix(*answer, roster_speaker_labels());

    std::vector<std::string> files;
    if (executor) files.swap(executor->files_to_send());
    std::vector<Json> records;
    for (const auto& raw : files) {
      Json record = Json::parse(raw, nullptr, false);
      if (record.is_object()) records.push_back(std::move(record));
    }
    if (!records.empty()) {
      LOG_INFO("[AgentBridge] Sending {} file(s), first={}", records.size(),
               json_text(records.front(), "path"));
      reply = create_file_reply(records.front(), text);
      for (size_t i = 1; i < records.size(); ++i)
        reply.extra_replies.push_back(create_file_reply(records[i], ""));
    } else {
      reply = Reply(ReplyType::TEXT, text);
    }
  } catch (...) {
    std::string what = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    const std::string error = scrub_for_display(what);
    LOG_ERROR("Agent reply error: {}", error);
    status = "failed";
    run_error = error;
    cleanup.release();
    reply = Reply(ReplyType::ERROR, "Agent error: " + error);
  }
  if (!conversation.second.empty() && !run.closed_as) write_held_for_turn_end(conversation);
  end_run(run, status, run_error);
  return reply;
}

}  // namespace kiv
