/*
 * Turns the console's raw /message, /poll and /cancel bodies into JSON answer texts, and files
 * accepted chat turns with the channel framework. A post is parsed, its agent resolved, and
 * "/cancel" or "/steer" are answered inline without a request. Any other post gets a random
 * request id and an entry in the chat bookkeeping, an event log when streamed, and a Context
 * handed to produce(). The framework later answers the turn through the relay. Polls pop the
 * oldest item of the conversation's queue. Cancels stop the request or the session's runs and
 * publish `cancelled` into the request's log.
 */
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/protocol/cancel_registry.h"
#include "agent/protocol/steer_registry.h"
#include "agent/registry.h"
#include "agent/routing.h"
#include "agent/workspace/project_store.h"
#include "bridge/agent_bridge.h"
#include "bridge/bridge.h"
#include "channel/web/api/file_routes.h"
#include "channel/web/core/chat_codec.h"
#include "channel/web/core/json_answer.h"
#include "channel/web/core/roster.h"
#include "channel/web/web_channel.h"
#include "channel/web/web_channel_chat.h"
#include "common/clock.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/random.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv::web {

// The request's working folder: the conversation's project folder, else the agent's workspace.
Result<std::string> workspace_root(const std::string& session_id,
                                   const std::optional<std::string>& agent_id) {
  // The conversation's project folder wins. Only when none is found is the agent's profile looked
  // up, with an absent agent id passed as "" to both lookups.
  if (auto project = project_store::get_project_dir(session_id, agent_id.value_or("")))
    return project->string();
  auto registry = get_agent_registry();
  if (!registry) return fail(registry.error());
  auto profile = (*registry)->get(agent_id.value_or(""));
  if (!profile) return fail(profile.error());
  return profile->workspace.string();
}

