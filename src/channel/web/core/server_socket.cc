#include "channel/web/core/server_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "channel/web/core/request_body.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

// After stop(), how long a response already being written may still take.
constexpr auto kSocketStopGrace = std::chrono::seconds(2);
// How long, and how much, a refused request's unread body is drained before its connection
// closes.
constexpr auto kSocketLingerTime = std::chrono::seconds(2);
constexpr size_t kSocketLingerBytes = 4 * 1024 * 1024;
// A request body up to this size is read by the connection loop together with its head, so a
// client that trickles it holds no worker.
constexpr size_t kSocketLoopBodyBytes = 64 * 1024;

// How many body bytes the connection loop gathers after `head` (a whole head, blank line
// included) before the request goes to a worker: its declared length when it is small and plainly
// framed, else none (the worker reads it, under the body deadline).
size_t socket_read_ahead_body(std::string_view head) {
  const std::string_view method = head.substr(0, head.find(' '));
  if (!method_reads_body(method)) return 0;
  const BodyFraming framing = read_head_framing(head);
  if (!framing.refusal.empty() || framing.chunked || framing.declared > kSocketLoopBodyBytes) {
    return 0;
  }
  // A client that waits for "100 Continue" sends nothing more until a worker answers it.
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    constexpr std::string_view kExpect = "expect:";
    if (head.size() - at - 1 >= kExpect.size() &&
        iequals_ascii(head.substr(at + 1, kExpect.size()), kExpect)) {
      return 0;
    }
  }
  return static_cast<size_t>(framing.declared);
}

}  // namespace

std::string client_address_key(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  in6_addr bytes{};
  const std::string text(address);
  if (::inet_pton(AF_INET6, text.c_str(), &bytes) != 1) return text;
  // One subscriber usually holds a whole /64: its addresses count as one client.
  std::memset(bytes.s6_addr + 8, 0, 8);
  char prefix[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &bytes, prefix, sizeof(prefix)) == nullptr) return text;
  return std::string(prefix) + "/64";
}

std::string socket_address_text(const sockaddr_storage& addr, socklen_t len, int& port) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  port = 0;
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), service,
                  sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  port = std::atoi(service);
  std::string text = host;
  constexpr std::string_view kMapped = "::ffff:";
  if (text.size() > kMapped.size() &&
      iequals_ascii(std::string_view(text).substr(0, kMapped.size()), kMapped) &&
      text.find('.') != std::string::npos) {
    text.erase(0, kMapped.size());
  }
  return text;
}

ServerSocket::ServerSocket(int fd, ssl_st* ssl, const ServerState& state)
    : fd_(fd), ssl_(ssl), state_(state) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    remote_addr_ = socket_address_text(addr, len, remote_port_);
  }
  len = sizeof(addr);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    local_addr_ = socket_address_text(addr, len, local_port_);
  }
}

bool ServerSocket::is_readable() const {
  if (buffered() > 0) return true;
  return wait(POLLIN, Clock::now() + state_.options.socket_timeout, true) == Wait::kReady;
}

bool ServerSocket::is_writable() const {
  if (failed_) return false;
  return wait(POLLOUT, Clock::now() + state_.options.socket_timeout, false) == Wait::kReady;
}

ssize_t ServerSocket::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  // The library reads a request line and headers without limits: a head that goes on past
  // kMaxHeadBytes reads as the end of the stream before it can fill the memory. The library then
  // answers what it has (414 for a request line that long, else 400) rather than dropping the
  // connection silently.
  //
  // The connection loop gathered the whole head before a worker parses it, and the head's
  // deadline was the loop's: a head the library does not see ending there (its lines must end
  // in CRLF) never waits on the socket. The end of the buffered bytes reads as the end of the
  // stream, which the library answers 400.
  if (in_head_) {
    if (head_.size() >= kMaxHeadBytes || pos_ >= len_) return 0;
    ssize_t n = take_buffered(ptr, std::min(size, kMaxHeadBytes - head_.size()));
    head_.append(ptr, static_cast<size_t>(n));
    return n;
  }
  return read_some(ptr, size);
}

void ServerSocket::begin_head() {
  in_head_ = true;
  head_.clear();
  transfer_deadline_.reset();
}

void ServerSocket::set_transfer_deadline(std::optional<std::chrono::steady_clock::time_point> at) {
  transfer_deadline_ = at;
}

ServerSocket::Clock::time_point ServerSocket::io_deadline() const {
  const auto deadline = Clock::now() + state_.options.socket_timeout;
  return transfer_deadline_ ? std::min(deadline, *transfer_deadline_) : deadline;
}

void ServerSocket::end_head() { in_head_ = false; }

ssize_t ServerSocket::read_some(char* ptr, size_t size) {
  if (pos_ < len_) return take_buffered(ptr, size);
  if (size >= kReadBufferSize) return receive(ptr, size);
  if (buffer_.size() < kReadBufferSize) buffer_.resize(kReadBufferSize);
  ssize_t n = receive(buffer_.data(), kReadBufferSize);
  if (n <= 0) return n;
  pos_ = 0;
  len_ = static_cast<size_t>(n);
  return take_buffered(ptr, size);
}

