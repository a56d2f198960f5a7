// What an agent turn leaves in the conversation store and the runs ledger, the marked output of
// scheduled tasks, and the in-memory history helpers of scheduler sessions.
//
// Storage never fails a turn: every failure here is logged and absorbed. Conversation writes the
// store refuses are held and offered again (see persist_messages in agent_bridge.h), so what the
// model remembers of a conversation reaches its stored history once the store takes writes again.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/protocol/artifacts.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_llm_model.h"
#include "bridge/bridge.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/random.h"
#include "common/runtime_identity.h"
#include "common/utf8.h"
#include "config/config.h"
#include "models/reasoning.h"

namespace kiv {

namespace {

// The prefix of the user message that opens each scheduled pair. The task description, when there
// is one, follows after a space.
constexpr std::string_view kScheduledMarker = "[SCHEDULED]";
constexpr std::string_view kSchedulerSessionPrefix = "scheduler_";
// Longest scheduled output kept in the receiver's conversation, in characters.
constexpr size_t kScheduledOutputMaxChars = 4000;
// The number of scheduled pairs kept per session when the setting is absent.
constexpr int kDefaultInjectMaxPerSession = 3;

// Scheduler sessions are recognised by their id prefix alone.
bool is_scheduler_session(std::string_view session_id) {
  return session_id.starts_with(kSchedulerSessionPrefix);
}

// `text` without trailing white space (leading white space stays).
std::string_view strip_trailing_space(std::string_view text) {
  // Example: for "  ab  " the stripped view "ab" starts at offset 2 and has length 2, so the
  // result is "  ab". An all-blank text gives an empty view.
  std::string_view stripped = utf8::strip_space(text);
  if (stripped.empty()) return {};
  return text.substr(0, static_cast<size_t>(stripped.data() - text.data()) + stripped.size());
}

// Whether stored assistant messages keep their thinking blocks: always with `enable_thinking`,
// else when the global model cannot reason with thinking off on the route a fresh adapter gives
// it. Any failure counts as no.
bool keep_thinking_blocks(const BotFactoryTable* bots) {
  // The configuration is read on every call. The check builds a fresh AgentLLMModel over `bots`
  // only to resolve which bot type the global model would use.
  try {
    const Config& config = conf();
    if (config.get_bool("enable_thinking", false)) return true;
    const std::string model = config.get_string("model", "");
    if (model.empty()) return false;
    AgentLLMModel fresh(bots);
    return get_reasoning_capability(fresh.resolve_bot_type(model), model).thinking_only;
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentBridge] Thinking-only check failed: {}", e.what());
    return false;
  }
}

// A user message a person wrote: non-blank plain text, or a block list with a non-empty text
// block and no tool result.
bool is_real_user_message(const Message& message) {
  // A tool result anywhere in the blocks disqualifies the message, even when it also has text.
  if (message.role != "user") return false;
  if (message.plain_text) return !strip_whitespace(message.text).empty();
  bool has_text = false;
  for (const ContentBlock& block : message.blocks) {
    if (block.type == BlockType::kToolResult) return false;
    if (block.type == BlockType::kText && !block.text.empty()) has_text = true;
  }
  return has_text;
}

// A user message that opens an injected scheduled pair (the current marker or the one older
// versions wrote).
bool is_scheduled_marker(const Message& message) {
  // Only the first text block of a block message is compared, and the match is by prefix against
  // every known marker.
  if (message.role != "user") return false;
  const std::string* text = nullptr;
  if (message.plain_text) {
    text = &message.text;
  } else {
    for (const ContentBlock& block : message.blocks) {
      if (block.type == BlockType::kText) {
        text = &block.text;
        break;
      }
    }
  }
  if (text == nullptr) return false;
  for (const std::string& marker : SCHEDULED_MARKERS)
    if (text->starts_with(marker)) return true;
  return false;
}

// scheduler_inject_max_per_session as a whole number: absent gives the default, an empty value
// (null, "", false) 0, a negative one 0.
int scheduled_pairs_to_keep() {
  // Worked cases: an absent setting gives 3; null, "" or false give 0; -2 gives 0; 5 gives 5. A
  // value above the int range is capped at its maximum.
  const Config& config = conf();
  std::optional<Json> value = config.get("scheduler_inject_max_per_session");
  int64_t keep = kDefaultInjectMaxPerSession;
  if (value) {
    if (value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty()) ||
        (value->is_boolean() && !value->get<bool>())) {
      keep = 0;
    } else {
      keep = config.get_int("scheduler_inject_max_per_session", kDefaultInjectMaxPerSession);
    }
  }
  if (keep < 0) keep = 0;
  keep = std::min<int64_t>(keep, std::numeric_limits<int>::max());
  return static_cast<int>(keep);
}

