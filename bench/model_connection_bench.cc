// Sequential model-sized requests to one host over loopback: a POST with a 22 KB body answered by
// a small JSON, as a non-streaming model call is. The server keeps connections open, as model
// hosts do.
//
// KeptConnections is the path every unpinned request takes (model calls): the connection of the
// previous request is reused. NewConnectionEach pins the address, which takes the path every
// request took before connections were kept: a fresh curl handle and a new TCP connection.
// Counter: connections_per_request (accepted connections / requests).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"

namespace {

// Answers every request on a connection with a short JSON body and keeps the connection.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("model_connection_bench: cannot listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : clients_) ::close(fd);
    ::close(fd_);
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
  }
  int port() const { return port_; }
  long accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      clients_.push_back(client);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int fd) {
    const std::string answer = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(answer.size()) + "\r\n\r\n" + answer;
    std::string buffer;
    char chunk[65536];
    while (!stopping_) {
      size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        size_t at = buffer.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::strtoul(&buffer[at + 16], nullptr, 10);
        if (buffer.size() >= end + 4 + length) {
          buffer.erase(0, end + 4 + length);
          if (!send_all(fd, reply)) return;
          continue;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> accepted_{0};
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

void run_model_requests(benchmark::State& state, bool pinned) {
  KeepAliveServer server;
  kiv::http::Request request;
  request.method = "POST";
  request.url = server.url();
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench"}};
  request.body = R"({"model":"bench","messages":[{"role":"user","content":")" +
                 std::string(22 * 1024, 'x') + R"("}]})";
  if (pinned) request.resolve = {"127.0.0.1:" + std::to_string(server.port()) + ":127.0.0.1"};
  long requests = 0;
  for (auto _ : state) {
    auto response = kiv::http::fetch(request);
    if (!response || response->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    ++requests;
  }
  state.counters["connections_per_request"] =
      requests > 0 ? static_cast<double>(server.accepted()) / static_cast<double>(requests) : 0;
}

void BM_ModelRequest_KeptConnections(benchmark::State& state) { run_model_requests(state, false); }
void BM_ModelRequest_NewConnectionEach(benchmark::State& state) { run_model_requests(state, true); }

BENCHMARK(BM_ModelRequest_KeptConnections)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ModelRequest_NewConnectionEach)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
