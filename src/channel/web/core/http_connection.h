// The connection side of the console's HTTP server. Private to the server's own files.
//
// serve() runs the connection loop: it accepts connections on the listening socket it is given
// (refusing those beyond the per-address cap with 503), and gathers each request head without
// waiting (epoll, non-blocking reads, the TLS handshake included) until it is whole or its deadline
// passes. A whole head goes to a worker (HttpWorkerPool), which serves that one request through the
// library's request parsing over a ServerSocket of ours, then gives a kept-alive connection back
// to the loop for its next head. Each request is decided from its head before any of its body is
// read (framing, route, guard, body cap), then its body is read and the route table answers it.
//
// Threads: serve() runs the connection loop on the calling thread; the listener methods are safe
// from any thread while it runs.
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
  // After the connection loop gave up by itself (it closed the socket already): forgets the
  // socket, so that a later close never reaches its number.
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
