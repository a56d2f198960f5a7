/*
 * Carries agent run events and channel replies to web clients, either into a per-request event log
 * that clients stream as server-sent events, or into a per-session poll queue when the request has
 * no log. make_sse_callback maps each agent event under the run's mutex, publishes the results to
 * the log, and may then mark the conversation store's latest sequence on the log. event_stream
 * reads a request's log from a client cursor and decides when the stream ends. send turns a Reply
 * into log events, ending the stream where the plan says, or into one queued JSON item.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "agent/memory/conversation_history.h"
#include "agent/memory/conversation_store.h"
#include "bridge/agent_bridge.h"
#include "bridge/bridge.h"
#include "channel/web/core/json_answer.h"
#include "channel/web/web_channel.h"
#include "channel/web/web_channel_chat.h"
#include "common/clock.h"
#include "common/log.h"

namespace kiv::web {
namespace {

using Json = nlohmann::json;

// Falls back to the process-wide bridge when none is given, and passes an empty agent id when
// agent_id is unset.
Result<std::shared_ptr<ConversationStore>> conversation_store(
    Bridge* bridge, const std::optional<std::string>& agent_id) {
  auto agents = (bridge ? *bridge : get_bridge()).get_agent_bridge();
  if (!agents) return fail(agents.error());
  return (*agents)->get_conversation_store(agent_id.value_or(""));
}

ReplyServices reply_services(Bridge* bridge) {
  ReplyServices services;
  services.fetch_pair_seqs = [bridge](const std::string& session_id,
                                      const std::optional<std::string>& agent_id) -> Json {
    Json nulls{{"user_seq", nullptr}, {"bot_seq", nullptr}, {"usage", nullptr}};
    try {
      auto store = conversation_store(bridge, agent_id);
      if (!store) throw std::runtime_error(store.error().message);
      auto pair = (*store)->get_latest_pair_seqs(session_id);
      if (!pair) throw std::runtime_error(pair.error().message);
      // Converted as is: the same value a dump and re-parse gave, without the text in between.
      return Json(latest_pair_json(*pair));
    } catch (const std::exception& e) {
      LOG_DEBUG("[WebChannel] _fetch_latest_pair_seqs failed: {}", e.what());
      return nulls;
    }
  };
  services.workspace_root = workspace_root;
  return services;
}

// Records where the stored transcript and the event log describe the same moment. The store is
// read outside every lock.
void mark_stored_point(SseEventLog& log, Bridge* bridge, const std::string& session_id,
                       const std::string& agent_id, bool advance_only) {
  auto store = conversation_store(bridge, agent_id);
  // A failed store lookup carries its error into `latest`, so the single check below covers both
  // failures.
  Result<std::optional<int64_t>> latest = store
                                              ? (*store)->latest_seq(session_id)
                                              : Result<std::optional<int64_t>>(fail(store.error()));
  if (!latest) {
    LOG_DEBUG("[WebChannel] stored point skipped for {}: {}", log.request_id(),
              latest.error().message);
    return;
  }
  // A session with no stored sequence (an empty optional) marks nothing.
  if (*latest) log.mark_stored_point(**latest, advance_only);
}

}  // namespace

AgentEventCallback make_sse_callback(std::shared_ptr<StreamRun> run, Bridge* bridge,
                                     std::string session_id, std::string agent_id) {
  // The lambda owns a reference to the run, so the run lives at least as long as the callback
  // does.
  return [run = std::move(run), bridge, session_id = std::move(session_id),
          agent_id = std::move(agent_id)](const std::string& type, const Json& data) {
    try {
      if (run->log->status().closed) return;
      MappedRunEvent mapped;
      {
        // Held across publishing too, so that one run's events keep their order in the log.
        std::lock_guard lock(run->mu);
        mapped = run->mapper.map(type, data);
        for (const Json& event : mapped.events) run->log->publish(nlohmann::ordered_json(event));
      }
      // Any action other than kNone marks a point; advance_only is true for kAdvance only.
      if (mapped.stored_point != StoredPointAction::kNone)
        mark_stored_point(*run->log, bridge, session_id, agent_id,
                          mapped.stored_point == StoredPointAction::kAdvance);
    } catch (const std::exception& e) {
      // Exceptions are logged and swallowed, so a failing event never reaches the code that raised
      // it.
      LOG_WARNING("[WebChannel] run event {} not published: {}", type, e.what());
    }
  };
}

StreamProducer WebChannel::stream_response(const std::string& request_id, uint64_t cursor) {
  return waiting_producer(event_stream(request_id, cursor));
}

EventStream WebChannel::event_stream(const std::string& request_id, uint64_t cursor) {
  // Kept across pump calls: cursor is the sequence of the last event written, deadline is when a
  // quiet stream may end, and started tells the first call apart.
  struct State {
    std::shared_ptr<SseEventLog> log;
    // Weak, so an open stream does not keep the run alive; an expired run counts as no longer
    // going.
    std::weak_ptr<StreamRun> run;
    uint64_t cursor = 0;
    std::chrono::milliseconds quiet_limit{0};
    std::chrono::steady_clock::time_point deadline;
    bool after_cancel = false;
    bool started = false;
  };
  auto state = std::make_shared<State>();
  // Null for an unknown request_id; pump then writes a single error frame and ends.
  state->log = chat_->logs.get(request_id);
  {
    std::lock_guard lock(chat_->mu);
    auto entry = chat_->requests.find(request_id);
    if (entry != chat_->requests.end()) state->run = entry->second.run;
  }
  state->cursor = cursor;
  // Read once per stream, so a new limit only affects streams opened afterwards.
  state->quiet_limit = stream_quiet_limit_.load();
  state->deadline = std::chrono::steady_clock::now() + state->quiet_limit;
  EventStream events;
  // A keep-alive goes out after a second without news.
  events.quiet_interval = std::chrono::seconds(1);
  // The returned handle's deleter removes the watcher when the holder drops it; with no log there
  // is nothing to watch.
  events.watch = [log = state->log](std::function<void()> wake) -> std::shared_ptr<void> {
    if (!log) return nullptr;
    const uint64_t id = log->add_watcher(std::move(wake));
    return std::shared_ptr<void>(nullptr, [log, id](void*) { log->remove_watcher(id); });
  };
  // Returns true to keep the stream open and false to end it; a failed write always ends it.
  events.pump = [state](const StreamWrite& write, bool quiet) -> bool {
    auto send = [&](const std::string& frame) { return write(frame.data(), frame.size()); };
    if (!state->log) {
      send(
          "data: {\"type\": \"error\", \"message\": \"invalid request_id\", \"reason\": "
          "\"unknown_request\"}\n\n");
      return false;
    }
    // A run that is still going may be quiet for long (a slow tool, a slow model): its stream
    // stays open, with keep-alives, until it ends with `done` or an error. The limit is checked
    // before the stream starts waiting for news (on the first call, and after each call), so
    // news that comes while it waits is still sent.
    auto past_quiet_limit = [&state] {
      const bool run_going = !state->after_cancel && !state->run.expired();
      return !run_going && std::chrono::steady_clock::now() >= state->deadline;
    };
    // Only on the first call. For example, with a quiet limit of 0 and the run already gone, the
    // deadline is the creation time, so the stream ends before reading anything.
    if (!state->started && past_quiet_limit()) return false;
    state->started = true;
    // Zero wait: the read never blocks, and waiting for news is left to the watch wake-up.
    SseReadResult read = state->log->read_from(state->cursor, std::chrono::milliseconds(0));
    // A cursor the log cannot continue from gets one resync frame, and the stream ends.
    if (read.resync) {
      send("data: " + encode_resync(*read.resync) + "\n\n");
      return false;
    }
    if (read.events.empty()) {
      // A complete or closed log with nothing left ends the stream; keep-alives go out only on
      // calls marked quiet.
      if (read.complete || read.closed) return false;
      if (quiet && !send(": keepalive\n\n")) return false;
      return !past_quiet_limit();
    }
    for (const SseEvent& event : read.events) {
      const auto now = std::chrono::steady_clock::now();
      // Each event pushes the deadline forward: by the quiet limit, or by 60 seconds once a cancel
      // was seen.
      state->deadline =
          now + (state->after_cancel ? std::chrono::milliseconds(std::chrono::seconds(60))
                                     : state->quiet_limit);
      if (!send(fmt::format("id: {}\ndata: {}\n\n", event.seq, event.json))) return false;
      // The cursor moves only after a successful write, so it always names the last event the
      // client received.
      state->cursor = event.seq;
      if (event.type == "cancelled") {
        // After a cancel the run no longer counts as going, so the stream closes 60 seconds after
        // its last event even while the run object still exists.
        state->after_cancel = true;
        state->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      }
      // Any events after stream_end in the same read are not sent.
      if (event.type == "stream_end") return false;
    }
    return !past_quiet_limit();
  };
  return events;
}

void WebChannel::set_stream_quiet_limit_for_test(std::chrono::milliseconds limit) {
  stream_quiet_limit_.store(limit);
}

void WebChannel::fail_callback(const std::string& queue_key, const Error& error,
                               Context& context) {
  ChatChannel::fail_callback(queue_key, error, context);
  // An error reply is suppressed once the log's main reply is done, its stream is complete or it
  // is closed; a request without a log always gets it.
  if (auto log = chat_->logs.get(context.get("request_id", ""))) {
    const SseLogStatus status = log->status();
    if (status.main_done || status.stream_complete || status.closed) return;
  }
  send(Reply(ReplyType::ERROR, "❌ " + error.message), context);
}

Result<void> WebChannel::send(const Reply& reply, Context& context) {
  // Every path answers success, including dropped replies and exceptions; problems only reach the
  // log.
  try {
    const ReplyType type = reply.type.value_or(ReplyType::TEXT);
    if (type == ReplyType::VOICE) {
      LOG_WARNING("Web channel doesn't support {} yet", to_string(type));
      return {};
    }
    // A picture link can reach us before the file behind it is fully written.
    if (type == ReplyType::IMAGE_URL) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string request_id = context.get("request_id", "");
    if (request_id.empty()) {
      LOG_ERROR("No request_id found in context, cannot send message");
      return {};
    }
    std::string session_id;
    std::optional<std::string> entry_agent;
    {
      std::lock_guard lock(chat_->mu);
      auto it = chat_->requests.find(request_id);
      if (it != chat_->requests.end()) {
        session_id = it->second.session_id;
        entry_agent = it->second.agent_id;
        chat_->touch_request_locked(it->second);
      }
    }
    if (session_id.empty()) {
      LOG_ERROR("No session_id found for request {}", request_id);
      return {};
    }
    std::optional<std::string> context_agent;
    if (const auto* a = context.get<std::string>("agent_id"); a && !a->empty()) context_agent = *a;
    // A non-empty agent_id in the context wins over the one recorded with the request.
    const std::optional<std::string> agent = context_agent ? context_agent : entry_agent;

    ReplyFacts facts;
    facts.request_id = request_id;
    facts.session_id = session_id;
    facts.context_agent_id = context_agent;
    facts.agent_id = agent;
    facts.sse_phase = context.get("sse_phase", false);
    facts.timestamp = unix_now();
    const ReplyServices services = reply_services(bridge_);

    // A request with an event log is answered through the stream; otherwise the reply goes to the
    // session's poll queue.
    if (auto log = chat_->logs.get(request_id)) {
      StreamReplyPlan plan = map_stream_reply(reply, facts, log->status().main_done, services);
      bool done_published = false;
      for (const Json& event : plan.events) {
        auto seq = log->publish(nlohmann::ordered_json(event));
        // Only a publish that returned a sequence counts, so a `done` the log refused leaves
        // done_published false.
        if (seq && event.value("type", "") == "done") done_published = true;
      }
      // A spoken reply takes the end of the stream over (its synthesis publishes `stream_end`);
      // a reply whose `done` the log refused is not spoken.
      if (plan.end == StreamEnd::kUnlessSpoken && done_published && !plan.spoken_text.empty() &&
          maybe_dispatch_auto_tts(request_id, session_id, plan.spoken_text, context))
        return {};
      // kUnlessSpoken ends the stream whenever speech did not take over; kIfPublished ends it only
      // after its `done` was accepted.
      if (plan.end == StreamEnd::kUnlessSpoken ||
          (plan.end == StreamEnd::kIfPublished && done_published))
        log->publish(nlohmann::ordered_json{{"type", "stream_end"}});
      return {};
    }

    auto key = session_queue_key(session_id, agent.value_or(""));
    if (!key) throw std::runtime_error(key.error().message);
    {
      std::lock_guard lock(chat_->mu);
      // The queue is checked before mapping the reply and again below, because mu_ is released
      // while mapping and the queue may vanish in between.
      if (chat_->queues.count(*key) == 0) {
        LOG_WARNING("No response queue found for session {}, response dropped", session_id);
        return {};
      }
    }
    const Json item = map_poll_reply(reply, facts, context.contains("on_event"), services);
    // A null item means the reply has nothing to queue.
    if (item.is_null()) return {};
    std::lock_guard lock(chat_->mu);
    auto it = chat_->queues.find(*key);
    if (it == chat_->queues.end()) {
      LOG_WARNING("No response queue found for session {}, response dropped", session_id);
      return {};
    }
    chat_->touch_queue_locked(it->second);
    it->second.items.push_back(dump_json(item));
    while (it->second.items.size() > kPollQueueCap) it->second.items.pop_front();
    return {};
  } catch (const std::exception& e) {
    LOG_ERROR("Error in send method: {}", e.what());
    return {};
  }
}

}  // namespace kiv::web
