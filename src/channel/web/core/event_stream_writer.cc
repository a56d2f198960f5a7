/*
 * Serves adopted event streams from one thread. adopt() queues a socket, its stream and its finish
 * callback in the shared Hub and rings an eventfd. The Loop thread moves them into its own map,
 * registers each socket with epoll and subscribes to the stream, so that news pushes the stream's
 * id back into the Hub. Each pass sends what sockets take, pumps woken streams, then pumps idle
 * streams for keep-alives and ends stalled ones. A stream is asked for more only once `out` is
 * fully sent, and a registered stream leaves through end(), which deregisters it before calling
 * finish.
 */
#include "channel/web/core/event_stream_writer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/web/core/response_writer.h"
#include "common/log.h"

namespace kiv::web {

namespace {

// The epoll tag of the writer's own wake-up descriptors; streams count from 1.
constexpr uint64_t kStreamWriterWakeTag = 0;

// Adds one to the eventfd's counter, which keeps it readable for epoll until the loop reads it.
void ring_stream_writer(int fd) {
  uint64_t one = 1;
  // The descriptor only ever becomes readable; a failed write means it already is.
  [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof(one));
}

}  // namespace

// What the writer's thread shares with the other threads: streams to adopt and streams woken.
// Wake-up callbacks hold it weakly, so a late one finds nothing to do.
struct EventStreamWriter::Hub {
  // A stream handed over by adopt() that the loop thread has not registered yet.
  struct Adopted {
    int fd;
    EventStream events;
    Finish finish;
  };

  std::mutex mutex;
  bool open = true;
  std::vector<Adopted> adopted;
  std::vector<uint64_t> woken;
  int wake_fd = -1;  // readable while `adopted` or `woken` has entries, or on shutdown

  ~Hub() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Rings only when both lists were empty, since the descriptor stays readable until the loop
  // drains it. An id may be queued twice, or after its stream ended; pump skips both cases
  // harmlessly.
  void wake(uint64_t id) {
    bool ring = false;
    {
      std::lock_guard lock(mutex);
      // Once the loop has closed the hub, news is dropped.
      if (!open) return;
      ring = woken.empty() && adopted.empty();
      woken.push_back(id);
    }
    if (ring) ring_stream_writer(wake_fd);
  }
};

// The writer's thread and what only it touches.
struct EventStreamWriter::Loop {
  using Clock = std::chrono::steady_clock;

  struct Stream {
    int fd = -1;
    EventStream events;
    Finish finish;
    // Keeps the stream's wake-up callback registered; end() resets it.
    std::shared_ptr<void> subscription;
    std::string out;  // chunks not yet sent, from `sent` on
    size_t sent = 0;
    bool ending = false;       // the last chunk is in `out`
    bool watching_out = false;  // epoll waits for the socket to take more
    // When an idle stream is next pumped with `quiet` set, so it can send a keep-alive.
    Clock::time_point quiet_at;
    Clock::time_point stall_at;  // with bytes left: when the client must have taken some
  };

  const ServerState& state;
  std::shared_ptr<Hub> hub;
  int epoll_fd = -1;
  // Starts at 1 so no stream shares the wake-up tag 0.
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, Stream> streams;