// Makes a run id ambient for the scope (nothing for an empty id).
class AmbientRunId {
 public:
  // The token is taken only for a non-empty id, and the destructor hands it back to clear the id.
  // Copying is deleted, so the id is cleared exactly once.
  explicit AmbientRunId(const std::string& run_id) {
    if (!run_id.empty()) token_ = set_agent_run_id(run_id);
  }
  ~AmbientRunId() {
    if (token_) clear_agent_run_id(*token_);
  }
  AmbientRunId(const AmbientRunId&) = delete;
  AmbientRunId& operator=(const AmbientRunId&) = delete;

 private:
  std::optional<RunIdToken> token_;
};

}  // namespace

// ---- the user's message and the run's steps ----------------------------------------------------

bool AgentBridge::stores_user_message(const std::string& session_id, const std::string& query,
                                      const Context& context) const {
  // Nothing is stored for an empty session or query, for scheduler sessions, for scheduled tasks,
  // or when conversation persistence is off.
  if (session_id.empty() || query.empty()) return false;
  if (is_scheduler_session(session_id) || context.keys()->is_scheduled_task.value_or(false))
    return false;
  return conf().get_bool("conversation_persistence", true);
}

AgentBridge::UnsavedWrite AgentBridge::user_message_write(const std::string& query,
                                                          const Context& context,
                                                          std::string run_id) {
  // The display text is attached only when it is not empty. create_if_missing is true because the
  // first message of a conversation may have to create it.
  MessagePtr message = make_user_text_message(query);
  if (std::string display = context.keys()->display.value_or(""); !display.empty())
    message->extras.display = std::move(display);
  return UnsavedWrite{{message},
                      context.keys()->channel_type.value_or(""),
                      /*create_if_missing=*/true,
                      std::move(run_id)};
}

bool AgentBridge::pre_persist_user_message(const std::string& session_id, const std::string& query,
                                           const Context& context, bool clear_history,
                                           const std::string& agent_id) {
  // With clear_history the stored session is emptied first. A failure to clear stops the write, so
  // a new message is never stored on top of history that should be gone.
  if (!stores_user_message(session_id, query, context)) return false;
  try {
    auto store = get_conversation_store(agent_id);
    if (!store) {
      LOG_ERROR("[AgentBridge] Failed to pre-persist user message for session={}: {}", session_id,
                store.error().message);
      return false;
    }
    if (clear_history) {
      if (auto cleared = (*store)->clear_session(session_id); !cleared) {
        LOG_ERROR("[AgentBridge] Failed to pre-persist user message for session={}: {}", session_id,
                  cleared.error().message);
        return false;
      }
    }
    // The write carries the run id that is ambient on the calling thread.
    hold_and_write(Key{agent_id, session_id},
                   user_message_write(query, context, current_agent_run_id()));
    // Held or written: the query is in the conversation's queue ahead of the reply.
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("[AgentBridge] Failed to pre-persist user message for session={}: {}", session_id,
              e.what());
    return false;
  }
}

// Returns true only when the user's message was stored. The run id and the stored flags are then
// set in the context keys for the turn that follows.
bool AgentBridge::accept_user_message(Context& context) {
  try {
    ContextKeys& keys = *context.keys();
    const std::string session_id = keys.session_id.value_or("");
    const std::string query = context.content().value_or("");
    if (session_id.empty() || query.empty() || keys.is_scheduled_task.value_or(false) ||
        is_scheduler_session(session_id) || !conf().get_bool("conversation_persistence", true))
      return false;
    auto owner = route_context(context);
    if (!owner) return false;
    // A teammate in another process answers without this store.
    if (peer_speaker(keys.speaker_agent_id.value_or(""), *owner)) return false;
    // The context's run id is used when it has one, otherwise a new random one.
    const std::string run_id = keys.run_id.value_or(random_hex(32));
    if (stores_user_message(session_id, query, context)) {
      // The run and the message in one write; the separate writes below when it cannot be done.
      auto [planned_id, options] = plan_run(session_id, *owner, context, run_id);
      auto store = get_conversation_store(*owner);
      TurnRecords records;
      records.open_run = TurnRecords::OpenRun{planned_id, std::move(options)};
      if (store && write_with_records(Key{*owner, session_id}, **store,
                                      user_message_write(query, context, run_id),
                                      std::move(records))) {
        keys.run_id = run_id;
        keys.set(kUserMessageStoredKey, true);
        keys.set(kRunStoredKey, true);
        return true;
      }
    }
    bool stored = false;
    {
      // Stored under the run's id, as the turn itself would store it.
      AmbientRunId run_scope(run_id);
      // The message is written without clearing history, under the run's id made ambient for the
      // write.
      stored = pre_persist_user_message(session_id, query, context, false, *owner);
    }
    if (!stored) return false;
    // The id is set in the context before begin_run, so the run opened below can take the same id
    // from the context.
    keys.run_id = run_id;
    keys.set(kUserMessageStoredKey, true);
    // The run stays open for the turn (which closes it); only the ambient id goes, as this thread
    // serves other requests.
    RunHandle run = begin_run(session_id, *owner, context);
    // begin_run made the run id ambient on this thread. Only that ambient id is cleared here; the
    // run itself stays open.
    if (run.token) clear_agent_run_id(*run.token);
    return true;
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentBridge] Failed to store the accepted user message: {}", e.what());
    return false;
  }
}

