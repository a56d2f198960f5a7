// A bare HTTP/1.1 server on 127.0.0.1 over raw sockets, for tests and benchmarks that must see the
// TCP connections themselves (how many were accepted, whether one is kept open) or must not link
// anything beyond the libraries they measure. Header-only so that benchmarks use it without the
// test support library.
//
// Each accepted connection is served on a thread of its own: request heads (and a body announced
// by Content-Length) are read one after another, and for each the responder writes the answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::testing_support {

class RawHttpServer {
 public:
  // Writes data to the client; false once the client is gone or the server stops.
  using Send = std::function<bool(std::string_view data)>;
  // Answers one request, given its request line ("GET /x HTTP/1.1"); returning false closes the
  // connection, true waits for the next request on it.
  using Responder = std::function<bool(const std::string& request_line, const Send& send)>;

  explicit RawHttpServer(Responder responder) : responder_(std::move(responder)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    for (int fd : connections_) ::close(fd);
    ::close(listen_fd_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // TCP connections accepted so far.
  long accepted() const { return accepted_.load(); }
  bool stopping() const { return stopping_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool send_all(int fd, std::string_view data) const {
    while (!data.empty() && !stopping_) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return data.empty();
  }

  void serve(int fd) {
    const Send send = [this, fd](std::string_view data) { return send_all(fd, data); };
    std::string buffer;
    char chunk[65536];
    while (!stopping_) {
      size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        size_t at = buffer.find("Content-Length: ");
        if (at != std::string::npos && at < end) body = std::strtoul(&buffer[at + 16], nullptr, 10);
        if (buffer.size() >= end + 4 + body) {
          const std::string request_line = buffer.substr(0, buffer.find("\r\n"));
          buffer.erase(0, end + 4 + body);
          if (!responder_(request_line, send)) break;
          continue;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);  // closed by the destructor, which owns the descriptor
  }

  Responder responder_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> accepted_{0};
  std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A responder that answers every request with a streamed chat answer ("ok") as a model host
// writes it: the head and the first event, then "[DONE]", then the end of the chunked body, each
// in a write of its own; the connection stays open.
inline bool stream_like_a_model(const std::string&, const RawHttpServer::Send& send) {
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  static const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunk(
          "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
          "\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n");
  static const std::string done = chunk("data: [DONE]\n\n");
  return send(head) && send(done) && send("0\r\n\r\n");
}

}  // namespace kiv::testing_support