  void run(const std::stop_token& stop);
  void take_adopted(std::vector<Hub::Adopted>& adopted);
  // Asks the stream for what is ready (unless bytes are still unsent) and sends what it can.
  void pump(uint64_t id, bool quiet);
  // Sends what the socket takes now; false when the stream was ended (finished).
  bool flush(uint64_t id, Stream& stream);
  void end(uint64_t id, bool clean);
  void end_all();
  void watch_out(uint64_t id, Stream& stream, bool on);
  std::chrono::milliseconds next_timeout(Clock::time_point now) const;
};

void EventStreamWriter::Loop::run(const std::stop_token& stop) {
  std::vector<epoll_event> events(256);
  std::vector<Hub::Adopted> adopted;
  std::vector<uint64_t> woken;
  // state.wake_fd is also in the epoll set, so a server stop ends a pending wait at once.
  while (!stop.stop_requested() && !state.stopping.load()) {
    const auto now = Clock::now();
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(next_timeout(now).count()));
    if (n < 0 && errno != EINTR) {
      LOG_ERROR("[WebChannel] Watching event streams failed: {}", std::strerror(errno));
      break;
    }
    if (stop.stop_requested() || state.stopping.load()) break;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      // Wake-up descriptors are drained after this loop, whichever of them fired.
      if (id == kStreamWriterWakeTag) continue;
      auto it = streams.find(id);
      // An event for a stream already ended in this pass is ignored.
      if (it == streams.end()) continue;
      if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
        end(id, false);
      } else if ((events[i].events & EPOLLOUT) != 0 && flush(id, it->second) &&
                 it->second.out.empty()) {
        pump(id, false);  // news that came while bytes were left
      }
    }
    {
      uint64_t count = 0;
      // Reads before taking the lists: a wake after this read rings again, because the lists it
      // sees are empty. Reading after the swap could swallow such a ring. The descriptor is
      // non-blocking, so an empty read fails harmlessly.
      [[maybe_unused]] ssize_t drained = ::read(hub->wake_fd, &count, sizeof(count));
      std::lock_guard lock(hub->mutex);
      adopted.swap(hub->adopted);
      woken.swap(hub->woken);
    }
    take_adopted(adopted);
    for (uint64_t id : woken) pump(id, false);
    woken.clear();
    const auto later = Clock::now();
    // Collected first, because end() and pump() change `streams` and would invalidate this
    // iteration.
    std::vector<std::pair<uint64_t, bool>> due;  // (stream, stalled)
    for (const auto& [id, stream] : streams) {
      if (!stream.out.empty()) {
        // Bytes are still unsent and the client took none before the stall deadline.
        if (later >= stream.stall_at) due.emplace_back(id, true);
      } else if (later >= stream.quiet_at) {
        due.emplace_back(id, false);
      }
    }
    for (const auto& [id, stalled] : due) {
      if (stalled) {
        end(id, false);
      } else {
        pump(id, true);
      }
    }
  }
  {
    // After this, adopt() finishes new streams on its caller and wake() does nothing.
    std::lock_guard lock(hub->mutex);
    hub->open = false;
    adopted.swap(hub->adopted);
  }
  // Streams queued but never registered end unclean.
  for (auto& entry : adopted) entry.finish(false);
  end_all();
}

void EventStreamWriter::Loop::take_adopted(std::vector<Hub::Adopted>& adopted) {
  for (auto& entry : adopted) {
    const uint64_t id = next_id++;
    epoll_event event{};
    // epoll reports EPOLLERR and EPOLLHUP even with an empty mask.
    event.events = 0;  // errors and hang-ups only, until bytes wait to go out
    event.data.u64 = id;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, entry.fd, &event) != 0) {
      entry.finish(false);
      continue;
    }
    // The entry exists before watch() runs, so end(id) in the catch below finds it and calls
    // finish.
    Stream& stream = streams[id];
    stream.fd = entry.fd;
    stream.events = std::move(entry.events);
    stream.finish = std::move(entry.finish);
    try {
      stream.subscription =
          stream.events.watch([hub = std::weak_ptr<Hub>(hub), id] {
            if (auto live = hub.lock()) live->wake(id);
          });
    } catch (const std::exception& e) {
      LOG_ERROR("[WebChannel] Streamed response failed: {}", e.what());
      end(id, false);
      continue;
    }
    // Sends whatever the stream has ready right away.
    pump(id, false);
  }
  adopted.clear();
}

void EventStreamWriter::Loop::pump(uint64_t id, bool quiet) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  Stream& stream = it->second;
  if (!stream.out.empty() || stream.ending) return;  // the client has not taken the last yet
  bool failed = false;
  bool more = false;
  try {
    more = stream.events.pump(
        [&](const char* data, size_t size) -> bool {
          // Once failed or stopping, the sink refuses every further chunk.
          if (failed || state.stopping.load()) {
            failed = true;
            return false;
          }
          if (size > 0) stream.out += chunk_frame(data, size);
          return true;
        },
        quiet);
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] Streamed response failed: {}", e.what());
    failed = true;
  } catch (...) {
    LOG_ERROR("[WebChannel] Streamed response failed");
    failed = true;
  }
  if (failed) return end(id, false);
  // Restarts after every pump, so a stream that just sent news is next pumped quietly one interval
  // later.
  stream.quiet_at = Clock::now() + stream.events.quiet_interval;
  // The stream has nothing more: its last chunk is queued and `ending` stops further pumps.
  if (!more) {
    stream.out.append(kLastChunk);
    stream.ending = true;
  }
  // The stall clock starts when bytes are queued.
  if (!stream.out.empty()) stream.stall_at = Clock::now() + state.options.socket_timeout;
  flush(id, stream);
}