void AgentBridge::close_accepted_run(Context& context, const std::string& status,
                                     const std::string& error) {
  try {
    ContextKeys& keys = *context.keys();
    const bool* stored = keys.find<bool>(kUserMessageStoredKey);
    // Only a run this bridge accepted and that is still live gets closed. Anything else is left
    // for the turn's own bookkeeping.
    if (stored == nullptr || !*stored || !keys.run_id || !is_live_run(*keys.run_id)) return;
    auto owner = route_context(context);
    // A routing failure is carried as the store's error, so both cases log the same warning.
    auto store = owner ? get_conversation_store(*owner)
                       : Result<std::shared_ptr<ConversationStore>>(fail(owner.error()));
    if (!store) {
      LOG_WARNING("[AgentBridge] Could not close run {}: {}", *keys.run_id, store.error().message);
      return;
    }
    if (auto finished = (*store)->finish_run(*keys.run_id, status, error); !finished)
      LOG_WARNING("[AgentBridge] Could not close run {}: {}", *keys.run_id,
                  finished.error().message);
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentBridge] Could not close an accepted run: {}", e.what());
  }
}

// Writes at once. Writes held for the turn's end go through persist_step with for_turn_end
// instead.
bool AgentBridge::persist_messages(const std::string& session_id, const MessageList& messages,
                                   const std::string& channel_type, const std::string& agent_id,
                                   bool create_if_missing) {
  return persist_step(session_id, messages, channel_type, agent_id, create_if_missing,
                      /*for_turn_end=*/false);
}

bool AgentBridge::persist_step(const std::string& session_id, const MessageList& messages,
                               const std::string& channel_type, const std::string& agent_id,
                               bool create_if_missing, bool for_turn_end) {
  // An empty list, or persistence turned off, succeeds without writing anything.
  if (messages.empty()) return true;
  if (!conf().get_bool("conversation_persistence", true)) return true;
  try {
    const bool keep_thinking = keep_thinking_blocks(owner().bot_table());
    // Thinking blocks are stripped only from the stored copies. The runtime's own messages keep
    // them.
    MessageList to_store = keep_thinking ? messages : strip_thinking_blocks(messages);
    auto store = get_conversation_store(agent_id);
    if (!store) {
      LOG_ERROR("[AgentBridge] Failed to persist messages for session={}: {}", session_id,
                store.error().message);
      return false;
    }
    // The write carries the ambient run id, so a later retry stores it under the same run.
    UnsavedWrite write{std::move(to_store), channel_type, create_if_missing,
                       current_agent_run_id()};
    if (for_turn_end)
      hold_for_turn_end(Key{agent_id, session_id}, std::move(write));
    else
      hold_and_write(Key{agent_id, session_id}, std::move(write));
    // True means the write is held or written. A store that refuses writes still returns true,
    // with the write held for a retry.
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("[AgentBridge] Failed to persist messages for session={}: {}", session_id, e.what());
    return false;
  }
}

// ---- writes the store has not taken yet --------------------------------------------------------

bool AgentBridge::hold_and_write(const Key& key, UnsavedWrite write) {
  {
    std::lock_guard lock(unsaved_mu_);
    unsaved_[key].writes.push_back(std::move(write));
  }
  return drain_unsaved(key);
}

