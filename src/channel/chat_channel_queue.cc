// The session queues of ChatChannel: filing, the consumer, dispatch to the worker pool, the
// completion step and withdrawal of queued work.
//
// Lifetime: everything the consumer and the completion steps touch lives in Queues, shared by the
// channel, its consumer thread and every dispatched task, so a turn that outlives its channel's
// last owner still finds the queues. The channel itself is reached through a weak pointer: the
// consumer never holds it, and a dispatched turn holds it only while it runs, so the channel is
// never destroyed on its own consumer thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <unordered_map>

#include "agent/protocol/cancel_registry.h"
#include "bridge/bridge.h"
#include "channel/chat_channel.h"
#include "channel/worker_pool.h"
#include "common/log.h"
#include "common/mutex.h"
#include "config/config.h"
#include "message/chat_message.h"

namespace kiv {
namespace {

// A bounded counting semaphore: at most `max` permits out, a release beyond that is refused.
class SessionPermits {
 public:
  // The maximum is clamped to at least 1, so a configured 0 or a negative value still gives one
  // permit.
  explicit SessionPermits(int max) : max_(std::max(1, max)) {}
  // On failure compare_exchange_weak reloads in_use, so the bound is checked again after a
  // concurrent change and a spurious failure just retries.
  bool try_acquire() {
    int in_use = in_use_.load();
    while (in_use < max_)
      if (in_use_.compare_exchange_weak(in_use, in_use + 1)) return true;
    return false;
  }
  // Refusing at zero keeps the count from going negative and lets the completion step log an
  // over-release.
  bool release() {
    int in_use = in_use_.load();
    while (in_use > 0)
      if (in_use_.compare_exchange_weak(in_use, in_use - 1)) return true;
    return false;
  }
  int in_use() const { return in_use_.load(); }

 private:
  const int max_;
  std::atomic<int> in_use_{0};
};

}  // namespace

// Shared state of the channel's queues, kept alive by the channel, the consumer thread and each
// completion step.
struct ChatChannel::Queues {
  struct Session {
    std::deque<std::shared_ptr<Context>> pending;
    // Shared so a completion step can still release its permit after the session entry has been
    // erased.
    std::shared_ptr<SessionPermits> permits;
  };
  using Order = std::list<std::pair<std::string, Session>>;

  // Borrowed, not owned: the pool given in the options or the shared channel pool.
  WorkerPool* pool = nullptr;
  // Even with no wake-up, the consumer rescans the sessions at least this often.
  std::chrono::milliseconds poll{200};

  Mutex mu;  // guards everything below
  CondVar cv;
  // The wait predicate, so a notify sent before the consumer starts waiting is not lost; set by
  // filing, completion steps and the consumer itself.
  bool wake GUARDED_BY(mu) = false;
  std::weak_ptr<Channel> owner GUARDED_BY(mu);
  // std::list iterators stay valid when other entries are erased, so index can map keys to list
  // nodes, and visits follow creation order.
  Order sessions GUARDED_BY(mu);  // in creation order
  std::unordered_map<std::string, Order::iterator> index GUARDED_BY(mu);
  // Handles of dispatched tasks per key, used by cancellation and pruned of finished ones when a
  // session goes idle.
  std::unordered_map<std::string, std::vector<TaskHandlePtr>> futures GUARDED_BY(mu);

  // The returned pointer is valid only while the lock is held and the entry is not erased.
  Session* find(const std::string& key) REQUIRES(mu) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second->second;
  }
  void erase(const std::string& key) REQUIRES(mu) {
    auto it = index.find(key);
    if (it == index.end()) return;
    sessions.erase(it->second);
    index.erase(it);
  }
  // wake is set under the lock and the notify follows its release, so the woken consumer finds the
  // flag set.
  void notify() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      wake = true;
    }
    cv.notify_all();
  }
};

ChatChannel::ChatChannel(ChatChannelOptions options)
    : Channel(options.bridge), options_(std::move(options)), queues_(std::make_shared<Queues>()) {
  queues_->pool = options_.pool ? options_.pool : &channel_worker_pool();
  queues_->poll = options_.poll_interval;
  start_consumer();
}

ChatChannel::~ChatChannel() { stop_consumer(); }

