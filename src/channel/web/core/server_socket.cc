#include "channel/web/core/server_socket.h"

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

#include "common/text_util.h"

namespace kiv::web {
namespace {

// After stop(), how long a response already being written may still take.
constexpr auto kSocketStopGrace = std::chrono::seconds(2);
// How long, and how much, a refused request's unread body is drained before its connection
// closes.
constexpr auto kSocketLingerTime = std::chrono::seconds(2);
constexpr size_t kSocketLingerBytes = 4 * 1024 * 1024;

}  // namespace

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
  if (in_head_) {
    if (head_.size() >= kMaxHeadBytes) return 0;
    size = std::min(size, kMaxHeadBytes - head_.size());
  }
  ssize_t n = read_some(ptr, size);
  if (in_head_ && n > 0) head_.append(ptr, static_cast<size_t>(n));
  return n;
}

void ServerSocket::begin_head() {
  in_head_ = true;
  head_.clear();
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
  auto deadline = Clock::now() + state_.options.socket_timeout;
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

bool ServerSocket::buffered_head_complete() const {
  std::string_view pending(buffer_.data() + pos_, len_ - pos_);
  if (pending.size() >= kMaxHeadBytes) return true;
  // A head ends with an empty line; the HTTP library also takes a bare LF as a line end.
  return pending.find("\n\r\n") != std::string_view::npos ||
         pending.find("\n\n") != std::string_view::npos;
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
    if (buffered_head_complete()) return HeadPump::kComplete;
    // Keep the unread bytes at the front and leave room for more, up to one head's worth.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    const size_t room = std::min<size_t>(kReadBufferSize, kMaxHeadBytes - len_);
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
  auto deadline = Clock::now() + state_.options.socket_timeout;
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