bool EventStreamWriter::Loop::flush(uint64_t id, Stream& stream) {
  bool progress = false;
  while (stream.sent < stream.out.size()) {
    const ssize_t n = ::send(stream.fd, stream.out.data() + stream.sent,
                             stream.out.size() - stream.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      stream.sent += static_cast<size_t>(n);
      progress = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full; the rest waits for EPOLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Any other result (a hard error, or zero bytes taken) ends the stream unclean.
    end(id, false);
    return false;
  }
  if (stream.sent < stream.out.size()) {
    // Any progress pushes the stall deadline back. With a 30 s socket_timeout, a client taking a
    // few bytes every 20 s is kept, while one taking nothing for 30 s is ended.
    if (progress) stream.stall_at = Clock::now() + state.options.socket_timeout;
    watch_out(id, stream, true);
    return true;
  }
  stream.out.clear();
  stream.sent = 0;
  watch_out(id, stream, false);
  // Everything, including the last chunk, went out, so the stream ends clean.
  if (stream.ending) {
    end(id, true);
    return false;
  }
  return true;
}

void EventStreamWriter::Loop::watch_out(uint64_t id, Stream& stream, bool on) {
  // Skips an epoll_ctl call when the mask already matches.
  if (stream.watching_out == on) return;
  epoll_event event{};
  event.events = on ? static_cast<uint32_t>(EPOLLOUT) : 0U;
  event.data.u64 = id;
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, stream.fd, &event);
  stream.watching_out = on;
}

void EventStreamWriter::Loop::end(uint64_t id, bool clean) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  // Moved out and erased before finish runs, so any re-entry finds no stream. The socket leaves
  // epoll before finish hands it back, since the caller may close or reuse it.
  Stream stream = std::move(it->second);
  streams.erase(it);
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, stream.fd, nullptr);
  stream.subscription.reset();
  stream.finish(clean);
}

void EventStreamWriter::Loop::end_all() {
  // Ids are copied first because end() erases from the map.
  std::vector<uint64_t> ids;
  ids.reserve(streams.size());
  for (const auto& [id, stream] : streams) ids.push_back(id);
  for (uint64_t id : ids) end(id, false);
}

std::chrono::milliseconds EventStreamWriter::Loop::next_timeout(Clock::time_point now) const {
  // Waits at most one second. A quiet_at 250 ms away gives 250; a past deadline gives 0; 0.4 ms
  // left rounds up to 1 rather than 0.
  auto next = now + std::chrono::seconds(1);
  for (const auto& [id, stream] : streams) {
    next = std::min(next, stream.out.empty() ? stream.quiet_at : stream.stall_at);
  }
  if (next <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

EventStreamWriter::EventStreamWriter(const ServerState& state) : hub_(std::make_shared<Hub>()) {
  // Non-blocking, so draining it never blocks the loop.
  hub_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (hub_->wake_fd < 0 || epoll_fd < 0) {
    LOG_ERROR("[WebChannel] Cannot watch event streams: {}", std::strerror(errno));
    if (epoll_fd >= 0) ::close(epoll_fd);
    // With the hub closed, adopt() finishes every stream at once. No thread starts, so shutdown()
    // returns immediately.
    hub_->open = false;
    return;
  }
  // Both wake-up descriptors share tag 0 and are only drained, never dispatched.
  for (int fd : {hub_->wake_fd, state.wake_fd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStreamWriterWakeTag;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }
  // The thread owns the Loop and closes its epoll descriptor after run() returns.
  thread_ = std::jthread([loop = Loop{state, hub_, epoll_fd, 1, {}}](std::stop_token stop) mutable {
    loop.run(stop);
    ::close(loop.epoll_fd);
  });
}

EventStreamWriter::~EventStreamWriter() { shutdown(); }

void EventStreamWriter::adopt(int fd, EventStream events, Finish finish) {
  bool ring = false;
  {
    std::lock_guard lock(hub_->mutex);
    if (hub_->open) {
      ring = hub_->woken.empty() && hub_->adopted.empty();
      hub_->adopted.push_back(Hub::Adopted{fd, std::move(events), std::move(finish)});
      // Clearing finish marks the stream as queued; a finish still set after the lock means the
      // hub was closed.
      finish = nullptr;
    }
  }
  // Runs outside the lock, on the caller's thread.
  if (finish) return finish(false);
  if (ring) ring_stream_writer(hub_->wake_fd);
}

void EventStreamWriter::shutdown() {
  // A second call, or one after a failed start, finds no joinable thread and returns.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // The ring makes epoll_wait return, and the loop then sees the stop request.
  ring_stream_writer(hub_->wake_fd);
  thread_.join();
}

}  // namespace kiv::web