void ChatChannel::on_run() { start_consumer(); }

void ChatChannel::on_shutdown() { stop_consumer(); }

// A running consumer is left alone; one that was asked to stop is joined before a new thread
// starts. The thread captures the shared Queues, never this.
void ChatChannel::start_consumer() {
  std::lock_guard lock(consumer_mu_);
  if (consumer_.joinable() && !consumer_.get_stop_token().stop_requested()) return;
  if (consumer_.joinable()) consumer_.join();
  consumer_ =
      std::jthread([queues = queues_](std::stop_token stop) { consume(std::move(stop), queues); });
}

// The notify ends a pending wait so join does not stall until the poll interval runs out.
void ChatChannel::stop_consumer() {
  std::lock_guard lock(consumer_mu_);
  if (!consumer_.joinable()) return;
  consumer_.request_stop();
  queues_->cv.notify_all();
  consumer_.join();
}

// Only a channel owned by a shared_ptr can queue work; otherwise false is returned and the context
// is dropped. A new session reads concurrency_in_session (default 1) once, at creation, and front
// filing makes a context the next one dispatched.
bool ChatChannel::file_context(const std::string& key, std::shared_ptr<Context> context,
                               bool front) {
  std::weak_ptr<Channel> self = weak_from_this();
  if (self.expired()) {
    LOG_ERROR("[chat_channel] a channel must be owned by a std::shared_ptr to run turns");
    return false;
  }
  {
    MutexLock lock(queues_->mu);
    // The owner is replaced only once it has expired, so the first live owner stays.
    if (queues_->owner.expired()) queues_->owner = self;
    Queues::Session* session = queues_->find(key);
    if (!session) {
      int permits = static_cast<int>(conf().get_int("concurrency_in_session", 1));
      queues_->sessions.emplace_back(
          key, Queues::Session{{}, std::make_shared<SessionPermits>(permits)});
      queues_->index[key] = std::prev(queues_->sessions.end());
      session = &queues_->sessions.back().second;
    }
    if (front)
      session->pending.push_front(std::move(context));
    else
      session->pending.push_back(std::move(context));
    queues_->wake = true;
  }
  queues_->cv.notify_all();
  return true;
}

// Each pass snapshots the session keys under the lock, then visits each key with the lock
// released; a visit dispatches at most one context.
void ChatChannel::consume(std::stop_token stop, std::shared_ptr<Queues> queues) {
  while (!stop.stop_requested()) {
    std::vector<std::string> keys;
    {
      MutexLock lock(queues->mu);
      queues->cv.wait_for(lock, stop, queues->poll, [&] {
        queues->mu.assert_held();
        return queues->wake;
      });
      // Checked right after waking so a stop does not start another pass.
      if (stop.stop_requested()) break;
      queues->wake = false;
      keys.reserve(queues->sessions.size());
      for (const auto& [key, session] : queues->sessions) keys.push_back(key);
    }
    bool dispatched_any = false;
    for (const std::string& key : keys) {
      bool dispatched = false;
      // The consumer outlives any one visit's failure (an allocation failure included).
      try {
        auto visited = consume_session(*queues, queues, key, dispatched);
        if (!visited)
          LOG_ERROR("[chat_channel] consume session {} failed: {}", key, visited.error().message);
      } catch (const std::exception& e) {
        LOG_ERROR("[chat_channel] consume session {} failed: {}", key, e.what());
      } catch (...) {
        LOG_ERROR("[chat_channel] consume session {} failed: {}", key, "unknown failure");
      }
      dispatched_any = dispatched_any || dispatched;
    }
    // A session that just got a turn may have a second permit and more work: visit again at once.
    if (dispatched_any) {
      MutexLock lock(queues->mu);
      queues->wake = true;
    }
  }
}

