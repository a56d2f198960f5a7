// The chat service's turn: set-up, the run with its step writes, the translation of run events
// into chat chunks, and the turn answered by a teammate in another process.
#include "bridge/chat_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "agent/memory/conversation_store.h"
#include "agent/peer_transport.h"
#include "agent/protocol/cancel_registry.h"
#include "agent/protocol/step_writer.h"
#include "agent/runtime/agent_stream.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_hooks.h"
#include "bridge/agent_llm_model.h"
#include "common/log.h"
#include "common/secrets.h"
#include "common/random.h"
#include "common/runtime_identity.h"
#include "common/utf8.h"
#include "config/config.h"
#include "message/channel_traits.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

// One turn at a time per scoped session. Entries live while a turn holds or waits for them.
class ChatSessionTurns {
 public:
  // The registry is allocated once and never deleted, so a guard that releases during process
  // shutdown still finds it.
  static ChatSessionTurns& get() {
    static auto* turns = new ChatSessionTurns();
    return *turns;
  }

  // Waits until no other turn of `key` runs, checking `cancelled` every second; false when the
  // request was cancelled while it waited (nothing is then held).
  bool acquire(const std::string& key, const std::function<bool()>& cancelled) {
    // A slot's users count both the holder and every waiter; the entry is erased only when that
    // count falls to zero. Example: A holds (users 1), B waits (users 2); A releases (users 1, B
    // woken), B releases (users 0, erased).
    std::unique_lock lock(mu_);
    // std::map references stay valid while other keys are inserted, so `slot` survives the lock
    // being dropped inside wait_for.
    Slot& slot = slots_[key];
    ++slot.users;
    // Cancellation is polled only while the slot is busy: a request already cancelled that finds
    // the slot free still takes it.
    while (slot.busy) {
      if (cancelled()) {
        if (--slot.users == 0) slots_.erase(key);
        return false;
      }
      // Wakes on release or after one second, whichever comes first, so a cancel is noticed within
      // about a second.
      slot.freed.wait_for(lock, std::chrono::seconds(1));
    }
    slot.busy = true;
    return true;
  }

  // An unknown key returns silently; notify_one wakes a single waiter, which then sets busy again
  // itself.
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    it->second.busy = false;
    it->second.freed.notify_one();
    if (--it->second.users == 0) slots_.erase(it);
  }

 private:
  struct Slot {
    bool busy = false;
    int users = 0;
    std::condition_variable freed;
  };
  std::mutex mu_;
  std::map<std::string, Slot> slots_;
};

// Releases only if hold() was called, so an early return before acquiring releases nothing.
class ChatSessionTurnGuard {
 public:
  ChatSessionTurnGuard() = default;
  ChatSessionTurnGuard(const ChatSessionTurnGuard&) = delete;
  ChatSessionTurnGuard& operator=(const ChatSessionTurnGuard&) = delete;
  void hold(std::string key) { key_ = std::move(key); }
  ~ChatSessionTurnGuard() {
    if (!key_.empty()) ChatSessionTurns::get().release(key_);
  }

 private:
  std::string key_;
};

