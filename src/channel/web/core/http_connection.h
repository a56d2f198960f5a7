// The connection side of the console's HTTP server. Private to the server's own files.
//
// The HTTP library runs the accept loop on a listening socket it is given and hands each accepted
// connection to a worker (HttpWorkerPool), which serves requests on it one after another
// (keep-alive) through the library's request parsing, over a ServerSocket of ours so that stop()
// ends idle connections at once. Each request is decided from its head before any of its body is
// read (framing, route, guard, body cap), then its body is read and the route table answers it.
//
// Threads: serve() runs the accept loop on the calling thread; the listener methods are safe from
// any thread while it runs.
#pragma once

#include <memory>

#include "channel/web/core/server_state.h"

namespace kiv::web {

class ConnectionServer {
 public:
  // Borrows `state`, which must outlive this object.
  explicit ConnectionServer(const ServerState& state);
  // Joins every worker. Precondition: serve() has returned or never ran.
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Takes ownership of a bound, listening socket.
  void adopt_listener(int fd);
  bool has_listener() const;
  // Closing the socket (after shutting it down, which wakes a blocked accept) ends the accept
  // loop.
  void close_listener();
  // After the accept loop gave up by itself: the library closed the socket but kept its number,
  // which a later close must never reach (the number may belong to another file by then).
  void forget_listener();
  // Makes the next accept fail, as an unusual accept error would.
  void break_listener();

  // Accepts and serves connections until the listener closes (true) or accepting fails (false).
  // Returns once every worker has finished. May throw what the library throws.
  bool serve();

 private:
  class Library;
  std::unique_ptr<Library> library_;
};

}  // namespace kiv::web