// Under the lock a visit takes a permit, then dispatches the oldest pending context, retires an
// idle session, or gives the permit back; out is set only when a task was submitted.
Result<void> ChatChannel::consume_session(Queues& q, const std::shared_ptr<Queues>& shared,
                                          const std::string& key, bool& dispatched) {
  std::shared_ptr<Context> context;
  std::shared_ptr<SessionPermits> permits;
  std::weak_ptr<Channel> owner;
  {
    MutexLock lock(q.mu);
    Queues::Session* session = q.find(key);
    if (!session) return {};
    permits = session->permits;
    if (!permits->try_acquire()) return {};
    if (!session->pending.empty()) {
      context = std::move(session->pending.front());
      session->pending.pop_front();
      owner = q.owner;
    } else if (permits->in_use() == 1) {
      auto& handles = q.futures[key];
      std::erase_if(handles, [](const TaskHandlePtr& h) { return h->done(); });
      if (!handles.empty()) {
        LOG_WARNING("[chat_channel] session {} still has {} running task(s), keeping it queued",
                    key, handles.size());
        permits->release();
      } else {
        q.futures.erase(key);
        q.erase(key);  // the permit goes with the entry
      }
      return {};
    } else {
      permits->release();
      return {};
    }
  }

  // The task holds the channel only while running and fails as kCancelled if the channel is
  // already gone.
  TaskWork work = [owner, context]() -> Result<void> {
    std::shared_ptr<Channel> channel = owner.lock();
    if (!channel) return fail(ErrorCode::kCancelled, "the channel is gone");
    return static_cast<ChatChannel&>(*channel).handle(context);
  };
  // The completion runs callbacks only while the channel is alive; the channel pointer ends with
  // the inner block, before the permit is released and the consumer notified, and those two steps
  // run even if a callback threw.
  TaskCompletion completion = [shared, key, context, permits, owner](TaskOutcome outcome,
                                                                     const Error* error) {
    {
      std::shared_ptr<Channel> channel = owner.lock();
      auto* chat = static_cast<ChatChannel*>(channel.get());
      try {
        switch (outcome) {
          case TaskOutcome::kFailed:
            if (chat)
              chat->fail_callback(key, *error, *context);
            else
              LOG_ERROR("Worker return exception: {}", error->message);
            break;
          case TaskOutcome::kDone:
            if (chat) chat->success_callback(key, *context);
            break;
          case TaskOutcome::kCancelled:
            LOG_INFO("Worker cancelled, session_id = {}", key);
            break;
        }
        if (chat) {
          chat->close_accepted_run(*context, outcome == TaskOutcome::kDone     ? "done"
                                             : outcome == TaskOutcome::kFailed ? "failed"
                                                                               : "cancelled");
        }
      } catch (const std::exception& e) {
        LOG_ERROR("Worker raise exception: {}", e.what());
      } catch (...) {
        LOG_ERROR("Worker raise exception: unknown failure");
      }
    }
    if (!permits->release())
      LOG_ERROR("[chat_channel] session {} released more permits than it holds", key);
    shared->notify();
  };

  auto handle = q.pool->submit(std::move(work), std::move(completion));
  // On a failed submit the context goes back to the front of its session if the entry still
  // exists, and the permit is returned.
  if (!handle) {
    MutexLock lock(q.mu);
    if (Queues::Session* session = q.find(key)) session->pending.push_front(std::move(context));
    permits->release();
    return fail(handle.error());
  }
  dispatched = true;
  MutexLock lock(q.mu);
  // The handle is recorded under a second lock, so the task may already be finished; the idle
  // pruning drops such handles.
  q.futures[key].push_back(std::move(*handle));
  return {};
}

void ChatChannel::success_callback(const std::string& queue_key, Context& /*context*/) {
  LOG_DEBUG("Worker return success, session_id = {}", queue_key);
}

void ChatChannel::fail_callback(const std::string& queue_key, const Error& error,
                                Context& /*context*/) {
  LOG_ERROR("Worker return exception: {} (session {})", error.message, queue_key);
}

void ChatChannel::release_passive_claim(Context& /*context*/, const std::string& /*session_id*/) {}

// A scoped key comes from the agent bridge; if that or the bridge is unavailable, the bare session
// id is used and the failure logged.
std::string ChatChannel::queue_key(std::string_view session_id, std::string_view agent_id) const {
  auto agent_bridge = bridge().get_agent_bridge();
  Result<std::string> key = agent_bridge ? (*agent_bridge)->scoped_session_key(session_id, agent_id)
                                         : Result<std::string>(fail(agent_bridge.error()));
  if (key) return *key;
  LOG_WARNING("[chat_channel] Agent scope unavailable for {}, cancelling by bare id: {}",
              session_id, key.error().message);
  return std::string(session_id);
}