// One thread drains a conversation at a time, marked by the `draining` flag. It writes the queue
// front first, releasing the lock during each write, and stops at the first failure, leaving the
// rest queued and the entry marked failed.
bool AgentBridge::drain_unsaved(const Key& key) {
  const auto& [agent_id, session_id] = key;
  std::unique_lock lock(unsaved_mu_);
  auto it = unsaved_.find(key);
  if (it == unsaved_.end()) return true;
  // The thread that drains also writes what others append meanwhile, in order.
  if (it->second.draining) return false;
  it->second.draining = true;
  // Counts the writes stored since a failing state. Example: a failed entry with 3 held writes
  // that now all succeed counts 3 and logs that the conversation is saved again.
  size_t written_after_failure = 0;
  for (;;) {
    UnsavedConversation& held = it->second;
    if (held.writes.empty()) {
      if (held.failed || written_after_failure > 0)
        LOG_INFO("[AgentBridge] Conversation {} is saved again: {} held write(s) stored",
                 session_id, written_after_failure);
      unsaved_.erase(it);
      return true;
    }
    // A copy of the front write, because the lock is released while it is written.
    const UnsavedWrite next = held.writes.front();
    const bool was_failing = held.failed;
    lock.unlock();
    std::optional<Error> failure;
    try {
      failure = write_now(key, next);
    } catch (const std::exception& e) {
      failure = Error{ErrorCode::kInternal, e.what()};
    }
    lock.lock();
    // Only the draining thread erases the entry, so it is still there.
    it = unsaved_.find(key);
    UnsavedConversation& after = it->second;
    if (failure) {
      // An error is logged only on the first failure or when the errno changes. Repeats of the
      // same failure go to debug.
      const bool new_reason = !after.failed || after.failure_errno != failure->sys_errno;
      after.failed = true;
      after.failure_errno = failure->sys_errno;
      // Clearing `draining` lets a later retry or a new write take over the queue.
      after.draining = false;
      const size_t count = after.writes.size();
      lock.unlock();
      if (new_reason) {
        LOG_ERROR(
            "[AgentBridge] Conversation {} of agent {} is not being saved ({} write(s) held for a "
            "retry): {}",
            session_id, agent_id.empty() ? "default" : agent_id, count, failure->message);
      } else {
        LOG_DEBUG("[AgentBridge] Conversation {} still not saved ({} write(s) held): {}",
                  session_id, count, failure->message);
      }
      return false;
    }
    after.writes.pop_front();
    if (was_failing || written_after_failure > 0) ++written_after_failure;
  }
}

// Returns the failure, or nothing on success. A store that cannot be opened counts as a failure,
// so the write stays held.
std::optional<Error> AgentBridge::write_now(const Key& key, const UnsavedWrite& write) {
  const auto& [agent_id, session_id] = key;
  auto store = get_conversation_store(agent_id);
  if (!store) return store.error();
  // The stored copies carry the run id of the turn that wrote them, also when retried later.
  AmbientRunId run_scope(write.run_id);
  auto stored = (*store)->append_messages(
      session_id, write.messages, AppendOptions{write.channel_type, write.create_if_missing},
      std::nullopt);
  if (!stored) return stored.error();
  // The store's result says whether the messages were appended. False still counts as a success
  // here, so the write is not retried.
  after_append(key, **store, write, *stored);
  return std::nullopt;
}

void AgentBridge::after_append(const Key& key, ConversationStore& store, const UnsavedWrite& write,
                               bool stored) {
  const auto& [agent_id, session_id] = key;
  if (stored) {
    // The artifact root is the session's project folder, else the agent's workspace.
    std::string workspace;
    std::string roster_id = agent_id;
    // An agent the registry does not know indexes with no workspace, under the raw id.
    if (auto profile = agent_registry()->get(agent_id, /*require_enabled=*/false); profile) {
      workspace = profile->workspace.string();
      roster_id = profile->id;
    }
    index_message_artifacts(store, session_id, write.messages, workspace, roster_id);
  } else if (!write.create_if_missing) {
    // A reply dropped because its conversation is gone must not be offered again.
    LOG_INFO("[AgentBridge] Session {} was deleted mid-run, dropped {} reply message(s)",
             session_id, write.messages.size());
  }
}

