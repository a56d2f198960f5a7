// The console's per-request replayable event log.
//
// A streamed chat request publishes its progress into one `SseEventLog`; browsers read it from any
// position (their last seen sequence number), so a page that reconnects or reloads picks the stream
// up where it left off. A log is bounded: it keeps at most SSE_REPLAY_MAX_EVENTS events and about
// SSE_REPLAY_MAX_BYTES of encoded JSON, dropping the oldest first; a reader whose cursor falls
// behind the kept window is told to resynchronise instead.
//
// Life of a log: open → done (a `done` event; more may follow) → complete (a `stream_end` event;
// nothing more is accepted) → closed (dropped from the registry; readers are woken and end).
// `SseEventLogs::reap` finishes every path: a done log gets a forced `stream_end` after
// SSE_POST_DONE_TAIL_SECONDS, a complete log is dropped SSE_COMPLETED_TTL_SECONDS after its
// `stream_end`, any other log after SSE_IDLE_TIMEOUT_SECONDS without a publish or a reader visit,
// and a log closed behind the registry's back at the next reap.
//
// Times come from the monotonic side of the injected clock; waits for new events use real time and
// are always bounded by the caller's time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace kiv::web {

inline constexpr size_t SSE_REPLAY_MAX_EVENTS = 5000;
inline constexpr size_t SSE_REPLAY_MAX_BYTES = 4194304;  // 4 MiB of encoded JSON
inline constexpr int SSE_POST_DONE_TAIL_SECONDS = 60;
inline constexpr int SSE_COMPLETED_TTL_SECONDS = 60;
inline constexpr int SSE_IDLE_TIMEOUT_SECONDS = 1800;

// One kept event: its sequence number, its `type` and its compact JSON (with `seq` added, non-ASCII
// written as UTF-8). The caps count `json.size()`.
struct SseEvent {
  uint64_t seq = 0;
  std::string type;
  std::string json;
};

// The cursor no longer fits the kept window.
struct SseResync {
  enum class Reason {
    kCursorExpired,  // events after the cursor were dropped by the caps
    kCursorAhead,    // the cursor is beyond the newest event
  };
  Reason reason = Reason::kCursorExpired;
  uint64_t after_seq = 0;      // the reader's cursor
  uint64_t available_seq = 0;  // oldest kept seq (expired) or newest seq (ahead)
};

// The `resync_required` object for the stream's resynchronise frame: `type`, `reason`
// ("event_cursor_expired" / "event_cursor_ahead"), `after_seq` and `first_available_seq` or
// `latest_available_seq`, as compact JSON.
std::string encode_resync(const SseResync& resync);

// What one read found. Exactly one of: a resync, some events, or nothing (time-out, stop, or the
// log is complete/closed with nothing left after the cursor).
struct SseReadResult {
  std::optional<SseResync> resync;
  std::vector<SseEvent> events;  // seq above the cursor, oldest first
  bool complete = false;         // a `stream_end` was published (it may be among `events`)
  bool closed = false;           // the log was dropped; nothing more will come
};

// State of a log at one moment, for bookkeeping and resume decisions.
struct SseLogStatus {
  uint64_t next_seq = 1;
  size_t event_count = 0;
  size_t total_bytes = 0;
  bool main_done = false;
  bool stream_complete = false;
  bool closed = false;
  std::optional<int64_t> stored_seq;
  uint64_t stored_event_seq = 0;
  Clock::TimePoint last_active{};
  std::optional<Clock::TimePoint> main_done_at;
  std::optional<Clock::TimePoint> completed_at;
};

// The event log of one request. Safe for concurrent use by any number of publishers and readers:
// one mutex guards the record and is never held across anything but the record; every change
// wakes all waiting readers. Usually owned by `SseEventLogs` and shared with its readers.
class SseEventLog {
 public:
  // `clock` is borrowed and must outlive the log.
  SseEventLog(std::string request_id, const Clock& clock);
  SseEventLog(const SseEventLog&) = delete;
  SseEventLog& operator=(const SseEventLog&) = delete;

  const std::string& request_id() const { return request_id_; }

  // Appends a copy of `event` (a JSON object; its `type` gives `done` and `stream_end` their
  // meaning) with `seq` set to the next sequence number (1, 2, ... in publish order), then drops
  // the oldest events while the caps are exceeded (the newest always stays). Returns the seq, or
  // nothing when the log is closed or complete or `event` is not an object (logged as a warning;
  // not an error for the caller).
  std::optional<uint64_t> publish(const nlohmann::ordered_json& event);

  // Reads the kept events after `after_seq`. When there is nothing to return and the log is
  // neither complete nor closed, waits up to `wait` for a change (woken by publish, close, or
  // `stop`), then looks once more. A visit counts as activity (keeps the log from idling out). A
  // done log whose `stream_end` is overdue gets it here first. A cursor below the oldest kept
  // event minus one, or above the newest event, yields a resync (an empty log never does).
  SseReadResult read_from(uint64_t after_seq, std::chrono::milliseconds wait,
                          std::stop_token stop = {});

  // Marks the log dropped and wakes every reader; later publishes are refused. Idempotent.
  void close();

  // Records the stored point: `stored_seq` = `stored_number` and `stored_event_seq` = the last
  // published seq. With `advance_only`, an existing point is kept unless the number grew. Returns
  // whether the point was recorded.
  bool mark_stored_point(int64_t stored_number, bool advance_only);

  SseLogStatus status() const;

