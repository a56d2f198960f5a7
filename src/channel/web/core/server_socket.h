// One accepted socket of the console's HTTP server, plain or TLS, as a byte stream. Private to the
// server's own files.
//
// The socket is non-blocking; every wait polls it together with the server's wake descriptor, so
// stop() ends idle waits and reads at once, while a response being written keeps a short grace
// period. Reads and writes wait at most the server's socket time-out.
//
// A request head is first gathered without waiting (pump_head(), by the server's connection loop,
// which holds no worker while a client is slow), so a worker later parses it from memory.
//
// Threads: one ServerSocket is used by one thread at a time: the connection loop while a head
// is gathered, then the worker serving the request. It borrows the descriptor, the TLS session and
// the server state; the caller closes and frees them after it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "channel/web/core/server_state.h"

struct ssl_st;

namespace kiv::web {

// The numeric host of a socket address, its port in `port` (0 when it cannot be read);
// "::ffff:1.2.3.4" (an IPv4 peer of a dual-stack socket) reads as "1.2.3.4".
std::string socket_address_text(const sockaddr_storage& addr, socklen_t len, int& port);

// Under which name a client address counts against the per-address limits: an IPv4 address as
// it is, an IPv6 one by its /64 prefix ("2001:db8:1:2::/64").
std::string client_address_key(std::string_view address);

class ServerSocket {
 public:
  // `ssl` is null for plain HTTP; a TLS socket must complete its handshake in pump_head() first.
  ServerSocket(int fd, ssl_st* ssl, const ServerState& state);
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Whether bytes can be read now or arrive within the socket time-out (false on stop).
  bool is_readable() const;
  // Whether bytes can be written within the socket time-out.
  bool is_writable() const;
  // Up to `size` bytes: their count, 0 at the end of the stream, -1 on failure, time-out or stop.
  // Within a request head (begin_head() .. end_head()) only bytes already buffered are read: at
  // their end, or past 64 KiB of head, the answer is 0 (the end of the stream).
  ssize_t read(char* ptr, size_t size);
  // Writes all `size` bytes (answers `size`) or fails (-1, and every later write fails too).
  ssize_t write(const char* ptr, size_t size);

  // A new request head starts / the head is complete (the body, if any, follows). A new head
  // clears the transfer deadline.
  void begin_head();
  void end_head();
  // Every later read and write must be done by `at` (besides each one's socket time-out); nullopt:
  // no overall deadline (an event stream's writes).
  void set_transfer_deadline(std::optional<std::chrono::steady_clock::time_point> at);
  // The bytes read between begin_head() and end_head(): the request's head as the client sent it.
  std::string_view head() const { return head_; }

  // What pump_head() found.
  enum class HeadPump {
    kComplete,   // a whole head (or kMaxHeadBytes of one) is buffered: parse it
    kWantRead,   // call again once the socket is readable
    kWantWrite,  // call again once the socket is writable (a TLS handshake)
    kClosed,     // the client closed or the connection failed: drop it
  };
  // Advances the TLS handshake and reads what has arrived, never waiting, until the buffer holds
  // a whole request head, and the body after it when that is small and declared by its length.
  // Sets `got_bytes` when request bytes are buffered.
  HeadPump pump_head(bool& got_bytes);
  // Whether pump_head() may find request bytes without the socket turning readable: bytes are
  // buffered already, or the socket is TLS (whose layer may hold some).
  bool may_hold_unread() const { return ssl_ != nullptr || pos_ < len_; }

  // Sends the TLS close notice after a clean exchange (once, without waiting for the reply).
  void close_tls(bool clean);
  // After an answer that left body bytes unread: closing with unread bytes would reset the
  // connection, which may destroy the answer before the client has read it. So the sending side
  // is closed first and what still arrives is read and dropped, briefly.
  void linger();

  int fd() const { return fd_; }
  const std::string& remote_addr() const { return remote_addr_; }
  int remote_port() const { return remote_port_; }
  const std::string& local_addr() const { return local_addr_; }
  int local_port() const { return local_port_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Wait { kReady, kTimeout, kStopped, kFailed };
  static constexpr size_t kReadBufferSize = 16 * 1024;
  static constexpr size_t kMaxHeadBytes = 64 * 1024;

  ssize_t read_some(char* ptr, size_t size);
  bool buffered_request_complete() const;
  // When the current read or write must end: the socket time-out, or the transfer deadline.
  Clock::time_point io_deadline() const;
  size_t buffered() const;
  ssize_t take_buffered(char* ptr, size_t size);
  // Reads what is there, waiting up to the socket time-out; 0 at the end of the stream, -1 on
  // failure, time-out or stop.
  ssize_t receive(char* dst, size_t capacity);
  // Waits for the socket to be ready for `events` until `deadline`. Once the server stops, a
  // wait with `stop_aborts` ends at once; any other wait keeps a short grace period.
  Wait wait(short events, Clock::time_point deadline, bool stop_aborts) const;

  int fd_;
  ssl_st* ssl_;  // null for plain HTTP
  const ServerState& state_;
  std::string remote_addr_;
  int remote_port_ = 0;
  std::string local_addr_;
  int local_port_ = 0;
  std::string buffer_;  // bytes [pos_, len_) are read but not yet taken
  size_t pos_ = 0;
  size_t len_ = 0;
  bool failed_ = false;
  bool handshake_done_ = false;
  bool in_head_ = false;
  std::string head_;  // at most kMaxHeadBytes
  std::optional<Clock::time_point> transfer_deadline_;
  mutable std::optional<Clock::time_point> grace_end_;
};

}  // namespace kiv::web