// Writes the conversation's queued writes, the new write and the run records in one store call. It
// returns false without writing when a drain is running, a failure is pending, or any queued write
// is not held for the turn's end. The caller then falls back to separate writes.
bool AgentBridge::write_with_records(const Key& key, ConversationStore& store,
                                     std::optional<UnsavedWrite> write, TurnRecords records) {
  std::vector<UnsavedWrite> taken;
  {
    std::lock_guard lock(unsaved_mu_);
    auto [it, fresh] = unsaved_.try_emplace(key);
    UnsavedConversation& held = it->second;
    if (!fresh) {
      if (held.draining || held.failed) return false;
      for (const UnsavedWrite& queued : held.writes)
        if (!queued.for_turn_end) return false;
    }
    // Others append behind while this thread writes, as in drain_unsaved.
    held.draining = true;
    taken.assign(held.writes.begin(), held.writes.end());
  }
  const size_t from_queue = taken.size();
  // The new write goes after the queued ones, so order is kept.
  if (write) taken.push_back(std::move(*write));
  records.session_id = key.second;
  for (const UnsavedWrite& next : taken)
    records.appends.push_back(TurnRecords::Append{
        next.messages, AppendOptions{next.channel_type, next.create_if_missing}, next.run_id});
  Result<TurnRecordsWritten> written = fail(ErrorCode::kInternal, "not written");
  try {
    written = store.write_turn_records(records);
  } catch (const std::exception& e) {
    written = fail(ErrorCode::kInternal, e.what());
  }
  if (!written)
    LOG_DEBUG("[AgentBridge] Combined write of conversation {} not done: {}", key.second,
              written.error().message);
  bool more = false;
  {
    std::lock_guard lock(unsaved_mu_);
    auto it = unsaved_.find(key);
    UnsavedConversation& held = it->second;
    held.draining = false;
    // On success only the queued writes taken are removed, because the new write was never queued.
    // On failure they stay queued and the new write is left to the caller's fallback.
    if (written)
      held.writes.erase(held.writes.begin(),
                        held.writes.begin() + static_cast<std::ptrdiff_t>(from_queue));
    // An entry created by try_emplace above and still empty is removed here.
    if (held.writes.empty())
      unsaved_.erase(it);
    else
      more = true;
  }
  if (!written) return false;
  for (size_t i = 0; i < taken.size(); ++i) {
    try {
      // A write without its own appended flag counts as not stored.
      after_append(key, store, taken[i], i < written->appended.size() && written->appended[i]);
    } catch (const std::exception& e) {
      LOG_WARNING("[AgentBridge] After storing conversation {}: {}", key.second, e.what());
    }
  }
  // What others appended meanwhile follows in order.
  if (more) drain_unsaved(key);
  return true;
}

// When the conversation is neither failing nor draining, the write only waits in the queue, marked
// for the turn's end, and goes to the store with the close. Otherwise it is written at once,
// behind what is already queued.
void AgentBridge::hold_for_turn_end(const Key& key, UnsavedWrite write) {
  {
    std::lock_guard lock(unsaved_mu_);
    auto it = unsaved_.find(key);
    if (it == unsaved_.end() || (!it->second.failed && !it->second.draining)) {
      write.for_turn_end = true;
      unsaved_[key].writes.push_back(std::move(write));
      return;
    }
  }
  hold_and_write(key, std::move(write));
}

std::optional<std::string> AgentBridge::unsaved_reason(std::string_view session_id,
                                                       std::string_view agent_id) const {
  int failure_errno = 0;
  {
    std::lock_guard lock(unsaved_mu_);
    auto it = unsaved_.find(Key{std::string(agent_id), std::string(session_id)});
    // A reason is given only while writes are held after a failure.
    if (it == unsaved_.end() || !it->second.failed || it->second.writes.empty())
      return std::nullopt;
    failure_errno = it->second.failure_errno;
  }
  // The saved errno picks a localized reason. ENOSPC, for example, gives "disk full" in English,
  // and any unlisted errno gives the general reason.
  switch (failure_errno) {
    case ENOSPC:
    case EDQUOT:
      return i18n::t("磁盘已满", "disk full");
    case EROFS:
    case EACCES:
    case EPERM:
      return i18n::t("存储文件是只读的", "the store is read-only");
    case EISDIR:
    case ENOTDIR:
    case ENOENT:
      return i18n::t("存储文件无法打开", "the store file cannot be opened");
    default:
      return i18n::t("存储无法写入", "the store cannot be written");
  }
}

// Keys are copied under the lock and drained outside it. A conversation another thread is draining
// also counts as still held, since drain_unsaved returns false for it.
size_t AgentBridge::retry_unsaved_writes() {
  std::vector<Key> keys;
  {
    std::lock_guard lock(unsaved_mu_);
    for (const auto& [key, held] : unsaved_) keys.push_back(key);
  }
  size_t still_held = 0;
  for (const Key& key : keys)
    if (!drain_unsaved(key)) ++still_held;
  return still_held;
}

void AgentBridge::write_held_for_turn_end(const Key& key) {
  {
    std::lock_guard lock(unsaved_mu_);
    auto it = unsaved_.find(key);
    if (it == unsaved_.end()) return;
    bool held = false;
    // The queue is drained only when it holds at least one write marked for the turn's end.
    for (const UnsavedWrite& write : it->second.writes) held = held || write.for_turn_end;
    if (!held) return;
  }
  drain_unsaved(key);
}