  // Has `wake` called after every change that wakes readers (a publish, the close), outside the
  // log's lock, until remove_watcher(id) with the id this answers; a call already under way may
  // still finish after the removal.
  uint64_t add_watcher(std::function<void()> wake);
  void remove_watcher(uint64_t id);

  // Readers currently blocked in `read_from`, so tests can publish once a reader is known to wait.
  size_t waiting_readers_for_test() const;

 private:
  friend class SseEventLogs;

  std::optional<uint64_t> publish_locked(const nlohmann::ordered_json& event);
  bool stream_end_overdue_locked(Clock::TimePoint now) const;
  void collect_locked(uint64_t after_seq, SseReadResult& out) const;
  // Wakes the blocked readers and calls the watchers. Call without the lock.
  void announce_change();

  const std::string request_id_;
  const Clock& clock_;

  // Where one event sits in `packed_`: its `type`, then its JSON, back to back.
  struct PackedEvent {
    size_t offset = 0;
    size_t type_size = 0;
    size_t json_size = 0;
  };

  size_t kept_count_locked() const { return events_.size() - dropped_; }
  // Drops the oldest kept event; its slot and bytes are reclaimed later, a batch at a time.
  void drop_oldest_locked();
  // Removes the dropped events' slots and bytes.
  void discard_dropped_locked();
  // Also gives back the spare capacity (a complete log takes no more events).
  void compact_locked();

  mutable std::mutex mu_;
  // Made by the first reader that has to wait (most readers only poll), then kept for the log's
  // life; announce_change reads it under the lock.
  std::unique_ptr<std::condition_variable_any> changed_;
  // The events, oldest first, as slots into one buffer (a log keeps two allocations, not a few
  // per event). The first `dropped_` slots are events dropped by the caps whose slots and bytes are
  // not yet erased; the kept events are events_[dropped_..], with consecutive seqs ending at
  // next_seq_ - 1.
  std::vector<PackedEvent> events_;
  std::string packed_;
  size_t dropped_ = 0;
  uint64_t next_seq_ = 1;
  size_t total_bytes_ = 0;
  Clock::TimePoint last_active_;
  bool main_done_ = false;
  std::optional<Clock::TimePoint> main_done_at_;
  bool stream_complete_ = false;
  std::optional<Clock::TimePoint> completed_at_;
  bool closed_ = false;
  std::optional<int64_t> stored_seq_;
  uint64_t stored_event_seq_ = 0;
  uint64_t version_ = 0;  // bumped by every change; readers wait for it to move
  size_t waiting_ = 0;
  std::map<uint64_t, std::shared_ptr<const std::function<void()>>> watchers_;
  uint64_t next_watcher_ = 1;
};

// The registry of event logs: request id → log. Safe for concurrent use; its mutex guards only the
// map and is always released before a log's own lock is taken (never the other way round).
class SseEventLogs {
 public:
  // Called with the request id after its log left the registry (explicit `drop` or `reap`), outside
  // every lock, so the owner can forget the request's other bookkeeping. May be empty.
  using OnDrop = std::function<void(const std::string& request_id)>;

  static constexpr std::chrono::seconds kDefaultSweepInterval{5};

  // `clock` is borrowed and must outlive the registry.
  explicit SseEventLogs(const Clock& clock = system_clock(), OnDrop on_drop = {});
  // Stops and joins the janitor; closes every log still held so that readers end.
  ~SseEventLogs();
  SseEventLogs(const SseEventLogs&) = delete;
  SseEventLogs& operator=(const SseEventLogs&) = delete;

  // Enters a new log for `request_id`; a log already under that id is closed and replaced.
  std::shared_ptr<SseEventLog> open(const std::string& request_id);
  // The log of `request_id`, or null.
  std::shared_ptr<SseEventLog> get(std::string_view request_id) const;
  // Publishes into the request's log; nothing (and a warning) when there is no log or it refuses.
  std::optional<uint64_t> publish(std::string_view request_id, const nlohmann::ordered_json& event);
  // Removes the request's log and closes it (waking its readers). False when there was none.
  bool drop(std::string_view request_id);
  size_t size() const;

  // One janitor pass at `now`: forces `stream_end` into done logs past their tail, then drops
  // complete logs past their TTL, idle logs past the idle time-out, and logs already closed.
  // Returns the number dropped. A log completed by this pass is dropped by a later one.
  size_t reap(Clock::TimePoint now);

  // Starts the janitor thread (at most once; later calls do nothing): it reaps at the clock's
  // now every `interval` until the registry is destroyed.
  void start_janitor(std::chrono::milliseconds interval = kDefaultSweepInterval);

 private:
  std::vector<std::shared_ptr<SseEventLog>> snapshot() const;
  // Removes `log` if it is still the one entered under its id.
  bool remove_if_current(const std::shared_ptr<SseEventLog>& log);
  void janitor_loop(std::stop_token stop, std::chrono::milliseconds interval);

  const Clock& clock_;
  const OnDrop on_drop_;
  mutable std::mutex mu_;
  // Keyed by a view of each log's own request id (the log lives as long as its entry).
  std::map<std::string_view, std::shared_ptr<SseEventLog>, std::less<>> logs_;
  std::once_flag janitor_once_;
  std::mutex janitor_mu_;
  std::condition_variable_any janitor_cv_;
  std::jthread janitor_;  // last: stopped and joined before the members it uses go away
};

}  // namespace kiv::web