namespace {

using Json = nlohmann::json;

std::string error_answer(std::string_view message) { return error_json(message); }

// A random version-4 UUID in its canonical lower-case text form.
std::string random_request_id() {
  // 32 random hex digits form the five UUID groups (8-4-4-4-12). Digit 12 becomes the version
  // digit '4'.
  std::string hex = random_hex(32);
  hex[12] = '4';
  // Digit 16 carries the variant: its low two bits pick one of '8', '9', 'a' or 'b'. For example
  // 'e' (14) gives 14 & 3 = 2, so 'a'.
  const int nibble = std::stoi(hex.substr(16, 1), nullptr, 16);
  hex[16] = "89ab"[nibble & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// A language tag counts as English only when it begins with "en"; any other tag, an empty one
// included, gets the Chinese text.
bool english(std::string_view lang) { return lang.starts_with("en"); }

// Any positive count of stopped runs gives the "Cancelled" text; zero gives "Nothing to cancel".
std::string cancel_reply_text(int cancelled, std::string_view lang) {
  if (cancelled > 0) return english(lang) ? "🛑 Cancelled" : "🛑 已中止";
  return english(lang) ? "Nothing to cancel." : "当前没有可中止的任务。";
}

std::string steer_reply_text(SteerStatus status, const std::string& lang_in) {
  // The tag is lower-cased first, so "EN-us" counts as English here.
  const bool en = english(ascii_lower(lang_in));
  switch (status) {
    case SteerStatus::ACCEPTED:
      return en ? "↪️ Active task redirected." : "↪️ 已引导当前任务。";
    case SteerStatus::INACTIVE:
      return en ? "No active task to steer." : "当前没有可引导的任务。";
    case SteerStatus::CLOSING:
      return en ? "The active task is already finishing." : "当前任务已结束，无法再引导。";
    case SteerStatus::AMBIGUOUS:
      return en ? "Multiple tasks are active in this session; the steering target is ambiguous."
                : "当前会话有多个任务在运行，无法确定引导目标。";
    case SteerStatus::FULL:
      return en ? "Too many steering updates are pending; try again after the agent processes "
                  "them."
                : "引导指令过多，请等待当前任务处理后再试。";
    case SteerStatus::INVALID:
      return en ? "Usage: /steer <instruction>" : "用法：/steer <引导指令>";
  }
  // Reached only for a status outside the cases above; the reply text is then empty.
  return "";
}

std::vector<std::string> single_chat_prefixes() {
  // A missing setting gives one empty prefix, which every message already starts with, so nothing
  // is added. A setting with no string items gives an empty list, and prefixing is skipped.
  std::optional<Json> value = conf().get("single_chat_prefix");
  if (!value) return {""};
  std::vector<std::string> prefixes;
  if (value->is_array()) {
    for (const Json& item : *value)
      if (item.is_string()) prefixes.push_back(item.get<std::string>());
  } else if (value->is_string()) {
    prefixes.push_back(value->get<std::string>());
  }
  return prefixes;
}

// The router's id of the agent (explicit id, else the default agent) and the default agent's id.
struct ResolvedAgent {
  std::string id;
  std::string default_id;
};

// The default agent's id is returned alongside so callers can build cancel keys with
// AgentBridge::cancel_key.
Result<ResolvedAgent> resolve_agent(const std::optional<std::string>& agent_id) {
  auto router = get_agent_router();
  if (!router) return fail(router.error());
  auto id = (*router)->resolve(agent_id.value_or(""));
  if (!id) return fail(id.error());
  return ResolvedAgent{*id, (*router)->registry()->default_agent_id()};
}

// The answer to "/cancel" typed into the chat: the conversation's runs stop at once.
std::string answer_cancel_command(const MessagePost& post, const ResolvedAgent& agent) {
  // Every run filed under the conversation's cancel key is stopped, and the count of stopped runs
  // picks the reply text.
  const int cancelled = get_cancel_registry().cancel_session(
      AgentBridge::cancel_key(agent.id, post.session_id, agent.default_id));
  LOG_INFO("[WebChannel] /cancel fast-path: session={}, cancelled={}, lang={}", post.session_id,
           cancelled, post.lang);
  // An empty request_id and stream false tell the console there is nothing to stream or poll: the
  // inline_reply is the whole answer.
  return dump_json(Json{{"status", "success"},
                        {"request_id", ""},
                        {"stream", false},
                        {"inline_reply", cancel_reply_text(cancelled, post.lang)}});
}

// The answer to "/steer <instruction>" (or a post marked `steer`): the instruction goes to the
// conversation's running turn.
Result<std::string> answer_steer(Bridge& bridge, const MessagePost& post,
                                 const ResolvedAgent& agent, bool steer_command) {
  const std::string typed = trimmed(post.message);
  // "/steer" is six characters long, so the instruction is the rest of the trimmed text, trimmed
  // again. Its original case is kept, because the lower-cased command is used only for matching. A
  // post marked `steer` sends its whole text.
  const std::string instruction = steer_command ? trimmed(typed.substr(6)) : typed;
  auto agents = bridge.get_agent_bridge();
  if (!agents) return fail(agents.error());
  // The steer result's status picks the reply text, and accepted() fills `steered`.
  auto steered = (*agents)->steer_session(post.session_id, instruction, agent.id);
  if (!steered) return fail(steered.error());
  LOG_INFO("[WebChannel] steer fast-path: session={}, status={}, lang={}", post.session_id,
           to_string(steered->status), post.lang);
  return dump_json(Json{{"status", "success"},
                        {"request_id", ""},
                        {"stream", false},
                        {"steered", steered->accepted()},
                        {"inline_reply", steer_reply_text(steered->status, post.lang)}});
}

// The message with one "[<label>: <path>]" line per attachment appended.
std::string with_attachment_references(std::string message, const MessagePost& post,
                                       const std::string& agent_id) {
  // For example "hi" with an image a.png and a plain file b.txt becomes "hi\n[Image:
  // a.png]\n[File: b.txt]" under English labels.
  std::vector<std::string> references;
  for (const MessageAttachment& item : post.attachments) {
    const std::string& path = item.file_path;
    const std::string& file_type = item.file_type;
    std::string label;
    // A workspace reference is labelled a directory only when its path, taken relative to the
    // request's working folder, is an existing directory. A missing folder or a filesystem error
    // leaves it labelled as a file.
    if (file_type == "workspace_ref") {
      bool directory = false;
      if (auto root = workspace_root(post.session_id, agent_id)) {
        std::error_code ec;
        directory = std::filesystem::is_directory(std::filesystem::path(*root) / path, ec);
      }
      label = directory ? i18n::t("工作空间目录", "Workspace directory")
                        : i18n::t("工作空间文件", "Workspace file");
    } else if (file_type == "image") {
      label = i18n::t("图片", "Image");
    } else if (file_type == "video") {
      label = i18n::t("视频", "Video");
    } else if (file_type == "directory") {
      label = i18n::t("目录", "Directory");
    } else {
      label = i18n::t("文件", "File");
    }
    references.push_back(fmt::format("[{}: {}]", label, path));
  }
  if (!references.empty()) {
    message += "\n";
    // The first reference follows the single added newline, and each later one gets its own
    // newline.
    for (size_t i = 0; i < references.size(); ++i) message += (i ? "\n" : "") + references[i];
    LOG_INFO("[WebChannel] Attached {} file(s) to message", references.size());
  }
  return message;
}

}  // namespace

WebMessage::WebMessage(std::string msg_id, std::string content, ContextType ctype,
                       std::string from_user_id, std::string to_user_id,
                       std::string other_user_id) {
  this->msg_id = std::move(msg_id);
  this->ctype = ctype;
  this->content = std::move(content);
  this->from_user_id = std::move(from_user_id);
  this->to_user_id = std::move(to_user_id);
  this->other_user_id = std::move(other_user_id);
}

// ---- chat ----

SseEventLogs& WebChannel::event_logs() { return chat_->logs; }

Result<std::string> WebChannel::session_queue_key(const std::string& session_id,
                                                  const std::string& agent_id) {
  auto registry = get_agent_registry();
  if (!registry) return fail(registry.error());
  auto profile = (*registry)->get(agent_id);
  if (!profile) return fail(profile.error());
  // The key uses the id the registry reports for the profile, not the text passed in. For the
  // default agent the key is "s1"; for agent "a2" it is "a2::s1".
  if (profile->id == (*registry)->default_agent_id()) return session_id;
  return profile->id + "::" + session_id;
}

void WebChannel::register_pushed_request(const std::string& request_id,
                                         const std::string& session_id) {
  std::lock_guard lock(chat_->mu);
  // A pushed request has no agent and is never streamed. It lands in the idle index and expires
  // kIdleEntryTtl after its last use. Entering an id that is already known replaces its entry.
  chat_->enter_locked(request_id, session_id, std::nullopt, false);
}

std::optional<WebChannel::ResumeRecord> WebChannel::resumable_stream(
    const std::string& session_id, const std::string& agent_id) const {
  // The agent id is normalised through the registry to match the stored agent ids. If the lookup
  // fails, the text passed in is used unchanged.
  std::string owner = agent_id;
  if (auto registry = get_agent_registry()) {
    if (auto profile = (*registry)->get(agent_id)) owner = profile->id;
  }
  std::vector<std::string> candidates;  // newest first
  {
    std::lock_guard lock(chat_->mu);
    // Walking `order` backwards yields the requests newest first. The lock is released before any
    // log is consulted, so no log lock is ever taken under `mu`.
    for (auto it = chat_->order.rbegin(); it != chat_->order.rend(); ++it) {
      auto entry = chat_->requests.find(**it);
      if (entry == chat_->requests.end() || entry->second.session_id != session_id ||
          entry->second.agent_id != owner)
        continue;
      candidates.push_back(**it);
    }
  }
  for (const std::string& request_id : candidates) {
    auto log = chat_->logs.get(request_id);
    // Requests without a log (polled ones, or logs already reclaimed) are skipped. The first
    // request that has a log alone decides the answer.
    if (!log) continue;
    const SseLogStatus status = log->status();
    if (status.closed || status.main_done || status.stream_complete) return std::nullopt;
    return ResumeRecord{request_id, status.stored_seq, status.stored_event_seq};
  }
  return std::nullopt;
}

void WebChannel::cancel_conversation(const std::string& session_id, const std::string& agent_id) {
  cancel_session(session_id, agent_id);
}

Result<void> WebChannel::drop_conversation_replies(const std::string& session_id,
                                                   const std::string& agent_id) {
  // The queue is dropped whether or not it existed; only an unknown or disabled agent fails.
  auto key = session_queue_key(session_id, agent_id);
  if (!key) return fail(key.error());
  drop_poll_queue(*key);
  return {};
}

bool WebChannel::drop_poll_queue(const std::string& key) {
  std::lock_guard lock(chat_->mu);
  return chat_->drop_queue_locked(key);
}

size_t WebChannel::poll_queue_size_for_test(const std::string& key) const {
  std::lock_guard lock(chat_->mu);
  auto it = chat_->queues.find(key);
  return it == chat_->queues.end() ? 0 : it->second.items.size();
}

bool WebChannel::knows_request_for_test(const std::string& request_id) const {
  std::lock_guard lock(chat_->mu);
  return chat_->requests.count(request_id) > 0;
}

std::string WebChannel::post_message(const std::string& body) {
  try {
    // Parse failures and chat failures both become an error answer carrying the failure's message,
    // as does any exception.
    Result<std::string> answer =
        parse_message_post(body, static_cast<int64_t>(unix_now()))
            .and_then([this](const MessagePost& post) { return post_chat_message(post); });
    if (answer) return std::move(*answer);
    LOG_ERROR("Error processing message: {}", answer.error().message);
    return error_answer(answer.error().message);
  } catch (const std::exception& e) {
    LOG_ERROR("Error processing message: {}", e.what());
    return error_answer(e.what());
  }
}

Result<std::string> WebChannel::post_chat_message(const MessagePost& post) {
  const std::string& session_id = post.session_id;
  auto agent = resolve_agent(post.agent_id);
  if (!agent) return fail(agent.error());

  // Commands are matched on the trimmed, lower-cased text, so " /CANCEL " counts as "/cancel".
  const std::string command = ascii_lower(trimmed(post.message));
  if (command == "/cancel") return answer_cancel_command(post, *agent);
  // "/steer" counts only alone or followed by whitespace, so "/steering" is an ordinary message.
  const bool steer_command =
      command.starts_with("/steer") &&
      (command.size() == 6 || std::isspace(static_cast<unsigned char>(command[6])));
  if (steer_command || post.steer)
    return answer_steer(bridge_ ? *bridge_ : get_bridge(), post, *agent, steer_command);

  // A stopping service takes no new turn: it could not promise to run or keep it.
  if (!accepting_messages())
    return error_answer(i18n::t("服务正在停止，消息未被接受。",
                                "The service is stopping; the message was not accepted."));

  const std::string& typed_message = post.message;
  // Attachment references are added to the filed text. Speaker detection below still reads the
  // text as typed.
  std::string message = with_attachment_references(post.message, post, agent->id);

  const std::string request_id = random_request_id();
  // The key is resolved before any bookkeeping is entered, so a failing lookup leaves no trace of
  // the request.
  auto queue_key = session_queue_key(session_id, agent->id);
  if (!queue_key) return fail(queue_key.error());
  std::shared_ptr<SseEventLog> log;
  {
    std::lock_guard lock(chat_->mu);
    // Each accepted post enters its request and creates or touches the conversation's poll queue.
    // A polled reply thus always has a queue, and the queue's idle clock restarts.
    chat_->enter_locked(request_id, session_id, agent->id, post.stream);
    chat_->queue_locked(*queue_key);
  }
  // The log is opened outside `mu`, following the lock rule of the chat bookkeeping.
  if (post.stream) log = chat_->logs.open(request_id);

  // When no configured prefix begins the message, the first one is prepended. For example,
  // prefixes {"bot"} turn "hi" into "bothi".
  const std::vector<std::string> prefixes = single_chat_prefixes();
  if (!prefixes.empty() &&
      std::none_of(prefixes.begin(), prefixes.end(),
                   [&](const std::string& p) { return message.starts_with(p); }))
    message = prefixes.front() + message;

  // The id is the Unix seconds followed by a process-wide counter. For example, 1000 and counter 7
  // give "10007".
  const std::string msg_id =
      fmt::format("{}{}", static_cast<int64_t>(unix_now()), ++chat_->msg_id_counter);
  auto msg = std::make_shared<WebMessage>(msg_id, message);
  msg->from_user_id = session_id;
  ContextKeys keys;
  keys.set("msg", std::shared_ptr<ChatMessage>(msg));
  keys.set("isgroup", false);
  auto composed = compose_context(ContextType::TEXT, message, std::move(keys));
  if (!composed) return fail(composed.error());
  std::shared_ptr<Context> context = *composed;
  // A filtered turn removes both its log and its bookkeeping, so nothing waits on a request that
  // will never run.
  auto filtered = [&] {
    chat_->logs.drop(request_id);
    chat_->forget(request_id);
    return error_answer("Message was filtered");
  };
  if (!context) {
    LOG_WARNING("[WebChannel] Context is None for session {}, message may be filtered", session_id);
    return filtered();
  }
  context->set("session_id", session_id);
  context->set("receiver", session_id);
  context->set("request_id", request_id);
  context->set("agent_id", agent->id);

  std::string speaker;
  // A requested speaker is honoured only when it is on the conversation's roster. Otherwise the
  // speaker is taken from an agent addressed in the typed text.
  const std::vector<AgentBadge> roster = session_roster(session_id, agent->id);
  const std::string& wanted = post.speaker_agent_id;
  if (!wanted.empty() && std::any_of(roster.begin(), roster.end(),
                                     [&](const AgentBadge& b) { return b.id == wanted; }))
    speaker = wanted;
  else
    speaker = addressed_agent_id(typed_message, roster);
  // Naming the conversation's own agent means no separate speaker.
  if (speaker == agent->id) speaker.clear();
  if (!speaker.empty()) context->set("speaker_agent_id", speaker);

  if (post.is_voice) context->set("is_voice_input", true);
  if (post.display) context->set("display", *post.display);
  // Only a streamed request gets the run-event callback; a polled one is answered through its poll
  // queue.
  if (log) {
    RunEventMapper::Options options;
    options.request_id = request_id;
    options.preview_url = [](const std::string& path) { return build_preview_url(path); };
    // Allocated apart from its control block: the request's entry watches the run through a
    // weak pointer for as long as the finished log is kept, and a block shared with the object
    // would keep the whole run's memory until then.
    std::shared_ptr<StreamRun> run(std::make_unique<StreamRun>(log, std::move(options)));
    {
      std::lock_guard lock(chat_->mu);
      auto entry = chat_->requests.find(request_id);
      if (entry != chat_->requests.end()) entry->second.run = run;
    }
    // The callback is the only owner of the run besides its log, so the entry's weak pointer
    // expires once every holder of the callback is gone.
    context->set("on_event", make_sse_callback(std::move(run), bridge_, session_id, agent->id));
  }

  // The user's message is stored (and its run opened) before the request is answered as
  // accepted: a stop before the turn runs on the worker pool loses nothing.
  if (conf().get_bool("agent", true)) {
    Bridge& bridge = bridge_ ? *bridge_ : get_bridge();
    if (auto agents = bridge.get_agent_bridge()) (*agents)->accept_user_message(*context);
  }
  // produce() only routes and files the context; the run happens later on the worker pool.
  if (produce(context) == ProduceResult::kDropped) {
    LOG_WARNING("[WebChannel] Context is None for session {}, message may be filtered", session_id);
    // The run opened by accept_user_message is closed as failed, so no accepted turn stays open
    // after the request is dropped.
    close_accepted_run(*context, "failed");
    return filtered();
  }
  return dump_json(Json{{"status", "success"},
                        {"request_id", request_id},
                        {"stream", post.stream},
                        {"speaker", speaker}});
}

std::string WebChannel::poll_response(const std::string& body) {
  try {
    const PollPost post = parse_poll_post(body);
    auto agent = resolve_agent(post.agent_id);
    // An agent that cannot be resolved is answered as an empty poll marked agent_unavailable, not
    // as an error.
    if (!agent)
      return dump_json(
          Json{{"status", "success"}, {"has_content", false}, {"agent_unavailable", true}});
    const std::string& session_id = post.session_id;
    if (session_id.empty()) return error_answer("Invalid session ID");
    auto key = session_queue_key(session_id, agent->id);
    if (!key) {
      LOG_ERROR("Error polling response: {}", key.error().message);
      return error_answer(key.error().message);
    }
    std::string item_text;
    {
      std::lock_guard lock(chat_->mu);
      // Expired queues and requests are pruned first. The queue is then fetched or made, which
      // marks it used even when it is empty.
      chat_->prune_locked(chat_->now());
      Chat::PollQueue& queue = chat_->queue_locked(*key);
      if (!queue.items.empty()) {
        item_text = std::move(queue.items.front());
        queue.items.pop_front();
      }
    }
    if (item_text.empty()) return dump_json(Json{{"status", "success"}, {"has_content", false}});
    // The item is parsed without throwing; a field missing from it comes back as null.
    const Json item = Json::parse(item_text, nullptr, false);
    return dump_json(Json{{"status", "success"},
                          {"has_content", true},
                          {"content", item.value("content", Json())},
                          {"request_id", item.value("request_id", Json())},
                          {"timestamp", item.value("timestamp", Json())}});
  } catch (const std::exception& e) {
    LOG_ERROR("Error polling response: {}", e.what());
    return error_answer(e.what());
  }
}

std::string WebChannel::cancel_request(const std::string& body) {
  try {
    const CancelPost post = parse_cancel_post(body);
    const std::string& request_id = post.request_id;
    const std::string& session_id = post.session_id;

    // The agent recorded for a known request wins over the one in the post. A pushed request has
    // no agent recorded, so the post's agent is used.
    std::optional<std::string> agent_id;
    if (!request_id.empty()) {
      std::lock_guard lock(chat_->mu);
      auto it = chat_->requests.find(request_id);
      if (it != chat_->requests.end()) agent_id = it->second.agent_id;
    }
    auto agent = resolve_agent(agent_id ? agent_id : post.agent_id);
    // An agent that cannot be resolved counts as nothing to cancel, not as an error.
    if (!agent) return dump_json(Json{{"status", "success"}, {"cancelled", 0}});

    int cancelled = 0;
    if (!request_id.empty() && get_cancel_registry().cancel_request(AgentBridge::cancel_key(
                                   agent->id, request_id, agent->default_id)))
      cancelled = 1;
    // The whole session is stopped only when the request itself stopped nothing or no request id
    // was given.
    if (cancelled == 0 && !session_id.empty())
      cancelled = get_cancel_registry().cancel_session(
          AgentBridge::cancel_key(agent->id, session_id, agent->default_id));
    if (!request_id.empty()) {
      // `cancelled` is published into the request's log whenever that log still exists, even when
      // no run was stopped, so an open stream learns of the cancel.
      if (auto log = chat_->logs.get(request_id)) {
        nlohmann::ordered_json event;
        event["type"] = "cancelled";
        event["content"] = english(post.lang) ? "🛑 Cancelled" : "🛑 已中止";
        event["request_id"] = request_id;
        event["timestamp"] = unix_now();
        log->publish(event);
      }
    }
    LOG_INFO("[WebChannel] cancel request: request_id='{}', session_id='{}', cancelled={}",
             request_id, session_id, cancelled);
    return dump_json(Json{{"status", "success"}, {"cancelled", cancelled}});
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] cancel_request error: {}", e.what());
    return error_answer(e.what());
  }
}

}  // namespace kiv::web