// Only failed conversations are retried. Writes held for a turn's end keep waiting.
void AgentBridge::retry_failed_writes() {
  std::vector<Key> keys;
  {
    std::lock_guard lock(unsaved_mu_);
    for (const auto& [key, held] : unsaved_)
      if (held.failed) keys.push_back(key);
  }
  for (const Key& key : keys) drain_unsaved(key);
}

// Every held write gets one more try. The return value is the number of writes still held and
// lost, which are logged together.
size_t AgentBridge::save_unsaved_writes_before_exit() {
  if (retry_unsaved_writes() == 0) return 0;
  size_t dropped = 0;
  size_t conversations = 0;
  {
    std::lock_guard lock(unsaved_mu_);
    for (const auto& [key, held] : unsaved_) {
      if (held.writes.empty()) continue;
      dropped += held.writes.size();
      ++conversations;
    }
  }
  if (dropped > 0)
    LOG_ERROR("[AgentBridge] {} held write(s) of {} conversation(s) could not be saved before exit "
              "and are lost",
              dropped, conversations);
  return dropped;
}

std::string AgentBridge::unsaved_notice(std::string_view reason) {
  return i18n::t("此对话没有被保存：", "This conversation is not being saved: ") +
         std::string(reason);
}

// Messages without thinking blocks are shared as they are. Null entries pass through.
MessageList AgentBridge::strip_thinking_blocks(const MessageList& messages) {
  MessageList out;
  out.reserve(messages.size());
  for (const MessagePtr& message : messages) {
    bool has_thinking = false;
    if (message && message->role == "assistant" && !message->plain_text) {
      for (const ContentBlock& block : message->blocks)
        if (block.type == BlockType::kThinking) has_thinking = true;
    }
    if (!has_thinking) {
      out.push_back(message);
      continue;
    }
    // A copy: the runtime's history shares this message and keeps its thinking.
    auto copy = std::make_shared<Message>(*message);
    std::erase_if(copy->blocks,
                  [](const ContentBlock& block) { return block.type == BlockType::kThinking; });
    out.push_back(std::move(copy));
  }
  return out;
}

// ---- the runs ledger ---------------------------------------------------------------------------

std::pair<std::string, RunOptions> AgentBridge::plan_run(const std::string& session_id,
                                                         const std::string& agent_id,
                                                         const Context& context,
                                                         const std::string& run_id) {
  // The parent run comes from the context, else from the run id ambient on this thread.
  const ContextKeys& keys = *context.keys();
  std::string parent_run_id = keys.parent_run_id.value_or("");
  if (parent_run_id.empty()) parent_run_id = current_agent_run_id();
  // Callers that start the work on another thread pass the id: the ambient one stays behind.
  std::string id = run_id.empty() ? keys.run_id.value_or("") : run_id;
  // The run id is the argument, else the context's run id, else a new random one.
  if (id.empty()) id = random_hex(32);
  RunOptions options;
  options.agent_id = agent_id;
  options.session_id = session_id;
  options.parent_run_id = parent_run_id;
  options.task_id = keys.task_id.value_or("");
  options.task_source = keys.task_source.value_or("");
  return {std::move(id), std::move(options)};
}

// The id becomes ambient for the thread. The token is shared, so copies of the handle share it,
// and end_run clears it once.
RunHandle AgentBridge::adopt_run(const std::string& run_id,
                                 std::shared_ptr<ConversationStore> store) {
  RunHandle handle;
  handle.run_id = run_id;
  handle.token = std::make_shared<RunIdToken>(set_agent_run_id(run_id));
  handle.store = std::move(store);
  return handle;
}

// Every failure returns an empty handle with no run id, token or store, and the turn goes on
// without a ledger row.
RunHandle AgentBridge::begin_run(const std::string& session_id, const std::string& agent_id,
                                 const Context& context) {
  try {
    auto [run_id, options] = plan_run(session_id, agent_id, context);
    auto store = get_conversation_store(agent_id);
    if (!store) {
      LOG_WARNING("[AgentBridge] Could not open run: {}", store.error().message);
      return {};
    }
    // A row that was not written (no ledger, or the row exists) still leaves the id ambient, so
    // the turn's messages carry it.
    auto created = (*store)->create_run(run_id, options);
    if (!created) {
      LOG_WARNING("[AgentBridge] Could not open run: {}", created.error().message);
      return {};
    }
    return adopt_run(run_id, std::move(*store));
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentBridge] Could not open run: {}", e.what());
    return {};
  }
}