// Every queued context of the session whose message id matches is withdrawn and closed as
// cancelled outside the lock; contexts with no message or id stay. The result pairs that count
// with whether a running request was cancelled.
std::pair<int, bool> ChatChannel::cancel_message(const std::string& session_id,
                                                 const std::string& msg_id,
                                                 const std::string& agent_id) {
  const std::string key = queue_key(session_id, agent_id);
  int removed = 0;
  std::deque<std::shared_ptr<Context>> withdrawn;
  {
    MutexLock lock(queues_->mu);
    if (Queues::Session* session = queues_->find(key)) {
      std::deque<std::shared_ptr<Context>> kept;
      for (auto& context : session->pending) {
        const auto& msg = context->keys()->msg;
        if (msg && msg->msg_id && *msg->msg_id == msg_id) {
          ++removed;
          withdrawn.push_back(std::move(context));
        } else {
          kept.push_back(std::move(context));
        }
      }
      session->pending = std::move(kept);
    }
  }
  for (auto& context : withdrawn) close_accepted_run(*context, "cancelled");
  // The turn registers its request under the message id scoped like the queue key.
  std::string request_key = queue_key(msg_id, agent_id);
  bool active = get_cancel_registry().cancel_request(request_key);
  LOG_INFO("[chat_channel] message recall: session={}, message={}, queued={}, active={}",
           session_id, msg_id, removed, active ? "True" : "False");
  return {removed, active};
}

// An unknown session returns without cancelling anything. Pending contexts are dropped and closed,
// and recorded tasks cancelled, all outside the lock; the empty entry stays until a visit finds it
// idle.
void ChatChannel::cancel_session(const std::string& session_id, const std::string& agent_id) {
  const std::string key = queue_key(session_id, agent_id);
  std::vector<TaskHandlePtr> handles;
  std::deque<std::shared_ptr<Context>> dropped;
  {
    MutexLock lock(queues_->mu);
    Queues::Session* session = queues_->find(key);
    if (!session) return;
    if (auto it = queues_->futures.find(key); it != queues_->futures.end()) handles = it->second;
    if (!session->pending.empty())
      LOG_INFO("Cancel {} messages in session {}", session->pending.size(), session_id);
    dropped.swap(session->pending);
  }
  for (auto& context : dropped) close_accepted_run(*context, "cancelled");
  // Cancelling runs the completion step, which takes the queue lock: never under it.
  for (auto& h : handles) h->cancel();
}

// Every session's pending contexts are dropped and every recorded handle is cancelled, finished
// ones included.
void ChatChannel::cancel_all_session() {
  std::vector<TaskHandlePtr> handles;
  std::vector<std::shared_ptr<Context>> dropped;
  {
    MutexLock lock(queues_->mu);
    for (auto& [key, session] : queues_->sessions) {
      if (!session.pending.empty())
        LOG_INFO("Cancel {} messages in session {}", session.pending.size(), key);
      for (auto& context : session.pending) dropped.push_back(std::move(context));
      session.pending.clear();
    }
    for (auto& [key, list] : queues_->futures)
      handles.insert(handles.end(), list.begin(), list.end());
  }
  for (auto& context : dropped) close_accepted_run(*context, "cancelled");
  for (auto& h : handles) h->cancel();
}

// Does nothing when the agent bridge is unavailable.
void ChatChannel::close_accepted_run(Context& context, const std::string& status) {
  auto agent_bridge = bridge().get_agent_bridge();
  if (agent_bridge) (*agent_bridge)->close_accepted_run(context, status);
}

size_t ChatChannel::session_count_for_test() const {
  MutexLock lock(queues_->mu);
  return queues_->sessions.size();
}

size_t ChatChannel::queued_for_test(const std::string& queue_key) const {
  MutexLock lock(queues_->mu);
  Queues::Session* session = queues_->find(queue_key);
  // An unknown key counts as 0 queued contexts.
  return session ? session->pending.size() : 0;
}

}  // namespace kiv
