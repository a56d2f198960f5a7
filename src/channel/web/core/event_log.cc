/*
 * Implements the per-request event log and the registry that owns the logs. A publish stamps
 * `seq`, packs the type and compact JSON into one string buffer indexed by `events_`, and trims
 * the oldest events under the caps. A read finds its events from the cursor by index arithmetic
 * and may wait on a lazily made condition variable until `version_` moves. Wake-ups and watcher
 * calls always happen outside the log's lock. The registry maps ids to shared logs, and its
 * janitor thread calls reap, which forces overdue `stream_end` events and then drops expired logs,
 * calling on_drop outside every lock.
 */
#include "channel/web/core/event_log.h"

#include <pthread.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/log.h"

namespace kiv::web {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kDone = "done";
constexpr std::string_view kStreamEnd = "stream_end";

std::string encode_compact(const OJson& value) {
  // Model output may carry invalid UTF-8; replacing it keeps the stream alive.
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace

// An expired cursor reports the oldest kept seq and an ahead cursor the newest; for example,
// cursor 3 with kept seqs 10..20 gives first_available_seq 10.
std::string encode_resync(const SseResync& resync) {
  OJson out;
  out["type"] = "resync_required";
  if (resync.reason == SseResync::Reason::kCursorExpired) {
    out["reason"] = "event_cursor_expired";
    out["after_seq"] = resync.after_seq;
    out["first_available_seq"] = resync.available_seq;
  } else {
    out["reason"] = "event_cursor_ahead";
    out["after_seq"] = resync.after_seq;
    out["latest_available_seq"] = resync.available_seq;
  }
  return encode_compact(out);
}

// ---------------------------------------------------------------------------------------------
// SseEventLog

SseEventLog::SseEventLog(std::string request_id, const Clock& clock)
    : request_id_(std::move(request_id)), clock_(clock), last_active_(clock.now()) {}

// The wake-up waits until the lock is released, because announce_change takes the lock itself and
// the watchers it calls run outside it.
std::optional<uint64_t> SseEventLog::publish(const OJson& event) {
  std::optional<uint64_t> seq;
  {
    std::lock_guard lock(mu_);
    seq = publish_locked(event);
  }
  if (seq) announce_change();
  return seq;
}

void SseEventLog::announce_change() {
  std::condition_variable_any* changed = nullptr;
  // Watchers are copied as shared pointers under the lock, so a remove_watcher during the calls
  // cannot destroy a function that is still running.
  std::vector<std::shared_ptr<const std::function<void()>>> watchers;
  {
    std::lock_guard lock(mu_);
    changed = changed_.get();  // once made, it lives as long as the log
    watchers.reserve(watchers_.size());
    for (const auto& [id, wake] : watchers_) watchers.push_back(wake);
  }
  if (changed) changed->notify_all();
  for (const auto& wake : watchers) (*wake)();
}

void SseEventLog::drop_oldest_locked() {
  // The caller keeps at least one event, so events_[dropped_] after the increment is a live slot.
  // For example, with 10 slots and 4 already dropped, a fifth drop gives 5*2 >= 10 and the five
  // dead slots are erased at once.
  total_bytes_ -= events_[dropped_++].json_size;
  // Erasing once the dropped events outnumber or outweigh the kept ones keeps a drop at amortised
  // constant cost and the dead bytes below the kept ones.
  if (dropped_ * 2 >= events_.size() || events_[dropped_].offset > total_bytes_) {
    discard_dropped_locked();
  }
}

void SseEventLog::discard_dropped_locked() {
  if (dropped_ == 0) return;
  // With nothing kept the whole buffer goes; otherwise the cut is the first kept event's offset,
  // and every kept offset is shifted down by it.
  const size_t cut = dropped_ < events_.size() ? events_[dropped_].offset : packed_.size();
  packed_.erase(0, cut);
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(dropped_));
  for (PackedEvent& event : events_) event.offset -= cut;
  dropped_ = 0;
}

void SseEventLog::compact_locked() {
  discard_dropped_locked();
  events_.shrink_to_fit();
  packed_.shrink_to_fit();
}

uint64_t SseEventLog::add_watcher(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Ids count up from 1 and are not reused after a removal.
  const uint64_t id = next_watcher_++;
  watchers_.emplace(id, std::make_shared<const std::function<void()>>(std::move(wake)));
  return id;
}

void SseEventLog::remove_watcher(uint64_t id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

std::optional<uint64_t> SseEventLog::publish_locked(const OJson& event) {
  // The type is read before the refusals so that their warning can name it; a non-object leaves it
  // empty.
  std::string type;
  if (event.is_object()) {
    auto it = event.find("type");
    if (it != event.end() && it->is_string()) type = it->get<std::string>();
  }
  if (closed_ || stream_complete_) {
    LOG_WARNING("[WebChannel] dropped SSE event for {} stream {}: type={}",
                closed_ ? "closed" : "complete", request_id_, type);
    return std::nullopt;
  }
  if (!event.is_object()) {
    LOG_WARNING("[WebChannel] dropped SSE event for {}: not a JSON object", request_id_);
    return std::nullopt;
  }

  // The seq is taken only after both refusals, so a refused event leaves no gap in the numbering.
  const uint64_t seq = next_seq_++;
  OJson copy = event;
  copy["seq"] = seq;
  const std::string json = encode_compact(copy);
  total_bytes_ += json.size();
  // Type and JSON sit back to back: type "done" with 30 bytes of JSON at offset 100 fills
  // 100..133, with the type at 100..103 and the JSON at 104..133.
  events_.push_back(PackedEvent{packed_.size(), type.size(), json.size()});
  packed_ += type;
  packed_ += json;
  last_active_ = clock_.now();

  // The kept-count guard keeps the event just published even when it alone exceeds the byte cap.
  while (kept_count_locked() > 1 &&
         (kept_count_locked() > SSE_REPLAY_MAX_EVENTS || total_bytes_ > SSE_REPLAY_MAX_BYTES)) {
    drop_oldest_locked();
  }

  if (type == kDone) {
    main_done_ = true;
    // Only the first done sets the time, so a later done does not postpone the forced stream_end.
    if (!main_done_at_) main_done_at_ = last_active_;
  } else if (type == kStreamEnd) {
    stream_complete_ = true;
    completed_at_ = last_active_;
    compact_locked();  // kept for replay only from now on
  }
  // Every accepted publish moves the version, which is what a waiting reader's predicate checks.
  ++version_;
  return seq;
}

bool SseEventLog::stream_end_overdue_locked(Clock::TimePoint now) const {
  return main_done_ && !stream_complete_ && !closed_ && main_done_at_ &&
         now - *main_done_at_ >= std::chrono::seconds(SSE_POST_DONE_TAIL_SECONDS);
}

void SseEventLog::collect_locked(uint64_t after_seq, SseReadResult& out) const {
  out.resync.reset();
  out.events.clear();
  out.complete = stream_complete_;
  out.closed = closed_;
  const size_t kept = kept_count_locked();
  if (kept == 0) return;
  // Kept seqs run first..latest: next_seq_ 21 with 11 kept gives 10..20, so cursor 9 reads from
  // 10, cursor 8 or lower has expired and cursor 21 or higher is ahead.
  const uint64_t latest = next_seq_ - 1;
  const uint64_t first = next_seq_ - kept;
  if (after_seq < first - 1) {  // first >= 1
    out.resync = SseResync{SseResync::Reason::kCursorExpired, after_seq, first};
    return;
  }
  if (after_seq > latest) {
    out.resync = SseResync{SseResync::Reason::kCursorAhead, after_seq, latest};
    return;
  }
  // Kept seqs are consecutive, so the first pending event sits at a known offset.
  for (uint64_t seq = after_seq + 1; seq <= latest; ++seq) {
    // For example, seq 12 with first 10 and dropped_ 3 reads events_[5].
    const PackedEvent& event = events_[dropped_ + (seq - first)];
    out.events.push_back(SseEvent{seq, packed_.substr(event.offset, event.type_size),
                                  packed_.substr(event.offset + event.type_size, event.json_size)});
  }
}

// An overdue stream_end is published under the same lock as the read, so this reader sees it;
// other readers are woken only after the lock is released.
SseReadResult SseEventLog::read_from(uint64_t after_seq, std::chrono::milliseconds wait,
                                     std::stop_token stop) {
  SseReadResult out;
  bool published = false;
  {
    std::unique_lock lock(mu_);
    const auto now = clock_.now();
    // The visit counts as activity, so a log that a reader keeps watching is not reaped as idle.
    last_active_ = now;
    if (stream_end_overdue_locked(now)) {
      published = publish_locked(OJson{{"type", std::string(kStreamEnd)}}).has_value();
    }
    collect_locked(after_seq, out);
    const bool idle = !out.resync && out.events.empty() && !out.complete && !out.closed;
    // With anything to report, a zero wait or a pending stop, the read returns at once and no
    // condition variable is made.
    if (idle && wait > std::chrono::milliseconds::zero() && !stop.stop_requested()) {
      const uint64_t seen = version_;
      if (!changed_) changed_ = std::make_unique<std::condition_variable_any>();
      ++waiting_;
      // The wait ends on a version change, on stop or on time-out, and the predicate ignores
      // spurious wake-ups; the log is then collected again whatever ended the wait.
      changed_->wait_for(lock, stop, wait, [&] { return version_ != seen; });
      --waiting_;
      last_active_ = clock_.now();
      collect_locked(after_seq, out);
    }
  }
  if (published) announce_change();
  return out;
}

void SseEventLog::close() {
  {
    std::lock_guard lock(mu_);
    // Only the first close moves the version and wakes anyone; later calls return here.
    if (closed_) return;
    closed_ = true;
    ++version_;
  }
  announce_change();
}

bool SseEventLog::mark_stored_point(int64_t stored_number, bool advance_only) {
  std::lock_guard lock(mu_);
  // A step that was not stored must not be skipped over: keep the earlier point then.
  if (advance_only && stored_seq_ && stored_number <= *stored_seq_) return false;
  stored_seq_ = stored_number;
  // This is 0 when nothing has been published yet.
  stored_event_seq_ = next_seq_ - 1;
  return true;
}

SseLogStatus SseEventLog::status() const {
  std::lock_guard lock(mu_);
  SseLogStatus s;
  s.next_seq = next_seq_;
  s.event_count = kept_count_locked();
  s.total_bytes = total_bytes_;
  s.main_done = main_done_;
  s.stream_complete = stream_complete_;
  s.closed = closed_;
  s.stored_seq = stored_seq_;
  s.stored_event_seq = stored_event_seq_;
  s.last_active = last_active_;
  s.main_done_at = main_done_at_;
  s.completed_at = completed_at_;
  return s;
}

size_t SseEventLog::waiting_readers_for_test() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// ---------------------------------------------------------------------------------------------
// SseEventLogs

SseEventLogs::SseEventLogs(const Clock& clock, OnDrop on_drop)
    : clock_(clock), on_drop_(std::move(on_drop)) {}

SseEventLogs::~SseEventLogs() {
  // The janitor is stopped before the logs are closed, so no reap runs while the registry is torn
  // down.
  if (janitor_.joinable()) {
    janitor_.request_stop();
    janitor_.join();
  }
  // Readers may still hold a log; closing ends their waits instead of leaving them to time out.
  for (const auto& log : snapshot()) log->close();
}

std::shared_ptr<SseEventLog> SseEventLogs::open(const std::string& request_id) {
  auto log = std::make_shared<SseEventLog>(request_id, clock_);
  std::shared_ptr<SseEventLog> replaced;
  {
    std::lock_guard lock(mu_);
    if (auto it = logs_.find(request_id); it != logs_.end()) {
      // Its key is a view of the replaced log's id: the entry is made again for the new log.
      replaced = std::move(it->second);
      logs_.erase(it);
    }
    logs_.emplace(log->request_id(), log);
  }
  // The replaced log is closed after the registry lock is released, keeping the rule that the
  // map's lock is never held while a log's lock is taken.
  if (replaced) replaced->close();
  return log;
}

std::shared_ptr<SseEventLog> SseEventLogs::get(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  auto it = logs_.find(request_id);
  return it == logs_.end() ? nullptr : it->second;
}

std::optional<uint64_t> SseEventLogs::publish(std::string_view request_id, const OJson& event) {
  // get() releases the registry lock before the log's publish takes its own.
  auto log = get(request_id);
  if (!log) {
    std::string type;
    if (event.is_object()) {
      auto it = event.find("type");
      if (it != event.end() && it->is_string()) type = it->get<std::string>();
    }
    LOG_WARNING("[WebChannel] dropped SSE event for unknown request {}: type={}", request_id, type);
    return std::nullopt;
  }
  return log->publish(event);
}

bool SseEventLogs::drop(std::string_view request_id) {
  std::shared_ptr<SseEventLog> log;
  {
    std::lock_guard lock(mu_);
    auto it = logs_.find(request_id);
    if (it == logs_.end()) return false;
    log = std::move(it->second);
    logs_.erase(it);
  }
  log->close();
  // on_drop_ runs after the close and outside both locks.
  if (on_drop_) on_drop_(log->request_id());
  return true;
}

size_t SseEventLogs::size() const {
  std::lock_guard lock(mu_);
  return logs_.size();
}

std::vector<std::shared_ptr<SseEventLog>> SseEventLogs::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<SseEventLog>> out;
  out.reserve(logs_.size());
  for (const auto& [id, log] : logs_) out.push_back(log);
  return out;
}

bool SseEventLogs::remove_if_current(const std::shared_ptr<SseEventLog>& log) {
  std::lock_guard lock(mu_);
  auto it = logs_.find(log->request_id());
  // Comparing the pointer keeps reap from removing a newer log that open() entered under the same
  // id after the snapshot was taken.
  if (it == logs_.end() || it->second != log) return false;
  logs_.erase(it);
  return true;
}

size_t SseEventLogs::reap(Clock::TimePoint now) {
  for (const auto& log : snapshot()) {
    bool overdue;
    {
      // The log's lock is held only to read its state; the publish below takes the lock again
      // itself.
      std::lock_guard lock(log->mu_);
      overdue = log->stream_end_overdue_locked(now);
    }
    if (overdue) log->publish(OJson{{"type", std::string(kStreamEnd)}});
  }

  size_t dropped = 0;
  for (const auto& log : snapshot()) {
    bool expired;
    {
      std::lock_guard lock(log->mu_);
      // A closed log is dropped at any age, a complete log counts from its stream_end, and any
      // other log counts from its last publish or reader visit.
      if (log->closed_) {
        expired = true;
      } else if (log->stream_complete_ && log->completed_at_) {
        expired = now - *log->completed_at_ >= std::chrono::seconds(SSE_COMPLETED_TTL_SECONDS);
      } else {
        expired = now - log->last_active_ >= std::chrono::seconds(SSE_IDLE_TIMEOUT_SECONDS);
      }
    }
    if (!expired || !remove_if_current(log)) continue;
    log->close();
    if (on_drop_) on_drop_(log->request_id());
    ++dropped;
  }
  return dropped;
}

void SseEventLogs::start_janitor(std::chrono::milliseconds interval) {
  // call_once makes repeated starts harmless; the jthread's stop token is what the destructor
  // requests.
  std::call_once(janitor_once_, [&] {
    janitor_ =
        std::jthread([this, interval](std::stop_token stop) { janitor_loop(stop, interval); });
  });
}

void SseEventLogs::janitor_loop(std::stop_token stop, std::chrono::milliseconds interval) {
  pthread_setname_np(pthread_self(), "sse-janitor");
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(janitor_mu_);
      // The predicate is always false, so only the interval or a stop request ends the wait.
      janitor_cv_.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // A failed pass is logged and the loop goes on, so one exception does not end the janitor
    // thread.
    try {
      const size_t n = reap(clock_.now());
      if (n > 0) LOG_INFO("[WebChannel] SSE janitor reclaimed {} idle stream(s)", n);
    } catch (const std::exception& e) {
      LOG_WARNING("[WebChannel] SSE janitor error: {}", e.what());
    } catch (...) {
      LOG_WARNING("[WebChannel] SSE janitor error: {}", "unknown error");
    }
  }
}

}  // namespace kiv::web