// Missing or null gives ""; a string is returned as is; any other value becomes compact JSON text
// with invalid UTF-8 replaced (42 becomes "42").
std::string chat_text_field(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An absent key and an explicit null both give a null Json.
Json chat_field_or_null(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? Json() : *it;
}

// "{seconds with two decimals}s".
std::string chat_elapsed(const Json& data) {
  // A missing or non-numeric execution_time gives "0.00s"; 1.234 gives "1.23s".
  double seconds = 0;
  auto it = data.find("execution_time");
  if (it != data.end() && it->is_number()) seconds = it->get<double>();
  return fmt::format("{:.2f}s", seconds);
}

// A tool result as text: a text as is, anything else as its JSON text (non-ASCII kept).
std::string chat_result_text(const Json& data) {
  auto it = data.find("result");
  if (it == data.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string chat_tool_id(const Json& data) {
  // Falls back to the tool name, so two calls of one tool without ids share one key in
  // pending_arguments_.
  std::string id = chat_text_field(data, "tool_call_id");
  return id.empty() ? chat_text_field(data, "tool_name") : id;
}

std::string chat_status(const Json& data) {
  // An absent or empty status reads as "unknown".
  std::string status = chat_text_field(data, "status");
  return status.empty() ? "unknown" : status;
}

// The per-run state of the event translation. Events may come from tool worker threads: every
// entry point takes the mutex, and the sink is called under it so chunks keep their order.
class ChatStreamTranslator {
 public:
  // The sink is held by reference and must outlive the translator; writer may be null when nothing
  // is persisted.
  ChatStreamTranslator(const ChatChunkSink& sink, StepWriter* writer)
      : sink_(sink), writer_(writer) {}

  void on_event(const std::string& type, const Json& data) {
    // turn_end is translated first, so its tool_calls chunk and links reach the sink before the
    // step write starts.
    translate(type, data);
    // The store write runs on the run's thread (turn_end comes from it), outside the lock.
    if (type == "turn_end" && writer_) writer_->step();
  }

  // Flushes links gathered since the last turn_end; run calls it once run_stream has succeeded.
  void emit_links() {
    std::lock_guard lock(mu_);
    emit_links_locked();
  }

 private:
  // Event types not listed below are ignored.
  void translate(const std::string& type, const Json& data) {
    std::lock_guard lock(mu_);
    if (type == "message_update" || type == "reasoning_update") {
      const std::string delta = chat_text_field(data, "delta");
      // Empty deltas are dropped; others carry the current segment id, which advances after each
      // turn with tool calls.
      if (delta.empty()) return;
      send({{"chunk_type", type == "message_update" ? "content" : "reasoning"},
            {"delta", delta},
            {"segment_id", segment_id_}});
    } else if (type == "message_end") {
      auto calls = data.find("tool_calls");
      // An assistant message with tool calls opens an empty summary array; the tool_execution_end
      // events of that turn fill it.
      if (calls != data.end() && calls->is_array() && !calls->empty()) pending_ = Json::array();
    } else if (type == "tool_execution_start") {
      const std::string id = chat_tool_id(data);
      Json arguments = chat_field_or_null(data, "arguments");
      // Kept so tool_end can reuse the arguments seen at start when the end event lacks them.
      pending_arguments_[id] = arguments;
      send({{"chunk_type", "tool_start"},
            {"tool", chat_text_field(data, "tool_name")},
            {"arguments", arguments},
            {"tool_id", id}});
    } else if (type == "tool_execution_end") {
      const std::string id = chat_tool_id(data);
      const std::string name = chat_text_field(data, "tool_name");
      const std::string status = chat_status(data);
      const std::string result = chat_result_text(data);
      const std::string elapsed = chat_elapsed(data);
      send({{"chunk_type", "tool_end"},
            {"tool_id", id},
            {"tool", name},
            {"status", status},
            {"result", result},
            {"elapsed", elapsed}});
      // Argument precedence: those noted at start, then the end event's, then an empty object, so
      // the summary never holds null arguments.
      if (pending_) {
        Json arguments;
        if (auto noted = pending_arguments_.find(id); noted != pending_arguments_.end())
          arguments = noted->second;
        if (arguments.is_null()) arguments = chat_field_or_null(data, "arguments");
        if (arguments.is_null()) arguments = Json::object();
        pending_->push_back({{"name", name},
                             {"arguments", arguments},
                             {"result", result},
                             {"status", status},
                             {"elapsed", elapsed},
                             {"id", id}});
      }
    } else if (type == "file_to_send") {
      // A file without a url is dropped. Example: file_type "image", file_name "a.png", url u
      // gives "![a.png](u)"; any other type omits the "!".
      const std::string url = chat_text_field(data, "url");
      if (url.empty()) return;
      std::string name = chat_text_field(data, "file_name");
      if (name.empty()) name = "file";
      const bool image = chat_text_field(data, "file_type") == "image";
      links_.push_back(fmt::format("{}[{}]({})", image ? "!" : "", name, url));
    } else if (type == "turn_end") {
      auto has_calls = data.find("has_tool_calls");
      // Only a boolean true counts; the tool_calls chunk goes out once per such turn and the
      // segment id rises, so text after the tools opens a new segment (0, then 1).
      if (has_calls != data.end() && has_calls->is_boolean() && has_calls->get<bool>()) {
        if (pending_ && !pending_->empty()) {
          send({{"chunk_type", "tool_calls"}, {"tool_calls", *pending_}});
          ++segment_id_;
        }
        // Reset even when nothing was collected, so the next message starts without a pending
        // summary.
        pending_.reset();
      }
      // Links are flushed at every turn_end, with or without tool calls.
      emit_links_locked();
    } else if (type == "tool_retrieval") {
      send({{"chunk_type", "tool_retrieval"}, {"data", data}});
    } else if (type == "artifact") {
      send({{"chunk_type", "artifact"}, {"artifact", data}});
    } else if (type == "subagent_step") {
      // Tool name falls back from tool_name to tool to the literal "tool".
      std::string tool = chat_text_field(data, "tool_name");
      if (tool.empty()) tool = chat_text_field(data, "tool");
      if (tool.empty()) tool = "tool";
      Json arguments = chat_field_or_null(data, "arguments");
      if (arguments.is_null()) arguments = Json::object();
      send({{"chunk_type", "subagent_step"},
            {"card_id", chat_field_or_null(data, "card_id")},
            {"step_id", chat_field_or_null(data, "step_id")},
            {"phase", chat_field_or_null(data, "phase")},
            {"tool", tool},
            {"arguments", arguments},
            {"status", chat_field_or_null(data, "status")},
            {"execution_time", chat_field_or_null(data, "execution_time")},
            {"error", chat_field_or_null(data, "error")}});
    } else if (type == "peer_message_start") {
      send({{"chunk_type", "peer_start"},
            {"card_id", chat_field_or_null(data, "card_id")},
            {"agent_id", chat_field_or_null(data, "agent_id")},
            {"agent_name", chat_field_or_null(data, "agent_name")}});
    } else if (type == "peer_message_end") {
      // A peer end without a status reports "done".
      std::string status = chat_text_field(data, "status");
      send({{"chunk_type", "peer_end"},
            {"card_id", chat_field_or_null(data, "card_id")},
            {"agent_id", chat_field_or_null(data, "agent_id")},
            {"status", status.empty() ? "done" : status}});
    }
  }

  // Caller holds mu_. Two links L1 and L2 give "\n\nL1\n\nL2\n\n"; the list is cleared so each
  // link is sent once.
  void emit_links_locked() {
    if (links_.empty()) return;
    std::string delta = "\n\n";
    for (size_t i = 0; i < links_.size(); ++i) {
      if (i) delta += "\n\n";
      delta += links_[i];
    }
    delta += "\n\n";
    links_.clear();
    send({{"chunk_type", "content"}, {"delta", delta}, {"segment_id", segment_id_}});
  }

  // A null sink makes every send a no-op; any exception from the sink is logged and swallowed so
  // it never stops the run. The sink runs under mu_ and must not call back into this translator,
  // since std::mutex is not recursive.
  void send(const Json& chunk) {
    if (!sink_) return;
    try {
      sink_(chunk);
    } catch (const std::exception& e) {
      LOG_DEBUG("[ChatService] chunk sink failed: {}", e.what());
    } catch (...) {
      LOG_DEBUG("[ChatService] chunk sink failed");
    }
  }

  std::mutex mu_;
  const ChatChunkSink& sink_;
  StepWriter* writer_;
  // Counts turns that emitted a tool_calls chunk; stamped on content and link deltas.
  int segment_id_ = 0;
  // nullopt: no tool-call message pending; an empty array: pending with no tool results yet.
  std::optional<Json> pending_;
  // Keyed by chat_tool_id; entries stay for the whole run.
  std::map<std::string, Json> pending_arguments_;
  std::vector<std::string> links_;
};

// Everything the run registered or flagged, undone however it ends.
struct ChatRunCleanup {
  std::string cancel_key;
  std::string steer_key;
  SteerInboxPtr inbox;
  AgentRuntime runtime;
  bool marked_active = false;

  // Runs on every return after it is built: marks the run inactive (only if it was marked), then
  // drops the cancel registration and the steer inbox. Hook exceptions are swallowed because this
  // is a destructor.
  ~ChatRunCleanup() {
    if (runtime && marked_active) {
      if (const auto hook = agent_hooks()->mark_run_active) {
        try {
          hook(*runtime, false);
        } catch (...) {
        }
      }
    }
    if (!cancel_key.empty()) get_cancel_registry().unregister(cancel_key);
    if (inbox) get_steer_registry().unregister(steer_key, inbox);
  }
};

// Puts the verbatim query back into the first user message holding the model's query (copies).
MessageList chat_restore_query(const MessageList& messages, const std::string& model_query,
                               const std::string& query) {
  // Works on a copy of the list and replaces a matching message with its own copy, so Message
  // objects shared with the runtime stay unchanged. Only the first occurrence in the first
  // matching user message is replaced: with model_query "hi" and query "@x hi", text "hi" becomes
  // "@x hi".
  MessageList out = messages;
  for (MessagePtr& message : out) {
    if (!message || message->role != "user") continue;
    // A plain-text message without a match passes on to the next message; its blocks are not
    // searched.
    if (message->plain_text) {
      const size_t at = message->text.find(model_query);
      if (at == std::string::npos) continue;
      auto copy = std::make_shared<Message>(*message);
      copy->text.replace(at, model_query.size(), query);
      message = std::move(copy);
      break;
    }
    // For block messages, only the first text block containing model_query is changed, and the
    // outer loop then stops.
    bool replaced = false;
    for (size_t i = 0; i < message->blocks.size(); ++i) {
      const ContentBlock& block = message->blocks[i];
      if (block.type != BlockType::kText) continue;
      const size_t at = block.text.find(model_query);
      if (at == std::string::npos) continue;
      auto copy = std::make_shared<Message>(*message);
      copy->blocks[i].text.replace(at, model_query.size(), query);
      message = std::move(copy);
      replaced = true;
      break;
    }
    if (replaced) break;
  }
  return out;
}

// The turn answered by a teammate in another process.
Result<std::optional<Usage>> chat_peer_turn(AgentBridge& bridge, const std::string& query,
                                            const std::string& session_id,
                                            const std::string& owner_id, const PeerAgent& peer,
                                            const ChatChunkSink& sink,
                                            const std::string& channel_type) {
  // Catches only std::exception; anything else thrown by the sink leaves chat_peer_turn.
  auto send = [&sink](const Json& chunk) {
    if (!sink) return;
    try {
      sink(chunk);
    } catch (const std::exception& e) {
      LOG_DEBUG("[ChatService] chunk sink failed: {}", e.what());
    }
  };
  auto registry = bridge.agent_registry();
  auto owner = registry->get(owner_id, /*require_enabled=*/false);
  // Display names fall back to ids when the profile or name is missing.
  const std::string owner_name = owner && !owner->name.empty() ? owner->name : owner_id;
  const std::string peer_name = peer.name.empty() ? peer.id : peer.name;

  // Owner first, then the session's other members without the owner, the addressed peer, or
  // duplicates: [owner, a, peer, a] gives [owner, a].
  std::vector<std::string> members{owner_id};
  for (const std::string& member : bridge.session_members(session_id, owner_id)) {
    if (member == owner_id || member == peer.id) continue;
    if (std::find(members.begin(), members.end(), member) == members.end())
      members.push_back(member);
  }
  // Members that resolve_teammate cannot resolve are left out of peers but stay in members.
  std::vector<PeerAgent> peers;
  for (const std::string& member : members)
    if (auto teammate = resolve_teammate(member, registry.get())) peers.push_back(*teammate);

  InvokeRequest request;
  request.request_id = random_hex(32);
  request.target_id = peer.id;
  // The peer gets the query with its address removed; the verbatim query is what is persisted
  // below.
  request.task = AgentBridge::strip_peer_address(query, peer);
  request.source_id = owner_id;
  request.source_name = owner_name;
  request.root_session_id = session_id;
  request.trace = {owner_id};
  request.depth = 0;
  request.members = std::move(members);
  request.peers = std::move(peers);
  request.timeout_seconds = AgentBridge::delegation_timeout();
  request.mode = std::string(MODE_SPEAK);
  request.history = bridge.shared_history(session_id, owner_id);
  // History written by the default agent is relabelled "default" for the peer.
  const std::string default_id = registry->default_agent_id();
  for (PeerHistoryEntry& entry : request.history)
    if (entry.role == "assistant" && entry.agent_id == default_id) entry.agent_id = "default";

  // The answer may come minutes later: a conversation deleted meanwhile stays deleted.
  const bool may_create = !conversation_exists(bridge, session_id, owner_id);

  // Sent before invoking, so the client attributes what streams next to the peer; the peer's own
  // speaker chunks are dropped below.
  send({{"chunk_type", "speaker"}, {"agent_id", peer.id}, {"name", peer_name}, {"avatar", ""}});
  LOG_INFO("[ChatService] Turn addressed to peer {}; answering in {}'s conversation, session={}",
           peer.id, owner_id, session_id);

  // collect_mu serialises the callback's appends; forwarded_content records that content deltas
  // already reached the sink.
  std::string collected;
  bool forwarded_content = false;
  std::mutex collect_mu;
  auto transport = get_transport();
  const InvokeResult result =
      transport ? transport->invoke(request,
                                    [&](const std::string& type, const Json& data) {
                                      // Only object-valued "chunk" events are forwarded; content
                                      // deltas are also accumulated as a fallback answer.
                                      if (type != "chunk" || !data.is_object()) return;
                                      const std::string kind = chat_text_field(data, "chunk_type");
                                      if (kind == "speaker") return;
                                      if (kind == "content") {
                                        std::lock_guard lock(collect_mu);
                                        collected += chat_text_field(data, "delta");
                                        forwarded_content = true;
                                      }
                                      send(data);
                                    })
                : InvokeResult::failed("no peer transport installed");
  // On failure nothing is persisted; the error text is scrubbed before it reaches the caller.
  if (!result.ok())
    return fail(ErrorCode::kNetwork,
                fmt::format("{} could not answer: {}", peer_name,
                            result.error.empty() ? "unknown error"
                                                 : scrub_for_display(result.error)));
  // The final content wins over the collected deltas; it is sent as one chunk only when no delta
  // was forwarded, so the client never sees the answer twice.
  const std::string answer = !result.content.empty() ? result.content : collected;
  if (!answer.empty() && !forwarded_content)
    send({{"chunk_type", "content"}, {"delta", answer}, {"segment_id", 0}});

  // The stored pair is attributed to the peer; the result of persist_messages is not checked. Peer
  // turns report no usage.
  MessageList pair{make_message("user", {ContentBlock::make_text(query)}),
                   make_message("assistant", {ContentBlock::make_text(answer)})};
  bridge.persist_messages(session_id, AgentBridge::attribute_to_speaker(pair, peer.id),
                          channel_type, owner_id, /*create_if_missing=*/may_create);
  return std::optional<Usage>();
}

}  // namespace

Result<std::optional<Usage>> ChatService::run(const std::string& query,
                                              const std::string& session_id,
                                              const ChatChunkSink& send_chunk,
                                              const ChatRunOptions& options) {
  // agent_bridge_ is dereferenced unchecked and must be set.
  AgentBridge& bridge = *agent_bridge_;
  // An absent agent id is passed as "" to resolve_agent_id; its failure ends the turn.
  auto resolved = bridge.resolve_agent_id(options.agent_id.value_or(""));
  if (!resolved) return fail(resolved.error());
  const std::string owner = *resolved;
  auto registry = bridge.agent_registry();
  const std::string default_id = registry->default_agent_id();

  // Keys (the channel path's rule): scoped by the owner.
  const std::string scoped_session =
      session_id.empty() ? std::string() : AgentBridge::cancel_key(owner, session_id, default_id);
  // A non-empty request id keys cancellation per request; otherwise the session key is used, and
  // with no session the key is empty and no registry entry is made.
  const std::string cancel_key =
      options.request_id && !options.request_id->empty()
          ? AgentBridge::cancel_key(owner, *options.request_id, default_id)
          : scoped_session;

  // One turn of a scoped session at a time.
  ChatSessionTurnGuard turn_guard;
  // Without a session id there is no turn lock and, below, no steer inbox.
  if (!scoped_session.empty()) {
    auto cancelled = [&cancel_key] {
      auto event = get_cancel_registry().get_event(cancel_key);
      return event && event->is_set();
    };
    // A cancel while waiting ends the turn as success with no usage, not as an error.
    if (!ChatSessionTurns::get().acquire(scoped_session, cancelled)) {
      LOG_INFO("[ChatService] Skipping pre-cancelled run: agent={} session={}", owner, session_id);
      return std::optional<Usage>();
    }
    // From here every return, including the peer turn, releases the slot through the guard.
    turn_guard.hold(scoped_session);
  }

  auto context = std::make_shared<Context>(ContextType::TEXT, query);
  ContextKeys& keys = *context->keys();
  keys.session_id = session_id;
  keys.receiver = session_id;
  keys.isgroup = false;
  keys.channel_type = options.channel_type;
  keys.agent_id = owner;

  std::string speaker = owner;
  std::string model_query = query;
  bool team = false;
  bool was_cached = false;
  AgentRuntime runtime;
  const std::optional<std::string> session_opt =
      session_id.empty() ? std::nullopt : std::optional<std::string>(session_id);

  // Team path: an explicit speaker or member list. A speaker that is a teammate in another process
  // takes the whole turn via chat_peer_turn.
  if (options.speaker_agent_id || options.members) {
    if (options.members) keys.members = *options.members;
    if (options.speaker_agent_id) keys.speaker_agent_id = *options.speaker_agent_id;
    bridge.seed_team_members(session_id, owner, context.get());
    if (auto remote = bridge.peer_speaker(options.speaker_agent_id.value_or(""), owner))
      return chat_peer_turn(bridge, query, session_id, owner, *remote, send_chunk,
                            options.channel_type);
    // A team turn is one where someone other than the owner speaks or the session already has
    // members; the address is stripped only for an explicit speaker.
    speaker = bridge.resolve_speaker(owner, context.get());
    team = speaker != owner || !bridge.session_members(session_id, owner).empty();
    if (options.speaker_agent_id) model_query = bridge.strip_address(query, speaker);
    // Checked before get_agent, so it reports whether the runtime existed before this turn.
    auto cached = bridge.has_runtime(speaker, session_id);
    was_cached = cached && *cached;
    auto fetched = bridge.get_agent(session_opt, speaker, owner, options.permission_mode);
    if (!fetched) return fail(fetched.error());
    runtime = *fetched;
  } else {
    auto fetched = bridge.get_agent(session_opt, owner, "", options.permission_mode);
    if (!fetched) return fail(fetched.error());
    runtime = *fetched;
  }
  // A successful fetch may still hold a null runtime; that is reported as internal.
  if (!runtime) return fail(ErrorCode::kInternal, "Failed to initialise agent for the session");
  // Lives until run returns, covering the run and its writes.
  identity_scope speaking(IdentityOverrides{.agent_id = speaker, .session_id = session_id});

  if (team) {
    // Only a runtime that was already cached is synced with the shared transcript.
    if (was_cached) bridge.sync_shared_transcript(runtime, session_id, owner);
    // The speaker chunk is skipped when the profile cannot be found.
    if (auto profile = registry->get(speaker, /*require_enabled=*/false); profile) {
      Json chunk = {{"chunk_type", "speaker"},
                    {"agent_id", profile->id},
                    {"name", profile->name},
                    {"avatar", profile->avatar}};
      if (send_chunk) {
        try {
          send_chunk(chunk);
        } catch (const std::exception& e) {
          LOG_DEBUG("[ChatService] chunk sink failed: {}", e.what());
        }
      }
    }
  }
  if (options.transcript) runtime->set_messages(*options.transcript);

  // Model settings apply only when the model is an AgentLLMModel; the override is set before
  // channel, session and agent.
  auto* model = dynamic_cast<AgentLLMModel*>(runtime->model().get());
  if (options.model_override && model)
    model->set_session_override(options.model_override->first, options.model_override->second);
  if (model) {
    model->set_channel_type(options.channel_type);
    model->set_session_id(session_id);
    model->set_agent_id(speaker);
  }

  const auto hooks = agent_hooks();
  // A failed attachment is logged and the run goes on without it.
  for (const auto& tool : runtime->tools()) {
    try {
      if (tool->name() == "scheduler" && hooks->attach_scheduler_to_tool) {
        if (auto attached = hooks->attach_scheduler_to_tool(*tool, *context); !attached)
          throw std::runtime_error(attached.error().message);
      }
      if (tool->name() == "agent_delegate" && hooks->attach_agent_delegate_to_tool) {
        if (auto attached = hooks->attach_agent_delegate_to_tool(*tool, bridge, *context);
            !attached)
          throw std::runtime_error(attached.error().message);
      }
    } catch (const std::exception& e) {
      LOG_WARNING("[ChatService] Failed to attach context to scheduler: {}", e.what());
    }
  }

  // Built only here, so returns above have nothing to undo.
  ChatRunCleanup cleanup;
  cleanup.runtime = runtime;
  // marked_active is set only after the hook returns without throwing, so the destructor unmarks
  // only what was marked.
  if (hooks->mark_run_active) {
    try {
      hooks->mark_run_active(*runtime, true);
      cleanup.marked_active = true;
    } catch (...) {
    }
  }

  // Step writes: the first one may create the conversation only when it did not exist when the
  // turn began, so a conversation deleted mid-turn is not brought back.
  const bool persist = options.persist && !session_id.empty();
  bool may_create = persist && !conversation_exists(bridge, session_id, owner);
  bool wrote_any = false;
  std::unique_ptr<StepWriter> writer;
  if (persist) {
    // Captures by reference: may_create and wrote_any change between steps. A failed write leaves
    // both unchanged, so a retried step may still create the conversation and restore the query.
    writer = std::make_unique<StepWriter>([&, team](const MessageList& chunk) -> Result<void> {
      MessageList messages = chunk;
      if (team)
        messages = bridge.strip_speaker_prefix_from_messages(
            AgentBridge::attribute_to_speaker(chunk, speaker));
      // The user message rides in the first write, so the verbatim query is restored only there.
      if (model_query != query && !wrote_any)
        messages = chat_restore_query(messages, model_query, query);
      // After the first successful write this is false, so later steps never recreate a
      // conversation deleted mid-turn.
      const bool created = may_create;
      if (!bridge.persist_messages(session_id, messages, options.channel_type, owner, created)) {
        LOG_ERROR("[ChatService] Failed to persist messages for session={}: {}", session_id,
                  "the store did not take them");
        return fail(ErrorCode::kInternal, "conversation write failed; step remains pending");
      }
      wrote_any = true;
      may_create = false;
      return {};
    });
  }
  // Declared after writer, so the translator is destroyed first and never steps a freed writer.
  ChatStreamTranslator translator(send_chunk, writer.get());
  LOG_INFO("[ChatService] Starting agent run: agent={} session={} query={}", speaker, session_id,
           utf8::prefix(query, 80));

  CancelEventPtr cancel_event;
  if (!cancel_key.empty()) {
    // Without a cancel key, a private event is used that nothing else can set.
    cancel_event = get_cancel_registry().register_request(cancel_key, scoped_session);
    cleanup.cancel_key = cancel_key;
  } else {
    cancel_event = std::make_shared<CancelEvent>();
  }
  if (!scoped_session.empty()) {
    cleanup.steer_key = scoped_session;
    cleanup.inbox = get_steer_registry().register_inbox(scoped_session);
  }
  // Checked after registration; the cleanup undoes the registrations on this return.
  if (cancel_event->is_set()) {
    LOG_INFO("[ChatService] Skipping pre-cancelled run: agent={} session={}", speaker, session_id);
    return std::optional<Usage>();
  }

  AgentRunOptions run_options;
  run_options.channel = channel_traits(options.channel_type);
  run_options.cancel_event = cancel_event;
  run_options.steer_inbox = cleanup.inbox;
  // The translator is captured by reference; it lives until run returns.
  run_options.on_event = [&translator](const RunEvent& event) {
    translator.on_event(event.type, event.data);
  };
  std::shared_ptr<AgentStreamExecutor> executor;
  StepWriter* writer_ptr = writer.get();
  // Keeps the executor for its usage and binds the step writer to it.
  run_options.on_executor = [writer_ptr, &executor](const std::shared_ptr<AgentStreamExecutor>& e) {
    executor = e;
    if (writer_ptr) writer_ptr->bind(e.get());
  };
  // A failing run still gets a step write for what it produced.
  run_options.on_failure = [writer_ptr](AgentStreamExecutor&) {
    if (writer_ptr) writer_ptr->step();
  };

  auto answer = runtime->run_stream(model_query, std::move(run_options));
  // On failure pending messages are still written, but gathered links are not flushed.
  if (!answer) {
    if (writer) writer->finish(runtime->last_run_new_messages());
    return fail(answer.error());
  }

  // Links left after the last turn_end go out before the final write.
  translator.emit_links();
  if (writer) writer->finish(runtime->last_run_new_messages());

  // Post-run bookkeeping needs the persist option; note_user_turn runs even without a session id,
  // and both swallow all errors.
  if (options.persist) {
    if (hooks->note_user_turn) {
      try {
        hooks->note_user_turn(*runtime, options.channel_type, session_id);
      } catch (...) {
      }
    }
    if (!session_id.empty()) {
      try {
        bridge.remember_context_usage(runtime, session_id, owner);
      } catch (...) {
      }
    }
  }
  LOG_INFO("[ChatService] Agent run completed: agent={} session={}", speaker, session_id);
  // Usage is reported only when on_executor ran.
  if (executor) return executor->run_usage();
  return std::optional<Usage>();
}

// A conversation exists when its store reports a latest sequence number; no store, no number or an
// exception counts as absent, so callers then allow creation.
bool conversation_exists(AgentBridge& bridge, const std::string& session_id,
                         const std::string& owner) {
  try {
    auto store = bridge.get_conversation_store(owner);
    if (!store) return false;
    auto latest = (*store)->latest_seq(session_id);
    return latest && latest->has_value();
  } catch (const std::exception& e) {
    LOG_DEBUG("[ChatService] conversation lookup failed: {}", e.what());
    return false;
  }
}

}  // namespace kiv