ssize_t ServerSocket::write(const char* ptr, size_t size) {
  if (failed_) return -1;
  size_t done = 0;
  const auto deadline = io_deadline();
  while (done < size) {
    short want = POLLOUT;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int chunk = static_cast<int>(std::min<size_t>(size - done, INT_MAX));
      int n = SSL_write(ssl_, ptr + done, chunk);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        failed_ = true;
        return -1;
      }
    } else {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failed_ = true;
        return -1;
      }
    }
    if (wait(want, deadline, false) != Wait::kReady) {
      failed_ = true;
      return -1;
    }
  }
  return static_cast<ssize_t>(size);
}

bool ServerSocket::buffered_request_complete() const {
  const std::string_view pending(buffer_.data() + pos_, len_ - pos_);
  // A head ends with an empty line, where the HTTP library sees it end: a line of CRLF alone
  // (the library skips lines that end in a bare LF).
  size_t end = pending.find("\n\r\n");
  if (end == std::string_view::npos) return pending.size() >= kMaxHeadBytes;
  end += 3;
  // A client that sent none of its body yet may be waiting for the answer to its head (a refusal
  // comes before the body is read): the head goes on alone, and a worker reads the body under
  // the body deadline. One whose body has started sends the rest here.
  if (pending.size() == end) return true;
  return pending.size() >= end + socket_read_ahead_body(pending.substr(0, end));
}

ServerSocket::HeadPump ServerSocket::pump_head(bool& got_bytes) {
  got_bytes = pos_ < len_;
  if (ssl_ != nullptr && !handshake_done_) {
    ERR_clear_error();
    int rc = SSL_accept(ssl_);
    if (rc != 1) {
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) return HeadPump::kWantRead;
      if (err == SSL_ERROR_WANT_WRITE) return HeadPump::kWantWrite;
      ERR_clear_error();
      failed_ = true;
      return HeadPump::kClosed;
    }
    handshake_done_ = true;
  }
  for (;;) {
    if (buffered_request_complete()) return HeadPump::kComplete;
    // Keep the unread bytes at the front and leave room for more, up to one head's worth.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    constexpr size_t kMostGathered = kMaxHeadBytes + kReadBufferSize + kSocketLoopBodyBytes;
    if (len_ >= kMostGathered) return HeadPump::kComplete;
    const size_t room = std::min<size_t>(kReadBufferSize, kMostGathered - len_);
    if (buffer_.size() < len_ + room) buffer_.resize(len_ + room);
    char* dst = buffer_.data() + len_;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int n = SSL_read(ssl_, dst, static_cast<int>(room));
      if (n > 0) {
        len_ += static_cast<size_t>(n);
        got_bytes = true;
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) return HeadPump::kWantRead;
      if (err == SSL_ERROR_WANT_WRITE) return HeadPump::kWantWrite;
      ERR_clear_error();
      if (err != SSL_ERROR_ZERO_RETURN) failed_ = true;
      return HeadPump::kClosed;
    }
    ssize_t n = ::recv(fd_, dst, room, 0);
    if (n > 0) {
      len_ += static_cast<size_t>(n);
      got_bytes = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HeadPump::kWantRead;
    if (n < 0) failed_ = true;
    return HeadPump::kClosed;
  }
}

void ServerSocket::close_tls(bool clean) {
  if (ssl_ != nullptr && handshake_done_ && clean && !failed_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
}

void ServerSocket::linger() {
  ::shutdown(fd_, SHUT_WR);
  auto deadline = Clock::now() + kSocketLingerTime;
  size_t drained = 0;
  char scratch[4096];
  while (drained < kSocketLingerBytes && wait(POLLIN, deadline, true) == Wait::kReady) {
    ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
    if (n > 0) {
      drained += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      break;
    }
  }
}

size_t ServerSocket::buffered() const {
  size_t pending = len_ - pos_;
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) pending += static_cast<size_t>(SSL_pending(ssl_));
  return pending;
}

ssize_t ServerSocket::take_buffered(char* ptr, size_t size) {
  size_t n = std::min(size, len_ - pos_);
  std::memcpy(ptr, buffer_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ServerSocket::receive(char* dst, size_t capacity) {
  const auto deadline = io_deadline();
  for (;;) {
    short want = POLLIN;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int n = SSL_read(ssl_, dst, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
      if (n > 0) return n;
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        failed_ = true;
        return -1;
      }
    } else {
      ssize_t n = ::recv(fd_, dst, capacity, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failed_ = true;
        return -1;
      }
    }
    if (wait(want, deadline, true) != Wait::kReady) return -1;
  }
}

ServerSocket::Wait ServerSocket::wait(short events, Clock::time_point deadline,
                                      bool stop_aborts) const {
  for (;;) {
    bool stopping = state_.stopping.load();
    if (stopping && stop_aborts) return Wait::kStopped;
    Clock::time_point now = Clock::now();
    Clock::time_point limit = deadline;
    if (stopping) {
      if (!grace_end_) grace_end_ = now + kSocketStopGrace;
      limit = std::min(limit, *grace_end_);
    }
    if (now >= limit) return stopping ? Wait::kStopped : Wait::kTimeout;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
    int timeout_ms = static_cast<int>(std::min<int64_t>(remaining.count() + 1, 60 * 60 * 1000));
    pollfd fds[2] = {{fd_, events, 0}, {state_.wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, stopping ? 1 : 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    // Hang-ups and errors count as ready: the next read or write reports them.
    if (rc > 0 && fds[0].revents != 0) return Wait::kReady;
  }
}

}  // namespace kiv::web
