// The console server's writer of event streams. Private to the server's own files.
//
// A request answered with an event stream (HttpResponse::events) over plain HTTP is handed here
// once its head is written, so that an open stream costs memory, not a worker thread: one thread
// watches every handed-over socket, asks a stream for what is ready when the stream was woken (or
// once per quiet interval, for its keep-alives), and sends it chunked without waiting.
//
// A stream's unsent bytes are bounded: while any are left, the stream is not asked for more (as a
// worker would be held in its write), and a client that takes none of them for the server's socket
// time-out has its stream ended and its connection closed, as a write that timed out would.
//
// Threads: adopt() and shutdown() are safe from any thread; the finish callbacks run on the
// writer's thread, or on the caller of adopt() once the server stops.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "channel/web/core/http_types.h"
#include "channel/web/core/server_state.h"

namespace kiv::web {

class EventStreamWriter {
 public:
  // Called once when a stream is over and its socket is the caller's again: `clean` when the
  // stream ended and its last chunk went out whole; false when the client failed to take it, the
  // stream failed, or the server stops.
  using Finish = std::function<void(bool clean)>;

  // Borrows `state`, which must outlive this object. Starts the thread.
  explicit EventStreamWriter(const ServerState& state);
  // Shuts down (see shutdown()).
  ~EventStreamWriter();
  EventStreamWriter(const EventStreamWriter&) = delete;
  EventStreamWriter& operator=(const EventStreamWriter&) = delete;

  // Takes over `events` on the non-blocking socket `fd`, whose answer head is written; the body
  // goes out chunked. The socket stays the caller's: it is handed back through `finish`.
  void adopt(int fd, EventStream events, Finish finish);
  // Ends every stream (finish(false)) and joins the thread; later streams end at once.
  void shutdown();

 private:
  struct Hub;
  struct Loop;
  std::shared_ptr<Hub> hub_;
  std::jthread thread_;
};

}  // namespace kiv::web