RunHandle AgentBridge::open_turn(const std::string& session_id, const std::string& query,
                                 const Context& context, bool clear_history,
                                 const std::string& agent_id, bool& user_stored) {
  // Clearing history needs the separate clear first, so only turns that keep their history try the
  // combined write.
  if (!clear_history && stores_user_message(session_id, query, context)) {
    try {
      auto [run_id, options] = plan_run(session_id, agent_id, context);
      auto store = get_conversation_store(agent_id);
      TurnRecords records;
      records.open_run = TurnRecords::OpenRun{run_id, std::move(options)};
      if (store && write_with_records(Key{agent_id, session_id}, **store,
                                      user_message_write(query, context, run_id),
                                      std::move(records))) {
        user_stored = true;
        return adopt_run(run_id, std::move(*store));
      }
    } catch (const std::exception& e) {
      LOG_DEBUG("[AgentBridge] Combined opening write not done: {}", e.what());
    }
  }
  // Fallback: the run is opened, then the message is stored on its own. user_stored reports
  // whether that write was queued.
  RunHandle run = begin_run(session_id, agent_id, context);
  user_stored = pre_persist_user_message(session_id, query, context, clear_history, agent_id);
  return run;
}

void AgentBridge::close_turn(RunHandle& run, const AgentRuntime& runtime,
                             const std::string& session_id, const std::string& agent_id,
                             const std::string& status) {
  // With no session there is nothing of the conversation to write, and end_run closes the run.
  if (session_id.empty()) return;  // nothing of the conversation: end_run closes the run
  const Key key{agent_id, session_id};
  // The combined close needs the run's store, its id and a runtime. On success closed_as is
  // recorded, so end_run skips a second finish.
  if (run.store && !run.run_id.empty() && runtime) {
    try {
      TurnRecords records;
      // The snapshot's text is what the store makes of it (a compact dump, read back and dumped
      // again the same), so it is stored as it is.
      records.context_usage = runtime->get_context_usage().to_json_text();
      records.close_run = TurnRecords::CloseRun{run.run_id, status, ""};
      if (write_with_records(key, *run.store, std::nullopt, std::move(records))) {
        run.closed_as = status;
        return;
      }
    } catch (const std::exception& e) {
      LOG_DEBUG("[AgentBridge] Combined closing write not done: {}", e.what());
    }
  }
  // Fallback: the writes held for the turn's end go out now, and the usage snapshot is stored on
  // its own.
  write_held_for_turn_end(key);
  remember_context_usage(runtime, session_id, agent_id);
}

void AgentBridge::end_run(RunHandle& run, const std::string& status, const std::string& error) {
  // A second finish is skipped only when close_turn already closed the run with this same status
  // and no error is given. A different status or an error finishes the run again.
  const bool closed = run.closed_as && *run.closed_as == status && error.empty();
  if (run.store && !run.run_id.empty() && !closed) {
    try {
      if (auto finished = run.store->finish_run(run.run_id, status, error); !finished)
        LOG_WARNING("[AgentBridge] Could not close run {}: {}", run.run_id,
                    finished.error().message);
    } catch (const std::exception& e) {
      LOG_WARNING("[AgentBridge] Could not close run {}: {}", run.run_id, e.what());
    }
  }
  // Always restore, so the id cannot leak into the next work this thread picks up.
  if (run.token) {
    clear_agent_run_id(*run.token);
    run.token.reset();
  }
}

// ---- context usage and scheduled output --------------------------------------------------------

void AgentBridge::remember_context_usage(const AgentRuntime& runtime, const std::string& session_id,
                                         const std::string& agent_id) {
  // Nothing is stored without a session or a runtime, and failures are logged at debug level only.
  if (session_id.empty() || !runtime) return;
  try {
    auto store = get_conversation_store(agent_id);
    if (!store) {
      LOG_DEBUG("[AgentBridge] Context usage snapshot skipped: {}", store.error().message);
      return;
    }
    const ContextUsage usage = runtime->get_context_usage();
    (*store)->set_context_usage(session_id, nlohmann::ordered_json::parse(usage.to_json_text()));
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentBridge] Context usage snapshot skipped: {}", e.what());
  }
}

void AgentBridge::remember_scheduled_output(const std::string& session_id,
                                            const std::string& content,
                                            const ScheduledOutput& options) {
  // Injection can be turned off. An empty session or empty output stores nothing.
  if (!conf().get_bool("scheduler_inject_to_session", true)) return;
  if (session_id.empty() || content.empty()) return;

  std::string text = content;
  // A 5000-character output keeps its first 4000 characters, drops their trailing spaces and gets
  // "…" appended, so at most 4001 characters are stored.
  if (utf8::length(text) > kScheduledOutputMaxChars)
    text = std::string(strip_trailing_space(utf8::prefix(text, kScheduledOutputMaxChars))) + "…";

  std::string marker(kScheduledMarker);
  if (!options.task_description.empty()) marker += " " + options.task_description;
  const MessageList pair = {
      make_user_text_message(std::move(marker)),
      make_message("assistant", {ContentBlock::make_text(std::move(text))}),
  };

  {
    // The stored copies carry the task's run id; the ambient one is back afterwards.
    AmbientRunId run_scope(options.run_id);
    // The pair is written first, then the store and then the in-memory history are pruned to the
    // same count.
    persist_messages(session_id, pair, options.channel_type, options.agent_id,
                     /*create_if_missing=*/true);
  }

  // Read once, so the store and the in-memory history keep the same number of pairs.
  const int keep = scheduled_pairs_to_keep();
  try {
    auto store = get_conversation_store(options.agent_id);
    if (!store) {
      LOG_WARNING("[AgentBridge] Failed to prune scheduled messages for session={}: {}", session_id,
                  store.error().message);
    } else if (auto deleted = (*store)->prune_scheduled_messages(session_id, keep); !deleted) {
      LOG_WARNING("[AgentBridge] Failed to prune scheduled messages for session={}: {}", session_id,
                  deleted.error().message);
    } else if (*deleted > 0) {
      LOG_DEBUG("[AgentBridge] Pruned {} old scheduler messages for session={} (keep_last_n={})",
                *deleted, session_id, keep);
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentBridge] Failed to prune scheduled messages for session={}: {}", session_id,
                e.what());
  }

  try {
    auto cached = get_cached_agent(session_id, options.agent_id);
    if (!cached) {
      LOG_WARNING("[AgentBridge] Failed to update in-memory scheduled output for session={}: {}",
                  session_id, cached.error().message);
      return;
    }
    // No cached runtime means no in-memory history to update.
    if (!*cached) return;
    // One edit under the runtime's message lock: a run finishing meanwhile is never overwritten.
    (*cached)->edit_messages([&](MessageList& history) {
      history.insert(history.end(), pair.begin(), pair.end());
      prune_scheduled_in_memory(history, keep);
    });
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentBridge] Failed to update in-memory scheduled output for session={}: {}",
                session_id, e.what());
  }
}

// ---- in-memory history
// ---------------------------------------------------------------------------

void AgentBridge::trim_in_memory_to_turns(Agent& runtime, int keep_turns) {
  // A count of zero or less keeps everything.
  if (keep_turns <= 0) return;
  size_t remaining = 0;
  bool trimmed = false;
  runtime.edit_messages([&](MessageList& history) {
    std::vector<size_t> turn_starts;
    for (size_t i = 0; i < history.size(); ++i)
      if (history[i] && is_real_user_message(*history[i])) turn_starts.push_back(i);
    if (turn_starts.size() <= static_cast<size_t>(keep_turns)) return;
    // Cutting at a turn's user message takes the dropped turns' tool calls and results with them.
    const size_t cut = turn_starts[turn_starts.size() - static_cast<size_t>(keep_turns)];
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(cut));
    remaining = history.size();
    trimmed = true;
  });
  if (!trimmed) return;
  LOG_DEBUG("[AgentBridge] Trimmed in-memory messages to last {} turns ({} messages remain)",
            keep_turns, remaining);
}

// A marker and the assistant message right after it form one pair, and a marker without one counts
// as a pair alone. The oldest pairs are dropped: with 4 pairs and keep 3 the first pair goes, and
// keep 0 removes them all.
void AgentBridge::prune_scheduled_in_memory(MessageList& messages, int keep) {
  if (keep < 0) keep = 0;
  std::vector<std::vector<size_t>> pairs;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i] || !is_scheduled_marker(*messages[i])) continue;
    std::vector<size_t> pair = {i};
    if (i + 1 < messages.size() && messages[i + 1] && messages[i + 1]->role == "assistant") {
      pair.push_back(i + 1);
      ++i;
    }
    pairs.push_back(std::move(pair));
  }
  if (pairs.size() <= static_cast<size_t>(keep)) return;
  std::set<size_t> dropped;
  const size_t drop_count = pairs.size() - static_cast<size_t>(keep);
  for (size_t p = 0; p < drop_count; ++p) dropped.insert(pairs[p].begin(), pairs[p].end());
  MessageList kept;
  kept.reserve(messages.size() - dropped.size());
  for (size_t i = 0; i < messages.size(); ++i)
    if (!dropped.contains(i)) kept.push_back(messages[i]);
  messages = std::move(kept);
}

}  // namespace kiv
